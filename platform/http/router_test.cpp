/*
 * Checks route choice, redirects, refusals and path cleaning by handing requests straight to a
 * router and reading what a recorder took down. The fixture fills one routing table whose handlers
 * answer their own name and the path values they saw, so a response body tells which route won.
 * The table-driven tests share that setup, while those about registration and redirect targets
 * build small routers of their own, and the last calls CleanPath directly.
 */
#include "platform/http/router.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "platform/http/httptest.h"

namespace zivudez::http {
namespace {

// A routing table shaped like the daemon's, each handler answering its name
// and the path values it saw.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Many of these overlap, and no simple rule of registration order gives the expected answers:
    // "first wins" would send /assets/brand-logo to "assets", and "last wins" would send POST
    // /api/session to "gate".
    const std::pair<const char*, const char*> routes[] = {
        {"GET /assets/", "assets"},
        {"GET /assets/brand-logo", "logo"},
        {"GET /{$}", "root"},
        {"GET /login", "login"},
        {"GET /device/{id}", "device"},
        {"POST /terminal/{id}/release", "release"},
        {"/inbox/{scanner}/{file...}", "inbox-file"},
        {"/inbox/{scanner}", "inbox"},
        {"POST /api/session", "session-post"},
        {"GET /api/auth/options", "auth-options"},
        {"PUT /api/scan-inboxes/{id}", "inbox-put"},
        {"PUT /api/scan-inboxes/ftp", "ftp-put"},
        {"/api/", "gate"},
        {"GET /both", "both-get"},
        {"HEAD /both", "both-head"},
        {"/files/{path...}", "files"},
    };
    for (const auto& [pattern, name] : routes) {
      std::string n = name;
      // A refused pattern is a fatal failure, so gtest skips the test body instead of running it
      // on a partial table.
      ASSERT_TRUE(router_.Handle(pattern, [n](Request& req, ResponseWriter& w) {
                    std::string out = n;
                    for (const char* key : {"id", "scanner", "file", "path"}) {
                      // Empty values are left out, whether the pattern lacks the name or its rest
                      // is empty: /inbox/s1/ answers "inbox-file scanner=s1" with no "file="
                      // behind it.
                      if (!req.PathValue(key).empty()) out += std::string(" ") + key + "=" + req.PathValue(key);
                    }
                    (void)w.Write(out);
                  }))
          << pattern;
    }
  }

  ResponseRecorder Serve(const std::string& method, const std::string& target) {
    auto req = Request::New(method, target);
    // ASSERT_TRUE needs a function returning void, so a target that does not parse is reported
    // here and the untouched recorder is returned.
    EXPECT_TRUE(req) << target;
    ResponseRecorder w;
    if (req) router_.Serve(*req, w);
    return w;
  }

  Router router_;
};

TEST_F(RouterTest, DispatchesToTheMostSpecificPattern) {
  struct Case {
    const char* method;
    const char* target;
    const char* answer;
  };
  // GET and DELETE on /api/session reach the gate although a POST route has that very path:
  // "/api/" names no method and still matches, so no 405 arises.
  const Case cases[] = {
      {"GET", "/", "root"},
      {"GET", "/assets/", "assets"},
      {"GET", "/assets/app.js", "assets"},
      {"GET", "/assets/brand-logo", "logo"},
      {"HEAD", "/assets/brand-logo", "logo"},  // GET patterns serve HEAD
      {"HEAD", "/login", "login"},
      {"GET", "/device/abc", "device id=abc"},
      {"GET", "/device/a%2Fb", "device id=a/b"},  // an escaped slash stays in its segment
      {"POST", "/terminal/t1/release", "release id=t1"},
      {"PROPFIND", "/inbox/s1", "inbox scanner=s1"},
      {"PUT", "/inbox/s1/sub/dir/scan.pdf", "inbox-file scanner=s1 file=sub/dir/scan.pdf"},
      {"MKCOL", "/inbox/s1/", "inbox-file scanner=s1"},  // {file...} may be empty
      {"POST", "/api/session", "session-post"},
      {"GET", "/api/session", "gate"},
      {"DELETE", "/api/session", "gate"},
      {"GET", "/api/auth/options", "auth-options"},
      {"POST", "/api/auth/options", "gate"},
      {"PUT", "/api/scan-inboxes/ftp", "ftp-put"},  // a literal beats a wildcard
      {"PUT", "/api/scan-inboxes/x1", "inbox-put id=x1"},
      {"GET", "/api/scan-inboxes/x1", "gate"},
      {"GET", "/api/", "gate"},
      {"GET", "/both", "both-get"},
      {"HEAD", "/both", "both-head"},  // HEAD is more specific than GET
      {"GET", "/files/a%20b/c", "files path=a b/c"},
  };
  for (const auto& c : cases) {
    auto w = Serve(c.method, c.target);
    EXPECT_EQ(w.status(), 200) << c.method << " " << c.target;
    EXPECT_EQ(w.body(), c.answer) << c.method << " " << c.target;
  }
}

