// The directory client against real servers: a Samba domain controller for
// sign-in and lookups over StartTLS and LDAPS, and OpenLDAP for the TLS
// failures a controller cannot show.
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "internal/auth/domain.h"
#include "platform/ldap/ber.h"
#include "platform/ldap/dn.h"
#include "platform/ldap/message.h"
#include "platform/net/stream.h"
#include "tests/peers/samba_dc.h"
#include "tests/peers/scripted_listener.h"
#include "tests/peers/slapd.h"

namespace zivudez::auth {
namespace {

using base::Kind;

// Every listed name leads to loopback, so certificates are checked against realistic host names
// while the traffic stays local. A name left out of the list fails to resolve, which the DNS case
// below relies on.
std::shared_ptr<net::StaticResolver> Resolver(const std::vector<std::string>& names) {
  auto r = std::make_shared<net::StaticResolver>();
  for (const auto& n : names) r->Add(n, {"127.0.0.1"});
  return r;
}

// The domain as an administrator would configure it, the group DNs spelt
// in other letter case than the directory's.
Config DCConfig(const peers::SambaDC& dc, const std::string& scheme, const std::string& password_file) {
  Config c;
  // The URL carries no port, so the endpoint parser has to supply the one that goes with the
  // scheme.
  c.url = scheme + "://" + dc.host();
  c.domain = dc.domain();
  c.netbios = dc.netbios();
  c.base_dn = dc.base_dn();
  c.allowed_group_dn = "cn=zivudez-users,cn=users,dc=zivtest,dc=lan";
  c.admin_group_dn = "CN=ZIVUDEZ-ADMINS,CN=Users,DC=zivtest,DC=lan";
  c.ca_file = dc.ca_file();
  // The service account is set at the top level, so New has no gap to fill from the Kerberos
  // section.
  c.directory_bind_dn = dc.User("svc").dn;
  c.directory_password_file = password_file;
  c.kerberos = KerberosConfig{dc.realm(), "HTTP/print.zivtest.lan", dc.dir() + "/http.keytab", "", "", false};
  return c;
}

// Each test gets its own password file and enters the controller's network namespace before it
// builds a client. inside_ is declared last and so destroyed first: the namespace is left before
// the temporary directory goes away.
class DirectoryPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    ZV_REQUIRE_SAMBA_DC(dc_);
    password_file_ = dir_.File("svc.pass");
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before its mode changes and New reads it. The trailing newline also exercises New's
    // stripping: if it stayed in the password, the service bind would fail.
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
    // A failed New is recorded above and comes back as null, so callers assert on the pointer
    // before using it.
    return d ? std::move(*d) : nullptr;
  }

  peers::SambaDC* dc_ = nullptr;
  peers::TempDir dir_;
  std::string password_file_;
  std::unique_ptr<peers::NetNamespace::Inside> inside_;
};

bool HasGroup(const Identity& id, const std::string& dn) {
  // Starts at 1 because Resolve puts the configured allowed group at 0 without asking the group
  // search. A hit from 1 onwards therefore proves that the directory itself returned the group.
  // EqualDN ignores the differences in letter case between the two spellings.
  for (size_t i = 1; i < id.groups.size(); ++i)
    if (ldap::EqualDN(id.groups[i], dn)) return true;
  return false;
}

