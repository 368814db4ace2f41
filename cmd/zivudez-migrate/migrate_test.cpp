// zivudez-migrate on installations the real daemon filled, into the real
// PostgreSQL: a dry run leaves no table, -execute copies everything, and
// the daemon started on PostgreSQL answers as it did on SQLite; the
// refusals leave the target as it was.
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "internal/drivers/testing.h"
#include "internal/queue/store.h"
#include "platform/base/context.h"
#include "platform/base/ids.h"
#include "platform/base/json.h"
#include "platform/base/strings.h"
#include "platform/httpclient/client.h"
#include "platform/net/url.h"
#include "tests/e2e/api_caller.h"
#include "tests/e2e/daemon_process.h"
#include "tests/e2e/recording_printer.h"
#include "tests/peers/postgres.h"
#include "tests/peers/tls_ca.h"
#include "tests/support/build_paths.h"

namespace zivudez::e2e {
namespace {

using namespace std::chrono_literals;

// Runs the built migration tool as a child process against a real PostgreSQL server and checks its
// output, its exit status and what is left in the target. Source installations come from a running
// daemon, from the queue library or from plain SQL, depending on how much of them a test needs.
// The tests look at both databases through sqlite3 and psql, so the tool's report is checked by
// other programs. Each test makes its own target databases and temporary directory, so a refusal
// or a commit in one cannot affect another.
const std::string kMigrate = std::string(ZIVUDEZ_BINARY_DIR) + "/bin/zivudez-migrate";
const std::string kDaemon = std::string(ZIVUDEZ_BINARY_DIR) + "/bin/zivudezd";
// The daemon gets this through its environment, and Call sends it as the bearer token.
const std::string kToken(32, 'k');
const std::vector<std::string> kQueueTables = {"settings", "printers", "printer_profiles", "jobs",
                                               "job_options", "ipp_jobs", "events", "job_delivery",
                                               "job_digests"};

// Only a program that could not be run fails the test here, with status -1 and empty output. A
// non-zero exit is left to the caller, who sees it only by passing `status`.
std::string Program(const std::vector<std::string>& argv, int* status = nullptr) {
  auto run = peers::RunProgram(argv, "", 300s);
  EXPECT_TRUE(run) << run.error().message();
  if (status) *status = run ? run->status : -1;
  return run ? run->output : "";
}

// The flags switch off the user's psqlrc, alignment, headers and notices, so a single value comes
// back bare: "0\n" is returned as "0".
std::string Psql(const std::string& dsn, const std::string& sql) {
  int status = 0;
  std::string out = Program({"psql", "-XAtq", dsn, "-v", "ON_ERROR_STOP=1", "-c", sql}, &status);
  EXPECT_EQ(status, 0) << sql << ": " << out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The tables of both schemas in the target.
int TargetTables(const std::string& dsn) {
  // Counts tables and not schemas, so a schema left without tables would still give 0.
  return std::stoi(Psql(dsn,
                        "SELECT count(*) FROM information_schema.tables WHERE table_schema IN "
                        "('zivudez_queue','zivudez_scans')"));
}

// Opened read-only so that a check cannot alter the source. The final newline stays, unlike in
// Psql, which is why comparisons between the two add "\n".
std::string Sqlite(const std::string& db, const std::string& sql) {
  int status = 0;
  std::string out = Program({"sqlite3", "-readonly", db, sql}, &status);
  EXPECT_EQ(status, 0) << out;
  return out;
}

struct Migration {
  int status = -1;
  std::string out;  // standard output and error together
  // Gives a null value when the output is not JSON, as after a refusal. Since both streams are in
  // `out`, a stray message beside the report would also end up here.
  base::Json report() const {
    auto parsed = base::ParseJSON(out);
    return parsed ? *parsed : base::Json();
  }
};

Migration Migrate(const std::vector<std::string>& args, const std::string& cwd = "/") {
  // The shell receives the directory as $0 and the tool with its arguments as "$@". Through exec
  // the tool replaces the shell, so the status is the tool's own.
  std::vector<std::string> argv = {"sh", "-c", "cd \"$0\" && exec \"$@\"", cwd, kMigrate};
  argv.insert(argv.end(), args.begin(), args.end());
  Migration m;
  m.out = Program(argv, &m.status);
  return m;
}

std::string DSNFile(const std::string& dir, const std::string& dsn, mode_t mode = 0600) {
  // The name comes from a hash of the DSN, so different DSNs get different files while the same
  // DSN is written to the same file again, with the mode given last.
  const std::string path = dir + "/pg-" + std::to_string(std::hash<std::string>{}(dsn)) + ".dsn";
  std::ofstream(path) << dsn << "\n";
  ::chmod(path.c_str(), mode);
  return path;
}

class Daemon {
 public:
  // Returns once the daemon has announced that it listens. Port 0 makes the kernel choose, so the
  // real port has to be read from the output before `base` can be built.
  Daemon(const std::string& data, const std::string& dsn_file = "") {
    std::vector<std::string> args = {"-preload-ppds=false", "-listen", "127.0.0.1:0", "-data", data};
    if (!dsn_file.empty()) args.insert(args.end(), {"-postgres-dsn-file", dsn_file});
    EXPECT_TRUE(process.Start(kDaemon, args, {"ZIVUDEZ_TOKEN=" + kToken, "PATH=/usr/sbin:/usr/bin:/sbin:/bin"}));
    EXPECT_TRUE(process.WaitForOutput("Zivudez listening")) << process.Output();
    base = "http://127.0.0.1:" + std::to_string(ListeningPort(process.Output()));
  }
  ~Daemon() { Stop(SIGTERM); }
  void Stop(int sig) {
    // Lets a test stop the daemon itself, even by SIGKILL, without the destructor signalling and
    // checking it a second time.
    if (stopped_) return;
    stopped_ = true;
    process.Signal(sig);
    int status = process.Wait(60s);
    // A clean exit can be asked only of a daemon told to terminate; one that was killed has no
    // status 0 to give.
    if (sig == SIGTERM) {
      EXPECT_EQ(status, 0) << process.Output();
    }
  }
  // An answer of 300 or above fails the test, so callers use the body without checking. When no
  // answer came the test fails too, with status 0 and an empty body.
  std::string Call(const std::string& method, const std::string& path, const std::string& body = "",
                   const std::string& type = "application/json", int* status = nullptr,
                   const std::string& authorization = "Bearer " + kToken) {
    httpclient::Request req;
    req.method = method;
    req.url = base + path;
    req.headers.Add("Authorization", authorization);
    req.headers.Add("Content-Type", type);
    if (method != "GET") req.body = body;
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 30s);
    auto resp = client_.Do(ctx, req);
    cancel();
    EXPECT_TRUE(resp) << resp.error().message();
    if (status) *status = resp ? resp->status : 0;
    EXPECT_LT(resp ? resp->status : 0, 300) << method << " " << path << ": " << (resp ? resp->body : "");
    return resp ? resp->body : "";
  }
  ChildProcess process;
  std::string base;

 private:
  bool stopped_ = false;
  httpclient::Client client_{{}};
};

// Empty for broken JSON or a missing key. The value must be a string, since get throws on another
// type.
std::string Field(const std::string& json, const std::string& key) {
  auto parsed = base::ParseJSON(json);
  return parsed && parsed->contains(key) ? (*parsed)[key].get<std::string>() : "";
}

// What the daemon on SQLite answered, to compare with its answers on
// PostgreSQL.
struct Answers {
  // Whole response bodies are kept, so the later comparison also covers the order of the jobs and
  // the formatting. The maps are keyed by job id.
  std::string jobs;
  std::map<std::string, std::string> job, events;
  // A set, because the order in which printers are listed is not part of the comparison.
  std::set<std::string> printers;
  // Scanning: devices, scans with their documents, and the inboxes
  // without the address they are reached at.
  std::string scanners, scans, inboxes;
  // Keyed by scan id; the value is the document's bytes as downloaded.
  std::map<std::string, std::string> documents;
};

std::set<std::string> PrinterSet(const std::string& body) {
  std::set<std::string> out;
  auto parsed = base::ParseJSON(body);
  if (parsed && parsed->is_array())
    for (const auto& p : *parsed) out.insert(base::EncodeJSONCompact(p));
  return out;
}

// Fetches the lists first and then follows the ids found in them, so jobs and scans need not be
// known beforehand. A list that does not parse leaves its maps empty.
Answers Read(Daemon& d) {
  Answers a;
  a.jobs = d.Call("GET", "/api/jobs");
  a.printers = PrinterSet(d.Call("GET", "/api/printers"));
  auto jobs = base::ParseJSON(a.jobs);
  if (jobs && jobs->is_array()) {
    for (const auto& j : *jobs) {
      std::string id = j["id"];
      a.job[id] = d.Call("GET", "/api/jobs/" + id);
      a.events[id] = d.Call("GET", "/api/jobs/" + id + "/events");
    }
  }
  a.scanners = d.Call("GET", "/api/scanners");
  a.scans = d.Call("GET", "/api/scans");
  auto scans = base::ParseJSON(a.scans);
  if (scans && scans->is_array()) {
    for (const auto& s : *scans) {
      std::string id = s["id"];
      a.documents[id] = d.Call("GET", "/api/scans/" + id + "/document");
    }
  }
  auto inboxes = base::ParseJSON(d.Call("GET", "/api/scan-inboxes"));
  if (inboxes && inboxes->is_object()) {
    // Holds the daemon's address, and the second daemon listens on another port, so keeping it
    // would make equal installations differ.
    inboxes->erase("webdav_base");
    a.inboxes = base::EncodeJSONCompact(*inboxes);
  }
  return a;
}

// A scan inbox destination for local-admin, reached over WebDAV.
struct Inbox {
  std::string id, password;
};

Inbox AddInbox(Daemon& d) {
  auto made = base::ParseJSON(d.Call("POST", "/api/scan-inboxes",
                                     R"({"name":"Копир 3","scanner_id":"","owner":"local-admin","enabled":true,)"
                                     R"("webdav":true,"ftp":false,"ftps":false,"max_mib":1})"));
  // An empty Inbox results when the answer has no password; the push that follows then fails
  // visibly.
  if (!made || !made->contains("password")) return {};
  return {(*made)["id"], (*made)["password"]};
}

// A document pushed into the inbox as a device does; the HTTP status.
int Push(Daemon& d, const Inbox& inbox, const std::string& name, const std::string& pdf) {
  int status = 0;
  // The name holds a space and angle brackets, which a URL cannot carry unescaped. The inbox
  // authenticates with its own id and password, so Basic credentials replace the default bearer
  // token.
  d.Call("PUT", "/inbox/" + inbox.id + "/" + net::PathEscape(name), pdf, "application/pdf", &status,
         "Basic " + base::Base64Encode(inbox.id + ":" + inbox.password));
  return status;
}

const std::string kScan = "%PDF-1.4\n1 0 obj <<>> endobj\n%%EOF\n";

// Fills an installation through the daemon's routes: printers (one with a
// PPD), delivered jobs with awkward titles, settings of several routes, a
// scan inbox with a document pushed over WebDAV, FTP inbox settings. With
// `kill`, the daemon is killed after two last uploads.
Answers Fill(const std::string& data, RecordingPrinter& sink, bool kill, Inbox* inbox = nullptr) {
  // Imported straight into the data directory before the daemon starts, so that the printer
  // created below can refer to it by id.
  auto ppd = drivers::testing::ImportPPD(
      data + "/ppds",
      drivers::testing::PPDText("Acme", "Laser 9", "*DefaultPageSize: A4\n*PageSize A4: \"x\"\n*PageSize A3: \"x\"\n"));
  EXPECT_TRUE(ppd);
  Daemon d(data);
  std::string raw = Field(d.Call("POST", "/api/printers",
                                 R"({"name":"Сырой","uri":")" + sink.uri() + R"(","formats":["application/pdf"]})"),
                          "id");
  std::string laser = Field(d.Call("POST", "/api/printers",
                                   R"({"name":"Laser","uri":"socket://127.0.0.1:9","formats":["application/pdf"],)"
                                   R"("ppd_id":")" + (ppd ? *ppd : "") + "\"}"),
                            "id");
  // Pausing keeps the job titled "waiting" in the queue. Without it there would be no queued job
  // for the job_counts check to find after the migration.
  d.Call("PUT", "/api/printers/" + laser + "/paused", R"({"paused":true})");
  d.Call("PUT", "/api/printers/" + raw + "/access", R"({"public":true,"users":["a@corp.example"]})");
  d.Call("PUT", "/api/printers/" + laser + "/preferences", R"({"media":"iso_a4_210x297mm"})");
  // Cyrillic text, markup characters and braces show whether a setting survives the copy
  // unchanged.
  d.Call("PUT", "/api/watermark", R"({"enabled":false,"text":"<тайна> & {{user}}","opacity":0.2,"angle":30,"font_size":20})");
  d.Call("PUT", "/api/print-default-rules", R"([{"kind":"user","subject":"a@corp.example","printer_id":")" + raw + "\"}]");
  d.Call("PUT", "/api/me/default-printer", R"({"printer_id":")" + raw + "\"}");
  d.Call("PUT", "/api/scan-inboxes/ftp",
         R"({"enabled":false,"listen":"127.0.0.1:2990","passive_public_ip":"","passive_min":41300,)"
         R"("passive_max":41310,"allow_plain_ftp":true,"allowed_networks":["10.0.0.0/8"]})");
  Inbox pushed = AddInbox(d);
  EXPECT_EQ(Push(d, pushed, "скан <1>.pdf", kScan), 201);
  if (inbox) *inbox = pushed;
  std::vector<std::string> delivered;
  // The titles are percent-encoded because they go into the query string: a bare "&" in "x&y"
  // would start another parameter.
  for (std::string title : {"%D0%BE%D1%82%D1%87%D1%91%D1%82", "a%3Cb%3E", "x%26y"}) {
    delivered.push_back(Field(d.Call("POST", "/api/jobs?printer=" + raw + "&title=" + title, "%PDF-1.4\n" + title,
                                     "application/pdf"),
                              "id"));
  }
  d.Call("POST", "/api/jobs?printer=" + laser + "&title=waiting", "%PDF-1.4\n", "application/pdf");
  // One deadline for all delivered jobs together. Waiting matters because a job still being
  // printed could change state between the reading of the answers and the stop.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  for (const std::string& id : delivered) {
    while (Field(d.Call("GET", "/api/jobs/" + id), "state") != "submitted" && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(50ms);
  }
  // Read ahead of the two last uploads, so with `kill` the returned answers do not include them.
  Answers before = Read(d);
  if (kill) {
    d.Call("POST", "/api/jobs?printer=" + laser + "&title=last%201", "%PDF-1.4\n", "application/pdf");
    d.Call("POST", "/api/jobs?printer=" + laser + "&title=last%202", "%PDF-1.4\n", "application/pdf");
    // The daemon gets no chance to close its database, so its latest commits may still be in
    // SQLite's write-ahead log and not in queue.db.
    d.Stop(SIGKILL);
  } else {
    d.Stop(SIGTERM);
  }
  return before;
}

