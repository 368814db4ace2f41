/*
 * Checks the front end from outside and from inside: most tests send requests through the complete
 * handler with Call and compare status, headers and body, others call single functions such as
 * identity, respond, decode and ValidatePublicURL. The FrontDoor tests share the fixture's
 * server_, handler_ and store_, and stand for three kinds of caller: no credentials, a cookie
 * minted with Cookie, and the administrator's bearer token. Expected texts are compared byte for
 * byte, line ends included, so a reworded answer has to be changed here too. The last two tests
 * run the main listener's settings on a real loopback socket, because refusals by the HTTP server
 * and waiting connections do not show up when the handler is called directly.
 */
#include "internal/server/server.h"

#include "internal/server/front_test_fixture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <stdexcept>

#include "internal/database/database.h"
#include "internal/queue/store.h"
#include "internal/queue/types.h"
#include "internal/server/listener_test_util.h"
#include "internal/server/listeners.h"
#include "internal/server/public_url.h"
#include "platform/base/strings.h"
#include "platform/http/router.h"
#include "platform/net/dial.h"

namespace zivudez::server {
namespace {

const std::string kToken = FrontEndTest::kToken;

using FrontDoor = FrontEndTest;

// The cases are picked for their different outcomes: a file, a redirect to the login page, a 401
// from the gate, a public answer, a path no page has and a POST. The headers must not depend on
// which part of the front end answers. The policy is compared as one string, so even a reordered
// directive fails here.
TEST_F(FrontDoor, SecurityHeadersOnEveryAnswer) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"GET", "/assets/app.js"}, {"GET", "/"},          {"GET", "/api/jobs"},
      {"GET", "/nowhere"},        {"POST", "/login"},    {"GET", "/api/branding"},
  };
  for (const auto& [method, target] : cases) {
    Answer a = Call(handler_, method, target);
    EXPECT_EQ(a.header.Get("X-Content-Type-Options"), "nosniff") << target;
    EXPECT_EQ(a.header.Get("Cache-Control"), "no-store") << target;
    EXPECT_EQ(a.header.Get("Referrer-Policy"), "no-referrer") << target;
    EXPECT_EQ(a.header.Get("X-Frame-Options"), "DENY") << target;
    EXPECT_EQ(a.header.Get("Content-Security-Policy"),
              "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' data: "
              "blob:; form-action 'self'; frame-ancestors 'none'")
        << target;
  }
}

// The request goes to a public route without credentials, so a 403 can only stem from the origin
// checks and not from the gate. Origin is compared as exact text: another scheme, a host in
// capitals, or a spelled out default port :80 is refused although a browser would take the last
// two for the same site. Of the Sec-Fetch-Site values tried, only cross-site is turned away.
TEST_F(FrontDoor, OriginAndFetchSiteChecks) {
  struct Case {
    std::vector<http::Header::Field> headers;
    int status;
    // Empty means the body is not compared; the accepted requests are judged by status alone.
    std::string body;
  } cases[] = {
      {{{"Origin", "http://zivudez.test"}}, 200, ""},
      {{{"Origin", "https://zivudez.test"}}, 403, "origin rejected\n"},
      {{{"Origin", "http://ZIVUDEZ.test"}}, 403, "origin rejected\n"},
      {{{"Origin", "http://zivudez.test:80"}}, 403, "origin rejected\n"},
      {{{"Origin", "null"}}, 403, "origin rejected\n"},
      {{{"Sec-Fetch-Site", "cross-site"}}, 403, "cross-site request rejected\n"},
      {{{"Sec-Fetch-Site", "same-site"}}, 200, ""},
      {{{"Sec-Fetch-Site", "none"}}, 200, ""},
  };
  for (const Case& c : cases) {
    Answer a = Call(handler_, "GET", "/api/auth/options", c.headers);
    EXPECT_EQ(a.status, c.status) << c.headers[0].first << ": " << c.headers[0].second;
    if (!c.body.empty()) {
      EXPECT_EQ(a.body, c.body);
    }
  }
}

