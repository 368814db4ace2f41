#include "platform/ldap/dn.h"

#include "platform/base/casefold.h"
#include "platform/base/strings.h"
#include "platform/ldap/ber.h"

namespace zivudez::ldap {

using base::Error;
using base::Result;

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsSpace(char c) { return c == ' '; }

// descr (ALPHA *(ALPHA / DIGIT / "-")) or numericoid (1.2.840...).
bool ValidType(std::string_view t) {
  if (t.empty()) return false;
  const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (alpha(t[0])) {
    for (char c : t)
      if (!alpha(c) && !digit(c) && c != '-') return false;
    return true;
  }
  bool last_dot = true;
  for (char c : t) {
    if (c == '.') {
      if (last_dot) return false;
      last_dot = true;
    } else if (digit(c)) {
      last_dot = false;
    } else {
      return false;
    }
  }
  return !last_dot;
}

Error DNError(std::string_view why) { return Error::New("DN " + std::string(why)); }

// "#" followed by the hex of a BER element: the element's content.
Result<std::string> HexValue(std::string_view hex) {
  std::string bytes;
  if (hex.empty() || !base::HexDecode(hex, &bytes)) return DNError("has an invalid hex value");
  ber::Reader r(bytes);
  auto element = r.Next();
  if (!element || !r.empty()) return DNError("has a hex value that is not one BER element");
  return std::string(element->content);
}

}  // namespace

Result<DN> ParseDN(std::string_view text) {
  DN dn;
  if (base::TrimSpace(text).empty()) return dn;
  RDN rdn;
  size_t i = 0;
  const size_t n = text.size();
  for (;;) {
    // Type.
    while (i < n && IsSpace(text[i])) ++i;
    const size_t type_start = i;
    while (i < n && text[i] != '=' && text[i] != ',' && text[i] != '+' && text[i] != ';') ++i;
    if (i >= n || text[i] != '=') return DNError("ended with incomplete type, value pair");
    std::string_view type = text.substr(type_start, i - type_start);
    while (!type.empty() && IsSpace(type.back())) type.remove_suffix(1);
    if (!ValidType(type)) return DNError("has an invalid attribute type " + base::Quote(type));
    ++i;  // '='
    while (i < n && IsSpace(text[i])) ++i;

    // Value, up to an unescaped separator.
    std::string value;
    if (i < n && text[i] == '#') {
      const size_t start = ++i;
      while (i < n && text[i] != ',' && text[i] != '+' && text[i] != ';' && !IsSpace(text[i])) ++i;
      ZV_ASSIGN(value, HexValue(text.substr(start, i - start)));
      while (i < n && IsSpace(text[i])) ++i;
    } else {
      size_t kept = 0;  // length of value up to its last escaped or non-space byte
      while (i < n && text[i] != ',' && text[i] != '+' && text[i] != ';') {
        const char c = text[i];
        if (c == '\\') {
          if (i + 1 >= n) return DNError("ends with an incomplete escape");
          const int hi = HexDigit(text[i + 1]);
          if (hi >= 0) {
            const int lo = i + 2 < n ? HexDigit(text[i + 2]) : -1;
            if (lo < 0) return DNError("has an invalid hex escape");
            value.push_back(static_cast<char>(hi * 16 + lo));
            i += 3;
          } else {
            value.push_back(text[i + 1]);
            i += 2;
          }
          kept = value.size();
          continue;
        }
        if (c == '\0') return DNError("has a NUL byte in a value");
        value.push_back(c);
        if (!IsSpace(c)) kept = value.size();
        ++i;
      }
      value.resize(kept);
      if (!base::ValidUTF8(value)) return DNError("has a value that is not UTF-8");
    }
    rdn.attributes.push_back({std::string(type), std::move(value)});

    if (i >= n) {
      dn.rdns.push_back(std::move(rdn));
      return dn;
    }
    const char sep = text[i++];
    if (sep != '+') {
      dn.rdns.push_back(std::move(rdn));
      rdn = RDN{};
    }
    if (i >= n) return DNError("ended with incomplete type, value pair");
  }
}

bool DN::EqualFold(const DN& other) const {
  if (rdns.size() != other.rdns.size()) return false;
  for (size_t r = 0; r < rdns.size(); ++r) {
    const auto& a = rdns[r].attributes;
    const auto& b = other.rdns[r].attributes;
    if (a.size() != b.size()) return false;
    std::vector<bool> used(b.size(), false);
    for (const auto& x : a) {
      bool found = false;
      for (size_t k = 0; k < b.size() && !found; ++k) {
        if (used[k] || !base::EqualFold(x.type, b[k].type) || !base::UnicodeEqualFold(x.value, b[k].value)) continue;
        used[k] = true;
        found = true;
      }
      if (!found) return false;
    }
  }
  return true;
}

bool EqualDN(std::string_view a, std::string_view b) {
  auto x = ParseDN(a);
  auto y = ParseDN(b);
  return x && y && x->EqualFold(*y);
}

}  // namespace zivudez::ldap
