// The IPP printer endpoint of the real daemon against real IPP clients:
// ipptool with the test files in testdata/ipp, over plain HTTP on loopback
// and over TLS with a certificate of a test CA; the CUPS ipp backend run as
// a desktop queue runs it, printing through the daemon to ippeveprinter; curl
// for the answers given before an IPP request is taken.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/drivers/filters.h"
#include "internal/drivers/testing.h"
#include "internal/queue/store.h"
#include "platform/base/context.h"
#include "platform/base/files.h"
#include "platform/base/json.h"
#include "platform/base/strings.h"
#include "platform/httpclient/client.h"
#include "platform/ipp/ipp.h"
#include "platform/mime/sniff.h"
#include "platform/process/process.h"
#include "tests/e2e/api_caller.h"
#include "tests/e2e/daemon_process.h"
#include "tests/e2e/recording_printer.h"
#include "tests/peers/ippeveprinter.h"
#include "tests/peers/tls_ca.h"
#include "tests/support/build_paths.h"

namespace zivudez::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kBinary = std::string(ZIVUDEZ_BINARY_DIR) + "/bin/zivudezd";
const std::string kTestFiles = std::string(ZIVUDEZ_SOURCE_DIR) + "/tests/e2e/testdata/ipp/";
const std::string kToken(40, 'k');
const std::vector<std::string> kToolEnv = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/nonexistent", "TMPDIR=/tmp",
                                           "LANG=C"};

struct Printers {
  std::string office;  // delivers to ippeveprinter; not public
  std::string desk;    // the same, for the desktop queue
  std::string paused;  // keeps its jobs queued; not public
  std::string lobby;   // public, paused
};

// The colour PCL XL driver of the filter packages, a catalogue entry of
// every daemon here where it is installed.
const std::string kColourPPD = "/usr/share/ppd/cupsfilters/pxlcolor.ppd";

// The user an unprivileged daemon runs as, as PPD filters never run as
// root.
constexpr uid_t kDaemonUser = 65534;

// A daemon on its own data directory with the three printers, stopped by
// its process id.
class Daemon {
 public:
  // `desk_uri`: a printer of its own, since a printer prints one job at a
  // time and refuses another meanwhile. `unprivileged`: run as kDaemonUser,
  // which owns the data directory.
  Daemon(const std::string& printer_uri, const std::string& desk_uri, const std::vector<std::string>& extra,
         bool unprivileged = false) {
    std::string data = dir_.path + "/data";
    {
      auto store = queue::OpenDatabase(data, "");
      EXPECT_TRUE(store) << store.error().message();
      if (!store) return;
      auto add = [&](const std::string& name, const std::string& uri, bool paused, bool is_public) {
        queue::Printer p;
        p.name = name;
        p.uri = uri;
        p.formats = {"application/pdf"};
        auto added = (*store)->AddPrinter(base::Background(), p);
        EXPECT_TRUE(added) << added.error().message();
        if (paused) {
          EXPECT_TRUE((*store)->Pause(base::Background(), added->id, true));
        }
        EXPECT_TRUE((*store)->SetAccess(base::Background(), added->id, is_public, {}, {}));
        return added->id;
      };
      printers_.office = add("Office", printer_uri, false, false);
      printers_.desk = add("Desk", desk_uri, false, false);
      printers_.paused = add("Paused", "socket://127.0.0.1:9", true, false);
      printers_.lobby = add("Lobby", "socket://127.0.0.1:9", true, true);
      EXPECT_TRUE((*store)->Close());
    }
    if (auto ppd = base::ReadFile(kColourPPD, 1 << 20)) {
      auto imported = drivers::testing::ImportPPD(data + "/ppds", *ppd);
      EXPECT_TRUE(imported) << imported.error().message();
      if (imported) colour_ppd_ = *imported;
    }
    std::vector<std::string> args = {"-preload-ppds=false", "-listen", "127.0.0.1:0", "-data", data};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string program = kBinary;
    if (unprivileged) {
      std::error_code ec;
      EXPECT_EQ(::chown(dir_.path.c_str(), kDaemonUser, kDaemonUser), 0);
      for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path, ec)) {
        EXPECT_EQ(::lchown(entry.path().c_str(), kDaemonUser, kDaemonUser), 0) << entry.path();
      }
      EXPECT_FALSE(ec) << ec.message();
      const std::string user = "--reuid=" + std::to_string(kDaemonUser);
      const std::string group = "--regid=" + std::to_string(kDaemonUser);
      args.insert(args.begin(), {user, group, "--clear-groups", "--", kBinary});
      program = "/usr/bin/setpriv";
    }
    EXPECT_TRUE(process_.Start(program, args, {"ZIVUDEZ_TOKEN=" + kToken, "PATH=/usr/sbin:/usr/bin:/sbin:/bin"}));
    EXPECT_TRUE(process_.WaitForOutput("Zivudez listening")) << process_.Output();
    port_ = ListeningPort(process_.Output());
  }
  ~Daemon() {
    process_.Signal(SIGTERM);
    process_.Wait(60s);
  }
  int port() const { return port_; }
  const Printers& printers() const { return printers_; }
  std::string Output() { return process_.Output(); }
  const std::string& dir() const { return dir_.path; }
  // The catalogue id of kColourPPD; "" where it is not installed.
  const std::string& colour_ppd() const { return colour_ppd_; }
  // The API's base URL, and a client for it: over TLS trusting `ca_file`.
  std::string API() const {
    return (ca_file.empty() ? "http" : "https") + std::string("://127.0.0.1:") + std::to_string(port_) + "/api";
  }
  httpclient::Client APIClient() const {
    httpclient::Options options;
    if (!ca_file.empty()) options.ca_files = {ca_file};
    return httpclient::Client(options);
  }
  std::string ca_file;  // the CA of a daemon that serves TLS

 private:
  TempDir dir_;
  ChildProcess process_;
  Printers printers_;
  std::string colour_ppd_;
  int port_ = -1;
};

process::Outcome RunTool(std::vector<std::string> argv, std::vector<std::string> env = kToolEnv) {
  process::Spec spec;
  auto path = process::LookPath(argv[0], "/usr/sbin:/usr/bin:/usr/lib/cups/backend");
  spec.path = path ? *path : argv[0];
  spec.argv = std::move(argv);
  spec.env = std::move(env);
  spec.stdout_cap = 1 << 20;
  spec.stderr_to_stdout = true;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 120s);
  auto out = process::Run(ctx, spec);
  cancel();
  EXPECT_TRUE(out) << out.error().message();
  return out ? *out : process::Outcome{};
}

// An IPP request for a PDF job (`op`, followed by `document`) to the
// daemon's printer `printer` under the administrator's token; its answer,
// or none after a failure.
std::optional<ipp::Message> AskIPP(int port, const std::string& printer, uint16_t op, const std::string& document = "") {
  ipp::Message m;
  m.code = op;
  m.request_id = 1;
  ipp::Group& group = m.AddOperationGroup("en");
  group.Add("document-format", ipp::Value::MimeMediaType("application/pdf"));
  httpclient::Client client({});
  httpclient::Request req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/ipp/printers/" + printer;
  req.headers.Add("Content-Type", "application/ipp");
  req.headers.Add("Authorization", "Bearer " + kToken);
  req.body = *ipp::Encode(m) + document;
  auto resp = client.Do(base::Background(), req);
  EXPECT_TRUE(resp) << resp.error().message();
  if (!resp) return std::nullopt;
  auto answer = ipp::Decode(resp->body);
  EXPECT_TRUE(answer) << answer.error().message();
  if (!answer) return std::nullopt;
  return std::move(*answer);
}

// The job number of an answer with a job group; 0 without one.
int32_t JobNumber(const std::optional<ipp::Message>& answer) {
  const ipp::Group* job = answer ? answer->FindGroup(ipp::GroupTag::kJob) : nullptr;
  EXPECT_NE(job, nullptr);
  const ipp::Value* id = job ? job->FindSingle("job-id") : nullptr;
  return id ? id->AsInteger().value_or(0) : 0;
}

