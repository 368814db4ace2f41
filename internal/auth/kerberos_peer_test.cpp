// The acceptor against real tickets of an MIT KDC, called directly so that
// each refusal shows its text and the directory lookups can be counted:
// tokens come from a GSS-API initiator (python-gssapi) over SPNEGO.
#include <sys/stat.h>

#include <atomic>
#include <thread>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/auth/domain.h"
#include "internal/auth/kerberos.h"
#include "internal/auth/spnego.h"
#include "internal/auth/test_domain.h"
#include "platform/base/files.h"
#include "platform/base/json.h"
#include "platform/base/strings.h"
#include "platform/net/tls.h"
#include "tests/peers/mit_kdc.h"
#include "tests/peers/tls_ca.h"

namespace zivudez::auth {
namespace {

using namespace std::chrono_literals;

// Prints one base64 SPNEGO token per order, each from a context of its own.
constexpr const char* kTokens = R"py(
import base64, json, sys
import gssapi, gssapi.raw
out = []
for o in json.loads(sys.argv[1]):
    flags = gssapi.RequirementFlag.mutual_authentication
    if o.get("delegate"):
        flags |= gssapi.RequirementFlag.delegate_to_peer
    cb = gssapi.raw.ChannelBindings(application_data=bytes.fromhex(o["binding"])) if o.get("binding") else None
    name = gssapi.Name("HTTP@print.zivtest.lan", gssapi.NameType.hostbased_service)
    ctx = gssapi.SecurityContext(name=name, usage="initiate", flags=flags,
                                 mech=gssapi.OID.from_int_seq("1.3.6.1.5.5.2"), channel_bindings=cb)
    out.append(base64.b64encode(ctx.step()).decode())
print(json.dumps(out))
)py";

// Starts a KDC and a certificate authority for each test, so principals, tickets and replay caches
// never carry over from one test to the next.
class MitAcceptor : public ::testing::Test {
 protected:
  void SetUp() override {
    ZV_REQUIRE_MIT_KDC();
    ZV_REQUIRE_PROGRAM("python3");
    auto kdc = peers::MitKDC::Start({"ZIVTEST.LAN"});
    ASSERT_TRUE(kdc) << kdc.error().message();
    kdc_ = std::move(*kdc);
    ASSERT_TRUE(kdc_->AddPrincipal("HTTP/print.zivtest.lan@ZIVTEST.LAN", ""));
    // bob is the ordinary user, bob/admin has a name of two components, and carol gets valid
    // tickets but fails in the directory. The passwords follow a pattern that Tokens relies on.
    for (const char* user : {"bob", "bob/admin", "carol"}) {
      ASSERT_TRUE(kdc_->AddPrincipal(std::string(user) + "@ZIVTEST.LAN", "Pass-of-" + std::string(user)));
    }
    auto kt = kdc_->ExportKeytab("HTTP/print.zivtest.lan@ZIVTEST.LAN");
    ASSERT_TRUE(kt) << kt.error().message();
    keytab_ = *kt;
    ::chmod(keytab_.c_str(), 0600);
    conf_ = kdc_->ClientConfig("ZIVTEST.LAN");

    auto site = testing::PrintServerCert(dir_.path(), "Zivudez acceptor CA");
    ASSERT_TRUE(site) << site.error().message();
    // Another certificate for the same name: a binding to it is a wrong one.
    auto other = site->ca->Issue("other", peers::CertFor(testing::kPrintHost, {testing::kPrintHost}));
    ASSERT_TRUE(other);
    cert_der_ = site->cert.der;
    // Hex because it travels to the Python script inside JSON. The script passes on the raw bytes
    // and GSS-API does the hashing that channelBinding repeats on our side.
    binding_ = base::HexEncode("tls-server-end-point:" + *net::TLSServerEndPoint(cert_der_));
    wrong_binding_ = base::HexEncode("tls-server-end-point:" + *net::TLSServerEndPoint(other->der));

    auto domain = Domain::New(testing::TestDomainConfig(dir_.path(), keytab_));
    ASSERT_TRUE(domain) << domain.error().message();
    domain_ = std::move(*domain);
  }