TEST_F(DirectoryPeer, SignInAndLookupsOverStartTLSAndLDAPSWithNestedGroups) {
  const auto ctx = base::Background();
  // The upper-case scheme checks that the URL's scheme is read without regard to letter case; the
  // same assertions must hold over both transports.
  for (const std::string scheme : {"ldap", "LDAPS"}) {
    SCOPED_TRACE(scheme);
    auto domain = Make(scheme);
    ASSERT_TRUE(domain);

    // alice: in "Печать" inside the allowed group, and in print-admins
    // inside the administrators' group.
    auto alice = domain->Authenticate(ctx, " ZIVTEST\\Alice ", dc_->User("alice").password);
    ASSERT_TRUE(alice) << alice.error().message();
    // The login had spaces around it, a NetBIOS prefix and a capital letter. All are gone, and the
    // domain has been added.
    EXPECT_EQ(alice->user, "alice@zivtest.lan");
    EXPECT_TRUE(alice->admin);
    ASSERT_FALSE(alice->groups.empty());
    EXPECT_EQ(alice->groups[0], "cn=zivudez-users,cn=users,dc=zivtest,dc=lan") << "as configured";
    // The Cyrillic name in capitals matches only if DN comparison folds letters beyond ASCII.
    EXPECT_TRUE(HasGroup(*alice, "CN=ПЕЧАТЬ,CN=USERS,DC=ZIVTEST,DC=LAN")) << base::EncodeJSON(base::ToJson(*alice));
    EXPECT_TRUE(HasGroup(*alice, dc_->GroupDN("zivudez-users")));
    EXPECT_TRUE(HasGroup(*alice, dc_->GroupDN("zivudez-admins")));
    // A group she is not in must be absent, so the group search is shown to filter by member and
    // not to list every group.
    EXPECT_FALSE(HasGroup(*alice, dc_->GroupDN("print-staff")));

    // erin: two levels below the allowed group; bob: a direct member.
    auto erin = domain->Authenticate(ctx, "erin", dc_->User("erin").password);
    ASSERT_TRUE(erin) << erin.error().message();
    EXPECT_FALSE(erin->admin);
    // Only nested membership links erin to the allowed group, so her sign-in rests on the in-chain
    // rule in Resolve; a plain memberOf test would refuse her.
    EXPECT_TRUE(HasGroup(*erin, dc_->GroupDN("print-staff")));
    // No password is involved here: the lookup binds as the service account. The name comes as a
    // full principal in capitals, the form that needs no domain added.
    auto bob = domain->ResolveUser(ctx, "BOB@zivtest.lan");
    ASSERT_TRUE(bob) << bob.error().message();
    EXPECT_EQ(bob->user, "bob@zivtest.lan");
    EXPECT_FALSE(bob->admin);

    auto by_mail = domain->ResolveMail(ctx, "alice.smith@zivtest.lan");
    ASSERT_TRUE(by_mail) << by_mail.error().message();
    // The address starts with "alice.smith" but the user is "alice", so the result must come from
    // the entry's principal name and not from the address.
    EXPECT_EQ(by_mail->user, "alice@zivtest.lan");
    EXPECT_TRUE(by_mail->admin);
    // The groups found as the service account equal those found when bound as alice, order
    // included.
    EXPECT_EQ(by_mail->groups, alice->groups);

    // The realm has to be in capitals here, since ResolveKerberos compares it exactly. The client
    // name has no '@', so Principal adds the domain, and the account name is then cut back out for
    // the filter.
    auto by_kerberos = domain->ResolveKerberos(ctx, "alice", "ZIVTEST.LAN");
    ASSERT_TRUE(by_kerberos) << by_kerberos.error().message();
    EXPECT_EQ(by_kerberos->user, "alice@zivtest.lan");
  }
}