// The environment every test of this file shares: the printer behind the
// daemons, a test CA, and one daemon over plain loopback HTTP and one over
// TLS with the CA's certificate.
class IPPClients : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shared_ = new Shared;
    std::string why;
    peers::IppEveOptions pdf;
    shared_->printer = peers::IppEvePrinter::Start(&why, pdf);
    if (!shared_->printer) {
      shared_->why = "ippeveprinter: " + why;
      return;
    }
    auto site = peers::NewCAAndCert(shared_->files.path(), "Zivudez IPP Test CA", "daemon",
                                    peers::CertFor("localhost", {"localhost"}, {"127.0.0.1"}));
    ASSERT_TRUE(site) << site.error().message();
    shared_->ca = std::move(site->ca);
    shared_->desk = peers::IppEvePrinter::Start(&why, pdf, shared_->printer.get());
    if (!shared_->desk) {
      shared_->why = "ippeveprinter: " + why;
      return;
    }
    shared_->plain = std::make_unique<Daemon>(shared_->printer->Uri(), shared_->desk->Uri(), std::vector<std::string>{});
    shared_->tls = std::make_unique<Daemon>(
        shared_->printer->Uri(), shared_->desk->Uri(),
        std::vector<std::string>{"-tls-cert", site->cert.cert_file, "-tls-key", site->cert.key_file});
    shared_->tls->ca_file = shared_->ca->cert_file();
    shared_->pdf = shared_->files.File("doc.pdf");
    std::string doc = "%PDF-1.7\n1 0 obj << /Type /Catalog >> endobj\n";
    for (int i = 0; i < 150000; ++i) doc += static_cast<char>((i * 131 + i / 977) & 0xff);
    doc += "\n%%EOF\n";
    shared_->document = doc;
    ASSERT_TRUE(base::WriteFileAtomic(shared_->pdf, doc, 0644));
    shared_->empty = shared_->files.File("empty.pdf");
    ASSERT_TRUE(base::WriteFileAtomic(shared_->empty, "", 0644));
  }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }
  void SetUp() override {
    for (const char* tool : {"ipptool", "curl"}) ZV_REQUIRE_PROGRAM(tool);
    if (!shared_->why.empty()) ZV_CANNOT_RUN(shared_->why);
    ASSERT_GT(shared_->plain->port(), 0) << shared_->plain->Output();
    ASSERT_GT(shared_->tls->port(), 0) << shared_->tls->Output();
  }

  static std::string PrinterURI(const std::string& scheme, const Daemon& d, const std::string& id,
                                bool credentials = true) {
    return scheme + "://" + (credentials ? "local-admin:" + kToken + "@" : std::string()) +
           "127.0.0.1:" + std::to_string(d.port()) + "/ipp/printers/" + id;
  }

  static void Ipptool(const std::string& uri, const std::string& file, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {"ipptool", "-t", "-T", "30", "-f", shared_->pdf, "-d", "empty=" + shared_->empty,
                                     "-d", "owner=local-admin"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(uri);
    argv.push_back(kTestFiles + file);
    process::Outcome out = RunTool(argv);
    EXPECT_EQ(out.exit_code, 0) << file << " at " << uri << ":\n" << out.captured_stdout;
  }

  // A Print-Job through the daemon's endpoint; its IPP job number.
  static int32_t PrintJob(const Daemon& d, const std::string& printer) {
    return JobNumber(AskIPP(d.port(), printer, ipp::kPrintJob, shared_->document));
  }

  struct Shared {
    peers::TempDir files;
    std::string why;
    std::unique_ptr<peers::IppEvePrinter> printer;
    std::unique_ptr<peers::IppEvePrinter> desk;  // shares the first one's bus and avahi
    std::unique_ptr<peers::TestCA> ca;
    std::unique_ptr<Daemon> plain;
    std::unique_ptr<Daemon> tls;
    std::string pdf, empty, document;
  };
  static inline Shared* shared_ = nullptr;
};

TEST_F(IPPClients, IpptoolOperationsOverLoopback) {
  const Daemon& d = *shared_->plain;
  Ipptool(PrinterURI("ipp", d, d.printers().paused), "jobs.test");
  Ipptool(PrinterURI("ipp", d, d.printers().lobby, false), "anonymous-public.test");
  Ipptool(PrinterURI("ipp", d, d.printers().paused, false), "anonymous-public.test");
  int32_t job = PrintJob(d, d.printers().paused);
  ASSERT_GT(job, 0);
  Ipptool(PrinterURI("ipp", d, d.printers().paused) + "/jobs/" + std::to_string(job), "job-path.test",
          {"-d", "other=" + std::to_string(job + 1)});
}

TEST_F(IPPClients, IpptoolOperationsOverTLS) {
  const Daemon& d = *shared_->tls;
  Ipptool(PrinterURI("ipps", d, d.printers().paused), "jobs.test");
  Ipptool(PrinterURI("ipps", d, d.printers().lobby, false), "anonymous-public.test");

  // curl checks the certificate against the test CA.
  process::Outcome out = RunTool({"curl", "-sS", "-i", "--cacert", shared_->ca->cert_file(), "-X", "POST", "-H",
                                  "Content-Type: text/plain", "--data-binary", "x",
                                  "https://127.0.0.1:" + std::to_string(d.port()) + "/ipp/printers/none"});
  EXPECT_EQ(out.exit_code, 0) << out.captured_stdout;
  EXPECT_NE(out.captured_stdout.find("HTTP/1.1 415"), std::string::npos) << out.captured_stdout;
}

// What curl sees before an IPP request is taken, and an unidentified
// caller of anything but a printer's attributes: each answer closes the
// connection, and 401 carries the Basic challenge.
TEST_F(IPPClients, HTTPLevelAnswers) {
  const Daemon& d = *shared_->plain;
  const std::string base = "http://127.0.0.1:" + std::to_string(d.port()) + "/ipp/printers/";
  auto request_file = [](uint16_t op) {
    ipp::Message m;
    m.code = op;
    m.AddOperationGroup("en");
    const std::string file = shared_->files.File(ipp::OperationName(op) + ".bin");
    EXPECT_TRUE(base::WriteFileAtomic(file, *ipp::Encode(m), 0644));
    return "@" + file;
  };
  const std::string gpa = request_file(ipp::kGetPrinterAttributes);
  struct Case {
    std::string name;
    std::string content_type;
    std::string path;
    std::string body;  // a file of curl's "@file" form, or literal bytes
    std::string status;
    std::string text;
  } cases[] = {
      {"not IPP", "text/plain", d.printers().office, gpa, "415", "application/ipp required"},
      {"no such printer", "application/ipp", "missing", gpa, "404", "printer not found"},
      {"not an IPP message", "application/ipp", d.printers().office, "garbage", "400", "invalid or oversized IPP header"},
      {"anonymous Get-Jobs, not public", "application/ipp", d.printers().office, request_file(ipp::kGetJobs), "401",
       "authentication required"},
      {"anonymous Get-Jobs, public", "application/ipp", d.printers().lobby, request_file(ipp::kGetJobs), "401",
       "authentication required"},
      {"anonymous Validate-Job, public", "application/ipp", d.printers().lobby, request_file(ipp::kValidateJob),
       "401", "authentication required"},
  };
  for (const Case& c : cases) {
    process::Outcome out = RunTool({"curl", "-sS", "-i", "-X", "POST", "-H", "Content-Type: " + c.content_type,
                                    "--data-binary", c.body, base + c.path});
    const std::string& o = out.captured_stdout;
    EXPECT_EQ(out.exit_code, 0) << c.name << ": " << o;
    EXPECT_EQ(o.rfind("HTTP/1.1 " + c.status, 0), 0u) << c.name << ": " << o;
    EXPECT_NE(o.find("\r\n\r\n" + c.text + "\n"), std::string::npos) << c.name << ": " << o;
    EXPECT_NE(o.find("Connection: close\r\n"), std::string::npos) << c.name << ": " << o;
    EXPECT_EQ(o.find("WWW-Authenticate: Basic realm=\"Zivudez\", charset=\"UTF-8\"") != std::string::npos,
              c.status == "401")
        << c.name << ": " << o;
  }
}

