/*
 * Checks header reading, element writing and integers at the values where the encoding changes its
 * length. The literals carry the s suffix because many hold NUL bytes, which a plain C string
 * would end at.
 */
#include "platform/ber/ber.h"

#include <gtest/gtest.h>

#include <limits>

namespace zivudez::ber {
namespace {

using namespace std::string_literals;

TEST(ReadHeader, LengthFormsAndFaults) {
  // The sizes and lengths of faulty rows are placeholders, since the loop stops before comparing
  // them.
  const struct {
    std::string data;
    HeaderFault fault;
    size_t size, length;
  } cases[] = {
      {""s, HeaderFault::kShort, 0, 0},
      {"\x30"s, HeaderFault::kShort, 0, 0},
      {"\x1f"s, HeaderFault::kMultiByteTag, 0, 0},  // the tag is judged first
      {"\x3f\x01\x00"s, HeaderFault::kMultiByteTag, 0, 0},
      {"\x04\x00"s, HeaderFault::kNone, 2, 0},
      {"\x04\x7f"s, HeaderFault::kNone, 2, 127},  // content not there yet
      {"\x04\x80"s, HeaderFault::kIndefiniteLength, 0, 0},
      {"\x04\x81\x80"s, HeaderFault::kNone, 3, 128},
      {"\x04\x82\x01"s, HeaderFault::kShort, 0, 0},
      {"\x04\x84\x01\x02\x03\x04"s, HeaderFault::kNone, 6, 0x01020304},
      {"\x04\x85\x00\x00\x00\x00\x01"s, HeaderFault::kLongLength, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.data));
    Header h;
    ASSERT_EQ(ReadHeader(c.data, &h), c.fault);
    // After a fault ReadHeader has not written the header, so there is nothing to compare.
    if (c.fault != HeaderFault::kNone) continue;
    EXPECT_EQ(h.tag, static_cast<uint8_t>(c.data[0]));
    EXPECT_EQ(h.size, c.size);
    EXPECT_EQ(h.length, c.length);
  }
}

TEST(Wrap, ShortestDefiniteLength) {
  // The literal is split because "ab" would otherwise be read as more hex digits of \x02.
  EXPECT_EQ(Wrap(0x04, "ab"), "\x04\x02" "ab"s);
  // 127 is the last length that fits the single byte; 128 needs the long form.
  EXPECT_EQ(Wrap(0x04, std::string(127, 'x')).substr(0, 2), "\x04\x7f"s);
  EXPECT_EQ(Wrap(0x04, std::string(128, 'x')).substr(0, 3), "\x04\x81\x80"s);
  EXPECT_EQ(Wrap(0x30, std::string(256, 'x')).substr(0, 4), "\x30\x82\x01\x00"s);
}

TEST(Integer, ShortestTwosComplementRoundTrips) {
  // Pairs such as 127 and 128, or -128 and -129, sit on either side of the point where a sign byte
  // becomes necessary.
  const std::pair<int64_t, std::string> cases[] = {
      {0, "\x00"s},
      {127, "\x7f"s},
      {128, "\x00\x80"s},
      {-1, "\xff"s},
      {-128, "\x80"s},
      {-129, "\xff\x7f"s},
      {65535, "\x00\xff\xff"s},
      {std::numeric_limits<int64_t>::max(), "\x7f\xff\xff\xff\xff\xff\xff\xff"s},
      {std::numeric_limits<int64_t>::min(), "\x80\x00\x00\x00\x00\x00\x00\x00"s},
  };
  for (const auto& [value, content] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(Integer(value), Wrap(kInteger, content));
    EXPECT_EQ(DecodeInteger(content), value);
  }
  EXPECT_EQ(Integer(5, 0x0a), "\x0a\x01\x05"s);
  EXPECT_EQ(DecodeInteger(""), std::nullopt);
  // Nine bytes holding 2^63, one more than int64_t can represent.
  EXPECT_EQ(DecodeInteger("\x00\x80\x00\x00\x00\x00\x00\x00\x00"s), std::nullopt);
}

}  // namespace
}  // namespace zivudez::ber
