// The directory client against real servers: a Samba domain controller for
// sign-in and lookups over StartTLS and LDAPS, and OpenLDAP for the TLS
// failures a controller cannot show.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "internal/auth/domain.h"
#include "platform/ldap/dn.h"
#include "tests/peers/samba_dc.h"
#include "tests/peers/slapd.h"

namespace zivudez::auth {
namespace {

using base::Kind;

std::shared_ptr<net::StaticResolver> Resolver(const std::vector<std::string>& names) {
  auto r = std::make_shared<net::StaticResolver>();
  for (const auto& n : names) r->Add(n, {"127.0.0.1"});
  return r;
}

// The domain as an administrator would configure it, the group DNs spelt
// in other letter case than the directory's.
Config DCConfig(const peers::SambaDC& dc, const std::string& scheme, const std::string& password_file) {
  Config c;
  c.url = scheme + "://" + dc.host();
  c.domain = dc.domain();
  c.netbios = dc.netbios();
  c.base_dn = dc.base_dn();
  c.allowed_group_dn = "cn=zivudez-users,cn=users,dc=zivtest,dc=lan";
  c.admin_group_dn = "CN=ZIVUDEZ-ADMINS,CN=Users,DC=zivtest,DC=lan";
  c.ca_file = dc.ca_file();
  c.directory_bind_dn = dc.User("svc").dn;
  c.directory_password_file = password_file;
  c.kerberos = KerberosConfig{dc.realm(), "HTTP/print.zivtest.lan", dc.dir() + "/http.keytab", "", "", false};
  return c;
}

class DirectoryPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    ZV_REQUIRE_SAMBA_DC(dc_);
    password_file_ = dir_.File("svc.pass");
    std::ofstream(password_file_) << dc_->User("svc").password << "\n";
    ::chmod(password_file_.c_str(), 0600);
    auto inside = dc_->Enter();
    ASSERT_TRUE(inside) << inside.error().message();
    inside_ = std::move(*inside);
  }

  std::unique_ptr<Domain> Make(const std::string& scheme) {
    DomainOptions options;
    options.resolver = Resolver({dc_->host()});
    auto d = Domain::New(DCConfig(*dc_, scheme, password_file_), options);
    EXPECT_TRUE(d) << d.error().message();
    return d ? std::move(*d) : nullptr;
  }

  peers::SambaDC* dc_ = nullptr;
  peers::TempDir dir_;
  std::string password_file_;
  std::unique_ptr<peers::NetNamespace::Inside> inside_;
};

bool HasGroup(const Identity& id, const std::string& dn) {
  for (size_t i = 1; i < id.groups.size(); ++i)
    if (ldap::EqualDN(id.groups[i], dn)) return true;
  return false;
}

TEST_F(DirectoryPeer, SignInAndLookupsOverStartTLSAndLDAPSWithNestedGroups) {
  const auto ctx = base::Background();
  for (const std::string scheme : {"ldap", "LDAPS"}) {
    SCOPED_TRACE(scheme);
    auto domain = Make(scheme);
    ASSERT_TRUE(domain);

    // alice: in "Печать" inside the allowed group, and in print-admins
    // inside the administrators' group.
    auto alice = domain->Authenticate(ctx, " ZIVTEST\\Alice ", dc_->User("alice").password);
    ASSERT_TRUE(alice) << alice.error().message();
    EXPECT_EQ(alice->user, "alice@zivtest.lan");
    EXPECT_TRUE(alice->admin);
    ASSERT_FALSE(alice->groups.empty());
    EXPECT_EQ(alice->groups[0], "cn=zivudez-users,cn=users,dc=zivtest,dc=lan") << "as configured";
    EXPECT_TRUE(HasGroup(*alice, "CN=ПЕЧАТЬ,CN=USERS,DC=ZIVTEST,DC=LAN")) << base::EncodeJSON(base::ToJson(*alice));
    EXPECT_TRUE(HasGroup(*alice, dc_->GroupDN("zivudez-users")));
    EXPECT_TRUE(HasGroup(*alice, dc_->GroupDN("zivudez-admins")));
    EXPECT_FALSE(HasGroup(*alice, dc_->GroupDN("print-staff")));

    // erin: two levels below the allowed group; bob: a direct member.
    auto erin = domain->Authenticate(ctx, "erin", dc_->User("erin").password);
    ASSERT_TRUE(erin) << erin.error().message();
    EXPECT_FALSE(erin->admin);
    EXPECT_TRUE(HasGroup(*erin, dc_->GroupDN("print-staff")));
    auto bob = domain->ResolveUser(ctx, "BOB@zivtest.lan");
    ASSERT_TRUE(bob) << bob.error().message();
    EXPECT_EQ(bob->user, "bob@zivtest.lan");
    EXPECT_FALSE(bob->admin);

    auto by_mail = domain->ResolveMail(ctx, "alice.smith@zivtest.lan");
    ASSERT_TRUE(by_mail) << by_mail.error().message();
    EXPECT_EQ(by_mail->user, "alice@zivtest.lan");
    EXPECT_TRUE(by_mail->admin);
    EXPECT_EQ(by_mail->groups, alice->groups);

    auto by_kerberos = domain->ResolveKerberos(ctx, "alice", "ZIVTEST.LAN");
    ASSERT_TRUE(by_kerberos) << by_kerberos.error().message();
    EXPECT_EQ(by_kerberos->user, "alice@zivtest.lan");
  }
}