// A desktop queue's ipp backend, pointed at the daemon, prints a PDF: it is
// challenged, answers with Basic, asks for the attributes, validates,
// creates the job and sends the document; the daemon delivers it to the
// printer byte for byte.
TEST_F(IPPClients, CupsBackendPrintsThroughToThePrinter) {
  const std::string backend = "/usr/lib/cups/backend/ipp";
  ZV_REQUIRE_PROGRAM(backend);
  const Daemon& d = *shared_->plain;
  std::vector<std::string> env = kToolEnv;
  env.push_back("DEVICE_URI=" + PrinterURI("ipp", d, d.printers().office) + "?waitjob=false");
  env.push_back("CONTENT_TYPE=application/pdf");
  env.push_back("FINAL_CONTENT_TYPE=application/pdf");
  env.push_back("PRINTER=office");
  process::Outcome out = RunTool({backend, "17", "alice", "quarterly report", "1", "", shared_->pdf}, env);
  const std::string& log = out.captured_stdout;
  ASSERT_EQ(out.exit_code, 0) << log;
  for (const char* step : {"password_cb(", "Get-Printer-Attributes: successful-ok", "Validate-Job: successful-ok",
                           "Create-Job: successful-ok", "Send-Document: successful-ok"}) {
    EXPECT_NE(log.find(step), std::string::npos) << step << "\n" << log;
  }

  // The job the backend made, followed to the printer.
  httpclient::Client client({});
  auto get = [&](const std::string& path) {
    httpclient::Request req;
    req.url = "http://127.0.0.1:" + std::to_string(d.port()) + path;
    req.headers.Add("Authorization", "Bearer " + kToken);
    auto resp = client.Do(base::Background(), req);
    EXPECT_TRUE(resp) << resp.error().message();
    auto json = base::ParseJSON(resp ? resp->body : "null");
    return json ? *json : base::Json();
  };
  std::string job_id, state;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& job : get("/api/jobs")) {
      if (job["printer_id"] == d.printers().office && job["title"] == "quarterly report") {
        job_id = job["id"];
        state = job["state"];
      }
    }
    if (state == "submitted" || state == "failed") break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(state, "submitted") << d.printers().office << "\n" << shared_->printer->Log();
  base::Json events = get("/api/jobs/" + job_id + "/events");
  ASSERT_GE(events.size(), 3u) << events.dump();
  EXPECT_EQ(events[0]["detail"], "IPP job created; waiting for document");
  EXPECT_EQ(events[1]["detail"], "receiving IPP document");
  base::Json job = get("/api/jobs/" + job_id);
  EXPECT_EQ(job["owner"], "local-admin");
  auto spooled = shared_->printer->Spooled(job["remote_id"].get<std::string>());
  ASSERT_TRUE(spooled) << spooled.error().message();
  EXPECT_TRUE(*spooled == shared_->document) << spooled->size() << " of " << shared_->document.size() << " bytes";
}

// A PDF driver that hands documents on unchanged, as a queue for a PDF
// printer has it.
constexpr const char* kPassThroughPPD = R"PPD(*PPD-Adobe: "4.3"
*FormatVersion: "4.3"
*FileVersion: "1.0"
*LanguageVersion: English
*LanguageEncoding: ISOLatin1
*PCFileName: "DESK.PPD"
*Manufacturer: "Test"
*Product: "(Desk)"
*ModelName: "Test Desk"
*ShortNickName: "Test Desk"
*NickName: "Test Desk"
*PSVersion: "(3010.000) 0"
*LanguageLevel: "3"
*ColorDevice: True
*DefaultColorSpace: RGB
*FileSystem: False
*Throughput: "1"
*LandscapeOrientation: Plus90
*TTRasterizer: Type42
*cupsFilter2: "application/pdf application/pdf 0 -"
*OpenUI *PageSize/Page Size: PickOne
*OrderDependency: 10 AnySetup *PageSize
*DefaultPageSize: A4
*PageSize A4/A4: ""
*CloseUI: *PageSize
*OpenUI *PageRegion/Page Region: PickOne
*OrderDependency: 10 AnySetup *PageRegion
*DefaultPageRegion: A4
*PageRegion A4/A4: ""
*CloseUI: *PageRegion
*DefaultImageableArea: A4
*ImageableArea A4/A4: "0 0 595.276 841.89"
*DefaultPaperDimension: A4
*PaperDimension A4/A4: "595.276 841.89"
)PPD";

// A PDF of `objects` (numbered from 1, the catalogue first), with its
// cross-reference table, as PDF filters want it.
std::string PDFOf(const std::vector<std::string>& objects) {
  std::string pdf = "%PDF-1.4\n";
  std::string xref = "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t i = 0; i < objects.size(); ++i) {
    char entry[32];
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", pdf.size());
    xref += entry;
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::string start = std::to_string(pdf.size());
  return pdf + xref + "trailer\n<</Size " + std::to_string(objects.size() + 1) + "/Root 1 0 R>>\nstartxref\n" +
         start + "\n%%EOF\n";
}

// One empty A4 page.
const std::string kPagePDF = PDFOf({"<</Type/Catalog/Pages 2 0 R>>", "<</Type/Pages/Kids[3 0 R]/Count 1>>",
                                    "<</Type/Page/Parent 2 0 R/MediaBox[0 0 595 842]>>"});

// What a test of a private cupsd runs.
const char* const kCupsPrograms[] = {"/usr/sbin/cupsd", "/usr/sbin/lpadmin", "/usr/bin/lp", "/usr/bin/lpstat"};

// A private cupsd on a loopback port of its own, as a desktop has one:
// queues are made with lpadmin and printed into with lp. Stopped with
// SIGTERM whatever the outcome, so that it stops its backends too.
class TestCupsd {
 public:
  // Call it under ASSERT_NO_FATAL_FAILURE.
  void Start() {
    // cupsd runs its filters and backends as lp: the directories it uses
    // must be open to it.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    const std::string root = dir_.File("root");
    for (const char* sub : {"root", "root/ppd", "spool", "spool/tmp", "cache", "state", "state/certs", "log"}) {
      ASSERT_EQ(::mkdir(dir_.File(sub).c_str(), 0755), 0) << sub;
    }
    const int port = peers::FreeLoopbackPort();
    // The error log is read whole (ErrorLog): not rotated, which at the
    // default 1 MB the debug level reaches within a test, and a job's lines
    // would be in the rotated file.
    ASSERT_TRUE(base::WriteFileAtomic(root + "/cupsd.conf",
                                      "Listen 127.0.0.1:" + std::to_string(port) +
                                          "\nBrowsing No\nWebInterface No\nLogLevel debug\nMaxLogSize 0\n"
                                          "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                                          "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n"
                                          "</Policy>\n",
                                      0644));
    ASSERT_TRUE(base::WriteFileAtomic(root + "/cups-files.conf",
                                      "ServerRoot " + root + "\nRequestRoot " + dir_.File("spool") + "\nTempDir " +
                                          dir_.File("spool/tmp") + "\nCacheDir " + dir_.File("cache") + "\nStateDir " +
                                          dir_.File("state") + "\nAccessLog " + dir_.File("log/access_log") +
                                          "\nErrorLog " + dir_.File("log/error_log") + "\nPageLog " +
                                          dir_.File("log/page_log") + "\n",
                                      0644));
    ASSERT_TRUE(process_.Start("/usr/sbin/cupsd", {"-f", "-c", root + "/cupsd.conf", "-s", root + "/cups-files.conf"},
                               kToolEnv));
    server_ = "127.0.0.1:" + std::to_string(port);
  }
  ~TestCupsd() {
    process_.Signal(SIGTERM);
    process_.Wait(std::chrono::seconds(30));
  }

