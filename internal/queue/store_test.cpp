// The job store on each back end: one suite, instantiated for the back ends
// this binary was built for (QUEUE_TEST_BACKENDS).
#include "internal/queue/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "internal/queue/store_internal.h"
#include "internal/queue/store_test_util.h"
#include "internal/queue/upload.h"
#include "platform/base/files.h"
#include "platform/base/log.h"
#ifdef QUEUE_TEST_POSTGRES
#include "tests/peers/postgres.h"
#endif
#include "tests/support/skip.h"

namespace zivudez::queue {
namespace {

using base::Background;
using testing::PatternReader;
using testing::SpoolNames;
using ::testing::ElementsAre;

// A context without end, for calls whose outcome must not hang on a deadline. Tests about stopping
// derive their own contexts from Background with WithCancel.
const base::Context kCtx = Background();

// Keeps the setuid, setgid and sticky bits beside the permissions, so a stray one makes a
// comparison with 0700 fail. A path that cannot be read gives -1, which equals no mode, so the
// caller's EXPECT_EQ reports it.
int Mode(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// Gives each test a store of its own on the back end named by the parameter: a fresh directory
// and, for PostgreSQL, a new database. Tests may therefore count whole tables and expect just
// their own rows. An empty `dsn_` stands for SQLite throughout.
class StoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  // Open comes last and reports through ASSERT, which leaves only Open itself; GoogleTest still
  // sees the fatal failure after SetUp and skips the test body, so no test runs with an empty
  // `store_`.
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    // The directory is named but not made here: making it, with its mode, is part of what opening
    // the store has to do.
    data_ = tmp_.path() + "/data";
    if (GetParam() == "postgres") {
#ifdef QUEUE_TEST_POSTGRES
      ZIVUDEZ_REQUIRE_POSTGRES(pg_);
      dsn_ = pg_->LocalDSN(pg_->NewDatabase());
#else
      ZV_CANNOT_RUN("built without PostgreSQL");
#endif
    }
    Open();
  }

  // To be called with `store_` empty. Were an old store still in place, it would keep its instance
  // lock until the assignment at the end, long after the new open had asked for the same lock.
  void Open() {
    auto store = OpenDatabase(data_, dsn_);
    ASSERT_TRUE(store) << store.error().message();
    store_ = *std::move(store);
  }
  // The restart of a daemon in small: Close gives up the instance lock, then the object goes, then
  // a new store opens on the same data and runs its repair. The in-memory state, such as the
  // printers' turns and the wake-up count, starts afresh, so what a test sees afterwards came from
  // the database and the spool.
  void Reopen() {
    ASSERT_TRUE(store_->Close());
    store_.reset();
    Open();
  }
  bool sqlite() const { return dsn_.empty(); }

  // Writes behind the store's back, to build states its methods would not leave. The count table
  // and the history do not follow such a change, so a test that also checks those has to reopen
  // the store first. A failure ends this helper, not the calling test.
  void Exec(const std::string& sql, const database::Args& args = {}) {
    auto res = store_->db().Exec(sql, args);
    ASSERT_TRUE(res) << sql << ": " << res.error().message();
  }
  // Reads one column of one row as text, numbers included, so a COUNT(*) is compared with "1" or
  // "0". A failed read is reported with its SQL and gives "", and the test goes on.
  std::string Text(const std::string& sql, const database::Args& args = {}) {
    std::string out;
    auto st = store_->db().QueryRowContext(kCtx, sql, args).Scan(&out);
    EXPECT_TRUE(st) << sql << ": " << (st ? "" : st.error().message());
    return out;
  }

  // Returns the printer as stored, with the id the store gave it, which later calls need. A
  // non-empty `ppd` widens the formats the printer accepts beyond `formats`, as the intake tests
  // rely on.
  Printer Add(const std::string& name, std::vector<std::string> formats = {"application/pdf"},
              const std::string& ppd = "") {
    Printer p;
    p.name = name;
    // Deliveries in this suite are functions handed to Run, so no test needs anything listening at
    // this address.
    p.uri = "ipp://127.0.0.1:1/ipp/print";
    p.formats = std::move(formats);
    p.ppd_id = ppd;
    auto stored = store_->AddPrinter(kCtx, p);
    EXPECT_TRUE(stored) << stored.error().message();
    return stored ? *stored : Printer{};
  }
  // A job of `size` pattern bytes, PDF by its declared format only. With `options.follow_me` it
  // comes back held for a personal code instead of queued. A failed intake is reported and gives
  // an empty Job, whose id matches nothing.
  Job Submit(const Printer& p, const std::string& owner = "ivan@corp.example", int64_t size = 100,
             PrintOptions options = {}) {
    auto job = store_->SubmitOptions(kCtx, p.id, owner, "report.pdf", "application/pdf", PatternReader(size), options);
    EXPECT_TRUE(job) << job.error().message();
    return job ? *job : Job{};
  }
  // A failed read becomes text as well, so EXPECT_EQ prints the reason beside the expected state
  // and no test touches an empty result.
  std::string State(const std::string& id) {
    auto job = store_->Job(kCtx, id);
    return job ? job->state : "error: " + job.error().message();
  }
  // Takes the last element because Events lists a job's history oldest first. A missing or empty
  // history is reported and gives an empty Event instead of reading past the list.
  Event LastEvent(const std::string& id) {
    auto events = store_->Events(kCtx, id);
    EXPECT_TRUE(events && !events->empty());
    return events && !events->empty() ? events->back() : Event{};
  }
  std::vector<std::string> Spool() { return SpoolNames(store_->spool()); }

  // The counts the store answers for one owner's jobs, or for all, beside
  // those of a count of the jobs themselves.
  std::map<std::string, int64_t> CountedJobs(const std::string& owner, bool all) {
    // The independent side of the comparison: it counts rows of `jobs` and never looks at
    // job_counts.
    std::map<std::string, int64_t> out;
    // GROUP BY gives no row for a state without jobs, while CountsFor has a key for each counted
    // state. The zeros put in first let the two maps be compared as a whole.
    for (std::string_view state : kCountedStates) out[std::string(state)] = 0;
    auto rows = all ? store_->db().QueryContext(kCtx, "SELECT state,COUNT(*) FROM jobs GROUP BY state")
                    : store_->db().QueryContext(kCtx, "SELECT state,COUNT(*) FROM jobs WHERE owner=? GROUP BY state",
                                                {owner});
    EXPECT_TRUE(rows);
    while (rows && rows->Next()) {
      std::string state;
      int64_t n = 0;
      EXPECT_TRUE(rows->Scan(&state, &n));
      // States outside kCountedStates, such as submitted or processing, have no key in the store's
      // answer and are dropped here too.
      if (IsCountedState(state)) out[state] = n;
    }
    return out;
  }
  // Every owner's counts, and all jobs', are those of the jobs.
  void ExpectCountsExact(const std::string& when) {
    // The empty owner stands for the question about all jobs: further down `owner.empty()` is
    // passed as `all`. The other entries are the owners found in the jobs table, so both ways of
    // answering, one owner's rows and the sum over owners, are checked after each step.
    std::vector<std::string> owners = {""};
    auto rows = store_->db().QueryContext(kCtx, "SELECT DISTINCT owner FROM jobs");
    ASSERT_TRUE(rows);
    while (rows->Next()) {
      std::string owner;
      ASSERT_TRUE(rows->Scan(&owner));
      owners.push_back(owner);
    }
    for (const std::string& owner : owners) {
      auto counts = store_->CountsFor(kCtx, owner, owner.empty());
      ASSERT_TRUE(counts) << counts.error().message();
      EXPECT_EQ(*counts, CountedJobs(owner, owner.empty())) << when << ", owner '" << owner << "'";
    }
  }

  // Runs a pool of `workers` delivering with `deliver` until `done` holds,
  // checked under `mu` each time `cv` is notified, for at most `limit`; then
  // stops its claims and joins it. Returns the lines logged meanwhile.
  std::vector<std::string> RunPool(int workers, const DeliverFunc& deliver, std::mutex& mu,
                                   std::condition_variable& cv, const std::function<bool()>& done,
                                   base::Duration limit, const PoolTimings& timings = {std::chrono::milliseconds(5)}) {
    // The sink runs on whichever pool thread logs, so the lines need a lock. It is not `mu`, so a
    // delivery that logs while holding the caller's mutex does not block itself.
    std::mutex log_mu;
    std::vector<std::string> logged;
    // The sink refers to locals of this function. It has to be taken away before they go out of
    // scope, and after the pool has ended, so that no worker can still call it.
    base::log::SetSink([&](std::string_view line) {
      std::lock_guard lock(log_mu);
      logged.emplace_back(line);
    });
    auto [claim_ctx, stop_claims] = base::WithCancel(Background());
    // The pool gets its own copy of the claim context. Deliveries run under a context that never
    // ends, so stopping the claims lets a running delivery finish instead of cutting it short.
    std::jthread pool([&, claim_ctx = claim_ctx] {
      store_->Run(claim_ctx, Background(), workers, deliver, timings);
    });
    {
      std::unique_lock lock(mu);
      // The predicate is tried before the first wait, so a condition met before this thread got
      // here is not missed. A timeout is a non-fatal failure on purpose: the function must still
      // stop the claims, or joining the pool would wait forever.
      EXPECT_TRUE(cv.wait_for(lock, limit, done));
    }
    stop_claims();
    // Run returns after its workers have stored the results of the jobs they held, so callers can
    // read final job states as soon as RunPool returns, even when `done` became true inside the
    // last delivery.
    pool.join();
    base::log::SetSink(nullptr);
    return logged;
  }

