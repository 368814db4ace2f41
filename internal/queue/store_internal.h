// Helpers shared by the store's source files; not for other packages.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/database/database.h"
#include "internal/queue/types.h"
#include "platform/base/context.h"
#include "platform/base/files.h"
#include "platform/base/result.h"
#include "platform/base/timefmt.h"

namespace zivudez::queue {

// The base names every source file of the store uses.
using base::Context;
using base::Error;
using base::Result;
using base::Status;

// "invalid persisted print options": a job_options text that does not decode.
extern const base::Error ErrInvalidOptions;

// The current time as stored: UTC, RFC 3339, nine fractional digits.
std::string now();
// A time as stored, comparable as text with every other.
std::string stamp(base::SysTime t);

// PrintOptions as stored in job_options (empty fields left out).
std::string encodeOptions(const PrintOptions& options);
base::Result<PrintOptions> decodeOptions(std::string_view text);

// The columns every job read selects, in the order scanJob reads them; the
// jobs table is `j`, job_options is joined as `o`.
inline constexpr std::string_view kJobColumns =
    "j.id,j.printer_id,j.owner,j.title,j.format,j.size,j.state,j.detail,j.remote_id,j.created_at,j.updated_at,"
    "COALESCE(o.options,'{}')";
inline constexpr std::string_view kJobFrom = " FROM jobs j LEFT JOIN job_options o ON o.job_id=j.id";

// The directory inside the spool that marks the intakes in flight: each
// holds a name of its document there, given before the spool name and
// removed once the job's commit has returned (Store::submit). It holds only
// the intakes of the moment, so giving and removing a mark costs little and
// leaves the spool's own large directory alone; a crash leaves the marks
// for the next open (OpenDatabase).
inline std::string uploadsDir(std::string_view spool) { return std::string(spool) + "/.uploads"; }
inline std::string uploadMark(std::string_view spool, std::string_view job_id) {
  return uploadsDir(spool) + "/" + std::string(job_id);
}

// Reads one row of kJobColumns, and into `extra` the columns selected after them.
template <class R, class... Extra>
base::Result<Job> scanJob(const R& row, Extra*... extra) {
  Job job;
  std::string options;
  ZV_TRY(row.Scan(&job.id, &job.printer_id, &job.owner, &job.title, &job.format, &job.size, &job.state, &job.detail,
                  &job.remote_id, &job.created_at, &job.updated_at, &options, extra...));
  ZV_ASSIGN(job.options, decodeOptions(options));
  return job;
}

// Inserts one event inside `tx`. On PostgreSQL the event lock is taken first
// and held to the commit, so event ids follow commit order and a reader that
// follows the id cursor never skips an event committed late.
base::Status insertEvent(database::Tx& tx, const base::Context& ctx, std::string_view job_id, std::string_view state,
                         std::string_view detail);

// One job's state change inside `tx`, from `from` only, with its event.
// ErrNotFound for no such job, ErrConflict for one in another state.
base::Status changeState(database::Tx& tx, const base::Context& ctx, std::string_view job_id, std::string_view from,
                         std::string_view to, std::string_view detail, std::string_view remote_id);
// Moves one job, in `tx`, from state `from` to `to` in the job_counts
// table, which holds per owner and counted state (kCountedStates) how many
// jobs are in it; `from` is empty for a new job. Every statement that
// inserts a job or changes its state is followed by this in its
// transaction, but for the repair at open, which counts every job again
// (CountJobs). A change between states not counted writes nothing.
base::Status countJob(database::Tx& tx, const base::Context& ctx, std::string_view job_id, std::string_view from,
                      std::string_view to);
// The error of a guarded update that changed no row: ErrNotFound when the
// job does not exist, else ErrConflict.
base::Status unchanged(database::Tx& tx, const base::Context& ctx, std::string_view job_id);

// What a stopped daemon left in delivery, inside the open's repair
// transaction: jobs whose sending had begun, and those still receiving
// their document, become unknown; jobs that had sent nothing are queued
// again.
base::Status recoverDeliveries(database::Tx& tx, const base::Context& ctx);

// Intake and claims go on only while this daemon holds the installation:
// once another daemon has taken it over, a job committed here would have
// its document in a spool that daemon cannot read. One check of the
// PostgreSQL instance lock (its connection asked, the lock taken again when
// it has gone); on SQLite always held. The error is a passing outage.
base::Status HoldsInstance(database::DB& db, const base::Context& ctx);

// Syncs of one directory on a thread of their own, so that the caller goes
// on meanwhile. Each Begin is answered by a sync that starts after it; one
// sync answers every Begin made while the one before it ran. Sync is one on
// the caller's thread, for a caller that would only wait for it. `sync`
// makes each (base::SyncDir; a test watches them through its own).
class DirectorySyncs {
 public:
  using SyncFunc = std::function<base::Status(const std::string& dir)>;
  DirectorySyncs(std::string dir, SyncFunc sync);
  DirectorySyncs(const DirectorySyncs&) = delete;
  DirectorySyncs& operator=(const DirectorySyncs&) = delete;
  std::future<base::Status> Begin();
  base::Status Sync() const;

