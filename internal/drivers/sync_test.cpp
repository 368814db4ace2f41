// The OpenPrinting sync against a local HTTPS server with a test CA.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "internal/drivers/catalog.h"
#include "internal/drivers/testing.h"
#include "platform/archive/testing.h"
#include "platform/base/ids.h"
#include "platform/net/dial.h"
#include "platform/net/tls.h"
#include "tests/peers/tls_ca.h"

namespace zivudez::drivers {
namespace {

namespace at = archive::testing;

using testing::Answer;
using testing::HTTPSServer;

// Holds a single PPD, which is why a successful sync is expected to count exactly one.
std::string Archive() {
  return at::Gzip(at::Tar({at::File("db/a.ppd", "*PPD-Adobe: \"4.3\"\n*Manufacturer: \"HP\"\n*NickName: \"HP One\"\n")},
                          "pax global comment"));
}

// Waits (with a deadline) for the sync task to finish.
Status Settled(const Catalog& c) {
  // If the deadline passes, the last status is returned with `syncing` still set, so a stuck sync
  // shows up in the caller's checks instead of hanging the test.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  Status st = c.Status();
  while (st.syncing && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    st = c.Status();
  }
  return st;
}

// tmp_ is declared before server_ and so destroyed after it: the server's thread has stopped
// before the directory with its certificate files goes.
class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<HTTPSServer>(tmp_.path());
    ASSERT_TRUE(server_->error().empty()) << server_->error();
  }
  // Each call opens the same ppds directory, so catalogues opened one after another in a test
  // share what is on disk. Returns null when opening fails, after recording the failure.
  std::unique_ptr<Catalog> OpenAt(const std::string& path) {
    SyncOptions sync;
    sync.url = server_->URL(path);
    sync.ca_files = {server_->ca_file()};
    sync.timeout = std::chrono::seconds(30);
    auto c = Open(tmp_.File("ppds"), sync);
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : nullptr;
  }

  peers::TempDir tmp_;
  std::unique_ptr<HTTPSServer> server_;
};

TEST_F(SyncTest, DownloadsAndImportsOnceAtATime) {
  std::string archive = Archive();
  // The last field holds the body back until Release, which keeps the sync running while the
  // checks below look at it.
  server_->Route("/master", {200, "", archive, true});
  auto c = OpenAt("/master");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->StartSync(base::Background()));
  EXPECT_TRUE(c->Status().syncing);
  EXPECT_FALSE(c->StartSync(base::Background()));
  server_->Release();
  Status st = Settled(*c);
  EXPECT_FALSE(st.syncing);
  EXPECT_EQ(st.error, "");
  EXPECT_EQ(st.count, 1);
  EXPECT_EQ(st.sha256, base::SHA256Hex(archive));
  EXPECT_EQ(st.source, server_->URL("/master"));
  // One request in all: the refused second start did not reach the server.
  EXPECT_EQ(server_->requests(), 1);
  // The downloaded archive stays in the catalogue's directory under a name made from its digest.
  EXPECT_TRUE(std::filesystem::exists(tmp_.File("ppds/source-" + st.sha256 + ".tar.gz")));
}

TEST_F(SyncTest, FailuresBecomeTheStatusError) {
  server_->Route("/archive", {200, "", Archive(), false});
  server_->Route("/to-http", {302, server_->PlainURL("/archive"), "", false});
  server_->Route("/to-https", {301, server_->URL("/archive"), "", false});
  server_->Route("/junk", {200, "", "not a gzip stream", false});
  struct Case {
    const char* path;
    const char* error;  // "" for success
  };
  // The order matters. The cases share one directory, and the successful one comes last, so the
  // failing ones can expect a count of 0.
  for (const Case& cs : {Case{"/missing", "OpenPrinting returned HTTP 404"},
                         Case{"/to-http", "could not download OpenPrinting archive; retry later"},
                         Case{"/junk", "gzip: invalid header"}, Case{"/to-https", ""}}) {
    SCOPED_TRACE(cs.path);
    auto c = OpenAt(cs.path);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->StartSync(base::Background()));
    Status st = Settled(*c);
    EXPECT_EQ(st.error, cs.error);
    EXPECT_EQ(st.count, *cs.error ? 0 : 1);
    // No file whose name begins with a dot may be left in the directory, whether the sync failed
    // or succeeded.
    for (const auto& e : std::filesystem::directory_iterator(tmp_.File("ppds")))
      EXPECT_NE(e.path().filename().string()[0], '.');
  }
}

TEST_F(SyncTest, UntrustedServerAndCancelledContext) {
  server_->Route("/archive", {200, "", Archive(), true});
  SyncOptions sync;
  sync.url = server_->URL("/archive");  // the test CA is not trusted here
  auto c = Open(tmp_.File("other"), sync);
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->StartSync(base::Background()));
  EXPECT_EQ(Settled(**c).error, "could not download OpenPrinting archive; retry later");

  // A sync cut off by its context mid-body reports the failure too, and a
  // new sync clears the error when it starts.
  auto trusted = OpenAt("/archive");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The server is still holding the body, so this sync cannot have finished before the
  // cancellation.
  ASSERT_TRUE(trusted->StartSync(ctx));
  cancel();
  Status st = Settled(*trusted);
  EXPECT_FALSE(st.error.empty());
  EXPECT_EQ(st.count, 0);
  // Lets the server thread leave the answer it may still be holding. It serves one connection at a
  // time, so the next sync could not be answered otherwise; its body is then sent without a hold.
  server_->Release();
  ASSERT_TRUE(trusted->StartSync(base::Background()));
  EXPECT_EQ(trusted->Status().error, "");
  EXPECT_EQ(Settled(*trusted).error, "");
}

}  // namespace
}  // namespace zivudez::drivers