  // Members are destroyed in reverse order, so the store goes before the directory its files live
  // in.
  testing::TempDir tmp_;
  std::string data_;
  std::string dsn_;
  std::unique_ptr<Store> store_;
#ifdef QUEUE_TEST_POSTGRES
  peers::Postgres* pg_ = nullptr;
#endif
};

// Opening and repair.

TEST_P(StoreTest, OpenMakesPrivateDirectoriesAndKeepsTheInstanceID) {
  EXPECT_EQ(Mode(data_), 0700);
  EXPECT_EQ(Mode(data_ + "/spool"), 0700);
  const std::string instance = Text("SELECT value FROM settings WHERE key='instance_id'");
  // The value is stored as JSON text: 32 hex digits and two quotes make 34 characters.
  EXPECT_EQ(instance.size(), 34u);
  // The search starts after the opening quote. The first character that is not a lower-case hex
  // digit being at index 33, the closing quote, proves that indexes 1 to 32 are all digits.
  EXPECT_EQ(instance.find_first_not_of("0123456789abcdef", 1), 33u) << instance;
  EXPECT_EQ(instance.front(), '"');

  ASSERT_TRUE(store_->Close());
  store_.reset();
  // Loosened while no store is open, so the modes read after the next open can come only from that
  // open setting them again.
  ASSERT_EQ(::chmod(data_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((data_ + "/spool").c_str(), 0755), 0);
  Open();
  EXPECT_EQ(Mode(data_), 0700);
  EXPECT_EQ(Mode(data_ + "/spool"), 0700);
  EXPECT_EQ(Text("SELECT value FROM settings WHERE key='instance_id'"), instance);
}

// An intake in flight holds its document under two names: its mark and its
// spool name. A daemon of the earlier layout kept the marks in the spool
// itself, beside uploads of a random suffix; the next open reads them there
// once and then makes the directory of the marks.
TEST_P(StoreTest, OpenRemovesTheUploadsACrashLeft) {
  // Collects the expected names over both rounds, which share one store. The foreign file and two
  // documents make three names after the first round, and the second adds two more for five. What
  // the first open kept must survive the second as well.
  std::vector<std::string> documents = {"upload-not-ours"};
  for (const bool earlier_layout : {false, true}) {
    SCOPED_TRACE(earlier_layout ? "marks in the spool" : "marks in their directory");
    Printer p = Add(earlier_layout ? "hall" : "annex");
    Job job = Submit(p);
    // An intake killed after its commit, before its upload name went.
    Job committed = Submit(p, "ivan@corp.example", 5);
    // A Send-Document killed before its commit: the row of Create-Job alone.
    auto reserved = store_->ReserveIPPOptions(kCtx, p.id, "ivan@corp.example", "t", "application/pdf", {});
    ASSERT_TRUE(reserved);
    ASSERT_TRUE(store_->Close());
    store_.reset();
    const std::string spool = data_ + "/spool";
    // A prefix, not a directory: the job id is appended directly. This gives spool/.uploads/ID for
    // the present layout and spool/.upload-ID for the earlier one.
    const std::string marks = earlier_layout ? spool + "/.upload-" : spool + "/.uploads/";
    if (earlier_layout) {
      // rmdir takes empty directories only, so this also shows that the intakes of this round and
      // the sweep before it left no mark behind.
      ASSERT_EQ(::rmdir((spool + "/.uploads").c_str()), 0);
    }
    // Rebuilds what an intake holds between naming its document and dropping its mark: one file
    // under two names. The existing spool name is removed first, because link fails when its
    // target exists.
    auto in_flight = [&](const std::string& id, const std::string& document) {
      ASSERT_TRUE(base::WriteFileAtomic(marks + id, document));
      ::unlink((spool + "/" + id + ".data").c_str());
      ASSERT_EQ(::link((marks + id).c_str(), (spool + "/" + id + ".data").c_str()), 0);
    };
    // Four leftovers the sweep has to tell apart. The committed job keeps its document and loses
    // the mark. The reserved job has a row, but one still waiting for a document, so its file
    // goes. The third has no row at all, and the last is a mark without a spool name.
    in_flight(committed.id, "xxxxx");
    in_flight(reserved->id, "half a document");
    in_flight("0123456789abcdef0123456789abcdef", "a job never committed");
    ASSERT_TRUE(base::WriteFileAtomic(marks + "0123456789abcdef", "half a document"));
    if (earlier_layout) {
      // The bare prefix with no id behind it: a sweep that cuts the job id out of the name meets
      // an empty one here.
      ASSERT_TRUE(base::WriteFileAtomic(marks, "no suffix"));
    }
    // It lacks the leading dot of the store's own marks, so no sweep may take it for one.
    ASSERT_TRUE(base::WriteFileAtomic(spool + "/upload-not-ours", "kept"));
    Open();
    documents.push_back(job.id + ".data");
    documents.push_back(committed.id + ".data");
    EXPECT_THAT(Spool(), ::testing::UnorderedElementsAreArray(documents));
    EXPECT_TRUE(std::filesystem::is_directory(spool + "/.uploads"));
    EXPECT_EQ(State(job.id), "queued");
    EXPECT_EQ(State(committed.id), "queued");
    std::error_code ec;
    // Five bytes is both what was submitted and what the rebuilt file holds. The sweep removes one
    // of the file's two names, and the content must stay reachable through the other.
    EXPECT_EQ(std::filesystem::file_size(store_->Document(committed.id), ec), 5u);
    // Losing the half-received document does not end the job: it is held as before and can still
    // be sent one.
    EXPECT_EQ(State(reserved->id), "held");
  }
}

#ifndef QUEUE_TEST_POSTGRES  // no database: once, in the SQLite build
// An upload whose name is already taken fails, whether Name or Sync gives
// the name, and the file that holds it stays as it was.
TEST(UploadTest, ATakenNameFailsWhereverItIsGiven) {
  for (bool named_first : {true, false}) {
    testing::TempDir dir;
    const std::string taken = dir.path() + "/.upload-x";
    ASSERT_TRUE(base::WriteFileAtomic(taken, "earlier"));
    {
      // The scope ends before the file is read below, so the Upload's own cleanup has run by then.
      // A cleanup that removed the taken name would show up as lost content.
      Upload upload;
      ASSERT_TRUE(upload.CreateUnnamed(dir.path(), taken));
      ASSERT_TRUE(upload.Copy(kCtx, PatternReader(10)));
      // Name gives the file its name ahead of the sync. When it was not called, Sync has to do so,
      // and it meets the same taken name.
      base::Status st = named_first ? upload.Name() : upload.Sync();
      ASSERT_FALSE(st) << named_first;
      EXPECT_THAT(st.error().message(), ::testing::HasSubstr("link")) << named_first;
    }
    EXPECT_EQ(base::ReadFile(taken, 64).value_or(""), "earlier") << named_first;
  }
}
#endif

// A job left in delivery comes back unknown only when its sending had
// begun; one that had sent nothing is queued again, and delivered.
TEST_P(StoreTest, InterruptedJobsComeBackByWhetherTheirSendingBegan) {
  Printer hall = Add("hall");
  Printer lab = Add("lab");
  Job sending = Submit(hall);
  Job waiting = Submit(lab);
  Job receiving = Submit(hall);
  auto held = store_->ReserveIPPOptions(kCtx, hall.id, "ivan@corp.example", "t", "application/pdf", {});
  ASSERT_TRUE(held);
  // Hall is served first because no printer had a turn yet and it has the oldest job. With that
  // job in processing, hall gives nothing more, so the second claim below falls to the lab
  // although hall's other job is older than nothing the lab holds in processing.
  ASSERT_EQ(store_->Claim(kCtx)->id, sending.id);
  // This call is the one difference between the two claimed jobs. It records that bytes may have
  // reached the printer, after which a restart cannot know whether the paper came out and must not
  // send again.
  ASSERT_TRUE(store_->Sending(kCtx, sending.id));
  ASSERT_EQ(store_->Claim(kCtx)->id, waiting.id);
  // Receiving lasts only while an intake is running, so no sequence of finished calls leaves a job
  // in it. The state is written to the table directly.
  const std::string crash = "UPDATE jobs SET state='receiving' WHERE id='" + receiving.id + "';";
  if (sqlite()) {
    // What a killed daemon leaves behind, written by another process.
    ASSERT_TRUE(store_->Close());
    store_.reset();
    ASSERT_EQ(testing::RunProgram({"sqlite3", data_ + "/queue.db", crash}), 0) << "sqlite3 tool";
    Open();
  } else {
    Exec(crash);
    Reopen();
  }
  for (const auto& id : {sending.id, receiving.id}) {
    auto job = store_->Job(kCtx, id);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->state, "unknown");
    // The job's detail also tells the user what to do, while the event below records just what
    // happened; the two texts differ on purpose.
    EXPECT_EQ(job->detail, "server stopped during delivery; verify printer before resubmitting");
    Event last = LastEvent(id);
    EXPECT_EQ(last.state, "unknown");
    EXPECT_EQ(last.detail, "server stopped during delivery");
  }
  auto requeued = store_->Job(kCtx, waiting.id);
  EXPECT_EQ(requeued->state, "queued");
  EXPECT_EQ(requeued->detail, "server stopped before sending; queued again");
  EXPECT_EQ(LastEvent(waiting.id).state, "queued");
  // The requeued job can be claimed at once: the repair puts no pause on it. It is the one queued
  // job left, since the others are unknown or held.
  EXPECT_EQ(store_->Claim(kCtx)->id, waiting.id);
  EXPECT_EQ(State(held->id), "held");
  // One event, that of its creation: the repair neither changes a job held for its document nor
  // writes to its history.
  EXPECT_EQ(store_->Events(kCtx, held->id)->size(), 1u);
}

TEST_P(StoreTest, IPPNumbersBackfillInCreationOrderTiesByID) {
  Printer p = Add("hall");
  std::vector<Job> jobs = {Submit(p), Submit(p), Submit(p), Submit(p)};
  // The last job has the highest number given so far. It is kept to show that new numbers go on
  // from it even after all rows with the old ones are gone.
  auto before = store_->IPPNumber(kCtx, jobs[3].id);
  ASSERT_TRUE(before);
  // Creation texts out of insertion order, two of them equal.
  const char* created[] = {"2026-03-01T10:00:02Z", "2026-03-01T10:00:01.5Z", "2026-03-01T10:00:03Z",
                           "2026-03-01T10:00:03Z"};
  // Takes the numbers away from all jobs, as in a store made before it had them. The next open has
  // to number the four again.
  Exec("DELETE FROM ipp_jobs");
  for (size_t i = 0; i < jobs.size(); ++i)
    Exec("UPDATE jobs SET created_at=? WHERE id=?", {created[i], jobs[i].id});
  Reopen();
  // By time the order is job 1 (01.5 s), job 0 (02 s), then jobs 2 and 3, both at 03 s. Ids do not
  // follow creation, so the tie is settled by comparing them, and the last two are swapped when
  // job 3 has the smaller id.
  std::vector<Job> want = {jobs[1], jobs[0], jobs[2], jobs[3]};
  if (jobs[3].id < jobs[2].id) std::swap(want[2], want[3]);
  int64_t last = *before;
  for (const auto& job : want) {
    auto number = store_->IPPNumber(kCtx, job.id);
    ASSERT_TRUE(number);
    // If the four jobs held 1 to 4 before, they now hold 5 to 8 in the wanted order. A client that
    // remembers an old number therefore cannot reach a different job through it.
    EXPECT_EQ(*number, last + 1) << "numbers are consecutive, never reused";
    last = *number;
    auto back = store_->IPPJob(kCtx, *number);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->id, job.id);
  }
}

// Printers, access, preferences, settings.

TEST_P(StoreTest, PrintersSortedWithDerivedFormatsAndUnknownIDs) {
  auto none = store_->Printers(kCtx);
  ASSERT_TRUE(none);
  // A store without printers answers with an empty list and no error.
  EXPECT_TRUE(none->empty());
  Printer zeta = Add("zeta", {"application/pdf"}, "0123abcd");
  Printer alpha = Add("alpha", {"application/pdf", "image/urf"});
  // With a PPD the printer accepts the wider list of input formats, sorted, although it was added
  // with PDF alone. Without one it accepts exactly the formats it was given.
  EXPECT_THAT(zeta.input_formats, ElementsAre("application/pdf", "application/postscript", "image/jpeg", "image/png",
                                              "image/pwg-raster", "text/plain"));
  EXPECT_THAT(alpha.input_formats, ElementsAre("application/pdf", "image/urf"));
  EXPECT_EQ(zeta.id.size(), 32u);

  auto all = store_->Printers(kCtx);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  // Zeta was added first, so this order comes from the names, not from insertion.
  EXPECT_EQ((*all)[0].name, "alpha");
  EXPECT_EQ((*all)[1].ppd_id, "0123abcd");
  EXPECT_EQ((*all)[1].input_formats, zeta.input_formats);

  Printer dup;
  dup.name = "alpha";
  dup.formats = {"application/pdf"};
  // Names are unique: a second "alpha" is refused even though it would get an id of its own.
  EXPECT_FALSE(store_->AddPrinter(kCtx, dup));

  EXPECT_TRUE(store_->Printer(kCtx, "nope").error().Is(ErrNotFound));
  EXPECT_TRUE(store_->Pause(kCtx, "nope", true).error().Is(ErrNotFound));
  EXPECT_TRUE(store_->Pause(kCtx, alpha.id, true));
  // Pausing a paused printer succeeds. The change has no effect, and that must not be mistaken for
  // a printer that does not exist, which gives ErrNotFound.
  EXPECT_TRUE(store_->Pause(kCtx, alpha.id, true));
  EXPECT_TRUE(store_->Printer(kCtx, alpha.id)->paused);
}

// A settings type with a default for each field. Reading a stored {"port":25} over it must replace
// the port and leave the host and the TLS flag as they are here.
struct Defaults {
  std::string host = "mail.corp.example";
  int port = 587;
  bool tls = true;
  // `Self` is deduced, so one list of fields can serve a const object as well as one being filled.
  // A field not named here would take no part in decoding.
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("host", self.host);
    v("port", self.port);
    v("tls", self.tls);
  }
};

TEST_P(StoreTest, SettingsOverlayDefaultsAndAtomicWritesAllOrNothing) {
  Defaults d;
  // Nothing is stored under the key yet: the call succeeds and leaves the caller's values alone.
  ASSERT_TRUE(store_->Setting(kCtx, "smtp", &d));
  EXPECT_EQ(d.port, 587);
  // Stored as a bare object with one field, not as a Defaults, so the fields it lacks can be
  // watched keeping their values.
  ASSERT_TRUE(store_->SetSetting(kCtx, "smtp", base::Json{{"port", 25}}));
  ASSERT_TRUE(store_->Setting(kCtx, "smtp", &d));
  EXPECT_EQ(d.host, "mail.corp.example");
  EXPECT_EQ(d.port, 25);
  EXPECT_TRUE(d.tls);
  ASSERT_TRUE(store_->SetSetting(kCtx, "smtp", base::Json{{"port", 465}}));  // last writer wins
  ASSERT_TRUE(store_->Setting(kCtx, "smtp", &d));
  EXPECT_EQ(d.port, 465);

  auto bad = store_->SettingsAtomic(
      kCtx, {{"pin:a", base::Json{{"x", 1}}}, {"pin:b", base::Json{{"x", std::numeric_limits<double>::quiet_NaN()}}}});
  EXPECT_FALSE(bad);
  // JSON has no way to write NaN, so the second value fails. The map's order puts "pin:a" ahead of
  // it; finding no row at all shows that the good key was not kept on its own.
  EXPECT_EQ(Text("SELECT COUNT(*) FROM settings WHERE key LIKE 'pin:%'"), "0");
  ASSERT_TRUE(store_->SettingsAtomic(kCtx, {{"pin:a", base::Json{{"x", 1}}}, {"pin:b", base::Json{{"x", 2}}}}));
  EXPECT_EQ(Text("SELECT value FROM settings WHERE key='pin:b'"), R"({"x":2})");

  // A stored value of the wrong shape is the caller's error.
  ASSERT_TRUE(store_->SetSetting(kCtx, "smtp", base::Json{{"port", "many"}}));
  // Any JSON can be stored under a key. Whether it fits is found out when it is read into a type,
  // here text where `port` is a number.
  EXPECT_FALSE(store_->Setting(kCtx, "smtp", &d));
}

TEST_P(StoreTest, AccessRulesAndPreferences) {
  Printer p = Add("hall");
  auto rule = store_->Access(kCtx, p.id);
  ASSERT_TRUE(rule);
  // A printer without a stored rule is not public and names no users or groups, so a new printer
  // is closed until someone sets its access.
  EXPECT_FALSE(rule->is_public);
  EXPECT_TRUE(rule->users.empty() && rule->groups.empty());
  EXPECT_TRUE(store_->SetAccess(kCtx, "nope", true, {}, {}).error().Is(ErrNotFound));
  // The refused call must not leave a rule behind for an id that no printer has.
  EXPECT_EQ(Text("SELECT COUNT(*) FROM settings WHERE key LIKE 'access:%'"), "0");
  ASSERT_TRUE(store_->SetAccess(kCtx, p.id, true, {"ivan@corp.example"}, {"CN=Print,DC=corp"}));
  rule = store_->Access(kCtx, p.id);
  EXPECT_TRUE(rule->is_public);
  EXPECT_THAT(rule->groups, ElementsAre("CN=Print,DC=corp"));

  // No stored preferences read as empty options, not as an error.
  EXPECT_EQ(*store_->Preferences(kCtx, "ivan@corp.example", p.id), PrintOptions{});
  PrintOptions prefs{false, "iso_a4_210x297mm", "one-sided", "monochrome"};
  ASSERT_TRUE(store_->SetPreferences(kCtx, "ivan@corp.example", p.id, prefs));
  EXPECT_EQ(*store_->Preferences(kCtx, "ivan@corp.example", p.id), prefs);
  // The key joins user and printer, so one user's choices for two printers stay apart. Empty
  // fields and a false follow_me are left out of the stored text.
  EXPECT_EQ(Text("SELECT value FROM settings WHERE key=?", {"preferences:ivan@corp.example:" + p.id}),
            R"({"media":"iso_a4_210x297mm","sides":"one-sided","color":"monochrome"})");
}

// Intake.