TEST_F(DirectoryPeer, RefusalsAreOneGenericErrorAndInjectionFindsNobody) {
  const auto ctx = base::Background();
  auto domain = Make("ldap");
  ASSERT_TRUE(domain);
  const auto refused = [](const base::Result<Identity>& r) {
    return !r && base::Is(r.error(), ErrInvalidLogin) &&
           r.error().message() == "неверное имя, пароль или нет доступа к Zivudez";
  };
  EXPECT_TRUE(refused(domain->Authenticate(ctx, "carol", dc_->User("carol").password))) << "disabled";
  EXPECT_TRUE(refused(domain->Authenticate(ctx, "alice", "Wrong-Pass-1x"))) << "wrong password";
  EXPECT_TRUE(refused(domain->Authenticate(ctx, "alice", std::string(4096, 'p')))) << "longest password, wrong";
  EXPECT_TRUE(refused(domain->Authenticate(ctx, "dave", dc_->User("dave").password))) << "outside the allowed group";
  EXPECT_TRUE(refused(domain->ResolveUser(ctx, "dave")));
  // foreign's principal name carries another suffix.
  EXPECT_TRUE(refused(domain->Authenticate(ctx, "foreign", dc_->User("foreign").password)));
  EXPECT_TRUE(refused(domain->ResolveKerberos(ctx, "foreign", "ZIVTEST.LAN")));
  EXPECT_TRUE(refused(domain->ResolveMail(ctx, "foreign@zivtest.lan")));
  EXPECT_TRUE(refused(domain->ResolveKerberos(ctx, "alice", "OTHER.LAN")));
  // A caller that gave up gets its context's error, not a refusal.
  auto [gone, cancel] = base::WithCancel(base::Background());
  cancel();
  auto canceled = domain->Authenticate(gone, "alice", dc_->User("alice").password);
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(base::Is(canceled.error(), base::ErrCanceled)) << canceled.error().message();
  // Filter syntax in what callers pass finds nobody: each of these would
  // match alice (or everyone) if it reached the filter unescaped.
  for (const std::string hostile : {"alice.smith@zivtest.la*", "*@zivtest.lan", "alice.smith@zivtest.lan)(mail=*",
                                    "*)(userPrincipalName=alice*", "alice.smith@zivtest.lan\\", "(alice.smith@zivtest.lan)"}) {
    EXPECT_TRUE(refused(domain->ResolveMail(ctx, hostile))) << hostile;
  }
  for (const std::string& hostile : std::vector<std::string>{"*", "ali*", "alice)(objectClass=*", "alice\\2a", std::string("alice\0", 6)}) {
    EXPECT_TRUE(refused(domain->Authenticate(ctx, hostile, dc_->User("alice").password))) << base::Quote(hostile);
    EXPECT_TRUE(refused(domain->ResolveUser(ctx, hostile))) << base::Quote(hostile);
  }
}

