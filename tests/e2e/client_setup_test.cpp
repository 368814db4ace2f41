// The client set-up downloads of the real daemon as curl fetches them, and
// the Linux script as a user runs it: downloaded with curl and run as root
// on a "computer" of its own, a network and a mount namespace in which a
// private cupsd is the only one there is. The queue it creates is read
// back with lpstat and lpoptions; `lp` prints a PDF into it, the job is
// held for authentication after the daemon's 401 and is released with
// CUPS-Authenticate-Job as a desktop's password dialog does; the PDF
// reaches the daemon's socket printer byte for byte. Over plain loopback
// HTTP and over TLS under a host name; with the daemon's Kerberos single
// sign-on on, inside the Samba domain controller's network namespace, the
// queue asks for Negotiate and its device URI takes a job sent with a
// user's ticket.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/drivers/testing.h"
#include "platform/base/files.h"
#include "platform/base/json.h"
#include "platform/base/strings.h"
#include "platform/httpclient/client.h"
#include "platform/ipp/ipp.h"
#include "tests/e2e/api_caller.h"
#include "tests/e2e/daemon_process.h"
#include "tests/e2e/domain_config.h"
#include "tests/e2e/recording_printer.h"
#include "tests/peers/mit_kdc.h"
#include "tests/peers/samba_dc.h"
#include "tests/peers/smbd.h"
#include "tests/peers/tls_ca.h"
#include "tests/support/build_paths.h"

namespace zivudez::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kBinary = std::string(ZIVUDEZ_BINARY_DIR) + "/bin/zivudezd";
const std::string kTestFiles = std::string(ZIVUDEZ_SOURCE_DIR) + "/tests/e2e/testdata/ipp/";
const std::string kToken(40, 'c');
const std::string kRootPath = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The printer's name as an administrator may give it: a quote and Cyrillic.
const std::string kPrinterName = "Кабинет O'Brien";

const std::string kDuplexPPD = drivers::testing::PPDText(
    "Acme", "Duplex 3",
    "*DefaultPageSize: A4\n*PageSize A4/A4: \"x\"\n*PaperDimension A4: \"595 842\"\n"
    "*DefaultDuplex: None\n*Duplex None: \"x\"\n*Duplex DuplexNoTumble: \"x\"\n*Duplex DuplexTumble: \"x\"\n");

const std::string kPDF =
    "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj 2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj "
    "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 595 842]>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n";

std::string Describe(const base::Result<peers::ProgramRun>& run) {
  if (!run) return run.error().message();
  return "exit " + std::to_string(run->status) + ":\n" + run->output;
}

// A cupsd of its own for the computer: Debian's /etc/cups copied into a
// temporary ServerRoot without printers.conf and with browsing off, its
// spool, cache and logs beside it. It runs in a mount namespace of its own
// in which the ServerRoot stands on /etc/cups, a tmpfs on /run holds its
// socket and state, and a hosts file, when given, stands on the system's.
// Programs run through Run() see that namespace, so the script and the
// CUPS commands need no option to find this cupsd. It lives in the
// network namespace of the thread that starts it. Stopped with
// SIGTERM, which stops its backends too.
class PrivateCupsd {
 public:
  struct Options {
    std::string hosts;  // a file for /etc/hosts
  };

