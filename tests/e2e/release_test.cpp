// Held follow-me jobs released by PIN, in the console and at release
// terminals, through the real daemon over TLS with curl as the terminal;
// released jobs go to a raw printer on loopback. The attempt limiter counts
// per client address, so each part of a test speaks from its own loopback
// address. Against a Samba domain controller: the PIN owner looked up live,
// and default printers decided by user and group rules.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "internal/drivers/catalog.h"
#include "internal/drivers/testing.h"
#include "internal/personal/personal.h"
#include "internal/queue/store.h"
#include "platform/archive/testing.h"
#include "platform/base/context.h"
#include "platform/base/json.h"
#include "platform/base/strings.h"
#include "tests/e2e/api_caller.h"
#include "tests/e2e/daemon_process.h"
#include "tests/e2e/domain_config.h"
#include "tests/e2e/recording_printer.h"
#include "tests/peers/samba_dc.h"
#include "tests/peers/tls_ca.h"
#include "tests/support/build_paths.h"

namespace zivudez::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kBinary = std::string(ZIVUDEZ_BINARY_DIR) + "/bin/zivudezd";
const std::string kToken(32, 'k');
const std::string kAdmin = "Authorization: Bearer " + kToken;
const std::string kJSON = "Content-Type: application/json";
const std::string kReleased = "Follow Me released; personal code verified";

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string Upper(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

struct Reply {
  int status = 0;
  std::string headers;
  std::string body;
  base::Json json() const {
    auto parsed = base::ParseJSON(body);
    return parsed ? *parsed : base::Json();
  }
};

// The daemon as curl reaches it, from a loopback address of the caller's
// choice (the limiter counts per address). A request has five minutes: a
// release of 100 jobs commits 100 transactions beside the deliveries of
// those released before, which a loaded machine's disk may take a minute
// or more for.
class Curl {
 public:
  Curl(std::string base, std::string ca_file) : base_(std::move(base)), ca_(std::move(ca_file)) {}
  Reply Do(const std::string& from, const std::string& method, const std::string& path,
           const std::vector<std::string>& headers = {}, const std::optional<std::string>& body = std::nullopt,
           const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> argv = {"curl", "-sS", "-i", "--noproxy", "*", "--max-time", "300", "--interface", from,
                                     "-X", method, "-H", "Expect:"};
    if (!ca_.empty()) argv.insert(argv.end(), {"--cacert", ca_});
    for (const std::string& h : headers) argv.insert(argv.end(), {"-H", h});
    if (body) argv.insert(argv.end(), {"--data-binary", "@-"});
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(base_ + path);
    auto run = peers::RunProgram(argv, body.value_or(""), 330s);
    Reply reply;
    EXPECT_TRUE(run && run->status == 0) << method << " " << path << ": "
                                         << (run ? run->output : run.error().message());
    if (!run) return reply;
    size_t end = run->output.find("\r\n\r\n");
    reply.headers = run->output.substr(0, end);
    reply.body = end == std::string::npos ? "" : run->output.substr(end + 4);
    size_t space = reply.headers.find(' ');
    if (space != std::string::npos) reply.status = std::atoi(reply.headers.c_str() + space + 1);
    return reply;
  }
  // A terminal's PIN entry with its Basic credentials.
  Reply Terminal(const std::string& from, const std::string& printer, const std::string& user, const std::string& key,
                 const std::string& pin) const {
    return Do(from, "POST", "/terminal/" + printer + "/release", {kJSON}, R"({"pin":")" + pin + R"("})",
              {"-u", user + ":" + key});
  }
  const std::string& base() const { return base_; }

 private:
  std::string base_;
  std::string ca_;
};

// A started daemon and the port it listens on.
struct RunningDaemon {
  ChildProcess process;
  int port = -1;
  bool Start(const std::vector<std::string>& args) {
    if (!process.Start(kBinary, args, {"ZIVUDEZ_TOKEN=" + kToken, "PATH=/usr/sbin:/usr/bin:/sbin:/bin"})) return false;
    if (!process.WaitForOutput("Zivudez listening")) return false;
    port = ListeningPort(process.Output());
    return port > 0;
  }
  ~RunningDaemon() {
    if (port > 0) {
      process.Signal(SIGTERM);
      EXPECT_EQ(process.Wait(60s), 0) << process.Output();
    }
  }
};

// A certificate for 127.0.0.1 from a CA of the test's own.
struct DaemonCert : peers::CAAndCert {
  explicit DaemonCert(const std::string& dir) {
    auto made = peers::NewCAAndCert(dir, "release CA", "daemon",
                                    peers::CertFor("127.0.0.1", {}, {"127.0.0.1"}));
    EXPECT_TRUE(made) << made.error().message();
    if (made) static_cast<peers::CAAndCert&>(*this) = std::move(*made);
  }
};

std::string JobState(const Curl& c, const std::string& id) {
  base::Json job = c.Do("127.0.0.1", "GET", "/api/jobs/" + id, {kAdmin}).json();
  return job.is_object() && job.contains("state") ? job["state"].get<std::string>() : "";
}

int ReleaseEvents(const Curl& c, const std::string& id) {
  int n = 0;
  for (const auto& e : c.Do("127.0.0.1", "GET", "/api/jobs/" + id + "/events", {kAdmin}).json()) {
    if (e.value("detail", "") == kReleased) ++n;
  }
  return n;
}

// Waits until every job has left `queued` and `processing`. The bound is
// for a delivery that never comes: a loaded machine's curl runs alone can
// take a second each, and there is one a job at the least.
void WaitDelivered(const Curl& c, const std::vector<std::string>& ids) {
  auto deadline = std::chrono::steady_clock::now() + 600s;
  for (const std::string& id : ids) {
    std::string state;
    while ((state = JobState(c, id)) != "submitted" && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(state, "submitted") << id;
  }
}

const std::string kPPD = drivers::testing::PPDText(
    "Acme", "Laser 9", "*DefaultPageSize: A4\n*PageSize A4: \"x\"\n*PageSize A3: \"x\"\n");

// Users of the directory-less daemon: only their PINs and snapshots exist.
const std::string kOwnPIN = "61728394";     // local-admin
const std::string kBobPIN = "22223333";     // bob@corp.example, fresh snapshot, may use Restricted
const std::string kCarolPIN = "33334444";   // carol@corp.example, snapshot nine hours old
const std::string kDavePIN = "44445555";    // dave@corp.example, fresh snapshot
const std::string kErinPIN = "555566667";   // erin@corp.example, no snapshot

class Release : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_.path + "/data";
    auto ppd = drivers::testing::ImportPPD(data_ + "/ppds", kPPD);
    ASSERT_TRUE(ppd) << ppd.error().message();
    const std::string ppd_id = *ppd;

    // Printers, PINs, identity snapshots and a few held jobs, written
    // through the store before the daemon starts.
    auto store = queue::OpenDatabase(data_, "");
    ASSERT_TRUE(store) << store.error().message();
    const base::Context ctx = base::Background();
    auto add = [&](const std::string& name, const std::string& uri, std::vector<std::string> formats,
                   const std::string& ppd, bool is_public, std::vector<std::string> users = {}) {
      queue::Printer p;
      p.name = name;
      p.uri = uri;
      p.formats = std::move(formats);
      p.ppd_id = ppd;
      auto added = (*store)->AddPrinter(ctx, p);
      EXPECT_TRUE(added) << added.error().message();
      EXPECT_TRUE((*store)->SetAccess(ctx, added->id, is_public, users, {}));
      return added ? added->id : "";
    };
    direct_ = add("Direct", sink_.uri(), {"application/pdf"}, "", true);
    post_ = add("Post", "socket://127.0.0.1:9", {"application/pdf", "application/postscript"}, "", true);
    laser_ = add("Laser", "socket://127.0.0.1:9", {"application/pdf"}, ppd_id, true);
    closed_ = add("Closed", sink_.uri(), {"application/pdf"}, "", false);
    restricted_ = add("Restricted", sink_.uri(), {"application/pdf"}, "", false, {"BOB@corp.example"});

    auto pins = personal::New(data_, store->get());
    ASSERT_TRUE(pins) << pins.error().message();
    for (auto [user, pin] : std::map<std::string, std::string>{{"local-admin", kOwnPIN},
                                                                {"bob@corp.example", kBobPIN},
                                                                {"carol@corp.example", kCarolPIN},
                                                                {"dave@corp.example", kDavePIN},
                                                                {"erin@corp.example", kErinPIN}}) {
      auto set = (*pins)->Configure(ctx, user, true, pin);
      ASSERT_TRUE(set) << user << ": " << set.error().message();
    }
    auto snapshot = [&](const std::string& user, int64_t expires) {
      base::Json s = base::Json::object();
      s["identity"] = {{"user", user}, {"admin", false}};
      s["expires"] = expires;
      EXPECT_TRUE((*store)->SetSetting(ctx, "identity:" + user, s));
    };
    snapshot("bob@corp.example", NowUnix() + 3600);
    snapshot("carol@corp.example", NowUnix() - 3600);
    snapshot("dave@corp.example", NowUnix() + 3600);

    queue::PrintOptions hold;
    hold.follow_me = true;
    auto held = [&](const std::string& owner) {
      auto job = (*store)->SubmitOptions(ctx, direct_, owner, "stored", "application/pdf",
                                         queue::StringReader("%PDF-1.4\n% " + owner + "\n"), hold);
      EXPECT_TRUE(job) << job.error().message();
      return job ? job->id : "";
    };
    empty_options_job_ = held("local-admin");
    bobs_job_ = held("bob@corp.example");
    daves_job_ = held("dave@corp.example");
    ASSERT_TRUE((*store)->Close());

    cert_ = std::make_unique<DaemonCert>(dir_.path);
    ASSERT_TRUE(daemon_.Start({"-preload-ppds=false", "-listen", "127.0.0.1:0", "-data", data_, "-tls-cert",
                               cert_->cert.cert_file, "-tls-key", cert_->cert.key_file}))
        << daemon_.process.Output();
    curl_ = std::make_unique<Curl>("https://127.0.0.1:" + std::to_string(daemon_.port), cert_->ca->cert_file());
  }

  const std::string user_ = "Cookie: " + SessionCookie(kToken, "local-admin", false);

  // A job uploaded by local-admin, held by follow-me.
  std::string Upload(const std::string& printer, const std::string& format, const std::string& document) {
    Reply r = curl_->Do("127.0.0.1", "POST", "/api/jobs?printer=" + printer + "&title=t", {user_, "Content-Type: " + format},
                        document);
    EXPECT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(r.json().value("state", ""), "held-release") << r.body;
    return r.json().value("id", "");
  }
  Reply Console(const std::string& from, const std::string& pin, const std::string& printer) {
    return curl_->Do(from, "POST", "/api/me/release", {user_, kJSON},
                     R"({"pin":")" + pin + R"(","printer":")" + printer + R"("})");
  }
  std::string IssueKey(const std::string& printer) {
    Reply r = curl_->Do("127.0.0.1", "POST", "/api/printers/" + printer + "/terminal", {kAdmin});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json().value("token", "");
  }

  TempDir dir_;
  RecordingPrinter sink_;
  std::string data_, direct_, post_, laser_, closed_, restricted_;
  std::string empty_options_job_, bobs_job_, daves_job_;
  std::unique_ptr<DaemonCert> cert_;
  RunningDaemon daemon_;
  std::unique_ptr<Curl> curl_;
};

