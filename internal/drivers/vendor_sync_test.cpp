// The Katusha and Sindoh downloads against a local HTTPS server with a
// test CA, the vendor host names resolved to 127.0.0.1 by a fixed table.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/drivers/catalog.h"
#include "internal/drivers/testing.h"
#include "platform/base/ids.h"

namespace zivudez::drivers {
namespace {

namespace at = archive::testing;
namespace fs = std::filesystem;
using testing::Answer;
using testing::HTTPSServer;
using testing::PPDText;

// Drives both vendor syncs from start to final status over real TLS connections. The fixture
// starts the server, points the vendor hosts at it and pins the digest of a small Katusha archive
// it builds itself. Each test adds routes and finishes changing sync_ before it opens a catalogue,
// then starts a sync and polls the status until the background task ends. Results are read from
// the status error, the profile count, the server's request count and the files left in the
// catalogue directory.
constexpr const char* kKatushaPath = "/storage/filemanager/downloads/Katusha%20Devices/Unidrv/installer.zip";

// Waits (with a deadline past the sync's own) until `syncing` turns false.
template <class F>
VendorStatus Settled(F status) {
  // Ten minutes against the five of the vendor timeout, so a stuck sync should report its own
  // error first. If the deadline does pass, the last status is returned with `syncing` still true.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  VendorStatus st = status();
  while (st.syncing && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    st = status();
  }
  return st;
}

// Built to pass each filter of the import: the directory has a slash before CUPS1.2, the language
// line is present and the maker is Sindoh. Different models give different profiles.
std::string SindohZip(std::string_view model) {
  return at::Zip({at::File("x/CUPS1.2/EN/" + std::string(model) + ".ppd",
                           PPDText("Sindoh", model, "*LanguageVersion: English\n"))});
}

class VendorSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The certificate and the resolver below must cover the same names. other.test is in both, so
    // a redirect to it can fail only by the redirect rule and not by DNS or TLS.
    server_ = std::make_unique<HTTPSServer>(tmp_.path(),
                                            std::vector<std::string>{"www.katusha.test", "katusha.test", "other.test",
                                                                     "www.sindoh.test"});
    ASSERT_TRUE(server_->error().empty()) << server_->error();
    auto resolver = std::make_shared<net::StaticResolver>();
    for (const char* host : {"www.katusha.test", "katusha.test", "other.test", "www.sindoh.test"})
      resolver->Add(host, {"127.0.0.1"});
    sync_.resolver = resolver;
    sync_.ca_files = {server_->ca_file()};
    // Limits no test means to reach: a loaded machine can take more than
    // half a minute for the 64 MiB of the oversized archive.
    sync_.vendor_timeout = std::chrono::minutes(5);
    sync_.sindoh_request_timeout = std::chrono::minutes(5);
    // The URLs contain the server's port, so they can be built only once it is running.
    sync_.katusha.url = server_->URL(kKatushaPath, "www.katusha.test");
    sync_.sindoh.host = "www.sindoh.test:" + server_->port();
    auto deb = testing::Deb(tmp_.path(), {at::File("usr/share/ppd/a.ppd", PPDText("Katusha", "A"))});
    ASSERT_TRUE(deb) << deb.error().message();
    // The import picks up members that start with "packages/katusha-" and end in ".deb", so this
    // name has to keep that shape.
    katusha_zip_ = testing::KatushaZip({{"packages/katusha-mfp-driver-universal-amd64.deb", *deb}});
    sync_.katusha.sha256 = base::SHA256Hex(katusha_zip_);
  }
  // Uses EXPECT because gtest's ASSERT macros need a function returning void. On failure the
  // caller gets null.
  std::unique_ptr<Catalog> OpenDir(const std::string& name) {
    auto c = Open(tmp_.File(name), sync_);
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : nullptr;
  }
  std::string SindohURL(const std::string& path) { return server_->URL(path, "www.sindoh.test"); }

  // Declared first and so destroyed last, after the server that was given its path.
  peers::TempDir tmp_;
  std::unique_ptr<HTTPSServer> server_;
  SyncOptions sync_;
  std::string katusha_zip_;
};

TEST_F(VendorSyncTest, KatushaDownloadsOnceAtATime) {
  // Goes from the www host to its parent domain, the one change of host the Katusha sync allows.
  server_->Route("/start", {302, server_->URL(kKatushaPath, "katusha.test"), ""});
  // The last field holds the body back until Release(). Without it the sync could finish before
  // the checks for `syncing` and the refused second start.
  server_->Route(kKatushaPath, {200, "", katusha_zip_, true});
  sync_.katusha.url = server_->URL("/start", "www.katusha.test");
  auto c = OpenDir("ppds");
  ASSERT_TRUE(c->StartKatushaSync(base::Background()));
  EXPECT_TRUE(c->KatushaStatus().syncing);
  EXPECT_FALSE(c->StartKatushaSync(base::Background()));
  server_->Release();
  VendorStatus st = Settled([&] { return c->KatushaStatus(); });
  EXPECT_EQ(st.error, "");
  EXPECT_EQ(st.count, 1);
  EXPECT_TRUE(fs::exists(tmp_.File("ppds/katusha-source-" + sync_.katusha.sha256 + ".zip")));
}

