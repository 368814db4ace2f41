/*
 * Checks formatting and parsing against each other around one fixed second, then the texts
 * ParseTime must refuse.
 */
#include "platform/base/timefmt.h"

#include <gtest/gtest.h>

namespace zivudez::base {
namespace {

TEST(Time, FormatTrimsFraction) {
  struct Case {
    int64_t ns;
    const char* want;
  };
  // The LL suffix makes the product 64 bits wide.
  const int64_t base = 1765778980LL * 1000000000;  // 2025-12-15T06:09:40Z
  const Case cases[] = {
      {base, "2025-12-15T06:09:40Z"},
      {base + 120000000, "2025-12-15T06:09:40.12Z"},
      {base + 1, "2025-12-15T06:09:40.000000001Z"},
      {base + 123456789, "2025-12-15T06:09:40.123456789Z"},
      {0, "1970-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    SysTime t{std::chrono::nanoseconds(c.ns)};
    EXPECT_EQ(FormatTime(t), c.want);
    auto back = ParseTime(c.want);
    ASSERT_TRUE(back) << c.want;
    EXPECT_EQ(back->time_since_epoch().count(), c.ns) << c.want;
  }
  EXPECT_EQ(FormatTime(*ParseTime("2025-12-15T06:09:40.000Z")), "2025-12-15T06:09:40Z");
  EXPECT_EQ(FormatTime(*ParseTime("2025-12-15T06:09:40.120Z")), "2025-12-15T06:09:40.12Z");
  // The offset is not kept: the result is printed in UTC.
  EXPECT_EQ(FormatTime(*ParseTime("2025-12-15T09:09:40+03:00")), "2025-12-15T06:09:40Z");
}

TEST(Time, ParseRefusals) {
  // In turn: empty, no time, no zone, month 13, 29 February outside a leap year, a point without
  // digits, ten fraction digits, and text after the zone.
  for (const char* bad : {"", "2025-12-15", "2025-12-15T06:09:40", "2025-13-01T00:00:00Z", "2025-02-29T00:00:00Z",
                          "2025-12-15T06:09:40.Z", "2025-12-15T06:09:40.1234567890Z", "2025-12-15T06:09:40Zjunk"})
    EXPECT_FALSE(ParseTime(bad)) << bad;
  EXPECT_TRUE(ParseTime("2024-02-29T00:00:00Z"));
}

}  // namespace
}  // namespace zivudez::base