  // Call it under ASSERT_NO_FATAL_FAILURE.
  void Start(const Options& options) {
    const std::string& d = dir_.path();
    ::chmod(d.c_str(), 0755);  // cupsd's backends run as lp
    root_ = d + "/root";
    auto copied = peers::RunProgram({"cp", "-a", "/etc/cups", root_}, "", 30s);
    ASSERT_TRUE(copied && copied->status == 0) << Describe(copied);
    ::unlink((root_ + "/printers.conf").c_str());
    ::unlink((root_ + "/printers.conf.O").c_str());
    auto conf = base::ReadFile(root_ + "/cupsd.conf", 1 << 20);
    ASSERT_TRUE(conf) << conf.error().message();
    std::string text;
    for (const std::string& line : base::Split(*conf, '\n')) {
      if (base::HasPrefix(line, "Browsing ") || base::HasPrefix(line, "LogLevel ")) continue;
      text += line + "\n";
    }
    ASSERT_TRUE(base::WriteFileAtomic(root_ + "/cupsd.conf", text + "Browsing No\nLogLevel debug\n", 0644));
    auto files = base::ReadFile(root_ + "/cups-files.conf", 1 << 20);
    ASSERT_TRUE(files) << files.error().message();
    ASSERT_TRUE(base::WriteFileAtomic(root_ + "/cups-files.conf",
                                      *files + "\nRequestRoot " + d + "/spool\nTempDir " + d + "/spool/tmp\nCacheDir " +
                                          d + "/cache\nAccessLog " + d + "/access_log\nErrorLog " + d +
                                          "/error_log\nPageLog " + d + "/page_log\n",
                                      0644));
    // The backends take a server's certificate only when it names the
    // host they were pointed at. (CUPS trusts a certificate on first use
    // and checks no chain to a CA: the system's CA bundle plays no part.)
    ASSERT_TRUE(base::WriteFileAtomic(root_ + "/client.conf", "ValidateCerts Yes\n", 0644));
    for (auto [sub, mode] : {std::pair{"/spool", 0710}, {"/spool/tmp", 01770}, {"/cache", 0770}}) {
      const std::string path = d + sub;
      ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
      ASSERT_EQ(::chown(path.c_str(), 0, LpGroup()), 0) << path;
      ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(mode)), 0) << path;
    }
    const char* holder =
        "set -e\n"
        "mount -t tmpfs -o mode=0755 zivudez-run /run\n"
        "mkdir -p /run/cups\n"
        "mount --bind \"$1\" /etc/cups\n"
        "if [ -n \"$2\" ]; then mount --bind \"$2\" /etc/hosts; fi\n"
        "exec /usr/sbin/cupsd -f\n";
    ASSERT_TRUE(cupsd_.Start("/usr/bin/unshare",
                             {"--mount", "--propagation", "private", "--", "/bin/sh", "-c", holder, "sh", root_,
                              options.hosts},
                             {kRootPath, "LANG=C"}));
    // The socket as the namespace sees it.
    const std::string socket = "/proc/" + std::to_string(cupsd_.pid()) + "/root/run/cups/cups.sock";
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    struct stat st {};
    while (::stat(socket.c_str(), &st) != 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << cupsd_.Output() << ErrorLog();
      std::this_thread::sleep_for(20ms);
    }
  }
  ~PrivateCupsd() {
    if (cupsd_.pid() <= 0) return;
    cupsd_.Signal(SIGTERM);
    cupsd_.Wait(30s);
  }

  // Runs `argv` in the computer's namespace with exactly `env` (a root
  // shell's by default).
  base::Result<peers::ProgramRun> Run(const std::vector<std::string>& argv,
                                      const std::vector<std::string>& env = {kRootPath, "HOME=/root",
                                                                             "LANG=C.UTF-8"}) {
    // Entering a mount namespace moves to its root mount; --root keeps the
    // root cupsd itself sees (which differs under a chroot) and starts in it.
    std::vector<std::string> all = {"nsenter", "-t", std::to_string(cupsd_.pid()), "-m",
                                    "--root",  "--wd=/", "--", "/usr/bin/env", "-i"};
    all.insert(all.end(), env.begin(), env.end());
    all.insert(all.end(), argv.begin(), argv.end());
    return peers::RunProgram(all, "", 120s);
  }

  // The lines of the error log about jobs, which tell what each filter
  // and backend did.
  std::string ErrorLog() const {
    auto log = base::ReadFile(dir_.File("error_log"), 64 << 20);
    std::string jobs;
    for (const std::string& line : base::Split(log ? *log : "", '\n')) {
      if (line.find("] [Job ") != std::string::npos) jobs += line + "\n";
    }
    return jobs;
  }
  const peers::TempDir& dir() const { return dir_; }

 private:
  static gid_t LpGroup() {
    auto line = base::ReadFile("/etc/group", 1 << 20);
    for (const std::string& entry : base::Split(line ? *line : "", '\n')) {
      std::vector<std::string> fields = base::Split(entry, ':');
      if (fields.size() > 2 && fields[0] == "lp") return static_cast<gid_t>(std::stoul(fields[2]));
    }
    return 7;
  }

  peers::TempDir dir_;
  std::string root_;
  ChildProcess cupsd_;
};

