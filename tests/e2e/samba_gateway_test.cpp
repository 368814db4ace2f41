// Samba print shares through the real daemon: zivudez-samba-submit run as
// different Unix users (setpriv) hands spool files to the gateway socket of
// a daemon that resolves the mapped principals at a Samba domain controller
// and delivers to a raw printer; a private smbd whose print share runs the
// program takes a job printed with smbclient. One daemon serves the tests
// of this process; it runs in the controller's network namespace, the Unix
// socket reaching it from any namespace.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/json.h"
#include "platform/base/strings.h"
#include "platform/httpclient/client.h"
#include "platform/ipp/ipp.h"
#include "tests/e2e/api_caller.h"
#include "tests/e2e/daemon_process.h"
#include "tests/e2e/domain_config.h"
#include "tests/e2e/recording_printer.h"
#include "tests/e2e/small_disk.h"
#include "tests/peers/postgres.h"
#include "tests/peers/samba_dc.h"
#include "tests/peers/smbd.h"
#include "tests/support/build_paths.h"

namespace zivudez::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kDaemon = std::string(ZIVUDEZ_BINARY_DIR) + "/bin/zivudezd";
const std::string kSubmit = std::string(ZIVUDEZ_BINARY_DIR) + "/bin/zivudez-samba-submit";
const std::string kToken(32, 'k');
const std::string kAdmin = "Bearer " + kToken;
constexpr uint32_t kGroup = 65534;  // the socket's group; every submitter runs with it
constexpr uint32_t kBob = 61001, kDave = 61002, kUnmapped = 61003, kAlice = 61004, kBobUpper = 61005;
constexpr uint32_t kNobody = 65534;  // the account the smbd share works as: erin

std::vector<std::string> Env() { return {"ZIVUDEZ_TOKEN=" + kToken, "PATH=/usr/sbin:/usr/bin:/sbin:/bin"}; }

struct Outcome {
  int status;
  std::string output;
};

// The daemon with its gateway, printers and sink, shared by the tests.
struct Gateway {
  TempDir dir;
  std::string socket, spool, domain_config;
  std::unique_ptr<RecordingPrinter> sink;
  ChildProcess daemon;
  std::string base;
  std::string open_pdf, closed;
  // zivudez-samba-submit as the submitters run it: a copy in dir.
  std::string submit;
  // For the daemon's API: over TLS when it serves one, trusting its CA.
  std::unique_ptr<httpclient::Client> http = std::make_unique<httpclient::Client>(httpclient::Options{});

  ~Gateway() {
    daemon.Signal(SIGTERM);
    daemon.Wait(30s);
  }

  httpclient::Response Call(const std::string& method, const std::string& path, const std::string& body = "") {
    return CallAPI(*http, base + path, method, kAdmin, body, body.empty() ? "" : "application/json");
  }

  std::string AddPrinter(const std::string& name, const std::string& access) {
    auto r = Call("POST", "/api/printers",
                  R"({"name":")" + name + R"(","uri":")" + sink->uri() + R"(","formats":["application/pdf"]})");
    auto parsed = base::ParseJSON(r.body);
    EXPECT_TRUE(parsed && parsed->contains("id")) << r.body;
    std::string id = parsed && parsed->contains("id") ? (*parsed)["id"].get<std::string>() : "";
    EXPECT_EQ(Call("PUT", "/api/printers/" + id + "/access", access).status, 200);
    return id;
  }

  // A spool file owned by `uid`, so that it may read and remove it.
  std::string Put(const std::string& name, const std::string& content, uint32_t uid) {
    const std::string path = spool + "/" + name;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    EXPECT_EQ(::chown(path.c_str(), uid, kGroup), 0);
    return path;
  }

