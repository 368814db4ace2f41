// The catalogue preloads at start in a network namespace without any way
// out: all three imports fail, and the daemon starts and stops as usual.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "tests/e2e/daemon_process.h"
#include "tests/support/build_paths.h"
#include "tests/support/skip.h"

namespace zivudez::e2e {
namespace {

const std::string kBinary = std::string(ZIVUDEZ_BINARY_DIR) + "/bin/zivudezd";

TEST(Preload, FailedImportsDoNotStopTheStart) {
  for (const char* tool : {"/usr/bin/unshare", "/usr/sbin/ip", "/bin/sh"}) ZV_REQUIRE_PROGRAM(tool);
  ZV_REQUIRE_ROOT("a network namespace");
  TempDir dir;
  ChildProcess p;
  // The daemon runs in a namespace of its own with only loopback up, so
  // nothing it sends leaves this machine.
  ASSERT_TRUE(p.Start("/usr/bin/unshare",
                      {"--net", "--", "/bin/sh", "-c", "/usr/sbin/ip link set lo up && exec \"$0\" \"$@\"", kBinary,
                       "-listen", "127.0.0.1:0", "-data", dir.path},
                      {"ZIVUDEZ_TOKEN=preload-test-token-0123456789abcdef0123", "PATH=/usr/bin:/bin"}));
  ASSERT_TRUE(p.WaitForOutput("Zivudez listening")) << p.Output();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
  EXPECT_EQ(p.Output().find("zivudezd stopped"), std::string::npos) << p.Output();
  for (const auto& e : std::filesystem::directory_iterator(dir.path + "/ppds"))
    EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
}

}  // namespace
}  // namespace zivudez::e2e
