#include "platform/ldap/filter.h"

#include <vector>

#include "platform/ldap/ber.h"

namespace zivudez::ldap {

using base::Error;
using base::Result;

namespace {

constexpr int kMaxDepth = 32;

constexpr uint8_t kAnd = ber::kContext | ber::kConstructed | 0;
constexpr uint8_t kOr = ber::kContext | ber::kConstructed | 1;
constexpr uint8_t kNot = ber::kContext | ber::kConstructed | 2;
constexpr uint8_t kEquality = ber::kContext | ber::kConstructed | 3;
constexpr uint8_t kSubstrings = ber::kContext | ber::kConstructed | 4;
constexpr uint8_t kGreaterOrEqual = ber::kContext | ber::kConstructed | 5;
constexpr uint8_t kLessOrEqual = ber::kContext | ber::kConstructed | 6;
constexpr uint8_t kPresent = ber::kContext | 7;
constexpr uint8_t kApprox = ber::kContext | ber::kConstructed | 8;
constexpr uint8_t kExtensible = ber::kContext | ber::kConstructed | 9;

Error FilterError(std::string_view why) { return Error::New("ldap: filter: " + std::string(why), base::Kind::kProtocol); }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool AttributeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == ';';
}

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Result<std::string> Parse() {
    ZV_ASSIGN(std::string out, Filter(0));
    if (pos_ != s_.size()) return FilterError("unexpected text after the filter");
    return out;
  }

 private:
  Result<std::string> Filter(int depth) {
    if (depth >= kMaxDepth) return FilterError("nested too deeply");
    if (pos_ >= s_.size() || s_[pos_] != '(') return FilterError("expected (");
    ++pos_;
    std::string out;
    if (pos_ < s_.size() && (s_[pos_] == '&' || s_[pos_] == '|')) {
      const uint8_t tag = s_[pos_] == '&' ? kAnd : kOr;
      ++pos_;
      std::string items;
      while (pos_ < s_.size() && s_[pos_] == '(') {
        ZV_ASSIGN(std::string item, Filter(depth + 1));
        items += item;
      }
      if (items.empty()) return FilterError("empty and/or");
      out = ber::Wrap(tag, items);
    } else if (pos_ < s_.size() && s_[pos_] == '!') {
      ++pos_;
      ZV_ASSIGN(std::string item, Filter(depth + 1));
      out = ber::Wrap(kNot, item);
    } else {
      ZV_ASSIGN(out, Item());
    }
    if (pos_ >= s_.size() || s_[pos_] != ')') return FilterError("expected )");
    ++pos_;
    return out;
  }

  // attr=value, attr=*, attr=a*b*c, attr>=v, attr<=v, attr~=v, extensible.
  Result<std::string> Item() {
    const size_t start = pos_;
    while (pos_ < s_.size() && (AttributeChar(s_[pos_]) || s_[pos_] == ':')) ++pos_;
    const std::string_view left = s_.substr(start, pos_ - start);
    if (pos_ >= s_.size()) return FilterError("unexpected end");
    const char op = s_[pos_];
    if (op == '=' && !left.empty() && left.back() == ':') return Extensible(left.substr(0, left.size() - 1));
    if (left.find(':') != std::string_view::npos) return FilterError("invalid attribute description");
    if (left.empty()) return FilterError("missing attribute description");
    uint8_t tag = kEquality;
    if (op == '>' || op == '<' || op == '~') {
      if (pos_ + 1 >= s_.size() || s_[pos_ + 1] != '=') return FilterError("invalid operator");
      tag = op == '>' ? kGreaterOrEqual : op == '<' ? kLessOrEqual : kApprox;
      pos_ += 2;
    } else if (op == '=') {
      ++pos_;
    } else {
      return FilterError("invalid operator");
    }
    ZV_ASSIGN(std::vector<std::string> parts, Value(/*stars=*/true));
    const bool star = parts.size() > 1;
    const std::string type = ber::Octets(left);
    if (!star) return ber::Wrap(tag, type + ber::Octets(parts[0]));
    if (tag != kEquality) return FilterError("wildcard in an ordering or approximate match");
    if (parts.size() == 2 && parts[0].empty() && parts[1].empty()) return ber::Octets(left, kPresent);
    std::string subs;
    for (size_t i = 0; i < parts.size(); ++i) {
      if (parts[i].empty()) {
        if (i != 0 && i != parts.size() - 1) return FilterError("empty substring");
        continue;
      }
      const uint8_t which = i == 0 ? 0 : i == parts.size() - 1 ? 2 : 1;
      subs += ber::Octets(parts[i], ber::kContext | which);
    }
    return ber::Wrap(kSubstrings, type + ber::Wrap(ber::kSequence, subs));
  }

  // [attr][:dn][:rule] ":=" value; `left` is without the final ":".
  Result<std::string> Extensible(std::string_view left) {
    ++pos_;  // '='
    std::vector<std::string_view> fields;
    size_t from = 0;
    for (size_t i = 0; i <= left.size(); ++i) {
      if (i == left.size() || left[i] == ':') {
        fields.push_back(left.substr(from, i - from));
        from = i + 1;
      }
    }
    std::string_view type = fields[0];
    bool dn = false;
    std::string_view rule;
    for (size_t i = 1; i < fields.size(); ++i) {
      if (fields[i] == "dn" && !dn && rule.empty()) {
        dn = true;
      } else if (rule.empty() && !fields[i].empty() && i == fields.size() - 1) {
        rule = fields[i];
      } else {
        return FilterError("invalid extensible match");
      }
    }
    if (type.empty() && rule.empty()) return FilterError("extensible match needs a type or a rule");
    ZV_ASSIGN(std::vector<std::string> parts, Value(/*stars=*/false));
    const std::string& value = parts[0];
    std::string body;
    if (!rule.empty()) body += ber::Octets(rule, ber::kContext | 1);
    if (!type.empty()) body += ber::Octets(type, ber::kContext | 2);
    body += ber::Octets(value, ber::kContext | 3);
    if (dn) body += ber::Boolean(true, ber::kContext | 4);
    return ber::Wrap(kExtensible, body);
  }

  // The value up to ")", unescaped; with `stars`, split at each unescaped
  // "*" (substrings), else a "*" is refused.
  Result<std::vector<std::string>> Value(bool stars) {
    std::vector<std::string> parts(1);
    while (pos_ < s_.size() && s_[pos_] != ')') {
      const char c = s_[pos_];
      if (c == '(' || c == '\0' || (c == '*' && !stars)) return FilterError("unescaped character in value");
      if (c == '*') {
        parts.emplace_back();
        ++pos_;
      } else if (c == '\\') {
        if (pos_ + 2 >= s_.size() || HexDigit(s_[pos_ + 1]) < 0 || HexDigit(s_[pos_ + 2]) < 0)
          return FilterError("invalid escape");
        parts.back().push_back(static_cast<char>(HexDigit(s_[pos_ + 1]) * 16 + HexDigit(s_[pos_ + 2])));
        pos_ += 3;
      } else {
        parts.back().push_back(c);
        ++pos_;
      }
    }
    return parts;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

std::string EscapeFilter(std::string_view value) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    if (c == 0 || c == '(' || c == ')' || c == '*' || c == '\\' || c >= 0x80) {
      out.push_back('\\');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

Result<std::string> CompileFilter(std::string_view filter) { return Parser(filter).Parse(); }

}  // namespace zivudez::ldap
