// Sign-in and sessions on the front end's handler: the attempt limiter, the
// token and password sign-in with the cookie they set, identity snapshots,
// the Basic credential cache, Negotiate, sign-out, and the follow-me routes
// with the flag they give new jobs.
#include <gtest/gtest.h>

#include <atomic>

#include "internal/auth/domain.h"
#include "internal/personal/personal.h"
#include "internal/server/front_test_fixture.h"

namespace zivudez::server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kToken = FrontEndTest::kToken;

// A directory that knows one password per user and counts its calls.
class FakeDirectory final : public auth::Authenticator {
 public:
  base::Result<auth::Identity> Authenticate(const base::Context&, std::string_view name,
                                            std::string_view password) override {
    ++calls;
    last_password = std::string(password);
    if (name == "alice@corp.example" && password == "alice-pass")
      return auth::Identity{"alice@corp.example", admin, {"CN=zivudez-users,DC=corp", "CN=staff,DC=corp"}};
    return auth::ErrInvalidLogin;
  }
  std::atomic<int> calls = 0;
  std::string last_password;
  bool admin = false;
};

class FakeAcceptor final : public auth::Negotiator {
 public:
  base::Result<auth::Identity> AuthenticateToken(const base::Context&, std::string_view token,
                                                 std::string* reply) override {
    ++calls;
    *reply = "cmVwbHk=";
    if (token == "good-ticket") return auth::Identity{"erin@corp.example", false, {"CN=staff,DC=corp"}};
    return base::Error::New("ticket refused");
  }
  int calls = 0;
};

http::Request Request(std::string remote) {
  auto req = http::Request::New("POST", "/api/session");
  req->remote_address = std::move(remote);
  return std::move(*req);
}

// The cookie of a Set-Cookie header, as a browser would send it back.
std::string CookieOf(const Answer& a) {
  std::string set = a.header.Get("Set-Cookie");
  return set.substr(0, set.find(';'));
}

class Session : public FrontEndTest {
 protected:
  Answer Login(const std::string& body, const Peer& peer = {}) {
    return Call(handler_, "POST", "/api/session", {}, body, peer);
  }
  Answer Get(const std::string& path, const std::string& cookie) {
    return Call(handler_, "GET", path, {{"Cookie", cookie}});
  }
  FakeDirectory directory_;
};

TEST(LoginLimiter, TwentyPerWindowPerClient) {
  loginLimiter limiter;
  Clock::time_point now = Clock::now();
  limiter.set_clock([&] { return now; });
  http::Request a = Request("198.51.100.7:1000");
  for (int i = 1; i <= 20; ++i) ASSERT_TRUE(limiter.allow(a)) << i;
  EXPECT_FALSE(limiter.allow(a));
  EXPECT_TRUE(limiter.allow(Request("198.51.100.8:1000"))) << "another client has its own count";
  // The port does not matter, and an IPv4 address mapped into IPv6 is the
  // same client.
  EXPECT_FALSE(limiter.allow(Request("198.51.100.7:2000")));
  EXPECT_FALSE(limiter.allow(Request("[::ffff:198.51.100.7]:3000")));
  EXPECT_FALSE(limiter.allow(Request("[::FFFF:c633:6407]:3000")));
  // The window is 60 s from its first attempt, whatever came since.
  now += 60s;
  EXPECT_FALSE(limiter.allow(a));
  now += 1s;
  EXPECT_TRUE(limiter.allow(a));

  // Mapped first, plain second: still one count.
  for (int i = 1; i <= 10; ++i) ASSERT_TRUE(limiter.allow(Request("[::ffff:203.0.113.5]:1")));
  for (int i = 11; i <= 20; ++i) ASSERT_TRUE(limiter.allow(Request("203.0.113.5:1")));
  EXPECT_FALSE(limiter.allow(Request("203.0.113.5:1")));
  // A real IPv6 client is its own key.
  EXPECT_TRUE(limiter.allow(Request("[2001:db8::5]:1")));
}