  // The acceptor with a counting directory (carol's lookup fails), a
  // clock `skew` away from the system's and a replay cache of
  // `replay_entries`.
  std::unique_ptr<Kerberos> Acceptor(std::chrono::seconds skew = 0s,
                                     size_t replay_entries = KerberosOptions{}.replay_entries) {
    KerberosOptions o;
    o.replay_entries = replay_entries;
    // Only the acceptor's clock is shifted; the KDC and the initiator stay on system time.
    o.now = [skew] { return std::chrono::system_clock::now() + skew; };
    // Reads cache_now_ at each call, so a test can let the identity cache age without sleeping.
    o.cache_clock = [this] { return std::chrono::steady_clock::time_point() + cache_now_; };
    o.resolve = [this](const base::Context&, std::string_view client, std::string_view realm) -> base::Result<Identity> {
      ++lookups_;
      EXPECT_EQ(realm, "ZIVTEST.LAN");
      // A different error from the one callers see, so the tests can check that the acceptor
      // replaces it.
      if (client == "carol") return ErrDirectoryUnreachable;
      return Identity{std::string(client) + "@zivtest.lan", false, {"CN=zivudez-users,CN=Users,DC=zivtest,DC=lan"}};
    };
    auto k = NewKerberos(domain_.get(), cert_der_, std::move(o));
    EXPECT_TRUE(k) << k.error().message();
    return k ? std::move(*k) : nullptr;
  }

  // Signs the user in to a credentials cache of its own, then has the script make one token per
  // order. The tokens of one call differ in their authenticators, so none is a replay of another.
  std::vector<std::string> Tokens(const std::string& user, const base::Json& orders, bool forwardable = false) {
    const std::string cc = "FILE:" + dir_.File("cc-" + std::to_string(++caches_));
    // Only a forwardable ticket can be delegated, so the delegation case has to ask for it here.
    auto st = peers::Kinit(conf_, cc, user + "@ZIVTEST.LAN", "Pass-of-" + user, forwardable);
    EXPECT_TRUE(st) << st.error().message();
    // The Kerberos settings go through env and reach the child alone, leaving the test process's
    // environment as it is.
    auto run = peers::RunProgram({"/usr/bin/env", "KRB5_CONFIG=" + conf_, "KRB5CCNAME=" + cc, "/usr/bin/python3", "-c",
                                  kTokens, orders.dump()},
                                 "", 60s);
    EXPECT_TRUE(run && run->status == 0) << (run ? run->output : run.error().message());
    std::vector<std::string> out;
    if (!run) return out;
    auto parsed = base::ParseJSON(run->output);
    if (parsed) {
      for (const auto& t : *parsed) out.push_back(t.get<std::string>());
    }
    // EXPECT rather than ASSERT, which can't be used in a function that returns a value; callers
    // check the size themselves where they index further.
    EXPECT_EQ(out.size(), orders.size()) << run->output;
    return out;
  }

