/*
 * Cleans and splits PPD values, and lower-cases or compares UTF-8 text by Unicode rules. TrimValue
 * and SplitFields return views into the caller's text, which must outlive them. UnicodeLower and
 * UnicodeEqualFold walk their input through Decode one code point at a time and map it with Lower
 * and Upper, which share one locale made at first use.
 */
#include "internal/drivers/ppd.h"

#include <clocale>
#include <cwctype>
#include <locale.h>

#include "platform/base/strings.h"

namespace zivudez::drivers {

const base::Error ErrLineTooLong = base::Error::Sentinel("PPD line too long");

std::string_view TrimValue(std::string_view value) {
  // White space goes first, and only outside the quotes: a value of "HP " in quotes becomes HP
  // with its trailing space kept.
  value = base::TrimSpace(value);
  while (!value.empty() && value.front() == '"') value.remove_prefix(1);
  while (!value.empty() && value.back() == '"') value.remove_suffix(1);
  return value;
}

std::vector<std::string_view> SplitFields(std::string_view s) {
  std::vector<std::string_view> out;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && space(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !space(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

namespace {

// The C.UTF-8 locale carries the full Unicode case tables whatever the
// process's own locale is.
locale_t UnicodeLocale() {
  // Made once and kept for the life of the process. If the system lacks this locale the result is
  // null, and Lower and Upper then leave non-ASCII characters unchanged.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

// Decodes one UTF-8 code point; returns its length, 0 for an invalid one.
size_t Decode(std::string_view s, char32_t* out) {
  size_t n = 0;
  const int32_t cp = base::DecodeRune(s, n);
  if (cp < 0) return 0;
  *out = static_cast<char32_t>(cp);
  return n;
}

void Encode(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // For example U+00E9 gives 0xc3 (0xc0 | 3) and then 0xa9 (0x80 | 0x29).
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

char32_t Lower(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  locale_t loc = UnicodeLocale();
  if (loc == static_cast<locale_t>(0)) return cp;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
}

char32_t Upper(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') ? cp - 32 : cp;
  locale_t loc = UnicodeLocale();
  if (loc == static_cast<locale_t>(0)) return cp;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), loc));
}

}  // namespace

std::string UnicodeLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    char32_t cp;
    size_t n = Decode(s, &cp);
    if (n == 0) {
      // An invalid byte is copied alone and decoding resumes at the next one, so a single bad byte
      // does not spoil the text after it.
      out += s[0];
      s.remove_prefix(1);
      continue;
    }
    Encode(Lower(cp), out);
    s.remove_prefix(n);
  }
  return out;
}

// Two code points match when they are equal or when their lower or upper forms agree. Both are
// tried because one is not enough: final and medial sigma differ in lower case but share a
// capital.
bool UnicodeEqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    char32_t ca, cb;
    size_t na = Decode(a, &ca), nb = Decode(b, &cb);
    if (na == 0 || nb == 0) {
      // Invalid bytes match only themselves.
      if (na != nb || a[0] != b[0]) return false;
      na = nb = 1;
    } else if (ca != cb && Lower(ca) != Lower(cb) && Upper(ca) != Upper(cb)) {
      return false;
    }
    a.remove_prefix(na);
    b.remove_prefix(nb);
  }
  // If one text ended first it is only a prefix of the other, and the two are not equal.
  return a.empty() && b.empty();
}

}  // namespace zivudez::drivers
