/*
 * Walks byte strings through DecodeRune, compares the code points with a table, and checks that
 * ValidUTF8 agrees with the same table.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/strings.h"

namespace zivudez::base {
namespace {

using namespace std::string_literals;

// Every code point of `s` as DecodeRune walks it.
std::vector<int32_t> Runes(std::string_view s) {
  std::vector<int32_t> out;
  // The loop has no step of its own: it ends because DecodeRune moves i forward, on a bad byte
  // too.
  for (size_t i = 0; i < s.size();) out.push_back(DecodeRune(s, i));
  return out;
}

// A bad byte yields one -1 and decoding resumes at the next byte, so the parenthesis after a
// broken lead survives. A genuine U+FFFD decodes to 0xFFFD and is not mistaken for an error.
TEST(DecodeRune, WellFormedAndEachKindOfBadByte) {
  const struct {
    std::string bytes;
    std::vector<int32_t> runes;
  } cases[] = {
      {"a\x7f"s, {'a', 0x7F}},
      {"\xC2\x80\xDF\xBF"s, {0x80, 0x7FF}},
      {"\xE0\xA0\x80\xEF\xBF\xBD"s, {0x800, 0xFFFD}},
      {"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"s, {0x10000, 0x10FFFF}},
      {"\xC0\xAF"s, {-1, -1}},                  // overlong
      {"\xE0\x80\xAF"s, {-1, -1, -1}},          // overlong
      {"\xED\xA0\x80"s, {-1, -1, -1}},          // surrogate
      {"\xF4\x90\x80\x80"s, {-1, -1, -1, -1}},  // above U+10FFFF
      {"\xF5\x80\x80\x80"s, {-1, -1, -1, -1}},
      {"\xF8\x80\x80"s, {-1, -1, -1}},  // never a lead byte
      {"\xFF"s, {-1}},
      {"\x80z"s, {-1, 'z'}},            // a continuation byte alone
      {"\xE2\x82"s, {-1, -1}},          // cut short
      {"\xE2(\xA1"s, {-1, '(', -1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(Runes(c.bytes), c.runes);
    bool valid = true;
    // Validity follows from the expected runes: a single -1 makes the whole string invalid.
    for (int32_t r : c.runes) valid = valid && r >= 0;
    EXPECT_EQ(ValidUTF8(c.bytes), valid);
  }
}

}  // namespace
}  // namespace zivudez::base