TEST_P(StoreTest, DocumentLimitsLeaveNothingBehind) {
  Printer p = Add("hall");
  auto big = store_->SubmitOptions(kCtx, p.id, "u", "t", "application/pdf", PatternReader(kMaxDocumentBytes), {});
  // The limit is inclusive: exactly kMaxDocumentBytes is taken, and one byte more, just below, is
  // refused.
  ASSERT_TRUE(big) << big.error().message();
  EXPECT_EQ(big->size, kMaxDocumentBytes);
  EXPECT_EQ(std::filesystem::file_size(store_->Document(big->id)), static_cast<uintmax_t>(kMaxDocumentBytes));
  const auto spool = Spool();
  EXPECT_THAT(spool, ElementsAre(big->id + ".data"));

  auto over = store_->SubmitOptions(kCtx, p.id, "u", "t", "application/pdf", PatternReader(kMaxDocumentBytes + 1), {});
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Is(ErrTooLarge));
  EXPECT_EQ(over.error().message(), "document exceeds size limit");

  auto empty = store_->SubmitOptions(kCtx, p.id, "u", "t", "application/pdf", PatternReader(0), {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "empty document");

  const base::Error broken = base::Error::New("connection reset by peer");
  // Hands out up to 10 bytes on its first call and fails on the second, so the connection breaks
  // when part of the document has already been read. `mutable` lets the lambda remember that it
  // has sent.
  auto failing = [&, sent = false](void* buf, size_t n) mutable -> base::Result<size_t> {
    if (sent) return broken;
    sent = true;
    std::memset(buf, 'x', std::min<size_t>(n, 10));
    return std::min<size_t>(n, 10);
  };
  auto cut = store_->SubmitOptions(kCtx, p.id, "u", "t", "application/pdf", failing, {});
  ASSERT_FALSE(cut);
  // The reader's own error comes back through the intake and can still be recognised by its
  // caller.
  EXPECT_TRUE(cut.error().Is(broken));

  // Three intakes failed: one too large, one empty, one cut off. The spool, the jobs and the
  // history all still hold exactly what the first, accepted one left.
  EXPECT_EQ(Spool(), spool);
  EXPECT_EQ(Text("SELECT COUNT(*) FROM jobs"), "1");
  EXPECT_EQ(Text("SELECT COUNT(*) FROM events"), "1");
}

// After a failed disk write the store takes nothing more: intakes and state
// changes are refused, and the next open keeps the jobs committed before
// and sweeps what the refused intakes left in the spool.
TEST_P(StoreTest, AStoppedStoreRefusesWritesUntilReopened) {
  Printer p = Add("hall");
  const Job before = Submit(p);
  // Puts the database into the state a failed fsync leads to, without needing a disk that fails.
  store_->db().Stop(base::Error::New("fsync /data/spool/x: Input/output error"));
  // Asked twice because the refusal has to last: the second intake meets a store that has already
  // turned one away and must get the same error.
  for (int i = 0; i < 2; ++i) {
    auto refused = store_->SubmitOptions(kCtx, p.id, "u", "t", "application/pdf", PatternReader(10), {});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Is(database::ErrStopped)) << refused.error().message();
    EXPECT_EQ(refused.error().message(), "database stopped after a failed disk write");
  }
  Status canceled = store_->Cancel(kCtx, before.id);
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(canceled.error().Is(database::ErrStopped)) << canceled.error().message();
  // Stopping ends writes only. Users can still look at their jobs until the daemon is restarted.
  auto read = store_->Job(kCtx, before.id);  // reads go on
  ASSERT_TRUE(read) << read.error().message();

  Reopen();
  EXPECT_EQ(Text("SELECT COUNT(*) FROM jobs"), "1");
  EXPECT_EQ(State(before.id), "queued");
  EXPECT_THAT(Spool(), ElementsAre(before.id + ".data"));
  // Sweeping the spool is not enough: a mark left in this directory would stand for an intake that
  // is no longer running.
  EXPECT_TRUE(std::filesystem::is_empty(uploadsDir(store_->spool())));
  // The stop belonged to the old instance. A store opened anew takes intakes again.
  Submit(p);
}

TEST_P(StoreTest, IntakeRefusesUnknownPrintersAndFormats) {
  Printer direct = Add("direct", {"application/pdf"});
  Printer ppd = Add("ppd", {"application/pdf"}, "0123abcd");
  auto unknown = store_->SubmitOptions(kCtx, "nope", "u", "t", "application/pdf", PatternReader(5), {});
  EXPECT_TRUE(unknown.error().Is(ErrNotFound));
  // Raster is not in the printer's own formats. It is accepted because the PPD widens what the
  // printer takes in, while the same format is refused for `direct` below.
  auto raster = store_->SubmitOptions(kCtx, ppd.id, "u", "t", "image/pwg-raster", PatternReader(5), {});
  EXPECT_TRUE(raster) << raster.error().message();
  // Formats are compared exactly: other letter case or a trailing newline makes another format.
  // The message quotes the text, so the newline shows in it instead of breaking the line.
  for (const char* format : {"image/pwg-raster", "Application/PDF", "text/plain\n"}) {
    auto refused = store_->SubmitOptions(kCtx, direct.id, "u", "t", format, PatternReader(5), {});
    ASSERT_FALSE(refused) << format;
    EXPECT_EQ(refused.error().message(), "format " + base::Quote(format) + " is not configured for printer");
  }
  EXPECT_EQ(Spool().size(), 1u);
}

TEST_P(StoreTest, SubmittedJobReadsBackWithOptionsNumberAndEvent) {
  Printer p = Add("hall");
  PrintOptions follow{true, "iso_a4_210x297mm", "", ""};
  // Follow Me sends the job to held-release instead of queued, where it stays until its owner
  // releases it at a printer.
  Job held = Submit(p, "ivan@corp.example", 42, follow);
  EXPECT_EQ(held.state, "held-release");
  EXPECT_EQ(held.detail, "");
  EXPECT_EQ(held.created_at, held.updated_at);
  auto back = store_->Job(kCtx, held.id);
  ASSERT_TRUE(back);
  // Compared as JSON, which covers the job's serialised fields at once: what the intake returned
  // must be what a later read finds.
  EXPECT_EQ(base::ToJson(*back), base::ToJson(held));
  auto events = store_->Events(kCtx, held.id);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].state, "held-release");
  EXPECT_EQ((*events)[0].detail, "accepted");
  EXPECT_TRUE(store_->IPPNumber(kCtx, held.id));

  // The IPP intake gives the new job's number as the store keeps it, and a
  // printer removed after the request read it fails the intake.
  int64_t number = 0;
  auto by_ipp = store_->SubmitIPP(kCtx, p, "ivan@corp.example", "t", "application/pdf", PatternReader(5), {}, &number);
  ASSERT_TRUE(by_ipp) << by_ipp.error().message();
  EXPECT_EQ(number, store_->IPPNumber(kCtx, by_ipp->id).value_or(-1));
  // Consecutive numbers, although the two jobs came in by different methods: both intakes draw on
  // one sequence.
  EXPECT_EQ(number, *store_->IPPNumber(kCtx, held.id) + 1);
  Printer gone = Add("gone");
  // `gone` still describes the printer, as a request that read it earlier would. The intake must
  // notice that the row is missing rather than trust that copy.
  Exec("DELETE FROM printers WHERE id=?", {gone.id});
  number = 0;
  EXPECT_FALSE(store_->SubmitIPP(kCtx, gone, "ivan@corp.example", "t", "application/pdf", PatternReader(5), {}, &number));
  EXPECT_EQ(number, 0);
  EXPECT_EQ(Spool().size(), 2u);

  // A job without an options row reads with empty options; an unreadable
  // row fails the read.
  Exec("DELETE FROM job_options WHERE job_id=?", {held.id});
  // The join leaves the options NULL for such a job, and the query puts '{}' in their place, which
  // decodes to empty options.
  EXPECT_EQ(store_->Job(kCtx, held.id)->options, PrintOptions{});
  Exec("INSERT INTO job_options(job_id,options) VALUES(?,'{oops')", {held.id});
  EXPECT_EQ(store_->Job(kCtx, held.id).error().message(), "invalid persisted print options");
  // One unreadable row fails the whole list, not just the read of its own job. No job is shown
  // with options that are silently wrong.
  EXPECT_EQ(store_->Jobs(kCtx).error().message(), "invalid persisted print options");

  // The digest of each document as it streamed in; none for a job the
  // store does not know.
  auto sha256 = [](const std::string& data) {
    base::SHA256Stream digest;
    digest.Add(data);
    return digest.Hex();
  };
  EXPECT_EQ(store_->DocumentDigest(kCtx, held.id).value_or("?"), sha256(std::string(42, 'x')));
  EXPECT_EQ(store_->DocumentDigest(kCtx, by_ipp->id).value_or("?"), sha256(std::string(5, 'x')));
  // An unknown job has an empty digest and no error, unlike Job and Events below, which answer
  // ErrNotFound.
  EXPECT_EQ(store_->DocumentDigest(kCtx, "nope").value_or("?"), "");

  EXPECT_TRUE(store_->Job(kCtx, "nope").error().Is(ErrNotFound));
  EXPECT_TRUE(store_->Events(kCtx, "nope").error().Is(ErrNotFound));
}

TEST_P(StoreTest, JobListsNewestFirstAndPerOwner) {
  Printer p = Add("hall");
  Job a = Submit(p, "anna@corp.example");
  Job b = Submit(p, "boris@corp.example");
  Job c = Submit(p, "anna@corp.example");
  auto mine = store_->JobsFor(kCtx, "anna@corp.example", false);
  ASSERT_TRUE(mine);
  ASSERT_EQ(mine->size(), 2u);
  EXPECT_EQ((*mine)[0].id, c.id);
  EXPECT_EQ((*mine)[1].id, a.id);
  // Owners are compared exactly, so a different letter case is a different owner.
  EXPECT_TRUE(store_->JobsFor(kCtx, "Anna@corp.example", false)->empty());
  // With `all` set the owner argument has no effect, as a name that owns nothing shows.
  auto all = store_->JobsFor(kCtx, "whoever", true);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[1].id, b.id);

  // Lists stop at the 200 newest.
  {
    // Written directly and in one transaction, to be quick. Their dates in 2020 put all 200 behind
    // the three real jobs, and they get neither IPP numbers nor options.
    auto tx = store_->db().Begin();
    ASSERT_TRUE(tx);
    for (int i = 0; i < 200; ++i)
      ASSERT_TRUE(tx->Exec("INSERT INTO jobs(id,printer_id,owner,title,format,size,state,created_at,updated_at) "
                           "VALUES(?,?,'anna@corp.example','old','application/pdf',1,'submitted',?,?)",
                           {ID(), p.id, "2020-01-01T00:00:00Z", "2020-01-01T00:00:00Z"}));
    ASSERT_TRUE(tx->Commit());
  }
  auto newest = store_->Jobs(kCtx);
  // 203 jobs exist and 200 are listed; Anna has 202 and also gets 200. Boris's single job is found
  // below although 200 other rows lie around it.
  ASSERT_EQ(newest->size(), 200u);
  EXPECT_EQ(newest->front().id, c.id);
  EXPECT_EQ(store_->JobsFor(kCtx, "anna@corp.example", false)->size(), 200u);
  EXPECT_EQ(store_->JobsFor(kCtx, "boris@corp.example", false)->size(), 1u);

  // The same lists with IPP numbers beside each job; the rows written here
  // directly have none.
  for (bool every : {false, true}) {
    // Starts with a stray entry to show that the call replaces what the vector held. An appended
    // list would be one longer than the jobs and shifted against them.
    std::vector<int64_t> numbers = {-1};
    auto listed = store_->JobsFor(kCtx, "anna@corp.example", every, &numbers);
    ASSERT_TRUE(listed);
    auto plain = store_->JobsFor(kCtx, "anna@corp.example", every);
    ASSERT_EQ(listed->size(), plain->size());
    ASSERT_EQ(numbers.size(), listed->size());
    for (size_t i = 0; i < listed->size(); ++i) {
      const Job& job = (*listed)[i];
      EXPECT_EQ(job.id, (*plain)[i].id);
      EXPECT_EQ(job.created_at, (*plain)[i].created_at);
      auto number = store_->IPPNumber(kCtx, job.id);
      EXPECT_EQ(numbers[i], number ? *number : 0) << job.id;
    }
    // The newest job came through the intake and has a number. The last one listed is a row
    // written directly and has none, which the list shows as 0.
    EXPECT_NE(numbers[0], 0);
    EXPECT_EQ(numbers.back(), 0);
  }
}

// Pages of the job list reach every job, by state and owner: 450 jobs of
// one second (so the order needs the id beside the time), a failed one the
// oldest of all, read back in pages without a repeat or a gap.
TEST_P(StoreTest, JobPagesReachEveryJobByStateAndOwner) {
  Printer p = Add("hall");
  {
    auto tx = store_->db().Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec("INSERT INTO jobs(id,printer_id,owner,title,format,size,state,created_at,updated_at) "
                         "VALUES('oldest-failed',?,'anna@corp.example','x','application/pdf',1,'failed',?,?)",
                         {p.id, "2019-01-01T00:00:00.000000001Z", "2019-01-01T00:00:00.000000001Z"}));
    // Every third job is Boris's: 150, leaving Anna 300 and the failed one. Odd jobs are queued:
    // 225, of which 75 have an index divisible by 3 and so are Boris's. The expectations at the
    // end rest on these numbers.
    for (int i = 0; i < 450; ++i)
      ASSERT_TRUE(tx->Exec("INSERT INTO jobs(id,printer_id,owner,title,format,size,state,created_at,updated_at) "
                           "VALUES(?,?,?,'x','application/pdf',1,?,?,?)",
                           {ID(), p.id, i % 3 == 0 ? "boris@corp.example" : "anna@corp.example",
                            i % 2 == 0 ? "submitted" : "queued", "2020-01-01T00:00:00.000000001Z",
                            "2020-01-01T00:00:00.000000001Z"}));
    ASSERT_TRUE(tx->Commit());
  }
  // Follows the cursor from page to page and gathers the ids. The query is taken by value, so each
  // call starts at the newest job again. The limit of 100 pages ends the loop if a cursor fails to
  // move on; the longest walk here, 301 jobs by 7, needs 43.
  auto pages = [&](JobQuery query) {
    std::vector<std::string> ids;
    for (int page = 0; page < 100; ++page) {
      std::string next;
      auto jobs = store_->JobsPage(kCtx, query, &next);
      EXPECT_TRUE(jobs) << jobs.error().message();
      if (!jobs) break;
      EXPECT_LE(jobs->size(), static_cast<size_t>(query.limit));
      for (const Job& job : *jobs) {
        EXPECT_TRUE(query.all || job.owner == query.owner);
        // Looks at two states at most, which is as many as the queries below name.
        EXPECT_TRUE(query.states.empty() || job.state == query.states[0] ||
                    (query.states.size() > 1 && job.state == query.states[1]));
        ids.push_back(job.id);
      }
      if (next.empty()) break;
      // A page that is followed by another must be full. A short one would mean that rows were
      // filtered out after the limit had been applied.
      EXPECT_EQ(jobs->size(), static_cast<size_t>(query.limit)) << "a full page before the next";
      query.before = next;
    }
    return ids;
  };
  std::vector<std::string> every = pages(JobQuery{"", true, {}, "", 200});
  ASSERT_EQ(every.size(), 451u);
  EXPECT_EQ(std::set<std::string>(every.begin(), every.end()).size(), 451u) << "no job twice";
  EXPECT_EQ(every.back(), "oldest-failed");
  std::vector<std::string> sorted_desc = every;
  // The failed job is older than the rest and has an id of another form, so it is set aside. The
  // other 450 share one time; read backwards, their ids must rise.
  sorted_desc.pop_back();
  EXPECT_TRUE(std::is_sorted(sorted_desc.rbegin(), sorted_desc.rend())) << "ties in time go by id, newest first";

  EXPECT_EQ(pages(JobQuery{"", true, {"failed", "unknown"}, "", 200}), std::vector<std::string>{"oldest-failed"});
  // The smallest page size, where the single match fills the page.
  EXPECT_EQ(pages(JobQuery{"anna@corp.example", false, {"failed"}, "", 1}), std::vector<std::string>{"oldest-failed"});
  EXPECT_TRUE(pages(JobQuery{"boris@corp.example", false, {"failed"}, "", 200}).empty());
  EXPECT_EQ(pages(JobQuery{"anna@corp.example", false, {}, "", 7}).size(), 301u);
  EXPECT_EQ(pages(JobQuery{"boris@corp.example", false, {"queued"}, "", 200}).size(), 75u);
  // 225 jobs in pages of 33 are six full pages and one of 27, so the end comes in the middle of a
  // page. No job is in held-release, which adds nothing.
  EXPECT_EQ(pages(JobQuery{"", true, {"queued", "held-release"}, "", 33}).size(), 225u);

  std::string next;
  // One without a comma, one with an empty time, one with an empty id and one far longer than a
  // real cursor. Each has to be recognised before it reaches the query as a position.
  for (const std::string& bad : std::vector<std::string>{"nonsense", ",id", "2020-01-01T00:00:00Z,", std::string(300, 'x') + ",y"}) {
    EXPECT_TRUE(store_->JobsPage(kCtx, JobQuery{"", true, {}, bad, 200}, &next).error().Is(ErrInvalidCursor)) << bad;
  }
}