TEST_F(DirectoryPeer, RefusalsAreOneGenericErrorAndInjectionFindsNobody) {
  const auto ctx = base::Background();
  auto domain = Make("ldap");
  ASSERT_TRUE(domain);
  // Checks the sentinel and the exact text, because an added detail in the message would tell the
  // cases apart even if the sentinel matched.
  const auto refused = [](const base::Result<Identity>& r) {
    return !r && base::Is(r.error(), ErrInvalidLogin) &&
           r.error().message() == "неверное имя, пароль или нет доступа к Zivudez";
  };
  // The password is right, so the refusal comes from the account's state alone.
  EXPECT_TRUE(refused(domain->Authenticate(ctx, "carol", dc_->User("carol").password))) << "disabled";
  EXPECT_TRUE(refused(domain->Authenticate(ctx, "alice", "Wrong-Pass-1x"))) << "wrong password";
  // 4096 bytes is exactly the limit, so this password passes the length check and is sent to the
  // controller. One byte more would be refused locally and would not test the bind.
  EXPECT_TRUE(refused(domain->Authenticate(ctx, "alice", std::string(4096, 'p')))) << "longest password, wrong";
  // Dave's password is right, but the allowed-group clause leaves his search with no entry. The
  // lookup on the next line meets the same clause through the service account.
  EXPECT_TRUE(refused(domain->Authenticate(ctx, "dave", dc_->User("dave").password))) << "outside the allowed group";
  EXPECT_TRUE(refused(domain->ResolveUser(ctx, "dave")));
  // foreign's principal name carries another suffix.
  EXPECT_TRUE(refused(domain->Authenticate(ctx, "foreign", dc_->User("foreign").password)));
  // The lookups pass no expected principal to Resolve, so here the foreign suffix is caught only
  // by running the entry's own name through Principal.
  EXPECT_TRUE(refused(domain->ResolveKerberos(ctx, "foreign", "ZIVTEST.LAN")));
  EXPECT_TRUE(refused(domain->ResolveMail(ctx, "foreign@zivtest.lan")));
  // The account is valid, but the realm differs, so this is refused before any connection is
  // opened.
  EXPECT_TRUE(refused(domain->ResolveKerberos(ctx, "alice", "OTHER.LAN")));
  // A caller that gave up gets its context's error, not a refusal.
  auto [gone, cancel] = base::WithCancel(base::Background());
  cancel();
  auto canceled = domain->Authenticate(gone, "alice", dc_->User("alice").password);
  ASSERT_FALSE(canceled);
  // The name and password are well formed, so the call gets as far as Connect. It looks at the
  // context before it judges the dial, which is why the error is the cancellation.
  EXPECT_TRUE(base::Is(canceled.error(), base::ErrCanceled)) << canceled.error().message();
  // Filter syntax in what callers pass finds nobody: each of these would
  // match alice (or everyone) if it reached the filter unescaped.
  for (const std::string hostile : {"alice.smith@zivtest.la*", "*@zivtest.lan", "alice.smith@zivtest.lan)(mail=*",
                                    "*)(userPrincipalName=alice*", "alice.smith@zivtest.lan\\", "(alice.smith@zivtest.lan)"}) {
    // The strings with an '@' pass ResolveMail's own checks and reach the filter, where escaping
    // turns '*' into \2a and a parenthesis into its code. The one without an '@' is refused before
    // connecting.
    EXPECT_TRUE(refused(domain->ResolveMail(ctx, hostile))) << hostile;
  }
  // Names are stopped earlier than addresses: Principal accepts only letters, digits, '.', '_' and
  // '-' before the '@'. "alice\2a" fails as a wrong NetBIOS prefix. The explicit length 6 keeps
  // the NUL inside the last string, which a plain literal would lose.
  for (const std::string& hostile : std::vector<std::string>{"*", "ali*", "alice)(objectClass=*", "alice\\2a", std::string("alice\0", 6)}) {
    EXPECT_TRUE(refused(domain->Authenticate(ctx, hostile, dc_->User("alice").password))) << base::Quote(hostile);
    EXPECT_TRUE(refused(domain->ResolveUser(ctx, hostile))) << base::Quote(hostile);
  }
}

// A domain on OpenLDAP at `url`; `trust`: its CA is configured.
Config SlapdConfig(const peers::Slapd& server, const std::string& url, bool trust) {
  Config c;
  c.url = url;
  c.domain = "zivudez.test";
  c.base_dn = server.suffix();
  // The group need not exist, because New only parses the DN. No service account or
  // administrators' group is set either, so lookups are refused and Diagnose stops before its bind
  // unless a test adds an account.
  c.allowed_group_dn = "cn=users," + server.suffix();
  if (trust) c.ca_file = server.ca_file();
  return c;
}