  // lpadmin -p `queue` -E -v `uri` and `how` (-m everywhere, -m raw, -P a
  // PPD), tried until cupsd listens; an Everywhere queue once cupsd has
  // made its driver.
  void AddQueue(const std::string& queue, const std::string& uri, const std::vector<std::string>& how) {
    std::vector<std::string> argv = {"/usr/sbin/lpadmin", "-h", server_, "-p", queue, "-E", "-v", uri};
    argv.insert(argv.end(), how.begin(), how.end());
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    process::Outcome added;
    do {
      added = RunTool(argv);
    } while (added.exit_code != 0 && std::chrono::steady_clock::now() < deadline &&
             (std::this_thread::sleep_for(100ms), true));
    ASSERT_EQ(added.exit_code, 0) << queue << ": " << added.captured_stdout << process_.Output() << ErrorLog();
    // cupsd makes an Everywhere queue's driver from the printer's answer
    // after lpadmin has returned, and a job queued before that gets the
    // defaults of a queue without a driver (monochrome among them): wait
    // for cupsd's word that the queue is ready.
    if (std::find(how.begin(), how.end(), "everywhere") == how.end()) return;
    const std::string ready = "Printer \"" + queue + "\" is now available.";
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (ErrorLog().find(ready) == std::string::npos && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(100ms);
    ASSERT_NE(ErrorLog().find(ready), std::string::npos) << queue << ": " << ErrorLog();
  }
  // lp of `file` into `queue` with `options` (-o each); cupsd's job number.
  int Print(const std::string& queue, const std::string& title, const std::string& file,
            const std::vector<std::string>& options = {}) {
    std::vector<std::string> argv = {"/usr/bin/lp", "-h", server_, "-d", queue, "-t", title};
    // An option of lp's own ("-n 2") as its two words, the others as -o.
    for (const std::string& o : options) {
      if (base::HasPrefix(o, "-")) {
        const size_t space = o.find(' ');
        argv.push_back(o.substr(0, space));
        if (space != std::string::npos) argv.push_back(o.substr(space + 1));
      } else {
        argv.insert(argv.end(), {"-o", o});
      }
    }
    argv.push_back(file);
    process::Outcome printed = RunTool(argv);
    EXPECT_EQ(printed.exit_code, 0) << printed.captured_stdout;
    const std::string prefix = "request id is " + queue + "-";
    const size_t at = printed.captured_stdout.find(prefix);
    EXPECT_NE(at, std::string::npos) << printed.captured_stdout;
    return at == std::string::npos ? 0 : std::atoi(printed.captured_stdout.c_str() + at + prefix.size());
  }
  // Whether job `job` of `queue` ended as completed (not canceled or
  // aborted), waiting up to a minute for it to end.
  bool Completed(const std::string& queue, int job) {
    const std::string name = queue + "-" + std::to_string(job) + " ";
    const std::string line = "[Job " + std::to_string(job) + "] Job completed.";
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    bool listed = false;
    // The log may lag the job's state: lpstat can list a job completed
    // before its line is in the file.
    while (std::chrono::steady_clock::now() < deadline) {
      listed = listed || RunTool({"/usr/bin/lpstat", "-h", server_, "-W", "completed", "-o", queue})
                             .captured_stdout.find(name) != std::string::npos;
      if (listed && ErrorLog().find(line) != std::string::npos) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  std::string ErrorLog() const { return base::ReadFile(dir_.File("log/error_log"), 64 << 20).value_or(""); }
  // The driver cupsd made or was given for `queue`.
  std::string QueuePPD(const std::string& queue) const {
    return base::ReadFile(dir_.File("root/ppd/" + queue + ".ppd"), 4 << 20).value_or("");
  }
  const std::string& Server() const { return server_; }
  const peers::TempDir& dir() const { return dir_; }

 private:
  peers::TempDir dir_;
  ChildProcess process_;
  std::string server_;
};

// The last job of `printer` in the daemon once it has a result, waiting up
// to two minutes: its API record, or an empty object.
base::Json FinishedJob(const Daemon& d, const std::string& printer) {
  httpclient::Client client({});
  base::Json last = base::Json::object();
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto resp = CallAPI(client, "http://127.0.0.1:" + std::to_string(d.port()) + "/api/jobs", "GET", "Bearer " + kToken);
    auto jobs = base::ParseJSON(resp.body.empty() ? "[]" : resp.body);
    last = base::Json::object();
    for (const auto& job : jobs ? *jobs : base::Json::array()) {
      if (job["printer_id"] == printer && last.empty()) last = job;  // newest first
    }
    if (!last.empty() && last["state"] != "queued" && last["state"] != "processing" && last["state"] != "held" &&
        last["state"] != "receiving") {
      return last;
    }
    std::this_thread::sleep_for(50ms);
  }
  return last;
}

// A printer of the daemon that prints to `uri` and takes PDF and raw data,
// or the formats given, or those of its PPD; public when asked.
std::string AddSinkPrinter(const Daemon& d, const std::string& name, const std::string& uri,
                           std::vector<std::string> formats = {"application/pdf", "application/octet-stream"},
                           bool is_public = false, const std::string& ppd_id = "") {
  httpclient::Client client = d.APIClient();
  const std::string base = d.API() + "/printers";
  base::Json printer = {{"name", name}, {"uri", uri}, {"formats", formats}};
  if (!ppd_id.empty()) printer["ppd_id"] = ppd_id;
  httpclient::Response added =
      CallAPI(client, base, "POST", "Bearer " + kToken, base::EncodeJSONCompact(printer), "application/json");
  EXPECT_EQ(added.status, 200) << added.body;
  auto answer = base::ParseJSON(added.body);
  std::string id = answer && answer->contains("id") ? (*answer)["id"].get<std::string>() : "";
  if (is_public && !id.empty()) {
    auto opened = CallAPI(client, base + "/" + id + "/access", "PUT", "Bearer " + kToken, R"({"public":true})",
                          "application/json");
    EXPECT_EQ(opened.status, 200) << opened.body;
  }
  return id;
}

// The jobs of `printer` in the daemon once `count` of them have ended,
// waiting up to three minutes; as far as they got otherwise.
base::Json EndedJobs(const Daemon& d, const std::string& printer, size_t count) {
  httpclient::Client client = d.APIClient();
  base::Json mine = base::Json::array();
  const auto deadline = std::chrono::steady_clock::now() + 180s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto resp = CallAPI(client, d.API() + "/jobs", "GET", "Bearer " + kToken);
    auto jobs = base::ParseJSON(resp.body.empty() ? "[]" : resp.body);
    mine = base::Json::array();
    size_t ended = 0;
    for (const auto& job : jobs ? *jobs : base::Json::array()) {
      if (job["printer_id"] != printer) continue;
      mine.push_back(job);
      const std::string state = job.value("state", "");
      ended += state == "submitted" || state == "failed" || state == "unknown" || state == "canceled" ? 1 : 0;
    }
    if (ended >= count) break;
    std::this_thread::sleep_for(100ms);
  }
  return mine;
}

// A one-page PDF that draws a red square, so that what prints it shows
// whether it printed in colour.
const std::string kColourPDF = [] {
  const std::string content = "1 0 0 rg 100 100 300 300 re f\n";
  return PDFOf({"<</Type/Catalog/Pages 2 0 R>>", "<</Type/Pages/Kids[3 0 R]/Count 1>>",
                "<</Type/Page/Parent 2 0 R/MediaBox[0 0 595 842]/Contents 4 0 R>>",
                "<</Length " + std::to_string(content.size()) + ">>\nstream\n" + content + "endstream"});
}();

// The documents a desktop prints, in cupsd's directory: the colour page
// as PDF (first), and as JPEG, PNG and PostScript by gs, and a text file.
void MakeDocuments(const TestCupsd& cupsd, std::vector<std::string>* files) {
  const std::string pdf = cupsd.dir().File("page.pdf");
  ASSERT_TRUE(base::WriteFileAtomic(pdf, kColourPDF, 0644));
  files->push_back(pdf);
  for (const auto& [ext, device] : {std::pair{"jpeg", "jpeg"}, std::pair{"png", "png16m"}, std::pair{"ps", "ps2write"}}) {
    const std::string file = cupsd.dir().File(std::string("page.") + ext);
    process::Outcome made = RunTool({"/usr/bin/gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-r36",
                                     std::string("-sDEVICE=") + device, "-sOutputFile=" + file, pdf});
    ASSERT_EQ(made.exit_code, 0) << made.captured_stdout;
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    files->push_back(file);
  }
  const std::string text = cupsd.dir().File("page.txt");
  ASSERT_TRUE(base::WriteFileAtomic(text, "A plain text page.\n", 0644));
  files->push_back(text);
}

// A PostScript driver that hands documents on unchanged.
constexpr const char* kPostScriptPPD = R"PPD(*PPD-Adobe: "4.3"
*FormatVersion: "4.3"
*FileVersion: "1.0"
*LanguageVersion: English
*LanguageEncoding: ISOLatin1
*PCFileName: "PSDESK.PPD"
*Manufacturer: "Test"
*Product: "(PS Desk)"
*ModelName: "Test PS Desk"
*ShortNickName: "Test PS Desk"
*NickName: "Test PS Desk"
*PSVersion: "(3010.000) 0"
*LanguageLevel: "3"
*ColorDevice: False
*DefaultColorSpace: Gray
*FileSystem: False
*Throughput: "1"
*LandscapeOrientation: Plus90
*TTRasterizer: Type42
*cupsFilter2: "application/postscript application/postscript 0 -"
*OpenUI *PageSize/Page Size: PickOne
*OrderDependency: 10 AnySetup *PageSize
*DefaultPageSize: A4
*PageSize A4/A4: ""
*CloseUI: *PageSize
*OpenUI *PageRegion/Page Region: PickOne
*OrderDependency: 10 AnySetup *PageRegion
*DefaultPageRegion: A4
*PageRegion A4/A4: ""
*CloseUI: *PageRegion
*DefaultImageableArea: A4
*ImageableArea A4/A4: "0 0 595.276 841.89"
*DefaultPaperDimension: A4
*PaperDimension A4/A4: "595.276 841.89"
)PPD";

// A print queue of a private cupsd pointing at the daemon, as a desktop
// has it: `lp` prints, cupsd hands the PDF to its ipp backend unchanged,
// and the backend sends it through the daemon to the printer behind, where
// it arrives byte for byte.
TEST_F(IPPClients, DesktopQueueOfAPrivateCupsdPrintsThroughTheDaemon) {
  for (const char* tool : kCupsPrograms) ZV_REQUIRE_PROGRAM(tool);
  const Daemon& d = *shared_->plain;
  TestCupsd cupsd;
  ASSERT_NO_FATAL_FAILURE(cupsd.Start());
  ASSERT_TRUE(base::WriteFileAtomic(cupsd.dir().File("desk.ppd"), kPassThroughPPD, 0644));
  ASSERT_NO_FATAL_FAILURE(
      cupsd.AddQueue("desk", PrinterURI("ipp", d, d.printers().desk), {"-P", cupsd.dir().File("desk.ppd")}));
  const std::string pdf = cupsd.dir().File("page.pdf");
  ASSERT_TRUE(base::WriteFileAtomic(pdf, kPagePDF, 0644));
  ASSERT_GT(cupsd.Print("desk", "desk page", pdf), 0);

  // The job in the daemon, delivered to the printer.
  base::Json job = FinishedJob(d, d.printers().desk);
  ASSERT_EQ(job.value("state", ""), "submitted") << job.dump() << "\n" << cupsd.ErrorLog() << "\n" << shared_->desk->Log();
  auto spooled = shared_->desk->Spooled(job.value("remote_id", ""));
  ASSERT_TRUE(spooled) << spooled.error().message();
  EXPECT_EQ(*spooled, kPagePDF);
}

