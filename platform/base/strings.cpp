/*
 * Converts and checks text and bytes: trimming, base64 and hex codecs, quoting, escaping, ASCII
 * case folding and UTF-8 decoding. The UTF-8 rules live in DecodeRune alone; ValidUTF8 and Quote
 * reach them through UTF8Length, and the URL-safe base64 pair is a layer over the standard pair.
 * Nothing is kept between calls. Trimming returns a window into the caller's bytes, valid only as
 * long as they are. The decoders fill a local string and move it out on success, so refused input
 * leaves the output as it was.
 */
#include "platform/base/strings.h"

#include <cstdint>

namespace zivudez::base {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid.
size_t UTF8Length(std::string_view s, size_t i) {
  // DecodeRune moves `i` on failure too, so the sign of its result decides, not the distance
  // moved.
  const size_t start = i;
  return DecodeRune(s, i) < 0 ? 0 : i - start;
}

constexpr char kHex[] = "0123456789abcdef";

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The length of the Unicode white-space character `s` begins with, 0 when
// it begins with none: ASCII white space, U+0085, U+00A0, U+1680,
// U+2000–U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
size_t SpaceAt(std::string_view s) {
  if (s.empty()) return 0;
  // Unsigned, because a signed char would never equal 0xC2 or the other high bytes.
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (b(0) == ' ' || (b(0) >= '\t' && b(0) <= '\r')) return 1;
  if (s.size() >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (s.size() < 3) return 0;
  // The raw bytes side by side, not the code point: U+3000 is E3 80 80 and compares as 0xE38080.
  const uint32_t cp = (b(0) << 16) | (b(1) << 8) | b(2);
  const bool space = cp == 0xE19A80 || (cp >= 0xE28080 && cp <= 0xE2808A) || cp == 0xE280A8 || cp == 0xE280A9 ||
                     cp == 0xE280AF || cp == 0xE2819F || cp == 0xE38080;
  return space ? 3 : 0;
}

}  // namespace

std::string_view TrimUnicodeSpace(std::string_view s) {
  while (size_t n = SpaceAt(s)) s.remove_prefix(n);
  while (!s.empty()) {
    size_t cut = 0;
    // SpaceAt reads forwards only, so the tails of one, two and three bytes are tried. The space
    // must fill the tail exactly: for " a" it finds length 1, not 2, and nothing is cut.
    for (size_t n = 1; n <= 3 && n <= s.size(); ++n)
      if (SpaceAt(s.substr(s.size() - n)) == n) {
        cut = n;
        break;
      }
    if (cut == 0) break;
    s.remove_suffix(cut);
  }
  return s;
}

std::string Base64Encode(std::string_view in) {
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes reserve 8.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // The uint8_t casts stop a negative char from spreading its sign over the other bytes. "foo"
    // gives 0x666F6F, split into 25, 38, 61, 47: "Zm9v".
    uint32_t v = uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8 | uint8_t(in[i + 2]);
    for (int shift : {18, 12, 6, 0}) out.push_back(kBase64[(v >> shift) & 63]);
  }
  // One leftover byte needs two characters, two need three; the absent bits are zero and '=' fills
  // the quad. "b" becomes "Yg==".
  if (size_t rest = in.size() - i; rest > 0) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16 | (rest == 2 ? uint32_t(uint8_t(in[i + 1])) << 8 : 0);
    out.push_back(kBase64[(v >> 18) & 63]);
    out.push_back(kBase64[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kBase64[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Strict standard base64: whole quads, padding only at the end, no stray
// bits after the last byte.
bool Base64Decode(std::string_view in, std::string* result, bool allow_stray_bits) {
  if (in.size() % 4 != 0) return false;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    const bool last = i + 4 == in.size();
    // Padding counts only in the last quad, and a third-place '=' only when the fourth is one too.
    // Any other '=' reaches value() and is refused, as in "Zg==Zg==" or "Zg=v".
    const int pad = last ? (in[i + 3] == '=') + (in[i + 2] == '=' && in[i + 3] == '=') : 0;
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      // Padded places add zero bits, so v is 24 bits wide in every quad and the bytes sit at fixed
      // positions.
      int d = k >= 4 - pad ? 0 : value(in[i + k]);
      if (d < 0) return false;
      v = v << 6 | uint32_t(d);
    }
    out.push_back(char(v >> 16));
    if (pad < 2) out.push_back(char(v >> 8 & 0xFF));
    if (pad < 1) out.push_back(char(v & 0xFF));
    // "Zg==" gives 0x660000 and passes; "Zh==" gives 0x661000, whose low 16 bits are not zero, and
    // is refused.
    if (!allow_stray_bits && ((pad == 1 && (v & 0xFF) != 0) || (pad == 2 && (v & 0xFFFF) != 0))) return false;
  }
  *result = std::move(out);
  return true;
}

std::string Base64URLEncode(std::string_view bytes) {
  std::string out = Base64Encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

bool Base64URLDecode(std::string_view text, std::string* out) {
  // A single character left over carries six bits, too few for a byte.
  if (text.size() % 4 == 1) return false;
  std::string standard(text);
  for (char& c : standard) {
    // Must come before the mapping below, after which '+' and '/' could no longer be told from '-'
    // and '_'.
    if (c == '+' || c == '/' || c == '=') return false;
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  // The outer % 4 keeps a whole quad from gaining four '=': remainders 2, 3, 0 add 2, 1, 0.
  standard.append((4 - standard.size() % 4) % 4, '=');
  // Stray bits are accepted here, so "Zh" decodes to "f" just as "Zg" does.
  return Base64Decode(standard, out, true);
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = UTF8Length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = UTF8Length(s, i);
      // Only the one bad byte is escaped; the scan resumes at the next, so a valid sequence after
      // it is kept.
      if (n == 0) {
        out += "\\x";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      // Both branches have already moved i, so the ++i at the end of the loop must be skipped.
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
  return out;
}

std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so that c >> 4 stays within 0 to 15 as an index into kHex.
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

bool HexDecode(std::string_view hex, std::string* out) {
  if (hex.size() % 2 != 0) return false;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string result;
  result.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = val(hex[i]), lo = val(hex[i + 1]);
    // Checked before the shift, which would otherwise mix the -1 into the byte.
    if (hi < 0 || lo < 0) return false;
    result.push_back(static_cast<char>(hi << 4 | lo));
  }
  *out = std::move(result);
  return true;
}

// Changes A to Z only, whatever the locale; bytes of multi-byte UTF-8 characters stay as they are.
std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // ASCII folding never changes the length, so different sizes cannot match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// substr clamps the count, so an `s` shorter than the prefix compares unequal.
bool HasPrefix(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool HasSuffix(std::string_view s, std::string_view suffix) {
  // The size test must come first: the subtraction would wrap around and substr would throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Gives one piece more than there are separators, empty ones included: "a,,b" gives "a", "", "b",
// and "" gives one empty piece.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    // After a trailing separator start equals s.size(), which substr accepts and turns into a last
    // empty piece.
    start = pos + 1;
  }
}

// Works in one pass over the input, so the '&' of an entity just written is not escaped again.
// Input that already holds entities is: "&lt;" becomes "&amp;lt;".
std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

bool HasLineBreakOrNul(std::string_view s) {
  // The explicit length 3 keeps the NUL in the set; a plain literal would end before it.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool HasControlCharacter(std::string_view s) {
  // With a signed char, bytes from 0x80 up would be negative and pass for control characters.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

int32_t DecodeRune(std::string_view s, size_t& i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  // The lead byte fixes the length; 0 marks a stray continuation byte or 0xF8 and above.
  const size_t n = (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : (b0 & 0xF8) == 0xF0 ? 4 : 0;
  if (n == 0 || i + n > s.size()) {
    ++i;
    return -1;
  }
  // Keeps the payload bits of the lead byte: the mask is 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes.
  // D0 B6 gives 0x10 << 6 | 0x36 = U+0436.
  int32_t r = b0 & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    const unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return -1;
    }
    r = (r << 6) | (b & 0x3F);
  }
  // The smallest code point that needs n bytes. C0 80 decodes to 0, below 0x80, and is refused as
  // overlong.
  static constexpr int32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < kMin[n] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    ++i;
    return -1;
  }
  i += n;
  return r;
}

}  // namespace zivudez::base
