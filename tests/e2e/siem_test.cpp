// The SIEM feed through the real daemon: its settings routes, the export
// to rsyslog over TCP and over TLS, and a run in which nothing is lost
// while jobs pour in, the daemon is killed twice, rsyslog is down for 10 s
// and a collector that accepts and closes stands in for two passes; on
// SQLite and on PostgreSQL.
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/audit/audit.h"
#include "internal/queue/store.h"
#include "platform/base/json.h"
#include "platform/httpclient/client.h"
#include "tests/e2e/api_caller.h"
#include "tests/e2e/daemon_process.h"
#include "tests/e2e/trust_store.h"
#include "tests/e2e/recording_printer.h"
#include "tests/peers/postgres.h"
#include "tests/peers/rsyslog.h"
#include "tests/peers/syslog_script.h"
#include "tests/peers/tls_ca.h"
#include "tests/support/build_paths.h"

namespace zivudez::e2e {
namespace {

using namespace std::chrono_literals;

// Runs zivudezd as a child process, steers it over HTTP and checks which audit events a syslog
// collector receives. The fixture picks the store from its bool parameter, starts and stops the
// daemon, and reads the job store with the database's own command line client, so a check need not
// rely on the daemon's word. Tests that prepare settings or events write them straight into the
// store and close it before Start; from then on they change things through the API. The
// collector's lines are reduced to event ids and compared with the stored events or with the
// exporter's cursor, shown as last_event.
const std::string kBinary = std::string(ZIVUDEZ_BINARY_DIR) + "/bin/zivudezd";
// Used twice: the daemon gets it in its environment, and SessionCookie makes a user's session from
// it, so both must be the same string.
const std::string kToken(32, 'k');
const std::string kAdmin = "Bearer " + kToken;

// The event ids of the collector's lines, in the order received.
std::vector<int64_t> LineIDs(const std::vector<std::string>& lines) {
  std::vector<int64_t> out;
  for (const std::string& line : lines) {
    // The key with its quotes and colon is 11 characters long, so at + 11 is the first digit:
    // "event_id":42, gives 42, as stoll stops at the comma. A line without the key is skipped and
    // does not count as an event.
    size_t at = line.find("\"event_id\":");
    if (at != std::string::npos) out.push_back(std::stoll(line.substr(at + 11)));
  }
  return out;
}

class SIEMDaemon : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // A subdirectory, so that the DSN file and the certificates the tests make lie beside the
    // daemon's data and not in it.
    data_ = dir_.path + "/data";
    // With false nothing more is set: dsn_ stays empty, which makes OpenDatabase use SQLite, and
    // the empty dsn_file_ keeps the PostgreSQL option off the command line.
    if (GetParam()) {
      peers::Postgres* pg = nullptr;
      ZIVUDEZ_REQUIRE_POSTGRES(pg);
      dsn_ = pg->LocalDSN(pg->NewDatabase());
      dsn_file_ = dir_.path + "/pg.dsn";
      // The temporary stream is closed at the end of this statement, so the text is on file before
      // the daemon is started on it.
      std::ofstream(dsn_file_) << dsn_ << "\n";
      ::chmod(dsn_file_.c_str(), 0600);
    }
  }
  // Every test that leaves a daemon running thus also checks that it ends with status 0 on
  // SIGTERM.
  void TearDown() override { Stop(SIGTERM); }