// How to read a row: 401 or 403 means the gate stopped the caller, another status means the
// request got past it and the router or a handler answered. DELETE /api/jobs/x shows the order: a
// user gets 403 from the gate, while the administrator gets through and learns from the router's
// 405 that the path exists but not for that method.
TEST_F(FrontDoor, GateMatrix) {
  const std::string admin = "Bearer " + kToken;
  // The cookie carries the name local-admin but the administrator flag false. It is treated as a
  // plain user in the table, which shows that the flag decides and not the name.
  const std::string user = Cookie(server_, "local-admin", false);
  struct Case {
    std::string method, path;
    // Expected status without credentials, with the user's cookie and with the bearer token. HEAD
    // /api/printers is 403 for a user although GET is 200: permission to GET a route does not
    // extend to HEAD.
    int none, as_user, as_admin;
  } cases[] = {
      // Open routes never reach the gate.
      {"GET", "/api/auth/options", 200, 200, 200},
      {"GET", "/api/branding", 200, 200, 200},
      {"HEAD", "/api/branding", 200, 200, 200},
      // The administrators' update reaches the gate.
      {"PUT", "/api/branding", 401, 403, 400},
      // Routes users may call: past the gate to the router (404 where no
      // such object is). A path no route serves is, for users, as one for
      // administrators only: the gate does not tell them what exists.
      {"GET", "/api/printers", 401, 200, 200},
      {"HEAD", "/api/printers", 401, 403, 200},
      {"GET", "/api/jobs", 401, 200, 200},
      {"GET", "/api/jobs/x/events", 401, 404, 404},
      {"POST", "/api/jobs", 401, 400, 400},
      {"POST", "/api/jobs/x/cancel", 401, 404, 404},
      {"DELETE", "/api/jobs/x", 401, 403, 405},
      // The scan routes answer 503 here: this front end has no scan store.
      {"GET", "/api/scanners", 401, 503, 503},
      {"POST", "/api/scanners", 401, 403, 503},
      {"GET", "/api/scans", 401, 503, 503},
      {"POST", "/api/scans", 401, 503, 503},
      {"GET", "/api/scans/x/document", 401, 503, 503},
      {"GET", "/api/clients/x/linux", 401, 404, 404},
      {"GET", "/api/printers/x/preferences", 401, 404, 404},
      {"PUT", "/api/printers/x/preferences", 401, 404, 404},
      {"GET", "/api/printers/x/y/preferences", 401, 403, 404},
      {"GET", "/api/printers/x/access", 401, 403, 404},
      {"DELETE", "/api/session", 401, 200, 200},
      {"GET", "/api/session", 401, 200, 200},
      {"GET", "/api/me/follow-me", 401, 503, 503},
      {"PUT", "/api/me/follow-me", 401, 503, 503},
      {"PATCH", "/api/me/anything", 401, 403, 404},
      {"GET", "/api/smtp", 401, 403, 503},
      {"GET", "/api/siem", 401, 403, 200},
      {"GET", "/api/nothing", 401, 403, 404},
      {"GET", "/api/", 401, 403, 404},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Call(handler_, c.method, c.path).status, c.none) << c.method << " " << c.path << " (none)";
    EXPECT_EQ(Call(handler_, c.method, c.path, {{"Cookie", user}}).status, c.as_user)
        << c.method << " " << c.path << " (user)";
    EXPECT_EQ(Call(handler_, c.method, c.path, {{"Authorization", admin}}).status, c.as_admin)
        << c.method << " " << c.path << " (admin)";
  }
  // The body tells the two refusals apart as well: no session at all, or a session without
  // administrator rights.
  EXPECT_EQ(Call(handler_, "GET", "/api/jobs").body, "unauthorized\n");
  // A 401 with this header can make a browser open its own password prompt in front of the
  // console, so the gate has to leave it out.
  EXPECT_TRUE(Call(handler_, "GET", "/api/jobs").header.Get("WWW-Authenticate").empty());
  EXPECT_EQ(Call(handler_, "GET", "/api/smtp", {{"Cookie", user}}).body, "administrator access required\n");
}