// A job that waits in the daemon for its busy printer has sent nothing:
// canceled in the desktop's cupsd, whose backend then cancels it in the
// daemon, it is recorded as canceled by its owner and never printed.
TEST_F(IPPClients, AJobCanceledInCupsdWhileItWaitsIsNeverPrinted) {
  for (const char* tool : kCupsPrograms) ZV_REQUIRE_PROGRAM(tool);
  ZV_REQUIRE_PROGRAM("/usr/bin/cancel");
  const Daemon& d = *shared_->plain;
  // A printer that prints its first job until the test lets it go.
  peers::TempDir hold;
  ASSERT_EQ(::chmod(hold.path().c_str(), 0755), 0);
  const std::string go = hold.File("go");
  const std::string first = hold.File("first-printed");
  ASSERT_TRUE(base::WriteFileAtomic(hold.File("print.sh"),
                                    "#!/bin/sh\n[ -e '" + first + "' ] && exit 0\ntouch '" + first +
                                        "'\nwhile [ ! -e '" + go + "' ]; do sleep 0.05; done\n",
                                    0755));
  peers::IppEveOptions holding;
  holding.formats = "application/pdf";
  holding.command = hold.File("print.sh");
  std::string why;
  std::unique_ptr<peers::IppEvePrinter> busy = peers::IppEvePrinter::Start(&why, holding, shared_->printer.get());
  if (!busy) ZV_CANNOT_RUN("ippeveprinter unavailable: " + why);
  const std::string printer = AddSinkPrinter(d, "Busy desk", busy->Uri());
  ASSERT_FALSE(printer.empty());

  TestCupsd cupsd;
  ASSERT_NO_FATAL_FAILURE(cupsd.Start());
  ASSERT_TRUE(base::WriteFileAtomic(cupsd.dir().File("desk.ppd"), kPassThroughPPD, 0644));
  ASSERT_NO_FATAL_FAILURE(cupsd.AddQueue("busy", PrinterURI("ipp", d, printer), {"-P", cupsd.dir().File("desk.ppd")}));
  const std::string pdf = cupsd.dir().File("page.pdf");
  ASSERT_TRUE(base::WriteFileAtomic(pdf, kPagePDF, 0644));

  // The daemon's jobs of the printer, oldest first.
  httpclient::Client client({});
  auto jobs = [&] {
    auto listed = CallAPI(client, "http://127.0.0.1:" + std::to_string(d.port()) + "/api/jobs", "GET", "Bearer " + kToken);
    auto all = base::ParseJSON(listed.body.empty() ? "[]" : listed.body);
    std::vector<base::Json> mine;
    for (const auto& job : all ? *all : base::Json::array())
      if (job["printer_id"] == printer) mine.insert(mine.begin(), job);
    return mine;
  };
  auto wait_until = [&](const std::function<bool(const std::vector<base::Json>&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done(jobs())) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  };
  ASSERT_GT(cupsd.Print("busy", "printing", pdf), 0);
  ASSERT_TRUE(wait_until([](const auto& j) { return j.size() == 1 && j[0].value("state", "") == "submitted"; }))
      << cupsd.ErrorLog();
  const int waiting = cupsd.Print("busy", "waiting", pdf);
  ASSERT_GT(waiting, 0);
  ASSERT_TRUE(wait_until([](const auto& j) {
    return j.size() == 2 && j[1].value("detail", "") == "printer busy; waiting to send";
  })) << cupsd.ErrorLog();

  process::Outcome canceled = RunTool({"/usr/bin/cancel", "-h", cupsd.Server(), "busy-" + std::to_string(waiting)});
  EXPECT_EQ(canceled.exit_code, 0) << canceled.captured_stdout;
  EXPECT_TRUE(wait_until([](const auto& j) { return j.size() == 2 && j[1].value("state", "") == "canceled"; }))
      << cupsd.ErrorLog();
  std::ofstream(go).close();
  // The printer finishes its first job and is then idle: the canceled one
  // never came.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!busy->Spooled("1") && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  const std::vector<base::Json> ended = jobs();
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_EQ(ended[1].value("state", ""), "canceled");
  // cupsd's backend cancels under the queue's credentials, the job's own.
  EXPECT_EQ(ended[1].value("detail", ""), ended[1].value("owner", "") == "local-admin" ? "canceled by owner"
                                                                                        : "canceled by administrator");
  EXPECT_FALSE(busy->Spooled("2"));
}

// The queues a CUPS user makes without a driver of ours print through the
// daemon to an IPP printer, each made with plain lpadmin: a raw one and
// IPP Everywhere ones of a public printer and of one that is not, whose
// drivers cupsd builds from what an anonymous caller is told. Their job
// attributes without a rule here (finishings, job-sheets, job-uuid,
// print-scaling and the like) are ignored and named back; the monochrome
// that the raw queue asks for is sent on to the printer. The jobs complete
// in cupsd, and the printer gets what the daemon was sent byte for byte:
// the PDF itself from the raw queue, cupsd's rewrite of it from the
// Everywhere ones.
TEST_F(IPPClients, EverywhereAndRawQueuesPrintThroughTheDaemon) {
  for (const char* tool : kCupsPrograms) ZV_REQUIRE_PROGRAM(tool);
  const Daemon& d = *shared_->plain;
  TestCupsd cupsd;
  ASSERT_NO_FATAL_FAILURE(cupsd.Start());
  const std::string pdf = cupsd.dir().File("page.pdf");
  ASSERT_TRUE(base::WriteFileAtomic(pdf, kPagePDF, 0644));
  httpclient::Client client({});
  const struct {
    std::string queue;
    std::string model;
    bool is_public;
    std::string color;  // the job's colour in the daemon
  } queues[] = {
      {"raw", "raw", false, "monochrome"},
      {"everywhere", "everywhere", true, "color"},
      {"private-everywhere", "everywhere", false, "color"},
  };
  for (const auto& q : queues) {
    SCOPED_TRACE(q.queue);
    const std::string printer = AddSinkPrinter(d, "Sink " + q.queue, shared_->desk->Uri());
    ASSERT_FALSE(printer.empty());
    if (q.is_public) {
      auto opened = CallAPI(client, "http://127.0.0.1:" + std::to_string(d.port()) + "/api/printers/" + printer + "/access",
                            "PUT", "Bearer " + kToken, R"({"public":true})", "application/json");
      ASSERT_EQ(opened.status, 200) << opened.body;
    }
    ASSERT_NO_FATAL_FAILURE(cupsd.AddQueue(q.queue, PrinterURI("ipp", d, printer), {"-m", q.model}));
    const int job = cupsd.Print(q.queue, q.queue + " page", pdf);
    ASSERT_GT(job, 0);
    EXPECT_TRUE(cupsd.Completed(q.queue, job)) << cupsd.ErrorLog();
    base::Json finished = FinishedJob(d, printer);
    ASSERT_EQ(finished.value("state", ""), "submitted") << finished.dump() << "\n" << cupsd.ErrorLog();
    EXPECT_EQ(finished["options"].value("color", ""), q.color) << finished.dump();
    auto document = shared_->desk->Spooled(finished.value("remote_id", ""));
    ASSERT_TRUE(document) << document.error().message() << "\n" << shared_->desk->Log();
    auto received = base::ReadFile(d.dir() + "/data/spool/" + finished["id"].get<std::string>() + ".data", 1 << 20);
    ASSERT_TRUE(received) << received.error().message();
    EXPECT_TRUE(*document == *received) << document->size() << " of " << received->size() << " bytes";
    EXPECT_TRUE(base::HasPrefix(*document, "%PDF-")) << *document;
    if (q.model == "raw") {
      EXPECT_EQ(*document, kPagePDF);
    }
  }
}