 private:
  void run(std::stop_token stop);

  std::string dir_;
  SyncFunc sync_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::promise<base::Status>> asked_;
  std::jthread thread_;  // last: made after the rest, and stopped and joined first
};

// The intakes waiting for their rows to be committed. An intake joins once
// its document is named and before the document syncs. One of them at a
// time, its own document synced, forms a batch of every intake whose
// document has synced by then: it has the spool directory and that of the
// marks synced, which hold all the names of the intakes joined by then,
// and writes one transaction in which each intake's rows sit behind a
// savepoint of their own, so one intake's failure leaves the others in. An
// intake whose document fails to sync leaves at once; no batch waits for a
// document. Intakes joined before the directories' syncs began whose
// documents synced while they ran join the batch after them; a later batch
// made only of such intakes syncs no directory. Once the rows are in, the
// next batch may form, sync the directories and wait for the writer while
// this one commits and its log syncs. The others wait for the batch that
// holds them. An intake alone in its batch carries it through itself: it
// syncs the directories on its own thread, then writes its rows and
// commits, waking no other thread.
class IntakeBatches {
 public:
  // What one intake writes, in the batch's transaction, under its context.
  using Write = std::function<base::Status(database::Tx& tx, const base::Context& ctx)>;
  struct Outcome {
    base::Status wrote;      // the document's sync and the intake's own statements
    base::Status committed;  // the directories' syncs and the commit; set when wrote is
  };

 private:
  struct Pending {
    const base::Context* ctx = nullptr;
    const Write* write = nullptr;
    Outcome outcome;
    std::condition_variable cv;  // woken when it may form a batch, or its batch ended
    base::Status document;       // its document's sync, once reported
    bool synced = false;         // reported
    bool taken = false;          // in a batch
    bool done = false;           // its batch has ended
    uint64_t named_before = 0;   // the first round of directory syncs begun after it joined; 0: none yet
  };

 public:
  // One intake, from the naming of its document until its batch has ended.
  class Intake {
   public:
    Intake(IntakeBatches& batches, const base::Context& ctx, const Write& write);
    // An intake that never reported its document is withdrawn.
    ~Intake();
    Intake(const Intake&) = delete;
    Intake& operator=(const Intake&) = delete;
    // Reports how its document's sync ended and returns once the batch
    // holding the intake has ended (at once, when it failed and no batch
    // holds it yet).
    Outcome Commit(base::Status document);

   private:
    IntakeBatches& batches_;
    Pending pending_;
    bool reported_ = false;
  };

  IntakeBatches(database::DB& db, const std::string& spool, DirectorySyncs::SyncFunc sync = base::SyncDir)
      : db_(db), names_(spool, sync), marks_(uploadsDir(spool), sync) {}
  // An intake with nothing left to sync: joins and commits.
  Outcome Commit(const base::Context& ctx, const Write& write);
  // How many intakes wait for a batch to take them.
  size_t Waiting() {
    std::lock_guard lock(mu_);
    return waiting_.size();
  }

 private:
  Outcome commit(Pending& me, base::Status document);
  void form(std::unique_lock<std::mutex>& lock, Pending& me);
  // With mu_ held: a round of directory syncs that began after the intake
  // joined has succeeded.
  bool namesDurable(const Pending& p) const;
  class Rows;
  // The rows of the batch being formed are written (or it failed): the
  // next may form.
  void rowsWritten();

  database::DB& db_;
  DirectorySyncs names_;  // the spool's: the documents' names
  DirectorySyncs marks_;  // the marks': their upload names
  std::mutex mu_;
  std::vector<Pending*> waiting_;  // in the order they joined
  bool forming_ = false;           // a batch is being formed and written
  uint64_t rounds_ = 0;            // rounds of directory syncs begun, one at a time
  uint64_t durable_round_ = 0;     // the last of them that succeeded
};

// Rollback when the transaction was not committed.
class TxGuard {
 public:
  explicit TxGuard(database::Tx& tx) : tx_(tx) {}
  ~TxGuard() { (void)tx_.Rollback(); }
  TxGuard(const TxGuard&) = delete;
  TxGuard& operator=(const TxGuard&) = delete;

 private:
  database::Tx& tx_;
};

}  // namespace zivudez::queue