  std::unique_ptr<peers::MitKDC> kdc_;
  peers::TempDir dir_;
  std::string keytab_, conf_, cert_der_, binding_, wrong_binding_;
  std::unique_ptr<Domain> domain_;
  // Atomic because the concurrent test runs the directory lookup from several threads.
  std::atomic<int> lookups_{0};
  std::chrono::steady_clock::duration cache_now_ = 1h;
  int caches_ = 0;
};

TEST_F(MitAcceptor, TicketsAcceptedAndRefused) {
  auto k = Acceptor();
  ASSERT_TRUE(k);
  ASSERT_TRUE(k->Status().ready);
  base::Context ctx = base::Background();
  // Tokens 0 and 1 send no binding, 2 is bound to the daemon's certificate and 3 to the other one.
  std::vector<std::string> bob = Tokens("bob", base::Json::parse(R"([{}, {}, {"binding": ")" + binding_ + R"("},
                                                                     {"binding": ")" + wrong_binding_ + R"("}])"));
  ASSERT_EQ(bob.size(), 4u);

  // Accepted: the identity, and the AP-REP framed in an accept-completed
  // NegTokenResp naming Kerberos 5.
  std::string reply;
  auto who = k->AuthenticateToken(ctx, bob[0], &reply);
  ASSERT_TRUE(who) << who.error().message();
  EXPECT_EQ(who->user, "bob@zivtest.lan");
  std::string der;
  ASSERT_TRUE(base::Base64Decode(reply, &der));
  auto resp = spnego::ParseNegToken(der);
  ASSERT_TRUE(resp) << resp.error().message();
  // The reply has to be the response form of the SPNEGO token, not another initial one.
  EXPECT_FALSE(resp->init);
  ASSERT_EQ(resp->mechs.size(), 1u);
  EXPECT_EQ(resp->mechs[0], spnego::kKerberos5);
  auto framed = spnego::ParseKerberosToken(resp->mech_token);
  ASSERT_TRUE(framed);
  // The length is given because the second byte is zero and would end a plain C string.
  EXPECT_EQ(framed->token_id, std::string_view("\x02\x00", 2));
  // 0x40 for the application class, 0x20 for constructed and 15 for the tag number add up to 0x6f.
  EXPECT_EQ(static_cast<uint8_t>(framed->message[0]), 0x6f);  // [APPLICATION 15]
  EXPECT_EQ(resp->state, 0) << "accept-completed";

  // The same client again within 30 s: no second lookup; after 30 s the
  // directory is asked again.
  cache_now_ += 29s;
  EXPECT_TRUE(k->AuthenticateToken(ctx, bob[2], &reply)) << "bound to the daemon's certificate";
  EXPECT_EQ(lookups_, 1);
  // Now 31 s after the first sign-in. A hit doesn't extend an entry, so the one from the start has
  // run out and the count goes to 2.
  cache_now_ += 2s;
  EXPECT_TRUE(k->AuthenticateToken(ctx, bob[1], &reply));
  EXPECT_EQ(lookups_, 2);

  const auto rejected = [&](const std::string& token, const char* what) {
    // Starts non-empty so that the check below shows the reply was cleared, not merely left alone.
    std::string r = "stale";
    auto refused = k->AuthenticateToken(ctx, token, &r);
    ASSERT_FALSE(refused) << what;
    EXPECT_EQ(refused.error().message(), "Kerberos authentication rejected") << what;
    EXPECT_EQ(r, "") << what;
  };
  // Accepted at the start of this test. Moving cache_now_ doesn't age the replay cache, which goes
  // by the acceptor's other clock.
  rejected(bob[0], "replayed");
  // Refused although this configuration lets clients send no binding at all: a wrong one is worse
  // than none.
  rejected(bob[3], "bound to another certificate");
  rejected(Tokens("bob", base::Json::parse(R"([{"delegate": true}])"), true)[0], "delegation");
  rejected(Tokens("bob/admin", base::Json::parse("[{}]"))[0], "two name components");

  // A directory failure is the generic refusal, without a reply.
  std::string r = "stale";
  // Carol's ticket passes all the Kerberos checks, so the failure comes from the lookup alone.
  auto carol = k->AuthenticateToken(ctx, Tokens("carol", base::Json::parse("[{}]"))[0], &r);
  ASSERT_FALSE(carol);
  // The text of ErrInvalidLogin; the caller doesn't learn that the directory was unreachable.
  EXPECT_EQ(carol.error().message(), "неверное имя, пароль или нет доступа к Zivudez");
  EXPECT_EQ(r, "");

  // Clocks 200 s apart are outside the 120 s window (the library alone
  // would allow 300 s); 100 s apart are inside.
  std::vector<std::string> late = Tokens("bob", base::Json::parse("[{}, {}]"));
  ASSERT_EQ(late.size(), 2u);
  // To this acceptor the token is about 200 s old, beyond the 120 s it allows.
  auto ahead = Acceptor(200s);
  ASSERT_TRUE(ahead);
  auto skewed = ahead->AuthenticateToken(ctx, late[0], &r);
  ASSERT_FALSE(skewed);
  EXPECT_EQ(skewed.error().message(), "Kerberos authentication rejected");
  // Here the token seems to come from about 100 s in the future, which the window also covers.
  EXPECT_TRUE(Acceptor(-100s)->AuthenticateToken(ctx, late[1], &r));
}

// Many sign-ins at once: every fresh token passes exactly once, however the
// checks interleave.
TEST_F(MitAcceptor, ConcurrentSignIns) {
  auto k = Acceptor();
  ASSERT_TRUE(k);
  base::Json orders = base::Json::array();
  for (int i = 0; i < 24; ++i) orders.push_back(base::Json::object());
  std::vector<std::string> tokens = Tokens("bob", orders);
  ASSERT_EQ(tokens.size(), 24u);
  std::atomic<int> accepted{0}, refused{0};
  {
    // Leaving this block joins the threads, so both counters are final when they are compared.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&, t] {
        // Each thread tries every token, starting at a different one.
        for (size_t i = 0; i < tokens.size(); ++i) {
          // Thread 1 starts at token 4 and thread 5 at token 20, so different threads reach the
          // same token at different moments and the first to be admitted varies.
          std::string reply;
          auto who = k->AuthenticateToken(base::Background(), tokens[(i + 4 * t) % tokens.size()], &reply);
          (who ? accepted : refused)++;
        }
      });
    }
  }
  // Six threads try 24 tokens each, 144 tries in all. One try per token succeeds and the other
  // five count as replays, which makes 120.
  EXPECT_EQ(accepted, 24);
  EXPECT_EQ(refused, 5 * 24);
}