// The daemon on its own data directory, with the catalogue holding the
// duplex PPD, stopped by its process id.
class Daemon {
 public:
  // `ca_file`: the CA of the certificate among `extra`, for the daemon
  // that serves TLS.
  explicit Daemon(const std::vector<std::string>& extra, const std::string& ca_file = "",
                  const std::string& listen = "127.0.0.1:0")
      : client_(ClientOptions(ca_file)), scheme_(ca_file.empty() ? "http" : "https") {
    const std::string data = dir_.path + "/data";
    auto ppd = drivers::testing::ImportPPD(data + "/ppds", kDuplexPPD);
    EXPECT_TRUE(ppd) << ppd.error().message();
    ppd_id_ = ppd ? *ppd : "";
    std::vector<std::string> args = {"-preload-ppds=false", "-listen", listen, "-data", data};
    args.insert(args.end(), extra.begin(), extra.end());
    EXPECT_TRUE(process_.Start(kBinary, args, {"ZIVUDEZ_TOKEN=" + kToken, kRootPath}));
    EXPECT_TRUE(process_.WaitForOutput("Zivudez listening")) << process_.Output();
    port_ = ListeningPort(process_.Output());
  }
  ~Daemon() {
    process_.Signal(SIGTERM);
    process_.Wait(60s);
  }
  int port() const { return port_; }
  const std::string& ppd_id() const { return ppd_id_; }
  const std::string& dir() const { return dir_.path; }
  std::string Output() { return process_.Output(); }

  // An API call as the administrator, on loopback.
  httpclient::Response Call(const std::string& method, const std::string& path, const std::string& body = "") {
    return CallAPI(client_, scheme_ + "://127.0.0.1:" + std::to_string(port_) + path, method, "Bearer " + kToken, body,
                   body.empty() ? "" : "application/json");
  }
  // A printer added through the API; its id.
  std::string AddPrinter(base::Json printer) {
    httpclient::Response r = Call("POST", "/api/printers", base::EncodeJSONCompact(printer));
    EXPECT_EQ(r.status, 200) << r.body;
    auto answer = base::ParseJSON(r.body);
    return answer && answer->contains("id") ? (*answer)["id"].get<std::string>() : "";
  }

 private:
  static httpclient::Options ClientOptions(const std::string& ca_file) {
    httpclient::Options o;
    if (!ca_file.empty()) o.ca_files = {ca_file};
    return o;
  }

  TempDir dir_;
  ChildProcess process_;
  std::string ppd_id_;
  int port_ = -1;
  httpclient::Client client_;
  std::string scheme_;
};

std::string QueueName(const std::string& printer_id) { return "Zivudez_" + printer_id.substr(0, 12); }

class LinuxClientSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"curl", "ipptool", "ip", "unshare", "nsenter"}) ZV_REQUIRE_PROGRAM(tool);
    for (const char* tool : {"/usr/sbin/cupsd", "/usr/sbin/lpadmin", "/usr/bin/lp", "/usr/bin/lpoptions"})
      ZV_REQUIRE_PROGRAM(tool);
    ZV_REQUIRE_ROOT("a network namespace");
    ASSERT_EQ(::chmod(files_.path().c_str(), 0755), 0);  // read by the user who is not root
    ASSERT_TRUE(base::WriteFileAtomic(files_.File("page.pdf"), kPDF, 0644));
  }

  // Enters a network namespace of the test's own.
  void EnterOwnNamespace() {
    auto ns = peers::NetNamespace::Create();
    ASSERT_TRUE(ns) << ns.error().message();
    ns_ = std::move(*ns);
    auto inside = ns_->Enter();
    ASSERT_TRUE(inside) << inside.error().message();
    inside_ = std::move(*inside);
  }

  // Downloads a printer's Linux script with curl (`curl_args` before the
  // URL) into an executable file of the computer; its path.
  std::string Download(const std::string& url, const std::vector<std::string>& curl_args = {}) {
    const std::string path = files_.File("zivudez-linux-" + std::to_string(++downloads_) + ".sh");
    std::vector<std::string> argv = {"curl", "-sS", "-f", "-H", "Authorization: Bearer " + kToken, "-o", path};
    argv.insert(argv.end(), curl_args.begin(), curl_args.end());
    argv.push_back(url);
    auto run = peers::RunProgram(argv, "", 60s);
    EXPECT_TRUE(run && run->status == 0) << url << ": " << Describe(run);
    ::chmod(path.c_str(), 0755);
    return path;
  }

  // lp prints the PDF into `queue`; the job is held for authentication
  // and released with `user` and `password`.
  void PrintAndAuthenticate(PrivateCupsd& cupsd, const std::string& queue, const std::string& user,
                            const std::string& password) {
    auto printed = cupsd.Run({"lp", "-d", queue, "-t", "set-up check", files_.File("page.pdf")});
    ASSERT_TRUE(printed && printed->status == 0) << Describe(printed);
    const std::string prefix = "request id is " + queue + "-";
    const size_t at = printed->output.find(prefix);
    ASSERT_NE(at, std::string::npos) << printed->output;
    const std::string job = std::to_string(std::atoi(printed->output.c_str() + at + prefix.size()));
    auto authenticated = cupsd.Run({"ipptool", "-t", "-T", "30", "-d", "job=" + job, "-d", "auth_user=" + user, "-d",
                                    "auth_password=" + password, "ipp://localhost/printers/" + queue,
                                    kTestFiles + "authenticate-held-job.test"});
    ASSERT_TRUE(authenticated && authenticated->status == 0) << Describe(authenticated) << cupsd.ErrorLog();
  }

  // What a command shows in the computer; fails the test when it fails.
  std::string Show(PrivateCupsd& cupsd, const std::vector<std::string>& argv) {
    auto run = cupsd.Run(argv);
    EXPECT_TRUE(run && run->status == 0) << argv[0] << ": " << Describe(run);
    return run ? run->output : "";
  }

  // A certificate of a new test CA for `host`; the CA's file in *ca_file.
  peers::IssuedCert Certificate(const std::string& host, std::string* ca_file) {
    auto site = peers::NewCAAndCert(files_.path(), "Zivudez client set-up CA", "server",
                                    peers::CertFor(host, {host}, {"127.0.0.1"}));
    EXPECT_TRUE(site) << site.error().message();
    if (!site) return {};
    *ca_file = site->ca->cert_file();
    cas_.push_back(std::move(site->ca));
    return site->cert;
  }

  // A hosts file of the computer naming 127.0.0.1 also `names`.
  std::string Hosts(const std::string& names) {
    const std::string hosts = files_.File("hosts");
    EXPECT_TRUE(base::WriteFileAtomic(hosts, "127.0.0.1 localhost " + names + "\n::1 localhost\n", 0644));
    return hosts;
  }

  peers::TempDir files_;
  std::vector<std::unique_ptr<peers::TestCA>> cas_;
  std::unique_ptr<peers::NetNamespace> ns_;
  std::unique_ptr<peers::NetNamespace::Inside> inside_;
  int downloads_ = 0;
};

