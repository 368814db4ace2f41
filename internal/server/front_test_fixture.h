// A front end on a fresh SQLite job store with its handler built, for the
// front end's tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "internal/queue/store.h"
#include "internal/server/server.h"
#include "platform/base/strings.h"
#include "platform/http/httptest.h"

namespace zivudez::server {

// What the handler sent, copied out of the recorder so that it can be checked after the request is
// gone.
struct Answer {
  int status;
  std::string body;
  http::Header header;
};

// Where a test request comes from.
struct Peer {
  std::string remote_address = "192.0.2.10:40000";
  bool tls = false;
};

// Runs the handler directly in the caller's thread, without a socket. The given headers are set
// last, so a Host among them replaces the header but not req->host, and of a repeated name the
// last value stays.
inline Answer Call(const http::Handler& h, std::string method, std::string target,
                   std::vector<http::Header::Field> headers = {}, std::string body = "", const Peer& peer = {}) {
  auto req = http::Request::New(std::move(method), target);
  EXPECT_TRUE(req) << target;
  req->host = "zivudez.test";
  req->header.Set("Host", "zivudez.test");
  req->remote_address = peer.remote_address;
  req->tls = peer.tls;
  for (auto& [k, v] : headers) req->header.Set(k, v);
  req->SetBody(std::make_unique<http::StringBody>(std::move(body)));
  http::ResponseRecorder w;
  h(*req, w);
  return {w.status(), w.body(), w.sent_header()};
}

// A cookie as sign-in issues it, signed with the server's token.
inline std::string Cookie(const Server& s, const std::string& user, bool admin, int64_t expires_in = 3600) {
  int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  base::Json j = base::Json::object();
  j["user"] = user;
  j["admin"] = admin;
  // A negative expires_in gives a cookie that has already run out.
  j["expires"] = now + expires_in;
  std::string payload = base::Base64URLEncode(base::EncodeJSONCompact(j));
  // The signature covers the encoded payload, not the JSON. Base64url has no dot, so the first one
  // ends the payload.
  return "zivudez_session=" + payload + "." + s.Signed(payload);
}

class FrontEndTest : public ::testing::Test {
 public:
  static inline const std::string kToken = std::string(40, 't');

 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zivudez-server-XXXXXX";
    // mkdtemp writes the final name into its argument, which is why tmpl is an array and not a
    // pointer to a literal.
    dir_ = ::mkdtemp(tmpl);
    auto store = queue::OpenDatabase(dir_ + "/data", "");
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
    server_.Store = store_.get();
    server_.Token = kToken;
    auto handler = server_.Handler();
    ASSERT_TRUE(handler) << handler.error().message();
    handler_ = *handler;
  }
  void TearDown() override {
    // Runs even when SetUp failed, so the store may be missing. It is closed before its files are
    // deleted.
    if (store_) (void)store_->Close();
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  std::string dir_;
  // Declared before server_, which keeps a bare pointer to it, so the store is destroyed after the
  // server.
  std::unique_ptr<queue::Store> store_;
  Server server_;
  http::Handler handler_;
};

}  // namespace zivudez::server
