#include "platform/base/casefold.h"

#include <gtest/gtest.h>

#include <string>

namespace zivudez::base {
namespace {

TEST(CaseFold, ComparesAcrossScriptsAndLeavesBrokenTextAlone) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"Печать", "ПЕЧАТЬ", true},
      {"Ёлка", "ёЛКА", true},
      {"Straße", "STRASSE", true},
      {"Admins", "aDMINS", true},
      {"Печать", "Печать2", false},
      {"e", "é", false},
      {"\xff", "\xff", true},
      {"\xff" "A", "\xff" "a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(UnicodeEqualFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
  EXPECT_EQ(FoldCase("ПЕЧАТЬ Group"), "печать group");
  EXPECT_EQ(FoldCase("\xd0"), "\xd0");
}

TEST(NameCharacters, RefusesControlsFormatCharactersAndSeparators) {
  const struct {
    std::string text;
    bool refused;
  } cases[] = {
      {"Бухгалтерия, 2 этаж", false},
      {"Straße № 5 — «печать»", false},
      {"a\tb", true},
      {"a\x1b[31mb", true},
      {std::string("a\0b", 3), true},
      {"a\x7f", true},
      {"a\u0085b", true},      // C1: next line
      {"a\u009bb", true},      // C1: control sequence introducer
      {"a\u202eb", true},      // right-to-left override
      {"a\u2066b", true},      // left-to-right isolate
      {"a\u200bb", true},      // zero-width space
      {"a\u200db", true},      // zero-width joiner
      {"a\u00adb", true},      // soft hyphen
      {"a\ufeffb", true},      // zero-width no-break space
      {"a\U000e0041b", true},  // tag character
      {"a\u2028b", true},      // line separator
      {"a\u2029b", true},      // paragraph separator
      {"a\u00a0b", false},     // no-break space: a space, seen as one
      {"\xff\xfe", false},    // not text: left to the other checks
  };
  for (const auto& c : cases) EXPECT_EQ(HasControlOrFormatCharacter(c.text), c.refused) << c.text;
}

}  // namespace
}  // namespace zivudez::base
