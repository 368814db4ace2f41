#include "platform/ldap/filter.h"

#include <vector>

#include <gtest/gtest.h>

#include "platform/base/strings.h"

namespace zivudez::ldap {
namespace {

TEST(Filter, EscapingKeepsEveryValueInsideItsAssertion) {
  EXPECT_EQ(EscapeFilter("a*b(c)d\\e"), "a\\2ab\\28c\\29d\\5ce");
  EXPECT_EQ(EscapeFilter(std::string("x\0y", 3)), "x\\00y");
  EXPECT_EQ(EscapeFilter("Печать"), "\\d0\\9f\\d0\\b5\\d1\\87\\d0\\b0\\d1\\82\\d1\\8c");
  EXPECT_EQ(EscapeFilter("CN=Users,DC=x"), "CN=Users,DC=x");
  // Whatever a user name holds, the filter stays one equality assertion
  // with the name as its value.
  for (std::string hostile : {std::string("*"), std::string(")(cn=*"), std::string("a\\"), std::string("x\0)", 3),
                              std::string("*)(|(objectClass=*)")}) {
    auto ber = CompileFilter("(userPrincipalName=" + EscapeFilter(hostile) + ")");
    ASSERT_TRUE(ber) << base::Quote(hostile);
    const std::string type_and_value = std::string("\x04\x11userPrincipalName") + "\x04" +
                                       static_cast<char>(hostile.size()) + hostile;
    EXPECT_EQ(*ber, std::string("\xa3") + static_cast<char>(type_and_value.size()) + type_and_value)
        << base::Quote(hostile);
  }
}

TEST(Filter, CompilesEachKindOfAssertion) {
  struct Case {
    const char* filter;
    const char* hex;
  } cases[] = {
      {"(cn=a)", "a3070402636e040161"},
      {"(cn=*)", "8702636e"},
      {"(cn=a*)", "a4090402636e3003800161"},
      {"(cn=*a*b)", "a40c0402636e3006810161820162"},
      {"(!(cn=a))", "a209a3070402636e040161"},
      {"(&(cn=a)(sn=\\2a))", "a012a3070402636e040161a3070402736e04012a"},
      {"(|(cn=a))", "a109a3070402636e040161"},
      {"(uac>=5)", "a5080403756163040135"},
      {"(memberOf:1.2.3:=x)", "a9148105312e322e3382086d656d6265724f66830178"},
      {"(cn:dn:=x)", "a90a8202636e8301788401ff"},
      {"(:dn:1.2:=x)", "a90b8103312e328301788401ff"},
  };
  for (const auto& c : cases) {
    auto ber = CompileFilter(c.filter);
    ASSERT_TRUE(ber) << c.filter << ": " << ber.error().message();
    EXPECT_EQ(base::HexEncode(*ber), c.hex) << c.filter;
  }
}

TEST(Filter, RefusesMalformedFilters) {
  std::string deep;
  for (int i = 0; i < 40; ++i) deep += "(!";
  deep += "(cn=a)";
  for (int i = 0; i < 40; ++i) deep += ")";
  for (const std::string& bad : std::vector<std::string>{"", "cn=a", "(cn=a", "(cn=a))", "(=a)", "(&)", "(cn=a\\2)", "(cn=a\\zz)", "(cn>a)",
                                "(cn>=a*)", "(cn=a(b)", "(:=x)", "(cn:x:y:=v)", "(c:n=v)", deep}) {
    EXPECT_FALSE(CompileFilter(bad)) << bad;
  }
}

}  // namespace
}  // namespace zivudez::ldap