  // The program as `uid` (0: as root itself), started.
  std::unique_ptr<ChildProcess> Start(uint32_t uid, const std::string& printer, const std::string& file) {
    std::vector<std::string> args = {"-socket", socket, "-spool-dir", spool, "-printer", printer, file};
    std::string program = submit;
    if (uid != 0) {
      args.insert(args.begin(), {"--reuid=" + std::to_string(uid), "--regid=" + std::to_string(kGroup),
                                 "--clear-groups", "--", submit});
      program = "/usr/bin/setpriv";
    }
    auto child = std::make_unique<ChildProcess>();
    EXPECT_TRUE(child->Start(program, args, {"PATH=/usr/bin:/bin"}));
    return child;
  }
  static Outcome End(ChildProcess& child) {
    int status = child.Wait(120s);
    return {status, child.Output()};
  }
  // As a user would: a directory that did not answer in time leaves the
  // spool for another try, made here at once.
  Outcome Submit(uint32_t uid, const std::string& printer, const std::string& file) {
    Outcome run = End(*Start(uid, printer, file));
    for (int again = 0; again < 5 && run.output == kDirectoryBusy; ++again) run = End(*Start(uid, printer, file));
    return run;
  }
  static constexpr char kDirectoryBusy[] = "zivudez-samba-submit: HTTP 503: directory lookup unavailable; spool retained\n";
};

// Writes the gateway file for `socket` and returns its path.
std::string WriteGatewayFile(const std::string& dir, const std::string& socket, const peers::SambaDC& dc) {
  base::Json users = base::Json::object();
  users[std::to_string(kBob)] = dc.User("bob").upn;
  users[std::to_string(kDave)] = dc.User("dave").upn;
  users[std::to_string(kAlice)] = dc.User("alice").upn;
  std::string upper = dc.User("bob").upn;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  users[std::to_string(kBobUpper)] = upper;
  users[std::to_string(kNobody)] = dc.User("erin").upn;
  base::Json config = base::Json::object();
  config["socket"] = socket;
  config["socket_gid"] = kGroup;
  config["users"] = users;
  const std::string path = dir + "/samba.json";
  std::ofstream(path) << base::EncodeJSON(config);
  ::chmod(path.c_str(), 0600);
  return path;
}

struct GatewayOptions {
  std::string directory_url;  // in place of the controller's
  std::string data;           // the data directory, in place of one in the gateway's
  std::string dsn_file;       // the store on PostgreSQL
  bool tls = false;           // the API over TLS, under a CA of the gateway's
};

// A daemon with its gateway on the controller.
std::unique_ptr<Gateway> NewGateway(peers::SambaDC& dc, const GatewayOptions& options = {}) {
  auto g = std::make_unique<Gateway>();
  // Others must pass through to the socket and the spool directory.
  ::chmod(g->dir.path.c_str(), 0711);
  ::mkdir((g->dir.path + "/run").c_str(), 0755);
  g->spool = g->dir.path + "/spool";
  ::mkdir(g->spool.c_str(), 0755);
  ::chmod(g->spool.c_str(), 01777);
  g->socket = g->dir.path + "/run/submit.sock";
  g->submit = peers::CopyForOtherUsers(kSubmit, g->dir.path);
  EXPECT_NE(g->submit, "") << "cannot copy " << kSubmit;
  if (g->submit.empty()) return nullptr;
  g->domain_config = WriteDomainConfig(dc, g->dir.path, nullptr, options.directory_url);
  const std::string gateway_file = WriteGatewayFile(g->dir.path, g->socket, dc);

  auto inside = dc.Enter();
  EXPECT_TRUE(inside) << inside.error().message();
  if (!inside) return nullptr;
  g->sink = std::make_unique<RecordingPrinter>();
  std::vector<std::string> args = {"-preload-ppds=false", "-listen", "127.0.0.1:0", "-data",
                                   options.data.empty() ? g->dir.path + "/data" : options.data, "-domain-config",
                                   g->domain_config, "-samba-config", gateway_file};
  if (!options.dsn_file.empty()) args.insert(args.end(), {"-postgres-dsn-file", options.dsn_file});
  if (options.tls) {
    auto site = peers::NewCAAndCert(g->dir.path, "Gateway CA", "server", peers::CertFor("127.0.0.1", {}, {"127.0.0.1"}));
    EXPECT_TRUE(site) << site.error().message();
    if (!site) return nullptr;
    args.insert(args.end(), {"-tls-cert", site->cert.cert_file, "-tls-key", site->cert.key_file});
    httpclient::Options trust;
    trust.ca_files = {site->ca->cert_file()};
    g->http = std::make_unique<httpclient::Client>(trust);
  }
  if (!g->daemon.Start(kDaemon, args, Env()) ||
      !g->daemon.WaitForOutput("Zivudez listening")) {
    ADD_FAILURE() << g->daemon.Output();
    return nullptr;
  }
  g->base = std::string(options.tls ? "https" : "http") + "://127.0.0.1:" +
            std::to_string(ListeningPort(g->daemon.Output()));
  g->open_pdf = g->AddPrinter("open", R"({"public":true})");
  g->closed = g->AddPrinter("bob only", R"({"users":[")" + dc.User("bob").upn + R"("]})");
  return g;
}