TEST_F(VendorSyncTest, KatushaFailuresBecomeTheError) {
  server_->Route("/to-http", {302, server_->PlainURL(kKatushaPath), ""});
  server_->Route("/to-other", {302, server_->URL(kKatushaPath, "other.test"), ""});
  // One extra byte changes the digest while the size stays far below the cap, so the digest check
  // is what fails.
  server_->Route("/changed", {200, "", katusha_zip_ + "x"});
  // One byte more than the 64 MiB cap, the smallest body that is too large.
  server_->Route("/huge", {200, "", std::string((size_t{64} << 20) + 1, 'z')});
  struct Case {
    const char* path;
    const char* error;
    // Set for the redirect cases, where the status text need only contain the message from the
    // redirect check.
    bool contains = false;
  };
  for (const Case& cs : {Case{"/missing", "vendor download failed"},
                         Case{"/to-http", "unexpected vendor redirect", true},
                         Case{"/to-other", "unexpected vendor redirect", true},
                         Case{"/changed", "контрольная сумма пакета Катюша изменилась; требуется проверка новой версии"},
                         Case{"/huge", "vendor archive too large"}}) {
    SCOPED_TRACE(cs.path);
    sync_.katusha.url = server_->URL(cs.path, "www.katusha.test");
    // The path starts with a slash, so each case gets its own directory, such as "ppds/missing",
    // and a count of 0 cannot be affected by another case.
    auto c = OpenDir(std::string("ppds") + cs.path);
    ASSERT_TRUE(c->StartKatushaSync(base::Background()));
    VendorStatus st = Settled([&] { return c->KatushaStatus(); });
    if (cs.contains)
      EXPECT_NE(st.error.find(cs.error), std::string::npos) << st.error;
    else
      EXPECT_EQ(st.error, cs.error);
    EXPECT_EQ(st.count, 0);
  }
}

TEST_F(VendorSyncTest, SindohDownloadsThenUsesItsCache) {
  std::string one = SindohZip("One"), two = SindohZip("Two");
  sync_.sindoh.manifest = testing::SindohManifest(sync_.sindoh.host, {{"one.zip", one}, {"two.zip", two}});
  // The second archive sits behind five redirects.
  server_->Route("/hubfs/site/driver/one.zip", {200, "", one});
  // Step 0 sends two.zip to /hop1 and step 4 sends /hop4 to /hop5, which makes five redirects, the
  // most the sync follows.
  for (int i = 0; i < 5; ++i)
    server_->Route(i == 0 ? "/hubfs/site/driver/two.zip" : "/hop" + std::to_string(i),
                   {302, SindohURL("/hop" + std::to_string(i + 1)), ""});
  server_->Route("/hop5", {200, "", two});
  auto c = OpenDir("ppds");
  ASSERT_TRUE(c->StartSindohSync(base::Background()));
  VendorStatus st = Settled([&] { return c->SindohStatus(); });
  EXPECT_EQ(st.error, "");
  EXPECT_EQ(st.count, 2);
  int requests = server_->requests();
  // One request for one.zip, five redirects for two.zip and one for its final answer: 1 + 5 + 1 =
  // 7.
  EXPECT_EQ(requests, 7);

  // Everything is cached now: a second sync sends nothing.
  ASSERT_TRUE(c->StartSindohSync(base::Background()));
  st = Settled([&] { return c->SindohStatus(); });
  EXPECT_EQ(st.error, "");
  EXPECT_EQ(st.count, 2);
  EXPECT_EQ(server_->requests(), requests);

  // A cached archive that no longer matches is refused where it lies and
  // not downloaded again.
  std::ofstream(tmp_.File("ppds/sindoh-source-" + base::SHA256Hex(one) + ".zip")) << "tampered";
  // The altered file belongs to the first manifest entry, so the sync stops there and does not
  // reach the second archive.
  ASSERT_TRUE(c->StartSindohSync(base::Background()));
  EXPECT_EQ(Settled([&] { return c->SindohStatus(); }).error,
            "контрольная сумма пакета Sindoh не подтверждена; требуется проверка новой версии");
  EXPECT_EQ(server_->requests(), requests);
}

