// The front door of the real daemon: security headers, origin checks over
// plain loopback and TLS, the API gate, console redirects, branding, the
// public-URL rule at start, sign-in with its cookie and attempt limiter
// (also against a Samba domain controller), and the follow-me setting.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <filesystem>

#include "internal/drivers/catalog.h"
#include "internal/drivers/testing.h"
#include "internal/queue/store.h"
#include "internal/watermark/config.h"
#include "platform/archive/testing.h"
#include "platform/base/context.h"
#include "platform/base/ids.h"
#include "platform/base/json.h"
#include "platform/base/strings.h"
#include "platform/httpclient/client.h"
#include "tests/e2e/api_caller.h"
#include "tests/e2e/daemon_process.h"
#include "tests/e2e/domain_config.h"
#include "tests/peers/clamd.h"
#include "tests/peers/samba_dc.h"
#include "tests/peers/smbd.h"
#include "tests/peers/tls_ca.h"
#include "tests/support/build_paths.h"

namespace zivudez::e2e {
namespace {

using namespace std::chrono_literals;

// The tests drive the built daemon from outside and judge it by its HTTP answers, its output, its
// exit status and the files it leaves behind.
const std::string kBinary = std::string(ZIVUDEZ_BINARY_DIR) + "/bin/zivudezd";
// One value plays three parts: the daemon's ZIVUDEZ_TOKEN, the token a caller presents, and the
// key Cookie() signs with. A daemon started with another token therefore needs that token passed
// as `key` too.
const std::string kToken(32, 'k');

// The token is a parameter so that a test can restart the daemon on old data under a new one.
std::vector<std::string> Env(const std::string& token = kToken) {
  return {"ZIVUDEZ_TOKEN=" + token, "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
}

// A session cookie as sign-in issues it, of the built-in account unless
// told otherwise; without the administrator flag it is an ordinary user.
std::string Cookie(bool admin, const std::string& user = "local-admin", int64_t expires_in = 3600,
                   const std::string& key = kToken) {
  // Nothing is asked of the daemon here, so a test can also make cookies that sign-in would not
  // hand out: a negative `expires_in` gives one already expired, and `key` or `admin` can disagree
  // with what the daemon knows.
  return SessionCookie(key, user, admin, expires_in);
}

// Runs one daemon for as long as the object lives. The constructor waits for the line that says it
// is listening, and the destructor sends SIGTERM and waits for the exit, so the data directory can
// be opened again once the object is gone. GoogleTest's fatal assertions cannot be used in a
// constructor, so a failed start is recorded with EXPECT and callers check port() themselves.
class Daemon {
 public:
  // `data` "" is a data directory of its own.
  explicit Daemon(std::vector<std::string> extra = {}, const std::string& token = kToken, std::string data = "") {
    // A directory passed in is not tied to this object, which is what lets a second daemon, or the
    // test itself, open the same data later.
    if (data.empty()) data = dir_.path + "/data";
    // Port 0 lets the kernel pick a free port, so daemons of tests running side by side do not
    // collide.
    std::vector<std::string> args = {"-preload-ppds=false", "-listen", "127.0.0.1:0", "-data", data};
    args.insert(args.end(), extra.begin(), extra.end());
    EXPECT_TRUE(process_.Start(kBinary, args, Env(token)));
    EXPECT_TRUE(process_.WaitForOutput("Zivudez listening")) << process_.Output();
    // The chosen port is known from the daemon's output alone, so it has to be read after the wait
    // above.
    port_ = ListeningPort(process_.Output());
  }
  ~Daemon() {
    process_.Signal(SIGTERM);
    process_.Wait();
  }
  int port() const { return port_; }
  const std::string& dir() const { return dir_.path; }

 private:
  // Declared before process_, so it is destroyed after it: the directory outlives the process that
  // writes in it.
  TempDir dir_;
  ChildProcess process_;
  int port_ = -1;
};

// One request as data. The constructor's defaults let the tables below leave out what a case does
// not need, as in {"GET", "/login"} with neither headers nor body.
struct Call {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  Call(std::string m, std::string p, Headers h = {}, std::string b = "")
      : method(std::move(m)), path(std::move(p)), headers(std::move(h)), body(std::move(b)) {}
  std::string method;
  std::string path;
  Headers headers;
  std::string body;
};

// Sends `c` to `base`, an origin without a trailing slash, since the path brings its own. When no
// answer comes, the failure is recorded and an empty Response returned, so a caller can go on
// reading its status and headers and fail there as well.
httpclient::Response Do(httpclient::Client& client, const std::string& base, const Call& c) {
  httpclient::Request req;
  req.method = c.method;
  req.url = base + c.path;
  for (const auto& [k, v] : c.headers) req.headers.Add(k, v);
  // A PUT or POST has its body assigned even when that is empty, as for {"POST", "/login"}; a GET
  // without a body leaves the field untouched.
  if (!c.body.empty() || c.method == "PUT" || c.method == "POST") req.body = c.body;
  // A daemon that hangs costs the test ten seconds and a recorded failure, not an endless wait.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);
  auto resp = client.Do(ctx, req);
  cancel();
  EXPECT_TRUE(resp) << c.method << " " << c.path << ": " << resp.error().message();
  return resp ? *resp : httpclient::Response{};
}

// The values are compared whole, so a change to the daemon's headers has to be made here too.
// Callers pass refusals as well as pages, because a 401, 403, 404 or 405 must carry the same
// headers as a 200.
void ExpectSecurityHeaders(const httpclient::Response& r, const std::string& what) {
  EXPECT_EQ(r.headers.Get("X-Content-Type-Options"), "nosniff") << what;
  EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store") << what;
  EXPECT_EQ(r.headers.Get("Referrer-Policy"), "no-referrer") << what;
  EXPECT_EQ(r.headers.Get("X-Frame-Options"), "DENY") << what;
  // The order of the directives counts in this comparison. With default-src 'none', a kind of
  // content the policy does not name is blocked, so a page that starts loading something new needs
  // its own directive here and in the daemon.
  EXPECT_EQ(r.headers.Get("Content-Security-Policy"),
            "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' data: blob:; "
            "form-action 'self'; frame-ancestors 'none'")
      << what;
}

// A table of requests goes through the gate on one daemon, each answer checked for its status, the
// start of its body and the security headers; the redirect targets follow separately.
TEST(FrontDoor, HeadersGateAndRedirectsOverLoopback) {
  Daemon d;
  ASSERT_GT(d.port(), 0);
  std::string base = "http://127.0.0.1:" + std::to_string(d.port());
  httpclient::Client client({});
  const std::string admin = "Bearer " + kToken;
  // Correctly signed but without the administrator flag, so a 403 in the table comes from missing
  // rights and not from a bad cookie.
  const std::string user = Cookie(false);

  struct Case {
    Call call;
    int status;
    std::string body;
  } cases[] = {
      {{"GET", "/login"}, 200, ""},
      {{"GET", "/print"}, 303, ""},
      {{"GET", "/api/jobs"}, 401, "unauthorized\n"},
      {{"GET", "/api/smtp", {{"Cookie", user}}}, 403, "administrator access required\n"},
      {{"HEAD", "/api/printers", {{"Cookie", user}}}, 403, ""},
      {{"GET", "/api/printers", {{"Cookie", user}}}, 200, "[]\n"},
      {{"GET", "/api/nothing", {{"Authorization", admin}}}, 404, "404 page not found\n"},
      {{"POST", "/login"}, 405, ""},
      {{"GET", "/api/auth/options", {{"Origin", base}}}, 200, "{\"domain\":false,\"sso\":false}\n"},
      {{"GET", "/api/auth/options", {{"Origin", "http://localhost:" + std::to_string(d.port())}}}, 403,
       "origin rejected\n"},
      {{"GET", "/api/auth/options", {{"Sec-Fetch-Site", "cross-site"}}}, 403, "cross-site request rejected\n"},
      {{"PUT", "/api/branding", {{"Cookie", user}}, "{}"}, 403, "administrator access required\n"},
      {{"GET", "/assets/index.html"}, 200, "<!doctype html>"},
  };
  for (const Case& c : cases) {
    std::string what = c.call.method + " " + c.call.path;
    httpclient::Response r = Do(client, base, c.call);
    EXPECT_EQ(r.status, c.status) << what;
    if (!c.body.empty()) {
      EXPECT_TRUE(base::HasPrefix(r.body, c.body)) << what << ": " << r.body.substr(0, 200);
    }
    ExpectSecurityHeaders(r, what);
  }
  // The whole target, query included, becomes one escaped value: "/" turns into %2F, "?" into %3F
  // and "=" into %3D. Left bare, the query would mix with that of /login itself.
  EXPECT_EQ(Do(client, base, {"GET", "/print?x=1"}).headers.Get("Location"), "/login?next=%2Fprint%3Fx%3D1");
  EXPECT_EQ(Do(client, base, {"GET", "/", {{"Authorization", admin}}}).headers.Get("Location"), "/print");
  // The same path answered 303 in the table without a cookie.
  EXPECT_EQ(Do(client, base, {"GET", "/print", {{"Cookie", Cookie(true)}}}).status, 200);
}

// Every name and label an administrator gives is refused with its route's
// own text when it holds a control character, a format character or a line
// separator, and kept when it does not.
TEST(FrontDoor, NamesWithControlCharactersAreRefused) {
  // Two good objects are made first because some routes need an existing id in their path or body.
  // Each route then gets every bad name, and last a good one, which shows that the refusals were
  // about the name and not about the rest of the body.
  Daemon d;
  ASSERT_GT(d.port(), 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(d.port());
  httpclient::Client client({});
  const Call::Headers admin = {{"Authorization", "Bearer " + kToken}, {"Content-Type", "application/json"}};
  // Yields a complete JSON string, quotes included, which is why the bodies below put none around
  // it. Control characters travel escaped, so the JSON stays valid and the refusal comes from the
  // check of the name and not from the parser.
  auto json = [](const std::string& s) { return base::EncodeJSONCompact(base::Json(s)); };
  // Gives "" when the answer is not JSON or has no id; the assertions after the two creations stop
  // the test then, before an empty id is built into a path.
  auto id = [&](const httpclient::Response& r) {
    auto j = base::ReadOneJSON(r.body, 1 << 16);
    return j && j->contains("id") ? (*j)["id"].get<std::string>() : std::string();
  };
  const std::string printer =
      id(Do(client, base, {"POST", "/api/printers", admin,
                           R"({"name":"Hall","uri":"socket://127.0.0.1:9","formats":["application/pdf"]})"}));
  const std::string inbox = id(Do(client, base, {"POST", "/api/scan-inboxes", admin,
                                                 R"({"name":"Inbox","owner":"local-admin","max_mib":5,"webdav":true})"}));
  ASSERT_FALSE(printer.empty());
  ASSERT_FALSE(inbox.empty());

  // `body` builds a request that is valid but for the name put into it. Where the field is a user
  // or a group, the lambda wraps the name as "<name>@x.test" or "CN=<name>,DC=x,DC=test", so the
  // bad character is the one reason to refuse. `refusal` leaves out the newline that ends the
  // answer.
  struct Route {
    std::string method, path;
    std::function<std::string(const std::string&)> body;  // of a name
    std::string refusal;
  } routes[] = {
      {"POST", "/api/printers",
       [&](const std::string& n) {
         return R"({"name":)" + json(n) + R"(,"uri":"socket://127.0.0.1:9","formats":["application/pdf"]})";
       },
       "printer name must contain 1–128 bytes"},
      {"POST", "/api/scanners",
       [&](const std::string& n) { return R"({"name":)" + json(n) + R"(,"uri":"http://127.0.0.1:9/eSCL"})"; },
       "укажите название сканера"},
      {"POST", "/api/scan-inboxes",
       [&](const std::string& n) {
         return R"({"name":)" + json(n) + R"(,"owner":"local-admin","max_mib":5,"webdav":true})";
       },
       "нужны название, UPN пользователя или local-admin и размер 1–100 МиБ"},
      {"PUT", "/api/scan-inboxes/" + inbox,
       [&](const std::string& n) {
         return R"({"name":)" + json(n) + R"(,"owner":"local-admin","max_mib":5,"webdav":true})";
       },
       "нужны название, UPN пользователя или local-admin и размер 1–100 МиБ"},
      {"POST", "/api/scan-inboxes",
       [&](const std::string& n) {
         return R"({"name":"Inbox","owner":)" + json(n + "@x.test") + R"(,"max_mib":5,"webdav":true})";
       },
       "нужны название, UPN пользователя или local-admin и размер 1–100 МиБ"},
      {"PUT", "/api/print-default-rules",
       [&](const std::string& n) {
         return R"([{"kind":"user","subject":)" + json(n + "@x.test") + R"(,"printer_id":")" + printer + R"("}])";
       },
       "Укажите пользователя или полный DN группы"},
      {"PUT", "/api/printers/" + printer + "/access",
       [&](const std::string& n) { return R"({"public":false,"users":[)" + json(n + "@x.test") + "]}"; },
       "нужен UPN пользователя"},
      {"PUT", "/api/printers/" + printer + "/access",
       [&](const std::string& n) { return R"({"public":false,"groups":[)" + json("CN=" + n + ",DC=x,DC=test") + "]}"; },
       "нужен полный DN группы"},
      {"PUT", "/api/printers/" + printer + "/mobile",
       [&](const std::string& n) { return R"({"scan_access":{"users":[)" + json(n + "@x.test") + "]}}"; },
       "нужен UPN пользователя"},
      {"PUT", "/api/branding", [&](const std::string& n) { return R"({"name":)" + json(n) + R"(,"color":"#17654b"})"; },
       "Название: от 1 до 80 символов без управляющих и скрытых знаков"},
  };
  // Numbers the good names, so the ten routes get ten different ones, from "Отдел-0" to "Отдел-9".
  int n = 0;
  for (const Route& r : routes) {
    const std::string what = r.method + " " + r.path;
    // C0, DEL, C1 (next line), the right-to-left override, a zero-width
    // space and the line separator.
    for (std::string bad : {std::string("a\0b", 3), std::string("a\r\nb"), std::string("a\x1b[31mb"),
                            std::string("a\tb"), std::string("a\x7f"), std::string("a\u0085b"),
                            std::string("evil\u202Efdp.exe"), std::string("a\u200Bb"), std::string("a\u2028b")}) {
      // The string with a NUL is built with its length, since a plain literal would end at the
      // NUL. The one with DEL has nothing after it because "\x7fb" would be read as a single,
      // longer hex escape.
      httpclient::Response refused = Do(client, base, {r.method, r.path, admin, r.body(bad)});
      EXPECT_EQ(refused.status, 400) << what << " " << base::Quote(bad);
      EXPECT_EQ(refused.body, r.refusal + "\n") << what << " " << base::Quote(bad);
    }
    httpclient::Response kept = Do(client, base, {r.method, r.path, admin, r.body("Отдел-" + std::to_string(n++))});
    EXPECT_EQ(kept.status, 200) << what << ": " << kept.body;
  }
  // Only the two good printers were stored.
  auto printers = base::ReadOneJSON(Do(client, base, {"GET", "/api/printers", admin}).body, 1 << 16);
  ASSERT_TRUE(printers);
  // They are "Hall" from the set-up and "Отдел-0" from the first route. A route that stored a
  // printer before refusing its name would raise the count by one for each bad string.
  EXPECT_EQ(printers->size(), 2u) << printers->dump();
}

// A bad colour is refused first, then a good brand is saved and looked for in the three places
// that show it: the stylesheet, the page title and the JSON.
TEST(FrontDoor, BrandingThroughTheDaemon) {
  Daemon d;
  std::string base = "http://127.0.0.1:" + std::to_string(d.port());
  httpclient::Client client({});
  const std::string admin = "Bearer " + kToken;

  // The three-digit form is valid CSS but is refused here: the daemon calculates with two hex
  // digits for each channel.
  auto bad = Do(client, base, {"PUT", "/api/branding", {{"Authorization", admin}}, R"({"name":"Office","color":"#fff"})"});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "Цвет должен иметь формат #RRGGBB\n");

  auto good = Do(client, base,
                 {"PUT", "/api/branding", {{"Authorization", admin}}, R"({"name":"Отдел печати","color":"#1F4E79"})"});
  ASSERT_EQ(good.status, 200) << good.body;
  EXPECT_EQ(good.headers.Get("Content-Type"), "application/json");
  // The colour comes back in lower case with two darker shades, whose channels equal 80% and 65%
  // of the original, rounded down. For 1f, which is 31, that is 24.8 and 20.15, so 24 and 20,
  // written 18 and 14; 4e gives 3e and 32, and 79 gives 60 and 4e.
  EXPECT_EQ(Do(client, base, {"GET", "/assets/branding.css"}).body,
            ":root{--accent:#1f4e79;--brand-hover:#183e60;--brand-story:#14324e}");
  auto page = Do(client, base, {"GET", "/login"});
  EXPECT_NE(page.body.find("<title>Отдел печати · Zivudez</title>"), std::string::npos) << page.body;
  EXPECT_NE(Do(client, base, {"GET", "/api/branding"}).body.find("\"name\":\"Отдел печати\""), std::string::npos);
}

TEST(FrontDoor, OriginOverTLS) {
  peers::TempDir dir;
  auto site = peers::NewCAAndCert(dir.path(), "front door CA", "daemon",
                                  peers::CertFor("127.0.0.1", {}, {"127.0.0.1"}));
  ASSERT_TRUE(site) << site.error().message();
  Daemon d({"-tls-cert", site->cert.cert_file, "-tls-key", site->cert.key_file});
  ASSERT_GT(d.port(), 0);
  std::string port = std::to_string(d.port());
  httpclient::Options options;
  // The CA was made a moment ago, so the client has to be told to trust it; without this no
  // request would get past the handshake.
  options.ca_files = {site->ca->cert_file()};
  httpclient::Client client(options);
  std::string base = "https://127.0.0.1:" + port;

  EXPECT_EQ(Do(client, base, {"GET", "/api/auth/options", {{"Origin", base}}}).status, 200);
  // Host and port are the daemon's own and the scheme alone differs, which is enough to make it
  // another origin.
  auto plain = Do(client, base, {"GET", "/api/auth/options", {{"Origin", "http://127.0.0.1:" + port}}});
  EXPECT_EQ(plain.status, 403);
  EXPECT_EQ(plain.body, "origin rejected\n");
  ExpectSecurityHeaders(plain, "tls origin");

  // Over TLS the session cookie is Secure.
  auto signin = Do(client, base, {"POST", "/api/session", {}, R"({"token":")" + kToken + R"("})"});
  EXPECT_EQ(signin.status, 200);
  // The sign-in over plain HTTP further down checks the opposite: there the attribute must be
  // missing.
  EXPECT_NE(signin.headers.Get("Set-Cookie").find("; Secure"), std::string::npos) << signin.headers.Get("Set-Cookie");
}

// The refused cases end with the daemon exiting by itself, and one accepted URL then shows that
// plain HTTP is allowed for a loopback address.
TEST(FrontDoor, PublicURLRuleAtStart) {
  // Even a lone trailing "/" or "?" makes the value more than an origin. "localhost" is a name and
  // not an IP, so the loopback exception does not cover it.
  struct Case {
    std::string url, text;
    int status;
  } cases[] = {
      {"https://print.corp.example/", "public-url must be an origin without path or credentials", 1},
      {"https://print.corp.example?", "public-url must be an origin without path or credentials", 1},
      {"http://localhost:8631", "public-url requires HTTPS (except loopback IP)", 1},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // The Daemon class would not do here: it waits for the listening line, and these processes
    // stop before printing one.
    ChildProcess p;
    ASSERT_TRUE(p.Start(kBinary,
                        {"-preload-ppds=false", "-listen", "127.0.0.1:0", "-data", dir.path + "/d", "-public-url", c.url},
                        Env()));
    EXPECT_EQ(p.Wait(30s), c.status) << c.url;
    EXPECT_NE(p.Output().find(c.text), std::string::npos) << p.Output();
  }
  // The port in the public URL need not be the one the daemon listens on, which is chosen by the
  // kernel.
  Daemon ok({"-public-url", "http://127.0.0.1:9"});
  EXPECT_GT(ok.port(), 0);
}

// The cookie of a Set-Cookie answer, as a browser sends it back.
std::string SentCookie(const httpclient::Response& r) {
  // Cuts at the first ";", so "zivudez_session=abc; Path=/" becomes "zivudez_session=abc". A
  // header without attributes is returned whole, since substr then runs to the end.
  std::string set = r.headers.Get("Set-Cookie");
  return set.substr(0, set.find(';'));
}

// The order of requests matters: sign-ins and follow-me updates all add to one count, so adding or
// removing one before the loops shifts the attempt at which the limit is reached.
TEST(FrontDoor, SignInCookiesAndTheSharedAttemptLimiter) {
  // Lives outside the block so that the second daemon can start on the data of the first, which
  // has exited by the end of the block.
  TempDir data;
  std::string cookie;
  {
    Daemon d({}, kToken, data.path + "/data");
    ASSERT_GT(d.port(), 0);
    std::string base = "http://127.0.0.1:" + std::to_string(d.port());
    httpclient::Client client({});

    // Attempt 1 of the shared count.
    auto signin = Do(client, base, {"POST", "/api/session", {}, R"({"token":")" + kToken + R"("})"});
    ASSERT_EQ(signin.status, 200) << signin.body;
    EXPECT_EQ(signin.body, "{\"admin\":true,\"user\":\"local-admin\"}\n");
    std::string set = signin.headers.Get("Set-Cookie");
    // 28800 seconds are eight hours.
    for (std::string attr : {"; Path=/", "; HttpOnly", "; SameSite=Strict", "; Max-Age=28800", "; Expires="})
      EXPECT_NE(set.find(attr), std::string::npos) << attr << " in " << set;
    EXPECT_EQ(set.find("Secure"), std::string::npos) << set;
    cookie = SentCookie(signin);

    auto me = Do(client, base, {"GET", "/api/session", {{"Cookie", cookie}}});
    EXPECT_EQ(me.status, 200);
    // The order of the pages counts, as the body is compared whole.
    EXPECT_EQ(me.body, "{\"user\":\"local-admin\",\"admin\":true,"
              "\"pages\":[\"print\",\"printers\",\"profile\",\"scan\",\"scan-inboxes\","
              "\"watermarks\",\"clients\",\"protection\",\"mail\",\"security\",\"diagnostics\",\"settings\"]}\n");
    std::string tampered = cookie;
    // Picks a digit that differs from the last character whatever that is, so the signature is
    // sure to change.
    tampered.back() = tampered.back() == '0' ? '1' : '0';
    // All but the first are well formed and correctly signed with some key, so each falls to a
    // different check. The far one asks for 32461 seconds, beyond the 28800 that sign-in grants: a
    // valid signature does not excuse too long a life.
    struct Case {
      std::string name, cookie;
    } refused[] = {
        {"forged signature", tampered},
        {"expired", Cookie(true, "local-admin", -5)},
        {"far future", Cookie(true, "local-admin", 28861 + 3600)},  // an hour past the most allowed
        {"other key", Cookie(true, "local-admin", 3600, std::string(32, 'x'))},
        {"directory user without a directory", Cookie(true, "alice@zivtest.lan")},
    };
    for (const Case& c : refused) {
      auto r = Do(client, base, {"GET", "/api/session", {{"Cookie", c.cookie}}});
      EXPECT_EQ(r.status, 401) << c.name;
      // The answer is the same for every cause, so it does not tell the caller which check failed.
      EXPECT_EQ(r.body, "unauthorized\n") << c.name;
    }

    // The follow-me setting through the cookie.
    auto weak = Do(client, base, {"PUT", "/api/me/follow-me", {{"Cookie", cookie}}, R"({"follow_me":true,"pin":"123"})"});
    EXPECT_EQ(weak.status, 400);
    EXPECT_EQ(weak.body, "код должен содержать от 8 до 12 цифр\n");
    // Attempt 3: nine digits, within the 8 to 12 allowed. Reading the setting back with GET adds
    // nothing to the count.
    auto set_pin = Do(client, base,
                      {"PUT", "/api/me/follow-me", {{"Cookie", cookie}}, R"({"follow_me":true,"pin":"864209753"})"});
    EXPECT_EQ(set_pin.body, "{\"follow_me\":true,\"pin_configured\":true}\n");
    EXPECT_EQ(Do(client, base, {"GET", "/api/me/follow-me", {{"Cookie", cookie}}}).body,
              "{\"follow_me\":true,\"pin_configured\":true}\n");

    // Sign-in and the follow-me update share one count: three so far, then
    // 17 more make 20, and the 21st is refused even with the right token.
    for (int i = 4; i <= 12; ++i)
      ASSERT_EQ(Do(client, base, {"POST", "/api/session", {}, R"({"token":"wrong"})"}).status, 401) << i;
    for (int i = 13; i <= 20; ++i)
      ASSERT_EQ(Do(client, base, {"PUT", "/api/me/follow-me", {{"Cookie", cookie}}, R"({"follow_me":false})"}).status,
                200)
          << i;
    // Attempt 21. The token is right, so the refusal can come from the limiter alone.
    auto limited = Do(client, base, {"POST", "/api/session", {}, R"({"token":")" + kToken + R"("})"});
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(limited.body, "слишком много попыток входа\n");
    EXPECT_EQ(limited.headers.Get("Retry-After"), "60");
    auto put = Do(client, base, {"PUT", "/api/me/follow-me", {{"Cookie", cookie}}, R"({"follow_me":false})"});
    EXPECT_EQ(put.status, 429);
    // The count is shared but each route words its refusal in its own way.
    EXPECT_EQ(put.body, "too many attempts\n");
    // Already signed-in callers are not limited.
    EXPECT_EQ(Do(client, base, {"GET", "/api/session", {{"Cookie", cookie}}}).status, 200);

    // Sign-out expires the cookie.
    auto out = Do(client, base, {"DELETE", "/api/session", {{"Cookie", cookie}}});
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(out.body, "{\"ok\":true}\n");
    // An empty value together with Max-Age=0 is how a server tells the browser to drop a cookie;
    // HTTP has no separate way to delete one.
    EXPECT_TRUE(base::HasPrefix(out.headers.Get("Set-Cookie"), "zivudez_session=;")) << out.headers.Get("Set-Cookie");
    EXPECT_NE(out.headers.Get("Set-Cookie").find("Max-Age=0"), std::string::npos);
  }

  // The same data directory under a new token: old cookies are worthless.
  Daemon renewed({}, std::string(32, 'r'), data.path + "/data");
  ASSERT_GT(renewed.port(), 0);
  httpclient::Client client({});
  std::string base = "http://127.0.0.1:" + std::to_string(renewed.port());
  EXPECT_EQ(Do(client, base, {"GET", "/api/session", {{"Cookie", cookie}}}).status, 401);
  // Shows that the daemon is up and takes its new token, so the 401 above is about the old cookie.
  EXPECT_EQ(Do(client, base, {"GET", "/api/session", {{"Authorization", "Bearer " + std::string(32, 'r')}}}).status,
            200);
}

// An IPv6 office is many clients: 25 hosts of one /64 (addresses on the
// loopback of a namespace of their own), each signing in once with curl,
// all get in, and a host that has spent its own 20 attempts is refused
// while its neighbours are not.
TEST(FrontDoor, HostsOfOneIPv6NetworkEachHaveTheirOwnAttempts) {
  for (const char* tool : {"curl", "ip"}) ZV_REQUIRE_PROGRAM(tool);
  ZV_REQUIRE_ROOT("a network namespace");
  // The addresses are added inside a namespace, so the network of the machine running the tests is
  // left alone.
  auto ns = peers::NetNamespace::Create();
  ASSERT_TRUE(ns) << ns.error().message();
  // The daemon is n = 0 at 2001:db8:1:2::100 and the clients are 1 to 25, at ::101 to ::125. The
  // first four groups are the same throughout, which puts them all in one /64.
  const auto host = [](int n) { return "2001:db8:1:2::" + std::to_string(100 + n); };
  for (int n = 0; n <= 25; ++n) {
    // "nodad" skips duplicate address detection, during which an address is tentative and cannot
    // yet be bound.
    auto added = peers::RunProgram({"ip", "-n", (*ns)->name(), "addr", "add", host(n) + "/64", "dev", "lo", "nodad"},
                                   "", 10s);
    ASSERT_TRUE(added && added->status == 0) << (added ? added->output : added.error().message());
  }
  // The daemon and curl are started after this, so they run where the addresses exist. `inside`
  // has to stay in scope until the end of the test.
  auto inside = (*ns)->Enter();
  ASSERT_TRUE(inside) << inside.error().message();
  // An address other than loopback is served over TLS only.
  peers::TempDir certs;
  auto site = peers::NewCAAndCert(certs.path(), "office CA", "daemon", peers::CertFor(host(0), {}, {host(0)}));
  ASSERT_TRUE(site) << site.error().message();
  TempDir dir;
  ChildProcess daemon;
  ASSERT_TRUE(daemon.Start(kBinary,
                           {"-preload-ppds=false", "-listen", "[" + host(0) + "]:0", "-data", dir.path, "-tls-cert",
                            site->cert.cert_file, "-tls-key", site->cert.key_file},
                           Env()));
  ASSERT_TRUE(daemon.WaitForOutput("Zivudez listening")) << daemon.Output();
  // An IPv6 address in a URL needs brackets, and curl would take those for a pattern of its own;
  // the -g below turns that off.
  const std::string url = "https://[" + host(0) + "]:" + std::to_string(ListeningPort(daemon.Output())) + "/api/session";
  // Signs in from host `n`: --interface sets the source address, by which the daemon tells the
  // clients apart. The body is thrown away and -w prints the status, so the result is text such as
  // "200"; if curl could not be run it is the error message, which matches no expected status.
  const auto sign_in = [&](int n, const std::string& token) {
    auto run = peers::RunProgram({"curl", "-sS", "-g", "-o", "/dev/null", "-w", "%{http_code}", "--cacert",
                                  site->ca->cert_file(), "--interface", host(n), "-H", "Content-Type: application/json",
                                  "--data", R"({"token":")" + token + R"("})", url},
                                 "", 30s);
    return run ? run->output : run.error().message();
  };
  // 25 is more than the 20 attempts one client has, so a count kept for the whole /64 would begin
  // to refuse at the 21st host.
  for (int n = 1; n <= 25; ++n) EXPECT_EQ(sign_in(n, kToken), "200") << host(n);
  // Host 1 has used one attempt above, so these 19 bring it to 20 and the next is its 21st.
  for (int i = 2; i <= 20; ++i) ASSERT_EQ(sign_in(1, "wrong"), "401") << i;
  EXPECT_EQ(sign_in(1, kToken), "429");
  // Only the second attempt of host 2, made while its neighbour is shut out.
  EXPECT_EQ(sign_in(2, kToken), "200");
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.Wait(), 0) << daemon.Output();
}

TEST(FrontDoor, FollowMeKeyMustBePrivate) {
  TempDir dir;
  // The directory itself is private, which leaves the mode of the key file as the thing to refuse.
  ASSERT_EQ(::mkdir((dir.path + "/d").c_str(), 0700), 0);
  // The temporary stream is closed at the end of this statement, so the key is on disk before its
  // mode is changed. The mode is set explicitly because a new file's mode depends on the umask;
  // 0640 lets the group read it.
  std::ofstream(dir.path + "/d/followme.key") << std::string(32, 'k');
  ::chmod((dir.path + "/d/followme.key").c_str(), 0640);
  ChildProcess p;
  ASSERT_TRUE(p.Start(kBinary, {"-preload-ppds=false", "-listen", "127.0.0.1:0", "-data", dir.path + "/d"}, Env()));
  // Exiting is the expected outcome, so the test waits for the end of the process and not for the
  // listening line.
  EXPECT_EQ(p.Wait(30s), 1) << p.Output();
  EXPECT_NE(p.Output().find("Follow Me key requires private permissions"), std::string::npos) << p.Output();
}

// Directory sign-in against a real domain controller: the daemon runs in
// the controller's network namespace and reaches it on 127.0.0.1.
TEST(FrontDoor, DirectorySignInAgainstTheDomainController) {
  peers::SambaDC* dc = nullptr;
  ZV_REQUIRE_SAMBA_DC(dc);
  TempDir dir;
  // With no URL given the configuration points at the controller's own address, and with no
  // Kerberos section the daemon has passwords alone to go by.
  const std::string domain_config = WriteDomainConfig(*dc, dir.path);

  // Has to come before the daemon is started and stay in scope after it: objects are destroyed in
  // reverse order, so `d` is stopped first.
  auto inside = dc->Enter();
  ASSERT_TRUE(inside) << inside.error().message();
  Daemon d({"-domain-config", domain_config});
  ASSERT_GT(d.port(), 0);
  std::string base = "http://127.0.0.1:" + std::to_string(d.port());
  httpclient::Client client({});
  // The body goes through the encoder because a name such as ZIVTEST\bob holds a backslash, which
  // JSON needs escaped, and a password may hold anything.
  auto login = [&](const std::string& user, const std::string& pass) {
    base::Json body = base::Json::object();
    body["username"] = user;
    body["password"] = pass;
    return Do(client, base, {"POST", "/api/session", {}, base::EncodeJSONCompact(body)});
  };

  auto wrong = login("bob", "not-bobs-password");
  EXPECT_EQ(wrong.status, 401);
  // One text covers a wrong password and an account without access, so a caller cannot tell them
  // apart.
  EXPECT_EQ(wrong.body, "Неверные данные входа или доступ к Zivudez не разрешён\n");
  // A mistyped token is refused without asking the directory for local-admin.
  EXPECT_EQ(Do(client, base, {"POST", "/api/session", {}, R"({"token":"typo"})"}).status, 401);

  auto bob = login("ZIVTEST\\bob", dc->User("bob").password);
  ASSERT_EQ(bob.status, 200) << bob.body;
  // Signing in as DOMAIN\name still yields a session under name@domain, the form that the
  // hand-made cookies below must use to mean the same user.
  EXPECT_EQ(bob.body, "{\"admin\":false,\"user\":\"bob@zivtest.lan\"}\n");
  std::string bob_cookie = SentCookie(bob);
  auto me = Do(client, base, {"GET", "/api/session", {{"Cookie", bob_cookie}}});
  EXPECT_EQ(me.status, 200);
  // The built-in account's answer in the earlier test has no such field; groups come with
  // directory users.
  EXPECT_NE(me.body.find("\"groups\":["), std::string::npos) << me.body;
  EXPECT_EQ(Do(client, base, {"GET", "/api/smtp", {{"Cookie", bob_cookie}}}).status, 403);
  // The snapshot, not the cookie, says whether bob is an administrator.
  EXPECT_EQ(Do(client, base, {"GET", "/api/smtp", {{"Cookie", Cookie(true, "bob@zivtest.lan")}}}).status, 403);

  auto alice = login("alice@zivtest.lan", dc->User("alice").password);
  ASSERT_EQ(alice.status, 200) << alice.body;
  EXPECT_EQ(alice.body, "{\"admin\":true,\"user\":\"alice@zivtest.lan\"}\n");
  std::string alice_cookie = SentCookie(alice);
  EXPECT_EQ(Do(client, base, {"GET", "/api/smtp", {{"Cookie", alice_cookie}}}).status, 200) << "past the gate";
  // Even a cookie that says otherwise gets the snapshot's groups and flag.
  EXPECT_EQ(Do(client, base, {"GET", "/api/smtp", {{"Cookie", Cookie(false, "alice@zivtest.lan")}}}).status, 200);

  // A PIN belongs to one user: alice's is refused to bob.
  const std::string pin = R"({"follow_me":true,"pin":"555566667777"})";
  auto alice_pin = Do(client, base, {"PUT", "/api/me/follow-me", {{"Cookie", alice_cookie}}, pin});
  EXPECT_EQ(alice_pin.status, 200) << alice_pin.body;
  auto bob_pin = Do(client, base, {"PUT", "/api/me/follow-me", {{"Cookie", bob_cookie}}, pin});
  EXPECT_EQ(bob_pin.status, 400);
  // The text leaves open whether the code is too simple or taken, so bob does not learn that
  // somebody else uses it.
  EXPECT_EQ(bob_pin.body, "код слишком простой или недоступен; выберите другой\n");
  // The refused request also asked for follow_me to be true; nothing of it may have been saved.
  EXPECT_EQ(Do(client, base, {"GET", "/api/me/follow-me", {{"Cookie", bob_cookie}}}).body,
            "{\"follow_me\":false,\"pin_configured\":false}\n");

  auto out = Do(client, base, {"DELETE", "/api/session", {{"Cookie", alice_cookie}}});
  EXPECT_EQ(out.status, 200);
  EXPECT_TRUE(base::HasPrefix(out.headers.Get("Set-Cookie"), "zivudez_session=;"));
}

// The print path's settings routes through the daemon: each answers an
// administrator as it should and refuses a user. The catalogue holds an
// imported archive, the antivirus is a real clamd; the catalogue sync and
// the filter-package download would go out to the network, so only their
// refusal is asked here.
TEST(FrontDoor, PrintPathSettingsRoutes) {
  std::unique_ptr<peers::Clamd> clamd;
  ZIVUDEZ_REQUIRE_CLAMD(clamd);
  std::string ipp_id, smb_id;
  TempDir dir;
  const std::string data = dir.path + "/data";
  {
    auto store = queue::OpenDatabase(data, "");
    ASSERT_TRUE(store) << store.error().message();
    // Each URI is paired with the variable that receives its printer's id, because the routes
    // below need one printer that is SMB and one that is not.
    for (auto [uri, id] : {std::pair{"ipp://127.0.0.1:1/ipp/print", &ipp_id}, {"smb://printsrv.example/q", &smb_id}}) {
      queue::Printer p;
      p.name = uri;
      p.uri = uri;
      auto added = (*store)->AddPrinter(base::Background(), p);
      ASSERT_TRUE(added) << added.error().message();
      *id = added->id;
    }
    // Closed before the daemon opens the same database.
    ASSERT_TRUE((*store)->Close());
    namespace at = archive::testing;
    auto catalog = drivers::Open(data + "/ppds");
    ASSERT_TRUE(catalog) << catalog.error().message();
    // Builds the archive in memory: a gzipped tar with one PPD, the model that the drivers query
    // below must find.
    std::string archive = at::Gzip(at::Tar({at::File("db/k.ppd", drivers::testing::PPDText("Kyocera", "FS-1040"))}));
    archive::MemoryReader reader(archive);
    ASSERT_TRUE((*catalog)->Import(reader));
  }
  // Long and unusual, so a match in an answer or a file can hardly be chance.
  const std::string password = "e2e-Secret-of-the-print-account";
  std::string version;  // of the stored watermark policy
  {
    Daemon d({}, kToken, data);
    ASSERT_GT(d.port(), 0);
    std::string base = "http://127.0.0.1:" + std::to_string(d.port());
    httpclient::Client client({});
    const Call::Headers admin = {{"Authorization", "Bearer " + kToken}};
    const std::string smb = "/api/printers/" + smb_id + "/smb";
    // Serves as the request and as the text expected back, so the daemon has to return the same
    // fields in the same order and without added spaces.
    const std::string antivirus = R"({"enabled":true,"engine":"clamav","endpoint":"unix://)" + clamd->socket_path() + "\"}";

    // The order of the cases matters, as later ones see what earlier ones stored: password_set is
    // false before the SMB PUT and true after it, and the antivirus test answers 409 until an
    // endpoint has been saved. An empty `want` is found in any answer.
    struct Case {
      std::string method, path, body;
      int status;        // the administrator's; 0: asked as a user only
      std::string want;  // found in the administrator's answer
    } cases[] = {
        {"GET", "/api/filters", "", 200, "\"filters\":[{\"name\":"},
        {"POST", "/api/filters/download", "", 0, ""},
        {"GET", "/api/watermark", "", 200, "\"text\":\"КОНФИДЕНЦИАЛЬНО · {{user}}\""},
        {"PUT", "/api/watermark", R"({"enabled":true,"text":"x","opacity":1,"angle":0,"font_size":20})", 400,
         "непрозрачность должна быть от 0.05 до 0.8\n"},
        {"PUT", "/api/watermark", R"({"enabled":true,"text":"ДСП {{user}}","opacity":0.3,"angle":45,"font_size":30})",
         200, "\"version\":\""},
        {"GET", smb, "", 200, "\"password_set\":false"},
        {"PUT", smb, R"({"enabled":true,"domain":"CORP","username":"svc","password":")" + password + "\"}", 200,
         "\"username\":\"svc\",\"password_set\":true}"},
        {"GET", smb, "", 200, "\"password_set\":true"},
        {"PUT", "/api/printers/" + ipp_id + "/smb", "{}", 409, "not an SMB printer\n"},
        {"POST", "/api/antivirus/test", "", 409, "configure antivirus endpoint\n"},
        {"PUT", "/api/antivirus", antivirus, 200, antivirus},
        {"GET", "/api/antivirus", "", 200, antivirus},
        {"POST", "/api/antivirus/test", "", 200, "{\"connected\":true}\n"},
        {"GET", "/api/drivers?q=fs-1040", "", 200, "\"model\":\"FS-1040\""},
        {"GET", "/api/drivers/katusha/packages/katusha-mfp-driver-universal-amd64.deb", "", 404, "404 page not found\n"},
        {"POST", "/api/drivers/sync", "", 0, ""},
    };
    for (const Case& c : cases) {
      std::string what = c.method + " " + c.path;
      // The user sends exactly what the administrator sends next. Even the body with an opacity of
      // 1 must get 403 here and not 400, so rights are checked before content.
      httpclient::Response refused = Do(client, base, {c.method, c.path, {{"Cookie", Cookie(false)}}, c.body});
      EXPECT_EQ(refused.status, 403) << what;
      EXPECT_EQ(refused.body, "administrator access required\n") << what;
      // Stops ahead of the administrator's request, the one that would really start the download
      // or the sync.
      if (c.status == 0) continue;
      httpclient::Response r = Do(client, base, {c.method, c.path, admin, c.body});
      EXPECT_EQ(r.status, c.status) << what << ": " << r.body;
      EXPECT_NE(r.body.find(c.want), std::string::npos) << what << ": " << r.body;
      // Holds for each answer an administrator gets, including the one to the PUT that sets the
      // password; password_set is all that may be told of it.
      EXPECT_EQ(r.body.find(password), std::string::npos) << what;
      // Of the two PUTs of a watermark one is refused, so the version is taken from the accepted
      // one. It cannot be known beforehand and is kept to compare with the stored policy.
      if (c.path == "/api/watermark" && r.status == 200 && c.method == "PUT") {
        auto j = base::ReadOneJSON(r.body, 4096);
        ASSERT_TRUE(j);
        version = (*j)["version"];
      }
    }
  }
  // The daemon gone, the store holds the policy the next job is stamped
  // with, and no file holds the SMB password in clear.
  auto store = queue::OpenDatabase(data, "");
  ASSERT_TRUE(store);
  // Begins as the default policy, whose text differs from the one saved, so a read that changed
  // nothing would fail the comparison below.
  watermark::Config policy = watermark::Default();
  ASSERT_TRUE((*store)->Setting(base::Background(), "watermark", &policy));
  EXPECT_EQ(policy, (watermark::Config{true, "ДСП {{user}}", 0.3, 45, 30, version}));
  // Closed before the files are read, so the search below sees them with no store open on them.
  ASSERT_TRUE((*store)->Close());
  // Goes through the whole data directory, whatever the files are called, so a new file that kept
  // the password in clear would be caught as well. The files are read as binary because a database
  // is not text.
  for (const auto& e : std::filesystem::recursive_directory_iterator(data)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(bytes.find(password), std::string::npos) << e.path();
  }
}

}  // namespace
}  // namespace zivudez::e2e