Gateway* Shared(peers::SambaDC& dc) {
  static std::unique_ptr<Gateway> gw;
  if (!gw) gw = NewGateway(dc);
  return gw.get();
}

// The shared gateway, with the test thread in the controller's namespace,
// where the daemon's API listens.
#define ZV_GATEWAY(gw)                                           \
  peers::SambaDC* dc = nullptr;                                  \
  ZV_REQUIRE_SAMBA_DC(dc);                                       \
  Gateway* gw = Shared(*dc);                                     \
  ASSERT_NE(gw, nullptr);                                        \
  auto zv_inside_ = dc->Enter();                                 \
  ASSERT_TRUE(zv_inside_) << zv_inside_.error().message()

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

std::optional<base::Json> JobOf(Gateway& gw, const std::string& job_id) {
  auto r = gw.Call("GET", "/api/jobs/" + job_id);
  if (r.status != 200) return std::nullopt;
  auto parsed = base::ParseJSON(r.body);
  if (!parsed) return std::nullopt;
  return *parsed;
}

// Whether the sink received `content` as one document within a minute.
bool Delivered(Gateway& gw, const std::string& content) {
  for (size_t seen = 1; gw.sink->AtLeast(seen, 60s); ++seen) {
    auto docs = gw.sink->AtLeast(seen, 0s);
    if (docs && docs->at(seen - 1) == content) return true;
  }
  return false;
}

TEST(SambaShare, MappedUserPrintsOncePerSpoolFile) {
  ZV_GATEWAY(gw);
  const std::string content = "%PDF-1.4\n% bob's report\n" + std::string(70000, 'r') + "\n%%EOF\n";
  const std::string path = gw->Put("report.pdf", content, kBob);
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);

  Outcome first = gw->Submit(kBob, gw->open_pdf, "report.pdf");
  ASSERT_EQ(first.status, 0) << first.output;
  ASSERT_TRUE(base::HasPrefix(first.output, "Zivudez accepted job ")) << first.output;
  const std::string job_id = first.output.substr(21, 32);
  EXPECT_EQ(first.output, "Zivudez accepted job " + job_id + "\n");
  EXPECT_FALSE(Exists(path));
  auto job = JobOf(*gw, job_id);
  ASSERT_TRUE(job);
  EXPECT_EQ((*job)["owner"], dc->User("bob").upn);
  EXPECT_EQ((*job)["title"], "report.pdf");
  EXPECT_EQ((*job)["format"], "application/pdf");

  // The printer gets the document byte for byte.
  EXPECT_TRUE(Delivered(*gw, content));

  // The same file again (a retry after a lost answer) gets the same job.
  gw->Put("report.pdf", content, kBob);
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  Outcome replay = gw->Submit(kBob, gw->open_pdf, "report.pdf");
  EXPECT_EQ(replay.status, 0) << replay.output;
  EXPECT_EQ(replay.output, first.output);
  EXPECT_FALSE(Exists(path));
  auto jobs = base::ParseJSON(gw->Call("GET", "/api/jobs").body);
  ASSERT_TRUE(jobs && jobs->is_array());
  int reports = 0;
  for (const auto& j : *jobs) reports += j["title"] == "report.pdf";
  EXPECT_EQ(reports, 1);
}