// A client that fills the replay cache is refused its further tickets;
// everyone else still signs in.
TEST_F(MitAcceptor, CrowdedReplayCacheRefusesOnlyTheClientFillingIt) {
  ASSERT_TRUE(kdc_->AddPrincipal("erin@ZIVTEST.LAN", "Pass-of-erin"));
  // Room for six authenticators, so bob's seventh token is the first that finds the cache full.
  auto k = Acceptor(0s, 6);
  ASSERT_TRUE(k);
  base::Json orders = base::Json::array();
  for (int i = 0; i < 7; ++i) orders.push_back(base::Json::object());
  std::vector<std::string> bob = Tokens("bob", orders);
  std::vector<std::string> erin = Tokens("erin", base::Json::parse("[{}, {}]"));
  ASSERT_EQ(bob.size(), 7u);
  ASSERT_EQ(erin.size(), 2u);
  base::Context ctx = base::Background();
  std::string reply;
  // All six must pass, or the cache wouldn't be full for the checks that follow.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(k->AuthenticateToken(ctx, bob[i], &reply)) << i;
  const auto refused = [&](const std::string& token) {
    auto r = k->AuthenticateToken(ctx, token, &reply);
    return !r && r.error().message() == "Kerberos authentication rejected";
  };
  EXPECT_TRUE(refused(bob[6])) << "the client filling the cache";
  // The cache is still full of bob's entries, so each of erin's sign-ins needs one of them to give
  // way.
  for (const std::string& token : erin) {
    auto who = k->AuthenticateToken(ctx, token, &reply);
    ASSERT_TRUE(who) << who.error().message();
    EXPECT_EQ(who->user, "erin@zivtest.lan");
  }
  // Losing its entry must not make an old token good again, so bob's first one is offered once
  // more.
  EXPECT_TRUE(refused(bob[0])) << "a replay, whose entry made room for erin";
  EXPECT_TRUE(refused(erin[1])) << "a replay";
}

// Turns the requirement on and sends both kinds of client: the unbound token, which the default
// settings accept, must now fail, and the bound one must still pass.
TEST_F(MitAcceptor, RequiredBindingRefusesUnboundClients) {
  Config c = domain_->config();
  c.kerberos->require_channel_binding = true;
  auto domain = Domain::New(c);
  ASSERT_TRUE(domain);
  // Replaced before Acceptor() is called, since NewKerberos reads the setting once and the
  // acceptor keeps a pointer to its domain.
  domain_ = std::move(*domain);
  auto k = Acceptor();
  ASSERT_TRUE(k);
  std::vector<std::string> t = Tokens("bob", base::Json::parse(R"([{}, {"binding": ")" + binding_ + R"("}])"));
  ASSERT_EQ(t.size(), 2u);
  std::string reply;
  auto unbound = k->AuthenticateToken(base::Background(), t[0], &reply);
  ASSERT_FALSE(unbound);
  EXPECT_EQ(unbound.error().message(), "Kerberos authentication rejected");
  EXPECT_TRUE(k->AuthenticateToken(base::Background(), t[1], &reply));
}

}  // namespace
}  // namespace zivudez::auth