  // Starts zivudezd on the data directory; with `bundle`, in a private mount
  // namespace where that file stands for the system's trusted certificates.
  void Start(const std::string& bundle = "") {
    // Port 0 lets the system choose, so a restarted daemon may listen elsewhere; base_ is
    // therefore rebuilt from the output after each start.
    std::vector<std::string> args = {"-preload-ppds=false", "-listen", "127.0.0.1:0", "-data", data_};
    if (!dsn_file_.empty()) args.insert(args.end(), {"-postgres-dsn-file", dsn_file_});
    daemon_ = std::make_unique<ChildProcess>();
    ASSERT_TRUE(StartTrusting(*daemon_, bundle, kBinary, args,
                              {"ZIVUDEZ_TOKEN=" + kToken, "PATH=/usr/sbin:/usr/bin:/sbin:/bin"}));
    ASSERT_TRUE(daemon_->WaitForOutput("Zivudez listening", 60s)) << daemon_->Output();
    base_ = "http://127.0.0.1:" + std::to_string(ListeningPort(daemon_->Output()));
  }
  // Does nothing without a daemon, so TearDown may follow a test that failed before Start. Only
  // SIGTERM promises a clean exit; after SIGKILL the status is not looked at. The reset makes room
  // for the next Start.
  void Stop(int sig) {
    if (!daemon_) return;
    daemon_->Signal(sig);
    int status = daemon_->Wait(60s);
    if (sig == SIGTERM) {
      EXPECT_EQ(status, 0) << daemon_->Output();
    }
    daemon_.reset();
  }

  httpclient::Response Do(const std::string& method, const std::string& path, const std::string& body = "",
                          const std::string& auth = kAdmin, const std::string& type = "") {
    return CallAPI(client_, base_ + path, method, auth, body, type);
  }
  // An answer that does not parse gives an empty Json, which equals no event id, so a polling
  // caller just tries again.
  base::Json Status() {
    auto parsed = base::ParseJSON(Do("GET", "/api/siem").body);
    return parsed ? (*parsed)["status"] : base::Json();
  }
  // A refusal is recorded without ending the test, and the id comes back empty.
  std::string AddPrinter(const std::string& name, const std::string& uri) {
    base::Json p = {{"name", name}, {"uri", uri}, {"formats", {"application/pdf"}}};
    httpclient::Response r = Do("POST", "/api/printers", p.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    auto parsed = base::ParseJSON(r.body);
    return parsed ? parsed->value("id", "") : "";
  }
  void Upload(const std::string& printer, int n) {
    httpclient::Response r =
        Do("POST", "/api/jobs?printer=" + printer + "&title=job-" + std::to_string(n), "%PDF-1.4\n%%EOF\n", kAdmin,
           "application/pdf");
    EXPECT_EQ(r.status, 201) << r.body;
  }
  // One column of a query on the job store, through its own client program.
  std::vector<std::string> Query(const std::string& sql) {
    // The tables lie in a schema of their own on PostgreSQL, hence the SET before the query; psql
    // reports it as a line "SET", which is dropped below, so "SET\n7\n" becomes {"7"}. SQLite is
    // opened read-only because the daemon is using the same file.
    auto run = GetParam() ? peers::RunProgram({"psql", dsn_, "-At", "-c", "SET search_path TO zivudez_queue; " + sql},
                                              "", 30s)
                          : peers::RunProgram({"sqlite3", "-readonly", data_ + "/queue.db", sql}, "", 30s);
    EXPECT_TRUE(run && run->status == 0) << (run ? run->output : run.error().message());
    std::vector<std::string> out;
    if (!run) return out;
    std::istringstream in(run->output);
    for (std::string line; std::getline(in, line);)
      if (!line.empty() && line != "SET") out.push_back(line);
    return out;
  }
  // Waits until the store has no unfinished job and the exporter's cursor
  // stands at its highest event id.
  bool Drained(std::chrono::seconds limit, int64_t* max_id) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      // The jobs are counted before the highest id is read. The other way round, a job finishing
      // between the two queries could add events above an id already taken as the last.
      auto open = Query("SELECT count(*) FROM jobs WHERE state IN ('queued','processing','receiving')");
      auto top = Query("SELECT max(id) FROM events");
      // max(id) of an empty table prints an empty line, which Query drops, so top is then empty
      // and the wait goes on.
      if (!open.empty() && open[0] == "0" && !top.empty() && !top[0].empty()) {
        *max_id = std::stoll(top[0]);
        if (Status()["last_event"] == *max_id) return true;
      }
      // Progress shows only in the store and the status route.
      std::this_thread::sleep_for(500ms);
    }
    return false;
  }

  // Declared before daemon_ and so destroyed after it: the directory outlives the process that
  // works in it.
  TempDir dir_;
  std::string data_, dsn_, dsn_file_, base_;
  std::unique_ptr<ChildProcess> daemon_;
  httpclient::Client client_{{}};
};