// The counts by owner and state.

// Each way a job comes in or changes its state moves its owner's counts
// with it, a restart's repair too.
TEST_P(StoreTest, CountsFollowEveryChangeOfState) {
  using std::chrono::milliseconds;
  Printer hall = Add("hall");
  Printer lab = Add("lab");
  const std::string anna = "anna@corp.example";
  const std::string boris = "boris@corp.example";
  const PrintOptions follow{true, "", "", ""};
  PoolTimings no_pause;
  // With no first pause, a job put back in the queue can be claimed again in the next step.
  no_pause.wait_first_pause = milliseconds(0);
  // A limit of zero makes a job fail at the second wait. The first one starts the clock and still
  // puts the job back.
  PoolTimings limited = no_pause;
  limited.wait_limit = milliseconds(0);
  const DeliveryResult away{"queued", "printer unreachable; waiting to send", ""};
  // Checks which job the claim took, since the steps depend on it. ASSERT leaves only the lambda,
  // which is why the loop over the steps asks HasFatalFailure.
  auto claim = [&](const Job& want) {
    auto claimed = store_->Claim(kCtx);
    ASSERT_TRUE(claimed) << claimed.error().message();
    ASSERT_EQ(claimed->id, want.id);
  };
  auto reserve = [&]() {
    auto job = store_->ReserveIPPOptions(kCtx, hall.id, anna, "t", "application/pdf", {});
    EXPECT_TRUE(job) << job.error().message();
    return job ? *job : Job{};
  };
  Job a1 = Submit(hall, anna);
  Job a2 = Submit(hall, anna);
  Job b1;  // comes once the hall's turns are over: the lab would take its turn first
  Job held_a = Submit(hall, anna, 10, follow);
  Job held_b = Submit(lab, boris, 10, follow);
  Job r1;
  // The steps run in this order on one store and build on each other: a step may rely on the
  // states and printer turns that earlier ones left. The counts are checked after each, so a wrong
  // one is blamed on the change that caused it.
  const std::vector<std::pair<std::string, std::function<void()>>> steps = {
      {"intake", [] {}},
      {"claim", [&] { claim(a1); }},
      {"delivered", [&] { ASSERT_TRUE(store_->Finish(kCtx, a1.id, {"submitted", "sent", "1"})); }},
      {"waits for its printer",
       [&] {
         claim(a2);
         ASSERT_TRUE(store_->Finish(kCtx, a2.id, away, no_pause));
       }},
      {"fails past its waits",
       [&] {
         claim(a2);
         ASSERT_TRUE(store_->Finish(kCtx, a2.id, away, limited));
         ASSERT_EQ(State(a2.id), "failed");
       }},
      {"unknown result",
       [&] {
         b1 = Submit(lab, boris);
         claim(b1);
         ASSERT_TRUE(store_->Finish(kCtx, b1.id, {"unknown", "lost", ""}));
       }},
      {"queued canceled", [&] { ASSERT_TRUE(store_->Cancel(kCtx, Submit(hall, anna).id)); }},
      {"held for a code canceled", [&] { ASSERT_TRUE(store_->CancelIPP(kCtx, held_b.id, boris)); }},
      {"claimed canceled",
       [&] {
         Job a4 = Submit(hall, anna);
         claim(a4);
         ASSERT_TRUE(store_->Cancel(kCtx, a4.id));
       }},
      {"released", [&] { ASSERT_TRUE(store_->ReleaseHeld(kCtx, held_a.id, lab.id, anna, {})); }},
      {"IPP document",
       [&] {
         r1 = reserve();
         ASSERT_TRUE(store_->SendIPP(kCtx, "application/pdf", PatternReader(10), r1));
       }},
      {"IPP document failed",
       [&] {
         auto failing = [](void*, size_t) -> base::Result<size_t> { return base::Error::New("client went away"); };
         ASSERT_FALSE(store_->SendIPP(kCtx, "application/pdf", failing, reserve()));
       }},
      {"IPP job without document aborted", [&] { ASSERT_TRUE(store_->AbortIPP(kCtx, reserve().id)); }},
      {"restart",
       [&] {
         // Two jobs are queued, this one at the lab and `r1` at the hall. The hall was served
         // last, by the canceled claim, so the lab's turn comes first. One job then has its
         // sending noted and the other has not, which takes the restart down both of its roads.
         claim(held_a);
         ASSERT_TRUE(store_->Sending(kCtx, held_a.id));
         claim(r1);
         Reopen();
         ASSERT_EQ(State(held_a.id), "unknown");
         ASSERT_EQ(State(r1.id), "queued");
       }},
  };
  for (const auto& [name, step] : steps) {
    step();
    if (HasFatalFailure()) return;
    ExpectCountsExact(name);
  }
  using Counts = std::map<std::string, int64_t>;
  // Anna's queued job is `r1`. Her three failures are the job that waited too long, the one whose
  // document broke off and the one without a document; the unknown one was being sent at the
  // restart. Her submitted and canceled jobs appear in no count.
  EXPECT_EQ(*store_->CountsFor(kCtx, anna, false),
            (Counts{{"queued", 1}, {"held-release", 0}, {"failed", 3}, {"unknown", 1}}));
  EXPECT_EQ(*store_->CountsFor(kCtx, boris, false),
            (Counts{{"queued", 0}, {"held-release", 0}, {"failed", 0}, {"unknown", 1}}));
  EXPECT_EQ(*store_->CountsFor(kCtx, "", true),
            (Counts{{"queued", 1}, {"held-release", 0}, {"failed", 3}, {"unknown", 2}}));
  // An owner without jobs gets the full set of keys with zeros, so callers need no check for a
  // missing state.
  EXPECT_EQ(*store_->CountsFor(kCtx, "nobody@corp.example", false),
            (Counts{{"queued", 0}, {"held-release", 0}, {"failed", 0}, {"unknown", 0}}));
}

// A store from before the counts, or one whose jobs were written by other
// means, is counted from its jobs at open.
TEST_P(StoreTest, OpenCountsTheJobsOfAStoreWithoutOrAwayFromItsCounts) {
  Printer p = Add("hall");
  for (int i = 0; i < 3; ++i) Submit(p, "anna@corp.example");
  Submit(p, "boris@corp.example", 10, PrintOptions{true, "", "", ""});
  // Three ways to be wrong, one after another on the same store: no table, a table that is five
  // too high throughout, and jobs changed without their counts. The open must cure each by
  // counting again, not by adding to what it finds.
  for (const std::string change : {"DROP TABLE job_counts", "UPDATE job_counts SET jobs=jobs+5",
                                   "UPDATE jobs SET state='failed' WHERE owner='anna@corp.example'"}) {
    Exec(change);
    Reopen();
    ExpectCountsExact(change);
  }
  EXPECT_EQ((*store_->CountsFor(kCtx, "", true))["failed"], 3);
}

// Intakes, claims, results, cancels and releases from several threads at
// once, of owners they share: every one ends as it would alone (no
// transaction waits forever for another's counts) and the counts are those
// of the jobs.
TEST_P(StoreTest, CountsStayExactUnderConcurrentIntakesAndChanges) {
  std::vector<Printer> printers = {Add("hall"), Add("lab"), Add("desk")};
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> jobs;  // id, owner
  std::vector<std::pair<std::string, std::string>> held;
  const DeliveryResult results[] = {{"submitted", "sent", "1"},
                                    {"failed", "refused", ""},
                                    {"unknown", "lost", ""},
                                    {"queued", "printer busy; waiting to send", ""}};
  PoolTimings no_pause;
  no_pause.wait_first_pause = std::chrono::milliseconds(0);
  std::atomic<int> done{0};
  // A job may be canceled, released or finished by another thread between being picked and being
  // changed, so a conflict or nothing found is a proper ending. Other errors, such as a deadlock
  // the database broke up, fail the test.
  auto expectSettled = [](const base::Status& st, const std::string& what) {
    EXPECT_TRUE(st || st.error().Is(ErrConflict) || st.error().Is(ErrNotFound))
        << what << ": " << st.error().message();
  };
  auto worker = [&](int t) {
    // Six threads share three owners, so threads 0 and 3 change the counts of the same owner, as
    // do 1 and 4, and 2 and 5. That is where transactions meet on the same count rows.
    const std::string owner = "user" + std::to_string(t % 3) + "@corp.example";
    for (int i = 0; i < 30; ++i) {
      const int pick = t * 31 + i * 7;
      switch (i % 5) {
        case 0:
        case 1: {
          const bool follow = i % 5 == 1;
          auto job = store_->SubmitOptions(kCtx, printers[pick % 3].id, owner, "t", "application/pdf",
                                           PatternReader(10), PrintOptions{follow, "", "", ""});
          ASSERT_TRUE(job) << job.error().message();
          std::lock_guard lock(mu);
          (follow ? held : jobs).emplace_back(job->id, owner);
          break;
        }
        case 2: {
          auto claimed = store_->Claim(kCtx);
          if (!claimed) {
            expectSettled(claimed.error(), "claim");
            break;
          }
          // Between the claim and this call another thread may have canceled the job, since its
          // sending was never noted. Finish then reports a conflict and leaves the counts to the
          // cancel.
          expectSettled(store_->Finish(kCtx, claimed->id, results[pick % 4], no_pause), "finish");
          break;
        }
        case 3: {
          std::string id;
          {
            // The lock covers picking an id and is released before the store is called; held
            // longer, it would line the threads up and hide what the test is after. Ids stay in
            // the list, so several threads may pick the same job.
            std::lock_guard lock(mu);
            if (!jobs.empty()) id = jobs[pick % jobs.size()].first;
          }
          if (!id.empty()) expectSettled(store_->Cancel(kCtx, id), "cancel");
          break;
        }
        default: {
          std::pair<std::string, std::string> job;
          {
            std::lock_guard lock(mu);
            if (!held.empty()) job = held[pick % held.size()];
          }
          if (!job.first.empty())
            expectSettled(store_->ReleaseHeld(kCtx, job.first, printers[pick % 3].id, job.second, {}), "release");
          break;
        }
      }
    }
    // A worker that stops at an ASSERT never gets here. The count of six below shows that all
    // threads went through their thirty rounds.
    done++;
  };
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 6; ++t) threads.emplace_back(worker, t);
  }
  ASSERT_EQ(done.load(), 6);
  ExpectCountsExact("after the threads");
  // Some of each happened.
  auto all = CountedJobs("", true);
  EXPECT_GT(all["queued"] + all["held-release"], 0);
  EXPECT_GT(all["failed"] + all["unknown"], 0);
}

// State changes.

