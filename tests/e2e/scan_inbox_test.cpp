// Scan inboxes through the real daemon over TLS: the FTP server switched on
// by its route and fed by curl, lftp and openssl s_client, and the WebDAV
// inbox fed by curl and cadaver, each document becoming a scan in the
// daemon's scan store.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <memory>
#include <thread>

#include "platform/base/json.h"
#include "tests/e2e/api_caller.h"
#include "tests/e2e/daemon_process.h"
#include "tests/peers/clamd.h"
#include "tests/peers/tls_ca.h"
#include "tests/support/build_paths.h"
#include "tests/support/connect_from.h"

namespace zivudez::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kBinary = std::string(ZIVUDEZ_BINARY_DIR) + "/bin/zivudezd";
const std::string kToken(32, 'k');
constexpr auto kLimit = 120s;
const char kRefused[] = "Документ отклонён: проверьте получателя, формат, размер и антивирус";

// A complete PDF of `n` bytes.
std::string Pdf(size_t n) {
  const std::string head = "%PDF-1.4\n", tail = "\n%%EOF\n";
  return head + std::string(n - head.size() - tail.size(), 'x') + tail;
}

bool WaitUntil(const std::function<bool()>& pred, std::chrono::seconds limit = 30s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Files in `dir` whose names begin with `prefix`.
size_t Count(const std::string& dir, const std::string& prefix) {
  size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().rfind(prefix, 0) == 0) ++n;
  return n;
}

class Daemon {
 public:
  Daemon() {
    auto ca = peers::TestCA::Create(tmp_.path(), "Inbox e2e CA");
    EXPECT_TRUE(ca);
    ca_ = std::move(*ca);
    Certify("first");
    data_ = tmp_.path() + "/data";
    EXPECT_TRUE(process_.Start(kBinary,
                               {"-preload-ppds=false", "-listen", "127.0.0.1:0", "-data", data_, "-tls-cert",
                                tmp_.File("server.crt"), "-tls-key", tmp_.File("server.key")},
                               {"ZIVUDEZ_TOKEN=" + kToken, "PATH=/usr/sbin:/usr/bin:/sbin:/bin"}));
    EXPECT_TRUE(process_.WaitForOutput("Zivudez listening")) << process_.Output();
    base_ = "https://127.0.0.1:" + std::to_string(ListeningPort(process_.Output()));
  }
  ~Daemon() { Stop(); }
  // SIGTERM and the exit status.
  int Stop() {
    if (!stopped_) process_.Signal(SIGTERM);
    stopped_ = true;
    return process_.Wait(60s);
  }

  // Writes a certificate for the loopback addresses over the daemon's.
  void Certify(const std::string& name, const std::vector<std::string>& more_ips = {}) {
    peers::CertSpec spec;
    spec.common_name = name;
    spec.ips = {"127.0.0.1", "::1"};
    spec.ips.insert(spec.ips.end(), more_ips.begin(), more_ips.end());
    EXPECT_TRUE(ca_->Issue("server", spec));
  }