TEST_F(Session, TokenSignInSetsTheCookieThatSignsTheCallerIn) {
  Answer a = Login(R"({"token":")" + kToken + R"("})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, "{\"admin\":true,\"user\":\"local-admin\"}\n");
  std::string set = a.header.Get("Set-Cookie");
  EXPECT_TRUE(base::HasPrefix(set, "zivudez_session=")) << set;
  for (std::string attr : {"; Path=/", "; HttpOnly", "; SameSite=Strict", "; Max-Age=28800", "; Expires="})
    EXPECT_NE(set.find(attr), std::string::npos) << attr << " in " << set;
  EXPECT_EQ(set.find("Secure"), std::string::npos) << "plain HTTP gets no Secure";
  EXPECT_NE(Login(R"({"token":")" + kToken + R"("})", Peer{"192.0.2.10:1", true}).header.Get("Set-Cookie").find("; Secure"),
            std::string::npos);

  Answer me = Get("/api/session", CookieOf(a));
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(me.body, "{\"user\":\"local-admin\",\"admin\":true,"
            "\"pages\":[\"print\",\"printers\",\"profile\",\"scan\",\"scan-inboxes\","
            "\"watermarks\",\"clients\",\"protection\",\"mail\",\"security\",\"diagnostics\",\"settings\"]}\n");

  // A new token makes every cookie signed with the old one worthless.
  server_.Token = std::string(40, 'n');
  EXPECT_EQ(Get("/api/session", CookieOf(a)).status, 401);
}

TEST_F(Session, RefusedSignInsAndTheTokenCheckedAlone) {
  server_.Domain = &directory_;
  struct Case {
    std::string name, body;
    int status;
    std::string text;
  } cases[] = {
      {"wrong token", R"({"token":"not-the-token"})", 401, "Неверные данные входа или доступ к Zivudez не разрешён\n"},
      {"token beside a good password", R"({"token":"x","username":"alice@corp.example","password":"alice-pass"})", 401,
       "Неверные данные входа или доступ к Zivudez не разрешён\n"},
      {"wrong password", R"({"username":"alice@corp.example","password":"nope"})", 401,
       "Неверные данные входа или доступ к Zivudez не разрешён\n"},
      {"unknown key", R"({"user":"x"})", 400, "invalid JSON\n"},
      {"two values", R"({} {})", 400, "expected one JSON object\n"},
  };
  for (const Case& c : cases) {
    Answer a = Login(c.body);
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.body, c.text) << c.name;
    EXPECT_FALSE(a.header.Has("Set-Cookie")) << c.name;
  }
  // Only the password sign-in asked the directory: a mistyped token never
  // reaches it as the password of local-admin.
  EXPECT_EQ(directory_.calls, 1);
  EXPECT_EQ(directory_.last_password, "nope");

  // Without a directory a password sign-in is refused the same way.
  server_.Domain = nullptr;
  EXPECT_EQ(Login(R"({"username":"alice@corp.example","password":"alice-pass"})").status, 401);
}

TEST_F(Session, DirectorySignInStoresTheSnapshotThatDecidesTheGate) {
  server_.Domain = &directory_;
  Answer a = Login(R"({"username":"alice@corp.example","password":"alice-pass"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, "{\"admin\":false,\"user\":\"alice@corp.example\"}\n");
  base::Json snapshot;
  ASSERT_TRUE(store_->Setting(base::Background(), "identity:alice@corp.example", &snapshot));
  EXPECT_EQ(snapshot["identity"]["groups"].size(), 2u) << snapshot.dump();
  EXPECT_FALSE(snapshot["identity"]["admin"].get<bool>());

  std::string cookie = CookieOf(a);
  Answer me = Get("/api/session", cookie);
  EXPECT_EQ(me.body, "{\"user\":\"alice@corp.example\",\"admin\":false,\"groups\":[\"CN=zivudez-users,DC=corp\",\"CN=staff,DC=corp\"],"
            "\"pages\":[\"print\",\"printers\",\"profile\",\"scan\",\"clients\"]}\n");
  EXPECT_EQ(Get("/api/smtp", cookie).status, 403);

  // A forged cookie that claims the administrator flag is still judged by
  // the fresh snapshot; once the user becomes an administrator and signs in
  // again, older cookies see that too.
  std::string forged = Cookie(server_, "alice@corp.example", true);
  EXPECT_EQ(Get("/api/smtp", forged).status, 403);
  directory_.admin = true;
  ASSERT_EQ(Login(R"({"username":"alice@corp.example","password":"alice-pass"})").status, 200);
  EXPECT_EQ(Get("/api/smtp", cookie).status, 503) << "past the gate (no mail service here)";

  // Sign-out clears the cookie and keeps the snapshot.
  Answer out = Call(handler_, "DELETE", "/api/session", {{"Cookie", cookie}});
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, "{\"ok\":true}\n");
  std::string set = out.header.Get("Set-Cookie");
  EXPECT_TRUE(base::HasPrefix(set, "zivudez_session=;")) << set;
  EXPECT_NE(set.find("Max-Age=0"), std::string::npos) << set;
  EXPECT_NE(set.find("HttpOnly"), std::string::npos) << set;
  base::Json kept;
  ASSERT_TRUE(store_->Setting(base::Background(), "identity:alice@corp.example", &kept));
  EXPECT_TRUE(kept.contains("identity"));
}