TEST_P(StoreTest, CancelTextsFollowTheStateTheJobIsIn) {
  Printer p = Add("hall");
  Job queued = Submit(p);
  Job follow = Submit(p, "ivan@corp.example", 10, PrintOptions{true, "", "", ""});
  auto held = store_->ReserveIPPOptions(kCtx, p.id, "ivan@corp.example", "t", "application/pdf", {});
  ASSERT_TRUE(held);
  // Whoever asks is named: the owner, or else an administrator.
  struct Case {
    std::string id;
    std::string requester;
    std::string detail;
  } cases[] = {{queued.id, "admin", "canceled by administrator"},
               {follow.id, "ivan@corp.example", "canceled by owner"},
               {held->id, "ivan@corp.example", "canceled by owner"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(store_->CancelIPP(kCtx, c.id, c.requester)) << c.detail;
    auto job = store_->Job(kCtx, c.id);
    EXPECT_EQ(job->state, "canceled");
    EXPECT_EQ(job->detail, c.detail);
    EXPECT_EQ(LastEvent(c.id).detail, c.detail);
    // Canceled is final.
    EXPECT_TRUE(store_->CancelIPP(kCtx, c.id, c.requester).error().Is(ErrConflict));
  }
  // A claimed job that has sent nothing yet may go; its delivery then has
  // nothing to note or to record.
  Job claimed_first = Submit(p);
  // The hall's queue is empty but for this job, since the earlier three are canceled.
  ASSERT_EQ(store_->Claim(kCtx)->id, claimed_first.id);
  ASSERT_TRUE(store_->CancelIPP(kCtx, claimed_first.id, "ivan@corp.example"));
  EXPECT_TRUE(store_->Sending(kCtx, claimed_first.id).error().Is(ErrConflict));
  // The delivery's result comes too late and is refused, so "submitted" cannot overwrite the
  // cancel the user was told of.
  EXPECT_TRUE(store_->Finish(kCtx, claimed_first.id, {"submitted", "", ""}).error().Is(ErrConflict));
  EXPECT_EQ(State(claimed_first.id), "canceled");
  // Once its sending has begun it can no longer be canceled.
  Job busy = Submit(p);
  auto claimed = store_->Claim(kCtx);
  ASSERT_TRUE(claimed);
  ASSERT_EQ(claimed->id, busy.id);
  ASSERT_TRUE(store_->Sending(kCtx, busy.id));
  EXPECT_EQ(LastEvent(busy.id).detail, "sending document");
  // Taken after the sending was noted, so the comparison below shows that neither refused cancel
  // left a line in the history.
  auto events = store_->Events(kCtx, busy.id)->size();
  EXPECT_TRUE(store_->CancelIPP(kCtx, busy.id, "ivan@corp.example").error().Is(ErrConflict));
  EXPECT_TRUE(store_->Cancel(kCtx, busy.id).error().Is(ErrConflict));
  EXPECT_EQ(store_->Events(kCtx, busy.id)->size(), events) << "a refused change writes nothing";
  EXPECT_TRUE(store_->CancelIPP(kCtx, "nope", "admin").error().Is(ErrNotFound));
  EXPECT_TRUE(store_->Cancel(kCtx, "nope").error().Is(ErrNotFound));
  EXPECT_TRUE(store_->Finish(kCtx, "nope", {"submitted", "", ""}).error().Is(ErrNotFound));
  // A queued result takes another path through Finish than a final one and has to give the same
  // answer for an unknown job.
  EXPECT_TRUE(store_->Finish(kCtx, "nope", {"queued", "printer busy; waiting to send", ""}).error().Is(ErrNotFound));
}

// A job that sent nothing to its printer goes back to the queue: it keeps
// its printer's later jobs behind it until its pause is over, leaves the
// other printers alone, is noted once for each reason, can be canceled,
// and fails once its waits have lasted the limit.
TEST_P(StoreTest, AWaitingJobHoldsItsPrinterInOrderUntilItsPauseIsOver) {
  Printer hall = Add("hall");
  Printer lab = Add("lab");
  Job first = Submit(hall);
  Job second = Submit(hall);
  Job other = Submit(lab);
  const DeliveryResult busy{"queued", "printer busy; waiting to send", ""};
  const DeliveryResult away{"queued", "printer unreachable; waiting to send", ""};
  // An hour is far longer than the test runs: the pause cannot end by itself, so a job that stays
  // behind does so because of it.
  PoolTimings long_pause;
  long_pause.wait_first_pause = std::chrono::hours(1);
  PoolTimings no_pause;
  no_pause.wait_first_pause = std::chrono::milliseconds(0);

  ASSERT_EQ(store_->Claim(kCtx)->id, first.id);
  ASSERT_TRUE(store_->Finish(kCtx, first.id, busy, long_pause));
  auto waiting = store_->Job(kCtx, first.id);
  EXPECT_EQ(waiting->state, "queued");
  EXPECT_EQ(waiting->detail, "printer busy; waiting to send");
  // The lab's job goes; the hall's second stays behind the first.
  ASSERT_EQ(store_->Claim(kCtx)->id, other.id);
  // Hall's oldest job is paused and keeps the second behind it, and the lab has a job in
  // processing.
  EXPECT_TRUE(store_->Claim(kCtx).error().Is(ErrNotFound));

  // Paused no longer, it is claimed again (before the second), and its
  // waits are noted once per reason.
  ASSERT_TRUE(store_->Finish(kCtx, first.id, busy, no_pause).error().Is(ErrConflict)) << "queued, not processing";
  // Ends the pause by clearing its end in the table, in place of an hour's wait. As text the empty
  // value is before any stored time.
  Exec("UPDATE job_delivery SET not_before='' WHERE job_id=?", {first.id});
  // The busy reason was already noted by the first wait, so the two busy rounds add nothing and
  // the unreachable one adds a single event.
  for (const DeliveryResult* result : {&busy, &busy, &away}) {
    auto claimed = store_->Claim(kCtx);
    ASSERT_TRUE(claimed) << claimed.error().message();
    ASSERT_EQ(claimed->id, first.id);
    ASSERT_TRUE(store_->Finish(kCtx, first.id, *result, no_pause));
  }
  ASSERT_EQ(store_->Claim(kCtx)->id, first.id);
  ASSERT_TRUE(store_->Finish(kCtx, first.id, {"submitted", "sent", "7"}));
  ASSERT_EQ(store_->Claim(kCtx)->id, second.id);
  std::vector<std::pair<std::string, std::string>> road;
  auto events = store_->Events(kCtx, first.id);
  ASSERT_TRUE(events);
  for (const auto& e : *events) road.emplace_back(e.state, e.detail);
  // Five claims and four waits leave five events: "delivery started" is there once, and so is each
  // reason. A job that waits for hours therefore does not fill its history.
  EXPECT_EQ(road, (std::vector<std::pair<std::string, std::string>>{{"queued", "accepted"},
                                                                    {"processing", "delivery started"},
                                                                    {"queued", "printer busy; waiting to send"},
                                                                    {"queued", "printer unreachable; waiting to send"},
                                                                    {"submitted", "sent"}}));

  // A waiting job is canceled like any queued one, and is claimed no more.
  ASSERT_TRUE(store_->Finish(kCtx, second.id, away, no_pause));
  ASSERT_TRUE(store_->CancelIPP(kCtx, second.id, "ivan@corp.example"));
  EXPECT_EQ(store_->Job(kCtx, second.id)->detail, "canceled by owner");
  EXPECT_TRUE(store_->Claim(kCtx).error().Is(ErrNotFound));

  // Waits past the limit fail the job.
  Job patient = Submit(hall);
  PoolTimings limited = no_pause;
  limited.wait_limit = std::chrono::milliseconds(0);
  ASSERT_EQ(store_->Claim(kCtx)->id, patient.id);
  // The limit is zero, yet this first wait still puts the job back: the time counts from here. The
  // second wait, below, finds the limit reached and fails the job.
  ASSERT_TRUE(store_->Finish(kCtx, patient.id, away, limited));
  ASSERT_EQ(store_->Claim(kCtx)->id, patient.id);
  ASSERT_TRUE(store_->Finish(kCtx, patient.id, away, limited));
  auto failed = store_->Job(kCtx, patient.id);
  EXPECT_EQ(failed->state, "failed");
  EXPECT_EQ(failed->detail, "printer unavailable for too long; document not sent");
}

// Of cancels racing a delivery's claim and start of sending exactly one
// wins: a cancel, or the sending; the others are told so and write nothing.
TEST_P(StoreTest, RacingChangesFromOneStateHaveOneWinner) {
  Printer p = Add("hall");
  Job job = Submit(p);
  // `won` counts changes that took effect, `sent` those that were the start of a sending. Both are
  // read after the threads have been joined at the end of the block.
  std::atomic<int> won{0}, sent{0};
  {
    std::vector<std::jthread> racers;
    for (int i = 0; i < 8; ++i) {
      racers.emplace_back([&, i] {
        base::Status st;
        // Four threads cancel and four try to claim and then send. There is one job, so at most
        // one claim gets it, and its Sending still races the cancels.
        if (i % 2) {
          st = store_->Cancel(kCtx, job.id);
        } else if (auto claimed = store_->Claim(kCtx); !claimed) {
          // The claimers that come too late find no queued job. That is neither a win nor a
          // conflict, so they leave without being counted.
          if (claimed.error().Is(ErrNotFound)) return;  // nothing left to claim
          st = claimed.error();
        } else {
          st = store_->Sending(kCtx, job.id);
          if (st) sent++;
        }
        if (st) {
          won++;
        } else {
          EXPECT_TRUE(st.error().Is(ErrConflict)) << st.error().message();
        }
      });
    }
  }
  EXPECT_EQ(won.load(), 1);
  Event last = LastEvent(job.id);
  // The winner's text must be the last in the history: a loser that wrote an event before being
  // turned away would show here.
  EXPECT_EQ(last.detail, sent.load() ? "sending document" : "canceled by administrator");
  EXPECT_EQ(State(job.id), sent.load() ? "processing" : "canceled");
}

// Intakes waiting together are committed in one transaction; the rows of
// one whose statements fail are left out, and the others' kept.
TEST_P(StoreTest, IntakeBatchKeepsEachIntakesOwnOutcome) {
  // A batch queue of the test's own on the store's database, so no other intake takes part. Rows
  // in `settings` with the value 'x' stand in for a job's rows.
  IntakeBatches batches(store_->db(), store_->spool());
  auto insert = [](const std::string& key) {
    return [key](database::Tx& tx, const base::Context& ctx) -> base::Status {
      ZV_TRY(tx.ExecContext(ctx, "INSERT INTO settings(key,value) VALUES(?,'x')", {key}));
      return base::Ok();
    };
  };
  const std::vector<IntakeBatches::Write> writes = {
      insert("ok-1"),
      [&](database::Tx& tx, const base::Context& ctx) -> base::Status {  // writes, then fails
        // The insert succeeds before the refusal, so leaving "undone" out takes a rollback to this
        // intake's savepoint, not just skipping it.
        ZV_TRY(insert("undone")(tx, ctx));
        return base::Error::New("refused");
      },
      [](database::Tx& tx, const base::Context& ctx) -> base::Status {  // a statement the database refuses
        // PostgreSQL refuses all further statements of a transaction after one has failed, until
        // it is rolled back to a savepoint. The last write can succeed only if that has been done.
        ZV_TRY(tx.ExecContext(ctx, "INSERT INTO settings(key,value) VALUES(NULL,NULL)"));
        return base::Ok();
      },
      insert("ok-2"),
  };
  std::vector<IntakeBatches::Outcome> outcomes(writes.size());
  IntakeBatches::Outcome first;
  std::atomic<bool> leading{false};
  {
    // The first batch holds the first intake until the others wait, so
    // they make the next batch together.
    std::jthread lead([&] {
      first = batches.Commit(kCtx, [&](database::Tx& tx, const base::Context& ctx) -> base::Status {
        // Set from inside the write, when the first batch has been taken and is open. Intakes that
        // join from now on cannot be part of it.
        leading = true;
        while (batches.Waiting() < writes.size()) std::this_thread::yield();
        return insert("lead")(tx, ctx);
      });
    });
    while (!leading) std::this_thread::yield();
    // Started once the first batch is being written. Each thread fills its own element of
    // `outcomes`, which needs no lock, and the end of the block joins them.
    std::vector<std::jthread> others;
    for (size_t i = 0; i < writes.size(); ++i)
      others.emplace_back([&, i] { outcomes[i] = batches.Commit(kCtx, writes[i]); });
  }
  EXPECT_TRUE(first.wrote && first.committed);
  for (size_t i : {0, 3}) EXPECT_TRUE(outcomes[i].wrote && outcomes[i].committed) << i;
  for (size_t i : {1, 2}) EXPECT_FALSE(outcomes[i].wrote) << i;
  EXPECT_EQ(outcomes[1].wrote.error().message(), "refused");
  for (const char* key : {"lead", "ok-1", "ok-2"}) EXPECT_EQ(Text("SELECT key FROM settings WHERE key=?", {key}), key);
  // Three rows carry the value: the leading intake's and the two good ones.
  EXPECT_EQ(Text("SELECT CAST(COUNT(*) AS TEXT) FROM settings WHERE value='x'"), "3");
}

// A batch takes the intakes whose documents have synced and never waits
// for one still syncing: that one is written only once it has synced, by a
// later batch. One whose sync failed leaves at once with that failure.
TEST_P(StoreTest, IntakeBatchTakesOnlySyncedDocumentsAndNeverWaitsForOne) {
  IntakeBatches batches(store_->db(), store_->spool());
  std::map<std::string, int> writes;  // how often each intake's rows were written
  std::mutex mu;
  auto insert = [&](const std::string& key) -> IntakeBatches::Write {
    // Counts the attempt before the insert, so the test can tell rows that were never written from
    // rows that were written and rolled back.
    return [&, key](database::Tx& tx, const base::Context& ctx) -> base::Status {
      {
        std::lock_guard lock(mu);
        ++writes[key];
      }
      ZV_TRY(tx.ExecContext(ctx, "INSERT INTO settings(key,value) VALUES(?,'x')", {key}));
      return base::Ok();
    };
  };
  auto keys = [&] {
    std::vector<std::string> out;
    auto rows = store_->db().QueryContext(kCtx, "SELECT key FROM settings WHERE value='x' ORDER BY key");
    EXPECT_TRUE(rows);
    while (rows && rows->Next()) EXPECT_TRUE(rows->Scan(&out.emplace_back()));
    return out;
  };
  // An intake takes its write by reference and keeps a pointer to it, so these have to be named
  // variables that outlive the intakes below.
  const IntakeBatches::Write slow_rows = insert("slow"), failing_rows = insert("failing"),
                             first_rows = insert("first"), second_rows = insert("second");
  // Joined, with its document not yet reported: it stays among the waiting ones while the batches
  // below form.
  IntakeBatches::Intake slow(batches, kCtx, slow_rows);
  IntakeBatches::Intake failing(batches, kCtx, failing_rows);
  const IntakeBatches::Outcome failing_end = failing.Commit(base::Error::New("disk gone"));
  ASSERT_FALSE(failing_end.wrote);
  EXPECT_EQ(failing_end.wrote.error().message(), "disk gone");
  // Neither batch waits for the slow one, which reports only after them.
  for (const IntakeBatches::Write* rows : {&first_rows, &second_rows}) {
    // Runs on the thread that will report the slow intake later. A batch that waited for the slow
    // one would never end, and the test would hang here.
    const IntakeBatches::Outcome end = batches.Commit(kCtx, *rows);
    EXPECT_TRUE(end.wrote && end.committed);
  }
  EXPECT_EQ(writes["slow"], 0);
  EXPECT_EQ(keys(), (std::vector<std::string>{"first", "second"}));
  // The slow intake's turn comes once its document is reported. Its rows must be written exactly
  // once, with none of the earlier batches having tried them.
  const IntakeBatches::Outcome slow_end = slow.Commit(base::Ok());
  EXPECT_TRUE(slow_end.wrote && slow_end.committed);
  EXPECT_EQ(writes["slow"], 1);
  EXPECT_EQ(writes["failing"], 0);
  EXPECT_EQ(keys(), (std::vector<std::string>{"first", "second", "slow"}));
}

// However the intakes interleave, each returns committed only after a sync
// of each directory that began once it had joined (its names made) and
// ended before it returned: a batch spares those syncs only for intakes
// whose names a sync begun after them has made durable already.
TEST_P(StoreTest, EveryIntakeCommitsAfterSyncsOfBothDirectoriesBegunAfterItJoined) {
  // Ticks instead of times: each step takes the next number, so no two events are equal and their
  // order across the threads is certain.
  std::atomic<int64_t> clock{0};
  struct Sync {
    std::string dir;
    int64_t began, ended;
  };
  std::mutex mu;
  std::vector<Sync> syncs;
  IntakeBatches batches(store_->db(), store_->spool(), [&](const std::string& dir) -> base::Status {
    // One tick before the real sync and one after it, so the recorded span encloses the sync. That
    // the span ended before an intake returned then means that the sync did.
    const int64_t began = ++clock;
    base::Status st = base::SyncDir(dir);
    const int64_t ended = ++clock;
    std::lock_guard lock(mu);
    syncs.push_back({dir, began, ended});
    return st;
  });
  struct Seen {
    int64_t joined = 0, returned = 0;
    bool committed = false;
  };
  constexpr int kThreads = 8, kEach = 30;
  // One slot for each of the 240 intakes, made in advance: thread `k` writes slots k*30 to
  // k*30+29, so the vector never grows and needs no lock.
  std::vector<Seen> seen(kThreads * kEach);
  {
    std::vector<std::jthread> threads;
    for (int k = 0; k < kThreads; ++k) {
      threads.emplace_back([&, k] {
        for (int i = 0; i < kEach; ++i) {
          Seen& s = seen[k * kEach + i];
          const std::string key = "i" + std::to_string(k * kEach + i);
          const IntakeBatches::Write write = [&key](database::Tx& tx, const base::Context& ctx) -> base::Status {
            ZV_TRY(tx.ExecContext(ctx, "INSERT INTO settings(key,value) VALUES(?,'x')", {key}));
            return base::Ok();
          };
          // Taken just before the intake joins. A sync with a higher starting tick began after
          // this point and is what the check below looks for.
          s.joined = ++clock;
          IntakeBatches::Intake intake(batches, kCtx, write);
          // Documents that take their own time to sync, so that some
          // report while a batch's directories sync and some after.
          for (int y = 0; y < (k * 7 + i * 3) % 5 * 200; ++y) std::this_thread::yield();
          const IntakeBatches::Outcome end = intake.Commit(base::Ok());
          s.returned = ++clock;
          s.committed = end.wrote && end.committed;
        }
      });
    }
  }
  for (size_t n = 0; n < seen.size(); ++n) {
    ASSERT_TRUE(seen[n].committed) << n;
    // Both are needed: the spool holds the document's lasting name, and the other directory holds
    // the mark by which the next open finds an unfinished intake.
    for (const std::string& dir : {store_->spool(), uploadsDir(store_->spool())}) {
      EXPECT_TRUE(std::any_of(syncs.begin(), syncs.end(), [&](const Sync& sync) {
        return sync.dir == dir && sync.began > seen[n].joined && sync.ended < seen[n].returned;
      })) << "intake " << n << " returned without a sync of " << dir << " begun after it joined";
    }
  }
  // The syncs are shared: far fewer rounds than intakes.
  EXPECT_LT(syncs.size(), 2 * seen.size());
}

// A Create-Job's job whose document was refused records why (for one too
// large, see FailedSendDocumentFailsTheJobAndLeavesNoFile); one whose
// document was lost on the way says that nothing is known of it.
TEST_P(StoreTest, AFailedSendDocumentRecordsItsReason) {
  Printer p = Add("hall");
  // The error carries its own message and ErrDocumentRefused as its cause. The cause decides that
  // the job is marked as refused, and the message becomes the reason.
  auto refusing = [](void*, size_t) -> base::Result<size_t> {
    return base::Error::WithCause("the document is not plain text throughout", ErrDocumentRefused);
  };
  // A plain error says nothing about the document itself, so the job gets the general text and the
  // reader's message is not shown in it.
  auto gone = [](void*, size_t) -> base::Result<size_t> { return base::Error::New("client went away"); };
  const struct {
    std::string name;
    Reader document;
    std::string detail;
  } cases[] = {
      {"empty", PatternReader(0), "IPP document refused: empty document"},
      {"refused by its reader", refusing, "IPP document refused: the document is not plain text throughout"},
      {"lost", gone, "IPP document receive failed; verify before retrying"},
  };
  for (const auto& c : cases) {
    auto reserved = store_->ReserveIPPOptions(kCtx, p.id, "ivan@corp.example", "scan", "application/pdf", {});
    ASSERT_TRUE(reserved);
    EXPECT_FALSE(store_->SendIPP(kCtx, "application/pdf", c.document, *reserved)) << c.name;
    auto job = store_->Job(kCtx, reserved->id);
    EXPECT_EQ(job->state, "failed") << c.name;
    EXPECT_EQ(job->detail, c.detail) << c.name;
  }
  auto refused = store_->ReserveIPPOptions(kCtx, p.id, "ivan@corp.example", "scan", "application/octet-stream", {});
  ASSERT_TRUE(refused);
  // Here no byte is received: the job goes from held to failed directly. A second refusal finds it
  // no longer held, so the first reason stands.
  ASSERT_TRUE(store_->RefuseIPP(kCtx, refused->id, "the document is text/plain"));
  EXPECT_EQ(store_->Job(kCtx, refused->id)->detail, "IPP document refused: the document is text/plain");
  EXPECT_TRUE(store_->RefuseIPP(kCtx, refused->id, "again").error().Is(ErrConflict));
}

TEST_P(StoreTest, SendDocumentOnceThenConflict) {
  Printer p = Add("hall");
  auto reserved = store_->ReserveIPPOptions(kCtx, p.id, "ivan@corp.example", "scan", "application/pdf",
                                            PrintOptions{false, "iso_a4_210x297mm", "", ""});
  ASSERT_TRUE(reserved);
  EXPECT_EQ(reserved->state, "held");
  EXPECT_EQ(reserved->size, 0);
  auto number = store_->IPPNumber(kCtx, reserved->id);
  ASSERT_TRUE(number);
  // Looked up by number, the way an IPP client names the job whose document it sends.
  auto found = store_->IPPJob(kCtx, *number);
  ASSERT_TRUE(found);

  auto sent = store_->SendIPP(kCtx, "application/pdf", PatternReader(321, 'a'), *found);
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(sent->id, reserved->id);
  EXPECT_EQ(sent->state, "queued");
  EXPECT_EQ(sent->size, 321);
  EXPECT_EQ(sent->created_at, reserved->created_at);
  EXPECT_EQ(sent->options.media, "iso_a4_210x297mm");
  EXPECT_EQ(store_->Job(kCtx, reserved->id)->created_at, reserved->created_at);

  // `found` is the copy read before the first document and still says held. The refusal therefore
  // comes from the state in the database, not from what the caller passes in.
  auto again = store_->SendIPP(kCtx, "application/pdf", PatternReader(999, 'b'), *found);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrConflict));
  EXPECT_EQ(store_->Job(kCtx, reserved->id)->size, 321);
  // The second document of 999 bytes must not have touched the file of the first: its name belongs
  // to the job and is already in use.
  EXPECT_EQ(std::filesystem::file_size(store_->Document(reserved->id)), 321u);

  auto events = store_->Events(kCtx, reserved->id);
  ASSERT_EQ(events->size(), 3u);
  // The history shows the whole road: made, receiving, accepted. The refused second document added
  // nothing to it.
  EXPECT_EQ((*events)[0].detail, "IPP job created; waiting for document");
  EXPECT_EQ((*events)[1].state, "receiving");
  EXPECT_EQ((*events)[1].detail, "receiving IPP document");
  EXPECT_EQ((*events)[2].detail, "accepted");

  EXPECT_TRUE(store_->IPPJob(kCtx, 0).error().Is(ErrNotFound));
  EXPECT_TRUE(store_->IPPJob(kCtx, *number + 1000).error().Is(ErrNotFound));
  EXPECT_FALSE(store_->IPPNumber(kCtx, "nope"));
}