TEST(SambaShare, RefusalsKeepTheSpool) {
  ZV_GATEWAY(gw);
  struct Case {
    uint32_t uid;
    std::string printer, error;
  } cases[] = {
      {kUnmapped, gw->open_pdf, "HTTP 403: Unix UID is not mapped to a domain account; spool retained"},
      {0, gw->open_pdf, "HTTP 403: local non-root peer credentials required; spool retained"},
      {kDave, gw->open_pdf, "HTTP 403: domain account is not authorized; spool retained"},
      // alice administers Zivudez, but through the gateway she is a user.
      {kAlice, gw->closed, "HTTP 404: printer not found; spool retained"},
  };
  for (const Case& c : cases) {
    const std::string path = gw->Put("refused.pdf", "%PDF-1.4\n", c.uid);
    Outcome run = gw->Submit(c.uid, c.printer, "refused.pdf");
    EXPECT_EQ(run.status, 1) << c.uid;
    EXPECT_EQ(run.output, "zivudez-samba-submit: " + c.error + "\n") << c.uid;
    EXPECT_TRUE(Exists(path)) << c.uid;
  }

  // A format the printer does not take stores nothing: each try is refused
  // on its own merits, and the spool file stays.
  const std::string path = gw->Put("slides.ps", "%!PS-Adobe-3.0\n", kBob);
  for (int attempt = 0; attempt < 2; ++attempt) {
    Outcome refused = gw->Submit(kBob, gw->open_pdf, "slides.ps");
    EXPECT_EQ(refused.status, 1) << attempt;
    EXPECT_EQ(refused.output,
              "zivudez-samba-submit: HTTP 415: document format not accepted by printer; spool retained\n")
        << attempt;
  }
  EXPECT_TRUE(Exists(path));
}

// A spool file refused while the data disk is full stored nothing: its
// first try once the disk has room is taken, and it prints once, on either
// back end.
TEST(SambaShare, ASpoolFileRefusedOnAFullDiskIsTakenOnceTheDiskHasRoom) {
  peers::SambaDC* dc = nullptr;
  ZV_REQUIRE_SAMBA_DC(dc);
  ZV_REQUIRE_ROOT("a disk of its own");
  peers::Postgres* pg = nullptr;
  ZIVUDEZ_REQUIRE_POSTGRES(pg);
  for (const bool postgres : {false, true}) {
    SCOPED_TRACE(postgres ? "PostgreSQL" : "SQLite");
    SmallDisk disk;
    std::string why;
    ASSERT_TRUE(disk.Mount(64 << 20, &why)) << why;
    TempDir private_dir;
    std::string dsn_file;
    if (postgres) {
      dsn_file = private_dir.path + "/pg.dsn";
      std::ofstream(dsn_file) << pg->SocketDSN(pg->NewDatabase()) << "\n";
      ::chmod(dsn_file.c_str(), 0600);
    }
    std::unique_ptr<Gateway> gw = NewGateway(*dc, {.data = disk.path() + "/data", .dsn_file = dsn_file});
    ASSERT_NE(gw, nullptr);
    auto inside = dc->Enter();
    ASSERT_TRUE(inside) << inside.error().message();

    const std::string content = "%PDF-1.4\n% big\n" + std::string(8 << 20, 'b') + "\n%%EOF\n";
    const std::string path = gw->Put("big.pdf", content, kBob);
    // Room for the receipt and the store's log, not for the document.
    ASSERT_TRUE(disk.Fill(4 << 20, &why)) << why;
    Outcome full = gw->End(*gw->Start(kBob, gw->open_pdf, "big.pdf"));
    EXPECT_EQ(full.status, 1) << full.output;
    EXPECT_NE(full.output.find("spool retained"), std::string::npos) << full.output;
    ASSERT_TRUE(Exists(path));

    disk.Free();
    Outcome taken = gw->Submit(kBob, gw->open_pdf, "big.pdf");
    EXPECT_EQ(taken.status, 0) << taken.output;
    EXPECT_TRUE(base::HasPrefix(taken.output, "Zivudez accepted job ")) << taken.output;
    EXPECT_FALSE(Exists(path));
    EXPECT_TRUE(Delivered(*gw, content));
    auto jobs = base::ParseJSON(gw->Call("GET", "/api/jobs").body);
    ASSERT_TRUE(jobs && jobs->is_array());
    EXPECT_EQ(jobs->size(), 1u) << jobs->dump();
  }
}

