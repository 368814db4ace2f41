/*
 * Checks how Request splits a target and reads Basic credentials, and where ReadAll stops. The
 * first two tests walk tables of inputs; the last one tries bodies of five and six bytes against a
 * limit of five.
 */
#include "platform/http/handler.h"

#include <gtest/gtest.h>

namespace zivudez::http {
namespace {

TEST(Request, ParsesOriginAndAbsoluteTargets) {
  struct Case {
    const char* target;
    const char* path;
    const char* raw_path;
    const char* raw_query;
    const char* host;
  };
  // raw_path keeps the escapes that path decodes, so "/a%2Fb" is still one segment in raw form but
  // reads "/a/b" decoded. An absolute target without a path yields "/", and its host keeps the
  // port.
  const Case cases[] = {
      {"/", "/", "/", "", ""},
      {"/a%20b/c?x=1&y", "/a b/c", "/a%20b/c", "x=1&y", ""},
      {"/a%2Fb", "/a/b", "/a%2Fb", "", ""},
      {"http://h.test:81/p?q", "/p", "/p", "q", "h.test:81"},
      {"https://[::1]:8443", "/", "/", "", "[::1]:8443"},
  };
  for (const auto& c : cases) {
    auto req = Request::New("GET", c.target);
    // ASSERT rather than EXPECT, because the lines below dereference req.
    ASSERT_TRUE(req) << c.target << ": " << req.error().message();
    EXPECT_EQ(req->path, c.path) << c.target;
    EXPECT_EQ(req->raw_path, c.raw_path) << c.target;
    EXPECT_EQ(req->raw_query, c.raw_query) << c.target;
    EXPECT_EQ(req->host, c.host) << c.target;
  }
  for (const char* bad : {"", "relative", "/%zz", "/a%2"}) EXPECT_FALSE(Request::New("GET", bad)) << bad;
}

TEST(Request, ReadsBasicCredentials) {
  struct Case {
    const char* header;
    bool ok;
    const char* user;
    const char* password;
  };
  const Case cases[] = {
      {"Basic dXNlcjpwYXNz", true, "user", "pass"},
      {"basic dXNlcjpwYXNz", true, "user", "pass"},   // scheme in any case
      {"Basic dTpwOnE=", true, "u", "p:q"},           // split at the first ':'
      {"Basic OnNlY3JldA==", true, "", "secret"},
      {"Basic dXNlcg==", false, "", ""},              // no ':'
      {"Basic dXNlcjpwYXNz=", false, "", ""},         // bad length
      {"Basic dXNl cjpw", false, "", ""},
      {"Bearer dXNlcjpwYXNz", false, "", ""},
      {"Basic", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    Request req;
    // An empty string leaves the field unset, so that row tests a request with no Authorization at
    // all.
    if (*c.header) req.header.Set("Authorization", c.header);
    auto creds = req.BasicAuth();
    ASSERT_EQ(creds.has_value(), c.ok) << c.header;
    if (creds) {
      EXPECT_EQ(creds->user, c.user);
      EXPECT_EQ(creds->password, c.password);
    }
  }
}

TEST(Body, ReadAllKeepsToItsLimit) {
  StringBody exact("12345");
  auto all = ReadAll(exact, 5);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, "12345");
  StringBody declared("123456");  // refused from its declared length
  EXPECT_TRUE(ReadAll(declared, 5).error().Is(ErrBodyTooLarge));
  // Passing false withholds the declared length, so the limit has to take effect while the bytes
  // are read.
  StringBody streamed("123456", false);
  EXPECT_TRUE(ReadAll(streamed, 5).error().Is(ErrBodyTooLarge));
}

}  // namespace
}  // namespace zivudez::http