// The download route of the real daemon as curl sees it: its refusals, and
// both scripts with their exact headers, the Windows one with its BOM, each
// with LF line ends only.
TEST(ClientScripts, DownloadsAndRefusalsOverCurl) {
  ZV_REQUIRE_PROGRAM("curl");
  Daemon daemon({});
  ASSERT_GT(daemon.port(), 0) << daemon.Output();
  const std::string direct =
      daemon.AddPrinter({{"name", kPrinterName}, {"uri", "socket://127.0.0.1:9"}, {"formats", {"application/pdf"}}});
  const std::string postscript = daemon.AddPrinter(
      {{"name", "PostScript"}, {"uri", "socket://127.0.0.1:9"}, {"formats", {"application/postscript"}}});
  ASSERT_FALSE(direct.empty());
  ASSERT_FALSE(postscript.empty());
  const std::string origin = "http://127.0.0.1:" + std::to_string(daemon.port());
  const std::string admin = "Authorization: Bearer " + kToken;
  // local-admin without the administrator flag: an ordinary user, to whom
  // the printers are not open.
  const std::string user = "Cookie: " + SessionCookie(kToken, "local-admin", false);
  const std::string needs_pdf = "Для автоматической настройки нужен принтер с PPD или прямой поддержкой PDF\n";
  struct Case {
    std::string name;
    std::string auth;
    std::string path;
    std::string host;  // "" for curl's own
    int status;
    std::string body;  // "" for a script
    std::string type;
    std::string file;
  } cases[] = {
      {"printer the caller may not use", user, direct + "/linux.sh", "", 404, "printer not found\n", "", ""},
      {"no PDF, Linux", admin, postscript + "/linux.sh", "", 409, needs_pdf, "", ""},
      {"no PDF, Windows", admin, postscript + "/windows.ps1", "", 409, needs_pdf, "", ""},
      {"plain HTTP under a name", admin, direct + "/linux.sh", "print.example", 503, "configure public-url\n", "", ""},
      {"platform in other case", admin, direct + "/Linux.sh", "", 404, "404 page not found\n", "", ""},
      {"Linux", admin, direct + "/linux.sh", "", 200, "", "text/x-shellscript; charset=utf-8", "zivudez-linux.sh"},
      {"Windows", admin, direct + "/windows.ps1", "", 200, "", "text/plain; charset=utf-8", "zivudez-windows.ps1"},
  };
  peers::TempDir files;
  for (const Case& c : cases) {
    const std::string head = files.File("head"), body = files.File("body");
    std::vector<std::string> argv = {"curl", "-sS", "-D", head, "-o", body, "-H", c.auth};
    if (!c.host.empty()) argv.insert(argv.end(), {"-H", "Host: " + c.host});
    argv.push_back(origin + "/api/clients/" + c.path);
    auto run = peers::RunProgram(argv, "", 30s);
    ASSERT_TRUE(run && run->status == 0) << c.name << ": " << Describe(run);
    const std::string headers = base::ReadFile(head, 1 << 20).value_or("");
    const std::string text = base::ReadFile(body, 1 << 20).value_or("");
    EXPECT_TRUE(base::HasPrefix(headers, "HTTP/1.1 " + std::to_string(c.status) + " ")) << c.name << ": " << headers;
    if (!c.body.empty()) {
      EXPECT_EQ(text, c.body) << c.name;
      continue;
    }
    EXPECT_NE(headers.find("\r\nContent-Type: " + c.type + "\r\n"), std::string::npos) << c.name << ": " << headers;
    EXPECT_NE(headers.find("\r\nContent-Disposition: attachment; filename=\"" + c.file + "\"\r\n"),
              std::string::npos)
        << c.name << ": " << headers;
    EXPECT_EQ(text.find('\r'), std::string::npos) << c.name;
    EXPECT_TRUE(text.ends_with("\n")) << c.name;
    EXPECT_EQ(base::HasPrefix(text, "\xef\xbb\xbf# Generated by Zivudez."), c.name == "Windows") << c.name;
    EXPECT_NE(text.find(direct), std::string::npos) << c.name;
  }
}