  peers::ProgramRun Run(const std::vector<std::string>& argv, const std::string& input = "") {
    auto run = peers::RunProgram(argv, input, kLimit);
    EXPECT_TRUE(run) << run.error().message();
    return run ? *run : peers::ProgramRun{};
  }
  std::vector<std::string> Curl(std::vector<std::string> args) {
    std::vector<std::string> argv = {"curl", "-sS", "--cacert", ca_->cert_file()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  struct Answer {
    int status = 0;
    std::string body;
    base::Json json() const {
      auto j = base::ParseJSON(body);
      return j ? *j : base::Json();
    }
  };
  // An administrator's API call; the status is curl's last line.
  Answer API(const std::string& method, const std::string& path, const std::string& body = "") {
    auto run = Run(Curl({"-X", method, "-H", "Authorization: Bearer " + kToken, "-H",
                         "Content-Type: application/json", "--data-binary", body, "-w", "\n%{http_code}",
                         base_ + path}));
    Answer a;
    size_t nl = run.output.rfind('\n');
    if (nl == std::string::npos) return a;
    a.status = std::atoi(run.output.c_str() + nl + 1);
    a.body = run.output.substr(0, nl);
    return a;
  }
  // A destination for local-admin on every protocol, 1 MiB at most.
  base::Json Destination() {
    Answer a = API("POST", "/api/scan-inboxes",
                   R"({"name":"Copier","scanner_id":"","owner":"local-admin","enabled":true,"webdav":true,)"
                   R"("ftp":true,"ftps":true,"max_mib":1})");
    EXPECT_EQ(a.status, 200) << a.body;
    return a.json();
  }
  Answer SetFTP(const std::string& listen, bool plain = false, const std::string& networks = "[]") {
    return API("PUT", "/api/scan-inboxes/ftp",
               R"({"enabled":true,"listen":")" + listen + R"(","passive_public_ip":"","passive_min":41000,)"
               R"("passive_max":41255,"allow_plain_ftp":)" + (plain ? "true" : "false") +
                   R"(,"allowed_networks":)" + networks + "}");
  }
  // Moves the FTP server to `host` on a port nothing listens on. A port
  // found free can be taken by another program before the daemon binds it,
  // so a refusal is tried again on another port. Returns the port.
  int ListenFTP(const std::string& host, bool plain = false, const std::string& networks = "[]") {
    Answer a;
    const int port = OnFreePort([&](int port) {
      a = SetFTP(host + ":" + std::to_string(port), plain, networks);
      return a.status == 200;
    });
    if (port == 0) ADD_FAILURE() << "FTP server did not listen on " << host << ": " << a.status << " " << a.body;
    return port;
  }
  // The titles of the daemon's scans, sorted.
  std::vector<std::string> Titles() {
    auto run = Run({"sqlite3", "-readonly", data_ + "/scans/scans.db", "SELECT title FROM scans ORDER BY title"});
    std::vector<std::string> out;
    std::string line;
    for (std::istringstream in(run.output); std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::string File(const std::string& name, const std::string& content) {
    const std::string path = tmp_.File(name);
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  // Request bodies the daemon is receiving into its upload area (each an
  // unnamed file there).
  int ReceivingBodies() const {
    int n = 0;
    const std::string fds = "/proc/" + std::to_string(process_.pid()) + "/fd";
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator(fds, ec)) {
      std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
      if (!ec && target.find("/.uploads/") != std::string::npos) ++n;
    }
    return n;
  }
  // A program left running while the test goes on.
  std::unique_ptr<ChildProcess> Background(const std::vector<std::string>& argv) {
    auto child = std::make_unique<ChildProcess>();
    std::vector<std::string> args(argv.begin() + 1, argv.end());
    EXPECT_TRUE(child->Start("/usr/bin/" + argv[0], args, {"PATH=/usr/bin:/bin"}));
    return child;
  }

  peers::TempDir tmp_;
  std::unique_ptr<peers::TestCA> ca_;
  std::string data_;
  std::string base_;
  ChildProcess process_;
  bool stopped_ = false;
};

TEST(ScanInboxDaemon, FTPServerFollowsItsSettings) {
  ZV_REQUIRE_PROGRAM("curl");
  ZV_REQUIRE_PROGRAM("lftp");
  ZV_REQUIRE_PROGRAM("sqlite3");
  Daemon d;
  base::Json dest = d.Destination();
  const std::string id = dest["id"], pw = dest["password"];
  const std::string scan = d.File("scan.pdf", Pdf(50000));

  const int port = d.ListenFTP("127.0.0.1");
  ASSERT_NE(port, 0);
  base::Json list = d.API("GET", "/api/scan-inboxes").json();
  EXPECT_EQ(list["ftp"]["listening"], true);
  EXPECT_EQ(list["ftp"]["address"], "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(list["ftp"]["tls_available"], true);
  const std::string url = "ftp://127.0.0.1:" + std::to_string(port) + "/";

  auto curl = d.Run(d.Curl({"--ssl-reqd", "--user", id + ":" + pw, "-T", scan, url + "curl.pdf"}));
  EXPECT_EQ(curl.status, 0) << curl.output;
  auto clear = d.Run(d.Curl({"--user", id + ":" + pw, "-T", scan, url + "clear.pdf"}));
  EXPECT_NE(clear.status, 0) << "plain FTP admitted";
  // lftp stores under a temporary name and renames it.
  auto lftp = d.Run(peers::LftpCommand(
      d.tmp_.path(), "set ftp:ssl-force true; set ftp:ssl-protect-data true; set ssl:ca-file " + d.ca_->cert_file() +
                         "; set net:max-retries 1; set net:timeout 20; set xfer:use-temp-file yes; open -u " + id +
                         "," + pw + " " + url + "; put " + scan + " -o lftp.pdf"));
  EXPECT_EQ(lftp.status, 0) << lftp.output;
  EXPECT_EQ(d.Titles(), (std::vector<std::string>{"curl.pdf", "lftp.pdf"}));

  // A taken port: refused, and the server before it still serves.
  int taken = 0;
  int blocker = ListenOutsidePassive(&taken);
  Daemon::Answer busy = d.SetFTP("127.0.0.1:" + std::to_string(taken));
  ::close(blocker);
  EXPECT_EQ(busy.status, 400);
  EXPECT_EQ(busy.body, "не удалось применить FTP: проверьте свободные порты и TLS\n");
  auto again = d.Run(d.Curl({"--ssl-reqd", "--user", id + ":" + pw, "-T", scan, url + "again.pdf"}));
  EXPECT_EQ(again.status, 0) << again.output;

  // The next session gets the certificate on file now.
  auto subject = [&] {
    return d.Run({"openssl", "s_client", "-starttls", "ftp", "-connect", "127.0.0.1:" + std::to_string(port),
                  "-CAfile", d.ca_->cert_file(), "-verify_return_error", "-crlf", "-brief"},
                 "QUIT\n")
        .output;
  };
  EXPECT_NE(subject().find("CN = first"), std::string::npos);
  d.Certify("second");
  EXPECT_NE(subject().find("CN = second"), std::string::npos);

  // Plain FTP needs its networks; 127.0.0.0/8 also admits IPv4 peers of an
  // IPv6 listener.
  EXPECT_EQ(d.SetFTP("[::]:" + std::to_string(port), true).body,
            "для обычного FTP явно укажите разрешённые CIDR-подсети\n");
  const int dual = d.ListenFTP("[::]", true, R"(["127.0.0.0/8"])");
  ASSERT_NE(dual, 0);
  auto v4 = d.Run(
      d.Curl({"--user", id + ":" + pw, "-T", scan, "ftp://127.0.0.1:" + std::to_string(dual) + "/plain.pdf"}));
  EXPECT_EQ(v4.status, 0) << v4.output;
  auto v6 = d.Run(d.Curl({"--user", id + ":" + pw, "-T", scan, "ftp://[::1]:" + std::to_string(dual) + "/v6.pdf"}));
  EXPECT_NE(v6.status, 0);
  EXPECT_EQ(d.Titles(), (std::vector<std::string>{"again.pdf", "curl.pdf", "lftp.pdf", "plain.pdf"}));
  list = d.API("GET", "/api/scan-inboxes").json();
  EXPECT_EQ(list["destinations"][0]["last_protocol"], "ftp");
}

TEST(ScanInboxDaemon, WebDAVInbox) {
  ZV_REQUIRE_PROGRAM("curl");
  ZV_REQUIRE_PROGRAM("sqlite3");
  Daemon d;
  base::Json dest = d.Destination();
  const std::string id = dest["id"], pw = dest["password"];
  const std::string folder = d.base_ + "/inbox/" + id + "/";
  const std::string scan = d.File("scan.pdf", Pdf(50000));
  auto status = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"-o", "/dev/null", "-w", "%{http_code} %{size_upload}"});
    return d.Run(d.Curl(args)).output;
  };

  // Every document passes clamd first: one carrying the test signature is
  // refused and recorded on the destination.
  std::unique_ptr<peers::Clamd> clamd;
  ZIVUDEZ_REQUIRE_CLAMD(clamd);
  Daemon::Answer av = d.API("PUT", "/api/antivirus",
                            R"({"enabled":true,"engine":"clamav","endpoint":"unix://)" + clamd->socket_path() + "\"}");
  ASSERT_EQ(av.status, 200) << av.body;
  const std::string infected = d.File("infected.pdf", "%PDF-1.4\n" + std::string(peers::kClamdMarker) + "\n%%EOF\n");
  EXPECT_EQ(status({"--user", id + ":" + pw, "-T", infected, folder + "infected.pdf"}).substr(0, 3), "400");
  EXPECT_EQ(d.API("GET", "/api/scan-inboxes").json()["destinations"][0]["last_error"], kRefused);

  EXPECT_EQ(status({"--user", "someone:" + pw, "-T", scan, folder + "a.pdf"}).substr(0, 3), "401");
  EXPECT_EQ(status({"--user", id + ":" + pw, "-T", scan, folder + "sub/dir/webdav.pdf"}).substr(0, 3), "201");
  EXPECT_EQ(status({"--user", id + ":" + pw, "-I", folder}).substr(0, 3), "200");
  EXPECT_EQ(status({"--user", id + ":" + pw, "-X", "MKCOL", folder + "x"}).substr(0, 3), "201");
  auto found = d.Run(d.Curl({"--user", id + ":" + pw, "-X", "PROPFIND", "-H", "Depth: 1", folder}));
  size_t responses = 0;
  for (size_t at = found.output.find("<d:response>"); at != std::string::npos; at = found.output.find("<d:response>", at + 1))
    ++responses;
  EXPECT_EQ(responses, 1u) << found.output;
  EXPECT_EQ(status({"--user", id + ":" + pw, "-X", "PROPFIND", "-H", "Depth: infinity", folder}).substr(0, 3), "403");

  // A sparse file one byte over 100 MiB is refused on its declared length.
  const std::string huge = d.tmp_.File("huge.pdf");
  std::filesystem::resize_file(d.File("huge.pdf", ""), 104857601);
  std::string refused = status({"--user", id + ":" + pw, "-T", huge, folder + "huge.pdf"});
  EXPECT_EQ(refused.substr(0, 3), "413") << refused;
  EXPECT_LT(std::atoll(refused.c_str() + 4), 1048576) << refused;

  // A scanner's device token files under the administrator account.
  base::Json scanner = d.API("POST", "/api/scanners", R"({"name":"Lobby","uri":"http://192.0.2.5/eSCL"})").json();
  const std::string sid = scanner["id"], token = scanner["device_token"];
  EXPECT_EQ(status({"--user", sid + ":" + token, "-T", scan, d.base_ + "/inbox/" + sid + "/device.pdf"}).substr(0, 3),
            "201");
  base::Json scans = d.API("GET", "/api/scans").json();
  ASSERT_EQ(scans.size(), 2u) << scans.dump();
  EXPECT_EQ(scans[0]["title"], "device.pdf");
  EXPECT_EQ(scans[0]["owner"], "local-admin");

  // cadaver, on a terminal of its own (it asks about the test CA's
  // certificate there), with the credentials in its .netrc.
  if (!peers::FindProgram("cadaver").empty()) {
    const std::string home = d.tmp_.File("home");
    std::filesystem::create_directories(home);
    std::ofstream(home + "/.netrc") << "machine 127.0.0.1\nlogin " << id << "\npassword " << pw << "\n";
    std::filesystem::permissions(home + "/.netrc", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    auto cadaver = d.Run({"env", "HOME=" + home, "script", "-qec", "cadaver " + folder, "/dev/null"},
                         "y\nput " + scan + " cadaver.pdf\nquit\n");
    EXPECT_NE(cadaver.output.find("succeeded"), std::string::npos) << cadaver.output;
  } else if (peers::InCI()) {
    ADD_FAILURE() << "cadaver is not installed";
  }

  // A password issued while a slow upload comes refuses the document: the
  // upload is whole, and its credentials are checked, only after it.
  auto slow = d.Background(d.Curl({"-o", "/dev/null", "-w", "%{http_code}", "--limit-rate", "20k", "--user",
                                   id + ":" + pw, "-T", d.File("slow.pdf", Pdf(200000)), folder + "slow.pdf"}));
  ASSERT_TRUE(WaitUntil([&] { return d.ReceivingBodies() > 0; }));
  EXPECT_EQ(d.API("POST", "/api/scan-inboxes/" + id + "/password").status, 200);
  EXPECT_EQ(slow->Wait(60s), 0);
  EXPECT_EQ(slow->Output(), "401");
  EXPECT_EQ(d.Titles(), (std::vector<std::string>{"cadaver.pdf", "device.pdf", "webdav.pdf"}));
}

TEST(ScanInboxDaemon, UploadsShareEightSlotsAcrossFTPAndWebDAV) {
  ZV_REQUIRE_PROGRAM("curl");
  Daemon d;
  base::Json dest = d.Destination();
  const std::string id = dest["id"], pw = dest["password"];
  const int port = d.ListenFTP("127.0.0.1");
  ASSERT_NE(port, 0);
  const std::string big = d.File("big.pdf", Pdf(900000));
  // Slow FTP uploads hold the slots; slow WebDAV uploads beside them hold
  // none, as the HTTP server receives them whole before their handler.
  // Four at a time: the server keeps at most four sessions of one address
  // waiting for their sign-in, and closes the oldest beyond that.
  std::vector<std::unique_ptr<ChildProcess>> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(d.Background(d.Curl({"--limit-rate", "1k", "--ssl-reqd", "--user", id + ":" + pw, "-T", big,
                                        "ftp://127.0.0.1:" + std::to_string(port) + "/held" + std::to_string(i) +
                                            ".pdf"})));
    if (i == 3) {
      ASSERT_TRUE(WaitUntil([&] { return Count(d.data_ + "/scan-incoming", ".ftp-") == 4; }))
          << Count(d.data_ + "/scan-incoming", ".ftp-");
    }
  }
  for (int i = 0; i < 4; ++i) {
    held.push_back(d.Background(d.Curl({"--limit-rate", "1k", "--user", id + ":" + pw, "-T", big,
                                        d.base_ + "/inbox/" + id + "/slow" + std::to_string(i) + ".pdf"})));
  }
  ASSERT_TRUE(WaitUntil([&] { return Count(d.data_ + "/scan-incoming", ".ftp-") == 8; }))
      << Count(d.data_ + "/scan-incoming", ".ftp-");
  EXPECT_EQ(Count(d.data_ + "/scans", ".upload-"), 0);
  const auto start = std::chrono::steady_clock::now();
  auto ninth = d.Run(d.Curl({"-w", "\n%{http_code}", "--user", id + ":" + pw, "-T", d.File("small.pdf", Pdf(1000)),
                             d.base_ + "/inbox/" + id + "/ninth.pdf"}));
  EXPECT_NE(ninth.output.find("could not accept PDF/JPEG/PNG document\n\n400"), std::string::npos) << ninth.output;
  auto ftp_ninth = d.Run(d.Curl({"--ssl-reqd", "--user", id + ":" + pw, "-T", d.tmp_.File("small.pdf"),
                                 "ftp://127.0.0.1:" + std::to_string(port) + "/ninth.pdf", "-v"}));
  EXPECT_NE(ftp_ninth.output.find("upload capacity reached"), std::string::npos) << ftp_ninth.output;
  // Refused, not held for a slot: a held upload takes 900 s to end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100s);
  for (auto& c : held) c->Signal(SIGKILL);
  for (auto& c : held) c->Wait();
}

TEST(ScanInboxDaemon, ShutdownDuringAnFTPUploadLeavesNoStagingFile) {
  ZV_REQUIRE_PROGRAM("curl");
  auto d = std::make_unique<Daemon>();
  base::Json dest = d->Destination();
  const int port = d->ListenFTP("127.0.0.1");
  ASSERT_NE(port, 0);
  auto upload = d->Background(d->Curl({"--limit-rate", "2k", "--ssl-reqd", "--user",
                                       dest["id"].get<std::string>() + ":" + dest["password"].get<std::string>(),
                                       "-T", d->File("slow.pdf", Pdf(300000)),
                                       "ftp://127.0.0.1:" + std::to_string(port) + "/slow.pdf"}));
  const std::string incoming = d->data_ + "/scan-incoming";
  ASSERT_TRUE(WaitUntil([&] { return Count(incoming, ".ftp-") == 1; }));
  EXPECT_EQ(d->Stop(), 0) << d->process_.Output();
  EXPECT_EQ(Count(incoming, ".ftp-"), 0u);
  // curl may wait on its side a while longer for a server that is gone.
  upload->Signal(SIGKILL);
  upload->Wait();
}

// 1,030 addresses make 20 wrong FTPS sign-ins each, more windows than the
// sign-in limiter keeps; five devices from new addresses then sign in and
// upload at once, while a newcomer of the flood's own network is refused.
TEST(ScanInboxDaemon, AFloodOfWrongFTPSignInsLocksOutNoNewDevice) {
  Daemon d;
  base::Json dest = d.Destination();
  const int port = d.ListenFTP("127.0.0.1");
  ASSERT_NE(port, 0);
  const std::string script = R"PY(
import ftplib, io, multiprocessing, ssl, sys, time
port, ca, user, pw = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]

def session(source):
    f = ftplib.FTP_TLS(context=ssl.create_default_context(cafile=ca), timeout=60, source_address=(source, 0))
    f.connect('127.0.0.1', port)
    return f

def sign_ins(source, password, n):
    f = session(source)
    out = []
    for i in range(n):
        try:
            f.login(user, password)
            out.append('ok')
        except ftplib.error_perm as e:
            out.append(str(e)[:3])
    f.close()
    return out

def flood(i):
    return sign_ins('127.1.%d.%d' % (i // 250, 1 + i % 250), '0' * 64, 20)

start = time.time()
with multiprocessing.Pool(4) as pool:
    answers = pool.map(flood, range(1030), chunksize=16)
print('FLOOD', sorted(set(a for each in answers for a in each)), len(answers), '%.1f s' % (time.time() - start))
for n in range(1, 6):
    f = session('127.6.0.%d' % n)
    f.login(user, pw)
    f.prot_p()
    f.storbinary('STOR device%d.pdf' % n, io.BytesIO(b'%PDF-1.4\n' + b'x' * 1000 + b'\n%%EOF\n'))
    f.quit()
    print('DEVICE', n, 'ok')
print('FLOODED', sign_ins('127.1.200.1', pw, 1))
)PY";
  auto run = d.Run({"/usr/bin/python3", "-c", script, std::to_string(port), d.ca_->cert_file(), dest["id"], dest["password"]});
  EXPECT_EQ(run.status, 0) << run.output;
  std::printf("%s", run.output.c_str());
  EXPECT_NE(run.output.find("FLOOD ['530'] 1030"), std::string::npos) << run.output;
  for (int n = 1; n <= 5; ++n)
    EXPECT_NE(run.output.find("DEVICE " + std::to_string(n) + " ok"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("FLOODED ['530']"), std::string::npos) << run.output;
  EXPECT_EQ(d.Titles(), (std::vector<std::string>{"device1.pdf", "device2.pdf", "device3.pdf", "device4.pdf", "device5.pdf"}));
}

// 64 loops from 64 addresses connect to the FTP server again and again and
// say nothing, each holding up to eight connections and closing its oldest
// for a new one; a device makes its 15 uploads with curl meanwhile, and
// every one succeeds.
TEST(ScanInboxDaemon, HostileControlLoopsFromManyAddressesCostADeviceNoUpload) {
  ZV_REQUIRE_PROGRAM("curl");
  Daemon d;
  base::Json dest = d.Destination();
  const std::string id = dest["id"], pw = dest["password"];
  const int port = d.ListenFTP("127.0.0.1");
  ASSERT_NE(port, 0);
  std::atomic<bool> done{false};
  std::atomic<int> connections{0};
  std::vector<std::jthread> loops;
  for (int n = 1; n <= 64; ++n) {
    loops.emplace_back([&, source = "127.2.0." + std::to_string(n)] {
      std::deque<int> held;
      while (!done.load()) {
        int fd = peers::ConnectFrom(source, "127.0.0.1", port);
        if (fd >= 0) {
          ++connections;
          // Greeted, or closed to make room.
          timeval tv{5, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
          char first;
          (void)::recv(fd, &first, 1, 0);
          held.push_back(fd);
        }
        if (held.size() > 8 || (fd < 0 && !held.empty())) {
          ::close(held.front());
          held.pop_front();
        }
      }
      for (int fd : held) ::close(fd);
    });
  }
  struct Stop {
    std::atomic<bool>& done;
    std::vector<std::jthread>& loops;
    ~Stop() {
      done = true;
      loops.clear();
    }
  } stop{done, loops};
  ASSERT_TRUE(WaitUntil([&] { return connections.load() >= 1024; }));
  const std::string scan = d.File("scan.pdf", Pdf(20000));
  std::vector<std::string> expected;
  int uploaded = 0;
  for (int i = 0; i < 15; ++i) {
    const std::string name = "device" + std::to_string(10 + i) + ".pdf";
    auto run = d.Run(d.Curl({"--ssl-reqd", "--max-time", "60", "--user", id + ":" + pw, "-T", scan,
                             "ftp://127.0.0.1:" + std::to_string(port) + "/" + name}));
    EXPECT_EQ(run.status, 0) << name << ": " << run.output;
    if (run.status == 0) ++uploaded, expected.push_back(name);
  }
  const int hostile = connections.load();
  done = true;
  loops.clear();
  std::printf("%d of 15 uploads beside %d hostile connections\n", uploaded, hostile);
  EXPECT_EQ(d.Titles(), expected);
  EXPECT_EQ(uploaded, 15);
}

// Eight signed-in sessions each take a port of an eight-port passive range
// and connect to it, then never send the transfer command; within the data
// time-out (30 s) of their PASV the ports are free again and a device's
// upload with curl succeeds.
TEST(ScanInboxDaemon, IdlePassivePortsAreFreedWithinTheDataTimeOut) {
  ZV_REQUIRE_PROGRAM("curl");
  Daemon d;
  base::Json dest = d.Destination();
  const std::string id = dest["id"], pw = dest["password"];
  // A loopback address of this process's own: no other server on the
  // machine holds a port of the range on it.
  const pid_t pid = ::getpid();
  const std::string host = "127." + std::to_string(64 + (pid >> 16) % 64) + "." + std::to_string((pid >> 8) & 0xff) +
                           "." + std::to_string(pid & 0xff);
  d.Certify("first", {host});
  Daemon::Answer a;
  const int port = OnFreePort([&](int port) {
    a = d.API("PUT", "/api/scan-inboxes/ftp",
              R"({"enabled":true,"listen":")" + host + ":" + std::to_string(port) +
                  R"(","passive_public_ip":"","passive_min":41000,"passive_max":41007,"allow_plain_ftp":false,)"
                  R"("allowed_networks":[]})");
    return a.status == 200;
  });
  ASSERT_NE(port, 0) << a.status << " " << a.body;
  const std::string sync = d.tmp_.path();
  auto idle = d.Background({"python3", "-c", R"PY(
import ftplib, os, socket, ssl, sys, time
host, port, ca, user, pw, sync = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6]
held = []
for i in range(8):
    f = ftplib.FTP_TLS(context=ssl.create_default_context(cafile=ca), timeout=60, source_address=('127.0.0.3', 0))
    f.connect(host, port)
    f.login(user, pw)
    f.prot_p()
    data = socket.create_connection(ftplib.parse227(f.sendcmd('PASV')), timeout=60)
    held += [f, data]
open(os.path.join(sync, 'ready'), 'w').close()
deadline = time.time() + 150
while time.time() < deadline and not os.path.exists(os.path.join(sync, 'done')):
    time.sleep(0.1)
)PY",
                           host, std::to_string(port), d.ca_->cert_file(), id, pw, sync});
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(sync + "/ready"); }, 60s));
  const auto start = std::chrono::steady_clock::now();
  const std::string scan = d.File("scan.pdf", Pdf(2000));
  peers::ProgramRun upload;
  bool refused_first = false;
  // Each try from an address of its own, so that the tries spend no
  // address's sign-in attempts.
  for (int n = 1; std::chrono::steady_clock::now() - start < 150s; ++n) {
    upload = d.Run(d.Curl({"--ssl-reqd", "--interface", "127.0.1." + std::to_string(n), "--user", id + ":" + pw, "-T",
                           scan, "ftp://" + host + ":" + std::to_string(port) + "/device.pdf"}));
    if (upload.status == 0) break;
    refused_first = true;
    std::this_thread::sleep_for(1s);
  }
  const auto waited = std::chrono::steady_clock::now() - start;
  std::ofstream(sync + "/done").close();
  idle->Wait();
  EXPECT_EQ(upload.status, 0) << upload.output;
  EXPECT_TRUE(refused_first) << "the idle sessions held the range";
  std::printf("served %.1f s after the idle sessions took the range\n", std::chrono::duration<double>(waited).count());
  // The data time-out and a margin for a loaded machine; idle sessions
  // themselves end only after 120 s.
  EXPECT_LT(waited, 45s);
  EXPECT_EQ(d.Titles(), std::vector<std::string>{"device.pdf"});
}

}  // namespace
}  // namespace zivudez::e2e
