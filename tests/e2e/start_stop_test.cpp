// zivudezd's start-up and stop order, on SQLite and on PostgreSQL: a fault
// planted at any service's file ends the start with that service's text,
// after every earlier service made its file and before any later one did,
// and leaves nothing locked for the next start; at a stop the services let
// go of their peers in the reverse order of their start.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <tuple>

#include <gtest/gtest.h>

#include "internal/maildelivery/stored.h"
#include "internal/queue/store.h"
#include "platform/base/files.h"
#include "platform/base/strings.h"
#include "tests/e2e/api_caller.h"
#include "tests/e2e/daemon_process.h"
#include "tests/e2e/domain_config.h"
#include "tests/e2e/trust_store.h"
#include "tests/peers/aiosmtpd.h"
#include "tests/peers/clamd.h"
#include "tests/peers/ippeveprinter.h"
#include "tests/peers/postgres.h"
#include "tests/peers/rsyslog.h"
#include "tests/peers/samba_dc.h"
#include "tests/peers/stall_recorder.h"
#include "tests/peers/tls_ca.h"
#include "tests/support/build_paths.h"

namespace zivudez::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kBinary = std::string(ZIVUDEZ_BINARY_DIR) + "/bin/zivudezd";
const std::string kSubmit = std::string(ZIVUDEZ_BINARY_DIR) + "/bin/zivudez-samba-submit";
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

// Standard error of a daemon that started and was stopped by a signal: the
// listening line and the waiting line, nothing else (no library speaks).
void ExpectQuiet(const std::string& out) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < out.size();) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    lines.push_back(out.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(lines.size(), 2u) << out;
  EXPECT_NE(lines[0].find(" level=INFO msg=\"Zivudez listening\" address="), std::string::npos) << out;
  EXPECT_NE(lines[1].find(" level=INFO msg=\"waiting for in-flight deliveries; send another signal to interrupt\""),
            std::string::npos)
      << out;
}

// A directory configuration that loads but names no service account, and
// a gateway file for a socket in `dir`: together they fail the start at its
// last step, after every service was built.
std::vector<std::string> GatewayFault(const std::string& dir) {
  const std::string domain = dir + "/domain.json";
  WriteFile(domain,
            R"({"url": "ldaps://dc1.zivtest.lan", "domain": "zivtest.lan", "base_dn": "DC=zivtest,DC=lan",
                "allowed_group_dn": "CN=zivudez-users,CN=Users,DC=zivtest,DC=lan"})",
            0600);
  ::mkdir((dir + "/sock").c_str(), 0755);
  const std::string gateway = dir + "/samba.json";
  WriteFile(gateway,
            R"({"socket": ")" + dir + R"(/sock/submit.sock", "socket_gid": 0, "users": {"61001": "bob@zivtest.lan"}})",
            0600);
  return {"-domain-config", domain, "-samba-config", gateway};
}

// A WebDAV scan destination of `owner` made by the administrator: its id
// and password.
std::pair<std::string, std::string> AddDestination(httpclient::Client& client, const std::string& base,
                                                   const std::string& owner) {
  auto r = CallAPI(client, base + "/api/scan-inboxes", "POST", "Bearer " + kToken,
                   R"({"name":"Copier )" + owner + R"(","scanner_id":"","owner":")" + owner +
                       R"(","enabled":true,"webdav":true,"ftp":true,"ftps":true,"max_mib":1})",
                   "application/json");
  EXPECT_EQ(r.status, 200) << r.body;
  const base::Json dest = base::ParseJSON(r.body).value_or(base::Json());
  return {dest.value("id", ""), dest.value("password", "")};
}