// The queues a CUPS user makes without options, `lpadmin -m everywhere`
// and `-m raw`, over ipp:// and ipps://, print PDF, JPEG, PNG, text and
// PostScript through the daemon wherever the printer's formats allow: to an
// IPP printer that takes PDF, JPEG and PNG, and to socket printers that
// take PDF and raw data, public and not. Each job completes in cupsd, ends
// submitted in the daemon, and reaches the printer. On the raw queue of the
// simplex printer, two-sided, A4 and 2-up print, the values the printer
// lacks named back as substituted.
TEST_F(IPPClients, PlainQueuesPrintEveryFormatTheirPrinterTakes) {
  for (const char* tool : kCupsPrograms) ZV_REQUIRE_PROGRAM(tool);
  ZV_REQUIRE_PROGRAM("/usr/bin/gs");
  TestCupsd cupsd;
  ASSERT_NO_FATAL_FAILURE(cupsd.Start());

  std::vector<std::string> files;
  ASSERT_NO_FATAL_FAILURE(MakeDocuments(cupsd, &files));
  struct Document {
    std::string name;
    std::string file;
  };
  std::vector<Document> documents;
  for (const std::string& file : files) documents.push_back({file.substr(file.rfind('.') + 1), file});
  const std::string& pdf = files[0];

  std::string why;
  peers::IppEveOptions images;
  images.formats = "application/pdf,image/jpeg,image/png";
  images.command = "/bin/true";
  std::unique_ptr<peers::IppEvePrinter> ipp_printer = peers::IppEvePrinter::Start(&why, images, shared_->printer.get());
  ASSERT_TRUE(ipp_printer) << why;
  RecordingPrinter public_sink, private_sink, tls_sink;

  const std::vector<std::string> image_formats = {"application/pdf", "image/jpeg", "image/png"};
  const std::vector<std::string> raw_formats = {"application/pdf", "application/octet-stream"};
  struct Kind {
    std::string name;
    const Daemon* daemon;
    std::string scheme;
    std::string uri;
    std::vector<std::string> formats;
    bool is_public;
    std::vector<std::string> raw_documents;  // what a raw queue may send; everywhere converts the rest
    RecordingPrinter* sink;                  // null: the IPP printer
    std::string printer = {};
    size_t jobs = 0;
  };
  std::vector<Kind> kinds = {
      {"ipp", shared_->plain.get(), "ipp", ipp_printer->Uri(), image_formats, false, {"pdf", "jpeg", "png"}, nullptr},
      {"public", shared_->plain.get(), "ipp", public_sink.uri(), raw_formats, true, {"pdf", "jpeg", "png", "ps", "txt"}, &public_sink},
      {"private", shared_->plain.get(), "ipp", private_sink.uri(), raw_formats, false, {"pdf", "jpeg", "png", "ps", "txt"}, &private_sink},
      {"tls", shared_->tls.get(), "ipps", tls_sink.uri(), raw_formats, false, {"pdf", "jpeg", "png", "ps", "txt"}, &tls_sink},
  };
  struct Printed {
    std::string queue;
    int job;
  };
  std::vector<Printed> printed;
  for (Kind& k : kinds) {
    k.printer = AddSinkPrinter(*k.daemon, "Plain " + k.name, k.uri, k.formats, k.is_public);
    ASSERT_FALSE(k.printer.empty()) << k.name;
    for (const std::string model : {"raw", "everywhere"}) {
      const std::string queue = k.name + "-" + model;
      ASSERT_NO_FATAL_FAILURE(cupsd.AddQueue(queue, PrinterURI(k.scheme, *k.daemon, k.printer), {"-m", model}));
      for (const Document& doc : documents) {
        if (model == "raw" && std::find(k.raw_documents.begin(), k.raw_documents.end(), doc.name) == k.raw_documents.end()) {
          continue;
        }
        const int job = cupsd.Print(queue, queue + " " + doc.name, doc.file);
        ASSERT_GT(job, 0) << queue << " " << doc.name;
        printed.push_back({queue + " " + doc.name, job});
        ++k.jobs;
      }
    }
  }
  // Two-sided, A4 and 2-up on the raw queue of a simplex A4 printer.
  Kind& simplex = kinds[2];
  for (const std::string option : {"sides=two-sided-long-edge", "media=A4", "number-up=2"}) {
    const int job = cupsd.Print("private-raw", "private-raw " + option, pdf, {option});
    ASSERT_GT(job, 0) << option;
    printed.push_back({"private-raw " + option, job});
    ++simplex.jobs;
  }

  for (const Printed& p : printed) {
    const std::string queue = p.queue.substr(0, p.queue.find(' '));
    EXPECT_TRUE(cupsd.Completed(queue, p.job)) << p.queue;
  }
  const std::string log = cupsd.ErrorLog();
  EXPECT_EQ(log.find("PPD creation failed"), std::string::npos) << log;
  EXPECT_NE(log.find("successful-ok-ignored-or-substituted-attributes"), std::string::npos);
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    base::Json jobs = EndedJobs(*k.daemon, k.printer, k.jobs);
    ASSERT_EQ(jobs.size(), k.jobs) << jobs.dump();
    for (const auto& job : jobs) EXPECT_EQ(job.value("state", ""), "submitted") << job.dump();
    if (k.sink != nullptr) {
      EXPECT_TRUE(k.sink->AtLeast(k.jobs, 60s)) << k.name;
    } else {
      for (const auto& job : jobs) EXPECT_TRUE(ipp_printer->Spooled(job.value("remote_id", ""))) << job.dump();
    }
  }

}