// A directory that cannot be reached has not refused anyone: the gateway
// answers 503, and the spool stays for another try.
TEST(SambaShare, AnUnreachableDirectoryLeavesTheSpoolForAnotherTry) {
  peers::SambaDC* dc = nullptr;
  ZV_REQUIRE_SAMBA_DC(dc);
  // Nothing listens on port 1 in the controller's namespace.
  std::unique_ptr<Gateway> gw = NewGateway(*dc, {.directory_url = "ldaps://" + dc->address() + ":1"});
  ASSERT_NE(gw, nullptr);
  auto inside = dc->Enter();
  ASSERT_TRUE(inside) << inside.error().message();
  const std::string path = gw->Put("later.pdf", "%PDF-1.4\n", kBob);
  Outcome run = gw->End(*gw->Start(kBob, gw->open_pdf, "later.pdf"));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output, Gateway::kDirectoryBusy);
  EXPECT_TRUE(Exists(path));
  // The account was never looked up, so nothing of the spool was stored.
  auto jobs = base::ParseJSON(gw->Call("GET", "/api/jobs").body);
  ASSERT_TRUE(jobs);
  EXPECT_EQ(*jobs, base::Json::array());
}

// An IPP request to `printer` with Basic credentials: Print-Job carries a
// small PDF. The HTTP answer.
httpclient::Response IPPCall(Gateway& gw, const std::string& printer, ipp::Operation code, const peers::DCUser& user,
                             const std::string& password) {
  ipp::Message m;
  m.version_major = 2;
  m.code = code;
  m.request_id = 1;
  ipp::Group& op = m.AddOperationGroup("en");
  op.Add("printer-uri", ipp::Value::Uri("ipp" + gw.base.substr(4) + "/ipp/printers/" + printer));
  op.Add("requesting-user-name", ipp::Value::Name(user.name));
  auto encoded = ipp::Encode(m);
  EXPECT_TRUE(encoded);
  httpclient::Request req;
  req.method = "POST";
  req.url = gw.base + "/ipp/printers/" + printer;
  req.headers.Add("Content-Type", "application/ipp");
  req.headers.Add("Authorization", "Basic " + base::Base64Encode(user.upn + ":" + password));
  req.body = (encoded ? *encoded : "") + (code == ipp::kPrintJob ? "%PDF-1.4\n%%EOF\n" : "");
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 60s);
  auto resp = gw.http->Do(ctx, req);
  cancel();
  EXPECT_TRUE(resp) << resp.error().message();
  return resp ? *resp : httpclient::Response{};
}