TEST_F(VendorSyncTest, SindohFailuresBecomeTheError) {
  std::string one = SindohZip("One");
  // A chain from /r0 to /r6. Its end serves a valid archive, so only the redirect limit can make
  // the download fail.
  for (int i = 0; i < 6; ++i) server_->Route("/r" + std::to_string(i), {302, SindohURL("/r" + std::to_string(i + 1)), ""});
  server_->Route("/r6", {200, "", one});
  server_->Route("/to-other", {302, server_->URL("/r6", "other.test"), ""});
  // Written by hand because SindohManifest takes no URL path, and these cases need to choose one.
  auto entry = [&](const std::string& path) {
    return "[{\"name\":\"one.zip\",\"url\":\"https://" + sync_.sindoh.host + path + "\",\"sha256\":\"" +
           base::SHA256Hex(one) + "\"}]";
  };
  // The download message names the host without its port.
  std::string unreachable = "не удалось скачать пакет Sindoh; проверьте доступ к www.sindoh.test";
  struct Case {
    std::string manifest;
    std::string error;
  };
  // The second case, an empty list, passes the check for pinned digests and is then refused by the
  // manifest validation, before any request.
  for (const Case& cs : {Case{entry("/hubfs/site/driver/missing.zip"), "сервер Sindoh не отдал пакет драйвера"},
                         Case{"[]", "invalid Sindoh source manifest"}}) {
    SCOPED_TRACE(cs.manifest);
    sync_.sindoh.manifest = cs.manifest;
    // A new directory for each case, so no cached archive can stand in for the download.
    auto c = OpenDir("ppds-" + base::RandomHex(4).value());
    ASSERT_TRUE(c->StartSindohSync(base::Background()));
    VendorStatus st = Settled([&] { return c->SindohStatus(); });
    EXPECT_EQ(st.error, cs.error);
  }
  // Six redirects, or one to another host, fail the download.
  for (const char* start : {"/r0", "/to-other"}) {
    SCOPED_TRACE(start);
    // This redirect counts as well. From /r0 the fifth one leads to /r4, and the sixth, to /r5, is
    // refused.
    server_->Route("/hubfs/site/driver/one.zip", {302, SindohURL(start), ""});
    sync_.sindoh.manifest = entry("/hubfs/site/driver/one.zip");
    auto c = OpenDir("ppds-" + base::RandomHex(4).value());
    ASSERT_TRUE(c->StartSindohSync(base::Background()));
    // Both refusals end in the message about access to the host, since no final response ever
    // arrived.
    EXPECT_EQ(Settled([&] { return c->SindohStatus(); }).error, unreachable);
  }
}

// A source whose digest the build did not set downloads nothing and says
// why; one Sindoh archive without its digest is enough.
TEST_F(VendorSyncTest, UnpinnedSourcesDownloadNothing) {
  std::string one = SindohZip("One");
  // Both routes would serve good archives, so the request count of 0 below comes from the missing
  // digests.
  server_->Route(kKatushaPath, {200, "", katusha_zip_});
  server_->Route("/hubfs/site/driver/one.zip", {200, "", one});
  sync_.katusha.sha256 = "";
  // Both entries carry the same bytes, and only the second loses its digest. That leaves one entry
  // pinned and still blocks the whole source.
  auto manifest = base::ParseJSON(testing::SindohManifest(sync_.sindoh.host, {{"one.zip", one}, {"two.zip", one}}));
  ASSERT_TRUE(manifest);
  (*manifest)[1]["sha256"] = "";
  sync_.sindoh.manifest = base::EncodeJSONCompact(*manifest);
  auto c = OpenDir("ppds");
  const std::string unpinned = "pinned digest not set in this build";
  EXPECT_EQ(c->SindohStatus().sha256, "");

  ASSERT_TRUE(c->StartKatushaSync(base::Background()));
  ASSERT_TRUE(c->StartSindohSync(base::Background()));
  for (const VendorStatus& st : {Settled([&] { return c->KatushaStatus(); }),
                                 Settled([&] { return c->SindohStatus(); })}) {
    EXPECT_EQ(st.error, unpinned);
    EXPECT_EQ(st.count, 0);
  }
  EXPECT_EQ(server_->requests(), 0);
  // Direct imports refuse too, even though the digest of `one` is still in the first manifest
  // entry: the pin check comes before any comparison.
  EXPECT_TRUE(base::Is(c->ImportKatusha(katusha_zip_).error(), ErrNotPinned));
  EXPECT_TRUE(base::Is(c->ImportSindoh(one).error(), ErrNotPinned));
  // Neither the syncs nor the imports left a package directory, a PPD or a stored archive behind.
  EXPECT_TRUE(fs::is_empty(tmp_.File("ppds")));
}

}  // namespace
}  // namespace zivudez::drivers