// Over plain HTTP on loopback: the script refuses a user without root and
// a computer without lpadmin, then creates the queue with the printer's
// name kept, Basic credentials asked for and the user's saved duplex as
// the default; a PDF printed into it and authenticated arrives unchanged.
TEST_F(LinuxClientSetup, PlainQueuePrintsOnceAuthenticated) {
  ASSERT_NO_FATAL_FAILURE(EnterOwnNamespace());
  RecordingPrinter sink;
  Daemon daemon({});
  ASSERT_GT(daemon.port(), 0) << daemon.Output();
  const std::string direct =
      daemon.AddPrinter({{"name", kPrinterName}, {"uri", sink.uri()}, {"formats", {"application/pdf"}}});
  const std::string duplex = daemon.AddPrinter(
      {{"name", "Duplex"}, {"uri", "socket://127.0.0.1:9"}, {"formats", {"application/pdf"}}, {"ppd_id", daemon.ppd_id()}});
  ASSERT_FALSE(direct.empty());
  ASSERT_FALSE(duplex.empty());
  httpclient::Response saved =
      daemon.Call("PUT", "/api/printers/" + duplex + "/preferences", R"({"sides":"two-sided-long-edge"})");
  ASSERT_EQ(saved.status, 200) << saved.body;

  const std::string origin = "http://127.0.0.1:" + std::to_string(daemon.port());
  const std::string script = Download(origin + "/api/clients/" + direct + "/linux.sh");
  const std::string duplex_script = Download(origin + "/api/clients/" + duplex + "/linux.sh");
  PrivateCupsd cupsd;
  ASSERT_NO_FATAL_FAILURE(cupsd.Start({}));

  // Refusals, before anything is registered.
  struct Refusal {
    std::string name;
    std::vector<std::string> argv;
    std::vector<std::string> env;
    std::string message;
  } refusals[] = {
      {"not root", {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", script}, {kRootPath, "HOME=/"},
       "Run using sudo to register the CUPS queue.\n"},
      {"no lpadmin on PATH", {script}, {"PATH=/usr/bin:/bin", "HOME=/root"}, "Install CUPS client and daemon.\n"},
  };
  for (const Refusal& r : refusals) {
    auto run = cupsd.Run(r.argv, r.env);
    ASSERT_TRUE(run) << r.name << ": " << run.error().message();
    EXPECT_EQ(run->status, 1) << r.name << ": " << run->output;
    EXPECT_EQ(run->output, r.message) << r.name;
  }
  auto none = cupsd.Run({"lpstat", "-v"});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->output.find("Zivudez_"), std::string::npos) << none->output;

  for (const std::string& s : {script, duplex_script}) {
    auto run = cupsd.Run({s});
    ASSERT_TRUE(run) << run.error().message();
    ASSERT_EQ(run->status, 0) << run->output << cupsd.ErrorLog();
    EXPECT_NE(run->output.find("Enter Zivudez credentials when CUPS requests them.\n"), std::string::npos)
        << run->output;
  }
  const std::string queue = QueueName(direct);
  EXPECT_NE(Show(cupsd, {"lpstat", "-v"})
                .find("device for " + queue + ": ipp://127.0.0.1:" + std::to_string(daemon.port()) +
                      "/ipp/printers/" + direct + "\n"),
            std::string::npos);
  const std::string options = Show(cupsd, {"lpoptions", "-p", queue});
  EXPECT_NE(options.find("auth-info-required=username,password "), std::string::npos) << options;
  EXPECT_NE(options.find("printer-info='" + kPrinterName + "'"), std::string::npos) << options;
  EXPECT_NE(Show(cupsd, {"lpoptions", "-p", QueueName(duplex), "-l"})
                .find("Duplex/Duplex: None *DuplexNoTumble DuplexTumble\n"),
            std::string::npos);

  ASSERT_NO_FATAL_FAILURE(PrintAndAuthenticate(cupsd, queue, "local-admin", kToken));
  auto document = sink.First(60s);
  ASSERT_TRUE(document) << cupsd.ErrorLog() << daemon.Output();
  EXPECT_TRUE(*document == kPDF) << document->size() << " bytes:\n" << *document;
}