// Who may call each API route: every route the front end registers under
// /api/, with a request that reaches it, against the three kinds of caller.
// A route users may call answers a signed-in user past the gate; one for
// administrators answers them "administrator access required"; a public
// one answers even without a session.
TEST_F(FrontDoor, RouteAccessTable) {
  // kPublic routes are outside the gate's own list, so they are left out of the comparison with
  // server_.APIAccess and tested by their answers only.
  enum Who { kPublic, kUser, kAdmin };
  struct Case {
    // The route exactly as registered, placeholders included; it is the key for the comparison
    // with APIAccess. The target below is a concrete request for it, with x in place of {id}.
    const char* pattern;
    const char* method;
    const char* target;
    Who who;
  } cases[] = {
      {"DELETE /api/session", "DELETE", "/api/session", kUser},
      {"GET /api/antivirus", "GET", "/api/antivirus", kAdmin},
      {"GET /api/auth/options", "GET", "/api/auth/options", kPublic},
      {"GET /api/branding", "GET", "/api/branding", kPublic},
      {"GET /api/clients/{id}/{platform}", "GET", "/api/clients/x/linux", kUser},
      {"GET /api/diagnostics", "GET", "/api/diagnostics", kAdmin},
      {"GET /api/domain/sso", "GET", "/api/domain/sso", kAdmin},
      {"GET /api/drivers", "GET", "/api/drivers", kAdmin},
      {"GET /api/drivers/katusha/packages/{name}", "GET", "/api/drivers/katusha/packages/x", kAdmin},
      {"GET /api/email-print", "GET", "/api/email-print", kAdmin},
      {"GET /api/filters", "GET", "/api/filters", kAdmin},
      {"GET /api/jobs", "GET", "/api/jobs", kUser},
      {"GET /api/jobs/{id}", "GET", "/api/jobs/x", kUser},
      {"GET /api/jobs/{id}/events", "GET", "/api/jobs/x/events", kUser},
      {"GET /api/me/default-printer", "GET", "/api/me/default-printer", kUser},
      {"GET /api/me/devices/{id}", "GET", "/api/me/devices/x", kUser},
      {"GET /api/me/follow-me", "GET", "/api/me/follow-me", kUser},
      {"GET /api/me/scan-delivery", "GET", "/api/me/scan-delivery", kUser},
      {"GET /api/monitoring", "GET", "/api/monitoring", kAdmin},
      {"GET /api/monitoring/policy", "GET", "/api/monitoring/policy", kAdmin},
      {"GET /api/print-default-rules", "GET", "/api/print-default-rules", kAdmin},
      {"GET /api/printers", "GET", "/api/printers", kUser},
      {"GET /api/printers/{id}/access", "GET", "/api/printers/x/access", kAdmin},
      {"GET /api/printers/{id}/mobile", "GET", "/api/printers/x/mobile", kAdmin},
      {"GET /api/printers/{id}/preferences", "GET", "/api/printers/x/preferences", kUser},
      {"GET /api/printers/{id}/qr.png", "GET", "/api/printers/x/qr.png", kAdmin},
      {"GET /api/printers/{id}/smb", "GET", "/api/printers/x/smb", kAdmin},
      {"GET /api/printers/{id}/terminal", "GET", "/api/printers/x/terminal", kAdmin},
      {"GET /api/scan-inboxes", "GET", "/api/scan-inboxes", kAdmin},
      {"GET /api/scanners", "GET", "/api/scanners", kUser},
      {"GET /api/scans", "GET", "/api/scans", kUser},
      {"GET /api/scans/{id}/delivery", "GET", "/api/scans/x/delivery", kUser},
      {"GET /api/scans/{id}/document", "GET", "/api/scans/x/document", kUser},
      {"GET /api/session", "GET", "/api/session", kUser},
      {"GET /api/siem", "GET", "/api/siem", kAdmin},
      {"GET /api/smtp", "GET", "/api/smtp", kAdmin},
      {"GET /api/watermark", "GET", "/api/watermark", kAdmin},
      {"POST /api/antivirus/test", "POST", "/api/antivirus/test", kAdmin},
      {"POST /api/diagnostics/{kind}", "POST", "/api/diagnostics/x", kAdmin},
      {"POST /api/drivers/sync", "POST", "/api/drivers/sync", kAdmin},
      {"POST /api/filters/download", "POST", "/api/filters/download", kAdmin},
      {"POST /api/jobs", "POST", "/api/jobs", kUser},
      {"POST /api/jobs/{id}/cancel", "POST", "/api/jobs/x/cancel", kUser},
      {"POST /api/me/release", "POST", "/api/me/release", kUser},
      {"POST /api/printers", "POST", "/api/printers", kAdmin},
      {"POST /api/printers/{id}/monitoring/ack", "POST", "/api/printers/x/monitoring/ack", kAdmin},
      {"POST /api/printers/{id}/monitoring/poll", "POST", "/api/printers/x/monitoring/poll", kAdmin},
      {"POST /api/printers/{id}/terminal", "POST", "/api/printers/x/terminal", kAdmin},
      {"POST /api/scan-inboxes", "POST", "/api/scan-inboxes", kAdmin},
      {"POST /api/scan-inboxes/{id}/password", "POST", "/api/scan-inboxes/x/password", kAdmin},
      {"POST /api/scanners", "POST", "/api/scanners", kAdmin},
      {"POST /api/scans", "POST", "/api/scans", kUser},
      {"POST /api/session", "POST", "/api/session", kPublic},
      {"POST /api/session/negotiate", "POST", "/api/session/negotiate", kPublic},
      {"PUT /api/antivirus", "PUT", "/api/antivirus", kAdmin},
      {"PUT /api/branding", "PUT", "/api/branding", kAdmin},
      {"PUT /api/domain/keytab", "PUT", "/api/domain/keytab", kAdmin},
      {"PUT /api/email-print", "PUT", "/api/email-print", kAdmin},
      {"PUT /api/me/default-printer", "PUT", "/api/me/default-printer", kUser},
      {"PUT /api/me/follow-me", "PUT", "/api/me/follow-me", kUser},
      {"PUT /api/me/scan-delivery", "PUT", "/api/me/scan-delivery", kUser},
      {"PUT /api/monitoring/policy", "PUT", "/api/monitoring/policy", kAdmin},
      {"PUT /api/print-default-rules", "PUT", "/api/print-default-rules", kAdmin},
      {"PUT /api/printers/{id}/access", "PUT", "/api/printers/x/access", kAdmin},
      {"PUT /api/printers/{id}/mobile", "PUT", "/api/printers/x/mobile", kAdmin},
      {"PUT /api/printers/{id}/monitoring", "PUT", "/api/printers/x/monitoring", kAdmin},
      {"PUT /api/printers/{id}/paused", "PUT", "/api/printers/x/paused", kAdmin},
      {"PUT /api/printers/{id}/preferences", "PUT", "/api/printers/x/preferences", kUser},
      {"PUT /api/printers/{id}/smb", "PUT", "/api/printers/x/smb", kAdmin},
      {"PUT /api/scan-inboxes/ftp", "PUT", "/api/scan-inboxes/ftp", kAdmin},
      {"PUT /api/scan-inboxes/{id}", "PUT", "/api/scan-inboxes/x", kAdmin},
      {"PUT /api/siem", "PUT", "/api/siem", kAdmin},
      {"PUT /api/smtp", "PUT", "/api/smtp", kAdmin},
      {"PUT /api/watermark", "PUT", "/api/watermark", kAdmin},
  };
  // The table holds every route behind the gate, as registered.
  std::set<std::pair<std::string, bool>> registered, tabled;
  // Both sides become pairs of pattern and "users may call it", so comparing the sets catches
  // three mistakes at once: a registered route without a row, a row without a route, and a route
  // whose access differs from the table. A new gated route therefore needs a row above before this
  // test passes.
  for (const auto& [pattern, who] : server_.APIAccess) registered.emplace(pattern, who == Access::kUsers);
  for (const Case& c : cases) {
    // A public route has no pair here; if one turned up in APIAccess, the sets would differ.
    if (c.who != kPublic) tabled.emplace(c.pattern, c.who == kUser);
  }
  EXPECT_EQ(registered, tabled);

  const std::string admin = "Bearer " + kToken;
  const std::string user = Cookie(server_, "local-admin", false);
  // The body is part of the test because a handler behind the gate may answer 403 for reasons of
  // its own; only this text marks the gate's refusal.
  auto denied = [](const Answer& a) { return a.status == 403 && a.body == "administrator access required\n"; };
  for (const Case& c : cases) {
    // Names the row in each failure below, since the checks themselves print only statuses and
    // bodies.
    SCOPED_TRACE(c.pattern);
    Answer none = Call(handler_, c.method, c.target);
    Answer as_user = Call(handler_, c.method, c.target, {{"Cookie", user}});
    Answer as_admin = Call(handler_, c.method, c.target, {{"Authorization", admin}});
    // A public route answers everyone alike; a gated one turns away the
    // caller without a session before its handler runs.
    if (c.who == kPublic) {
      // Only equality is asked for, not 200: the requests carry no body, so a public POST may well
      // be refused by its handler, but then for both callers alike.
      EXPECT_EQ(none.status, as_admin.status);
    } else {
      EXPECT_EQ(none.status, 401);
      EXPECT_EQ(none.body, "unauthorized\n");
      EXPECT_NE(as_admin.status, 401);
    }
    // Works in both directions: an administrators' route must refuse the user, and a users' or
    // public route must not.
    EXPECT_EQ(denied(as_user), c.who == kAdmin);
    EXPECT_FALSE(denied(as_admin));
    // 405 would mean that the path is known but the method is not, so the row's request would have
    // missed its pattern. 404 cannot be excluded in the same way, because handlers also answer it
    // when object x does not exist.
    EXPECT_NE(as_admin.status, 405);
  }
}