// OpenLDAP with a certificate for ldap.zivudez.test from its own CA.
TEST(DirectoryTLSPeer, UntrustedCAWrongNameAndRefusedStartTLSKeepTheirKinds) {
  std::unique_ptr<peers::Slapd> tls_server;
  ZV_REQUIRE_SLAPD(tls_server);
  std::unique_ptr<peers::Slapd> plain_server;
  ZV_REQUIRE_SLAPD(plain_server, peers::SlapdOptions{.tls = false});
  const auto ctx = base::Background();
  DomainOptions options;
  options.resolver = Resolver({"ldap.zivudez.test", "other.zivudez.test"});
  const auto make = [&](const std::string& url, bool trust) {
    Config c;
    c.url = url;
    c.domain = "zivudez.test";
    c.base_dn = tls_server->suffix();
    c.allowed_group_dn = "cn=users," + tls_server->suffix();
    if (trust) c.ca_file = tls_server->ca_file();
    auto d = Domain::New(c, options);
    EXPECT_TRUE(d) << d.error().message();
    return std::move(*d);
  };
  const std::string ldaps = "ldaps://ldap.zivudez.test:" + tls_server->ldaps_port();
  const std::string ldap = "ldap://ldap.zivudez.test:" + tls_server->ldap_port();

  // Trusted and named right, both ways in: the session works.
  for (const auto& url : {ldaps, ldap}) {
    auto conn = make(url, true)->Connect(ctx);
    ASSERT_TRUE(conn) << url << ": " << conn.error().message();
    EXPECT_TRUE((*conn)->tls());
    auto wrong = (*conn)->Bind(tls_server->root_dn(), "wrong");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(ldap::ResultCode(wrong.error()), ldap::kInvalidCredentials) << wrong.error().message();
    EXPECT_TRUE((*conn)->Bind(tls_server->root_dn(), tls_server->root_password())) << url;
    // The staged checks' base-object search: the empty suffix has no entry.
    ldap::SearchRequest base;
    base.base = tls_server->suffix();
    base.scope = ldap::Scope::kBaseObject;
    base.size_limit = 1;
    base.time_limit_seconds = 4;
    base.filter = "(objectClass=*)";
    base.attributes = {"1.1"};
    auto missing = (*conn)->Search(base);
    ASSERT_FALSE(missing);
    EXPECT_EQ(ldap::ResultCode(missing.error()), 32) << missing.error().message();
    base.base = "";
    auto root = (*conn)->Search(base);
    ASSERT_TRUE(root) << root.error().message();
    EXPECT_EQ(root->size(), 1u) << "the root DSE";
  }

  struct Case {
    std::string url;
    bool trust;
    const base::Error* error;
    Kind kind;
  } cases[] = {
      {ldaps, false, &ErrDirectoryUnreachable, Kind::kTLSCA},
      {ldap, false, &ErrStartTLS, Kind::kTLSCA},
      {"ldaps://other.zivudez.test:" + tls_server->ldaps_port(), true, &ErrDirectoryUnreachable, Kind::kTLSName},
      {"ldap://other.zivudez.test:" + tls_server->ldap_port(), true, &ErrStartTLS, Kind::kTLSName},
      {"ldap://ldap.zivudez.test:" + plain_server->ldap_port(), true, &ErrStartTLS, Kind::kProtocol},
      {"ldaps://ldap.zivudez.test:" + std::to_string(peers::FreeLoopbackPort()), true, &ErrDirectoryUnreachable,
       Kind::kRefused},
      {"ldaps://nowhere.zivudez.test:636", true, &ErrDirectoryUnreachable, Kind::kDNS},
  };
  for (const auto& c : cases) {
    auto d = make(c.url, c.trust);
    auto signed_in = d->Authenticate(ctx, "alice", "secret");
    ASSERT_FALSE(signed_in) << c.url;
    EXPECT_TRUE(base::Is(signed_in.error(), *c.error)) << c.url << ": " << signed_in.error().message();
    EXPECT_EQ(signed_in.error().message(), c.error->message()) << c.url;
    EXPECT_EQ(signed_in.error().kind(), c.kind) << c.url << ": " << base::KindName(signed_in.error().kind());
  }
}

}  // namespace
}  // namespace zivudez::auth