TEST_F(Release, ConsoleReleasesOwnJobsThatThePrinterTakes) {
  // The stored job without options takes the printer's defaults, its
  // follow-me flag cleared; then nothing is left.
  Reply first = Console("127.0.0.2", kOwnPIN, direct_);
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body, "{\"released\":1}\n");
  base::Json job = curl_->Do("127.0.0.2", "GET", "/api/jobs/" + empty_options_job_, {user_}).json();
  EXPECT_EQ(job["printer_id"], direct_);
  EXPECT_EQ(job["options"], base::Json::parse(R"({"media":"iso_a4_210x297mm","sides":"one-sided","color":"color"})"));
  // The delivery worker may already have moved the job on: the release is
  // read from its history.
  EXPECT_EQ(ReleaseEvents(*curl_, empty_options_job_), 1);
  EXPECT_EQ(Console("127.0.0.2", kOwnPIN, direct_).body, "{\"released\":0}\n");

  // 120 held: the oldest 100, then the rest.
  std::vector<std::string> many;
  for (int i = 0; i < 120; ++i) many.push_back(Upload(direct_, "application/pdf", "%PDF-1.4\n%many " + std::to_string(i)));
  EXPECT_EQ(Console("127.0.0.3", kOwnPIN, direct_).body, "{\"released\":100}\n");
  EXPECT_EQ(JobState(*curl_, many[99]) != "held-release", true);
  EXPECT_EQ(JobState(*curl_, many[100]), "held-release");
  EXPECT_EQ(Console("127.0.0.3", kOwnPIN, direct_).body, "{\"released\":20}\n");

  // What the printer cannot take stays held and is not counted: PostScript
  // at a PDF-only printer, A3 at an A4-only one.
  const std::string postscript = Upload(post_, "application/postscript", "%!PS-Adobe-3.0\n");
  ASSERT_EQ(curl_->Do("127.0.0.1", "PUT", "/api/printers/" + laser_ + "/preferences", {user_, kJSON},
                      R"({"media":"iso_a3_297x420mm"})")
                .status,
            200);
  const std::string a3 = Upload(laser_, "application/pdf", "%PDF-1.4\n%a3\n");
  EXPECT_EQ(Console("127.0.0.4", kOwnPIN, direct_).body, "{\"released\":0}\n");
  EXPECT_EQ(JobState(*curl_, postscript), "held-release");
  EXPECT_EQ(JobState(*curl_, a3), "held-release");

  // Another user's valid PIN is a wrong one; a printer the caller may not
  // see is a missing one.
  Reply other = Console("127.0.0.4", kBobPIN, direct_);
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(other.body, "неверный код\n");
  EXPECT_EQ(JobState(*curl_, bobs_job_), "held-release");
  Reply hidden = Console("127.0.0.4", kOwnPIN, closed_);
  EXPECT_EQ(hidden.status, 404);
  EXPECT_EQ(hidden.body, "printer not found\n");
  EXPECT_EQ(curl_->Do("127.0.0.4", "POST", "/api/me/release", {user_, kJSON}, R"({"pin":"1","printer":"x","x":1})").body,
            "invalid JSON\n");

  // Every request counts: the 21st in the window is refused, correct PIN or not.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(Console("127.0.0.5", "00000000", direct_).status, 403) << i;
  Reply limited = Console("127.0.0.5", kOwnPIN, direct_);
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body, "too many attempts\n");

  // The released jobs reach the printer.
  many.push_back(empty_options_job_);
  WaitDelivered(*curl_, many);
}