TEST_F(RouterTest, AnswersNotFoundMethodNotAllowedAndRedirects) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* header;  // Allow for 405, Location for 301
  };
  // The root route "/{$}" takes only "/", which leaves /nowhere without a match. In
  // /./device//abc?x=1&y=2 the "." and the empty segment go, and the query is put back behind
  // /device/abc.
  const Case cases[] = {
      {"GET", "/nowhere", 404, ""},
      {"GET", "/device/", 404, ""},  // {id} needs a non-empty segment
      {"GET", "/device/a/b", 404, ""},
      {"POST", "/login", 405, "GET, HEAD"},
      {"GET", "/terminal/t1/release", 405, "POST"},
      {"DELETE", "/assets/app.js", 405, "GET, HEAD"},
      {"POST", "/both", 405, "GET, HEAD"},
      {"GET", "/assets", 301, "/assets/"},  // the subtree root without its slash
      {"GET", "/a/../login", 301, "/login"},
      {"GET", "//login", 301, "/login"},
      {"GET", "/./device//abc?x=1&y=2", 301, "/device/abc?x=1&y=2"},
      {"POST", "/inbox/s1/./a.pdf", 301, "/inbox/s1/a.pdf"},
  };
  for (const auto& c : cases) {
    auto w = Serve(c.method, c.target);
    EXPECT_EQ(w.status(), c.status) << c.method << " " << c.target;
    if (c.status == 404) {
      EXPECT_EQ(w.body(), "404 page not found\n");
      EXPECT_EQ(w.sent_header().Get("Content-Type"), "text/plain; charset=utf-8");
    }
    if (c.status == 405) {
      // The whole string is compared, so order and duplicates count: /both has separate GET and
      // HEAD routes, yet each method is listed once.
      EXPECT_EQ(w.sent_header().Get("Allow"), c.header) << c.target;
    }
    if (c.status == 301) {
      EXPECT_EQ(w.sent_header().Get("Location"), c.header) << c.target;
    }
  }
}

// Serves says yes exactly where Serve would run a route's handler.
TEST_F(RouterTest, ServesOnlyWhatAHandlerWouldAnswer) {
  // Some rows are near misses: /login/ is not reduced to /login, and /device lacks the segment
  // that {id} needs. /api//session gives false although its clean form would reach the gate.
  const std::pair<std::pair<const char*, const char*>, bool> cases[] = {
      {{"GET", "/login"}, true},
      {{"HEAD", "/login"}, true},                  // a GET pattern serves HEAD
      {{"POST", "/login"}, false},                 // 405
      {{"GET", "/nowhere"}, false},                // 404
      {{"GET", "/login/"}, false},                 // not the pattern's path
      {{"GET", "/api//session"}, false},           // redirected to its clean form
      {{"GET", "/device/x"}, true},
      {{"GET", "/device"}, false},
      {{"PUT", "/api/scan-inboxes/ftp"}, true},
      {{"DELETE", "/inbox/s/a/b"}, true},          // every method
      {{"GET", "/api/anything/else"}, true},       // under a trailing slash
  };
  for (const auto& [request, served] : cases) {
    auto req = Request::New(request.first, request.second);
    ASSERT_TRUE(req) << request.second;
    EXPECT_EQ(router_.Serves(*req), served) << request.first << " " << request.second;
  }
}