// While the store or the directory cannot be reached, every route says
// "try again": 503 with Retry-After (the gateway tool keeps the spool),
// never a refusal that blames the caller, the printer or the credentials.
// Credentials a live directory refused are still refused.
TEST(SambaShare, AnOutageAnswersTryAgainOnEveryRoute) {
  peers::SambaDC* dc = nullptr;
  ZV_REQUIRE_SAMBA_DC(dc);
  peers::Postgres* pg = nullptr;
  ZIVUDEZ_REQUIRE_POSTGRES(pg);
  const peers::DCUser& bob = dc->User("bob");
  std::string mail_key;  // the mail gateway's, once e-mail printing is on
  struct Route {
    std::string name;
    std::function<httpclient::Response(Gateway&)> call;
  };
  const std::vector<Route> store_routes = {
      {"REST intake",
       [](Gateway& gw) {
         return CallAPI(*gw.http, gw.base + "/api/jobs?printer=" + gw.open_pdf, "POST", kAdmin, "%PDF-1.4\n",
                        "application/pdf");
       }},
      {"REST job list", [](Gateway& gw) { return gw.Call("GET", "/api/jobs"); }},
      {"REST printer list", [](Gateway& gw) { return gw.Call("GET", "/api/printers"); }},
      {"console page",
       [&](Gateway& gw) { return CallAPI(*gw.http, gw.base + "/print", "GET", SessionCookie(kToken, bob.upn, false)); }},
      {"IPP Print-Job", [&](Gateway& gw) { return IPPCall(gw, gw.open_pdf, ipp::kPrintJob, bob, bob.password); }},
      {"IPP Get-Jobs", [&](Gateway& gw) { return IPPCall(gw, gw.open_pdf, ipp::kGetJobs, bob, bob.password); }},
      {"mail",
       [&](Gateway& gw) {
         return CallAPI(*gw.http, gw.base + "/mail/incoming", "POST", "Bearer " + mail_key,
                        "Subject: x\r\n\r\nx\r\n", "message/rfc822");
       }},
      {"release terminal",
       [](Gateway& gw) {
         return CallAPI(*gw.http, gw.base + "/terminal/" + gw.open_pdf + "/release", "POST",
                        "Basic " + base::Base64Encode(gw.open_pdf + ":terminal-key"), R"({"pin":"27182818"})",
                        "application/json");
       }},
  };
  const std::vector<Route> directory_routes = {
      {"IPP Print-Job", [&](Gateway& gw) { return IPPCall(gw, gw.open_pdf, ipp::kPrintJob, bob, bob.password); }},
      {"IPP Get-Jobs", [&](Gateway& gw) { return IPPCall(gw, gw.open_pdf, ipp::kGetJobs, bob, bob.password); }},
  };
  auto expect_try_again = [](Gateway& gw, const std::vector<Route>& routes) {
    for (const Route& route : routes) {
      httpclient::Response r = route.call(gw);
      EXPECT_EQ(r.status, 503) << route.name << ": " << r.body;
      EXPECT_NE(r.headers.Get("Retry-After"), "") << route.name;
    }
    const std::string path = gw.Put("outage.pdf", "%PDF-1.4\n", kBob);
    Outcome run = gw.End(*gw.Start(kBob, gw.open_pdf, "outage.pdf"));
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_TRUE(base::HasPrefix(run.output, "zivudez-samba-submit: HTTP 503: ")) << run.output;
    EXPECT_TRUE(Exists(path));
    ::unlink(path.c_str());
  };
  {
    SCOPED_TRACE("store stopped");
    TempDir private_dir;
    const std::string dsn_file = private_dir.path + "/pg.dsn";
    std::ofstream(dsn_file) << pg->SocketDSN(pg->NewDatabase()) << "\n";
    ::chmod(dsn_file.c_str(), 0600);
    std::unique_ptr<Gateway> gw = NewGateway(*dc, {.dsn_file = dsn_file, .tls = true});
    ASSERT_NE(gw, nullptr);
    auto inside = dc->Enter();
    ASSERT_TRUE(inside) << inside.error().message();
    // Wrong credentials at a live directory: the refusal, not an outage.
    EXPECT_EQ(IPPCall(*gw, gw->open_pdf, ipp::kGetJobs, bob, "not-" + bob.password).status, 401);
    httpclient::Response mail =
        gw->Call("PUT", "/api/email-print", R"({"enabled":true,"printer":")" + gw->open_pdf + R"(","rotate":true})");
    ASSERT_EQ(mail.status, 200) << mail.body;
    mail_key = (*base::ParseJSON(mail.body))["token"];
    pg->Halt();
    expect_try_again(*gw, store_routes);
    std::string why;
    ASSERT_TRUE(pg->Resume(&why)) << why;
  }
  {
    SCOPED_TRACE("directory stopped");
    // Nothing listens on port 1 in the controller's namespace.
    std::unique_ptr<Gateway> gw = NewGateway(*dc, {.directory_url = "ldaps://" + dc->address() + ":1"});
    ASSERT_NE(gw, nullptr);
    auto inside = dc->Enter();
    ASSERT_TRUE(inside) << inside.error().message();
    expect_try_again(*gw, directory_routes);
  }
}