TEST_F(Release, Terminals) {
  // A key is shown once; only its hash is stored.
  Reply issued = curl_->Do("127.0.0.1", "POST", "/api/printers/" + direct_ + "/terminal", {kAdmin});
  ASSERT_EQ(issued.status, 200) << issued.body;
  const std::string first_key = issued.json()["token"];
  EXPECT_EQ(issued.json()["username"], direct_);
  EXPECT_EQ(issued.json()["url"], curl_->base() + "/terminal/" + direct_ + "/release");
  EXPECT_EQ(first_key.size(), 64u);
  auto stored = peers::RunProgram({"sqlite3", data_ + "/queue.db",
                                   "SELECT value FROM settings WHERE key='terminal:" + direct_ + "'"},
                                  "", 30s);
  auto digest = peers::RunProgram({"sh", "-c", "printf %s \"$0\" | sha256sum", first_key}, "", 30s);
  ASSERT_TRUE(stored && digest);
  EXPECT_EQ(stored->output, "\"" + digest->output.substr(0, 64) + "\"\n");
  EXPECT_EQ(stored->output.find(first_key), std::string::npos);
  EXPECT_EQ(curl_->Do("127.0.0.1", "POST", "/api/printers/" + std::string(32, 'f') + "/terminal", {kAdmin}).body,
            "404 page not found\n");
  EXPECT_EQ(curl_->Do("127.0.0.1", "POST", "/api/printers/" + direct_ + "/terminal", {user_}).status, 403);

  // A second issue retires the first key.
  const std::string key = IssueKey(direct_);
  const std::string upper = Upper(direct_);
  struct Refused {
    std::string printer, user, key;
  } refused[] = {
      {direct_, direct_, first_key},
      {direct_, upper, key},
      {direct_, direct_, std::string(64, '0')},
      {post_, post_, key},  // never had a key
  };
  for (const Refused& r : refused) {
    Reply a = curl_->Terminal("127.0.0.10", r.printer, r.user, r.key, kOwnPIN);
    EXPECT_EQ(a.status, 401) << r.user;
    EXPECT_EQ(a.body, "terminal authentication required\n");
    EXPECT_NE(a.headers.find("WWW-Authenticate: Basic realm=\"Zivudez terminal\""), std::string::npos) << a.headers;
  }

  // Without credentials: 401 with the challenge, and counted.
  for (int i = 0; i < 20; ++i) {
    Reply bare = curl_->Do("127.0.0.11", "POST", "/terminal/" + direct_ + "/release", {kJSON}, R"({"pin":"1"})");
    EXPECT_EQ(bare.status, 401);
    EXPECT_NE(bare.headers.find("WWW-Authenticate: Basic realm=\"Zivudez terminal\""), std::string::npos);
  }
  Reply limited = curl_->Terminal("127.0.0.11", direct_, direct_, key, kOwnPIN);
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body, "too many attempts\n");
  EXPECT_EQ(JobState(*curl_, empty_options_job_), "held-release");

  // The PIN's owner, judged without a directory by the stored snapshot.
  struct Owner {
    std::string pin;
    int status;
    std::string body;
  } owners[] = {
      {"00000000", 403, "неверный код\n"},
      {kCarolPIN, 403, "sign in again before terminal release\n"},
      {kErinPIN, 403, "sign in again before terminal release\n"},
  };
  for (const Owner& o : owners) {
    Reply a = curl_->Terminal("127.0.0.12", direct_, direct_, key, o.pin);
    EXPECT_EQ(a.status, o.status) << o.pin;
    EXPECT_EQ(a.body, o.body) << o.pin;
  }
  // The owner's rights decide, not the terminal's: dave may not use
  // Restricted, bob may.
  const std::string restricted_key = IssueKey(restricted_);
  Reply dave = curl_->Terminal("127.0.0.13", restricted_, restricted_, restricted_key, kDavePIN);
  EXPECT_EQ(dave.status, 404);
  EXPECT_EQ(dave.body, "printer not found\n");
  EXPECT_EQ(JobState(*curl_, daves_job_), "held-release");
  EXPECT_EQ(curl_->Terminal("127.0.0.13", restricted_, restricted_, restricted_key, kBobPIN).body,
            "{\"released\":1}\n");
  // local-admin's PIN releases as the administrator, at a printer open to nobody.
  const std::string closed_key = IssueKey(closed_);
  EXPECT_EQ(curl_->Terminal("127.0.0.13", closed_, closed_, closed_key, kOwnPIN).body, "{\"released\":1}\n");
  base::Json job = curl_->Do("127.0.0.1", "GET", "/api/jobs/" + empty_options_job_, {kAdmin}).json();
  EXPECT_EQ(job["printer_id"], closed_);
  EXPECT_EQ(curl_->Terminal("127.0.0.13", direct_, direct_, key, "x\"").body, "invalid JSON\n");
  WaitDelivered(*curl_, {bobs_job_, empty_options_job_});

  // The same daemon's route over plain loopback HTTP is refused outright.
  RunningDaemon plain;
  ASSERT_TRUE(plain.Start({"-preload-ppds=false", "-listen", "127.0.0.1:0", "-data", dir_.path + "/plain"}));
  Curl http("http://127.0.0.1:" + std::to_string(plain.port), "");
  Reply refused_plain = http.Terminal("127.0.0.1", direct_, direct_, key, kOwnPIN);
  EXPECT_EQ(refused_plain.status, 403);
  EXPECT_EQ(refused_plain.body, "HTTPS and configured personal service required\n");
}