TEST_F(Session, SnapshotThatCannotBeStoredSetsNoCookie) {
  server_.Domain = &directory_;
  ASSERT_TRUE(store_->Close());
  Answer a = Login(R"({"username":"alice@corp.example","password":"alice-pass"})");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "cannot persist domain identity\n");
  EXPECT_FALSE(a.header.Has("Set-Cookie"));
  store_.reset();
}

// A store that cannot be read leaves a valid cookie's holder signed in: the
// gate, the console pages and the root answer 503, and the credential is
// still judged first, so a forged or expired cookie stays a 401.
TEST_F(Session, StoreOutageIsUnavailableNotSignedOut) {
  server_.Domain = &directory_;
  const std::string alice = Cookie(server_, "alice@corp.example", false);
  ASSERT_EQ(Get("/api/jobs", alice).status, 200);
  ASSERT_TRUE(store_->Close());
  struct Case {
    const char* path;
    std::string cookie;
    int status;
    std::string body;
  } cases[] = {
      {"/api/jobs", alice, 503, "service unavailable\n"},
      {"/api/session", alice, 503, "service unavailable\n"},
      {"/print", alice, 503, "service unavailable\n"},
      {"/", alice, 503, "service unavailable\n"},
      {"/api/jobs", alice + "0", 401, "unauthorized\n"},
      {"/api/jobs", Cookie(server_, "alice@corp.example", false, -10), 401, "unauthorized\n"},
      {"/api/jobs", "", 401, "unauthorized\n"},
  };
  for (const Case& c : cases) {
    Answer a = Get(c.path, c.cookie);
    EXPECT_EQ(a.status, c.status) << c.path << " " << c.cookie;
    EXPECT_EQ(a.body, c.body) << c.path << " " << c.cookie;
  }
  // The token's administrator needs no snapshot and passes the gate.
  EXPECT_EQ(Call(handler_, "GET", "/api/session", {{"Authorization", "Bearer " + kToken}}).status, 200);
  store_.reset();
}