// Create-Job jobs whose document is late fail, in batches, from the index;
// a job held for a personal code, one whose document came and one still in
// its time are left alone. The pool runs the same sweep on its own.
TEST_P(StoreTest, CreateJobsWithoutDocumentFailOnceTheirTimeIsOver) {
  Printer p = Add("hall");
  // One moment for the whole set-up and for the sweep, so that the cases on either side of the
  // limit are exact however long the test takes.
  const base::SysTime t = base::Now();
  auto reserve = [&] {
    auto job = store_->ReserveIPPOptions(kCtx, p.id, "ivan@corp.example", "t", "application/pdf", {});
    EXPECT_TRUE(job) << job.error().message();
    return job ? job->id : "";
  };
  // Moves the creation time back in the table, in the same text form the store writes, since the
  // sweep compares these texts.
  auto made_at = [&](const std::string& id, base::SysTime at) {
    Exec("UPDATE jobs SET created_at=? WHERE id=?", {stamp(at), id});
  };
  // More late jobs than one batch takes.
  std::vector<std::string> late;
  for (int i = 0; i < 103; ++i) late.push_back(reserve());
  // The first of them is exactly five minutes old, the next a second more, and so on. With all 103
  // expected to fail, the limit itself already counts as late.
  for (size_t i = 0; i < late.size(); ++i) made_at(late[i], t - kIPPDocumentWait - std::chrono::seconds(i));
  const std::string recent = reserve();
  // One second short of the limit, and so not to be touched yet.
  made_at(recent, t - kIPPDocumentWait + std::chrono::seconds(1));
  const std::string sent = reserve();
  auto found = store_->Job(kCtx, sent);
  ASSERT_TRUE(store_->SendIPP(kCtx, "application/pdf", PatternReader(10), *found));
  // An hour old, but its document came and it is queued: age alone does not fail a job.
  made_at(sent, t - std::chrono::hours(1));
  const std::string follow_me = Submit(p, "ivan@corp.example", 10, PrintOptions{true, "", "", ""}).id;
  made_at(follow_me, t - std::chrono::hours(1));

  auto aborted = store_->AbortIPPWaits(kCtx, t);
  ASSERT_TRUE(aborted) << aborted.error().message();
  EXPECT_EQ(*aborted, static_cast<int64_t>(late.size()));
  for (const std::string& id : late) {
    auto job = store_->Job(kCtx, id);
    ASSERT_EQ(job->state, "failed") << id;
    EXPECT_EQ(job->detail, "no document within 5 minutes of Create-Job");
    EXPECT_EQ(LastEvent(id).state, "failed");
    EXPECT_EQ(LastEvent(id).detail, "no document within 5 minutes of Create-Job");
  }
  EXPECT_EQ(State(recent), "held");
  EXPECT_EQ(State(sent), "queued");
  EXPECT_EQ(State(follow_me), "held-release");
  // The sweep changes held jobs only, so a second run at the same moment finds none of those it
  // has already failed.
  EXPECT_EQ(*store_->AbortIPPWaits(kCtx, t), 0) << "each job fails once";
  EXPECT_TRUE(store_->AbortIPP(kCtx, late[0]).error().Is(ErrConflict));

  // The pool's sweep finds the last one once its time is over.
  made_at(recent, base::Now() - kIPPDocumentWait);
  PoolTimings timings{std::chrono::milliseconds(5)};
  // The sweep's own interval, far shorter than the default of 5 seconds. The delivery function
  // given to Run plays no part in it; it serves the queued job.
  timings.ipp_sweep = std::chrono::milliseconds(10);
  auto [claim_ctx, stop_claims] = base::WithCancel(Background());
  std::jthread pool([&, claim_ctx = claim_ctx] {
    store_->Run(claim_ctx, Background(), 1, [](const base::Context&, const Printer&, const Job&, const std::string&) {
      return DeliveryResult{"submitted", "sent", ""};
    }, timings);
  });
  // Looks every 10 ms, at most 6000 times, so a loaded machine has a minute. It ends as soon as
  // the state is no longer held.
  for (int i = 0; i < 6000 && State(recent) == "held"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  stop_claims();
  pool.join();
  EXPECT_EQ(State(recent), "failed");
  EXPECT_EQ(State(follow_me), "held-release");
}

TEST_P(StoreTest, FailedSendDocumentFailsTheJobAndLeavesNoFile) {
  Printer p = Add("hall");
  for (int variant = 0; variant < 2; ++variant) {
    auto reserved = store_->ReserveIPPOptions(kCtx, p.id, "ivan@corp.example", "t", "application/pdf", {});
    ASSERT_TRUE(reserved);
    Job asked = *reserved;
    base::Result<Job> sent = base::Error::New("unset");
    if (variant == 0) {
      // One byte over the limit: the caller gets ErrTooLarge, and the job's detail gives the size
      // as the reason.
      sent = store_->SendIPP(kCtx, "application/pdf", PatternReader(kMaxDocumentBytes + 1), asked);
      EXPECT_TRUE(sent.error().Is(ErrTooLarge));
    } else {
      // The job passed in names another owner than the stored one, so the intake ends in a
      // conflict. That is not a fault of the document, and the stored job's detail is the general
      // one.
      asked.owner = "mallory@corp.example";  // not the job's owner
      sent = store_->SendIPP(kCtx, "application/pdf", PatternReader(10), asked);
      EXPECT_TRUE(sent.error().Is(ErrConflict));
    }
    auto job = store_->Job(kCtx, reserved->id);
    EXPECT_EQ(job->state, "failed");
    EXPECT_EQ(job->detail, variant == 0 ? "IPP document refused: document exceeds size limit"
                                        : "IPP document receive failed; verify before retrying");
    // The size is set by a finished intake only, so a failed one leaves the zero of the
    // reservation.
    EXPECT_EQ(job->size, 0);
  }
  EXPECT_TRUE(Spool().empty());
}

TEST_P(StoreTest, ReleaseHeldMovesTheJobOnceAndTheAuditFeedFollows) {
  Printer first = Add("first");
  Printer second = Add("second");
  Job job = Submit(first, "ivan@corp.example", 10, PrintOptions{true, "", "", ""});
  // A second held job of another owner, which HeldFor must leave out of the list.
  Submit(first, "other@corp.example", 10, PrintOptions{true, "", "", ""});
  auto held = store_->HeldFor(kCtx, "ivan@corp.example");
  ASSERT_TRUE(held);
  ASSERT_EQ(held->size(), 1u);
  EXPECT_TRUE((*held)[0].options.follow_me);
  const int64_t number = *store_->IPPNumber(kCtx, job.id);

  // A wrong owner, a job already released and an id that does not exist all give ErrConflict:
  // unlike Cancel, the release does not tell a caller which of them it was.
  EXPECT_TRUE(store_->ReleaseHeld(kCtx, job.id, second.id, "other@corp.example", {}).error().Is(ErrConflict));
  // Asks for Follow Me again. The release has to clear the flag, as the stored options below show,
  // since the job is on its way to a printer now.
  PrintOptions chosen{true, "iso_a5_148x210mm", "", ""};
  ASSERT_TRUE(store_->ReleaseHeld(kCtx, job.id, second.id, "ivan@corp.example", chosen));
  EXPECT_TRUE(store_->ReleaseHeld(kCtx, job.id, second.id, "ivan@corp.example", chosen).error().Is(ErrConflict));
  EXPECT_TRUE(store_->ReleaseHeld(kCtx, "nope", second.id, "ivan@corp.example", chosen).error().Is(ErrConflict));

  auto released = store_->Job(kCtx, job.id);
  ASSERT_TRUE(released);
  EXPECT_EQ(released->state, "queued");
  EXPECT_EQ(released->printer_id, second.id);
  EXPECT_EQ(released->detail, "released with personal code");
  EXPECT_EQ(released->options, (PrintOptions{false, "iso_a5_148x210mm", "", ""}));
  // The job keeps its creation time, number and document: a release changes where and how it
  // prints, not which job it is.
  EXPECT_EQ(released->created_at, job.created_at);
  EXPECT_EQ(*store_->IPPNumber(kCtx, job.id), number);
  EXPECT_TRUE(std::filesystem::exists(store_->Document(job.id)));
  EXPECT_EQ(LastEvent(job.id).detail, "Follow Me released; personal code verified");
  EXPECT_TRUE(store_->HeldFor(kCtx, "ivan@corp.example")->empty());

  auto feed = store_->AuditEvents(kCtx, 0);
  ASSERT_TRUE(feed);
  int of_job = 0;
  for (const auto& e : *feed) {
    if (e.job_id != job.id) continue;
    ++of_job;
    // The acceptance happened at the first printer, yet its event names the second: the feed reads
    // printer and owner from the job as it is now. The two events are the acceptance and the
    // release.
    EXPECT_EQ(e.printer, "second");
    EXPECT_EQ(e.printer_id, second.id);
  }
  EXPECT_EQ(of_job, 2);
}

TEST_P(StoreTest, NotesAndTheAuditFeed) {
  Printer p = Add("hall");
  Job job = Submit(p, "ivan@corp.example", 77);
  EXPECT_TRUE(store_->RecordEvent(kCtx, "nope", "ignored"));
  ASSERT_TRUE(store_->RecordEvent(kCtx, job.id, "antivirus policy checked before document processing"));
  Event note = LastEvent(job.id);
  EXPECT_EQ(note.state, "queued");
  // With the acceptance and the earlier note this makes 122 events, so the feed needs two pages:
  // 100 and 22.
  for (int i = 0; i < 120; ++i) ASSERT_TRUE(store_->RecordEvent(kCtx, job.id, "note " + std::to_string(i)));

  const std::string instance = Text("SELECT value FROM settings WHERE key='instance_id'");
  auto first = store_->AuditEvents(kCtx, 0);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 100u);
  const AuditEvent& e = (*first)[0];
  // The setting holds JSON text with its quotes, while the feed gives the bare id.
  EXPECT_EQ("\"" + e.instance_id + "\"", instance);
  EXPECT_EQ(e.detail, "accepted");
  EXPECT_EQ(e.owner, "ivan@corp.example");
  EXPECT_EQ(e.printer, "hall");
  EXPECT_EQ(e.format, "application/pdf");
  EXPECT_EQ(e.size, 77);
  // Both are texts of the same form in UTC with nine fractional digits, so comparing them as
  // strings compares the times.
  EXPECT_GE(e.at, job.created_at);
  // The cursor is the id of the last event already seen, and that event is not given again.
  auto rest = store_->AuditEvents(kCtx, first->back().id);
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->size(), 22u);
  EXPECT_GT(rest->front().id, first->back().id);
  EXPECT_TRUE(store_->AuditEvents(kCtx, rest->back().id)->empty());

  Exec("DELETE FROM settings WHERE key='instance_id'");
  // A missing instance id leaves the field empty; the events themselves are still delivered.
  EXPECT_EQ(store_->AuditEvents(kCtx, 0)->front().instance_id, "");
}

