// zivudezd's start-up order, on SQLite and on PostgreSQL: a fault planted
// at any service's file ends the start with that service's text, after
// every earlier service made its file and before any later one did, and
// leaves nothing locked for the next start.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "tests/e2e/daemon_process.h"
#include "tests/peers/postgres.h"

namespace zivudez::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kBinary = std::string(ZIVUDEZ_BINARY_DIR) + "/bin/zivudezd";
const std::string kToken(40, 's');

std::vector<std::string> Env(const std::string& token = kToken) {
  return {"ZIVUDEZ_TOKEN=" + token, "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

void WriteFile(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

// The files of the data directory in the order the start makes them; the
// job store's own file only on SQLite.
std::vector<std::string> StartFiles(bool postgres) {
  std::vector<std::string> files = {"daemon.lock"};
  if (!postgres) files.push_back("queue.db");
  for (const char* f : {"spool", "ppds", "scans", "scan-incoming", "followme.key", "smtp.key", "watermarks", "prepared",
                        "smb.key", "monitoring.key"})
    files.push_back(f);
  return files;
}

// A daemon's output that shows neither an abort nor a sanitizer's report.
void ExpectCleanEnd(const std::string& out) {
  for (const char* bad : {"Sanitizer", "runtime error", "terminate called", "Aborted"})
    EXPECT_EQ(out.find(bad), std::string::npos) << bad << " in\n" << out;
}

class StartOrder : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      peers::Postgres* pg = nullptr;
      ZIVUDEZ_REQUIRE_POSTGRES(pg);
      pg_ = pg;
    }
  }
  // Arguments for a daemon on `data`; on PostgreSQL each data directory
  // gets a database of its own.
  std::vector<std::string> Args(const std::string& data) {
    std::vector<std::string> args = {"-preload-ppds=false", "-listen", "127.0.0.1:0", "-data", data};
    if (pg_) {
      const std::string dsn = data + ".dsn";
      WriteFile(dsn, pg_->VerifiedDSN(pg_->NewDatabase()) + "\n", 0600);
      args.insert(args.end(), {"-postgres-dsn-file", dsn});
    }
    return args;
  }

  peers::Postgres* pg_ = nullptr;
  TempDir dir_;
};

TEST_P(StartOrder, AFaultAtEachStepEndsTheStartThere) {
  const std::vector<std::string> files = StartFiles(GetParam());
  const auto plain = [](const std::string& path) { WriteFile(path, "", 0600); };
  const auto key = [](size_t size, mode_t mode) {
    return [size, mode](const std::string& path) { WriteFile(path, std::string(size, 'k'), mode); };
  };
  const struct {
    const char* file;
    std::function<void(const std::string&)> plant;
    std::string error;
  } faults[] = {
      {"ppds", plain, "/ppds: not a directory"},
      {"scans", plain, "/scans: not a directory"},
      {"scan-incoming", plain, "/scan-incoming: not a directory"},
      {"followme.key", key(32, 0644), "Follow Me key requires private permissions"},
      {"smtp.key", key(32, 0644), "SMTP key requires private permissions"},
      {"watermarks", plain, "/watermarks: not a directory"},
      {"prepared", plain, "/prepared: not a directory"},
      {"smb.key", key(32, 0644), "SMB key must be a private regular 32-byte file"},
      {"monitoring.key", key(31, 0600), "monitoring key requires 32 bytes and private permissions"},
  };
  int n = 0;
  for (const auto& f : faults) {
    SCOPED_TRACE(f.file);
    const std::string data = dir_.path + "/d" + std::to_string(n++);
    ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
    f.plant(data + "/" + f.file);
    const std::vector<std::string> args = Args(data);
    ChildProcess p;
    ASSERT_TRUE(p.Start(kBinary, args, Env()));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(p.Wait(30s), 1) << p.Output();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
    const std::string out = p.Output();
    EXPECT_NE(out.find("zivudezd stopped"), std::string::npos) << out;
    EXPECT_NE(out.find(f.error), std::string::npos) << out;
    EXPECT_EQ(out.find("Zivudez listening"), std::string::npos) << out;
    ExpectCleanEnd(out);
    bool earlier = true;
    for (const std::string& file : files) {
      if (file == f.file) {
        earlier = false;
        continue;
      }
      EXPECT_EQ(Exists(data + "/" + file), earlier) << file;
    }

    // With the fault gone the next start on the same directory (and
    // database) succeeds: nothing is left locked.
    ASSERT_EQ(::unlink((data + "/" + f.file).c_str()), 0);
    ChildProcess next;
    ASSERT_TRUE(next.Start(kBinary, args, Env()));
    ExpectStartOutcome(next, nullptr);
    ExpectCleanEnd(next.Output());
  }
}

// The gateway is checked after every service was built: all their files
// are there, its socket is not. The directory configuration loads, but
// names no service account (no password file).
TEST_P(StartOrder, GatewayWithoutDirectoryBindEndsTheStartLast) {
  const std::string data = dir_.path + "/data";
  const std::string domain = dir_.path + "/domain.json";
  WriteFile(domain,
            R"({"url": "ldaps://dc1.zivtest.lan", "domain": "zivtest.lan", "base_dn": "DC=zivtest,DC=lan",
                "allowed_group_dn": "CN=zivudez-users,CN=Users,DC=zivtest,DC=lan"})",
            0600);
  const std::string socket_dir = dir_.path + "/sock";
  ASSERT_EQ(::mkdir(socket_dir.c_str(), 0755), 0);
  const std::string gateway = dir_.path + "/samba.json";
  WriteFile(gateway,
            R"({"socket": ")" + socket_dir + R"(/submit.sock", "socket_gid": 0, "users": {"61001": "bob@zivtest.lan"}})",
            0600);
  std::vector<std::string> args = Args(data);
  args.insert(args.end(), {"-domain-config", domain, "-samba-config", gateway});
  ChildProcess p;
  ASSERT_TRUE(p.Start(kBinary, args, Env()));
  EXPECT_EQ(p.Wait(30s), 1) << p.Output();
  const std::string out = p.Output();
  EXPECT_NE(out.find("zivudezd stopped"), std::string::npos) << out;
  EXPECT_NE(out.find("Samba gateway requires domain configuration with directory bind"), std::string::npos) << out;
  ExpectCleanEnd(out);
  for (const std::string& file : StartFiles(GetParam())) EXPECT_TRUE(Exists(data + "/" + file)) << file;
  EXPECT_FALSE(Exists(socket_dir + "/submit.sock"));

  // The early checks come before the token's: a bad domain configuration
  // with a short token reports the configuration.
  WriteFile(domain, R"({"url": "ldaps://dc1.zivtest.lan/", "domain": "zivtest.lan"})", 0600);
  ChildProcess early;
  ASSERT_TRUE(early.Start(kBinary, {"-preload-ppds=false", "-data", data, "-domain-config", domain},
                          Env(std::string(31, 's'))));
  EXPECT_EQ(early.Wait(30s), 1) << early.Output();
  EXPECT_NE(early.Output().find("domain config: domain URL must be"), std::string::npos) << early.Output();
  EXPECT_EQ(early.Output().find("ZIVUDEZ_TOKEN"), std::string::npos) << early.Output();
}

INSTANTIATE_TEST_SUITE_P(Stores, StartOrder, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "PostgreSQL" : "SQLite"; });

}  // namespace
}  // namespace zivudez::e2e