// Over TLS under a host name the computer resolves, with a certificate
// that names it: the script, fetched from that origin, points the queue at
// ipps:// of it, and printing works the same.
TEST_F(LinuxClientSetup, TLSQueueUnderAHostNamePrints) {
  ASSERT_NO_FATAL_FAILURE(EnterOwnNamespace());
  std::string ca;
  const peers::IssuedCert cert = Certificate("print.test", &ca);
  ASSERT_FALSE(cert.cert_file.empty());
  const std::string hosts = Hosts("print.test");

  RecordingPrinter sink;
  Daemon daemon({"-tls-cert", cert.cert_file, "-tls-key", cert.key_file}, ca);
  ASSERT_GT(daemon.port(), 0) << daemon.Output();
  const std::string id =
      daemon.AddPrinter({{"name", kPrinterName}, {"uri", sink.uri()}, {"formats", {"application/pdf"}}});
  ASSERT_FALSE(id.empty());
  const std::string port = std::to_string(daemon.port());
  const std::string script = Download("https://print.test:" + port + "/api/clients/" + id + "/linux.sh",
                                      {"--cacert", ca, "--resolve", "print.test:" + port + ":127.0.0.1"});
  PrivateCupsd cupsd;
  ASSERT_NO_FATAL_FAILURE(cupsd.Start({hosts}));

  auto run = cupsd.Run({script});
  ASSERT_TRUE(run) << run.error().message();
  ASSERT_EQ(run->status, 0) << run->output << cupsd.ErrorLog();
  const std::string queue = QueueName(id);
  EXPECT_NE(Show(cupsd, {"lpstat", "-v"})
                .find("device for " + queue + ": ipps://print.test:" + port + "/ipp/printers/" + id + "\n"),
            std::string::npos);
  ASSERT_NO_FATAL_FAILURE(PrintAndAuthenticate(cupsd, queue, "local-admin", kToken));
  auto document = sink.First(60s);
  ASSERT_TRUE(document) << cupsd.ErrorLog() << daemon.Output();
  EXPECT_TRUE(*document == kPDF) << document->size() << " bytes";
}