TEST_F(Session, OneLimiterAcrossTheGuardedRoutes) {
  auto service = personal::New(dir_ + "/data", store_.get());
  ASSERT_TRUE(service);
  server_.Personal = service->get();
  server_.Domain = &directory_;
  const std::string admin_cookie = Cookie(server_, "local-admin", true);
  for (int i = 1; i <= 10; ++i) ASSERT_EQ(Login(R"({"token":"wrong"})").status, 401) << i;
  for (int i = 11; i <= 19; ++i)
    ASSERT_EQ(Call(handler_, "PUT", "/api/me/follow-me", {{"Cookie", admin_cookie}}, R"({"follow_me":false})").status,
              200)
        << i;
  // The 20th attempt is served even with the right token; the 21st is not.
  ASSERT_EQ(Login(R"({"token":")" + kToken + R"("})").status, 200);
  Answer limited = Login(R"({"token":")" + kToken + R"("})");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body, "слишком много попыток входа\n");
  EXPECT_EQ(limited.header.Get("Retry-After"), "60");
  Answer put = Call(handler_, "PUT", "/api/me/follow-me", {{"Cookie", admin_cookie}}, R"({"follow_me":false})");
  EXPECT_EQ(put.status, 429);
  EXPECT_EQ(put.body, "too many attempts\n");
  EXPECT_FALSE(put.header.Has("Retry-After"));
  // The same client over IPv4 mapped into IPv6 is limited too; Basic
  // credentials not yet cached are refused as a failed sign-in.
  EXPECT_EQ(Login(R"({"token":")" + kToken + R"("})", Peer{"[::ffff:192.0.2.10]:5"}).status, 429);
  http::Request req = Request("192.0.2.10:7");
  auto basic = server_.cachedCredentials(req, "alice@corp.example", "alice-pass");
  ASSERT_FALSE(basic);
  EXPECT_TRUE(basic.error().Is(auth::ErrInvalidLogin));
  EXPECT_EQ(directory_.calls, 0);
  // Another client is not affected; sign-in over SSO is not counted.
  EXPECT_EQ(Login(R"({"token":")" + kToken + R"("})", Peer{"192.0.2.11:5"}).status, 200);
  EXPECT_EQ(Call(handler_, "POST", "/api/session/negotiate").status, 401);
}

// The hosts of one IPv6 /64 spend their network's allowance only by
// failing: 300 sign-ins leave it whole, while 200 refusals of sign-in and
// of Basic credentials spend it for every host of that /64 and no other.
TEST_F(Session, AnIPv6NetworkSpendsItsAllowanceOnlyByFailing) {
  server_.Domain = &directory_;
  const auto host = [](int net, int n) { return "[2001:db8:1:" + std::to_string(net) + "::" + std::to_string(n) + "]:1"; };
  const std::string right = R"({"token":")" + kToken + R"("})";
  for (int n = 1; n <= 300; ++n) ASSERT_EQ(Login(right, Peer{host(2, n)}).status, 200) << n;
  for (int n = 1; n <= 5; ++n) {
    for (int i = 0; i < 19; ++i) ASSERT_EQ(Login(R"({"token":"wrong"})", Peer{host(2, n)}).status, 401) << n;
    http::Request req = Request(host(2, 400 + n));
    for (int i = 0; i < 20; ++i) ASSERT_FALSE(server_.cachedCredentials(req, "alice@corp.example", "wrong"));
  }
  EXPECT_EQ(Login(right, Peer{host(2, 200)}).status, 200) << "195 failures";
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Login(R"({"token":"wrong"})", Peer{host(2, 6)}).status, 401);
  EXPECT_EQ(Login(right, Peer{host(2, 201)}).status, 429) << "the 200 failures of its /64";
  EXPECT_EQ(Login(right, Peer{host(3, 1)}).status, 200) << "another /64";
}

TEST_F(Session, BasicCredentialsAreCachedThirtySeconds) {
  server_.Domain = &directory_;
  Clock::time_point now = Clock::now();
  server_.credentials.set_clock([&] { return now; });
  http::Request req = Request("192.0.2.20:1");

  // A refusal is not cached.
  EXPECT_FALSE(server_.cachedCredentials(req, "alice@corp.example", "wrong"));
  EXPECT_FALSE(server_.cachedCredentials(req, "alice@corp.example", "wrong"));
  EXPECT_EQ(directory_.calls, 2);

  auto first = server_.cachedCredentials(req, "alice@corp.example", "alice-pass");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->groups.size(), 2u);
  // Hits ask neither the directory nor the limiter.
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(server_.cachedCredentials(req, "alice@corp.example", "alice-pass"));
  EXPECT_EQ(directory_.calls, 3);
  now += 29s;
  EXPECT_TRUE(server_.cachedCredentials(req, "alice@corp.example", "alice-pass"));
  EXPECT_EQ(directory_.calls, 3);
  now += 1s;
  EXPECT_TRUE(server_.cachedCredentials(req, "alice@corp.example", "alice-pass"));
  EXPECT_EQ(directory_.calls, 4);

  // The token works as the password of local-admin, without the directory.
  auto admin = server_.cachedCredentials(req, "local-admin", kToken);
  ASSERT_TRUE(admin);
  EXPECT_TRUE(admin->admin);
  EXPECT_EQ(directory_.calls, 4);
}