// Parameters are attached to a fixture class, so each suite that needs its own set of stores has
// its own class.
class SIEMRoutes : public SIEMDaemon {};

TEST_P(SIEMRoutes, SettingsStatusAndExportOverTCP) {
  std::unique_ptr<peers::Rsyslog> rsyslog;
  ZIVUDEZ_REQUIRE_RSYSLOG(rsyslog, peers::RsyslogOptions{});
  // Its address is stored with the export off; its count of connections later shows whether the
  // daemon respected that.
  peers::ScriptedCollector never_called(peers::ScriptedCollector::kReadAll);
  // Three events, the first two sent before; the export is off.
  {
    auto store = queue::OpenDatabase(data_, dsn_);
    ASSERT_TRUE(store) << store.error().message();
    queue::Printer p;
    p.name = "Office";
    p.uri = "socket://127.0.0.1:9";
    p.formats = {"application/pdf"};
    auto added = (*store)->AddPrinter(base::Background(), p);
    ASSERT_TRUE(added);
    // A paused printer keeps the job from being delivered, which would add events beyond the three
    // the test counts on.
    ASSERT_TRUE((*store)->Pause(base::Background(), added->id, true));
    auto job = (*store)->SubmitOptions(base::Background(), added->id, "alice@corp.example", "t", "application/pdf",
                                       queue::StringReader("%PDF-1.4\n"), {});
    ASSERT_TRUE(job);
    ASSERT_TRUE((*store)->RecordEvent(base::Background(), job->id, "two"));
    ASSERT_TRUE((*store)->RecordEvent(base::Background(), job->id, "three"));
    // Submitting made event 1 and the two calls above made 2 and 3. With the cursor at 2, only
    // event 3 is still to be sent.
    ASSERT_TRUE((*store)->SetSetting(base::Background(), "siem_cursor", int64_t{2}));
    ASSERT_TRUE((*store)->SetSetting(base::Background(), "siem", audit::Config{false, never_called.Endpoint()}));
    ASSERT_TRUE((*store)->Close());
  }
  Start();
  // The whole body is compared, so a last_sent or error shown before anything was sent would fail
  // here too.
  EXPECT_EQ(Do("GET", "/api/siem").body,
            R"({"config":{"enabled":false,"endpoint":")" + never_called.Endpoint() + R"("},"status":{"last_event":2}})"
            "\n");
  const std::string user = SessionCookie(kToken, "local-admin", false);
  EXPECT_EQ(Do("GET", "/api/siem", "", user).status, 403);
  EXPECT_EQ(Do("PUT", "/api/siem", R"({"enabled":false,"endpoint":""})", user).status, 403);

  const std::string path = "укажите tcp://host:port или tls://host:port без пароля и пути\n";
  const std::string port = "некорректный адрес SIEM\n";
  // Each row breaks one rule: a trailing slash counts as a path, udp is not an accepted scheme,
  // admin@ is a user name, 70000 is above 65535 and 0 is no usable port. The last has a good
  // address but an unknown member, so the body itself is refused.
  const struct {
    std::string body;
    int status;
    std::string answer;
  } puts[] = {
      {R"({"enabled":true,"endpoint":"tcp://siem.corp.example:514/"})", 400, path},
      {R"({"enabled":true,"endpoint":"udp://siem.corp.example:514"})", 400, path},
      {R"({"enabled":true,"endpoint":"tcp://admin@siem.corp.example:514"})", 400, path},
      {R"({"enabled":true,"endpoint":"tcp://siem.corp.example:70000"})", 400, port},
      {R"({"enabled":true,"endpoint":"tcp://siem.corp.example:0"})", 400, port},
      {R"({"enabled":true,"endpoint":"tcp://siem.corp.example:514","port":1})", 400, "invalid JSON\n"},
  };
  for (const auto& c : puts) {
    httpclient::Response r = Do("PUT", "/api/siem", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
  }

  // Off: two passes and more go by without a connection.
  EXPECT_FALSE(base::Background().WaitFor(4500ms));
  EXPECT_EQ(never_called.Accepted(), 0);

  // The scheme in capitals must be accepted and yet come back unchanged, both in this answer and
  // in the later GET.
  const std::string endpoint = "TCP://127.0.0.1:" + std::to_string(rsyslog->port());
  httpclient::Response r = Do("PUT", "/api/siem", R"({"enabled":true,"endpoint":")" + endpoint + "\"}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"enabled":true,"endpoint":")" + endpoint + "\"}\n");
  ASSERT_TRUE(rsyslog->WaitLines(1, 20s)) << rsyslog->Log();
  EXPECT_EQ(LineIDs(rsyslog->Lines()), std::vector<int64_t>{3}) << "from after the cursor on";
  // The collector holds the line a moment before the exporter records the
  // batch as sent.
  auto answer = base::ParseJSON(Do("GET", "/api/siem").body);
  // The loop also ends when an answer does not parse, which the ASSERT after it then reports.
  for (auto deadline = std::chrono::steady_clock::now() + 60s;
       answer && (*answer)["status"]["last_event"] != 3 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(50ms);
    answer = base::ParseJSON(Do("GET", "/api/siem").body);
  }
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["config"]["endpoint"], endpoint) << "stored as sent";
  EXPECT_EQ((*answer)["status"]["last_event"], 3);
  EXPECT_EQ((*answer)["status"]["last_sent"].get<std::string>().size(), 20u);
  EXPECT_FALSE((*answer)["status"].contains("error"));
}

// The transport does not depend on the back end: SQLite alone.
class SIEMTransport : public SIEMDaemon {};

TEST_P(SIEMTransport, ExportOverTLSTrustingTheSystemBundle) {
  ZIVUDEZ_REQUIRE_MOUNT_NAMESPACE();
  auto trust = MakeTestTrust(dir_.path, "SIEM Test CA", "collector");
  ASSERT_TRUE(trust) << trust.error().message();
  peers::RsyslogOptions options{true, trust->cert.cert_file, trust->cert.key_file, trust->ca->cert_file()};
  std::unique_ptr<peers::Rsyslog> rsyslog;
  ZIVUDEZ_REQUIRE_RSYSLOG(rsyslog, options);
  // The bundle is the daemon's only way to trust the test CA that signed the collector's
  // certificate, so a line arriving shows that the system's certificates are consulted.
  Start(trust->bundle);
  RecordingPrinter sink;
  const std::string printer = AddPrinter("Office", sink.uri());
  ASSERT_EQ(Do("PUT", "/api/siem", R"({"enabled":true,"endpoint":")" + rsyslog->Endpoint() + "\"}").status, 200);
  Upload(printer, 1);
  ASSERT_TRUE(rsyslog->WaitLines(1, 20s)) << rsyslog->Log() << Status().dump();
  // The store is new, so its first event has id 1.
  EXPECT_EQ(LineIDs(rsyslog->Lines()).at(0), 1);
  EXPECT_NE(rsyslog->Lines().at(0).find("APP=zivudez PROCID=- MSGID=print"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Stores, SIEMRoutes, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "PostgreSQL" : "SQLite"; });
INSTANTIATE_TEST_SUITE_P(Stores, SIEMTransport, ::testing::Values(false), [](const auto&) { return "SQLite"; });

class SIEMNoLoss : public SIEMDaemon {};

TEST_P(SIEMNoLoss, EveryEventArrivesAcrossKillsAndOutages) {
  std::unique_ptr<peers::Rsyslog> rsyslog;
  ZIVUDEZ_REQUIRE_RSYSLOG(rsyslog, peers::RsyslogOptions{});
  peers::ScriptedCollector closing(peers::ScriptedCollector::kAcceptAndClose);
  RecordingPrinter sinks[3];
  {
    auto store = queue::OpenDatabase(data_, dsn_);
    ASSERT_TRUE(store) << store.error().message();
    // Stored before the start, so the export is on from the first event.
    ASSERT_TRUE((*store)->SetSetting(base::Background(), "siem", audit::Config{true, rsyslog->Endpoint()}));
    ASSERT_TRUE((*store)->Close());
  }
  Start();
  std::vector<std::string> printers;
  for (int i = 0; i < 3; ++i) printers.push_back(AddPrinter("Sink " + std::to_string(i), sinks[i].uri()));
  int uploaded = 0;
  // The count runs on across the calls, so titles stay unique and printers take turns: jobs 0, 1
  // and 2 go to sinks 0, 1 and 2, job 3 to sink 0 again. Five calls of 60 make 300 jobs.
  auto upload = [&](int n) {
    for (int i = 0; i < n; ++i, ++uploaded) Upload(printers[static_cast<size_t>(uploaded) % 3], uploaded);
  };
  const std::string exporting = R"({"enabled":true,"endpoint":")" + rsyslog->Endpoint() + "\"}";

  upload(60);
  // SIGKILL leaves no time to finish or record anything: the next start has only what the store
  // holds. A batch sent but not yet recorded as sent goes out again.
  Stop(SIGKILL);
  Start();
  upload(60);

  // The collector goes away for 10 s while jobs keep coming.
  rsyslog->Stop();
  // Taken before the uploads, so their time counts towards the 10 s; if they take longer, so does
  // the outage.
  const auto back_at = std::chrono::steady_clock::now() + 10s;
  upload(60);
  std::this_thread::sleep_until(back_at);
  std::string why;
  ASSERT_TRUE(rsyslog->Restart(&why)) << why;

  // One that accepts and closes stands in for two passes.
  ASSERT_EQ(Do("PUT", "/api/siem", R"({"enabled":true,"endpoint":")" + closing.Endpoint() + "\"}").status, 200);
  upload(60);
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (closing.Accepted() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  // The second connection shows that the exporter tries again after one was closed on it.
  ASSERT_GE(closing.Accepted(), 2);
  EXPECT_EQ(Status()["error"], "отправка в SIEM прервана; событие будет повторено");
  ASSERT_EQ(Do("PUT", "/api/siem", exporting).status, 200);

  // Killed right after the change of address, so the next run must find rsyslog's address in the
  // store.
  Stop(SIGKILL);
  Start();
  upload(60);

  int64_t max_id = 0;
  ASSERT_TRUE(Drained(300s, &max_id)) << Status().dump() << "\n" << daemon_->Output();
  std::vector<int64_t> ids;
  for (const std::string& id : Query("SELECT id FROM events ORDER BY id")) ids.push_back(std::stoll(id));
  // Drained returned true only with an id in hand, so the list is not empty; equality shows that
  // no event was added since.
  ASSERT_EQ(ids.back(), max_id);
  ASSERT_TRUE(rsyslog->WaitLines(ids.size(), 30s));
  const std::vector<int64_t> received = LineIDs(rsyslog->Lines());
  std::set<int64_t> seen;
  std::vector<int64_t> first_appearances;
  // Repeats are allowed, a first arrival out of order is not: 1 2 3 2 3 4 reduces to 1 2 3 4 and
  // passes, while 1 3 2 stays as it is and fails the sort check.
  for (int64_t id : received)
    if (seen.insert(id).second) first_appearances.push_back(id);
  for (int64_t id : ids) EXPECT_TRUE(seen.count(id)) << "event " << id << " never arrived";
  EXPECT_TRUE(std::is_sorted(first_appearances.begin(), first_appearances.end()));
  // Duplicates are lines less distinct ids, 6 - 4 = 2 for 1 2 3 2 3 4; they are printed, not
  // judged.
  std::printf("%s: %zu events of %d jobs, %zu lines received, %zu duplicates\n", GetParam() ? "PostgreSQL" : "SQLite",
              ids.size(), uploaded, received.size(), received.size() - seen.size());
}

INSTANTIATE_TEST_SUITE_P(Stores, SIEMNoLoss, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "PostgreSQL" : "SQLite"; });

}  // namespace
}  // namespace zivudez::e2e