// A socket printer with a colour PPD, behind a daemon that runs the PPD's
// filters: the Everywhere queue cupsd builds for it prints PDF, JPEG, PNG,
// text and PostScript in colour, and the raw queue all of them too (text
// made PDF by the PPD's chain), in the monochrome raw queues ask for; each
// arrives as the printer's PCL XL.
TEST_F(IPPClients, ColourPPDPrinterPrintsEveryFormatInColour) {
  for (const char* tool : kCupsPrograms) ZV_REQUIRE_PROGRAM(tool);
  for (const char* tool : {"/usr/bin/gs", "/usr/bin/setpriv", "/usr/sbin/cupsfilter"}) ZV_REQUIRE_PROGRAM(tool);
  if (!drivers::TakesRaster()) ZV_CANNOT_RUN("the filter chain takes no raster here");
  Daemon d(shared_->printer->Uri(), shared_->desk->Uri(), {}, /*unprivileged=*/true);
  ASSERT_GT(d.port(), 0) << d.Output();
  if (d.colour_ppd().empty()) ZV_CANNOT_RUN(kColourPPD + " is not installed");
  TestCupsd cupsd;
  ASSERT_NO_FATAL_FAILURE(cupsd.Start());
  std::vector<std::string> documents;
  ASSERT_NO_FATAL_FAILURE(MakeDocuments(cupsd, &documents));

  RecordingPrinter sink;
  const std::string printer = AddSinkPrinter(d, "Colour PPD", sink.uri(), {"application/pdf"}, false, d.colour_ppd());
  ASSERT_FALSE(printer.empty());
  std::vector<std::pair<std::string, int>> queued;  // queue, cupsd's job
  for (const std::string model : {"everywhere", "raw"}) {
    ASSERT_NO_FATAL_FAILURE(cupsd.AddQueue("colour-" + model, PrinterURI("ipp", d, printer), {"-m", model}));
    for (const std::string& file : documents) {
      const int job = cupsd.Print("colour-" + model, model + " " + file.substr(file.rfind('/') + 1), file);
      ASSERT_GT(job, 0) << model << " " << file;
      queued.push_back({"colour-" + model, job});
    }
  }
  for (const auto& [queue, job] : queued) EXPECT_TRUE(cupsd.Completed(queue, job)) << queue << " " << job;
  const size_t jobs = queued.size();
  const std::string log = cupsd.ErrorLog();
  EXPECT_EQ(log.find("PPD creation failed"), std::string::npos) << log;
  const std::string driver = cupsd.QueuePPD("colour-everywhere");
  EXPECT_NE(driver.find("*ColorModel RGB"), std::string::npos) << driver;
  EXPECT_NE(driver.find("*DefaultResolution: 600dpi"), std::string::npos) << driver;

  base::Json ended = EndedJobs(d, printer, jobs);
  ASSERT_EQ(ended.size(), jobs) << ended.dump();
  for (const auto& job : ended) EXPECT_EQ(job.value("state", ""), "submitted") << job.dump() << "\n" << d.Output();
  auto printed = sink.AtLeast(jobs, 60s);
  ASSERT_TRUE(printed);
  // PCL XL in colour: the colour render mode and the RGB colour space.
  const std::string rgb("\xc0\x02\xf8\x03", 4);
  size_t colour = 0, rgb_pages = 0;
  for (const std::string& pxl : *printed) {
    EXPECT_NE(pxl.find(") HP-PCL XL"), std::string::npos) << pxl.substr(0, 200);
    colour += pxl.find("RENDERMODE=COLOR") != std::string::npos ? 1 : 0;
    rgb_pages += pxl.find(rgb) != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(colour, documents.size()) << "one for each document through the Everywhere queue";
  EXPECT_GE(rgb_pages, 1u) << "the red square";
}

// A desktop queue for a PostScript printer: cupsd's Create-Job names no
// format, and its Send-Document names PostScript; the job prints.
TEST_F(IPPClients, CreateJobWithoutFormatOnAPostScriptPrinter) {
  for (const char* tool : kCupsPrograms) ZV_REQUIRE_PROGRAM(tool);
  const Daemon& d = *shared_->plain;
  RecordingPrinter sink;
  const std::string printer = AddSinkPrinter(d, "PostScript only", sink.uri(), {"application/postscript"});
  ASSERT_FALSE(printer.empty());
  TestCupsd cupsd;
  ASSERT_NO_FATAL_FAILURE(cupsd.Start());
  ASSERT_TRUE(base::WriteFileAtomic(cupsd.dir().File("ps.ppd"), kPostScriptPPD, 0644));
  ASSERT_NO_FATAL_FAILURE(cupsd.AddQueue("ps", PrinterURI("ipp", d, printer), {"-P", cupsd.dir().File("ps.ppd")}));
  const std::string ps = cupsd.dir().File("page.ps");
  const std::string page = "%!PS-Adobe-3.0\n%%Pages: 1\n%%EndComments\n%%Page: 1 1\nnewpath 100 100 moveto 200 200 lineto stroke\nshowpage\n%%EOF\n";
  ASSERT_TRUE(base::WriteFileAtomic(ps, page, 0644));
  const int job = cupsd.Print("ps", "ps page", ps);
  ASSERT_GT(job, 0);
  EXPECT_TRUE(cupsd.Completed("ps", job)) << cupsd.ErrorLog();
  base::Json finished = FinishedJob(d, printer);
  ASSERT_EQ(finished.value("state", ""), "submitted") << finished.dump() << "\n" << cupsd.ErrorLog();
  EXPECT_EQ(finished.value("format", ""), "application/postscript");
  auto document = sink.First(60s);
  ASSERT_TRUE(document);
  EXPECT_TRUE(base::HasPrefix(*document, "%!PS")) << *document;
}

// Desktop queues send documents their printer does not list without a
// format, by Create-Job and Send-Document: the daemon takes each as what
// its bytes are. Through raw queues to an IPP printer that takes PDF alone
// and a socket printer that takes PostScript alone, and an Everywhere
// queue of the first, a text file, a PDF and a PostScript file each print
// as what they are where the printer takes them, and are refused (0x040A)
// where it does not, their jobs failed with the reason; nothing reaches a
// printer under a type its bytes are not.
TEST_F(IPPClients, DocumentsWithoutAFormatPrintAsWhatTheyAre) {
  for (const char* tool : kCupsPrograms) ZV_REQUIRE_PROGRAM(tool);
  const Daemon& d = *shared_->plain;
  TestCupsd cupsd;
  ASSERT_NO_FATAL_FAILURE(cupsd.Start());
  RecordingPrinter ps_sink;
  const std::string pdf_printer = AddSinkPrinter(d, "PDF alone", shared_->desk->Uri(), {"application/pdf"});
  const std::string ps_printer = AddSinkPrinter(d, "PostScript alone", ps_sink.uri(), {"application/postscript"});
  ASSERT_FALSE(pdf_printer.empty() || ps_printer.empty());
  ASSERT_NO_FATAL_FAILURE(cupsd.AddQueue("pdf-raw", PrinterURI("ipp", d, pdf_printer), {"-m", "raw"}));
  ASSERT_NO_FATAL_FAILURE(cupsd.AddQueue("pdf-everywhere", PrinterURI("ipp", d, pdf_printer), {"-m", "everywhere"}));
  ASSERT_NO_FATAL_FAILURE(cupsd.AddQueue("ps-raw", PrinterURI("ipp", d, ps_printer), {"-m", "raw"}));

  const std::map<std::string, std::string> documents = {
      {"txt", "Квартальный отчёт\nитого: 5\n"},
      {"pdf", kPagePDF},
      {"ps", "%!PS-Adobe-3.0\n%%Pages: 1\n%%EndComments\n%%Page: 1 1\nnewpath 100 100 moveto 200 200 lineto stroke\n"
             "showpage\n%%EOF\n"},
  };
  const struct {
    std::string queue, printer, document;
    std::string format;  // as the daemon delivers it; "" for a refusal
  } cases[] = {
      {"pdf-raw", pdf_printer, "txt", ""},
      {"pdf-raw", pdf_printer, "pdf", "application/pdf"},
      {"pdf-raw", pdf_printer, "ps", ""},
      {"pdf-everywhere", pdf_printer, "txt", "application/pdf"},  // cupsd makes the PDF
      {"ps-raw", ps_printer, "txt", ""},
      {"ps-raw", ps_printer, "pdf", ""},
      {"ps-raw", ps_printer, "ps", "application/postscript"},
  };
  std::map<std::string, size_t> per_printer;
  for (const auto& c : cases) {
    const std::string file = cupsd.dir().File(c.queue + "." + c.document);
    ASSERT_TRUE(base::WriteFileAtomic(file, documents.at(c.document), 0644));
    const int job = cupsd.Print(c.queue, c.queue + " " + c.document, file);
    ASSERT_GT(job, 0);
    // cupsd ends the job either way, as its backend has done what it can;
    // a refusal is in its log.
    EXPECT_TRUE(cupsd.Completed(c.queue, job)) << c.queue << " " << c.document << "\n" << cupsd.ErrorLog();
    const bool refused = cupsd.ErrorLog().find("[Job " + std::to_string(job) +
                                               "] Send-Document: client-error-document-format-not-supported") !=
                         std::string::npos;
    EXPECT_EQ(refused, c.format.empty()) << c.queue << " " << c.document;
    ++per_printer[c.printer];
  }

  std::map<std::string, base::Json> by_title;
  for (const auto& [printer, count] : per_printer) {
    base::Json jobs = EndedJobs(d, printer, count);
    EXPECT_EQ(jobs.size(), count) << jobs.dump();
    for (const auto& job : jobs) by_title[job.value("title", "")] = job;
  }
  for (const auto& c : cases) {
    const std::string title = c.queue + " " + c.document;
    SCOPED_TRACE(title);
    ASSERT_TRUE(by_title.count(title)) << "no job in the daemon";
    const base::Json& job = by_title[title];
    const std::string detail = job.value("detail", "");
    if (c.format.empty()) {
      EXPECT_EQ(job.value("state", ""), "failed") << job.dump();
      EXPECT_TRUE(base::HasPrefix(detail, "IPP document refused: document format unsupported: the document is "))
          << detail;
      continue;
    }
    ASSERT_EQ(job.value("state", ""), "submitted") << job.dump();
    EXPECT_EQ(job.value("format", ""), c.format);
    // What the daemon sent is what its spool holds, and its bytes bear the
    // type out.
    auto spooled = base::ReadFile(d.dir() + "/data/spool/" + job["id"].get<std::string>() + ".data", 16 << 20);
    ASSERT_TRUE(spooled) << spooled.error().message();
    EXPECT_EQ(mime::SniffDocument(*spooled, true).type, c.format);
    if (c.printer == pdf_printer) {
      auto printed = shared_->desk->Spooled(job.value("remote_id", ""));
      ASSERT_TRUE(printed) << printed.error().message();
      EXPECT_TRUE(*printed == *spooled);
    }
  }
  auto received = ps_sink.AtLeast(1, 60s);
  ASSERT_TRUE(received);
  ASSERT_EQ(received->size(), 1u);
  EXPECT_EQ(received->front(), documents.at("ps"));
}

// ipptool's own RFC 8011 test file, run through: each of its Get-Jobs
// tests passes (or is skipped, as the one that names another user is for
// a client that signs in), the default answer holding job-id and job-uri
// alone, and requested-attributes all the job times.
TEST_F(IPPClients, IpptoolsGetJobsTestsPass) {
  const std::string suite = "/usr/share/cups/ipptool/ipp-1.1.test";
  if (!base::ReadFile(suite, 1 << 20)) ZV_CANNOT_RUN(suite + " is not installed");
  const Daemon& d = *shared_->plain;
  RecordingPrinter sink;
  const std::string printer = AddSinkPrinter(d, "RFC sink", sink.uri());
  ASSERT_FALSE(printer.empty());
  process::Outcome out = RunTool({"ipptool", "-I", "-t", "-T", "30", "-f", shared_->pdf, "-d", "uriuser=local-admin",
                                  PrinterURI("ipp", d, printer), suite});
  size_t get_jobs = 0;
  for (std::string_view line : base::Split(out.captured_stdout, '\n')) {
    if (line.find("Get-Jobs") == std::string_view::npos || line.find("[") == std::string_view::npos) continue;
    ++get_jobs;
    EXPECT_TRUE(line.find("[PASS]") != std::string_view::npos || line.find("[SKIP]") != std::string_view::npos) << line;
  }
  EXPECT_GE(get_jobs, 7u) << out.captured_stdout;
}

// The pages of a PDF as qpdf counts them; -1 when it is not one.
int PDFPages(const TestCupsd& cupsd, const std::string& pdf, const std::string& name) {
  const std::string path = cupsd.dir().File(name);
  if (!base::WriteFileAtomic(path, pdf, 0644)) return -1;
  process::Outcome counted = RunTool({"/usr/bin/qpdf", "--show-npages", path});
  return counted.exit_code == 0 ? std::atoi(counted.captured_stdout.c_str()) : -1;
}

// lp -n 2 through an Everywhere queue: the printer offers copies, collated,
// so cupsd asks for two, and the daemon makes them for a printer that knows
// nothing of copies; a PDF and a JPEG (which cupsd makes PDF) each arrive
// with their page twice, and the job keeps its copies.
TEST_F(IPPClients, CopiesThroughAnEverywhereQueue) {
  for (const char* tool : kCupsPrograms) ZV_REQUIRE_PROGRAM(tool);
  for (const char* tool : {"/usr/bin/gs", "/usr/bin/qpdf"}) ZV_REQUIRE_PROGRAM(tool);
  const Daemon& d = *shared_->plain;
  RecordingPrinter sink;
  const std::string printer = AddSinkPrinter(d, "Copies sink", sink.uri(), {"application/pdf"});
  ASSERT_FALSE(printer.empty());
  TestCupsd cupsd;
  ASSERT_NO_FATAL_FAILURE(cupsd.Start());
  std::vector<std::string> documents;
  ASSERT_NO_FATAL_FAILURE(MakeDocuments(cupsd, &documents));
  ASSERT_NO_FATAL_FAILURE(cupsd.AddQueue("copies", PrinterURI("ipp", d, printer), {"-m", "everywhere"}));
  std::vector<int> jobs;
  for (const std::string& file : {documents[0], documents[1]}) {
    jobs.push_back(cupsd.Print("copies", "two of " + file.substr(file.rfind('/') + 1), file, {"-n 2"}));
    ASSERT_GT(jobs.back(), 0) << file;
  }
  for (int job : jobs) EXPECT_TRUE(cupsd.Completed("copies", job)) << job << "\n" << cupsd.ErrorLog();
  base::Json ended = EndedJobs(d, printer, jobs.size());
  ASSERT_EQ(ended.size(), jobs.size()) << ended.dump();
  for (const auto& job : ended) {
    EXPECT_EQ(job.value("state", ""), "submitted") << job.dump();
    EXPECT_EQ(job["options"].value("copies", 0), 2) << job.dump();
  }
  auto printed = sink.AtLeast(jobs.size(), 60s);
  ASSERT_TRUE(printed);
  ASSERT_EQ(printed->size(), jobs.size()) << "one document for each job, holding both copies";
  for (size_t i = 0; i < printed->size(); ++i)
    EXPECT_EQ(PDFPages(cupsd, (*printed)[i], "received" + std::to_string(i) + ".pdf"), 2) << i;
}

// A phone's Print-Job, its media-col holding A4 computed from points, the
// automatic source, plain paper and no margins, prints as it is; desktop
// options the simplex printer lacks are substituted and named back.
TEST_F(IPPClients, PhonesAndDesktopOptionsPrint) {
  const Daemon& d = *shared_->plain;
  RecordingPrinter sink;
  const std::string printer = AddSinkPrinter(d, "Phone sink", sink.uri());
  ASSERT_FALSE(printer.empty());
  Ipptool(PrinterURI("ipp", d, printer), "phone.test");
  EXPECT_TRUE(sink.AtLeast(2, 60s));
  base::Json jobs = EndedJobs(d, printer, 2);
  ASSERT_EQ(jobs.size(), 2u) << jobs.dump();
  for (const auto& job : jobs) {
    EXPECT_EQ(job.value("state", ""), "submitted") << job.dump();
    EXPECT_EQ(job["options"].value("media", ""), "iso_a4_210x297mm") << job.dump();
  }
}

// ipptool's Print-Job with job attributes that have no rule here gets them
// back as unsupported with successful-ok-ignored-or-substituted-attributes
// and prints; with ipp-attribute-fidelity it is refused. Copies 2 is
// named back as substituted without fidelity and refused with it; a
// request-id 0 is a bad request.
TEST_F(IPPClients, AttributesWithoutARuleAreIgnoredUnlessFidelityIsAsked) {
  const Daemon& d = *shared_->plain;
  RecordingPrinter sink;
  const std::string printer = AddSinkPrinter(d, "Fidelity sink", sink.uri());
  ASSERT_FALSE(printer.empty());
  Ipptool(PrinterURI("ipp", d, printer), "fidelity.test");
  auto document = sink.First(60s);
  ASSERT_TRUE(document);
  EXPECT_TRUE(*document == shared_->document) << document->size() << " of " << shared_->document.size() << " bytes";
  // The refused requests left no job behind.
  httpclient::Client client({});
  auto listed = CallAPI(client, "http://127.0.0.1:" + std::to_string(d.port()) + "/api/jobs", "GET", "Bearer " + kToken);
  auto jobs = base::ParseJSON(listed.body.empty() ? "[]" : listed.body);
  ASSERT_TRUE(jobs);
  int of_printer = 0;
  for (const auto& job : *jobs) of_printer += job["printer_id"] == printer ? 1 : 0;
  EXPECT_EQ(of_printer, 1);
}


// A Create-Job that no Send-Document follows fails once its 5 minutes are
// over, with no IPP client looking at it: the API shows it held, then
// failed. The daemon's clock is moved on by libfaketime's time file, read
// again each second; its monotonic clock, which its timers use, is left
// alone.
TEST(IPPCreateJob, WithoutADocumentItFailsWhileNoClientLooks) {
  ZV_REQUIRE_PROGRAM("faketime");
  const std::string faketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";
  if (::access(faketime.c_str(), R_OK) != 0) ZV_CANNOT_RUN(faketime + " is missing");
  TempDir dir;
  const std::string data = dir.path + "/data";
  std::string printer;
  {
    auto store = queue::OpenDatabase(data, "");
    ASSERT_TRUE(store) << store.error().message();
    queue::Printer p;
    p.name = "Hall";
    p.uri = "socket://127.0.0.1:9";
    p.formats = {"application/pdf"};
    p.paused = true;
    auto added = (*store)->AddPrinter(base::Background(), p);
    ASSERT_TRUE(added) << added.error().message();
    printer = added->id;
    ASSERT_TRUE((*store)->Close());
  }
  const std::string clock = dir.path + "/clock";
  ASSERT_TRUE(base::WriteFileAtomic(clock, "+0\n", 0644));
  ChildProcess daemon;
  ASSERT_TRUE(daemon.Start(kBinary, {"-preload-ppds=false", "-listen", "127.0.0.1:0", "-data", data},
                           {"ZIVUDEZ_TOKEN=" + kToken, "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LD_PRELOAD=" + faketime,
                            "FAKETIME_TIMESTAMP_FILE=" + clock, "FAKETIME_CACHE_DURATION=1",
                            "FAKETIME_DONT_FAKE_MONOTONIC=1", "ASAN_OPTIONS=verify_asan_link_order=0"}));
  ASSERT_TRUE(daemon.WaitForOutput("Zivudez listening")) << daemon.Output();
  const int port = ListeningPort(daemon.Output());
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  ASSERT_GT(JobNumber(AskIPP(port, printer, ipp::kCreateJob)), 0);
  httpclient::Client client({});

  // The printer's one job, as the API lists it.
  auto job = [&] {
    auto listed = CallAPI(client, base + "/api/jobs", "GET", "Bearer " + kToken);
    auto all = base::ParseJSON(listed.body.empty() ? "[]" : listed.body);
    for (const auto& j : all ? *all : base::Json::array())
      if (j["printer_id"] == printer) return j;
    return base::Json();
  };
  EXPECT_EQ(job().value("state", ""), "held") << job().dump();
  ASSERT_TRUE(base::WriteFileAtomic(clock, "+6m\n", 0644));
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (job().value("state", "") == "held" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(200ms);
  const base::Json ended = job();
  EXPECT_EQ(ended.value("state", ""), "failed") << ended.dump() << "\n" << daemon.Output();
  EXPECT_EQ(ended.value("detail", ""), "no document within 5 minutes of Create-Job");
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.Wait(60s), 0) << daemon.Output();
}

}  // namespace
}  // namespace zivudez::e2e
