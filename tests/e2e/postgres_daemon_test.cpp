// zivudezd on PostgreSQL: the DSN file, and the instance lock that keeps a
// second daemon off the same database.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "tests/e2e/daemon_process.h"
#include "tests/peers/postgres.h"
#include "tests/support/build_paths.h"

namespace zivudez::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kBinary = std::string(ZIVUDEZ_BINARY_DIR) + "/bin/zivudezd";

std::vector<std::string> Env() { return {"ZIVUDEZ_TOKEN=" + std::string(32, 'p'), "PATH=/usr/bin:/bin"}; }

std::string WriteDSN(const std::string& dir, const std::string& dsn, mode_t mode) {
  std::string path = dir + "/pg.dsn";
  std::ofstream(path) << "\n" << dsn << "\n";
  ::chmod(path.c_str(), mode);
  return path;
}

std::vector<std::string> Args(const std::string& data, const std::string& dsn_file) {
  return {"-preload-ppds=false", "-listen", "127.0.0.1:0", "-data", data, "-postgres-dsn-file", dsn_file};
}

TEST(DaemonPostgres, RunsOnPostgresAndHoldsTheInstanceLock) {
  peers::Postgres* pg = nullptr;
  ZIVUDEZ_REQUIRE_POSTGRES(pg);
  TempDir dir;
  std::string dsn = WriteDSN(dir.path, pg->VerifiedDSN(pg->NewDatabase()), 0600);

  ChildProcess first;
  ASSERT_TRUE(first.Start(kBinary, Args(dir.path + "/a", dsn), Env()));
  ASSERT_TRUE(first.WaitForOutput("Zivudez listening")) << first.Output();
  // The scan store lives in the same database; its directory has no SQLite file.
  struct stat scans {};
  ASSERT_EQ(::stat((dir.path + "/a/scans").c_str(), &scans), 0);
  EXPECT_EQ(scans.st_mode & 0777, 0700u);
  EXPECT_NE(::access((dir.path + "/a/scans/scans.db").c_str(), F_OK), 0);

  // Another data directory, the same database: refused by the instance lock.
  ChildProcess second;
  ASSERT_TRUE(second.Start(kBinary, Args(dir.path + "/b", dsn), Env()));
  EXPECT_EQ(second.Wait(30s), 1);
  EXPECT_NE(second.Output().find("PostgreSQL installation is already in use"), std::string::npos) << second.Output();

  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(20s), 0) << first.Output();

  ChildProcess third;
  ASSERT_TRUE(third.Start(kBinary, Args(dir.path + "/b", dsn), Env()));
  EXPECT_TRUE(third.WaitForOutput("Zivudez listening")) << third.Output();
  third.Signal(SIGTERM);
  EXPECT_EQ(third.Wait(20s), 0) << third.Output();
}

TEST(DaemonPostgres, DSNFileMustBePrivate) {
  TempDir dir;
  std::string dsn = WriteDSN(dir.path, "host=127.0.0.1 dbname=x", 0640);
  ChildProcess p;
  ASSERT_TRUE(p.Start(kBinary, Args(dir.path + "/a", dsn), Env()));
  EXPECT_EQ(p.Wait(20s), 1);
  EXPECT_NE(p.Output().find("PostgreSQL DSN file must be a regular private file (0600), at most 64 KiB"),
            std::string::npos)
      << p.Output();
}

}  // namespace
}  // namespace zivudez::e2e