// The test's own digest of a table: its rows as sqlite3 gives them.
std::string OwnDigest(const std::string& db, const std::string& table) {
  // For an empty table sqlite3 prints nothing at all in JSON mode, so that case is turned into an
  // empty array and gives the digest of no rows.
  std::string json = Program({"sqlite3", "-readonly", "-json", db, "SELECT * FROM " + table + " ORDER BY 1"});
  auto rows = base::ParseJSON(json.empty() ? "[]" : json);
  base::SHA256Stream digest;
  if (rows)
    for (const auto& row : *rows) {
      base::Json values = base::Json::array();
      for (const auto& [k, v] : row.items()) values.push_back(v);
      // Each row enters as a compact JSON array of its values and a newline: the values "a" and 1
      // add ["a",1] and a line end. Column names are not part of the digest.
      digest.Add(base::EncodeJSONCompact(values) + "\n");
    }
  return digest.Hex();
}

TEST(Migrate, DaemonFindsTheSameInstallationOnPostgreSQL) {
  peers::Postgres* pg = nullptr;
  ZIVUDEZ_REQUIRE_POSTGRES(pg);
  peers::TempDir dir;
  RecordingPrinter sink;
  const std::string data = dir.File("data");
  Inbox inbox;
  Answers before = Fill(data, sink, false, &inbox);
  ASSERT_EQ(before.documents.size(), 1u) << before.scans;
  EXPECT_EQ(before.documents.begin()->second, kScan);
  EXPECT_NE(before.inboxes.find(R"("last_protocol":"webdav")"), std::string::npos) << before.inboxes;
  EXPECT_NE(before.inboxes.find(R"("listen":"127.0.0.1:2990")"), std::string::npos) << before.inboxes;
  const std::string queue_db = data + "/queue.db";
  // The job counts come from the jobs copied, never from the source's own
  // counts, which another program may have left wrong.
  int tampered = -1;
  Program({"sqlite3", queue_db, "UPDATE job_counts SET jobs=jobs+40"}, &tampered);
  ASSERT_EQ(tampered, 0);
  // Taken after the tampering, so the comparison further down covers exactly the file that the
  // migrations read.
  const std::string checksum_before = Program({"sha256sum", queue_db});

  const std::string dsn = pg->LocalDSN(pg->NewDatabase());
  const std::string dsn_file = DSNFile(dir.path(), dsn);

  // A dry run: the whole report, nothing left in the target.
  Migration dry = Migrate({"-data", data, "-postgres-dsn-file", dsn_file});
  ASSERT_EQ(dry.status, 0) << dry.out;
  base::Json report = dry.report();
  EXPECT_EQ(report["applied"], false);
  std::vector<std::string> names;
  for (const auto& t : report["tables"]) {
    std::string name = t["table"];
    names.push_back(name);
    std::string table = name.substr(name.find('.') + 1);
    // The schema before the dot tells which SQLite file to count in: "zivudez_scans.scans" means
    // table scans in scans.db.
    std::string db = base::HasPrefix(name, "zivudez_queue.") ? queue_db : data + "/scans/scans.db";
    EXPECT_EQ(std::to_string(t["rows"].get<int64_t>()) + "\n", Sqlite(db, "SELECT count(*) FROM " + table)) << name;
  }
  // The order is checked too, since the lookups by index below depend on it. job_counts is absent
  // because its rows are computed and not copied.
  EXPECT_EQ(names, (std::vector<std::string>{"zivudez_queue.settings", "zivudez_queue.printers",
                                             "zivudez_queue.printer_profiles", "zivudez_queue.jobs",
                                             "zivudez_queue.job_options", "zivudez_queue.ipp_jobs",
                                             "zivudez_queue.events", "zivudez_queue.job_delivery",
                                             "zivudez_queue.job_digests", "zivudez_scans.scanners",
                                             "zivudez_scans.scan_owners", "zivudez_scans.scans",
                                             "zivudez_scans.scan_delivery"}));
  // Positions 0, 3 and 11 in the list above are settings, jobs and scans.
  EXPECT_EQ(report["tables"][0]["sha256"], OwnDigest(queue_db, "settings"));
  EXPECT_EQ(report["tables"][3]["sha256"], OwnDigest(queue_db, "jobs"));
  EXPECT_EQ(report["tables"][11]["sha256"], OwnDigest(data + "/scans/scans.db", "scans"));
  EXPECT_EQ(TargetTables(dsn), 0);

  // A database that sorts text by Russian rules takes it too.
  const std::string icu = "migrate_icu_" + std::to_string(::getpid());
  Psql(pg->LocalDSN("postgres"), "CREATE DATABASE " + icu +
                                     " TEMPLATE template0 LOCALE_PROVIDER icu ICU_LOCALE 'ru-RU' LOCALE 'C.UTF-8'");
  Migration on_icu = Migrate({"-data", data, "-postgres-dsn-file", DSNFile(dir.path(), pg->LocalDSN(icu)), "-execute"});
  EXPECT_EQ(on_icu.status, 0) << on_icu.out;
  // Equal digests show that the row order behind them does not follow the sorting rules of the
  // target database.
  EXPECT_EQ(on_icu.report()["tables"], report["tables"]);

  // Committed; a second run refuses the installation it made.
  Migration done = Migrate({"-data", data, "-postgres-dsn-file", dsn_file, "-execute"});
  ASSERT_EQ(done.status, 0) << done.out;
  EXPECT_EQ(done.report()["applied"], true);
  EXPECT_EQ(done.report()["tables"], report["tables"]);
  // The target now holds the tables of the first run, and even an identical source must not be
  // written over them.
  Migration again = Migrate({"-data", data, "-postgres-dsn-file", dsn_file, "-execute"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out,
            "migration failed: target schemas must contain no tables; migration never overwrites an installation\n");
  EXPECT_EQ(Program({"sha256sum", queue_db}), checksum_before);
  const std::string counted =
      "SELECT owner,state,COUNT(*) AS n FROM jobs WHERE state IN ('queued','held-release','failed','unknown') "
      "GROUP BY owner,state";
  // Counted from the jobs themselves, so the 40 added to the source's own counts would show as a
  // difference. The states in the query above are the ones the target is expected to count.
  const std::string source_counts =
      Sqlite(queue_db, "SELECT group_concat(owner||' '||state||' '||n,',') FROM (" + counted + " ORDER BY owner,state)");
  // Makes sure the comparison is not between two empty strings; this is the job waiting at the
  // paused printer.
  EXPECT_NE(source_counts.find(" queued 1"), std::string::npos) << source_counts;
  // The C collation sorts by bytes, as SQLite does by default; otherwise the same rows could come
  // out in another order.
  EXPECT_EQ(Psql(dsn, "SELECT string_agg(owner||' '||state||' '||jobs,',' ORDER BY owner COLLATE \"C\",state COLLATE "
                      "\"C\") FROM zivudez_queue.job_counts") + "\n",
            source_counts);
  // The job store's indexes are there before the daemon first opens it.
  EXPECT_EQ(Psql(dsn, "SELECT string_agg(indexname,',' ORDER BY indexname) FROM pg_indexes WHERE "
                      "schemaname='zivudez_queue' AND indexname NOT LIKE '%pkey' AND indexname NOT LIKE '%key'"),
            "events_job,jobs_created,jobs_owner_created,jobs_owner_state_created,jobs_state_created,"
            "jobs_state_printer_created");

  // The daemon on PostgreSQL answers as it did.
  const std::string max_ipp = Psql(dsn, "SELECT max(id) FROM zivudez_queue.ipp_jobs");
  const std::string max_event = Psql(dsn, "SELECT max(id) FROM zivudez_queue.events");
  // The data directory is the same as before: the daemon is only told to use PostgreSQL in
  // addition.
  Daemon on_pg(data, dsn_file);
  Answers after = Read(on_pg);
  EXPECT_EQ(after.jobs, before.jobs);
  EXPECT_EQ(after.job, before.job);
  EXPECT_EQ(after.events, before.events);
  EXPECT_EQ(after.printers, before.printers);
  EXPECT_EQ(after.scanners, before.scanners);
  EXPECT_EQ(after.scans, before.scans);
  EXPECT_EQ(after.documents, before.documents);
  EXPECT_EQ(after.inboxes, before.inboxes);
  // The inbox still admits its device's password, into PostgreSQL.
  EXPECT_EQ(Push(on_pg, inbox, "second.pdf", kScan), 201);
  // Byte order puts "second.pdf" first, since ASCII bytes sort below the UTF-8 bytes of Cyrillic
  // letters.
  EXPECT_EQ(Psql(dsn, "SELECT string_agg(title, '|' ORDER BY title COLLATE \"C\") FROM zivudez_scans.scans"),
            "second.pdf|скан <1>.pdf");
  auto printers = base::ParseJSON(on_pg.Call("GET", "/api/printers"));
  ASSERT_TRUE(printers && !printers->empty());
  std::string raw;
  // Looked up by name, as Fill does not return the printer's id.
  for (const auto& p : *printers)
    if (p["name"] == "Сырой") raw = p["id"];
  std::string fresh = Field(on_pg.Call("POST", "/api/jobs?printer=" + raw + "&title=new", "%PDF-1.4\n", "application/pdf"),
                            "id");
  // The id counters have to continue after the copied rows: with a highest id of 4 the new job
  // must get 5. A counter that started from 1 would run into ids already taken.
  EXPECT_EQ(Psql(dsn, "SELECT id FROM zivudez_queue.ipp_jobs WHERE job_id='" + fresh + "'"),
            std::to_string(std::stoll(max_ipp) + 1));
  // The lowest id is compared because the new job may already have more than one event by now.
  EXPECT_EQ(Psql(dsn, "SELECT min(id) FROM zivudez_queue.events WHERE job_id='" + fresh + "'"),
            std::to_string(std::stoll(max_event) + 1));
}

TEST(Migrate, KilledDaemonsLastJobsComeFromTheLog) {
  peers::Postgres* pg = nullptr;
  ZIVUDEZ_REQUIRE_POSTGRES(pg);
  peers::TempDir dir;
  RecordingPrinter sink;
  const std::string data = dir.File("data");
  // The answers are not needed here; the two uploads made just before the kill are what this test
  // is about.
  Fill(data, sink, true);
  const std::string dsn = pg->LocalDSN(pg->NewDatabase());
  Migration done = Migrate({"-data", data, "-postgres-dsn-file", DSNFile(dir.path(), dsn), "-execute"});
  ASSERT_EQ(done.status, 0) << done.out;
  EXPECT_EQ(Psql(dsn, "SELECT count(*) FROM zivudez_queue.jobs WHERE title LIKE 'last %'"), "2");
  // The total must agree as well, so that finding the last two jobs does not hide the loss of
  // earlier ones.
  EXPECT_EQ(Psql(dsn, "SELECT count(*) FROM zivudez_queue.jobs") + "\n",
            Sqlite(data + "/queue.db", "SELECT count(*) FROM jobs"));
}

TEST(Migrate, RefusalsLeaveTheTargetAsItWas) {
  peers::Postgres* pg = nullptr;
  ZIVUDEZ_REQUIRE_POSTGRES(pg);
  peers::TempDir dir;
  const std::string data = dir.File("data");
  {
    // Made with the queue library and not by a daemon, so the installation has no scan store; the
    // last part of this test depends on that.
    auto store = queue::OpenDatabase(data, "");
    ASSERT_TRUE(store) << store.error().message();
    queue::Printer p;
    p.name = "p";
    p.uri = "socket://127.0.0.1:9";
    p.formats = {"application/pdf"};
    auto added = (*store)->AddPrinter(base::Background(), p);
    ASSERT_TRUE(added);
    ASSERT_TRUE((*store)->SubmitOptions(base::Background(), added->id, "a@corp.example", "t", "application/pdf",
                                        queue::StringReader("%PDF"), {}));
    // Closed before the directory is copied with cp, so the copies are not taken from a database
    // in use.
    ASSERT_TRUE((*store)->Close());
  }
  const std::string dsn = pg->LocalDSN(pg->NewDatabase());
  const std::string dsn_file = DSNFile(dir.path(), dsn);
  // Damages a copy in one way and leaves the original intact, so each case has a single reason to
  // be refused.
  auto variant = [&](const std::string& name, const std::string& sql) {
    const std::string copy = dir.File(name);
    Program({"cp", "-a", data, copy});
    if (!sql.empty()) Program({"sqlite3", copy + "/queue.db", sql});
    return copy;
  };
  const std::string extra = variant("extra", "CREATE TABLE newer(x)");
  const std::string no_events = variant("no-events", "DROP TABLE events");
  const std::string bad_size = variant("bad-size", "UPDATE jobs SET size='many'");

  // The instance lock held by another session.
  ChildProcess holder;
  // Both commands run in one psql session: the first takes the advisory lock, and the long sleep
  // keeps the session, and with it the lock, alive. The key has to be the one the tool asks for.
  ASSERT_TRUE(holder.Start("/usr/bin/psql",
                           {"-XAtq", dsn, "-c", "SELECT pg_advisory_lock(7319630)", "-c", "SELECT pg_sleep(600)"}, {}));
  auto deadline = std::chrono::steady_clock::now() + 30s;
  // psql needs a moment to connect. Started too early, the migration would find the lock free and
  // succeed.
  while (Psql(dsn, "SELECT count(*) FROM pg_locks WHERE locktype='advisory' AND granted") == "0" &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  Migration in_use = Migrate({"-data", data, "-postgres-dsn-file", dsn_file});
  // Ending the server-side session releases the lock for the cases below. The query leaves out its
  // own session, which would otherwise be a candidate as well.
  Psql(dsn, "SELECT pg_terminate_backend(pid) FROM pg_locks WHERE locktype='advisory' AND pid<>pg_backend_pid()");
  holder.Wait(30s);
  EXPECT_EQ(in_use.out, "migration failed: PostgreSQL installation is already in use\n");

  // The data directory held as the daemon holds it.
  ChildProcess lock;
  // With -F flock does not fork but becomes the sleep command, so the process signalled later is
  // the one holding the lock.
  ASSERT_TRUE(lock.Start("/usr/bin/flock", {"-F", "-x", data + "/daemon.lock", "sleep", "60"}, {}));
  deadline = std::chrono::steady_clock::now() + 30s;
  int held = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    // With -n flock fails at once if the lock is taken, and otherwise runs true and gives 0. A
    // non-zero status thus means that the child holds it.
    Program({"flock", "-n", data + "/daemon.lock", "true"}, &held);
    if (held != 0) break;
    std::this_thread::sleep_for(20ms);
  }
  Migration running = Migrate({"-data", data, "-postgres-dsn-file", dsn_file});
  lock.Signal(SIGKILL);
  lock.Wait(30s);
  EXPECT_EQ(running.out, "migration failed: stop zivudezd before migration\n");

  // The five cases use one target database, which works only because each refusal leaves it
  // without tables. The space added to the DSN in the second case gives that file its own name, so
  // the mode 0644 does not fall on the good file. SQLite stores the text 'many' even in an integer
  // column, but PostgreSQL's bigint does not accept it.
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"-data", data}, "migration failed: PostgreSQL DSN is required\n"},
      {{"-data", data, "-postgres-dsn-file", DSNFile(dir.path(), dsn + " ", 0644)},
       "migration failed: PostgreSQL DSN file must be a regular private file (0600), at most 64 KiB\n"},
      {{"-data", extra, "-postgres-dsn-file", dsn_file},
       "migration failed: unsupported source table newer; use a migration tool matching the source version\n"},
      {{"-data", no_events, "-postgres-dsn-file", dsn_file}, "migration failed: source is missing events\n"},
      {{"-data", bad_size, "-postgres-dsn-file", dsn_file},
       "migration failed: copy jobs failed: invalid input syntax for type bigint: \"many\"\n"},
  };
  for (const Case& c : cases) {
    Migration m = Migrate(c.args);
    EXPECT_EQ(m.status, 1) << c.out;
    EXPECT_EQ(m.out, c.out);
    EXPECT_EQ(TargetTables(dsn), 0) << c.out;
  }

  // One table of the scan store's schema is enough to refuse.
  const std::string other = pg->LocalDSN(pg->NewDatabase());
  Psql(other, "CREATE SCHEMA zivudez_scans; CREATE TABLE zivudez_scans.scanners(id text)");
  Migration occupied = Migrate({"-data", data, "-postgres-dsn-file", DSNFile(dir.path(), other)});
  EXPECT_EQ(occupied.out,
            "migration failed: target schemas must contain no tables; migration never overwrites an installation\n");
  // The table that was there is still the only one: nothing was added or dropped.
  EXPECT_EQ(TargetTables(other), 1);

  // No job_options and no scan store: the rest migrates, from a relative
  // data directory; the scan schema still gets its empty tables.
  const std::string lean = variant("lean", "DROP TABLE job_options");
  // The tool starts in the temporary directory, so "lean" resolves there. The target is the one
  // the refused cases left without tables.
  Migration migrated = Migrate({"-data", "lean", "-postgres-dsn-file", dsn_file, "-execute"}, dir.path());
  ASSERT_EQ(migrated.status, 0) << migrated.out;
  std::vector<std::string> names;
  base::Json lean_report = migrated.report();
  for (const auto& t : lean_report["tables"]) names.push_back(t["table"]);
  // job_options and the scan tables are missing from the report because the source does not have
  // them.
  EXPECT_EQ(names, (std::vector<std::string>{"zivudez_queue.settings", "zivudez_queue.printers",
                                             "zivudez_queue.printer_profiles", "zivudez_queue.jobs",
                                             "zivudez_queue.ipp_jobs", "zivudez_queue.events",
                                             "zivudez_queue.job_delivery", "zivudez_queue.job_digests"}));
  // The same number as the scan tables in the first test's report, made here without a source to
  // copy from.
  EXPECT_EQ(Psql(dsn, "SELECT count(*) FROM information_schema.tables WHERE table_schema='zivudez_scans'"), "4");
}