// Calls identity directly, without gate or router, to see which credentials yield an identity and
// which yield none. A refused credential gives an empty result and not an error.
TEST_F(FrontDoor, IdentityFromTokenAndCookie) {
  // Add keeps repeated fields, where Set would replace them, so a case can list a header more than
  // once.
  auto who = [&](std::vector<http::Header::Field> headers) {
    auto req = http::Request::New("GET", "/");
    for (auto& [k, v] : headers) req->header.Add(k, v);
    return server_.identity(*req);
  };
  auto admin = who({{"Authorization", "Bearer " + kToken}});
  ASSERT_TRUE(admin);
  EXPECT_EQ(admin->user, "local-admin");
  EXPECT_TRUE(admin->admin);

  // Cookie returns the whole "name=value" pair, ready for a Cookie header; this is why the cases
  // can join it to other cookies with "; ".
  std::string good = Cookie(server_, "local-admin", true);
  // The token must follow "Bearer" with that capital and exactly one space, and match in full. The
  // tampered case replaces the last character by 0, or by 1 if it already was 0, so that it
  // differs whatever the signature ends in. In the last case a malformed cookie of the same name
  // comes first and hides the valid one behind it.
  struct Case {
    std::string name;
    std::vector<http::Header::Field> headers;
    bool present;
  } cases[] = {
      {"valid cookie", {{"Cookie", good}}, true},
      {"cookie among others", {{"Cookie", "a=b; " + good + "; c=d"}}, true},
      {"token with other word", {{"Authorization", "bearer " + kToken}}, false},
      {"token with two spaces", {{"Authorization", "Bearer  " + kToken}}, false},
      {"short token", {{"Authorization", "Bearer " + kToken.substr(1)}}, false},
      {"tampered signature", {{"Cookie", good.substr(0, good.size() - 1) + (good.back() == '0' ? "1" : "0")}}, false},
      {"no dot", {{"Cookie", "zivudez_session=abc"}}, false},
      {"expired", {{"Cookie", Cookie(server_, "local-admin", true, -1)}}, false},
      // An hour past the most a cookie may run ahead, so that the seconds
      // passing between minting and checking cannot bring it within.
      {"too far ahead", {{"Cookie", Cookie(server_, "local-admin", true, 28860 + 3600)}}, false},
      {"directory user without a directory", {{"Cookie", Cookie(server_, "a@corp.example", true)}}, false},
      {"first cookie only", {{"Cookie", "zivudez_session=x.y; " + good}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(who(c.headers).has_value(), c.present) << c.name;

  // An identity already placed in the request's context wins over the headers. The token alone
  // would yield local-admin with administrator rights, yet the result is the placed user without
  // them. WithIdentity returns a new context, which has to be stored back into the request to take
  // effect.
  auto req = http::Request::New("GET", "/");
  req->context = WithIdentity(req->context, auth::Identity{"u@corp.example", false, {"cn=x"}});
  req->header.Set("Authorization", "Bearer " + kToken);
  auto placed = server_.identity(*req);
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->user, "u@corp.example");
  EXPECT_FALSE(placed->admin);
}

// Without credentials a page redirects to the login form and passes the wanted address on in next;
// with the token the same page is served.
TEST_F(FrontDoor, ConsolePagesAndRedirects) {
  Answer login = Call(handler_, "GET", "/login");
  EXPECT_EQ(login.status, 200);
  EXPECT_EQ(login.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(login.body.find("<title>Zivudez</title>"), std::string::npos);
  // A leftover marker would mean that the page went out before the brand was filled in.
  EXPECT_EQ(login.body.find("@@BRAND_"), std::string::npos);

  Answer print = Call(handler_, "GET", "/print?x=1");
  EXPECT_EQ(print.status, 303);
  // Path and query are escaped as one value: / becomes %2F, ? becomes %3F and = becomes %3D.
  // Unescaped, a query with & in it would be cut into separate parameters of /login. A space
  // becomes +, as the next check shows.
  EXPECT_EQ(print.header.Get("Location"), "/login?next=%2Fprint%3Fx%3D1");
  EXPECT_EQ(Call(handler_, "GET", "/device/p1?a=b c").header.Get("Location"), "/login?next=%2Fdevice%2Fp1%3Fa%3Db+c");
  // An absolute request target is reduced to its path: next stays on the site.
  EXPECT_EQ(Call(handler_, "GET", "http://evil.example/print").header.Get("Location"), "/login?next=%2Fprint");
  // The root carries no next, and a signed-in caller is sent on from there to /print.
  EXPECT_EQ(Call(handler_, "GET", "/").header.Get("Location"), "/login");

  const std::string admin = "Bearer " + kToken;
  EXPECT_EQ(Call(handler_, "GET", "/", {{"Authorization", admin}}).header.Get("Location"), "/print");
  EXPECT_EQ(Call(handler_, "GET", "/print", {{"Authorization", admin}}).status, 200);
  EXPECT_EQ(Call(handler_, "GET", "/scan-inboxes", {{"Authorization", admin}}).status, 200);
}

TEST_F(FrontDoor, AssetsServeOnlyNamedFiles) {
  Answer js = Call(handler_, "GET", "/assets/app.js");
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.header.Get("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(Call(handler_, "GET", "/assets/app.css").header.Get("Content-Type"), "text/css; charset=utf-8");
  // index.html is the console page with its brand filled in, to anyone.
  Answer index = Call(handler_, "GET", "/assets/index.html");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.header.Get("Content-Type"), "text/html; charset=utf-8");
  // Comparing whole bodies ties both addresses to the same rendered page.
  EXPECT_EQ(index.body, Call(handler_, "GET", "/login").body);
  EXPECT_EQ(index.body.find("@@BRAND_"), std::string::npos);
  // Directory names, inner paths, trailing slashes and escaped forms of / and .. must not lead to
  // a file. The check asks only for something other than 200, which leaves open how the router
  // turns each one down.
  for (std::string target : {"/assets/", "/assets/web/app.js", "/assets/..%2Fapp.js", "/assets/web/index.html",
                             "/assets/app.js%2F", "/assets/%2e%2e/index.html", "/assets/index.html/"}) {
    EXPECT_NE(Call(handler_, "GET", target).status, 200) << target;
  }
}

// The fixture has neither a domain nor single sign-on configured, so both are false. The route
// answers without credentials because the login page needs it before anyone has signed in.
TEST_F(FrontDoor, AuthOptions) {
  Answer a = Call(handler_, "GET", "/api/auth/options");
  EXPECT_EQ(a.body, "{\"domain\":false,\"sso\":false}\n");
  EXPECT_EQ(a.header.Get("Content-Type"), "application/json");
}

// respond chooses the status by the kind found inside the error, however deeply wrapped. Known
// kinds show their full message: "printer p1" around ErrNotFound gives 404 and "printer p1: not
// found". An unknown error becomes a fixed 500 text and an unreachable database a fixed 503 text,
// so paths and addresses in their messages do not reach the client.
TEST(Respond, ErrorsByKind) {
  struct Case {
    base::Error err;
    int status;
    std::string body;
  } cases[] = {
      {base::Error::Wrap("printer p1", queue::ErrNotFound), 404, "printer p1: not found\n"},
      {queue::ErrConflict, 409, "operation conflicts with current state\n"},
      {base::Error::Wrap("upload", queue::ErrTooLarge), 413, "upload: document exceeds size limit\n"},
      {base::Error::New("disk on fire at /secret"), 500, "internal server error\n"},
      {base::Error::Wrap("read job", base::Error::WithCause("connection refused at 10.0.0.5", database::ErrUnreachable)),
       503, "service unavailable\n"},
  };
  for (const Case& c : cases) {
    http::ResponseRecorder w;
    respond(w, c.err);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(), c.body);
    EXPECT_EQ(w.sent_header().Get("Content-Type"), "text/plain; charset=utf-8");
  }
  http::ResponseRecorder w;
  respond(w, base::Json{{"a", "<b>&"}});
  EXPECT_EQ(w.body(), "{\"a\":\"\\u003cb\\u003e\\u0026\"}\n");
}

// Smallest type that decode can fill. Fields hands each member to a visitor under its JSON name;
// Self is a template parameter so that the same list serves const and mutable records. A member
// not named there would be unknown to decode.
struct Record {
  std::string name;
  int count = 0;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("name", self.name);
    v("count", self.count);
  }
};

TEST(Decode, StrictOneObjectWithinTheLimit) {
  // Starts from a filled record instead of an empty one, so that a decode which leaves old values
  // standing can be told from one that clears them. Returns decode's result together with whatever
  // it wrote as an answer, which is empty on success.
  auto run = [](std::string body, Record* out = nullptr) {
    auto req = http::Request::New("POST", "/");
    req->SetBody(std::make_unique<http::StringBody>(std::move(body)));
    http::ResponseRecorder w;
    Record r{"preset", 7};
    bool ok = decode(w, *req, &r);
    if (out) *out = r;
    return std::make_pair(ok, w.body());
  };
  // The frame {"name":""} is 11 bytes, so pad has 16384 - 11 = 16373 and the padded body is
  // exactly 16384 bytes long, the most that is accepted. The next case adds one x, making 16385,
  // and fails.
  std::string pad(16384 - std::string(R"({"name":""})").size(), 'x');
  // The message tells where decoding stopped. "invalid JSON" is about the first value: cut off by
  // the limit, of the wrong type, with an unknown field or missing altogether. "expected one JSON
  // object" means that the first value was fine but the body did not end after it; {} with 16400
  // spaces is 16402 bytes, so its end lies beyond the limit. Field names match regardless of case,
  // and null is accepted.
  struct Case {
    std::string body;
    bool ok;
    std::string answer;
  } cases[] = {
      {R"({"name":"a","count":2})", true, ""},
      {R"({"NAME":"a"})", true, ""},
      {"{}   \n", true, ""},
      {"null", true, ""},
      {R"({"name":")" + pad + R"("})", true, ""},
      {R"({"name":"x)" + pad + R"("})", false, "invalid JSON\n"},
      {R"({"other":1})", false, "invalid JSON\n"},
      {R"({"count":"two"})", false, "invalid JSON\n"},
      {"", false, "invalid JSON\n"},
      {"{} {}", false, "expected one JSON object\n"},
      {"{} x", false, "expected one JSON object\n"},
      {"{}" + std::string(16400, ' '), false, "expected one JSON object\n"},
  };
  for (const Case& c : cases) {
    auto [ok, answer] = run(c.body);
    EXPECT_EQ(ok, c.ok) << c.body.substr(0, 40);
    EXPECT_EQ(answer, c.answer) << c.body.substr(0, 40);
  }
  // run begins with "preset" and 7, so the empty values seen here prove that null resets the
  // record.
  Record r;
  run("null", &r);
  EXPECT_EQ(r.name, "");
  EXPECT_EQ(r.count, 0);
}

TEST(PublicURL, Rule) {
  const std::string origin = "public-url must be an origin without path or credentials";
  const std::string https = "public-url requires HTTPS (except loopback IP)";
  struct Case {
    std::string url, error;
  } cases[] = {
      {"", ""},
      {"https://print.corp.example", ""},
      {"https://print.corp.example:8443", ""},
      {"HTTPS://print.corp.example", ""},
      {"http://127.0.0.1", ""},
      {"http://127.1.2.3:8631", ""},
      {"http://[::1]:8631", ""},
      {"https://print.corp.example/", origin},
      {"https://print.corp.example/x", origin},
      {"https://user:pw@print.corp.example", origin},
      {"https://print.corp.example?a=1", origin},
      {"https://print.corp.example?", origin},
      {"https://print.corp.example#top", origin},
      {"https://print.corp.example#", origin},
      {"https://", origin},
      {"https:print", origin},
      {"not a url at all", origin},
      {"http://localhost:8631", https},
      {"http://10.0.0.5", https},
      {"ftp://print.corp.example", https},
  };
  for (const Case& c : cases) {
    base::Status st = ValidatePublicURL(c.url);
    // A Status is true on success, which is mapped to the empty text used in the table.
    EXPECT_EQ(st ? std::string() : st.error().message(), c.error) << c.url;
  }

  Server s;
  auto req = http::Request::New("GET", "/");
  req->header.Set("Host", "print.corp.example:8631");
  EXPECT_EQ(s.baseURL(*req), "http://print.corp.example:8631");
  EXPECT_FALSE(ValidatePublicURL(s.baseURL(*req)));
  req->header.Set("Host", "127.0.0.1:8631");
  EXPECT_TRUE(ValidatePublicURL(s.baseURL(*req)));
  req->tls = true;
  EXPECT_EQ(s.baseURL(*req), "https://127.0.0.1:8631");
  s.PublicURL = "https://print.corp.example";
  EXPECT_EQ(s.baseURL(*req), "https://print.corp.example");
}

// The wrapped handler fails in three ways: it throws before writing, throws after writing, and
// answers with an error itself.
TEST(SecurityWrapper, FailingRoutesStillCarryTheHeaders) {
  http::Handler wrapped = SecurityWrapper([](http::Request& req, http::ResponseWriter& w) {
    if (req.path == "/throws") throw std::runtime_error("boom");
    if (req.path == "/half") {
      (void)w.Write("partial");
      throw std::runtime_error("boom");
    }
    http::Error(w, "too large", 413);
  });
  Answer thrown = Call(wrapped, "GET", "/throws");
  EXPECT_EQ(thrown.status, 500);
  EXPECT_EQ(thrown.body, "internal server error\n");
  EXPECT_EQ(thrown.header.Get("X-Frame-Options"), "DENY");
  // Part of the answer was already written when the exception came, so the wrapper must not append
  // its error text; the client sees just what the handler wrote.
  EXPECT_EQ(Call(wrapped, "GET", "/half").body, "partial");
  Answer large = Call(wrapped, "POST", "/x");
  EXPECT_EQ(large.status, 413);
  EXPECT_EQ(large.header.Get("Cache-Control"), "no-store");
}

TEST_F(FrontDoor, BrandingReadFailureAnswers500) {
  (void)store_->Close();
  // With the store closed, reading the brand fails. Page and stylesheet report that in their own
  // words, while the API route gives the general 500 text, and the security headers are there even
  // so.
  Answer a = Call(handler_, "GET", "/login");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "branding unavailable\n");
  EXPECT_EQ(a.header.Get("X-Frame-Options"), "DENY");
  EXPECT_EQ(Call(handler_, "GET", "/assets/branding.css").body, "branding unavailable\n");
  EXPECT_EQ(Call(handler_, "GET", "/api/branding").body, "internal server error\n");
}

