/*
 * Takes a message in memory apart in steps that a caller chains: the header block is split from
 * the body, a header value is parsed into a type and parameters, a multipart body is cut at its
 * boundary with each piece going back through ReadHeader, and the two decoders undo a transfer
 * encoding. Field names and bodies are views, so the input bytes must outlive them; header values
 * and decoded content are owned strings. Only MultipartReader carries state from call to call.
 */
#include "platform/mime/read.h"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "platform/base/strings.h"

namespace zivudez::mime {

using base::Error;
using base::Result;

namespace {

Error HeaderError(std::string_view why) { return Error::New("malformed MIME header: " + std::string(why)); }
Error TypeError(std::string_view why) { return Error::New("malformed media type: " + std::string(why)); }
Error MultipartError(std::string_view why) { return Error::New("malformed multipart body: " + std::string(why)); }

bool IsWSP(char c) { return c == ' ' || c == '\t'; }

// One line of `text` from `pos`: its content without the line end, and the
// position after the line end (text.size() when the text ends without one).
struct Line {
  std::string_view content;
  size_t next;
  bool ended;  // a line end was found
};

// Only LF ends a line, and one CR right before it is dropped: "A: b\r\nC" from 0 gives "A: b" and
// next 6. A CR anywhere else stays in the content, where ReadHeader finds it.
Line NextLine(std::string_view text, size_t pos) {
  size_t nl = text.find('\n', pos);
  if (nl == std::string_view::npos) return {text.substr(pos), text.size(), false};
  size_t end = nl;
  if (end > pos && text[end - 1] == '\r') --end;
  return {text.substr(pos, end - pos), nl + 1, true};
}

std::string_view TrimWSP(std::string_view s) {
  while (!s.empty() && IsWSP(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsWSP(s.back())) s.remove_suffix(1);
  return s;
}

// RFC 2045 token characters.
bool IsTokenChar(unsigned char c) {
  // '*', '\'' and '%' pass as token characters, so "filename*0*" and "utf-8''%D0" each come out of
  // Cursor::Token in one piece.
  if (c <= 0x20 || c >= 0x7f) return false;
  switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':':
    case '\\': case '"': case '/': case '[': case ']': case '?': case '=':
      return false;
    default:
      return true;
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// ---- header block ----

std::string_view Header::Get(std::string_view name) const {
  // The view points into a string this Header owns, so it is good only while the Header lives and
  // no Add moves the fields.
  for (const auto& [n, v] : fields_) {
    if (base::EqualFold(n, name)) return v;
  }
  return {};
}

// Tells an absent field from one with an empty value; Get gives an empty view for both.
bool Header::Has(std::string_view name) const {
  for (const auto& field : fields_) {
    if (base::EqualFold(field.first, name)) return true;
  }
  return false;
}

// A field stays open in name and value until the next field, the empty line or the end of the
// text, because a continuation line may still lengthen it. *body is written only on success.
Result<Header> ReadHeader(std::string_view text, std::string_view* body) {
  Header header;
  if (text.empty()) return HeaderError("no header");
  std::string_view name;
  std::string value;
  bool open = false;  // a field is being collected
  size_t pos = 0;
  auto flush = [&] {
    if (open) header.Add(name, std::move(value));
    open = false;
    value.clear();
  };
  while (pos < text.size()) {
    Line line = NextLine(text, pos);
    std::string_view s = line.content;
    // NextLine has already removed the CR of a CRLF, so a CR still here is a stray one; "a\r\r\n"
    // fails too.
    for (char c : s) {
      if (c == '\0') return HeaderError("NUL byte");
      if (c == '\r') return HeaderError("CR inside a line");
    }
    pos = line.next;
    if (s.empty()) {
      if (!line.ended) break;
      flush();
      *body = text.substr(pos);
      return header;
    }
    // A line of spaces alone is not the empty line that ends the block. It counts as a
    // continuation and adds nothing to the value.
    if (IsWSP(s.front())) {
      if (!open) return HeaderError("continuation line without a field");
      // The value is kept trimmed, so joining costs only the new piece.
      std::string_view piece = TrimWSP(s);
      if (!piece.empty()) {
        if (!value.empty()) value += ' ';
        value.append(piece);
      }
      continue;
    }
    size_t colon = s.find(':');
    if (colon == std::string_view::npos) return HeaderError("line without colon");
    if (colon == 0) return HeaderError("empty field name");
    // White space before the colon is refused as well, so "Subject : x" is an error.
    for (size_t i = 0; i < colon; ++i) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c <= 0x20 || c >= 0x7f) return HeaderError("invalid field name");
    }
    // The previous field must be stored before name is overwritten, since flush files the value
    // under the current name.
    flush();
    name = s.substr(0, colon);
    value.assign(TrimWSP(s.substr(colon + 1)));
    open = true;
  }
  // The block ran to the end of the text without its empty line.
  flush();
  *body = text.substr(text.size());
  return header;
}

// ---- media types ----

std::string MediaType::Param(const std::string& name) const {
  // A parameter listed in undecodable also reads as "" here; to tell it from an absent one, look
  // in that set.
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

namespace {

// A cursor over a media-type value.
struct Cursor {
  std::string_view s;
  size_t i = 0;
  void SkipSpace() {
    while (i < s.size() && (IsWSP(s[i]) || s[i] == '\r' || s[i] == '\n')) ++i;
  }
  bool AtEnd() const { return i >= s.size(); }
  // Returns an empty view and does not move when the cursor is at a non-token byte, so callers
  // must check for empty.
  std::string_view Token() {
    size_t start = i;
    while (i < s.size() && IsTokenChar(static_cast<unsigned char>(s[i]))) ++i;
    return s.substr(start, i - start);
  }
};

// The caller must have seen the quote at c.i. On success the cursor stands after the closing
// quote; a backslash makes the next byte literal, even a quote.
Result<std::string> QuotedString(Cursor& c) {
  // At the opening quote.
  ++c.i;
  std::string out;
  while (c.i < c.s.size()) {
    char ch = c.s[c.i++];
    if (ch == '"') return out;
    if (ch == '\\') {
      if (c.i >= c.s.size()) break;
      ch = c.s[c.i++];
    }
    out += ch;
  }
  return TypeError("unterminated quoted string");
}

// Percent-decodes an RFC 2231 value; false on a bad escape.
bool PercentDecode(std::string_view in, std::string* out) {
  // Appends to *out without clearing it, which lets the sections of one parameter collect in one
  // string. "%D0" gives 13 * 16 + 0 = 208.
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out->push_back(in[i]);
      continue;
    }
    if (i + 2 >= in.size()) return false;
    int hi = HexValue(in[i + 1]), lo = HexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

// The bytes in `charset` as UTF-8; false for an unknown charset or bytes
// invalid in it.
bool ToUTF8(const std::string& charset, const std::string& bytes, std::string* out) {
  std::string cs = base::ToLower(charset);
  if (cs == "utf-8" || cs == "utf8" || cs == "us-ascii" || cs == "ascii") {
    if (!base::ValidUTF8(bytes)) return false;
    if (cs != "utf-8" && cs != "utf8") {
      // Valid UTF-8 is not enough for ASCII: the bytes D0 BE pass the check above and must still
      // be refused.
      for (unsigned char c : bytes)
        if (c >= 0x80) return false;
    }
    *out = bytes;
    return true;
  }
  // Slashes are refused along with other non-token bytes, because glibc gives a "//" suffix in a
  // charset name a meaning of its own.
  for (char c : cs) {
    if (!(IsTokenChar(static_cast<unsigned char>(c)))) return false;
  }
  iconv_t cd = ::iconv_open("UTF-8", cs.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  std::string result;
  // Room for four bytes per input byte and some slack. If that runs out, iconv fails and the value
  // counts as undecodable; the buffer is not grown.
  result.resize(bytes.size() * 4 + 16);
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  char* o = result.data();
  size_t out_left = result.size();
  size_t rc = ::iconv(cd, &in, &in_left, &o, &out_left);
  bool ok = rc != static_cast<size_t>(-1) && in_left == 0;
  // Some converters hold back the last character to see whether a combining one follows. The call
  // with null input writes it out, so it has to come before the length is taken.
  if (ok) ok = ::iconv(cd, nullptr, nullptr, &o, &out_left) != static_cast<size_t>(-1);
  ::iconv_close(cd);
  if (!ok) return false;
  // out_left is what was not used: 9 bytes of windows-1251, five Cyrillic letters and ".pdf", get
  // a buffer of 52, leave 38 and so yield 14.
  result.resize(result.size() - out_left);
  if (!base::ValidUTF8(result)) return false;
  *out = std::move(result);
  return true;
}

// One raw parameter as written.
struct RawParam {
  // Quotes and backslash escapes are already gone; percent escapes are still in place.
  std::string value;
  bool extended;  // name ended in "*": percent-encoded
};

}  // namespace

// Works in three passes: scan the parameters into raw, sort them into plain, extended and numbered
// ones, then decode the last two kinds. A syntax error refuses the whole value, while a value that
// merely cannot be decoded only puts its name into undecodable.
Result<MediaType> ParseMediaType(std::string_view value) {
  Cursor c{value};
  c.SkipSpace();
  MediaType out;
  std::string_view major = c.Token();
  if (major.empty()) return TypeError("no type");
  out.type = base::ToLower(major);
  // No space is skipped before the slash, so "text / plain" ends up in the loop below and fails
  // for want of a ';'.
  if (!c.AtEnd() && c.s[c.i] == '/') {
    ++c.i;
    std::string_view minor = c.Token();
    if (minor.empty()) return TypeError("no subtype");
    out.type += "/" + base::ToLower(minor);
  }

  // Raw parameters by lower-case name as written ("filename", "filename*",
  // "filename*0", "filename*1*").
  std::map<std::string, RawParam> raw;
  while (true) {
    c.SkipSpace();
    if (c.AtEnd()) break;
    if (c.s[c.i] != ';') return TypeError("expected ';'");
    ++c.i;
    c.SkipSpace();
    if (c.AtEnd()) break;  // a trailing ";"
    std::string_view name = c.Token();
    if (name.empty()) return TypeError("empty parameter name");
    c.SkipSpace();
    if (c.AtEnd() || c.s[c.i] != '=') return TypeError("parameter without value");
    ++c.i;
    c.SkipSpace();
    std::string v;
    if (!c.AtEnd() && c.s[c.i] == '"') {
      ZV_ASSIGN(v, QuotedString(c));
    } else {
      std::string_view t = c.Token();
      if (t.empty()) return TypeError("empty parameter value");
      v.assign(t);
    }
    // The key keeps its star: "filename" and "filename*" may stand side by side, while "name" and
    // "NAME" collide.
    std::string key = base::ToLower(name);
    bool extended = !key.empty() && key.back() == '*';
    if (!raw.emplace(key, RawParam{std::move(v), extended}).second) {
      return TypeError("duplicate parameter " + key);
    }
  }

  // Plain parameters first, then RFC 2231 ones over them.
  std::map<std::string, std::map<int, const RawParam*>> sections;
  std::map<std::string, const RawParam*> singles;
  for (const auto& [key, param] : raw) {
    // "filename*1*" loses its last star and splits into owner "filename" and index "1";
    // "filename*" has no star left and goes to singles; "filename" is plain.
    std::string base_name = param.extended ? key.substr(0, key.size() - 1) : key;
    size_t star = base_name.find('*');
    if (star == std::string::npos) {
      if (param.extended) {
        singles[base_name] = &param;
      } else {
        out.params[base_name] = param.value;
      }
      continue;
    }
    std::string_view index = std::string_view(base_name).substr(star + 1);
    std::string owner = base_name.substr(0, star);
    // Three digits keep n at 999 or less, and the ban on leading zeros keeps "f*1" and "f*01" from
    // naming the same section.
    if (owner.empty() || index.empty() || index.size() > 3 || (index.size() > 1 && index[0] == '0')) {
      return TypeError("invalid parameter section " + key);
    }
    int n = 0;
    for (char d : index) {
      if (d < '0' || d > '9') return TypeError("invalid parameter section " + key);
      n = n * 10 + (d - '0');
    }
    // "f*1" and "f*1*" are different keys in raw but the same section, so this duplicate shows up
    // only here.
    if (!sections[owner].emplace(n, &param).second) return TypeError("duplicate parameter " + key);
  }
  // Takes the pieces of one value in order. Success replaces a plain value of the same name and
  // failure removes it, so a name is never in both params and undecodable.
  auto decode = [&](const std::string& name, const std::vector<const RawParam*>& pieces) {
    // The charset and language stand before the first encoded piece.
    std::string charset;
    // Bytes are joined before conversion because a character may be split between sections, such
    // as %D0 in one and %BE in the next.
    std::string bytes;
    bool ok = true;
    bool encoded = false;
    for (size_t i = 0; i < pieces.size() && ok; ++i) {
      const RawParam* p = pieces[i];
      std::string_view v = p->value;
      // For "utf-8''%D0%BE" the quotes are at 5 and 6: the charset is "utf-8", the language is
      // empty and decoding starts at 7. In later sections a quote is plain data.
      if (p->extended && i == 0) {
        size_t q1 = v.find('\'');
        size_t q2 = q1 == std::string_view::npos ? q1 : v.find('\'', q1 + 1);
        if (q2 == std::string_view::npos) {
          ok = false;
          break;
        }
        charset.assign(v.substr(0, q1));
        v = v.substr(q2 + 1);
        encoded = true;
      }
      if (p->extended) {
        ok = PercentDecode(v, &bytes);
      } else {
        bytes.append(v);
      }
    }
    std::string text;
    if (ok && encoded) ok = !charset.empty() && ToUTF8(charset, bytes, &text);
    if (ok && !encoded) text = std::move(bytes);
    if (ok) {
      out.params[name] = std::move(text);
      out.undecodable.erase(name);
    } else {
      out.params.erase(name);
      out.undecodable.insert(name);
    }
  };
  for (const auto& [name, by_index] : sections) {
    // Sections count up from 0 without a gap; what follows a gap is not
    // part of the value.
    std::vector<const RawParam*> pieces;
    for (int i = 0;; ++i) {
      auto it = by_index.find(i);
      if (it == by_index.end()) break;
      pieces.push_back(it->second);
    }
    if (pieces.empty()) return TypeError("parameter " + name + " has no section 0");
    // "f*" and "f*0" both claim the name f and neither takes precedence, unlike a plain "f", which
    // either one overrides.
    if (singles.count(name)) return TypeError("duplicate parameter " + name);
    decode(name, pieces);
  }
  for (const auto& [name, param] : singles) decode(name, {param});
  return out;
}

// ---- multipart ----

Result<MultipartReader> MultipartReader::New(std::string_view body, std::string_view boundary) {
  if (boundary.empty() || boundary.size() > 70) return MultipartError("boundary must be 1 to 70 bytes");
  MultipartReader r;
  const std::string dash = "--" + std::string(boundary);
  // The first delimiter: at the start of the body or of a line.
  size_t pos = 0;
  while (true) {
    size_t at = body.find(dash, pos);
    if (at == std::string_view::npos) return MultipartError("no delimiter");
    // Resuming one byte on, not after the match, means a refused match cannot hide one that
    // overlaps it.
    pos = at + 1;
    if (at != 0 && body[at - 1] != '\n') continue;
    size_t after = at + dash.size();
    if (body.substr(after, 2) == "--") {
      // No parts at all.
      r.done_ = true;
      return r;
    }
    size_t i = after;
    while (i < body.size() && IsWSP(body[i])) ++i;
    if (i < body.size() && body[i] == '\n') {
      // The line end before a delimiter is part of the delimiter, so it is not counted as content
      // of the part. rest_ is a view, and the body must outlive the reader.
      r.delimiter_ = "\n" + dash;
      r.rest_ = body.substr(i + 1);
      return r;
    }
    if (i + 1 < body.size() && body[i] == '\r' && body[i + 1] == '\n') {
      r.delimiter_ = "\r\n" + dash;
      r.rest_ = body.substr(i + 2);
      return r;
    }
    // The boundary text followed by something else is no delimiter.
  }
}

// Gives a part, nullopt at the end, or an error. An error also sets done_, so it is reported once
// and later calls return nullopt.
Result<std::optional<Part>> MultipartReader::Next() {
  if (done_) return std::optional<Part>();
  const bool crlf = delimiter_[0] == '\r';
  size_t pos = 0;
  while (true) {
    size_t at = rest_.find(delimiter_, pos);
    if (at == std::string_view::npos) {
      done_ = true;
      return MultipartError("missing closing delimiter");
    }
    pos = at + 1;
    size_t after = at + delimiter_.size();
    bool closing = rest_.substr(after, 2) == "--";
    size_t next = 0;
    if (!closing) {
      size_t i = after;
      while (i < rest_.size() && IsWSP(rest_[i])) ++i;
      if (crlf && rest_.substr(i, 2) == "\r\n") {
        next = i + 2;
      } else if (!crlf && i < rest_.size() && rest_[i] == '\n') {
        next = i + 1;
      } else {
        continue;  // a longer boundary, or text after it
      }
    }
    // Taken before rest_ moves on; both view the same body, so the move does not disturb it.
    std::string_view text = rest_.substr(0, at);
    if (closing) {
      done_ = true;
    } else {
      rest_ = rest_.substr(next);
    }
    Part part;
    // Happens when rest_ starts with the delimiter, as in "--b\r\n\r\n--b--". ReadHeader refuses
    // empty text, so the case is settled before it.
    if (text.empty()) {
      // A part with neither header nor body.
      return std::optional<Part>(std::move(part));
    }
    auto header = ReadHeader(text, &part.body);
    if (!header) {
      done_ = true;
      return header.error();
    }
    part.header = std::move(*header);
    return std::optional<Part>(std::move(part));
  }
}

// ---- transfer encodings ----

Result<std::string> DecodeBase64(std::string_view text, size_t limit) {
  static const auto kTable = [] {
    std::array<int8_t, 256> t{};
    // Zero is the value of 'A', so bytes outside the alphabet need -1.
    t.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
    return t;
  }();
  std::string out;
  out.reserve(std::min(limit + 3, text.size() / 4 * 3 + 3));
  uint32_t group = 0;
  int count = 0;    // characters in the current group
  int padding = 0;  // "=" seen
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r' || c == '\n') continue;
    // Tested before the byte is judged, so a bad byte past the limit is no error. Output grows by
    // whole groups and may overshoot, hence the cut.
    if (out.size() >= limit) {
      out.resize(limit);
      return out;
    }
    if (c == '=') {
      // One character carries only 6 bits, less than a byte, so padding can start at the third
      // place at the earliest.
      if (count < 2) return Error::New("illegal base64 data: misplaced padding");
      ++padding;
      ++count;
      if (count == 4) {
        // Two characters hold 12 bits, of which the low 4 are dropped: "bA==" is 27 * 64 = 1728,
        // and 1728 >> 4 = 108, 'l'. Three hold 18 bits and drop 2.
        if (padding == 2) {
          out.push_back(static_cast<char>(group >> 4));
        } else {
          out.push_back(static_cast<char>(group >> 10));
          out.push_back(static_cast<char>(group >> 2));
        }
        // Nothing but line breaks may follow.
        for (size_t j = i + 1; j < text.size(); ++j) {
          if (text[j] != '\r' && text[j] != '\n') return Error::New("illegal base64 data after padding");
        }
        if (out.size() > limit) out.resize(limit);
        return out;
      }
      continue;
    }
    if (padding > 0) return Error::New("illegal base64 data: misplaced padding");
    int8_t v = kTable[c];
    if (v < 0) return Error::New("illegal base64 data at input byte " + std::to_string(i));
    group = (group << 6) | static_cast<uint32_t>(v);
    if (++count == 4) {
      out.push_back(static_cast<char>(group >> 16));
      out.push_back(static_cast<char>(group >> 8));
      out.push_back(static_cast<char>(group));
      group = 0;
      count = 0;
    }
  }
  if (count != 0) return Error::New("illegal base64 data: missing padding");
  if (out.size() > limit) out.resize(limit);
  return out;
}

Result<std::string> DecodeQuotedPrintable(std::string_view text, size_t limit) {
  std::string out;
  out.reserve(std::min(limit, text.size()));
  // Whether a run of white space counts depends on what follows it, so only its start and length
  // are kept until then.
  size_t pending_space = 0;  // spaces and tabs not yet known to be inside a line
  size_t space_from = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (out.size() >= limit) break;
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == ' ' || c == '\t') {
      if (pending_space == 0) space_from = i;
      ++pending_space;
      continue;
    }
    bool hard_break = c == '\n' || (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n');
    if (hard_break) {
      pending_space = 0;  // trailing white space is dropped
      if (c == '\r') {
        out += "\r\n";
        ++i;
      } else {
        out += '\n';
      }
      continue;
    }
    // This comes before the "=" case, so white space ahead of a soft break is kept: "a =\nb" gives
    // "a b".
    if (pending_space > 0) {
      out.append(text.substr(space_from, pending_space));
      pending_space = 0;
    }
    if (c == '=') {
      // Looks past white space only to find a soft break. If there is none, the escape is read
      // from i + 1, so "= 41" is an error.
      size_t j = i + 1;
      while (j < text.size() && IsWSP(text[j])) ++j;
      if (j == text.size()) {
        i = j - 1;  // "=" at the very end: a soft break
        continue;
      }
      if (text[j] == '\n') {
        i = j;
        continue;
      }
      if (text[j] == '\r' && j + 1 < text.size() && text[j + 1] == '\n') {
        i = j + 1;
        continue;
      }
      int hi = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
      int lo = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
      if (hi < 0 || lo < 0) return Error::New("quoted-printable: invalid escape at byte " + std::to_string(i));
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
      continue;
    }
    // A CR without LF gets this far and is copied, as are bytes from 0x80 up. Bytes written as
    // escapes skip this test.
    if ((c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x7f) {
      return Error::New("quoted-printable: invalid byte at " + std::to_string(i));
    }
    out.push_back(static_cast<char>(c));
  }
  // White space at the end of the text ends its last line: dropped.
  if (out.size() > limit) out.resize(limit);
  return out;
}

}  // namespace zivudez::mime
