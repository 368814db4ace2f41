#include "platform/ldap/dn.h"

#include <gtest/gtest.h>

namespace zivudez::ldap {
namespace {

TEST(DN, ParsesEscapesHexValuesAndMultiValuedComponents) {
  auto dn = ParseDN(" CN = Smith\\, John + UID=js ,OU=Sales\\2C Ltd,DC=example ;DC=org ");
  ASSERT_TRUE(dn) << dn.error().message();
  ASSERT_EQ(dn->rdns.size(), 4u);
  ASSERT_EQ(dn->rdns[0].attributes.size(), 2u);
  EXPECT_EQ(dn->rdns[0].attributes[0].type, "CN");
  EXPECT_EQ(dn->rdns[0].attributes[0].value, "Smith, John");
  EXPECT_EQ(dn->rdns[0].attributes[1].value, "js");
  EXPECT_EQ(dn->rdns[1].attributes[0].value, "Sales, Ltd");
  EXPECT_EQ(dn->rdns[3].attributes[0].value, "org");

  auto hex = ParseDN("1.3.6.1.4.1.1466.0=#04024869,cn=trailing\\ ");
  ASSERT_TRUE(hex) << hex.error().message();
  EXPECT_EQ(hex->rdns[0].attributes[0].value, "Hi");
  EXPECT_EQ(hex->rdns[1].attributes[0].value, "trailing ");

  for (const char* blank : {"", "   "}) {
    auto empty = ParseDN(blank);
    ASSERT_TRUE(empty) << '"' << blank << '"';
    EXPECT_TRUE(empty->empty());
  }
}

TEST(DN, RefusesWhatIsNotADN) {
  for (const char* bad : {"alice", "CN=a,", "CN=a,,DC=b", "=a", "C N=a", "1.2.=x", "CN=a\\", "CN=a\\4", "CN=#zz",
                          "CN=#0401", "CN=a+", "-cn=a"}) {
    EXPECT_FALSE(ParseDN(bad)) << bad;
  }
  EXPECT_FALSE(ParseDN(std::string("CN=a\0b", 6)));
  EXPECT_FALSE(ParseDN("CN=\\ff"));
}

TEST(DN, ComparesAttributeByAttributeWithUnicodeCaseFolding) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"CN=Печать,CN=Users,DC=zivtest,DC=lan", "cn=ПЕЧАТЬ,cn=users,dc=ZIVTEST,dc=LAN", true},
      {"CN=Print Users,DC=x", "cn=print users , dc=X", true},
      {"CN=a\\,b,DC=x", "CN=a\\2Cb,DC=x", true},
      {"CN=a+UID=b,DC=x", "uid=B+cn=A,dc=x", true},
      {"CN=Печать,DC=x", "CN=Печать2,DC=x", false},
      {"CN=a,DC=x", "CN=a,DC=x,DC=y", false},
      {"CN=a,DC=x", "OU=a,DC=x", false},
      {"CN=a+UID=b,DC=x", "CN=a,DC=x", false},
      {"CN=a\\,b,DC=x", "CN=a,CN=b,DC=x", false},
      {"not a dn", "not a dn", false},
  };
  for (const auto& c : cases) EXPECT_EQ(EqualDN(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

}  // namespace
}  // namespace zivudez::ldap