TEST_F(Session, NegotiateNeedsAnAcceptorAndTLS) {
  // Without an acceptor: the Basic challenge.
  Answer none = Call(handler_, "POST", "/api/session/negotiate", {{"Authorization", "Negotiate good-ticket"}}, "",
                     Peer{"192.0.2.30:1", true});
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.body, "Windows Kerberos authentication required\n");
  EXPECT_EQ(none.header.Get("WWW-Authenticate"), R"(Basic realm="Zivudez", charset="UTF-8")");

  FakeAcceptor acceptor;
  server_.SSO = &acceptor;
  Answer plain = Call(handler_, "POST", "/api/session/negotiate", {{"Authorization", "Negotiate good-ticket"}});
  EXPECT_EQ(plain.status, 401);
  EXPECT_EQ(plain.header.Get("WWW-Authenticate"), "Negotiate");
  EXPECT_EQ(acceptor.calls, 0);

  Answer refused = Call(handler_, "POST", "/api/session/negotiate", {{"Authorization", "negotiate bad-ticket"}}, "",
                        Peer{"192.0.2.30:1", true});
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.header.Get("WWW-Authenticate"), "Negotiate cmVwbHk=");

  Answer good = Call(handler_, "POST", "/api/session/negotiate", {{"Authorization", "NEGOTIATE good-ticket"}}, "",
                     Peer{"192.0.2.30:1", true});
  ASSERT_EQ(good.status, 200) << good.body;
  EXPECT_EQ(good.body, "{\"admin\":false,\"user\":\"erin@corp.example\"}\n");
  EXPECT_EQ(good.header.Get("WWW-Authenticate"), "Negotiate cmVwbHk=");
  EXPECT_NE(good.header.Get("Set-Cookie").find("; Secure"), std::string::npos);
  server_.Domain = &directory_;  // a directory user's cookie needs a directory
  EXPECT_EQ(Get("/api/session", CookieOf(good)).status, 200);
  server_.SSO = nullptr;
}

TEST_F(Session, SSORoutesWithoutAnAcceptor) {
  const std::vector<http::Header::Field> admin = {{"Authorization", "Bearer " + std::string(kToken)}};
  const Peer tls{"192.0.2.30:1", true};
  EXPECT_EQ(Call(handler_, "GET", "/api/domain/sso", admin).body, "{\"configured\":false,\"ready\":false}\n");
  // The upload needs TLS before anything else, administrator or not.
  Answer plain = Call(handler_, "PUT", "/api/domain/keytab", admin, "keytab");
  EXPECT_EQ(plain.status, 403);
  EXPECT_EQ(plain.body, "HTTPS required for keytab upload\n");
  Answer none = Call(handler_, "PUT", "/api/domain/keytab", admin, "keytab", tls);
  EXPECT_EQ(none.status, 409);
  EXPECT_EQ(none.body, "сначала настройте Kerberos в конфигурации домена и перезапустите службу\n");
  // A negotiator that is not the Kerberos acceptor has no key table.
  FakeAcceptor acceptor;
  server_.SSO = &acceptor;
  EXPECT_EQ(Call(handler_, "GET", "/api/domain/sso", admin).body, "{\"configured\":false,\"ready\":false}\n");
  EXPECT_EQ(Call(handler_, "PUT", "/api/domain/keytab", admin, "keytab", tls).status, 409);
  server_.SSO = nullptr;
  // Users never reach them.
  EXPECT_EQ(Call(handler_, "GET", "/api/domain/sso", {{"Cookie", Cookie(server_, "local-admin", false)}}).status, 403);
}