// Twenty submissions at once and then one more: the last is refused while
// the minute of the first lasts. The window begins at the daemon's first
// count, after the test's clock started, so a burst that ended within the
// minute was counted in one window; one that took longer on a slow machine
// shows nothing and is made again once its windows have surely ended. Each
// attempt is counted before the directory is asked, and twenty lookups at
// once may find the directory too busy to confirm some of the accounts:
// it then refuses them (403) or does not answer in time (503).
TEST(SambaShare, TwentyAttemptsAMinutePerUser) {
  ZV_GATEWAY(gw);
  // Mapped in upper case; the directory's lower-case answer is the same
  // principal, so each attempt reaches the printer check.
  for (int i = 0; i < 20; ++i) gw->Put("many-" + std::to_string(i) + ".pdf", "%PDF-1.4\n", kBobUpper);
  gw->Put("many.pdf", "%PDF-1.4\n", kBobUpper);
  for (int burst = 0; burst < 3; ++burst) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<ChildProcess>> runs;
    for (int i = 0; i < 20; ++i)
      runs.push_back(gw->Start(kBobUpper, "no-such-printer", "many-" + std::to_string(i) + ".pdf"));
    for (size_t i = 0; i < runs.size(); ++i) {
      const std::string out = Gateway::End(*runs[i]).output;
      EXPECT_TRUE(out == "zivudez-samba-submit: HTTP 404: printer not found; spool retained\n" ||
                  out == "zivudez-samba-submit: HTTP 403: domain account is not authorized; spool retained\n" ||
                  out == Gateway::kDirectoryBusy)
          << i << ": " << out;
    }
    Outcome limited = gw->Submit(kBobUpper, "no-such-printer", "many.pdf");
    if (std::chrono::steady_clock::now() - start < 60s) {
      EXPECT_EQ(limited.output, "zivudez-samba-submit: HTTP 429: submission rate limit exceeded; spool retained\n");
      return;
    }
    std::this_thread::sleep_for(61s);  // every window of this burst has ended
  }
  ADD_FAILURE() << "no burst of 21 submissions ended within a minute";
}

TEST(SambaShare, SmbclientPrintsThroughTheShare) {
  ZV_REQUIRE_SMBD();
  ZV_GATEWAY(gw);
  auto ns = peers::NetNamespace::Create();
  ASSERT_TRUE(ns) << ns.error().message();
  const std::string log = gw->dir.path + "/print-command.log";
  std::ofstream(log).flush();
  ::chmod(log.c_str(), 0666);
  peers::SmbdOptions options;
  options.force_user = "nobody";  // kNobody
  // smbd runs the command in the share's directory, where it spools.
  options.print_command = gw->submit + " -socket " + gw->socket + " -spool-dir \"$PWD\" -printer " + gw->open_pdf +
                          " %s >> " + log + " 2>&1";
  auto smbd = peers::Smbd::Start(**ns, options);
  ASSERT_TRUE(smbd) << smbd.error().message();

  const std::string content = "%PDF-1.7\n% from Windows\n" + std::string(30000, 'w') + "\n%%EOF\n";
  const std::string doc = gw->dir.path + "/windows.pdf";
  std::ofstream(doc, std::ios::binary) << content;
  {
    auto inside = (*ns)->Enter();
    ASSERT_TRUE(inside) << inside.error().message();
    auto printed = peers::RunProgram({"smbclient", "//127.0.0.1/" + (*smbd)->share(), "-U",
                                      (*smbd)->user() + "%" + (*smbd)->password(), "--client-protection=encrypt",
                                      "--use-kerberos=off", "-c", "print " + doc},
                                     "", 60s);
    ASSERT_TRUE(printed) << printed.error().message();
    ASSERT_EQ(printed->status, 0) << printed->output;
  }
  std::string job_id;
  for (auto deadline = std::chrono::steady_clock::now() + 60s;
       job_id.empty() && std::chrono::steady_clock::now() < deadline;) {
    std::ifstream f(log);
    std::string line;
    while (std::getline(f, line))
      if (base::HasPrefix(line, "Zivudez accepted job ")) job_id = line.substr(21);
    if (job_id.empty()) std::this_thread::sleep_for(100ms);  // the print command's log has no wake-up
  }
  std::ifstream f(log);
  std::string logged((std::istreambuf_iterator<char>(f)), {});
  ASSERT_EQ(job_id.size(), 32u) << logged;
  auto job = JobOf(*gw, job_id);
  ASSERT_TRUE(job);
  EXPECT_EQ((*job)["owner"], dc->User("erin").upn);
  EXPECT_TRUE(Delivered(*gw, content));
  size_t left = 0;
  for (const auto& e : std::filesystem::directory_iterator((*smbd)->spool_dir())) left += e.is_regular_file();
  EXPECT_EQ(left, 0u) << "the spool file is removed after the receipt";
}