// The main listener, served with the daemon's settings for it and the
// front end's handler, holds thousands of connections that wait and still
// answers a fresh client at once.
TEST_F(FrontEndTest, MainListenerHoldsThousandsOfWaitingConnections) {
  auto listener = http::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(listener) << listener.error().message();
  // Port 0 lets the system choose a free port, so the real address has to be asked for, and before
  // the listener is moved away below.
  const std::string address = (*listener)->Address();
  http::ServerSettings settings = MainListenerSettings();
  settings.handler = handler_;
  // The helper takes over settings and listener, opens its connections through the given dial
  // function, 3000 of them waiting, and returns what the fresh client received. Connection: close
  // asks the server to end that connection after its answer.
  const std::string answer = AnswerBesideWaitingConnections(
      std::move(settings), std::move(*listener), [&] { return net::Dialer{}.DialTCP(base::Background(), address); },
      3000, "GET /api/printers HTTP/1.1\r\nHost: zivudez.test\r\nConnection: close\r\n\r\n");
  // Answered by the gate: the request has no credentials.
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 401")) << answer;
}

// The HTTP server's own refusals on the main listener, before any handler,
// carry the security fields of every other answer.
TEST_F(FrontEndTest, MainListenerRefusalsCarryTheSecurityHeaders) {
  auto listener = http::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(listener) << listener.error().message();
  const std::string address = (*listener)->Address();
  http::ServerSettings settings = MainListenerSettings();
  settings.handler = handler_;
  http::Server server(std::move(settings));
  // Serve blocks, so it runs on its own thread while this one acts as client. The lambda owns the
  // listener and is mutable because it moves it on into Serve. The thread is declared after server
  // and so is joined before server is destroyed.
  std::jthread serving([&, l = std::move(*listener)]() mutable { (void)server.Serve(std::move(l)); });
  // Taken from SecurityHeaders itself, so a header added there is looked for in the refusals as
  // well.
  const http::Header expected = SecurityHeaders();
  // Three requests the server has to refuse on its own: HTTP/1.1 without Host, a header field of
  // 300 * 1024 = 307200 bytes, and a body whose transfer coding does not end in chunked.
  const std::string requests[] = {
      "GET / HTTP/1.1\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(300 * 1024, 'b') + "\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
  };
  // Each request gets a new connection, since the server may close the old one after refusing.
  for (const std::string& request : requests) {
    auto c = net::Dialer{}.DialTCP(base::Background(), address);
    ASSERT_TRUE(c) << c.error().message();
    (*c)->SetDeadline(base::Clock::now() + std::chrono::seconds(60));
    ASSERT_TRUE((*c)->WriteAll(request));
    std::string answer;
    char buf[4096];
    // One read may return only part of the answer, so reading goes on to the blank line that ends
    // the headers; the body is not needed. An error or the end of the stream stops the loop too,
    // and the checks below then judge what has arrived.
    while (answer.find("\r\n\r\n") == std::string::npos) {
      auto n = (*c)->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      answer.append(buf, *n);
    }
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 4") || answer.starts_with("HTTP/1.1 5")) << answer.substr(0, 40);
    // The search includes the line ends on both sides, so a field counts only as a complete line
    // and not as part of a longer name or value. For the last field, the closing line end is the
    // first half of the blank line's "\r\n\r\n".
    for (const auto& [name, value] : expected.fields())
      EXPECT_NE(answer.find("\r\n" + name + ": " + value + "\r\n"), std::string::npos) << name << " in " << answer;
  }
  // Makes Serve return; without it the join at the end of the scope would wait for a server that
  // keeps running.
  server.Close();
}

}  // namespace
}  // namespace zivudez::server