TEST_F(Session, FollowMeRoutesAndTheFlagOfNewJobs) {
  const std::string cookie = Cookie(server_, "local-admin", false);
  auto put = [&](const std::string& body) {
    return Call(handler_, "PUT", "/api/me/follow-me", {{"Cookie", cookie}}, body);
  };
  EXPECT_EQ(Get("/api/me/follow-me", cookie).body, "personal service unavailable\n");
  // Without the service no job is held.
  queue::PrintOptions asked{false, "iso_a4_210x297mm", "", ""};
  auto unchanged = server_.holdOptions(base::Background(), "local-admin", asked);
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(*unchanged, asked);

  auto service = personal::New(dir_ + "/data", store_.get());
  ASSERT_TRUE(service);
  server_.Personal = service->get();
  EXPECT_EQ(Get("/api/me/follow-me", cookie).body, "{\"follow_me\":false,\"pin_configured\":false}\n");
  struct Case {
    std::string body;
    int status;
    std::string text;
  } cases[] = {
      {R"({"follow_me":true,"pin":""})", 400, "сначала задайте личный код Follow Me\n"},
      {R"({"follow_me":false,"pin":""})", 200, "{\"follow_me\":false,\"pin_configured\":false}\n"},
      {R"({"follow_me":true,"pin":"1234567"})", 400, "код должен содержать от 8 до 12 цифр\n"},
      {R"({"follow_me":true,"pin":"1234567890123"})", 400, "код должен содержать от 8 до 12 цифр\n"},
      {R"({"follow_me":true,"pin":"1234 5678"})", 400, "код должен содержать от 8 до 12 цифр\n"},
      {R"({"follow_me":true,"pin":"12121212"})", 400, "код слишком простой или недоступен; выберите другой\n"},
      {R"({"follow_me":true,"pin":"24681357"})", 200, "{\"follow_me\":true,\"pin_configured\":true}\n"},
      {R"({"follow_me":true,"code":"24681357"})", 400, "invalid JSON\n"},
  };
  for (const Case& c : cases) {
    Answer a = put(c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.body, c.text) << c.body;
  }
  // The same user may set the same PIN again (here through the token);
  // another user may not take it.
  Answer same = Call(handler_, "PUT", "/api/me/follow-me", {{"Authorization", "Bearer " + kToken}},
                     R"({"follow_me":true,"pin":"24681357"})", Peer{"192.0.2.40:1"});
  EXPECT_EQ(same.status, 200);
  server_.Domain = &directory_;
  Answer other = Call(handler_, "PUT", "/api/me/follow-me", {{"Cookie", Cookie(server_, "bob@corp.example", false)}},
                      R"({"follow_me":false,"pin":"24681357"})", Peer{"192.0.2.41:1"});
  EXPECT_EQ(other.status, 400);
  EXPECT_EQ(other.body, "код слишком простой или недоступен; выберите другой\n");

  // Follow-me on: a new job is held until released, then queued.
  queue::Printer printer;
  printer.name = "office";
  printer.uri = "ipp://127.0.0.1:1/ipp/print";
  printer.formats = {"application/pdf"};
  auto stored = store_->AddPrinter(base::Background(), printer);
  ASSERT_TRUE(stored) << stored.error().message();
  auto held = server_.holdOptions(base::Background(), "local-admin", asked);
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->follow_me);
  EXPECT_EQ(held->media, "iso_a4_210x297mm");
  auto job = store_->SubmitOptions(base::Background(), stored->id, "local-admin", "report.pdf", "application/pdf",
                                   queue::StringReader("%PDF-1.4 report"), *held);
  ASSERT_TRUE(job) << job.error().message();
  EXPECT_EQ(job->state, "held-release");
  ASSERT_TRUE(store_->ReleaseHeld(base::Background(), job->id, stored->id, "local-admin", job->options));
  EXPECT_EQ(store_->Job(base::Background(), job->id)->state, "queued");

  // Follow-me off: new jobs go straight to the queue.
  ASSERT_EQ(put(R"({"follow_me":false,"pin":""})").status, 200);
  auto free_options = server_.holdOptions(base::Background(), "local-admin", queue::PrintOptions{true, "", "", ""});
  ASSERT_TRUE(free_options);
  EXPECT_FALSE(free_options->follow_me);

  // A store that cannot be read refuses the job.
  ASSERT_TRUE(store_->Close());
  EXPECT_FALSE(server_.holdOptions(base::Background(), "local-admin", asked));
  EXPECT_EQ(Get("/api/me/follow-me", cookie).status, 500);
  store_.reset();
}

}  // namespace
}  // namespace zivudez::server