// OpenLDAP with a certificate for ldap.zivudez.test from its own CA.
TEST(DirectoryTLSPeer, UntrustedCAWrongNameAndRefusedStartTLSKeepTheirKinds) {
  std::unique_ptr<peers::Slapd> tls_server;
  ZV_REQUIRE_SLAPD(tls_server);
  std::unique_ptr<peers::Slapd> plain_server;
  ZV_REQUIRE_SLAPD(plain_server, peers::SlapdOptions{.tls = false});
  const auto ctx = base::Background();
  DomainOptions options;
  // Both names lead to the same server, but its certificate covers only the first. That isolates
  // the name check: the second name connects normally and fails in TLS.
  options.resolver = Resolver({"ldap.zivudez.test", "other.zivudez.test"});
  const auto make = [&](const std::string& url, bool trust) {
    // The configuration describes the TLS server even when the URL points at another one. This is
    // enough, since those cases fail before any search uses the suffix.
    auto d = Domain::New(SlapdConfig(*tls_server, url, trust), options);
    EXPECT_TRUE(d) << d.error().message();
    return std::move(*d);
  };
  const std::string ldaps = "ldaps://ldap.zivudez.test:" + tls_server->ldaps_port();
  const std::string ldap = "ldap://ldap.zivudez.test:" + tls_server->ldap_port();

  // Trusted and named right, both ways in: the session works.
  for (const auto& url : {ldaps, ldap}) {
    // The Domain is a temporary that is gone after this statement, so the session used below has
    // to work without it.
    auto conn = make(url, true)->Connect(ctx);
    ASSERT_TRUE(conn) << url << ": " << conn.error().message();
    EXPECT_TRUE((*conn)->tls());
    // A refused bind must leave the session usable: the right password follows on the same
    // connection.
    auto wrong = (*conn)->Bind(tls_server->root_dn(), "wrong");
    ASSERT_FALSE(wrong);
    // Bind on the raw connection still carries the LDAP result code. It is Refusal, inside the
    // Domain's own methods, that hides it.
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
    // Code 32 is LDAP's noSuchObject. A missing base is therefore an error with a code, not an
    // empty result.
    EXPECT_EQ(ldap::ResultCode(missing.error()), 32) << missing.error().message();
    // An empty base with base-object scope reads the server's root DSE, so the same request now
    // succeeds and shows that only the base was at fault.
    base.base = "";
    auto root = (*conn)->Search(base);
    ASSERT_TRUE(root) << root.error().message();
    EXPECT_EQ(root->size(), 1u) << "the root DSE";
  }

  // The scheme decides which sentinel is expected. With ldaps the handshake is part of the dial,
  // so an untrusted CA is an unreachable directory; with ldap the dial succeeds and the same cause
  // fails StartTLS. The kind stays kTLSCA in both.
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
    // The credentials don't matter: each case fails in Connect, before a bind could send them.
    auto signed_in = d->Authenticate(ctx, "alice", "secret");
    ASSERT_FALSE(signed_in) << c.url;
    EXPECT_TRUE(base::Is(signed_in.error(), *c.error)) << c.url << ": " << signed_in.error().message();
    // The text is the sentinel's alone, without the cause added; only the kind on the next line
    // tells an administrator what went wrong.
    EXPECT_EQ(signed_in.error().message(), c.error->message()) << c.url;
    EXPECT_EQ(signed_in.error().kind(), c.kind) << c.url << ": " << base::KindName(signed_in.error().kind());
  }
}

// Between the directory client and a plain OpenLDAP: ends the client's TLS
// and passes each request and its answers on, until the first request with
// the operation `hold`. That one never reaches the server: the session
// then stays silent, as a controller that stops answering mid-session does,
// or with `close` is closed there.
class HoldingProxy {
 public:
  HoldingProxy(const peers::IssuedCert& cert, std::string upstream, std::optional<ldap::Op> hold, bool close)
      : upstream_(std::move(upstream)), hold_(hold), close_(close) {
    // The listener must be open before the thread starts, as Serve goes straight to accepting on
    // it.
    opened_ = listener_.Open(cert.cert_file, cert.key_file);
    thread_ = std::jthread([this] { Serve(); });
  }
  ~HoldingProxy() {
    // Stopping comes first so that Serve, which may be waiting on a silent session, can return.
    // Assigning an empty jthread then joins the old one; in the other order the join could wait
    // forever.
    listener_.Stop();
    thread_ = {};
  }
  const base::Status& opened() const { return opened_; }
  std::string url() const { return "ldaps://ldap.zivudez.test:" + std::to_string(listener_.port()); }
  bool held() const { return held_; }

