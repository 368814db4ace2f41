// A front end on a fresh SQLite job store with its handler built, for the
// front end's tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "internal/queue/store.h"
#include "internal/server/server.h"

namespace zivudez::server {

class FrontEndTest : public ::testing::Test {
 public:
  static inline const std::string kToken = std::string(40, 't');

 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zivudez-server-XXXXXX";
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
    if (store_) (void)store_->Close();
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  std::string dir_;
  std::unique_ptr<queue::Store> store_;
  Server server_;
  http::Handler handler_;
};

}  // namespace zivudez::server