TEST_F(Release, ConsoleAndTerminalAtOnceReleaseEachJobOnce) {
  ASSERT_EQ(Console("127.0.0.20", kOwnPIN, direct_).body, "{\"released\":1}\n");  // the stored one
  std::vector<std::string> ids;
  for (int i = 0; i < 30; ++i) ids.push_back(Upload(direct_, "application/pdf", "%PDF-1.4\n%race " + std::to_string(i) + "\n"));
  const std::string key = IssueKey(direct_);
  std::atomic<int64_t> total{0};
  auto count = [&](const Reply& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    total += r.json().value("released", int64_t{0});
  };
  std::thread console([&] { count(Console("127.0.0.21", kOwnPIN, direct_)); });
  std::thread terminal([&] { count(curl_->Terminal("127.0.0.22", direct_, direct_, key, kOwnPIN)); });
  console.join();
  terminal.join();
  EXPECT_EQ(total.load(), 30);
  WaitDelivered(*curl_, ids);
  for (const std::string& id : ids) EXPECT_EQ(ReleaseEvents(*curl_, id), 1) << id;
  auto documents = sink_.AtLeast(31, 60s);
  ASSERT_TRUE(documents);
  std::multiset<std::string> races;
  for (const std::string& d : *documents) {
    if (d.find("%race ") != std::string::npos) races.insert(d);
  }
  EXPECT_EQ(races.size(), 30u);
  EXPECT_EQ(std::set<std::string>(races.begin(), races.end()).size(), 30u);
}