// Writers commit events while a reader follows the id cursor: the reader
// must see every event exactly once.
TEST_P(StoreTest, CursorReaderLosesNoEventOfConcurrentWriters) {
  Printer p = Add("hall");
  std::vector<Job> jobs;
  for (int i = 0; i < 4; ++i) jobs.push_back(Submit(p));
  std::atomic<int> writing{static_cast<int>(jobs.size())};
  std::vector<std::jthread> writers;
  for (const auto& job : jobs) {
    writers.emplace_back([&, id = job.id] {
      for (int i = 0; i < 60; ++i) {
        auto st = store_->RecordEvent(kCtx, id, "note");
        EXPECT_TRUE(st) << st.error().message();
      }
      writing--;
    });
  }
  std::vector<int64_t> seen;
  int64_t cursor = 0;
  for (bool last = false; !last;) {
    // Read before the pass, not after it. If the writers had ended by then, all their events are
    // committed and this pass must find them; read afterwards, events committed between the pass
    // and the check would go unseen.
    last = writing.load() == 0;  // one more full pass after the writers end
    for (;;) {
      auto batch = store_->AuditEvents(kCtx, cursor);
      ASSERT_TRUE(batch) << batch.error().message();
      if (batch->empty()) break;
      for (const auto& e : *batch) seen.push_back(e.id);
      // Moves past the last event of the batch. An event committed later with a smaller id would
      // be lost at this point, which is why ids have to follow the order of the commits.
      cursor = batch->back().id;
    }
    // The reader leaves the writers the processor between its passes: a
    // reader spinning on an empty feed starves their commits on a busy machine.
    if (!last) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  writers.clear();
  std::vector<int64_t> all;
  {
    auto rows = store_->db().QueryContext(kCtx, "SELECT id FROM events ORDER BY id");
    ASSERT_TRUE(rows);
    while (rows->Next()) {
      int64_t id = 0;
      ASSERT_TRUE(rows->Scan(&id));
      all.push_back(id);
    }
  }
  // Four acceptances and 4 times 60 notes: 244 events.
  EXPECT_EQ(all.size(), 4u + 4u * 60u);
  // Comparing the lists in order catches a lost event, a repeated one and one out of place all at
  // once.
  EXPECT_EQ(seen, all);
}

// Claims.

TEST_P(StoreTest, ClaimsOneJobPerPrinterOldestFirstSkippingPaused) {
  Printer a = Add("a");
  Printer b = Add("b");
  Printer paused = Add("paused");
  // The oldest job of all belongs to the paused printer, so a claim that went by age alone would
  // take it first.
  Job old_paused = Submit(paused);
  Job a1 = Submit(a);
  Job a2 = Submit(a);
  Job b1 = Submit(b);
  ASSERT_TRUE(store_->Pause(kCtx, paused.id, true));

  auto c1 = store_->Claim(kCtx);
  ASSERT_TRUE(c1);
  EXPECT_EQ(c1->id, a1.id);
  EXPECT_EQ(c1->state, "processing");
  EXPECT_EQ(LastEvent(a1.id).detail, "delivery started");
  auto c2 = store_->Claim(kCtx);
  ASSERT_TRUE(c2);
  EXPECT_EQ(c2->id, b1.id) << "a2 waits while a1 is processing";
  EXPECT_TRUE(store_->Claim(kCtx).error().Is(ErrNotFound));

  ASSERT_TRUE(store_->Finish(kCtx, a1.id, {"submitted", "sent", "42"}));
  auto done = store_->Job(kCtx, a1.id);
  EXPECT_EQ(done->state, "submitted");
  EXPECT_EQ(done->detail, "sent");
  EXPECT_EQ(done->remote_id, "42");
  // A delivered job takes no second result, so a late failure cannot replace what the printer
  // confirmed.
  EXPECT_TRUE(store_->Finish(kCtx, a1.id, {"failed", "again", ""}).error().Is(ErrConflict));
  EXPECT_EQ(store_->Claim(kCtx)->id, a2.id);

  ASSERT_TRUE(store_->Pause(kCtx, paused.id, false));
  // The job kept its place while its printer was paused and goes as soon as the pause is lifted;
  // the other two printers each have a job in processing.
  EXPECT_EQ(store_->Claim(kCtx)->id, old_paused.id);
}

TEST_P(StoreTest, EqualCreationTimesClaimInIDOrder) {
  Printer p = Add("hall");
  Job x = Submit(p);
  Job y = Submit(p);
  // Gives both jobs the same time, so the id alone decides.
  Exec("UPDATE jobs SET created_at='2026-03-01T10:00:00Z'");
  const std::string first = std::min(x.id, y.id);
  auto claimed = store_->Claim(kCtx);
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->id, first);
}

#ifdef QUEUE_TEST_POSTGRES
// A daemon whose instance lock was cut while another one took the
// installation claims nothing until it holds the lock again.
TEST_P(StoreTest, NoClaimsWhileTheInstanceLockIsLost) {
  Printer p = Add("hall");
  Job job = Submit(p);
  // The second daemon has a data directory of its own but the same database, so it is the lock in
  // PostgreSQL that keeps it out.
  EXPECT_EQ(OpenDatabase(tmp_.path() + "/second", dsn_).error().message(), "PostgreSQL installation is already in use");
  pg_->Restart();  // cuts every connection, the lock's included
  auto other = OpenDatabase(tmp_.path() + "/second", dsn_);
  ASSERT_TRUE(other) << other.error().message();
  // The claim itself finds the lock gone, without a watcher's round.
  auto refused = store_->Claim(kCtx);
  ASSERT_FALSE(refused);
  // The answer must differ from "nothing to claim": the job is there, and it is the right to take
  // it that is missing.
  EXPECT_FALSE(refused.error().Is(ErrNotFound));
  EXPECT_FALSE(store_->db().InstanceLockHeld());
  EXPECT_EQ(State(job.id), "queued");

  // And takes it again once it is free.
  ASSERT_TRUE((*other)->Close());
  // No restart is needed: the claim checks the lock, takes it again now that it is free, and goes
  // on to the job.
  auto claimed = store_->Claim(kCtx);
  ASSERT_TRUE(claimed) << claimed.error().message();
  EXPECT_EQ(claimed->id, job.id);
}
#endif

// The pool: 8 workers, 3 printers, 30 jobs, a recording delivery.
TEST_P(StoreTest, PoolDeliversEachPrinterInOrderOneAtATime) {
  std::vector<Printer> printers = {Add("p1"), Add("p2"), Add("p3")};
  std::map<std::string, std::vector<std::string>> created;  // printer → job ids in creation order
  for (int i = 0; i < 30; ++i) {
    const Printer& p = printers[static_cast<size_t>(i) % printers.size()];
    // Each job has a size of its own, from 10 to 39 bytes, so the file size checked in the
    // delivery shows when a job is handed another one's document.
    created[p.id].push_back(Submit(p, "u", 10 + i).id);
  }

  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, int> active;
  std::map<std::string, std::vector<std::string>> delivered;
  int overlaps = 0, db_overlaps = 0, total = 0, max_active = 0, now_active = 0;
  DeliverFunc deliver = [&](const base::Context& ctx, const Printer& printer, const Job& job,
                            const std::string& path) {
    {
      // The lock covers the counting and the wait but not the query and the sleep after it.
      // Deliveries to different printers could not overlap in that part if it were held
      // throughout.
      std::unique_lock lock(mu);
      if (++active[printer.id] > 1) ++overlaps;
      max_active = std::max(max_active, ++now_active);
      delivered[printer.id].push_back(job.id);
      // Deliveries hold on until two run at once, so a pool that serves one
      // printer at a time shows as a single active delivery, however loaded
      // the machine is.
      cv.notify_all();
      // `max_active` never falls, so once two deliveries have met none waits here again. The 30
      // seconds let a pool that never runs two at once go on and fail the check at the end.
      cv.wait_for(lock, std::chrono::seconds(30), [&] { return max_active > 1; });
    }
    std::string busy;
    // Asks the database itself how many of this printer's jobs are in processing. It must be one,
    // this very job, while its delivery runs.
    auto st = store_->db().QueryRowContext(ctx, "SELECT COUNT(*) FROM jobs WHERE printer_id=? AND state='processing'",
                                           {printer.id}).Scan(&busy);
    EXPECT_TRUE(st);
    EXPECT_EQ(std::filesystem::file_size(path), static_cast<uintmax_t>(job.size));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the work of a delivery
    std::lock_guard lock(mu);
    if (busy != "1") ++db_overlaps;
    --active[printer.id];
    --now_active;
    ++total;
    cv.notify_all();
    return DeliveryResult{"submitted", "delivered to " + printer.name, "r-" + job.id};
  };

  // Idle workers find nothing most of the time; that is never logged. A
  // result's commit has the whole run to finish: on a loaded machine a
  // PostgreSQL commit outlasted the 5 s budget, and the retry, rightly
  // logged, is not what is tested here.
  PoolTimings timings{std::chrono::milliseconds(5)};
  timings.result_budget = std::chrono::seconds(60);
  EXPECT_THAT(RunPool(8, deliver, mu, cv, [&] { return total == 30; }, std::chrono::seconds(60), timings),
              ::testing::IsEmpty());

  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(db_overlaps, 0);
  EXPECT_GT(max_active, 1) << "printers are served in parallel";
  // Compares ids and their order for each printer: ten jobs each, delivered as they were created,
  // none twice.
  EXPECT_EQ(delivered, created);
  auto jobs = store_->Jobs(kCtx);
  ASSERT_EQ(jobs->size(), 30u);
  for (const auto& job : *jobs) {
    EXPECT_EQ(job.state, "submitted");
    EXPECT_EQ(job.remote_id, "r-" + job.id);
    EXPECT_EQ(LastEvent(job.id).detail, job.detail);
  }
}