TEST(Router, RedirectLocationNeverLeavesTheSite) {
  Router router;
  // This pattern matches every path, so the 301 below can only come from cleaning the path.
  ASSERT_TRUE(router.Handle("/", [](Request&, ResponseWriter&) {}));
  Request req;
  req.method = "GET";
  req.raw_path = "/./\\evil.example/";  // browsers read "/\" as "//"
  ResponseRecorder w;
  router.Serve(req, w);
  EXPECT_EQ(w.status(), 301);
  // Dropping the "." segment alone would leave a target starting with "/\"; written as %5C, the
  // backslash stays part of a path on this host.
  EXPECT_EQ(w.sent_header().Get("Location"), "/%5Cevil.example/");
}

TEST(Router, RefusesConflictingAndMalformedPatterns) {
  struct Case {
    const char* first;
    const char* second;
    bool accepted;
  };
  // Refused pairs overlap with neither inside the other, or match the same requests. For "GET
  // /a/{x}" and "/a/b", GET /a/b fits both, GET /a/c only the first and POST /a/b only the second.
  // Accepted pairs are either nested, as "/a/{$}" within "/a/", or share no request, as "/a/{x}"
  // and "/a/{x}/b", whose lengths differ.
  const Case cases[] = {
      {"/a/{x}", "/{y}/b", false},  // each matches a request the other does not
      {"GET /a", "GET /a", false},
      {"/a/{x...}", "/a/", false},  // the same requests
      {"/a/{x}", "/a/{y}", false},
      {"GET /a/{x}", "/a/b", false},  // more specific in method, less in path
      {"/a/b/{c...}", "/a/{b}/c", false},
      {"GET /a", "/a", true},
      {"/a/", "/a/{$}", true},
      {"/", "/{$}", true},
      {"GET /x", "POST /x", true},
      {"GET /a", "HEAD /a", true},
      {"/a/{x}", "/a/{x}/b", true},
  };
  for (const auto& c : cases) {
    Router router;
    auto noop = [](Request&, ResponseWriter&) {};
    ASSERT_TRUE(router.Handle(c.first, noop)) << c.first;
    auto second = router.Handle(c.second, noop);
    EXPECT_EQ(second.has_value(), c.accepted) << c.first << " then " << c.second;
    if (!second) {
      EXPECT_NE(second.error().message().find("conflicts with"), std::string::npos);
    }
  }

  // One router serves all rows: as long as each pattern is refused, none is there for a later one
  // to conflict with, so a refusal is about the pattern itself.
  Router router;
  for (const char* bad : {"", "GET", "x", "GET x", "/a{b}", "/{x...}/y", "/{$}/x", "/{a}/{a}", "/{1x}", "G@T /a",
                          "/{}"}) {
    EXPECT_FALSE(router.Handle(bad, [](Request&, ResponseWriter&) {})) << bad;
  }
}

TEST(CleanPath, RemovesDotsAndDoubleSlashesKeepingATrailingSlash) {
  // A ".." takes the segment before it along and stops at the root, so "/../a" gives "/a". Below
  // the root a final slash appears only where one was written: "/a/b/.." gives "/a", but
  // "/a/b/../" gives "/a/". Segments such as "..." and "..a" are ordinary names.
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},           {"/", "/"},         {"//", "/"},         {"/a/b", "/a/b"},   {"/a/b/", "/a/b/"},
      {"/a//b", "/a/b"},   {"/a/./b", "/a/b"}, {"/a/../b", "/b"},   {"/../a", "/a"},    {"/a/..", "/"},
      {"/a/b/..", "/a"},   {"/a/.", "/a"},     {"a/b", "/a/b"},     {"/a/b/../", "/a/"},
      {"/./a", "/a"},      {"/a/./", "/a/"},   {"/a/.../b", "/a/.../b"}, {"/..a/b.", "/..a/b."},
      {"/a//", "/a/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

}  // namespace
}  // namespace zivudez::http