// A job store with `events` events of one job, written with sqlite3.
std::string ManyEvents(const peers::TempDir& dir, int64_t events) {
  const std::string data = dir.File("data");
  {
    // Opening creates the tables; the handle is closed again before sqlite3 writes to the file.
    auto store = queue::OpenDatabase(data, "");
    EXPECT_TRUE(store);
    if (store) {
      EXPECT_TRUE((*store)->Close());
    }
  }
  // The recursive query counts from 1 to `events` inside SQLite, so even 200,000 rows need just
  // one statement.
  Program({"sqlite3", data + "/queue.db",
           "INSERT INTO printers VALUES('p','p','socket://127.0.0.1:9','[\"application/pdf\"]',0);"
           "INSERT INTO jobs VALUES('j','p','a@corp.example','t','application/pdf',1,'queued','','','x','x');"
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" + std::to_string(events) +
               ") INSERT INTO events(job_id,state,detail,at) SELECT 'j','queued','event '||i,'x' FROM n;"});
  return data;
}

// Cut off while copying events, by SIGKILL or by a restart of the
// server: once its session is gone nothing is left, the source is as it
// was, and a second run reports what an uninterrupted one does.
TEST(Migrate, InterruptedCopyLeavesNothing) {
  peers::Postgres* pg = nullptr;
  ZIVUDEZ_REQUIRE_POSTGRES(pg);
  peers::TempDir dir;
  // Enough rows to keep the copy busy for long enough that the polling below can catch it in
  // progress.
  const std::string data = ManyEvents(dir, 200000);
  const std::string checksum = Program({"sha256sum", data + "/queue.db"});
  // Both rounds read the same source, so the second also relies on the first having left it
  // unchanged. Each gets a new database, since the rerun at the end commits.
  for (bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "server restart" : "SIGKILL");
    const std::string dsn = pg->LocalDSN(pg->NewDatabase());
    const std::string dsn_file = DSNFile(dir.path(), dsn);
    // This dry run supplies the report of an uninterrupted copy and leaves the target without
    // tables for the run that is cut off.
    Migration whole = Migrate({"-data", data, "-postgres-dsn-file", dsn_file});
    ASSERT_EQ(whole.status, 0) << whole.out;

    ChildProcess run;
    ASSERT_TRUE(run.Start(kMigrate, {"-data", data, "-postgres-dsn-file", dsn_file, "-execute"}, {}));
    // pg_stat_activity shows the statement text of each session. The polling query does not match
    // itself, because its own text begins with SELECT.
    const std::string copying = "SELECT count(*) FROM pg_stat_activity WHERE query LIKE 'INSERT INTO events%'";
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (Psql(dsn, copying) == "0" && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    if (restart) {
      pg->Restart();
      // The tool outlives the server's restart, so it must report the lost connection and exit
      // with 1. Only the prefix is compared, as the rest depends on where the copy was cut off.
      EXPECT_EQ(run.Wait(60s), 1);
      EXPECT_NE(run.Output().find("migration failed: "), std::string::npos) << run.Output();
    } else {
      run.Signal(SIGKILL);
      // A death by signal is reported as 128 plus the signal's number, so SIGKILL, 9, gives 137.
      EXPECT_EQ(run.Wait(60s), 128 + SIGKILL);
    }
    // After the kill the server's session may go on for a moment until it notices that its client
    // is gone. The target is checked only when no session but the polling one remains, as the
    // rollback is complete by then.
    const std::string sessions =
        "SELECT count(*) FROM pg_stat_activity WHERE datname=current_database() AND pid<>pg_backend_pid()";
    deadline = std::chrono::steady_clock::now() + 60s;
    while (Psql(dsn, sessions) != "0" && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(TargetTables(dsn), 0);
    EXPECT_EQ(Program({"sha256sum", data + "/queue.db"}), checksum);
    Migration rerun = Migrate({"-data", data, "-postgres-dsn-file", dsn_file, "-execute"});
    ASSERT_EQ(rerun.status, 0) << rerun.out;
    // The committed rerun must give the same row counts and digests as the dry run, so nothing
    // from the interrupted attempt was added to the copy.
    EXPECT_EQ(rerun.report()["tables"], whole.report()["tables"]);
  }
}

}  // namespace
}  // namespace zivudez::e2e
