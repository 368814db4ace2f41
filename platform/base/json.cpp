#include "platform/base/json.h"

namespace zivudez::base {

const Error ErrInvalidJSON = Error::Sentinel("invalid JSON");
const Error ErrNotOneJSON = Error::Sentinel("expected one JSON object");

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Escapes what must not appear raw in an answer that a browser might sniff
// as HTML or a script might embed: < > & and the two JavaScript line
// separators. They can only occur inside JSON strings, so a byte-level pass
// over the dumped text is exact.
std::string EscapeHTML(const std::string& in) {
  std::string out;
  out.reserve(in.size() + 16);
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < in.size() && in[i + 1] == '\x80' && (in[i + 2] == '\xA8' || in[i + 2] == '\xA9')) {
      out += in[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

enum class Scan { kComplete, kIncomplete, kInvalid };

// Finds the end of the first JSON value in `s` starting at `pos` (after
// leading white space). Structure only: the value itself is parsed later.
Scan ScanValue(std::string_view s, size_t pos, bool more_follows, size_t* end) {
  while (pos < s.size() && IsSpace(s[pos])) ++pos;
  if (pos >= s.size()) return Scan::kIncomplete;
  char c = s[pos];
  if (c == '{' || c == '[' || c == '"') {
    int depth = 0;
    bool in_string = false;
    for (size_t i = pos; i < s.size(); ++i) {
      char ch = s[i];
      if (in_string) {
        if (ch == '\\') {
          ++i;
        } else if (ch == '"') {
          in_string = false;
          if (depth == 0) {
            *end = i + 1;
            return Scan::kComplete;
          }
        }
        continue;
      }
      if (ch == '"') {
        in_string = true;
      } else if (ch == '{' || ch == '[') {
        ++depth;
      } else if (ch == '}' || ch == ']') {
        if (--depth < 0) return Scan::kInvalid;
        if (depth == 0) {
          *end = i + 1;
          return Scan::kComplete;
        }
      }
    }
    return Scan::kIncomplete;
  }
  if (c == '}' || c == ']' || c == ',' || c == ':') return Scan::kInvalid;
  size_t i = pos;
  while (i < s.size() && !IsSpace(s[i]) && std::string_view(",:]}[{\"").find(s[i]) == std::string_view::npos) ++i;
  if (i == s.size() && more_follows) return Scan::kIncomplete;
  *end = i;
  return Scan::kComplete;
}

}  // namespace

std::string EncodeJSONCompact(const Json& value) {
  return EscapeHTML(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::string EncodeJSON(const Json& value) { return EncodeJSONCompact(value) + "\n"; }

Result<Json> ParseJSON(std::string_view text) {
  // The parser takes a NUL byte for the end of its input, and "4\0junk"
  // would read as 4; JSON text never holds one.
  if (text.find('\0') != std::string_view::npos) return Error::New("invalid JSON text");
  Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Error::New("invalid JSON text");
  return j;
}

Result<Json> ReadOneJSON(std::string_view body, size_t limit) {
  bool over = body.size() > limit;
  std::string_view within = body.substr(0, limit);
  size_t end = 0;
  Scan scan = ScanValue(within, 0, over, &end);
  if (scan != Scan::kComplete) return ErrInvalidJSON;
  Json j = Json::parse(within.begin(), within.begin() + static_cast<std::ptrdiff_t>(end), nullptr, false);
  if (j.is_discarded()) return ErrInvalidJSON;
  for (size_t i = end; i < within.size(); ++i)
    if (!IsSpace(within[i])) return ErrNotOneJSON;
  if (over) return ErrNotOneJSON;
  return j;
}

namespace json_detail {

Status TypeError(std::string_view want, const Json& got) {
  return Error::New("cannot unmarshal " + std::string(got.type_name()) + " into " + std::string(want));
}

}  // namespace json_detail

const Error ErrNotJSON = Error::Sentinel("reply is not valid JSON");

namespace {

// Why the parser refuses `text`, without the library's error number.
std::string ParseReason(std::string_view text) {
  try {
    [[maybe_unused]] Json parsed = Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    std::string_view what = e.what();
    if (size_t id_end = what.find("] "); !what.empty() && what[0] == '[' && id_end != std::string_view::npos) {
      what.remove_prefix(id_end + 2);
    }
    return std::string(what);
  }
  return ErrNotJSON.message();
}

}  // namespace

Result<std::string> IndentJSON(std::string_view text) {
  // The parser takes a NUL byte for the end of its input; JSON text holds
  // none, not even inside strings.
  if (size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return Error::WithCause("NUL byte at offset " + std::to_string(nul) + " of the JSON text", ErrNotJSON);
  }
  if (!Json::accept(text.begin(), text.end())) return Error::WithCause(ParseReason(text), ErrNotJSON);
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  size_t i = 0;
  while (i < text.size() && space(text[i])) ++i;
  std::string out;
  out.reserve(text.size() * 2);
  int depth = 0;
  auto newline = [&](int level) {
    out += '\n';
    out.append(static_cast<size_t>(level) * 2, ' ');
  };
  // The next byte that is not white space, or 0 at the end.
  auto next = [&](size_t from) {
    while (from < text.size() && space(text[from])) ++from;
    return from < text.size() ? text[from] : '\0';
  };
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') {
      size_t end = i + 1;
      while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
      out.append(text.substr(i, end + 1 - i));
      i = end + 1;
    } else if (c == '{' || c == '[') {
      char close = c == '{' ? '}' : ']';
      out += c;
      if (next(i + 1) == close) {
        out += close;
        i = text.find(close, i + 1) + 1;
      } else {
        newline(++depth);
        ++i;
      }
    } else if (c == '}' || c == ']') {
      newline(--depth);
      out += c;
      ++i;
    } else if (c == ',') {
      out += ',';
      newline(depth);
      ++i;
    } else if (c == ':') {
      out += ": ";
      ++i;
    } else if (space(c)) {
      // Between tokens white space goes; after the value it stays.
      if (depth == 0) {
        out.append(text.substr(i));
        break;
      }
      ++i;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

}  // namespace zivudez::base
