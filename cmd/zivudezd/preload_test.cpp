// The catalogue preload at start, against a local stand-in of the three
// download hosts: a fresh catalogue starts all three imports, a start after
// they succeeded starts none, and a start after one failed retries only it.
#include <gtest/gtest.h>

#include "cmd/zivudezd/wiring.h"
#include "internal/drivers/catalog.h"
#include "internal/drivers/testing.h"
#include "platform/archive/testing.h"
#include "platform/base/ids.h"
#include "platform/net/dial.h"
#include "tests/peers/tls_ca.h"

namespace zivudez::daemon {
namespace {

namespace at = archive::testing;
using drivers::testing::HTTPSServer;
using drivers::testing::PPDText;

constexpr const char* kOpenPrinting = "/openprinting/master.tar.gz";
constexpr const char* kKatusha = "/katusha/installer.zip";
constexpr const char* kSindoh = "/hubfs/site/driver/one.zip";

class Preload : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<HTTPSServer>(tmp_.path(), std::vector<std::string>{"www.katusha.test", "www.sindoh.test"});
    ASSERT_TRUE(server_->error().empty()) << server_->error();
    auto resolver = std::make_shared<net::StaticResolver>();
    for (const char* host : {"www.katusha.test", "www.sindoh.test"}) resolver->Add(host, {"127.0.0.1"});
    sync_.resolver = resolver;
    sync_.ca_files = {server_->ca_file()};
    sync_.timeout = sync_.vendor_timeout = sync_.sindoh_request_timeout = std::chrono::seconds(30);

    sync_.url = server_->URL(kOpenPrinting);
    server_->Route(kOpenPrinting, {200, "", at::Gzip(at::Tar({at::File("db/a.ppd", PPDText("HP", "One"))}))});

    auto deb = drivers::testing::Deb(tmp_.path(), {at::File("usr/share/ppd/k.ppd", PPDText("Katusha", "K"))});
    ASSERT_TRUE(deb) << deb.error().message();
    katusha_ = drivers::testing::KatushaZip({{"packages/katusha-mfp-driver-universal-amd64.deb", *deb}});
    sync_.katusha.url = server_->URL(kKatusha, "www.katusha.test");
    sync_.katusha.sha256 = base::SHA256Hex(katusha_);

    const std::string sindoh =
        at::Zip({at::File("x/CUPS1.2/EN/S.ppd", PPDText("Sindoh", "S", "*LanguageVersion: English\n"))});
    sync_.sindoh.host = "www.sindoh.test:" + server_->port();
    sync_.sindoh.manifest = drivers::testing::SindohManifest(sync_.sindoh.host, {{"one.zip", sindoh}});
    server_->Route(kSindoh, {200, "", sindoh});
  }

  // The catalogue as a start finds it, after its preload's imports ended.
  std::unique_ptr<drivers::Catalog> Start() {
    auto catalog = drivers::Open(tmp_.File("ppds"), sync_);
    EXPECT_TRUE(catalog) << catalog.error().message();
    if (!catalog) return nullptr;
    StartPreload(**catalog, base::Background());
    (*catalog)->Wait();
    return std::move(*catalog);
  }
  std::vector<int> Requests() {
    return {server_->requests(kOpenPrinting), server_->requests(kSindoh), server_->requests(kKatusha)};
  }

  peers::TempDir tmp_;
  std::unique_ptr<HTTPSServer> server_;
  drivers::SyncOptions sync_;
  std::string katusha_;
};

TEST_F(Preload, StartsEachImportUntilItHasSucceeded) {
  // A fresh catalogue: all three; Katusha's host has nothing yet.
  auto first = Start();
  ASSERT_TRUE(first);
  EXPECT_EQ(Requests(), (std::vector<int>{1, 1, 1}));
  EXPECT_FALSE(first->Status().sha256.empty()) << first->Status().error;
  EXPECT_EQ(first->SindohStatus().count, 1) << first->SindohStatus().error;
  EXPECT_EQ(first->KatushaStatus().count, 0);
  first.reset();

  // The next start retries only the import that brought nothing.
  server_->Route(kKatusha, {200, "", katusha_});
  auto second = Start();
  ASSERT_TRUE(second);
  EXPECT_EQ(Requests(), (std::vector<int>{1, 1, 2}));
  EXPECT_EQ(second->KatushaStatus().count, 1) << second->KatushaStatus().error;
  second.reset();

  // After all three succeeded a start fetches nothing.
  auto third = Start();
  ASSERT_TRUE(third);
  EXPECT_EQ(Requests(), (std::vector<int>{1, 1, 2}));
}

// A build without the vendor digests starts only the OpenPrinting
// download; both vendor sources say why they have nothing.
TEST_F(Preload, FetchesNoVendorArchiveWithoutItsDigest) {
  server_->Route(kKatusha, {200, "", katusha_});
  sync_.katusha.sha256 = "";
  auto manifest = base::ParseJSON(sync_.sindoh.manifest);
  ASSERT_TRUE(manifest);
  for (auto& archive : *manifest) archive["sha256"] = "";
  sync_.sindoh.manifest = base::EncodeJSONCompact(*manifest);
  auto catalog = Start();
  ASSERT_TRUE(catalog);
  EXPECT_EQ(Requests(), (std::vector<int>{1, 0, 0}));
  EXPECT_EQ(catalog->KatushaStatus().error, "pinned digest not set in this build");
  EXPECT_EQ(catalog->SindohStatus().error, "pinned digest not set in this build");
}

}  // namespace
}  // namespace zivudez::daemon
