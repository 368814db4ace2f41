// zivudezd as a whole program: option checks, the data-directory lock,
// start-up order, signals and the ordered shutdown.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "tests/e2e/api_caller.h"
#include "tests/e2e/daemon_process.h"
#include "tests/support/build_paths.h"

namespace zivudez::e2e {
namespace {

using namespace std::chrono_literals;

// The path is absolute because `ChildProcess::Start` uses `posix_spawn`, which does no PATH
// search.
const std::string kBinary = std::string(ZIVUDEZ_BINARY_DIR) + "/bin/zivudezd";
// 32 bytes is the shortest length the daemon accepts; the table below shows 31 refused.
const std::string kToken(32, 't');

// The child gets exactly this list and inherits nothing from the test's own environment, so PATH
// has to be named here as well.
std::vector<std::string> Env(const std::string& token = kToken) {
  return {"ZIVUDEZ_TOKEN=" + token, "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
}

// Daemon arguments for tests: never fetch the driver catalogue (tests stay
// on loopback).
std::vector<std::string> D(std::vector<std::string> args) {
  // Put in front so that a test's own arguments stay together in their order. `RunToEnd` does not
  // add it, so callers that expect the daemon to get as far as serving pass their arguments
  // through here first.
  args.insert(args.begin(), "-preload-ppds=false");
  return args;
}

// True once the kernel completes the handshake, which shows a listening socket but not that the
// daemon has accepted or answered. A loopback port without a listener refuses at once, so the
// blocking connect does not hold the test.
bool Connects(const std::string& ip, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// Runs the daemon to its end and returns (status, output).
std::pair<int, std::string> RunToEnd(const std::vector<std::string>& args, const std::vector<std::string>& env = Env()) {
  ChildProcess p;
  EXPECT_TRUE(p.Start(kBinary, args, env));
  // `Wait` joins the output reader once the child has exited, so the text copied on the next line
  // is complete. After 30 s it gives -1 instead, and the destructor of `p` kills the child.
  int status = p.Wait(30s);
  return {status, p.Output()};
}

TEST(Daemon, StartsOnPortZeroAndStopsOnSigterm) {
  // Declared before the process so that it is destroyed after it: on an early return the child is
  // killed and reaped before its directory is removed. The other tests keep the same order.
  TempDir dir;
  ChildProcess p;
  // Port 0 lets the system choose, so parallel runs cannot collide; the real port is read back
  // from the output below. The `/data` directory does not exist yet, and the daemon has to make
  // it.
  ASSERT_TRUE(p.Start(kBinary, D({"-listen", "127.0.0.1:0", "-data", dir.path + "/data"}), Env()));
  ASSERT_TRUE(p.WaitForOutput("Zivudez listening")) << p.Output();
  int port = ListeningPort(p.Output());
  ASSERT_GT(port, 0) << p.Output();
  EXPECT_TRUE(Connects("127.0.0.1", port));
  EXPECT_NE(p.Output().find("data=" + dir.path + "/data"), std::string::npos);

  // The token is gone from the environment the kernel shows.
  std::ifstream environ("/proc/" + std::to_string(p.pid()) + "/environ");
  // The entries in this file are separated by NUL bytes, so it is read whole as raw characters
  // instead of by line or word.
  std::string env((std::istreambuf_iterator<char>(environ)), {});
  EXPECT_EQ(env.find("ZIVUDEZ_TOKEN"), std::string::npos);
  // The value is looked for apart from its name, since wiping the name alone would still leave the
  // secret readable.
  EXPECT_EQ(env.find(kToken), std::string::npos);

  auto start = std::chrono::steady_clock::now();
  p.Signal(SIGTERM);
  // Nothing in flight: no wait for the 125 s a delivery may have.
  EXPECT_EQ(p.Wait(120s), 0) << p.Output();
  // The wait above allows 120 s, more than this bound, so a stop that takes 90 s is reported here
  // as slow and not as a missing exit status.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  EXPECT_NE(p.Output().find("waiting for in-flight deliveries; send another signal to interrupt"), std::string::npos);
}

// Pins the start checks and part of their order. The name `localhost` is refused as non-loopback
// although literal loopback addresses pass, and with a 31-byte token the same address gives the
// token's error, so the token is checked first. The last row holds both upper limits, 50 and 4096,
// which are still accepted.
TEST(Daemon, LoopbackRuleAndTokenChecks) {
  TempDir dir;
  const struct {
    std::vector<std::string> args;
    std::string token;
    const char* error;  // nullptr: starts
  } cases[] = {
      {{"-listen", "[::1]:0"}, kToken, nullptr},
      {{"-listen", "127.0.0.2:0"}, kToken, nullptr},
      {{"-listen", "localhost:0"}, kToken, "non-loopback addresses require tls-cert and tls-key"},
      {{"-listen", ":0"}, kToken, "non-loopback addresses require tls-cert and tls-key"},
      {{"-listen", "0.0.0.0:0"}, kToken, "non-loopback addresses require tls-cert and tls-key"},
      {{"-listen", "127.0.0.1"}, kToken, "address 127.0.0.1: missing port in address"},
      {{"-listen", "127.0.0.1:0"}, std::string(31, 't'), "ZIVUDEZ_TOKEN must contain at least 32 bytes"},
      {{"-listen", "localhost:0"}, std::string(31, 't'), "ZIVUDEZ_TOKEN must contain at least 32 bytes"},
      {{"-tls-cert", "/nonexistent"}, kToken, "tls-cert and tls-key must be provided together"},
      {{"-workers", "51"}, kToken, "workers must be between 1 and 50"},
      {{"-workers", "0"}, kToken, "workers must be between 1 and 50"},
      {{"-filter-output-mib", "4097"}, kToken, "filter-output-mib must be between 1 and 4096"},
      {{"-workers", "50", "-filter-output-mib", "4096", "-listen", "127.0.0.1:0"}, kToken, nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    // A directory per case (`d0`, `d1` and so on) keeps one case from meeting the lock or files of
    // another.
    args.insert(args.end(), {"-data", dir.path + "/d" + std::to_string(n++)});
    // Rows about other options get a loopback address with a free port, so that the option under
    // test is the one thing that decides the outcome.
    if (std::find(args.begin(), args.end(), "-listen") == args.end()) args.insert(args.end(), {"-listen", "127.0.0.1:0"});
    ChildProcess p;
    ASSERT_TRUE(p.Start(kBinary, D(args), Env(c.token)));
    // Made from the row's own arguments, without the additions above, so that a failure names the
    // case as the table writes it.
    std::string label = ::testing::PrintToString(c.args);
    if (c.error) {
      // Status 1 marks a start refused after the options were parsed; options that cannot be
      // parsed give 2, as `CommandLineStatuses` checks.
      EXPECT_EQ(p.Wait(60s), 1) << label << p.Output();
      EXPECT_NE(p.Output().find("msg=\"zivudezd stopped\""), std::string::npos) << label;
      EXPECT_NE(p.Output().find(c.error), std::string::npos) << label << "\n" << p.Output();
    } else {
      EXPECT_TRUE(p.WaitForOutput("Zivudez listening")) << label << p.Output();
      p.Signal(SIGTERM);
      EXPECT_EQ(p.Wait(60s), 0) << label;
    }
  }
}

TEST(Daemon, CommandLineStatuses) {
  // The empty environment shows that printing the version needs no token.
  auto [status, out] = RunToEnd({"-version"}, {});
  EXPECT_EQ(status, 0);
  // `regex_match` has to cover the whole text, and the child's standard error is captured with its
  // output, so a stray warning would fail this too.
  EXPECT_TRUE(std::regex_match(out, std::regex(R"(Zivudez \S+ \(\S+, \S+\)\n)"))) << out;

  // Zero workers would otherwise end the start with status 1, so a 0 here means that the version
  // is answered before the values are checked.
  std::tie(status, out) = RunToEnd({"-workers", "0", "-version"}, {});
  EXPECT_EQ(status, 0) << "-version needs nothing else";

  std::tie(status, out) = RunToEnd({"-no-such-option"});
  EXPECT_EQ(status, 2);
  EXPECT_NE(out.find("flag provided but not defined: -no-such-option"), std::string::npos);
  EXPECT_NE(out.find("delivery workers (1–50)"), std::string::npos) << "the option list with help texts";

  std::tie(status, out) = RunToEnd({"-h"});
  EXPECT_EQ(status, 0);
  EXPECT_NE(out.find("-postgres-dsn-file"), std::string::npos);

  // The worker-mode word only counts as the lone argument.
  std::tie(status, out) = RunToEnd({"--watermark-worker", "x"});
  EXPECT_EQ(status, 2);
  // The message shows the option with one dash although it was given with two.
  EXPECT_NE(out.find("flag provided but not defined: -watermark-worker"), std::string::npos);
}

TEST(Daemon, DataDirectoryLockKeepsOutASecondDaemon) {
  TempDir dir;
  std::vector<std::string> args = D({"-listen", "127.0.0.1:0", "-data", dir.path});
  ChildProcess first;
  ASSERT_TRUE(first.Start(kBinary, args, Env()));
  ASSERT_TRUE(first.WaitForOutput("Zivudez listening")) << first.Output();

  // Both daemons ask for port 0, so their addresses cannot clash and the lock is what stops the
  // second.
  auto [status, out] = RunToEnd(args);
  EXPECT_EQ(status, 1);
  EXPECT_NE(out.find("data directory is already in use: "), std::string::npos) << out;
  EXPECT_TRUE(Connects("127.0.0.1", ListeningPort(first.Output()))) << "the first keeps running";

  // Once the first has exited, the same directory must open again with nothing cleaned up by hand.
  first.Signal(SIGTERM);
  ASSERT_EQ(first.Wait(60s), 0) << first.Output();
  ChildProcess second;
  ASSERT_TRUE(second.Start(kBinary, args, Env()));
  EXPECT_TRUE(second.WaitForOutput("Zivudez listening")) << second.Output();
  // SIGINT here, where the other tests use SIGTERM: both must end in an ordered stop with status
  // 0.
  second.Signal(SIGINT);
  EXPECT_EQ(second.Wait(60s), 0);
}

TEST(Daemon, TakenAddressFailsAfterTheStoreOpenedAndReleasesIt) {
  TempDir dir;
  int port = 0;
  // Keeps the port occupied for as long as the descriptor is open, so it is closed only after the
  // daemon has given up.
  int blocker = ListenLoopback(&port);
  ASSERT_GT(port, 0);
  std::string taken = "127.0.0.1:" + std::to_string(port);

  auto [status, out] = RunToEnd(D({"-listen", taken, "-data", dir.path}));
  ::close(blocker);
  EXPECT_EQ(status, 1);
  EXPECT_NE(out.find("zivudezd stopped"), std::string::npos);
  EXPECT_NE(out.find("in use"), std::string::npos) << out;
  // Opening for reading does not create a file, so a good stream proves that the daemon made the
  // database before it failed on the address.
  std::ifstream db(dir.path + "/queue.db");
  EXPECT_TRUE(db.good()) << "the store was opened before the listener";
  // Lock and store were released: the next start on the same directory works.
  ChildProcess next;
  ASSERT_TRUE(next.Start(kBinary, D({"-listen", "127.0.0.1:0", "-data", dir.path}), Env()));
  EXPECT_TRUE(next.WaitForOutput("Zivudez listening")) << next.Output();
  next.Signal(SIGTERM);
  EXPECT_EQ(next.Wait(60s), 0);
}

TEST(Daemon, ServiceKeysAreMadeOnceAndMustStayPrivate) {
  TempDir dir;
  std::vector<std::string> args = D({"-listen", "127.0.0.1:0", "-data", dir.path});
  ChildProcess first;
  ASSERT_TRUE(first.Start(kBinary, args, Env()));
  ASSERT_TRUE(first.WaitForOutput("Zivudez listening")) << first.Output();
  first.Signal(SIGTERM);
  ASSERT_EQ(first.Wait(60s), 0);
  struct stat st {};
  ASSERT_EQ(::stat((dir.path + "/smb.key").c_str(), &st), 0);
  // The mask keeps the nine permission bits and drops the file type that `st_mode` also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);

  ::chmod((dir.path + "/smb.key").c_str(), 0640);
  // A key that the group can read must stop the start, not be quietly repaired or replaced. The
  // mode is put back afterwards so that the SMTP cases below fail for their own reason.
  auto [status, out] = RunToEnd(args);
  EXPECT_EQ(status, 1);
  EXPECT_NE(out.find("SMB key must be a private regular 32-byte file"), std::string::npos) << out;
  ::chmod((dir.path + "/smb.key").c_str(), 0600);

  const std::string smtp_key = dir.path + "/smtp.key";
  ASSERT_EQ(::stat(smtp_key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  // One property is wrong per row: 31 and 33 bytes lie on either side of the right size with a
  // good mode, and the last row has the right size with a mode open to the group.
  const struct {
    size_t size;
    mode_t mode;
    const char* text;
  } bad_smtp_keys[] = {
      {31, 0600, "invalid SMTP encryption key"},
      {33, 0600, "invalid SMTP encryption key"},
      {32, 0640, "SMTP key requires private permissions"},
  };
  for (const auto& k : bad_smtp_keys) {
    ::unlink(smtp_key.c_str());
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before the daemon starts. The mode is set separately because the umask shapes the one given
    // at creation.
    std::ofstream(smtp_key) << std::string(k.size, 'k');
    ::chmod(smtp_key.c_str(), k.mode);
    auto [smtp_status, smtp_out] = RunToEnd(args);
    EXPECT_EQ(smtp_status, 1);
    EXPECT_NE(smtp_out.find(k.text), std::string::npos) << smtp_out;
  }
}

TEST(Daemon, MismatchedKeyPairFailsWhenServingStarts) {
  TempDir dir;
  // Makes a self-signed certificate with its key `a`, and an unrelated key `b` of the same type,
  // so that each file is well formed and only the pairing is wrong.
  std::string script = "cd '" + dir.path +
                       "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=a "
                       "-keyout a.key -out a.crt -days 2 2>/dev/null && "
                       "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out b.key 2>/dev/null";
  ASSERT_EQ(std::system(script.c_str()), 0);
  ChildProcess p;
  ASSERT_TRUE(p.Start(kBinary,
                      D({"-listen", "127.0.0.1:0", "-data", dir.path + "/data", "-tls-cert", dir.path + "/a.crt",
                       "-tls-key", dir.path + "/b.key"}),
                      Env()));
  EXPECT_EQ(p.Wait(20s), 1) << p.Output();
  std::string out = p.Output();
  size_t listening = out.find("Zivudez listening");
  size_t stopped = out.find("zivudezd stopped");
  ASSERT_NE(listening, std::string::npos) << out;
  ASSERT_NE(stopped, std::string::npos) << out;
  // Both output streams share one pipe, so positions in the text follow the order of writing: the
  // address was announced before the pair was refused.
  EXPECT_LT(listening, stopped);
}

}  // namespace
}  // namespace zivudez::e2e

namespace zivudez::e2e {
namespace {

// The domain configuration loads at start (no directory is contacted); a
// bad one ends the start with its text.
TEST(Daemon, DomainConfigLoadsAtStartAndABadOneEndsIt) {
  TempDir dir;
  const std::string password = dir.path + "/ldap.pass";
  std::ofstream(password) << "Svc-Pass-1\n";
  ::chmod(password.c_str(), 0600);
  const std::string valid = R"({"url": "ldaps://dc1.zivtest.lan", "domain": "zivtest.lan", "base_dn": "DC=zivtest,DC=lan",
    "allowed_group_dn": "CN=zivudez-users,CN=Users,DC=zivtest,DC=lan",
    "directory_bind_dn": "CN=svc,CN=Users,DC=zivtest,DC=lan", "directory_password_file": ")" + password + "\"}";
  // Drops the closing brace of the valid object, appends one more member and closes it again, so
  // this case differs from the valid one by `kerberos` alone.
  const std::string kerberos = valid.substr(0, valid.size() - 1) +
                               R"(, "kerberos": {"realm": "ZIVTEST.LAN", "service_principal": "HTTP/print.zivtest.lan", "keytab_file": "/nonexistent"}})";
  // The second row's URL differs from the valid one by its trailing slash, and the third is two
  // objects in one file. The last names a keytab that does not exist, yet the expected error is
  // about the TLS options, so those are checked first.
  const struct {
    std::string config;
    const char* error;  // nullptr: starts
  } cases[] = {
      {valid, nullptr},
      {R"({"url": "ldaps://dc1.zivtest.lan/", "domain": "zivtest.lan"})",
       "domain config: domain URL must be ldaps://host:636 or ldap://host:389 (mandatory StartTLS)"},
      {valid + valid, "domain config: expected one domain config object"},
      {kerberos, "Kerberos requires tls-cert, tls-key and public-url"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The file and the data directory of a case share the number `n`, which moves on only in the
    // `Start` call below.
    const std::string file = dir.path + "/domain" + std::to_string(n) + ".json";
    std::ofstream(file) << c.config;
    ChildProcess p;
    ASSERT_TRUE(p.Start(kBinary, D({"-listen", "127.0.0.1:0", "-data", dir.path + "/d" + std::to_string(n++),
                                    "-domain-config", file}),
                        Env()));
    ExpectStartOutcome(p, c.error);
  }
}

TEST(Daemon, ScanDirectoriesArePrivateAndFTPLeftoversGo) {
  TempDir dir;
  // Made beforehand with a wider mode, so the daemon has to tighten a directory it finds, while
  // `/scans` is one it makes itself.
  ASSERT_EQ(::mkdir((dir.path + "/scan-incoming").c_str(), 0755), 0);
  std::ofstream(dir.path + "/scan-incoming/.ftp-left") << "partial";
  // A file without the `.ftp-` prefix must survive, which shows that the clean-up picks by name
  // and does not empty the directory.
  std::ofstream(dir.path + "/scan-incoming/kept") << "other";
  ChildProcess daemon;
  ASSERT_TRUE(daemon.Start(kBinary, D({"-listen", "127.0.0.1:0", "-data", dir.path}), Env()));
  ASSERT_TRUE(daemon.WaitForOutput("Zivudez listening")) << daemon.Output();
  daemon.Signal(SIGTERM);
  ASSERT_EQ(daemon.Wait(60s), 0) << daemon.Output();
  for (const char* sub : {"/scans", "/scan-incoming"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir.path + sub).c_str(), &st), 0) << sub;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << sub;
  }
  EXPECT_EQ(::access((dir.path + "/scans/scans.db").c_str(), F_OK), 0);
  EXPECT_NE(::access((dir.path + "/scan-incoming/.ftp-left").c_str(), F_OK), 0);
  EXPECT_EQ(::access((dir.path + "/scan-incoming/kept").c_str(), F_OK), 0);
}

// Under the usual umask the job store, the scan store, their write-ahead
// logs and shared-memory files and every other file the daemon makes are
// its own alone.
TEST(Daemon, EveryFileItCreatesIsPrivate) {
  TempDir dir;
  ChildProcess daemon;
  // The umask belongs to the whole test process and is inherited at the spawn, so it is changed
  // just around `Start` and restored before an assertion can leave the test. With 022, a file
  // created with mode 0666 would end up 0644 and be caught below.
  const mode_t before = ::umask(022);
  const bool started = daemon.Start(kBinary, D({"-listen", "127.0.0.1:0", "-data", dir.path}), Env());
  ::umask(before);
  ASSERT_TRUE(started);
  ASSERT_TRUE(daemon.WaitForOutput("Zivudez listening")) << daemon.Output();
  std::vector<std::string> files;
  // Walked while the daemon runs, because SQLite normally removes the `-wal` and `-shm` files when
  // the last connection closes.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path)) {
    if (!e.is_regular_file()) continue;
    files.push_back(e.path().lexically_relative(dir.path).string());
    struct stat st {};
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0) << e.path();
    // Tests the group and other bits alone: 0600 gives 0 and passes, 0640 gives 040 and fails.
    EXPECT_EQ(st.st_mode & 077, 0u) << e.path();
  }
  // Without these names the loop above would also pass on a directory where it found no files.
  for (const char* name : {"queue.db", "queue.db-wal", "queue.db-shm", "scans/scans.db", "scans/scans.db-wal",
                           "scans/scans.db-shm"}) {
    EXPECT_NE(std::find(files.begin(), files.end(), name), files.end()) << name;
  }
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.Wait(60s), 0) << daemon.Output();
}

}  // namespace
}  // namespace zivudez::e2e