// With a directory: the PIN owner is looked up live, and default printers
// follow the owner's own choice, then user rules, then group rules.
TEST(ReleaseDirectory, LiveOwnerAndDefaultPrinters) {
  peers::SambaDC* dc = nullptr;
  ZV_REQUIRE_SAMBA_DC(dc);
  TempDir dir;
  const std::string domain_config = WriteDomainConfig(*dc, dir.path);
  DaemonCert cert(dir.path);
  auto inside = dc->Enter();
  ASSERT_TRUE(inside) << inside.error().message();
  RecordingPrinter sink;
  RunningDaemon daemon;
  ASSERT_TRUE(daemon.Start({"-preload-ppds=false", "-listen", "127.0.0.1:0", "-data", dir.path + "/data",
                            "-domain-config", domain_config, "-tls-cert", cert.cert.cert_file, "-tls-key",
                            cert.cert.key_file}))
      << daemon.process.Output();
  Curl c("https://127.0.0.1:" + std::to_string(daemon.port), cert.ca->cert_file());

  auto login = [&](const std::string& name) {
    base::Json body = {{"username", name}, {"password", dc->User(name).password}};
    Reply r = c.Do("127.0.0.30", "POST", "/api/session", {kJSON}, base::EncodeJSONCompact(body));
    EXPECT_EQ(r.status, 200) << name << ": " << r.body;
    size_t at = r.headers.find("zivudez_session=");
    return "Cookie: " + r.headers.substr(at, r.headers.find(';', at) - at);
  };
  const std::string bob = login("bob"), erin = login("erin");
  auto add = [&](const std::string& name, const std::string& rule) {
    Reply r = c.Do("127.0.0.1", "POST", "/api/printers", {kAdmin, kJSON},
                   R"({"name":")" + name + R"(","uri":")" + sink.uri() + R"(","formats":["application/pdf"]})");
    std::string id = r.json().value("id", "");
    EXPECT_EQ(c.Do("127.0.0.1", "PUT", "/api/printers/" + id + "/access", {kAdmin, kJSON}, rule).status, 200);
    return id;
  };
  const std::string p1 = add("p1", R"({"public":true})"), p2 = add("p2", R"({"public":true})"),
                    p3 = add("p3", R"({"public":true})"), closed = add("closed", R"({"users":["x@zivtest.lan"]})");

  // bob's held job, released at a terminal while the directory admits him.
  ASSERT_EQ(c.Do("127.0.0.31", "PUT", "/api/me/follow-me", {bob, kJSON}, R"({"follow_me":true,"pin":"86427531"})").status,
            200);
  auto upload = [&] {
    Reply r = c.Do("127.0.0.1", "POST", "/api/jobs?printer=" + p1, {bob, "Content-Type: application/pdf"},
                   "%PDF-1.4\n%bob\n");
    EXPECT_EQ(r.json().value("state", ""), "held-release") << r.body;
    return r.json().value("id", "");
  };
  const std::string first = upload();
  Reply key = c.Do("127.0.0.1", "POST", "/api/printers/" + p1 + "/terminal", {kAdmin});
  const std::string token = key.json().value("token", "");
  EXPECT_EQ(c.Terminal("127.0.0.32", p1, p1, token, "86427531").body, "{\"released\":1}\n");
  auto delivered = sink.First(120s);
  ASSERT_TRUE(delivered);
  EXPECT_EQ(*delivered, "%PDF-1.4\n%bob\n");

  // Out of the allowed group: refused although his snapshot is fresh.
  const std::string second = upload();
  auto removed = dc->SambaTool({"group", "removemembers", "zivudez-users", "bob"});
  ASSERT_TRUE(removed && removed->status == 0) << (removed ? removed->output : removed.error().message());
  Reply gone = c.Terminal("127.0.0.32", p1, p1, token, "86427531");
  auto restored = dc->SambaTool({"group", "addmembers", "zivudez-users", "bob"});
  ASSERT_TRUE(restored && restored->status == 0) << (restored ? restored->output : restored.error().message());
  EXPECT_EQ(gone.status, 403);
  EXPECT_EQ(gone.body, "domain authorization unavailable; use browser release\n");
  EXPECT_EQ(c.Do("127.0.0.1", "GET", "/api/jobs/" + second, {kAdmin}).json().value("state", ""), "held-release");

  // Default printers.
  auto view = [&](const std::string& who) { return c.Do("127.0.0.1", "GET", "/api/me/default-printer", {who}).body; };
  auto rules = [&](const std::string& list) {
    Reply r = c.Do("127.0.0.1", "PUT", "/api/print-default-rules", {kAdmin, kJSON}, list);
    EXPECT_EQ(r.status, 200) << r.body;
  };
  auto expect = [](const std::string& printer, const std::string& source, const std::string& personal) {
    return R"({"printer_id":")" + printer + R"(","source":")" + source + R"(","personal_id":")" + personal + "\"}\n";
  };
  EXPECT_EQ(view(erin), expect("", "", ""));
  // erin reaches "Печать" through a nested group; the rule spells it in upper case.
  rules(R"([{"kind":"group","subject":"cn=ПЕЧАТЬ,CN=USERS,)" + Upper(dc->base_dn()) + R"(","printer_id":")" +
        p1 + R"("},{"kind":"user","subject":"ERIN@zivtest.lan","printer_id":")" + p2 + R"("}])");
  EXPECT_EQ(view(erin), expect(p2, "user", ""));
  EXPECT_EQ(view(bob), expect("", "", ""));
  rules(R"([{"kind":"group","subject":"cn=ПЕЧАТЬ,CN=USERS,)" + Upper(dc->base_dn()) + R"(","printer_id":")" +
        p1 + R"("}])");
  EXPECT_EQ(view(erin), expect(p1, "group", ""));
  rules(R"([{"kind":"user","subject":"erin@zivtest.lan","printer_id":")" + closed +
        R"("},{"kind":"user","subject":"local-admin","printer_id":")" + closed +
        R"("},{"kind":"group","subject":"cn=zivudez-users,cn=users,)" + dc->base_dn() + R"(","printer_id":")" + p2 +
        R"("},{"kind":"group","subject":"cn=print-staff,cn=users,)" + dc->base_dn() + R"(","printer_id":")" + p3 +
        R"("}])");
  EXPECT_EQ(view(erin), expect(p2, "group", ""));
  EXPECT_EQ(view("Cookie: " + SessionCookie(kToken, "local-admin", true)), expect(closed, "user", ""));

  // The own choice wins while it is usable and stays shown when it is not.
  EXPECT_EQ(c.Do("127.0.0.1", "PUT", "/api/me/default-printer", {erin, kJSON}, R"({"printer_id":")" + p3 + "\"}").body,
            expect(p3, "personal", p3));
  EXPECT_EQ(c.Do("127.0.0.1", "PUT", "/api/printers/" + p3 + "/access", {kAdmin, kJSON}, R"({"users":["bob@zivtest.lan"]})")
                .status,
            200);
  EXPECT_EQ(view(erin), expect(p2, "group", p3));
  Reply unusable = c.Do("127.0.0.1", "PUT", "/api/me/default-printer", {erin, kJSON}, R"({"printer_id":")" + p3 + "\"}");
  EXPECT_EQ(unusable.status, 404);
  EXPECT_EQ(unusable.body, "printer not found\n");
  for (const std::string& body : {std::string("{}"), std::string(R"({"printer_id":null})"), std::string("null")}) {
    Reply r = c.Do("127.0.0.1", "PUT", "/api/me/default-printer", {erin, kJSON}, body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, "Укажите printer_id\n") << body;
  }
  EXPECT_EQ(c.Do("127.0.0.1", "PUT", "/api/me/default-printer", {erin, kJSON}, R"({"printer_id":""})").body,
            expect(p2, "group", ""));
  EXPECT_EQ(c.Do("127.0.0.1", "GET", "/api/print-default-rules", {erin}).status, 403);
  EXPECT_NE(c.Do("127.0.0.1", "GET", "/api/jobs/" + first, {kAdmin}).json().value("state", ""), "held-release");
}

}  // namespace
}  // namespace zivudez::e2e
