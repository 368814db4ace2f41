// The scripted eSCL scanner checked by a real eSCL client: scanimage with
// the sane-airscan backend completes a one-page PNG scan from it, and the
// scan settings it posts carry the namespaces the scan engine writes.
#include "tests/peers/fake_escl.h"

#include <fstream>

#include <gtest/gtest.h>

#include "internal/scanning/scanning.h"
#include "platform/base/files.h"
#include "tests/peers/tls_ca.h"

namespace zivudez::peers {
namespace {

using namespace std::chrono_literals;

TEST(FakeEsclTest, ScanimageCompletesAPNGScan) {
  ZV_REQUIRE_PROGRAM("scanimage");
  auto fake = FakeEscl::Start();
  ASSERT_TRUE(fake);
  const std::string png = FakeEscl::TestPNG(64, 48);
  (*fake)->Plan({.pages = {EsclPage{200, png, 0, false, "image/png"}}});

  TempDir dir;
  std::ofstream(dir.File("dll.conf")) << "airscan\n";
  std::ofstream(dir.File("airscan.conf")) << "[devices]\n\"Scripted\" = " << (*fake)->Uri() << ", eSCL\n"
                                          << "[options]\ndiscovery = disable\n";
  const std::string out = dir.File("scan.png");
  auto run = RunProgram({"env", "-i", "PATH=/usr/bin:/bin", "SANE_CONFIG_DIR=" + dir.path(), "HOME=" + dir.path(),
                         "sh", "-c",
                         "scanimage -d 'airscan:e0:Scripted' --format=png --mode Color --resolution 75 > '" + out +
                             "'"},
                        "", 120s);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->status, 0) << run->output;
  auto image = base::ReadFile(out, 1 << 24);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));

  // The client's own settings request names the namespaces ours does.
  std::string posted;
  for (const EsclRequest& r : (*fake)->Requests())
    if (r.method == "POST") posted = r.body;
  ASSERT_FALSE(posted.empty());
  const std::string ours = scanning::scanSettings({"", "", "Platen", 300, "image/jpeg"});
  for (const char* ns : {"http://schemas.hp.com/imaging/escl/2011/05/03", "http://www.pwg.org/schemas/2010/12/sm"}) {
    EXPECT_NE(posted.find(ns), std::string::npos) << posted;
    EXPECT_NE(ours.find(ns), std::string::npos);
  }
  EXPECT_GE((*fake)->Count("GET", "/NextDocument"), 1u);
}

}  // namespace
}  // namespace zivudez::peers
