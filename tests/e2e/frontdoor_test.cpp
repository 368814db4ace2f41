// The front door of the real daemon: security headers, origin checks over
// plain loopback and TLS, the API gate, console redirects, branding, and
// the public-URL rule at start.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "platform/base/context.h"
#include "platform/base/ids.h"
#include "platform/base/json.h"
#include "platform/base/strings.h"
#include "platform/httpclient/client.h"
#include "tests/e2e/daemon_process.h"
#include "tests/peers/tls_ca.h"

namespace zivudez::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kBinary = std::string(ZIVUDEZ_BINARY_DIR) + "/bin/zivudezd";
const std::string kToken(32, 'k');

std::vector<std::string> Env() { return {"ZIVUDEZ_TOKEN=" + kToken, "PATH=/usr/sbin:/usr/bin:/sbin:/bin"}; }

// The port of `address=host:port` in the listening line.
int ListeningPort(const std::string& output) {
  size_t line = output.find("msg=\"Zivudez listening\" address=");
  if (line == std::string::npos) return -1;
  size_t end = output.find(' ', line + 33);
  size_t colon = output.rfind(':', end);
  return std::atoi(output.substr(colon + 1, end - colon - 1).c_str());
}

// A session cookie of the built-in account as sign-in issues it; without the
// administrator flag it is an ordinary user.
std::string Cookie(bool admin) {
  int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  base::Json j = base::Json::object();
  j["user"] = "local-admin";
  j["admin"] = admin;
  j["expires"] = now + 3600;
  std::string payload = base::Base64URLEncode(base::EncodeJSONCompact(j));
  return "zivudez_session=" + payload + "." + base::HexEncode(base::HMACSHA256(kToken, payload));
}

class Daemon {
 public:
  explicit Daemon(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-preload-ppds=false", "-listen", "127.0.0.1:0", "-data", dir_.path + "/data"};
    args.insert(args.end(), extra.begin(), extra.end());
    EXPECT_TRUE(process_.Start(kBinary, args, Env()));
    EXPECT_TRUE(process_.WaitForOutput("Zivudez listening")) << process_.Output();
    port_ = ListeningPort(process_.Output());
  }
  ~Daemon() {
    process_.Signal(SIGTERM);
    process_.Wait();
  }
  int port() const { return port_; }
  const std::string& dir() const { return dir_.path; }

 private:
  TempDir dir_;
  ChildProcess process_;
  int port_ = -1;
};

struct Call {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  Call(std::string m, std::string p, Headers h = {}, std::string b = "")
      : method(std::move(m)), path(std::move(p)), headers(std::move(h)), body(std::move(b)) {}
  std::string method;
  std::string path;
  Headers headers;
  std::string body;
};

httpclient::Response Do(httpclient::Client& client, const std::string& base, const Call& c) {
  httpclient::Request req;
  req.method = c.method;
  req.url = base + c.path;
  for (const auto& [k, v] : c.headers) req.headers.Add(k, v);
  if (!c.body.empty() || c.method == "PUT" || c.method == "POST") req.body = c.body;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);
  auto resp = client.Do(ctx, req);
  cancel();
  EXPECT_TRUE(resp) << c.method << " " << c.path << ": " << resp.error().message();
  return resp ? *resp : httpclient::Response{};
}

void ExpectSecurityHeaders(const httpclient::Response& r, const std::string& what) {
  EXPECT_EQ(r.headers.Get("X-Content-Type-Options"), "nosniff") << what;
  EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store") << what;
  EXPECT_EQ(r.headers.Get("Referrer-Policy"), "no-referrer") << what;
  EXPECT_EQ(r.headers.Get("X-Frame-Options"), "DENY") << what;
  EXPECT_EQ(r.headers.Get("Content-Security-Policy"),
            "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' data: blob:; "
            "form-action 'self'; frame-ancestors 'none'")
      << what;
}