 private:
  // One whole LDAP message from `from`, or "" once it ends.
  static std::string Message(net::Stream& from, std::string& buf) {
    for (;;) {
      // A size of 0 means the buffer doesn't yet hold a whole element and more must be read. With
      // a 14-byte message in a 30-byte buffer, 14 bytes are returned and 16 stay for the next
      // call, so each direction needs its own buffer.
      auto size = ldap::ber::ElementSize(buf, ldap::kMaxMessageSize);
      if (!size) return "";
      if (*size > 0) {
        std::string message = buf.substr(0, *size);
        buf.erase(0, *size);
        return message;
      }
      char chunk[16384];
      auto got = from.Read(chunk, sizeof chunk);
      if (!got || *got == 0) return "";
      buf.append(chunk, *got);
    }
  }
  static ldap::Op OpOf(const std::string& message) {
    // An LDAP message is a sequence of the message ID and then the operation. Once the ID is read,
    // the next tag names the operation.
    ldap::ber::Reader outer(message);
    ldap::ber::Reader body(*outer.Expect(ldap::ber::kSequence));
    (void)body.Integer();
    return static_cast<ldap::Op>(body.PeekTag());
  }

  void Serve() {
    // One connection is served per proxy, so each test case makes its own.
    auto client = listener_.Handshake(listener_.Accept());
    if (!client) return;
    // Dialling under the listener's context ties the server side to the same stop as the client
    // side.
    auto server = net::Dialer{}.DialTCP(listener_.context(), upstream_);
    if (!server) return;
    (*server)->SetContext(listener_.context());
    std::string from_client, from_server;
    for (;;) {
      const std::string request = Message(*client, from_client);
      if (request.empty()) return;
      const ldap::Op op = OpOf(request);
      // An empty hold_ equals no operation, so without one everything is passed on.
      if (op == hold_) {
        // Set before the session goes silent or closes, so the flag is already true when the
        // client sees its request fail.
        held_ = true;
        // Returning destroys both streams, which the client sees as a closed session. Otherwise
        // the read below keeps the connection open and unanswered until the client gives up or the
        // listener stops.
        if (close_) return;
        // Silent until the test ends.
        char sink[1];
        (void)client->Read(sink, sizeof sink);
        return;
      }
      // An unbind is passed on too, but LDAP gives it no answer, so waiting for one would hang.
      if (!(*server)->WriteAll(request)) return;
      // A bind has one answer; a search entries and references, then its end.
      if (op == ldap::Op::kUnbindRequest) return;
      // Handles one request at a time: entries and references are relayed and the loop goes on,
      // until a final response lets the next request be read.
      for (bool ended = false; !ended;) {
        const std::string response = Message(**server, from_server);
        if (response.empty() || !client->WriteAll(response)) return;
        const ldap::Op answer = OpOf(response);
        ended = answer == ldap::Op::kBindResponse || answer == ldap::Op::kSearchResultDone ||
                answer == ldap::Op::kExtendedResponse;
      }
    }
  }

  std::string upstream_;
  std::optional<ldap::Op> hold_;
  bool close_;
  peers::ScriptedListener listener_;
  base::Status opened_;
  // Written by the serving thread and read by the test's.
  std::atomic<bool> held_{false};
  // Declared last, so it is destroyed first, while the members Serve uses still exist.
  std::jthread thread_;
};