// With the daemon's Kerberos single sign-on on, inside the domain
// controller's network namespace: the script registers a queue that asks
// for Negotiate and tells where the credentials come from, and the queue's
// device URI takes a Print-Job authenticated with a user's ticket (curl's
// SPNEGO), whose PDF reaches the printer unchanged as that user's job.
TEST_F(LinuxClientSetup, KerberosQueueNegotiatesWithAUsersTicket) {
  peers::SambaDC* dc = nullptr;
  ZV_REQUIRE_SAMBA_DC(dc);
  auto inside = dc->Enter();
  ASSERT_TRUE(inside) << inside.error().message();
  const std::string host = "print." + dc->domain();
  const std::string spn = "HTTP/" + host;
  ASSERT_TRUE(dc->AddServices({{"httpclients", "Http-Clients-Pass-1x", spn}}));
  const std::string keytab = files_.File("http.keytab");
  auto exported = peers::RunProgram(
      {"samba-tool", "domain", "exportkeytab", keytab, "--principal=" + spn, "-s", dc->smb_conf()}, "", 60s);
  ASSERT_TRUE(exported && exported->status == 0) << Describe(exported);
  const std::string config = WriteDomainConfig(
      *dc, files_.path(),
      {{"realm", dc->realm()}, {"service_principal", spn}, {"keytab_file", keytab}, {"require_channel_binding", false}});
  std::string ca;
  const peers::IssuedCert cert = Certificate(host, &ca);
  ASSERT_FALSE(cert.cert_file.empty());

  // Single sign-on wants the public URL, which holds the port.
  const std::string port = std::to_string(peers::FreeLoopbackPort());
  RecordingPrinter sink;
  Daemon daemon({"-tls-cert", cert.cert_file, "-tls-key", cert.key_file, "-domain-config", config, "-public-url",
                 "https://" + host + ":" + port},
                ca, "127.0.0.1:" + port);
  ASSERT_GT(daemon.port(), 0) << daemon.Output();
  const std::string id =
      daemon.AddPrinter({{"name", kPrinterName}, {"uri", sink.uri()}, {"formats", {"application/pdf"}}});
  ASSERT_FALSE(id.empty());
  const std::string script = Download("https://" + host + ":" + port + "/api/clients/" + id + "/linux.sh",
                                      {"--cacert", ca, "--resolve", host + ":" + port + ":127.0.0.1"});
  PrivateCupsd cupsd;
  ASSERT_NO_FATAL_FAILURE(cupsd.Start({Hosts(host + " " + dc->host())}));

  auto run = cupsd.Run({script});
  ASSERT_TRUE(run) << run.error().message();
  ASSERT_EQ(run->status, 0) << run->output << cupsd.ErrorLog();
  EXPECT_NE(run->output.find("CUPS must use the logged-in user's Kerberos credentials (klist); no password is "
                             "embedded.\n"),
            std::string::npos)
      << run->output;
  const std::string queue = QueueName(id);
  EXPECT_NE(Show(cupsd, {"lpstat", "-v"})
                .find("device for " + queue + ": ipps://" + host + ":" + port + "/ipp/printers/" + id + "\n"),
            std::string::npos);
  const std::string options = Show(cupsd, {"lpoptions", "-p", queue});
  EXPECT_NE(options.find("auth-info-required=negotiate "), std::string::npos) << options;

  const std::string krb5_conf = files_.File("krb5.conf");
  ASSERT_TRUE(base::WriteFileAtomic(krb5_conf,
                                    "[libdefaults]\n default_realm = " + dc->realm() +
                                        "\n dns_lookup_kdc = false\n dns_lookup_realm = false\n"
                                        " dns_canonicalize_hostname = false\n rdns = false\n"
                                        " udp_preference_limit = 1\n[realms]\n " +
                                        dc->realm() + " = {\n  kdc = 127.0.0.1:88\n }\n",
                                    0644));
  const std::string ccache = "FILE:" + files_.File("bob.cc");
  ASSERT_TRUE(peers::Kinit(krb5_conf, ccache, "bob@" + dc->realm(), dc->User("bob").password));
  httpclient::Response opened = daemon.Call("PUT", "/api/printers/" + id + "/access", R"({"public":true})");
  ASSERT_EQ(opened.status, 200) << opened.body;
  ipp::Message request;
  request.code = ipp::kPrintJob;
  request.request_id = 1;
  ipp::Group& op = request.AddOperationGroup("en");
  op.Add("job-name", ipp::Value::Name("kerberos check"));
  op.Add("document-format", ipp::Value::MimeMediaType("application/pdf"));
  auto encoded = ipp::Encode(request);
  ASSERT_TRUE(encoded);
  ASSERT_TRUE(base::WriteFileAtomic(files_.File("print-job.bin"), *encoded + kPDF, 0644));
  const std::string answer_file = files_.File("print-job.answer");
  auto posted = peers::RunProgram(
      {"/usr/bin/env", "KRB5_CONFIG=" + krb5_conf, "KRB5CCNAME=" + ccache, "curl", "-sS", "--negotiate", "-u", ":",
       "--cacert", ca, "--resolve", host + ":" + port + ":127.0.0.1", "-H", "Content-Type: application/ipp",
       "--data-binary", "@" + files_.File("print-job.bin"), "-o", answer_file, "-w", "%{http_code}",
       "https://" + host + ":" + port + "/ipp/printers/" + id},
      "", 60s);
  ASSERT_TRUE(posted && posted->status == 0) << Describe(posted);
  EXPECT_EQ(posted->output, "200");
  auto answer = ipp::Decode(base::ReadFile(answer_file, 1 << 20).value_or(""));
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->code, ipp::kSuccessfulOk);
  const ipp::Group* job = answer->FindGroup(ipp::GroupTag::kJob);
  ASSERT_NE(job, nullptr);
  const ipp::Value* owner = job->FindSingle("job-originating-user-name");
  ASSERT_NE(owner, nullptr);
  EXPECT_EQ(owner->AsString().value_or(""), "bob@" + dc->domain());
  auto document = sink.First(60s);
  ASSERT_TRUE(document) << daemon.Output();
  EXPECT_TRUE(*document == kPDF) << document->size() << " bytes";
}

}  // namespace
}  // namespace zivudez::e2e