// With one worker, a job whose printer is busy goes back to the queue and
// the worker delivers the other printer's jobs; the busy printer's later
// job stays behind its first.
TEST_P(StoreTest, AJobWaitingForItsPrinterLeavesTheWorkerToOthers) {
  Printer hall = Add("hall");
  Printer lab = Add("lab");
  Job h1 = Submit(hall);
  Job h2 = Submit(hall);
  Job l1 = Submit(lab);
  Job l2 = Submit(lab);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> delivered;
  DeliverFunc deliver = [&](const base::Context&, const Printer& printer, const Job& job, const std::string&) {
    std::lock_guard lock(mu);
    delivered.push_back(job.id);
    cv.notify_all();
    if (printer.id == hall.id) return DeliveryResult{"queued", "printer busy; waiting to send", ""};
    return DeliveryResult{"submitted", "sent", ""};
  };
  PoolTimings timings{std::chrono::milliseconds(5)};
  // The busy printer's first job stays out for the whole test, so the later tries show what the
  // worker does in the meantime.
  timings.wait_first_pause = std::chrono::hours(1);
  EXPECT_THAT(RunPool(1, deliver, mu, cv, [&] { return delivered.size() == 3; }, std::chrono::seconds(60), timings),
              ::testing::IsEmpty());
  // The hall's job goes first as the oldest of a printer not yet served. After it the single
  // worker has just the lab's jobs to take; the hall's second is never tried.
  EXPECT_EQ(delivered, (std::vector<std::string>{h1.id, l1.id, l2.id}));
  auto waiting = store_->Job(kCtx, h1.id);
  EXPECT_EQ(waiting->state, "queued");
  EXPECT_EQ(waiting->detail, "printer busy; waiting to send");
  EXPECT_EQ(State(h2.id), "queued");
  EXPECT_EQ(State(l2.id), "submitted");
}

// Printers whose jobs keep coming back at once (away, busy) and whose jobs
// are all older than a working printer's: the printers take turns, so the
// one worker serves the working printer between any two tries of the same
// waiting printer.
TEST_P(StoreTest, PrintersWhoseJobsKeepComingBackTakeTurnsWithTheOthers) {
  std::vector<Printer> away = {Add("away-1"), Add("away-2"), Add("away-3")};
  // Nine jobs, all older than the working printer's. Claims by age alone would come back to them
  // again and again.
  for (const Printer& p : away)
    for (int i = 0; i < 3; ++i) Submit(p);
  Printer working = Add("working");
  std::vector<std::string> want;
  for (int i = 0; i < 4; ++i) want.push_back(Submit(working).id);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> road;  // the printer of each try
  std::vector<std::string> delivered;
  DeliverFunc deliver = [&](const base::Context&, const Printer& printer, const Job& job, const std::string&) {
    std::lock_guard lock(mu);
    road.push_back(printer.name);
    cv.notify_all();
    if (printer.id != working.id) return DeliveryResult{"queued", "printer unreachable; waiting to send", ""};
    delivered.push_back(job.id);
    return DeliveryResult{"submitted", "sent", ""};
  };
  PoolTimings timings{std::chrono::milliseconds(5)};
  // Neither the first pause nor the last leaves any time: a job that was put back can be claimed
  // at once, which is the hardest case for the others.
  timings.wait_first_pause = std::chrono::milliseconds(0);
  timings.wait_last_pause = std::chrono::milliseconds(0);
  // Without turns the waiting printers' tries never end: stop after enough.
  RunPool(1, deliver, mu, cv, [&] { return delivered.size() == want.size() || road.size() > 200; },
          std::chrono::seconds(60), timings);
  EXPECT_EQ(delivered, want);
  size_t since_working = 0;
  for (const std::string& name : road) {
    // Tries since the working printer was last served. The road away-1, away-2, away-3, working
    // counts 1, 2, 3, 0, and a fourth try without it would mean that some printer had two turns
    // before it had one.
    since_working = name == "working" ? 0 : since_working + 1;
    EXPECT_LE(since_working, away.size()) << ::testing::PrintToString(road);
  }
}

// Wake ends a waiting job's pause and the idle workers' wait: the job goes
// again at once. A wait without detail keeps the job's detail and history.
TEST_P(StoreTest, WakeSendsAWaitingJobAtOnce) {
  Printer hall = Add("hall");
  Job job = Submit(hall);
  std::mutex mu;
  std::condition_variable cv;
  int tries = 0;
  DeliverFunc deliver = [&](const base::Context&, const Printer&, const Job&, const std::string&) {
    std::lock_guard lock(mu);
    cv.notify_all();
    // The first try puts the job back with no reason given; the second delivers it.
    if (++tries == 1) return DeliveryResult{"queued", "", ""};
    return DeliveryResult{"submitted", "sent", ""};
  };
  PoolTimings timings;
  // Both waits last an hour, so a second try within the 30 seconds below can only come from Wake,
  // and only if it ends the job's pause and the worker's idle wait alike.
  timings.idle_wait = std::chrono::hours(1);
  timings.wait_first_pause = std::chrono::hours(1);
  std::jthread waker([&](std::stop_token stop) {
    // Needed beside the state: the job is also queued before its first claim. A try that has been
    // made and a state of queued together mean that the first result is stored.
    auto tried = [&] {
      std::lock_guard lock(mu);
      return tries > 0;
    };
    // The stop request gives this thread a way out when the pool never gets that far; joining it
    // would otherwise hang the test.
    while (!stop.stop_requested() && !(tried() && State(job.id) == "queued"))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto waiting = store_->Job(kCtx, job.id);
    EXPECT_EQ(waiting->detail, job.detail);
    EXPECT_EQ(store_->Events(kCtx, job.id)->size(), 2u) << "accepted, delivery started";
    EXPECT_TRUE(store_->Wake(kCtx, hall.id));
  });
  RunPool(1, deliver, mu, cv, [&] { return tries == 2; }, std::chrono::seconds(30), timings);
  waker.request_stop();
  waker.join();
  EXPECT_EQ(tries, 2);
  EXPECT_EQ(State(job.id), "submitted");
}

// A result the store refuses is written again until it is taken, and the
// printer takes no other job meanwhile: its next job is delivered after.
TEST_P(StoreTest, ARefusedResultIsWrittenOnceTheStoreTakesIt) {
  Printer p = Add("hall");
  Job first = Submit(p);
  Job second = Submit(p);
  if (sqlite()) {
    // Refuses just the change to submitted. The claim's change to processing passes, so the
    // delivery runs and it is the storing of its result that fails.
    Exec("CREATE TRIGGER refuse BEFORE UPDATE OF state ON jobs WHEN NEW.state='submitted' "
         "BEGIN SELECT RAISE(ABORT,'store refused'); END");
  } else {
    Exec("CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN IF NEW.state='submitted' THEN RAISE EXCEPTION "
         "'store refused'; END IF; RETURN NEW; END $$ LANGUAGE plpgsql");
    Exec("CREATE TRIGGER refuse BEFORE UPDATE ON jobs FOR EACH ROW EXECUTE FUNCTION refuse()");
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> delivered;
  std::vector<std::string> logged;
  // Uses the same lock as the delivery and wakes the same waits, because the test waits for a line
  // of the log. Code that holds `mu` here must therefore not log.
  base::log::SetSink([&](std::string_view line) {
    std::lock_guard lock(mu);
    logged.emplace_back(line);
    cv.notify_all();
  });
  DeliverFunc deliver = [&](const base::Context&, const Printer&, const Job& job, const std::string&) {
    std::lock_guard lock(mu);
    delivered.push_back(job.id);
    cv.notify_all();
    return DeliveryResult{"submitted", "sent", ""};
  };
  PoolTimings timings{std::chrono::milliseconds(5)};
  // The pause between two attempts doubles from 1 ms to 5 ms, so the result is stored soon after
  // the trigger is gone.
  timings.result_first_pause = std::chrono::milliseconds(1);
  timings.result_last_pause = std::chrono::milliseconds(5);
  auto [claim_ctx, stop_claims] = base::WithCancel(Background());
  std::jthread pool([&, claim_ctx = claim_ctx] { store_->Run(claim_ctx, Background(), 2, deliver, timings); });
  // Whether a line with this text has come at least once. To be called with `mu` held, or after
  // the pool has ended.
  auto logged_once = [&](std::string_view what) {
    return std::any_of(logged.begin(), logged.end(), [&](const std::string& l) { return l.find(what) != l.npos; });
  };
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return logged_once("persist delivery result"); }));
    // Two workers are running, and one of them is free. It still gets nothing, because the first
    // job stays in processing until its result is stored.
    EXPECT_EQ(delivered, std::vector<std::string>{first.id}) << "the printer waits for its result";
  }
  Exec(sqlite() ? "DROP TRIGGER refuse" : "DROP TRIGGER refuse ON jobs");
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return delivered.size() == 2; }));
  }
  stop_claims();
  pool.join();
  base::log::SetSink(nullptr);
  EXPECT_EQ(delivered, (std::vector<std::string>{first.id, second.id}));
  EXPECT_EQ(State(first.id), "submitted");
  EXPECT_EQ(State(second.id), "submitted");
  // Many attempts failed, but the log has one line for them. The end of the outage has a line of
  // its own, checked below.
  EXPECT_EQ(std::count_if(logged.begin(), logged.end(),
                          [](const std::string& l) { return l.find("persist delivery result") != l.npos; }),
            1)
      << "one line for the whole outage";
  EXPECT_TRUE(logged_once("delivery result recorded"));
}

// A delivery that throws fails its own job only: the one worker logs it,
// stores the failure and delivers the next job.
TEST_P(StoreTest, ADeliveryThatThrowsFailsOnlyItsJob) {
  Printer p = Add("hall");
  Job std_throw = Submit(p);
  Job other_throw = Submit(p);
  Job fine = Submit(p);
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  DeliverFunc deliver = [&](const base::Context&, const Printer&, const Job& job, const std::string&) {
    {
      std::lock_guard lock(mu);
      ++calls;
      cv.notify_all();
    }
    // One exception derived from std::exception, whose text can be logged, and one plain int,
    // which has none. An exception that left the worker's thread would end the whole process.
    if (job.id == std_throw.id) throw std::out_of_range("backend bug");
    if (job.id == other_throw.id) throw 42;
    return DeliveryResult{"submitted", "delivered", ""};
  };
  // The last result is stored before the pool returns.
  const std::vector<std::string> logged =
      RunPool(1, deliver, mu, cv, [&] { return calls == 3; }, std::chrono::seconds(30));
  EXPECT_EQ(store_->Job(kCtx, fine.id)->state, "submitted");
  for (const Job& thrown : {std_throw, other_throw}) {
    auto job = store_->Job(kCtx, thrown.id);
    EXPECT_EQ(job->state, "failed");
    EXPECT_EQ(job->detail, "internal error during delivery");
  }
  // One line for each throw, in the order of the jobs because there is a single worker. The user
  // sees a general text in the job's detail, while the exception's own goes to the log.
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_THAT(logged[0], ::testing::HasSubstr("msg=\"deliver job\" error=\"backend bug\""));
  EXPECT_THAT(logged[1], ::testing::HasSubstr("error=\"unknown exception\""));
}

TEST_P(StoreTest, DeliveriesEndByTheirLimitOrByShutdownAndKeepTheirResult) {
  Printer p = Add("hall");
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  DeliverFunc deliver = [&](const base::Context& ctx, const Printer&, const Job&, const std::string&) {
    {
      std::lock_guard lock(mu);
      ++started;
      cv.notify_all();
    }
    // Blocks until the context ends and then names the reason in the result, so the stored detail
    // tells whether the time limit or the shutdown ended the delivery.
    ctx.Wait();  // a backend that runs until its context ends
    return DeliveryResult{"unknown", "delivery interrupted: " + ctx.Err().message(), ""};
  };
  // Runs the pool until one delivery has started, stops claims, and with
  // `shutdown` also cuts the running delivery.
  auto run_one = [&](const PoolTimings& timings, bool shutdown) {
    // The counter is shared by both runs. It is reset before the pool starts, when no worker can
    // be using it.
    started = 0;
    auto [claim_ctx, stop_claims] = base::WithCancel(Background());
    auto [delivery_ctx, stop_deliveries] = base::WithCancel(Background());
    std::jthread pool([&, claim_ctx = claim_ctx, delivery_ctx = delivery_ctx] {
      store_->Run(claim_ctx, delivery_ctx, 2, deliver, timings);
    });
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return started == 1; }));
    // Given back before the join, so that no worker can be left waiting for it while this thread
    // waits for the workers.
    lock.unlock();
    // Ends the claims only. Without `shutdown` the delivery goes on until its own limit, and the
    // pool waits for it.
    stop_claims();
    if (shutdown) stop_deliveries();
    pool.join();  // the worker returns once its result is stored
  };

  Job timed = Submit(p);
  // The second value limits a delivery to 100 ms. Nobody cuts this one short, so its end must come
  // from that limit.
  run_one(PoolTimings{std::chrono::milliseconds(5), std::chrono::milliseconds(100), std::chrono::milliseconds(5000)},
          false);
  auto timed_job = store_->Job(kCtx, timed.id);
  EXPECT_EQ(timed_job->state, "unknown");
  EXPECT_EQ(timed_job->detail, "delivery interrupted: context deadline exceeded");

  Job cut = Submit(p);
  // The delivery limit is left at its default of two minutes, far beyond the test, so here the end
  // comes from the canceled delivery context.
  run_one(PoolTimings{std::chrono::milliseconds(5)}, true);
  auto cut_job = store_->Job(kCtx, cut.id);
  // The result is stored although the context of its delivery has already ended: storing it must
  // not depend on that context, or a shutdown would lose what became of the job.
  EXPECT_EQ(cut_job->state, "unknown");
  EXPECT_EQ(cut_job->detail, "delivery interrupted: context canceled");
  EXPECT_EQ(LastEvent(cut.id).detail, "delivery interrupted: context canceled");
}

// The suite runs once for each back end named at build time. SetUp compares the same string with
// "postgres", and it also becomes the end of the test's name, where GoogleTest allows letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Backends, StoreTest, ::testing::Values(QUEUE_TEST_BACKENDS),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace zivudez::queue