// A bind or search the directory never answers, or a session it drops
// before its answer, is an unreachable directory: such a lookup says
// nothing of the account, and a gateway may ask again later. What the
// directory answered stays the one generic refusal.
TEST(DirectoryTLSPeer, ARequestLeftUnansweredIsAnUnreachableDirectoryNotARefusal) {
  std::unique_ptr<peers::Slapd> server;
  // The server speaks plain LDAP because the proxy ends TLS; the proxy's certificate below carries
  // the name that its url() gives.
  ZV_REQUIRE_SLAPD(server, peers::SlapdOptions{.tls = false});
  peers::TempDir dir;
  auto site = peers::NewCAAndCert(dir.path(), "Proxy CA", "ldap", peers::CertFor("ldap.zivudez.test", {"ldap.zivudez.test"}));
  ASSERT_TRUE(site) << site.error().message();
  const std::string password_file = dir.File("svc.pass");
  std::ofstream(password_file) << server->root_password() << "\n";
  ::chmod(password_file.c_str(), 0600);
  DomainOptions options;
  options.resolver = Resolver({"ldap.zivudez.test"});
  // Each of the three cases that go silent waits for this timeout, so they account for about
  // thirty seconds of the test.
  options.request_timeout = std::chrono::seconds(10);

  // kNothing is an optional without a value, which the proxy takes as holding nothing.
  constexpr std::optional<ldap::Op> kNothing, kBind = ldap::Op::kBindRequest, kSearch = ldap::Op::kSearchRequest;
  struct Case {
    const char* what;
    bool lookup;  // else a sign-in, which binds as the user
    std::optional<ldap::Op> hold;
    bool close;
    Kind kind;  // kNone: the directory answered
  } cases[] = {
      {"a lookup answered", true, kNothing, false, Kind::kNone},
      {"a lookup whose service bind is unanswered", true, kBind, false, Kind::kTimeout},
      {"a lookup whose search is unanswered", true, kSearch, false, Kind::kTimeout},
      {"a lookup whose session is closed at the search", true, kSearch, true, Kind::kProtocol},
      {"a sign-in the directory refused", false, kNothing, false, Kind::kNone},
      {"a sign-in whose bind is unanswered", false, kBind, false, Kind::kTimeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HoldingProxy proxy(site->cert, "127.0.0.1:" + server->ldap_port(), c.hold, c.close);
    ASSERT_TRUE(proxy.opened()) << proxy.opened().error().message();
    Config config = SlapdConfig(*server, proxy.url(), false);
    // The client has to trust the proxy's authority, not the server's, since the proxy does the
    // handshake.
    config.ca_file = site->ca->cert_file();
    // The server's root account stands in as the service account, so the lookup's bind succeeds
    // and its search is reached.
    config.directory_bind_dn = server->root_dn();
    config.directory_password_file = password_file;
    auto domain = Domain::New(config, options);
    ASSERT_TRUE(domain) << domain.error().message();
    // OpenLDAP knows nobody of the domain's kind, so an answered lookup
    // finds no one.
    auto got = c.lookup ? (*domain)->ResolveUser(base::Background(), "alice")
                        : (*domain)->Authenticate(base::Background(), "alice", "secret");
    ASSERT_FALSE(got);
    // Proves the failure came at the intended request: without this, an early TLS or dial error
    // could pass for an unanswered bind.
    EXPECT_EQ(proxy.held(), c.hold != kNothing);
    // In the answered cases the session is still up when the server refuses, so Refusal picks the
    // generic error. The lookup gets past its bind and finds nobody; the sign-in fails at the bind
    // itself.
    if (c.kind == Kind::kNone) {
      EXPECT_TRUE(base::Is(got.error(), ErrInvalidLogin)) << got.error().message();
      EXPECT_FALSE(DirectoryUnavailable(got.error()));
      continue;
    }
    EXPECT_TRUE(base::Is(got.error(), ErrDirectoryUnreachable)) << got.error().message();
    EXPECT_EQ(got.error().message(), ErrDirectoryUnreachable.message());
    // A timeout and a dropped session share one sentinel and one text; only the kind separates
    // them.
    EXPECT_EQ(got.error().kind(), c.kind) << base::KindName(got.error().kind());
    EXPECT_TRUE(DirectoryUnavailable(got.error()));
  }
}

// The codes of a report's steps, in order.
std::vector<std::string> Codes(const diagnostics::Report& r) {
  std::vector<std::string> codes;
  for (const auto& step : r.steps) codes.push_back(step.code);
  return codes;
}

// The staged check against the controller: complete over LDAPS and
// StartTLS, and ending at the stage an administrator got wrong.
TEST_F(DirectoryPeer, DiagnoseStepByStep) {
  const auto ctx = base::Background();
  const auto diagnose = [&](const std::function<void(Config&)>& change) {
    Config c = DCConfig(*dc_, "ldaps", password_file_);
    // Without the Kerberos section New skips its validation, leaving the report to depend on the
    // LDAP settings each case changes.
    c.kerberos.reset();
    change(c);
    DomainOptions options;
    options.resolver = Resolver({dc_->host()});
    auto d = Domain::New(c, options);
    EXPECT_TRUE(d) << d.error().message();
    // An empty report makes the comparison of codes fail cleanly when New refused the
    // configuration.
    return d ? (*d)->Diagnose(ctx) : diagnostics::Report{};
  };
  // The order is part of the check: each stage relies on the one before it. The same list holds
  // for both schemes, because a successful StartTLS is also reported as "ldap_tls".
  const std::vector<std::string> complete = {"ldap_tcp",  "ldap_tls",           "ldap_bind",       "ldap_base",
                                             "ldap_allowed_group", "ldap_admin_group", "ldap_user_scope"};
  for (const std::string scheme : {"ldaps", "ldap"}) {
    auto r = diagnose([&](Config& c) { c.url = scheme + "://" + dc_->host(); });
    EXPECT_EQ(Codes(r), complete) << scheme << ": " << base::EncodeJSON(r.ToJSON());
    // A complete check still ends in a warning. The loop below requires "ok" of every step but the
    // last, whose hint asks for trial sign-ins because the check signs nobody in.
    EXPECT_EQ(r.status, "warning") << scheme;
    ASSERT_EQ(r.steps.size(), complete.size());
    EXPECT_EQ(r.steps[1].message, "Защищённое LDAP-соединение установлено; сертификат проверен.");
    EXPECT_EQ(r.steps[3].message, "База поиска: объект доступен.");
    for (size_t i = 0; i + 1 < r.steps.size(); ++i) {
      EXPECT_EQ(r.steps[i].status, "ok") << r.steps[i].code;
      EXPECT_EQ(r.steps[i].hint, "") << r.steps[i].code;
    }
    EXPECT_EQ(r.steps.back().hint, "Выполните контрольный вход разрешённым и запрещённым пользователями.");
  }

  // A wrong service password.
  const std::string wrong_file = dir_.File("wrong.pass");
  std::ofstream(wrong_file) << "Not-The-Password-1\n";
  ::chmod(wrong_file.c_str(), 0600);
  auto wrong = diagnose([&](Config& c) { c.directory_password_file = wrong_file; });
  // The failed bind has its own code in place of "ldap_bind", and nothing follows it: the base and
  // the groups can't be read without the service account.
  EXPECT_EQ(Codes(wrong), (std::vector<std::string>{"ldap_tcp", "ldap_tls", "ldap_bind_credentials"}));
  EXPECT_EQ(wrong.status, "error");
  ASSERT_EQ(wrong.steps.size(), 3u);
  EXPECT_EQ(wrong.steps[2].message, "Контроллер отклонил служебные учётные данные.");
  EXPECT_EQ(wrong.steps[2].hint, "Проверьте DN и пароль, блокировку, срок действия и состояние служебной записи.");

  // A misspelt allowed group ends the check there.
  auto misspelt = diagnose([&](Config& c) { c.allowed_group_dn = dc_->GroupDN("zivudez-userz"); });
  // A group that isn't found keeps the code it has on success, so the codes alone don't show the
  // failure; the status and the message do. The administrators' group is never reached.
  EXPECT_EQ(Codes(misspelt),
            (std::vector<std::string>{"ldap_tcp", "ldap_tls", "ldap_bind", "ldap_base", "ldap_allowed_group"}));
  EXPECT_EQ(misspelt.status, "error");
  ASSERT_EQ(misspelt.steps.size(), 5u);
  EXPECT_EQ(misspelt.steps[4].message, "Разрешённая группа: объект не найден или недоступен для чтения.");
  EXPECT_EQ(misspelt.steps[4].hint, "Проверьте полный DN и права чтения служебной записи.");

  // Any object passes as the base, only a group as a group; without an
  // administrators' group there is no step for it.
  auto user_objects = diagnose([&](Config& c) {
    // One run checks both rules: bob's entry passes as the base, the real allowed group passes,
    // and the same entry then fails as the administrators' group.
    c.base_dn = dc_->User("bob").dn;
    c.admin_group_dn = dc_->User("bob").dn;
  });
  EXPECT_EQ(Codes(user_objects), (std::vector<std::string>{"ldap_tcp", "ldap_tls", "ldap_bind", "ldap_base",
                                                           "ldap_allowed_group", "ldap_admin_group"}));
  EXPECT_EQ(user_objects.steps.back().status, "error");
  auto no_admins = diagnose([&](Config& c) { c.admin_group_dn.clear(); });
  EXPECT_EQ(Codes(no_admins), (std::vector<std::string>{"ldap_tcp", "ldap_tls", "ldap_bind", "ldap_base",
                                                        "ldap_allowed_group", "ldap_user_scope"}));
}

// The stages before the bind against OpenLDAP: an untrusted authority, a
// server without StartTLS, a closed port, and no service account.
TEST(DirectoryTLSPeer, DiagnoseEndsAtTheFailedStage) {
  std::unique_ptr<peers::Slapd> tls_server;
  ZV_REQUIRE_SLAPD(tls_server);
  std::unique_ptr<peers::Slapd> plain_server;
  ZV_REQUIRE_SLAPD(plain_server, peers::SlapdOptions{.tls = false});
  DomainOptions options;
  options.resolver = Resolver({"ldap.zivudez.test"});
  const auto diagnose = [&](const std::string& url, bool trust) {
    auto d = Domain::New(SlapdConfig(*tls_server, url, trust), options);
    EXPECT_TRUE(d) << d.error().message();
    return d ? (*d)->Diagnose(base::Background()) : diagnostics::Report{};
  };
  const std::string host = "ldap.zivudez.test:";

  auto untrusted = diagnose("ldaps://" + host + tls_server->ldaps_port(), false);
  // The TLS stage's prefix and the failure's kind, as every check codes it.
  EXPECT_EQ(Codes(untrusted), (std::vector<std::string>{"ldap_tcp", "ldap_tls_tls_ca"}));
  EXPECT_EQ(untrusted.status, "error");
  auto untrusted_starttls = diagnose("ldap://" + host + tls_server->ldap_port(), false);
  // The same cause under StartTLS changes only the prefix: "ldap_starttls" plus "_tls_ca", where
  // ldaps gave "ldap_tls" plus "_tls_ca".
  EXPECT_EQ(Codes(untrusted_starttls), (std::vector<std::string>{"ldap_tcp", "ldap_starttls_tls_ca"}));

  auto no_starttls = diagnose("ldap://" + host + plain_server->ldap_port(), true);
  ASSERT_EQ(no_starttls.steps.size(), 2u) << base::EncodeJSON(no_starttls.ToJSON());
  EXPECT_EQ(no_starttls.steps[0].code, "ldap_tcp");
  // rfind with position 0 tests for a prefix. The kind after it is left open and printed if the
  // test fails.
  EXPECT_EQ(no_starttls.steps[1].code.rfind("ldap_starttls_", 0), 0u) << no_starttls.steps[1].code;
  EXPECT_EQ(no_starttls.status, "error");

  auto refused = diagnose("ldaps://" + host + std::to_string(peers::FreeLoopbackPort()), true);
  // Nothing listens on the port, so even the TCP stage fails: the report is this single step, with
  // no "ldap_tcp" before it.
  EXPECT_EQ(Codes(refused), (std::vector<std::string>{"ldap_connect_refused"}));
  EXPECT_EQ(refused.status, "error");
  ASSERT_EQ(refused.steps.size(), 1u);
  EXPECT_EQ(refused.steps[0].message, "Сервер отклонил TCP-соединение.");

  for (const std::string& url :
       {"ldaps://" + host + tls_server->ldaps_port(), "ldap://" + host + tls_server->ldap_port()}) {
    auto unconfigured = diagnose(url, true);
    // TLS is verified, but SlapdConfig sets no service account, so the report stops before a bind.
    // That is a warning and not an error: the connection works, and password sign-in doesn't use
    // the service account.
    EXPECT_EQ(Codes(unconfigured), (std::vector<std::string>{"ldap_tcp", "ldap_tls", "ldap_bind_unconfigured"})) << url;
    EXPECT_EQ(unconfigured.status, "warning") << url;
    ASSERT_EQ(unconfigured.steps.size(), 3u);
    EXPECT_EQ(unconfigured.steps[2].message, "Служебная учётная запись LDAP не настроена.");
  }
}

}  // namespace
}  // namespace zivudez::auth
