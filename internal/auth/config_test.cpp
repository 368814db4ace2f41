// Loading the domain configuration, the user-name rule, and the refusals
// that never reach the directory.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "internal/auth/domain.h"
#include "platform/base/json.h"
#include "platform/net/dial.h"
#include "tests/peers/tls_ca.h"

namespace zivudez::auth {
namespace {

using base::Json;

void Write(const std::string& path, const std::string& text, int mode = 0600) {
  std::ofstream(path, std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = peers::TestCA::Create(dir_.path(), "Zivudez Test CA");
    ASSERT_TRUE(ca) << ca.error().message();
    ca_file_ = (*ca)->cert_file();
    Write(dir_.File("password"), "Svc-Pass-1\r\n");
  }

  Json Valid() const {
    return Json{{"url", "ldaps://dc1.zivtest.lan"},
                {"domain", "zivtest.lan"},
                {"netbios", "ZIVTEST"},
                {"base_dn", "DC=zivtest,DC=lan"},
                {"allowed_group_dn", "CN=zivudez-users,CN=Users,DC=zivtest,DC=lan"},
                {"admin_group_dn", "CN=zivudez-admins,CN=Users,DC=zivtest,DC=lan"},
                {"ca_file", ca_file_},
                {"directory_bind_dn", "CN=svc,CN=Users,DC=zivtest,DC=lan"},
                {"directory_password_file", dir_.File("password")}};
  }
  Json Kerberos() const {
    return Json{{"realm", "ZIVTEST.LAN"}, {"service_principal", "HTTP/print.zivtest.lan"}, {"keytab_file", dir_.File("keytab")}};
  }

  base::Result<std::unique_ptr<Domain>> LoadText(const std::string& text) {
    Write(dir_.File("domain.json"), text);
    return Load(dir_.File("domain.json"));
  }
  base::Result<std::unique_ptr<Domain>> LoadJson(const Json& j) { return LoadText(j.dump()); }

  peers::TempDir dir_;
  std::string ca_file_;
};

TEST_F(ConfigTest, LoadsAValidConfigurationWithItsServiceAccount) {
  auto d = LoadJson(Valid());
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ((*d)->directory_password(), "Svc-Pass-1") << "one LF, then one CR removed";
  EXPECT_TRUE((*d)->HasServiceAccount());
  EXPECT_EQ((*d)->endpoint().hostport, "dc1.zivtest.lan:636");
  EXPECT_EQ((*d)->tls().server_name, "dc1.zivtest.lan");
  EXPECT_FALSE((*d)->tls().ca_pem.empty());

  Json upper = Valid();
  upper["url"] = "LDAP://dc1.zivtest.lan";
  upper.erase("directory_bind_dn");
  upper.erase("directory_password_file");
  auto plain = LoadJson(upper);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_FALSE((*plain)->endpoint().ldaps) << "upper-case ldap still upgrades with StartTLS";
  EXPECT_EQ((*plain)->endpoint().port, "389");
  EXPECT_FALSE((*plain)->HasServiceAccount());

  // The Kerberos section's service account serves the directory client
  // when the top level has none; a top-level one wins.
  Json k = Valid();
  k.erase("directory_bind_dn");
  k.erase("directory_password_file");
  Json section = Kerberos();
  section["directory_bind_dn"] = "CN=krb,CN=Users,DC=zivtest,DC=lan";
  section["directory_password_file"] = dir_.File("password");
  k["kerberos"] = section;
  auto kd = LoadJson(k);
  ASSERT_TRUE(kd) << kd.error().message();
  EXPECT_EQ((*kd)->config().directory_bind_dn, "CN=krb,CN=Users,DC=zivtest,DC=lan");
  EXPECT_TRUE((*kd)->HasServiceAccount());
  Json both = Valid();
  both["kerberos"] = section;
  auto bd = LoadJson(both);
  ASSERT_TRUE(bd) << bd.error().message();
  EXPECT_EQ((*bd)->config().directory_bind_dn, "CN=svc,CN=Users,DC=zivtest,DC=lan");

  // Bytes after the first 16,385 are never read.
  std::string padded = Valid().dump() + std::string(kMaxConfigRead, ' ') + "garbage";
  EXPECT_TRUE(LoadText(padded)) << "only white space within the read bytes";
}

TEST_F(ConfigTest, RefusesEachFaultWithItsText) {
  Write(dir_.File("open"), "Svc-Pass-1\n", 0640);
  Write(dir_.File("big"), std::string(4097, 'p'));
  Write(dir_.File("exact"), std::string(4096, 'p'));
  Write(dir_.File("lf"), "\n");
  Write(dir_.File("no-cert.pem"), "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  ::symlink("/dev/null", dir_.File("link").c_str());
  const std::string kerberos_text =
      "Kerberos requires matching uppercase realm, HTTP/FQDN SPN, keytab, directory bind DN and password file";
  const std::string url_text = "domain URL must be ldaps://host:636 or ldap://host:389 (mandatory StartTLS)";
  struct Case {
    const char* what;
    std::function<void(Json&)> edit;
    std::string error;  // "" for success
  } cases[] = {
      {"path in URL", [](Json& j) { j["url"] = "ldaps://dc1.zivtest.lan/"; }, url_text},
      {"user in URL", [](Json& j) { j["url"] = "ldaps://svc@dc1.zivtest.lan"; }, url_text},
      {"query in URL", [](Json& j) { j["url"] = "ldap://dc1.zivtest.lan?x"; }, url_text},
      {"https URL", [](Json& j) { j["url"] = "https://dc1.zivtest.lan"; }, url_text},
      {"no host", [](Json& j) { j["url"] = "ldaps://:636"; }, url_text},
      {"domain without dot", [](Json& j) { j["domain"] = "zivtest"; }, "domain DNS name required"},
      {"domain with trailing dot", [](Json& j) { j["domain"] = "zivtest."; }, "domain DNS name required"},
      {"domain starting with dot", [](Json& j) { j["domain"] = ".zivtest.lan"; }, "domain DNS name required"},
      {"no base DN", [](Json& j) { j.erase("base_dn"); }, "base_dn and allowed_group_dn required"},
      {"no allowed group", [](Json& j) { j["allowed_group_dn"] = ""; }, "base_dn and allowed_group_dn required"},
      {"bad base DN", [](Json& j) { j["base_dn"] = "zivtest.lan"; }, "invalid DN: DN ended with incomplete type, value pair"},
      {"bad allowed group", [](Json& j) { j["allowed_group_dn"] = "CN=a,"; }, "invalid DN: DN ended with incomplete type, value pair"},
      {"bad admin group", [](Json& j) { j["admin_group_dn"] = "admins"; }, "DN ended with incomplete type, value pair"},
      {"missing CA file", [this](Json& j) { j["ca_file"] = dir_.File("none.pem"); }, "open " + dir_.File("none.pem") + ": No such file or directory"},
      {"CA file without certificate", [this](Json& j) { j["ca_file"] = dir_.File("no-cert.pem"); }, "CA file contains no certificate"},
      {"bad bind DN", [](Json& j) { j["directory_bind_dn"] = "svc"; }, "invalid directory bind DN"},
      {"blank bind DN", [](Json& j) { j["directory_bind_dn"] = " "; }, ""},
      {"password file open to the group", [this](Json& j) { j["directory_password_file"] = dir_.File("open"); },
       "Kerberos secret files must be regular files with mode 0600"},
      {"password file is a link to a device", [this](Json& j) { j["directory_password_file"] = dir_.File("link"); },
       "Kerberos secret files must be regular files with mode 0600"},
      {"password file of 4097 bytes", [this](Json& j) { j["directory_password_file"] = dir_.File("big"); },
       "invalid Kerberos secret file size"},
      {"password file of 4096 bytes", [this](Json& j) { j["directory_password_file"] = dir_.File("exact"); }, ""},
      {"password file with only a line feed", [this](Json& j) { j["directory_password_file"] = dir_.File("lf"); },
       "empty directory service password"},
      {"password file without bind DN", [](Json& j) { j.erase("directory_bind_dn"); }, ""},
      {"unknown key", [](Json& j) { j["timeout"] = 5; }, "unknown field \"timeout\""},
      {"unknown Kerberos key", [this](Json& j) { j["kerberos"] = Kerberos(); j["kerberos"]["port"] = 88; }, "field kerberos: unknown field \"port\""},
      {"Kerberos", [this](Json& j) { j["kerberos"] = Kerberos(); }, ""},
      {"realm in lower case", [this](Json& j) { j["kerberos"] = Kerberos(); j["kerberos"]["realm"] = "zivtest.lan"; }, kerberos_text},
      {"upper-case SPN host", [this](Json& j) { j["kerberos"] = Kerberos(); j["kerberos"]["service_principal"] = "HTTP/Print.zivtest.lan"; }, kerberos_text},
      {"SPN host without dot", [this](Json& j) { j["kerberos"] = Kerberos(); j["kerberos"]["service_principal"] = "HTTP/print"; }, kerberos_text},
      {"SPN with port", [this](Json& j) { j["kerberos"] = Kerberos(); j["kerberos"]["service_principal"] = "HTTP/print.zivtest.lan:443"; }, kerberos_text},
      {"not an HTTP SPN", [this](Json& j) { j["kerberos"] = Kerberos(); j["kerberos"]["service_principal"] = "host/print.zivtest.lan"; }, kerberos_text},
      {"no keytab", [this](Json& j) { j["kerberos"] = Kerberos(); j["kerberos"].erase("keytab_file"); }, kerberos_text},
      {"Kerberos without service account", [this](Json& j) {
         j.erase("directory_bind_dn");
         j["kerberos"] = Kerberos();
       }, kerberos_text},
  };
  for (const auto& c : cases) {
    Json j = Valid();
    c.edit(j);
    auto d = LoadJson(j);
    if (c.error.empty()) {
      EXPECT_TRUE(d) << c.what << ": " << d.error().message();
    } else {
      ASSERT_FALSE(d) << c.what;
      EXPECT_EQ(d.error().message(), c.error) << c.what;
    }
  }

  struct Text {
    std::string text;
    std::string error;
  } texts[] = {
      {Valid().dump() + Valid().dump(), "expected one domain config object"},
      {Valid().dump() + " x", "expected one domain config object"},
      {"{\"url\": ", "invalid JSON"},
      {"[]", "invalid JSON"},
      {"{\"url\": \"" + std::string(kMaxConfigRead, 'a') + "\"}", "invalid JSON"},
  };
  for (const auto& t : texts) {
    auto d = LoadText(t.text);
    ASSERT_FALSE(d) << t.text.substr(0, 40);
    EXPECT_EQ(d.error().message(), t.error) << t.text.substr(0, 40);
  }
  auto missing = Load(dir_.File("absent.json"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + dir_.File("absent.json") + ": No such file or directory");
}

TEST_F(ConfigTest, PrincipalNormalisesUserNames) {
  auto d = LoadJson(Valid());
  ASSERT_TRUE(d);
  Json no_netbios = Valid();
  no_netbios.erase("netbios");
  auto bare = LoadJson(no_netbios);
  ASSERT_TRUE(bare);
  const std::string local128(128, 'a');
  struct Case {
    std::string name;
    std::string principal;  // "" for refusal
    bool netbios = true;
  } cases[] = {
      {"  zivtest\\Alice.Smith ", "alice.smith@zivtest.lan"},
      {"ZIVTEST\\bob", "bob@zivtest.lan"},
      {"bob", "bob@zivtest.lan"},
      {"Bob@ZIVTEST.lan", "bob@zivtest.lan"},
      {"\xC2\xA0" "carol\xE3\x80\x80", "carol@zivtest.lan"},
      {local128, local128 + "@zivtest.lan"},
      {local128 + "a", ""},
      {".bob", ""},
      {"-bob", ""},
      {"bob@other.lan", ""},
      {"bob@zivtest.lan@zivtest.lan", ""},
      {"OTHER\\bob", ""},
      {"ZIVTEST\\a\\b", ""},
      {"ZIVTEST\\bob", "", false},
      {"bo b", ""},
      {"bob*", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto p = (c.netbios ? **d : **bare).Principal(c.name);
    if (c.principal.empty()) {
      ASSERT_FALSE(p) << c.name;
      EXPECT_TRUE(base::Is(p.error(), ErrInvalidLogin)) << c.name;
    } else {
      ASSERT_TRUE(p) << c.name;
      EXPECT_EQ(*p, c.principal) << c.name;
    }
  }
}

// A listener nobody should reach: the refusals below are decided before
// any connection.
TEST_F(ConfigTest, RefusalsThatNeverContactTheDirectory) {
  auto fd = net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(fd);
  Json j = Valid();
  j["url"] = "ldaps://" + net::SocketAddress(*fd);
  j["kerberos"] = Kerberos();
  auto d = LoadJson(j);
  ASSERT_TRUE(d) << d.error().message();
  Json plain = Valid();
  plain["url"] = "ldap://" + net::SocketAddress(*fd);
  plain.erase("directory_bind_dn");
  plain.erase("directory_password_file");
  auto no_service = LoadJson(plain);
  ASSERT_TRUE(no_service) << no_service.error().message();

  const auto ctx = base::Background();
  const std::string address_255 = std::string(245, 'a') + "@zivtest.lan";
  std::vector<base::Result<Identity>> results;
  results.push_back((*d)->Authenticate(ctx, "alice", ""));
  results.push_back((*d)->Authenticate(ctx, "alice", std::string(4097, 'p')));
  results.push_back((*d)->Authenticate(ctx, "alice@other.lan", "password"));
  results.push_back((*d)->ResolveMail(ctx, address_255));
  results.push_back((*d)->ResolveMail(ctx, "alice@zivtest.lan\r\nBcc: x"));
  results.push_back((*d)->ResolveMail(ctx, "alice"));
  results.push_back((*d)->ResolveKerberos(ctx, "alice", "zivtest.lan"));
  results.push_back((*no_service)->ResolveUser(ctx, "alice"));
  results.push_back((*no_service)->ResolveMail(ctx, "alice@zivtest.lan"));
  results.push_back((*no_service)->ResolveKerberos(ctx, "alice", "ZIVTEST.LAN"));
  for (size_t i = 0; i < results.size(); ++i) {
    ASSERT_FALSE(results[i]) << i;
    EXPECT_EQ(results[i].error().message(), "неверное имя, пароль или нет доступа к Zivudez") << i;
  }
  ::fcntl(*fd, F_SETFL, O_NONBLOCK);
  EXPECT_LT(::accept(*fd, nullptr, nullptr), 0) << "a refusal above opened a connection";
  ::close(*fd);

  // A password of 4096 bytes is tried: the connection is made.
  auto [short_ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(300));
  fd = net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(fd);
  j["url"] = "ldaps://" + net::SocketAddress(*fd);
  d = LoadJson(j);
  ASSERT_TRUE(d);
  auto tried = (*d)->Authenticate(short_ctx, "alice", std::string(4096, 'p'));
  cancel();
  ASSERT_FALSE(tried);
  EXPECT_EQ(tried.error().kind(), base::Kind::kTimeout) << tried.error().message();
  ::close(*fd);
}

}  // namespace
}  // namespace zivudez::auth