// A small PDF pushed as `name` into a destination over WebDAV.
httpclient::Response Push(httpclient::Client& client, const std::string& base,
                          const std::pair<std::string, std::string>& destination, const std::string& name,
                          const std::string& inside = std::string(2000, 'x')) {
  const auto& [id, password] = destination;
  return CallAPI(client, base + "/inbox/" + id + "/" + name, "PUT", "Basic " + base::Base64Encode(id + ":" + password),
                 "%PDF-1.4\n" + inside + "\n%%EOF\n", "application/pdf");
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
  // gets a database of its own, reached over verified TLS, or over the
  // server's Unix socket from another network namespace.
  std::vector<std::string> Args(const std::string& data, bool socket = false) {
    std::vector<std::string> args = {"-preload-ppds=false", "-listen", "127.0.0.1:0", "-data", data};
    if (pg_) {
      const std::string dsn = data + ".dsn";
      const std::string db = pg_->NewDatabase();
      dsn_ = socket ? pg_->SocketDSN(db) : pg_->VerifiedDSN(db);
      WriteFile(dsn, dsn_ + "\n", 0600);
      args.insert(args.end(), {"-postgres-dsn-file", dsn});
    }
    return args;
  }

  peers::Postgres* pg_ = nullptr;
  std::string dsn_;  // of the last Args on PostgreSQL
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
  // The data directories are in memory: what is timed is the stops, and a
  // fresh store's first commits on a disk loaded by a second suite took a
  // start that failed at its seventh step past 15 s.
  TempDir memory("/dev/shm");
  int n = 0;
  for (const auto& f : faults) {
    SCOPED_TRACE(f.file);
    const std::string data = memory.path + "/d" + std::to_string(n++);
    ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
    f.plant(data + "/" + f.file);
    const std::vector<std::string> args = Args(data);
    ChildProcess p;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(p.Start(kBinary, args, Env()));
    EXPECT_EQ(p.Wait(120s), 1) << p.Output();
    // At once: the stops cancel what the earlier steps started, where
    // waiting for it would take one of its time limits (a mail pass's 45 s,
    // a mail server's check of 15 s) or for ever.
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
  const std::string socket_dir = dir_.path + "/sock";
  std::vector<std::string> args = Args(data);
  for (const std::string& a : GatewayFault(dir_.path)) args.push_back(a);
  ChildProcess p;
  ASSERT_TRUE(p.Start(kBinary, args, Env()));
  EXPECT_EQ(p.Wait(120s), 1) << p.Output();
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
  EXPECT_EQ(early.Wait(120s), 1) << early.Output();
  EXPECT_NE(early.Output().find("domain config: domain URL must be"), std::string::npos) << early.Output();
  EXPECT_EQ(early.Output().find("ZIVUDEZ_TOKEN"), std::string::npos) << early.Output();
}

// A failed start ends promptly while mail delivery's first pass waits for
// an SMTP greeting that never comes: the scan mail's stop cuts it.
TEST_P(StartOrder, AFailedStartEndsPromptlyWhileMailWaitsForAGreeting) {
  peers::StallRecorder recorder;
  const int smtp = recorder.Listen("smtp");
  ASSERT_GT(smtp, 0);
  const std::string data = dir_.path + "/data";
  const std::vector<std::string> args = Args(data);
  httpclient::Client client({});
  const std::string admin = "Bearer " + kToken;
  {
    // A scan waiting for mail that is still switched off.
    ChildProcess first;
    ASSERT_TRUE(first.Start(kBinary, args, Env()));
    ASSERT_TRUE(first.WaitForOutput("Zivudez listening")) << first.Output();
    const std::string base = "http://127.0.0.1:" + std::to_string(ListeningPort(first.Output()));
    auto api = [&](const std::string& method, const std::string& path, const std::string& body,
                   const std::string& auth) { return CallAPI(client, base + path, method, auth, body, "application/json"); };
    auto r = api("PUT", "/api/smtp",
                 R"({"enabled":false,"host":"127.0.0.1","port":)" + std::to_string(smtp) +
                     R"(,"mode":"starttls","from":"zivudez@example.com","username":"svc","password":"pa55",)"
                     R"("allowed_domains":["example.com"],"max_mib":20})",
                 admin);
    ASSERT_EQ(r.status, 200) << r.body;
    r = api("PUT", "/api/me/scan-delivery",
            R"({"enabled":true,"recipient":"ivan@example.com","formats":["application/pdf"],"max_mib":5})",
            SessionCookie(kToken, "local-admin", false));
    ASSERT_EQ(r.status, 200) << r.body;
    const auto destination = AddDestination(client, base, "local-admin");
    for (const char* name : {"a.pdf", "b.pdf", "c.pdf"}) {
      r = Push(client, base, destination, name);
      ASSERT_EQ(r.status, 201) << r.body;
    }
    first.Signal(SIGTERM);
    ASSERT_EQ(first.Wait(60s), 0) << first.Output();
  }
  {
    // Mail switched on while the daemon is down.
    auto store = queue::OpenDatabase(data, dsn_);
    ASSERT_TRUE(store) << store.error().message();
    maildelivery::StoredJSON stored;
    ASSERT_TRUE((*store)->Setting(base::Background(), "smtp", &stored));
    stored.config.enabled = true;
    ASSERT_TRUE((*store)->SetSetting(base::Background(), "smtp", stored));
    ASSERT_TRUE((*store)->Close());
  }
  // The start is held after mail delivery's start until its first pass has
  // reached the server: the main server's certificate, read after every
  // service was built and before the gateway's step fails the start, is a
  // FIFO the test writes only then.
  auto tls = peers::NewCAAndCert(dir_.path, "start order CA", "main", peers::CertFor("127.0.0.1", {"localhost"}));
  ASSERT_TRUE(tls) << tls.error().message();
  auto pem = base::ReadFile(tls->cert.cert_file, 1 << 20);
  ASSERT_TRUE(pem) << pem.error().message();
  const std::string gate = dir_.path + "/main-cert.fifo";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  std::vector<std::string> failing = args;
  for (const std::string& a : GatewayFault(dir_.path)) failing.push_back(a);
  failing.insert(failing.end(), {"-tls-cert", gate, "-tls-key", tls->cert.key_file});
  ChildProcess p;
  ASSERT_TRUE(p.Start(kBinary, failing, Env()));
  ASSERT_TRUE(recorder.WaitConnections("smtp", 1, 60s)) << p.Output();
  // The daemon is waiting in its open of the FIFO, or about to be.
  int writer = -1;
  const auto until = std::chrono::steady_clock::now() + 30s;
  while ((writer = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 && errno == ENXIO &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  ASSERT_GE(writer, 0) << "the daemon never opened its certificate: " << p.Output();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(::write(writer, pem->data(), pem->size()), static_cast<ssize_t>(pem->size()));
  ::close(writer);
  // Well before the 45 s the mail's own time limit would take.
  EXPECT_EQ(p.Wait(60s), 1) << p.Output();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_NE(p.Output().find("Samba gateway requires domain configuration with directory bind"), std::string::npos)
      << p.Output();
  ExpectCleanEnd(p.Output());
  EXPECT_EQ(recorder.Connections("smtp"), 1);
  EXPECT_TRUE(recorder.WaitAllDropped(30s));
}

// Five services each stalled at the recorder in one conversation: the
// monitoring probe (an IPP request never answered), the SIEM export (a TLS
// handshake never finished), a scan's mail (an SMTP greeting never sent),
// an FTP inbox session the recorder holds, and an eSCL scan started from
// the console (its job request never answered). A SIGTERM while each is
// still held makes the daemon drop them in its stop order.
TEST_P(StartOrder, StopDropsEachServicesPeerInTurn) {
  peers::StallRecorder recorder;
  const int ipp = recorder.Listen("monitoring"), siem = recorder.Listen("siem"), smtp = recorder.Listen("smtp"),
            escl = recorder.Listen("escl");
  ASSERT_TRUE(ipp > 0 && siem > 0 && smtp > 0 && escl > 0);
  int ftp = 0;
  const std::string data = dir_.path + "/data";
  const std::vector<std::string> args = Args(data);

  // A watched printer at the recorder, and a job that leaves audit events.
  std::string watched;
  {
    auto store = queue::OpenDatabase(data, dsn_);
    ASSERT_TRUE(store) << store.error().message();
    queue::Printer p;
    p.name = "Watched";
    p.uri = "ipp://127.0.0.1:" + std::to_string(ipp) + "/ipp/print";
    p.formats = {"application/pdf"};
    auto printer = (*store)->AddPrinter(base::Background(), p);
    ASSERT_TRUE(printer) << printer.error().message();
    watched = printer->id;
    p.name = "Gone";
    p.uri = "socket://127.0.0.1:" + std::to_string(FreePort());
    p.formats = {"application/octet-stream"};
    auto gone = (*store)->AddPrinter(base::Background(), p);
    ASSERT_TRUE(gone);
    auto job = (*store)->SubmitOptions(base::Background(), gone->id, "local-admin", "audit", "application/octet-stream",
                                       queue::StringReader("x"), {});
    ASSERT_TRUE(job) << job.error().message();
    ASSERT_TRUE((*store)->Close());
  }

  httpclient::Client client({});
  std::string base;
  const std::string admin = "Bearer " + kToken;
  auto api = [&](const std::string& method, const std::string& path, const std::string& body,
                 const std::string& auth) {
    return CallAPI(client, base + path, method, auth, body, body.empty() ? "" : "application/json");
  };
  auto start = [&](ChildProcess& p) {
    ASSERT_TRUE(p.Start(kBinary, args, Env()));
    ASSERT_TRUE(p.WaitForOutput("Zivudez listening")) << p.Output();
    base = "http://127.0.0.1:" + std::to_string(ListeningPort(p.Output()));
  };

  auto mail_settings = [&](bool enabled) {
    return std::string(R"({"enabled":)") + (enabled ? "true" : "false") + R"(,"host":"127.0.0.1","port":)" +
           std::to_string(smtp) + R"(,"mode":"starttls","from":"zivudez@example.com","username":"svc",)"
           R"("password":"pa55","allowed_domains":["example.com"],"max_mib":20})";
  };

  // First run: the settings that persist, with mail still off, so the
  // pushed scan waits for it.
  std::string scanner;
  {
    ChildProcess first;
    start(first);
    const auto destination = AddDestination(client, base, "local-admin");
    httpclient::Response r;
    ftp = OnFreePort([&](int port) {
      r = api("PUT", "/api/scan-inboxes/ftp",
              R"({"enabled":true,"listen":"127.0.0.1:)" + std::to_string(port) +
                  R"(","passive_public_ip":"","passive_min":41000,"passive_max":41255,"allow_plain_ftp":true,)"
                  R"("allowed_networks":["127.0.0.0/8"]})",
              admin);
      return r.status == 200;
    });
    ASSERT_NE(ftp, 0) << r.status << " " << r.body;
    r = api("PUT", "/api/smtp", mail_settings(false), admin);
    ASSERT_EQ(r.status, 200) << r.body;
    r = api("PUT", "/api/me/scan-delivery",
            R"({"enabled":true,"recipient":"ivan@example.com","formats":["application/pdf"],"max_mib":5})",
            SessionCookie(kToken, "local-admin", false));
    ASSERT_EQ(r.status, 200) << r.body;
    r = Push(client, base, destination, "scan.pdf");
    ASSERT_EQ(r.status, 201) << r.body;
    r = api("POST", "/api/scanners",
            R"({"name":"Stalled","uri":"http://127.0.0.1:)" + std::to_string(escl) + R"(/eSCL"})", admin);
    ASSERT_EQ(r.status, 200) << r.body;
    scanner = base::ParseJSON(r.body).value_or(base::Json()).value("id", "");
    first.Signal(SIGTERM);
    ASSERT_EQ(first.Wait(60s), 0) << first.Output();
  }
  recorder.Reset();

  // Second run: the five are stalled in the order of their own time
  // limits, longest first, so that however slowly the machine goes each
  // is still held when the stop comes: the FTP session (120 s idle), the
  // scan's job request (120 s an exchange), the mail (45 s), the probe
  // (12 s; monitoring is switched on now, and the next pass of its loop
  // starts it), and the SIEM export (5 s for the connection and batch).
  ChildProcess p;
  start(p);
  ASSERT_TRUE(recorder.Connect("ftp", ftp));
  auto r = api("POST", "/api/scans",
               R"({"scanner_id":")" + scanner + R"(","source":"Platen","resolution":300,"format":"application/pdf"})",
               admin);
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(recorder.WaitConnections("escl", 1, 60s)) << p.Output();
  r = api("PUT", "/api/smtp", mail_settings(true), admin);
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(recorder.WaitConnections("smtp", 1, 60s)) << p.Output();
  r = api("PUT", "/api/printers/" + watched + "/monitoring",
          R"({"enabled":true,"method":"ipp","interval_seconds":60,"snmp_port":161,"snmp_version":"3",)"
          R"("warning_percent":20,"critical_percent":5})",
          admin);
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(recorder.WaitConnections("monitoring", 1, 60s)) << p.Output();
  r = api("PUT", "/api/siem", R"({"enabled":true,"endpoint":"tls://127.0.0.1:)" + std::to_string(siem) + "\"}", admin);
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(recorder.WaitConnections("siem", 1, 60s)) << p.Output();
  EXPECT_TRUE(recorder.Drops().empty()) << "its own time limit ended " << recorder.Drops().front() << " first";

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(60s), 0) << p.Output();
  EXPECT_TRUE(recorder.WaitAllDropped(60s));
  EXPECT_EQ(recorder.Drops(), (std::vector<std::string>{"monitoring", "siem", "smtp", "ftp", "escl"}));
  ExpectQuiet(p.Output());
}

// A connected stream socket: to the Unix socket `path`, or to
// 127.0.0.1:`port`; -1 on failure.
int Dial(const std::string& path, int port = 0) {
  if (path.empty()) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return fd;
    ::close(fd);
    return -1;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  path.copy(sa.sun_path, sizeof sa.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return fd;
  ::close(fd);
  return -1;
}

// What arrives on `fd` until the end of an answer's head, the peer's close
// or `limit`; sets *closed when the peer closed.
std::string ReadHead(int fd, std::chrono::milliseconds limit, bool* closed = nullptr) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + limit;
  if (closed) *closed = false;
  while (got.find("\r\n\r\n") == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      if (closed) *closed = true;
      break;
    }
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// The gateway's server keeps its own limits (16 KiB of headers, 5 s idle),
// and one 5 s budget covers the stop of both servers: with a request in a
// handler on each, the daemon is past both within about 5 s, not 10.
// The servers do not depend on the back end: SQLite alone.
class StartOrderOnSQLite : public StartOrder {};

TEST_P(StartOrderOnSQLite, GatewayServerLimitsAndTheSharedStopBudget) {
  for (const char* tool : {"/usr/bin/setpriv", "/usr/bin/curl"}) ZV_REQUIRE_PROGRAM(tool);
  ZV_REQUIRE_ROOT("a submitter of another uid on the gateway's socket of group nobody");
  // The directory, which the gateway asks about every submitter, never
  // answers: a submission stays in its handler for the directory's time.
  peers::StallRecorder recorder;
  const int directory = recorder.Listen("directory");
  ASSERT_GT(directory, 0);

  ::chmod(dir_.path.c_str(), 0755);  // the submitter's way to the socket
  const std::string data = dir_.path + "/data";
  const std::string password = dir_.path + "/svc.pass";
  WriteFile(password, "Svc-Pass-1\n", 0600);
  const std::string domain = dir_.path + "/domain.json";
  WriteFile(domain,
            R"({"url": "ldap://127.0.0.1:)" + std::to_string(directory) +
                R"(", "domain": "zivtest.lan", "base_dn": "DC=zivtest,DC=lan",
                "allowed_group_dn": "CN=zivudez-users,CN=Users,DC=zivtest,DC=lan",
                "directory_bind_dn": "CN=svc,CN=Users,DC=zivtest,DC=lan", "directory_password_file": ")" +
                password + "\"}",
            0600);
  const std::string socket_dir = dir_.path + "/sock";
  ASSERT_EQ(::mkdir(socket_dir.c_str(), 0755), 0);
  const std::string socket = socket_dir + "/submit.sock";
  const std::string gateway = dir_.path + "/samba.json";
  WriteFile(gateway,
            R"({"socket": ")" + socket + R"(", "socket_gid": 65534, "users": {"61001": "bob@zivtest.lan"}})", 0600);
  std::vector<std::string> args = Args(data);
  args.insert(args.end(), {"-domain-config", domain, "-samba-config", gateway});
  ChildProcess p;
  ASSERT_TRUE(p.Start(kBinary, args, Env()));
  ASSERT_TRUE(p.WaitForOutput("Zivudez listening")) << p.Output();
  const int port = ListeningPort(p.Output());

  // Headers: 16 KiB on the gateway, far more on the main server.
  auto request = [](size_t header_bytes) {
    return "GET /x HTTP/1.1\r\nHost: localhost\r\nX-Fill: " + std::string(header_bytes, 'a') + "\r\n\r\n";
  };
  const struct {
    const char* server;
    size_t fill;
    bool refused;
  } heads[] = {{"gateway", 15000, false}, {"gateway", 17000, true}, {"main", 17000, false}};
  for (const auto& h : heads) {
    SCOPED_TRACE(std::string(h.server) + " " + std::to_string(h.fill));
    int fd = std::string(h.server) == "gateway" ? Dial(socket) : Dial("", port);
    ASSERT_GE(fd, 0);
    const std::string req = request(h.fill);
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    const std::string head = ReadHead(fd, 60s);
    EXPECT_EQ(head.rfind("HTTP/1.1 431", 0) == 0, h.refused) << head.substr(0, 40);
    ::close(fd);
  }

  // An idle connection to the gateway is closed after 5 s, well before
  // the main server's 30 s.
  {
    int fd = Dial(socket);
    ASSERT_GE(fd, 0);
    const std::string req = request(10);
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    ASSERT_NE(ReadHead(fd, 60s), "");
    const auto idle = std::chrono::steady_clock::now();
    bool closed = false;
    ReadHead(fd, 60s, &closed);
    const auto waited = std::chrono::steady_clock::now() - idle;
    EXPECT_TRUE(closed);
    EXPECT_GT(waited, 4s);
    EXPECT_LT(waited, 20s);
    ::close(fd);
  }

  // A request on each server that its handler holds: the main server's
  // waits for a printer's status that never comes (its probe has 12 s),
  // the gateway's for the directory.
  const int silent = recorder.Listen("printer");
  ASSERT_GT(silent, 0);
  httpclient::Client client({});
  const std::string base = "http://127.0.0.1:" + std::to_string(port), admin = "Bearer " + kToken;
  auto added = CallAPI(client, base + "/api/printers", "POST", admin,
                       R"({"name":"Silent","uri":"ipp://127.0.0.1:)" + std::to_string(silent) +
                           R"(/ipp/print","formats":["application/pdf"]})",
                       "application/json");
  ASSERT_EQ(added.status, 200) << added.body;
  const std::string printer = base::ParseJSON(added.body).value_or(base::Json()).value("id", "");
  auto watched = CallAPI(client, base + "/api/printers/" + printer + "/monitoring", "PUT", admin,
                         R"({"enabled":true,"method":"ipp","interval_seconds":3600,"snmp_port":161,)"
                         R"("snmp_version":"3","warning_percent":20,"critical_percent":5})",
                         "application/json");
  ASSERT_EQ(watched.status, 200) << watched.body;
  int slow = Dial("", port);
  ASSERT_GE(slow, 0);
  const std::string poll = "POST /api/printers/" + printer + "/monitoring/poll HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                           "Authorization: " + admin + "\r\nContent-Length: 0\r\n\r\n";
  ASSERT_EQ(::send(slow, poll.data(), poll.size(), MSG_NOSIGNAL), static_cast<ssize_t>(poll.size()));
  ASSERT_TRUE(recorder.WaitConnections("printer", 1, 60s)) << p.Output();
  ChildProcess submitter;
  ASSERT_TRUE(submitter.Start("/usr/bin/setpriv",
                              {"--reuid=61001", "--regid=65534", "--clear-groups", "--", "/usr/bin/curl", "-s",
                               "--max-time", "60", "--unix-socket", socket, "-H", "Content-Type: application/json",
                               "--data-binary", "{}", "http://localhost/submit"},
                              {"PATH=/usr/bin:/bin"}));
  ASSERT_TRUE(recorder.WaitConnections("directory", 1, 60s)) << p.Output() << submitter.Output();

  // The main server cuts its request when the budget ends; the gateway,
  // stopped next, finds the budget spent and cuts its own at once, where a
  // budget of its own would hold it until the directory's 8 s request
  // limit, about 3 s more. The gap is measured from the first cut, so a
  // slow machine's delay before it does not count.
  const auto stop = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point main_cut;
  std::jthread watch([&] {
    ReadHead(slow, 120s);
    main_cut = std::chrono::steady_clock::now();
  });
  p.Signal(SIGTERM);
  ASSERT_TRUE(p.WaitForOutput("waiting for in-flight deliveries", 60s)) << p.Output();
  const auto drained = std::chrono::steady_clock::now();
  watch.join();
  EXPECT_GT(main_cut - stop, 4500ms);
  EXPECT_LT(drained - main_cut, 2s) << "the gateway's stop waited on a budget of its own";
  EXPECT_EQ(p.Wait(60s), 0) << p.Output();
  submitter.Wait(60s);
  ::close(slow);
}

// Every service the start hands to the front end answers through its
// routes, none with its "unavailable" answer, over TLS with a public URL.
TEST_P(StartOrder, EachServiceAnswersThroughTheFrontEnd) {
  std::unique_ptr<peers::Clamd> clamd;
  ZIVUDEZ_REQUIRE_CLAMD(clamd);
  auto ca = peers::TestCA::Create(dir_.path, "wiring CA");
  ASSERT_TRUE(ca) << ca.error().message();
  peers::CertSpec spec;
  spec.ips = {"127.0.0.1"};
  auto cert = (*ca)->Issue("daemon", spec);
  ASSERT_TRUE(cert) << cert.error().message();

  const std::string data = dir_.path + "/data";
  std::vector<std::string> args = Args(data);
  args.insert(args.end(), {"-tls-cert", cert->cert_file, "-tls-key", cert->key_file, "-public-url",
                           "https://print.zivtest.lan"});
  // A printer at 3 % toner, and the mail server its alert goes to.
  ZIVUDEZ_REQUIRE_MOUNT_NAMESPACE();
  WriteFile(dir_.path + "/markers.conf",
            "ATTR name marker-names \"Black Toner\"\nATTR keyword marker-types toner\nATTR integer marker-levels 3\n",
            0644);
  peers::IppEveOptions ipp_options;
  ipp_options.attributes_file = dir_.path + "/markers.conf";
  std::unique_ptr<peers::IppEvePrinter> low;
  ZIVUDEZ_REQUIRE_IPPEVEPRINTER(low, ipp_options);
  peers::AiosmtpdOptions smtp_options;
  smtp_options.cert_file = cert->cert_file;
  smtp_options.key_file = cert->key_file;
  std::unique_ptr<peers::Aiosmtpd> smtp;
  ZIVUDEZ_REQUIRE_AIOSMTPD(smtp, smtp_options);
  const std::string bundle = dir_.path + "/bundle.crt";
  WriteBundle(bundle, {(*ca)->cert_file()});

  std::string office, share, toner;
  {
    auto store = queue::OpenDatabase(data, dsn_);
    ASSERT_TRUE(store) << store.error().message();
    queue::Printer p;
    p.name = "Office";
    p.uri = "ipp://127.0.0.1:" + std::to_string(FreePort()) + "/ipp/print";
    p.formats = {"application/pdf"};
    auto added = (*store)->AddPrinter(base::Background(), p);
    ASSERT_TRUE(added) << added.error().message();
    office = added->id;
    p.name = "Share";
    p.uri = "smb://files.zivtest.lan/print";
    added = (*store)->AddPrinter(base::Background(), p);
    ASSERT_TRUE(added) << added.error().message();
    share = added->id;
    p.name = "Toner";
    p.uri = low->Uri();
    added = (*store)->AddPrinter(base::Background(), p);
    ASSERT_TRUE(added) << added.error().message();
    toner = added->id;
    ASSERT_TRUE((*store)->Close());
  }
  ChildProcess p;
  ASSERT_TRUE(StartTrusting(p, bundle, kBinary, args, Env()));
  ASSERT_TRUE(p.WaitForOutput("Zivudez listening")) << p.Output();
  const std::string base = "https://127.0.0.1:" + std::to_string(ListeningPort(p.Output()));
  httpclient::Options options;
  options.ca_files = {(*ca)->cert_file()};
  httpclient::Client client(options);
  const std::string admin = "Bearer " + kToken;
  auto call = [&](const std::string& method, const std::string& path, const std::string& body = "",
                  const std::string& auth = "") {
    return CallAPI(client, base + path, method, auth.empty() ? admin : auth, body,
                   body.empty() ? "" : "application/json");
  };

  std::unique_ptr<peers::Rsyslog> rsyslog;
  ZIVUDEZ_REQUIRE_RSYSLOG(rsyslog, peers::RsyslogOptions{});
  auto configured =
      call("PUT", "/api/antivirus", R"({"enabled":true,"engine":"clamav","endpoint":"unix://)" + clamd->socket_path() + "\"}");
  ASSERT_EQ(configured.status, 200) << configured.body;
  const struct {
    std::string method, path;
    int status;
    std::string contains;  // a part of the answer only the service gives
    std::string auth;      // empty: the administrator token; "-": none
  } cases[] = {
      {"GET", "/api/printers", 200, "\"Office\"", ""},
      {"GET", "/api/drivers", 200, "", ""},
      {"GET", "/api/filters", 200, "", ""},
      {"GET", "/api/printers/" + share + "/smb", 200, "", ""},
      {"POST", "/api/antivirus/test", 200, "{\"connected\":true}", ""},
      {"GET", "/api/scanners", 200, "[]", ""},
      {"GET", "/api/scan-inboxes", 200, "\"ftp\"", ""},
      {"GET", "/api/smtp", 200, "", ""},
      {"GET", "/api/me/follow-me", 200, "", SessionCookie(kToken, "local-admin", false)},
      {"GET", "/api/monitoring", 200, office, ""},
      {"GET", "/api/siem", 200, "\"status\"", ""},
      {"GET", "/api/auth/options", 200, "{\"domain\":false,\"sso\":false}", "-"},
      {"GET", "/api/clients/" + office + "/linux.sh", 200, "ipps://print.zivtest.lan/ipp/printers/" + office, ""},
      {"POST", "/api/diagnostics/printer?id=" + office, 200, "printer_", ""},
      {"POST", "/api/diagnostics/printer?id=" + office, 429, "", ""},
      {"POST", "/terminal/" + office + "/release", 401, "terminal authentication required", "-"},
      {"GET", "/inbox/x", 401, "unauthorized", "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto r = call(c.method, c.path, "", c.auth == "-" ? "Basic eDp5" : c.auth);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_NE(r.body.find(c.contains), std::string::npos) << r.body;
  }
  // The scan inboxes' owner resolver: local-admin as it is; any other
  // owner needs the directory, which this daemon has not.
  for (const auto& [owner, status, text] : {std::tuple<std::string, int, std::string>{"local-admin", 201, ""},
                                            {"bob@zivtest.lan", 400, "could not accept PDF/JPEG/PNG document"}}) {
    SCOPED_TRACE(owner);
    auto pushed = Push(client, base, AddDestination(client, base, owner), "scan.pdf");
    EXPECT_EQ(pushed.status, status) << pushed.body;
    EXPECT_NE(pushed.body.find(text), std::string::npos) << pushed.body;
  }

  // The scan store's validator asks clamd: a push it finds infected is
  // refused where a clean one was filed.
  const auto clean = AddDestination(client, base, "local-admin");
  EXPECT_EQ(Push(client, base, clean, "clean.pdf").status, 201);
  EXPECT_EQ(Push(client, base, clean, "infected.pdf", peers::kClamdMarker).status, 400);

  // ipptool asks the IPP endpoint for the printer's attributes over TLS.
  const std::string attributes = dir_.path + "/attributes.test";
  WriteFile(attributes,
            "{\n NAME \"Get-Printer-Attributes\"\n OPERATION Get-Printer-Attributes\n"
            " GROUP operation-attributes-tag\n ATTR charset attributes-charset utf-8\n"
            " ATTR naturalLanguage attributes-natural-language en\n ATTR uri printer-uri $uri\n"
            " STATUS successful-ok\n EXPECT printer-name OF-TYPE name WITH-VALUE \"Office\"\n"
            " EXPECT printer-state OF-TYPE enum\n}\n",
            0644);
  auto ipptool = peers::RunProgram({"ipptool", "-t", "-T", "30",
                                    "ipps://local-admin:" + kToken + "@127.0.0.1:" +
                                        std::to_string(ListeningPort(p.Output())) + "/ipp/printers/" + office,
                                    attributes},
                                   "", 60s);
  ASSERT_TRUE(ipptool) << ipptool.error().message();
  EXPECT_EQ(ipptool->status, 0) << ipptool->output;

  // A job's events reach rsyslog, and the SIEM status records the last
  // one the collector took.
  auto job = CallAPI(client, base + "/api/jobs?printer=" + office + "&title=report", "POST", admin,
                     "%PDF-1.4\n%%EOF\n", "application/pdf");
  EXPECT_EQ(job.status, 201) << job.body;
  auto siem = call("PUT", "/api/siem", R"({"enabled":true,"endpoint":")" + rsyslog->Endpoint() + "\"}");
  ASSERT_EQ(siem.status, 200) << siem.body;
  ASSERT_TRUE(rsyslog->WaitLines(1, 20s)) << rsyslog->Log();
  int64_t last_event = 0;
  for (auto deadline = std::chrono::steady_clock::now() + 60s;
       last_event == 0 && std::chrono::steady_clock::now() < deadline; base::Background().WaitFor(50ms)) {
    auto status = base::ParseJSON(call("GET", "/api/siem").body).value_or(base::Json());
    if (status.contains("status")) last_event = status["status"].value("last_event", int64_t{0});
  }
  EXPECT_GT(last_event, 0);

  // The monitoring notifier mails the low toner a forced poll reads.
  auto mail_on = call("PUT", "/api/smtp",
                      R"({"enabled":true,"host":"127.0.0.1","port":)" + std::to_string(smtp->port()) +
                          R"(,"mode":"starttls","from":"zivudez@corp.example","username":"","password":"",)"
                          R"("allowed_domains":["corp.example"],"max_mib":20})");
  ASSERT_EQ(mail_on.status, 200) << mail_on.body;
  auto watched = call("PUT", "/api/printers/" + toner + "/monitoring",
                      R"({"enabled":true,"method":"ipp","interval_seconds":300,"snmp_port":161,"snmp_version":"3",)"
                      R"("warning_percent":20,"critical_percent":5})");
  ASSERT_EQ(watched.status, 200) << watched.body;
  auto policy = call("PUT", "/api/monitoring/policy",
                     R"({"email":true,"recipients":["admin@corp.example"],"reminder_hours":24,"recovery":true})");
  ASSERT_EQ(policy.status, 200) << policy.body;
  auto polled = call("POST", "/api/printers/" + toner + "/monitoring/poll");
  EXPECT_NE(polled.body.find("\"admin@corp.example\":\"sent\""), std::string::npos) << polled.body;
  ASSERT_TRUE(smtp->WaitMessages(1, 30s));
  const std::string mail = smtp->Messages().at(0);
  std::string encoded, text;
  for (char c : mail.substr(std::min(mail.find("\n\n"), mail.find("\r\n\r\n"))))
    if (!std::isspace(static_cast<unsigned char>(c))) encoded += c;
  ASSERT_TRUE(base::Base64Decode(encoded, &text)) << mail;
  EXPECT_NE(text.find("Принтер: Toner\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Показатель: Black Toner: 3%\n"), std::string::npos) << text;

  // The FTPS inbox reads the certificate files anew whenever its server
  // starts; the main listener keeps the pair it loaded at start.
  auto served = [](const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {"openssl", "s_client", "-showcerts"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto run = peers::RunProgram(argv, "", 30s);
    EXPECT_TRUE(run) << run.error().message();
    if (!run) return std::string();
    const size_t begin = run->output.find("-----BEGIN CERTIFICATE-----");
    const size_t end = run->output.find("-----END CERTIFICATE-----", begin);
    return begin == std::string::npos || end == std::string::npos ? std::string()
                                                                   : run->output.substr(begin, end + 25 - begin);
  };
  auto leaf = [](const std::string& file) {
    std::ifstream in(file);
    const std::string pem((std::istreambuf_iterator<char>(in)), {});
    const size_t end = pem.find("-----END CERTIFICATE-----");
    return end == std::string::npos ? pem : pem.substr(0, end + 25);
  };
  // Moves the FTP server to a new port; its status goes into *last.
  auto ftp_on = [&](int* last) {
    return OnFreePort([&](int ftp_port) {
      *last = call("PUT", "/api/scan-inboxes/ftp",
                   R"({"enabled":true,"listen":"127.0.0.1:)" + std::to_string(ftp_port) +
                       R"(","passive_public_ip":"","passive_min":41000,"passive_max":41255,"allow_plain_ftp":false,)"
                       R"("allowed_networks":[]})")
                  .status;
      return *last == 200;
    });
  };
  int status = 0;
  const std::string main_address = "127.0.0.1:" + std::to_string(ListeningPort(p.Output()));
  const std::string first_leaf = leaf(cert->cert_file);
  int ftp_port = ftp_on(&status);
  ASSERT_NE(ftp_port, 0) << status;
  EXPECT_EQ(served({"-starttls", "ftp", "-connect", "127.0.0.1:" + std::to_string(ftp_port)}), first_leaf);
  auto renewed = (*ca)->Issue("daemon", spec);  // the same two files, a new key pair
  ASSERT_TRUE(renewed) << renewed.error().message();
  const std::string second_leaf = leaf(cert->cert_file);
  ASSERT_NE(second_leaf, first_leaf);
  ftp_port = ftp_on(&status);
  ASSERT_NE(ftp_port, 0) << status;
  EXPECT_EQ(served({"-starttls", "ftp", "-connect", "127.0.0.1:" + std::to_string(ftp_port)}), second_leaf);
  EXPECT_EQ(served({"-connect", main_address}), first_leaf);

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(60s), 0) << p.Output();
  ExpectQuiet(p.Output());
}