TEST(FrontDoor, HeadersGateAndRedirectsOverLoopback) {
  Daemon d;
  ASSERT_GT(d.port(), 0);
  std::string base = "http://127.0.0.1:" + std::to_string(d.port());
  httpclient::Client client({});
  const std::string admin = "Bearer " + kToken;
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
      {{"GET", "/api/printers", {{"Cookie", user}}}, 404, "404 page not found\n"},
      {{"GET", "/api/nothing", {{"Authorization", admin}}}, 404, "404 page not found\n"},
      {{"POST", "/login"}, 405, ""},
      {{"GET", "/api/auth/options", {{"Origin", base}}}, 200, "{\"domain\":false,\"sso\":false}\n"},
      {{"GET", "/api/auth/options", {{"Origin", "http://localhost:" + std::to_string(d.port())}}}, 403,
       "origin rejected\n"},
      {{"GET", "/api/auth/options", {{"Sec-Fetch-Site", "cross-site"}}}, 403, "cross-site request rejected\n"},
      {{"PUT", "/api/branding", {{"Cookie", user}}, "{}"}, 403, "administrator access required\n"},
      {{"GET", "/assets/index.html"}, 404, ""},
  };
  for (const Case& c : cases) {
    std::string what = c.call.method + " " + c.call.path;
    httpclient::Response r = Do(client, base, c.call);
    EXPECT_EQ(r.status, c.status) << what;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << what;
    }
    ExpectSecurityHeaders(r, what);
  }
  EXPECT_EQ(Do(client, base, {"GET", "/print?x=1"}).headers.Get("Location"), "/login?next=%2Fprint%3Fx%3D1");
  EXPECT_EQ(Do(client, base, {"GET", "/", {{"Authorization", admin}}}).headers.Get("Location"), "/print");
  EXPECT_EQ(Do(client, base, {"GET", "/print", {{"Cookie", Cookie(true)}}}).status, 200);
}

TEST(FrontDoor, BrandingThroughTheDaemon) {
  Daemon d;
  std::string base = "http://127.0.0.1:" + std::to_string(d.port());
  httpclient::Client client({});
  const std::string admin = "Bearer " + kToken;

  auto bad = Do(client, base, {"PUT", "/api/branding", {{"Authorization", admin}}, R"({"name":"Office","color":"#fff"})"});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "Цвет должен иметь формат #RRGGBB\n");

  auto good = Do(client, base,
                 {"PUT", "/api/branding", {{"Authorization", admin}}, R"({"name":"Отдел печати","color":"#1F4E79"})"});
  ASSERT_EQ(good.status, 200) << good.body;
  EXPECT_EQ(good.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(Do(client, base, {"GET", "/assets/branding.css"}).body,
            ":root{--accent:#1f4e79;--brand-hover:#183e60;--brand-story:#14324e}");
  auto page = Do(client, base, {"GET", "/login"});
  EXPECT_NE(page.body.find("<title>Отдел печати · Zivudez</title>"), std::string::npos) << page.body;
  EXPECT_NE(Do(client, base, {"GET", "/api/branding"}).body.find("\"name\":\"Отдел печати\""), std::string::npos);
}

TEST(FrontDoor, OriginOverTLS) {
  peers::TempDir dir;
  auto ca = peers::TestCA::Create(dir.path(), "front door CA");
  ASSERT_TRUE(ca);
  peers::CertSpec spec;
  spec.common_name = "127.0.0.1";
  spec.ips = {"127.0.0.1"};
  auto cert = (*ca)->Issue("daemon", spec);
  ASSERT_TRUE(cert);
  Daemon d({"-tls-cert", cert->cert_file, "-tls-key", cert->key_file});
  ASSERT_GT(d.port(), 0);
  std::string port = std::to_string(d.port());
  httpclient::Options options;
  options.ca_files = {(*ca)->cert_file()};
  httpclient::Client client(options);
  std::string base = "https://127.0.0.1:" + port;

  EXPECT_EQ(Do(client, base, {"GET", "/api/auth/options", {{"Origin", base}}}).status, 200);
  auto plain = Do(client, base, {"GET", "/api/auth/options", {{"Origin", "http://127.0.0.1:" + port}}});
  EXPECT_EQ(plain.status, 403);
  EXPECT_EQ(plain.body, "origin rejected\n");
  ExpectSecurityHeaders(plain, "tls origin");
}

TEST(FrontDoor, PublicURLRuleAtStart) {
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
    ChildProcess p;
    ASSERT_TRUE(p.Start(kBinary,
                        {"-preload-ppds=false", "-listen", "127.0.0.1:0", "-data", dir.path + "/d", "-public-url", c.url},
                        Env()));
    EXPECT_EQ(p.Wait(30s), c.status) << c.url;
    EXPECT_NE(p.Output().find(c.text), std::string::npos) << p.Output();
  }
  Daemon ok({"-public-url", "http://127.0.0.1:9"});
  EXPECT_GT(ok.port(), 0);
}

}  // namespace
}  // namespace zivudez::e2e
