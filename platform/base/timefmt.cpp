/*
 * Turns nanoseconds since 1970 into RFC 3339 text in UTC and back. Both formatters go through
 * FormatParts, which splits the count and gets the date from CivilFromDays; ParseTime checks the
 * text field by field and returns through DaysFromCivil. The two day functions are inverses and
 * must change together: both use years that start on 1 March, so a leap day comes last.
 */
#include "platform/base/timefmt.h"

#include <fmt/format.h>

#include <cstdint>

namespace zivudez::base {

namespace {

// Days since 1970-01-01 to civil date and back (proleptic Gregorian).
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  // Moves day 0 to 0000-03-01. For 1970-01-01: z = 719468, era 4, doe 135080, yoe 369, doy 306, mp
  // 10, hence 1 January 1970.
  z += 719468;
  // An era is 400 years or 146097 days; the shift for negative z makes the division round down.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0; each run of five has 153 days.
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February belong to the year that began the March before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// A negative `digits` asks for the trimmed fraction, otherwise it is the fixed number of digits.
std::string FormatParts(int64_t ns_since_epoch, int digits) {
  int64_t secs = ns_since_epoch / 1000000000;
  int64_t nanos = ns_since_epoch % 1000000000;
  // Division truncates towards zero, so times before 1970 leave negative remainders. -1 ns becomes
  // second -1 with 999999999 ns, and below day -1 with 86399 s: 1969-12-31T23:59:59.
  if (nanos < 0) {
    nanos += 1000000000;
    secs -= 1;
  }
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, &y, &m, &d);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, m, d, rem / 3600, rem / 60 % 60, rem % 60);
  if (digits < 0) {
    // Trimmed: up to nine digits, trailing zeros and a bare point dropped.
    if (nanos != 0) {
      // Padding to nine digits keeps the leading zeros: 1 ns is .000000001, not .1.
      std::string frac = fmt::format("{:09}", nanos);
      while (!frac.empty() && frac.back() == '0') frac.pop_back();
      out += "." + frac;
    }
  } else {
    // Cuts and does not round: 999999999 ns is .999 with three digits.
    std::string frac = fmt::format("{:09}", nanos).substr(0, static_cast<size_t>(digits));
    out += "." + frac;
  }
  out += "Z";
  return out;
}

}  // namespace

SysTime Now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

std::string FormatTime(SysTime t) { return FormatParts(t.time_since_epoch().count(), -1); }

std::string FormatLogTime(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return FormatParts(ns, 3);
}

Result<SysTime> ParseTime(std::string_view s) {
  auto bad = [&] { return Error::New("parsing time \"" + std::string(s) + "\": not RFC 3339"); };
  auto digits = [&](size_t pos, size_t n, int64_t* v) {
    if (pos + n > s.size()) return false;
    int64_t r = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      r = r * 10 + (s[i] - '0');
    }
    *v = r;
    return true;
  };
  int64_t y, mo, d, h, mi, se;
  // The size test stands before the first direct index; 20 is the length of the shortest form,
  // with "Z" and no fraction.
  if (!digits(0, 4, &y) || s.size() < 20 || s[4] != '-' || !digits(5, 2, &mo) || s[7] != '-' ||
      !digits(8, 2, &d) || (s[10] != 'T' && s[10] != 't') || !digits(11, 2, &h) || s[13] != ':' ||
      !digits(14, 2, &mi) || s[16] != ':' || !digits(17, 2, &se))
    return bad();
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is checked before it indexes kDays. February has 29 here and the leap year is tested
  // below; second 60 is refused.
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || h > 23 || mi > 59 || se > 59) return bad();
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo == 2 && d == 29 && !leap) return bad();
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    size_t n = pos - start;
    if (n == 0 || n > 9) return bad();
    int64_t frac;
    digits(start, n, &frac);
    // Scales to nanoseconds: ".12" is 12, then seven times ten, 120000000.
    for (size_t i = n; i < 9; ++i) frac *= 10;
    nanos = frac;
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int64_t oh, om;
    if (!digits(pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(pos + 4, 2, &om) || oh > 23 ||
        om > 59)
      return bad();
    // Local time minus offset is UTC: 09:09:40+03:00 gives 10800 s and so 06:09:40.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  int64_t secs = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
                 mi * 60 + se - offset;
  return SysTime(std::chrono::nanoseconds(secs * 1000000000 + nanos));
}

}  // namespace zivudez::base