// Fully configured inside the domain controller's namespace: directory
// with its service account, Kerberos, TLS, public URL and the Samba
// gateway. The directory and single sign-on answer through the front end,
// and from start to stop the daemon says only its two lines: neither the
// directory's TLS nor Kerberos nor any other library writes to standard
// error. PostgreSQL's fixture lives outside that namespace: the daemon
// reaches it over its Unix socket.
TEST_P(StartOrder, FullyConfiguredDaemonIsQuiet) {
  peers::SambaDC* dc = nullptr;
  ZV_REQUIRE_SAMBA_DC(dc);
  auto inside = dc->Enter();
  ASSERT_TRUE(inside) << inside.error().message();
  const std::string spn = "HTTP/print.zivtest.lan";
  ASSERT_TRUE(dc->AddServices({{"wiredprint", "Wired-Print-Pass-1x", spn}}));
  ASSERT_EQ(::mkdir((dir_.path + "/keys").c_str(), 0700), 0);
  ASSERT_TRUE(dc->ExportKeytab(spn, dir_.path + "/keys/http.keytab"));
  const base::Json kerberos = {{"realm", dc->realm()},
                               {"service_principal", spn},
                               {"keytab_file", dir_.path + "/keys/http.keytab"},
                               {"require_channel_binding", false}};
  const std::string domain = WriteDomainConfig(*dc, dir_.path, kerberos);
  auto ca = peers::TestCA::Create(dir_.path, "wiring CA");
  ASSERT_TRUE(ca) << ca.error().message();
  peers::CertSpec spec;
  spec.common_name = "print.zivtest.lan";
  spec.dns_names = {"print.zivtest.lan"};
  spec.ips = {"127.0.0.1"};
  auto cert = (*ca)->Issue("site", spec);
  ASSERT_TRUE(cert) << cert.error().message();
  const std::string socket_dir = dir_.path + "/sock";
  ASSERT_EQ(::mkdir(socket_dir.c_str(), 0755), 0);
  const std::string gateway = dir_.path + "/samba.json";
  WriteFile(gateway,
            R"({"socket": ")" + socket_dir + R"(/submit.sock", "socket_gid": 65534, "users": {"61001": ")" +
                dc->User("bob").upn + "\"}}",
            0600);

  std::vector<std::string> args = Args(dir_.path + "/data", /*socket=*/true);
  args.insert(args.end(), {"-tls-cert", cert->cert_file, "-tls-key", cert->key_file, "-public-url",
                           "https://print.zivtest.lan", "-domain-config", domain, "-samba-config", gateway});
  std::string printer;
  {
    auto store = queue::OpenDatabase(dir_.path + "/data", dsn_);
    ASSERT_TRUE(store) << store.error().message();
    queue::Printer office;
    office.name = "Office";
    office.uri = "ipp://127.0.0.1:" + std::to_string(FreePort()) + "/ipp/print";
    office.formats = {"application/pdf"};
    auto added = (*store)->AddPrinter(base::Background(), office);
    ASSERT_TRUE(added) << added.error().message();
    printer = added->id;
    ASSERT_TRUE((*store)->SetAccess(base::Background(), printer, true, {}, {}));
    ASSERT_TRUE((*store)->Close());
  }
  ChildProcess p;
  ASSERT_TRUE(p.Start(kBinary, args, Env()));
  ASSERT_TRUE(p.WaitForOutput("Zivudez listening", 60s)) << p.Output();
  const std::string base = "https://127.0.0.1:" + std::to_string(ListeningPort(p.Output()));
  httpclient::Options options;
  options.ca_files = {(*ca)->cert_file()};
  httpclient::Client client(options);

  auto r = CallAPI(client, base + "/api/auth/options", "GET", "");
  EXPECT_EQ(r.body, "{\"domain\":true,\"sso\":true}\n");
  r = CallAPI(client, base + "/api/domain/sso", "GET", "Bearer " + kToken);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("\"configured\":true,\"ready\":true"), std::string::npos) << r.body;
  r = CallAPI(client, base + "/api/session", "POST", "",
              base::Json{{"username", "bob"}, {"password", dc->User("bob").password}}.dump(), "application/json");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find(dc->User("bob").upn), std::string::npos) << r.body;
  struct stat st {};
  EXPECT_EQ(::lstat((socket_dir + "/submit.sock").c_str(), &st), 0);

  // A spool file handed to the gateway socket by a mapped Unix user is
  // accepted as a job of its directory account.
  ::chmod(dir_.path.c_str(), 0755);  // the submitter's way to the socket
  const std::string spool = dir_.path + "/spool";
  ASSERT_EQ(::mkdir(spool.c_str(), 0755), 0);
  ::chmod(spool.c_str(), 01777);
  WriteFile(spool + "/report.pdf", "%PDF-1.4\n%%EOF\n", 0644);
  ASSERT_EQ(::chown((spool + "/report.pdf").c_str(), 61001, 65534), 0);
  const std::string submitter = peers::CopyForOtherUsers(kSubmit, dir_.path);
  ASSERT_NE(submitter, "") << "cannot copy " << kSubmit;
  ChildProcess submit;
  ASSERT_TRUE(submit.Start("/usr/bin/setpriv",
                           {"--reuid=61001", "--regid=65534", "--clear-groups", "--", submitter, "-socket",
                            socket_dir + "/submit.sock", "-spool-dir", spool, "-printer", printer, "report.pdf"},
                           {"PATH=/usr/bin:/bin"}));
  EXPECT_EQ(submit.Wait(60s), 0) << submit.Output();
  EXPECT_EQ(submit.Output().rfind("Zivudez accepted job ", 0), 0u) << submit.Output();
  EXPECT_FALSE(Exists(spool + "/report.pdf"));
  r = CallAPI(client, base + "/api/jobs", "GET", "Bearer " + kToken);
  EXPECT_NE(r.body.find("\"owner\":\"" + dc->User("bob").upn + "\""), std::string::npos) << r.body;

  // A document pushed for a directory user is filed under the principal
  // the directory gives.
  const std::string admin = "Bearer " + kToken;
  r = Push(client, base, AddDestination(client, base, "BOB@ZIVTEST.LAN"), "scan.pdf");
  EXPECT_EQ(r.status, 201) << r.body;
  r = CallAPI(client, base + "/api/scans", "GET", admin);
  EXPECT_NE(r.body.find("\"owner\":\"" + dc->User("bob").upn + "\""), std::string::npos) << r.body;

  // E-mail printing, which needs the directory's service account: once on,
  // the mail gateway's intake asks for its key.
  r = CallAPI(client, base + "/api/email-print", "PUT", admin,
              R"({"enabled":true,"printer":")" + printer + R"(","rotate":true})", "application/json");
  EXPECT_EQ(r.status, 200) << r.body;
  r = CallAPI(client, base + "/mail/incoming", "POST", "Bearer wrong", "x", "message/rfc822");
  EXPECT_EQ(r.status, 401) << r.body;
  EXPECT_EQ(r.body, "gateway authentication required\n");

  // An import started by a route runs on the daemon's background context
  // (nothing leaves this namespace), and the stop waits for it.
  r = CallAPI(client, base + "/api/drivers/sync", "POST", admin);
  EXPECT_EQ(r.status, 200) << r.body;

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(60s), 0) << p.Output();
  ExpectQuiet(p.Output());
}

INSTANTIATE_TEST_SUITE_P(Stores, StartOrder, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "PostgreSQL" : "SQLite"; });
INSTANTIATE_TEST_SUITE_P(Stores, StartOrderOnSQLite, ::testing::Values(false), [](const auto&) { return "SQLite"; });

}  // namespace
}  // namespace zivudez::e2e
