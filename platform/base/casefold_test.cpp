#include "platform/base/casefold.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zivudez::base