// What stops the start: no directory service account, and a socket
// directory that someone else controls; a start that succeeds removes its
// socket again at shutdown.
TEST(SambaShare, StartRefusals) {
  peers::SambaDC* dc = nullptr;
  ZV_REQUIRE_SAMBA_DC(dc);
  TempDir dir;
  const std::string domain_config = WriteDomainConfig(*dc, dir.path);
  auto start = [&](const std::string& socket_dir, bool with_domain) {
    const std::string gateway_file = WriteGatewayFile(dir.path, socket_dir + "/submit.sock", *dc);
    std::vector<std::string> args = {"-preload-ppds=false", "-listen", "127.0.0.1:0", "-data", dir.path + "/data",
                                     "-samba-config", gateway_file};
    if (with_domain) args.insert(args.end(), {"-domain-config", domain_config});
    ChildProcess p;
    EXPECT_TRUE(p.Start(kDaemon, args, Env()));
    EXPECT_EQ(p.Wait(60s), 1) << p.Output();
    return p.Output();
  };
  const std::string foreign = dir.path + "/foreign", shared = dir.path + "/shared";
  ::mkdir(foreign.c_str(), 0755);
  ASSERT_EQ(::chown(foreign.c_str(), 61009, 61009), 0);
  ::mkdir(shared.c_str(), 0775);
  ::chmod(shared.c_str(), 0775);
  EXPECT_NE(start(dir.path, false).find("Samba gateway requires domain configuration with directory bind"),
            std::string::npos);
  EXPECT_NE(start(foreign, true).find("socket directory " + foreign + " must be owned by root or the daemon's user"),
            std::string::npos);
  EXPECT_NE(start(shared, true).find("socket directory must not be writable by group/others"), std::string::npos);
  EXPECT_FALSE(Exists(foreign + "/submit.sock"));

  const std::string own = dir.path + "/own";
  ::mkdir(own.c_str(), 0755);
  ChildProcess good;
  ASSERT_TRUE(good.Start(kDaemon,
                         {"-preload-ppds=false", "-listen", "127.0.0.1:0", "-data", dir.path + "/data",
                          "-domain-config", domain_config, "-samba-config",
                          WriteGatewayFile(dir.path, own + "/submit.sock", *dc)},
                         Env()));
  ASSERT_TRUE(good.WaitForOutput("Zivudez listening")) << good.Output();
  struct stat st {};
  ASSERT_EQ(::lstat((own + "/submit.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_gid, kGroup);
  good.Signal(SIGTERM);
  EXPECT_EQ(good.Wait(30s), 0) << good.Output();
  EXPECT_FALSE(Exists(own + "/submit.sock"));
}

}  // namespace
}  // namespace zivudez::e2e
