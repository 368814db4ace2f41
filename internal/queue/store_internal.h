// Helpers shared by the store's source files; not for other packages.
#pragma once

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/database/database.h"
#include "internal/queue/types.h"
#include "platform/base/context.h"
#include "platform/base/result.h"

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

// PrintOptions as stored in job_options (empty fields left out).
std::string encodeOptions(const PrintOptions& options);
base::Result<PrintOptions> decodeOptions(std::string_view text);

// The columns every job read selects, in the order scanJob reads them; the
// jobs table is `j`, job_options is joined as `o`.
inline constexpr std::string_view kJobColumns =
    "j.id,j.printer_id,j.owner,j.title,j.format,j.size,j.state,j.detail,j.remote_id,j.created_at,j.updated_at,"
    "COALESCE(o.options,'{}')";
inline constexpr std::string_view kJobFrom = " FROM jobs j LEFT JOIN job_options o ON o.job_id=j.id";

// The name of an intake's document while it is in flight: created first,
// removed once the job's commit has returned (Store::submit).
inline std::string uploadName(std::string_view job_id) { return ".upload-" + std::string(job_id); }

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

// Syncs of one directory on a thread of their own, so that the caller goes
// on meanwhile. Each Begin is answered by a sync that starts after it; one
// sync answers every Begin made while the one before it ran.
class DirectorySyncs {
 public:
  explicit DirectorySyncs(std::string dir);
  DirectorySyncs(const DirectorySyncs&) = delete;
  DirectorySyncs& operator=(const DirectorySyncs&) = delete;
  std::future<base::Status> Begin();

 private:
  void run(std::stop_token stop);

  std::string dir_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::promise<base::Status>> asked_;
  std::jthread thread_;  // last: made after the rest, and stopped and joined first
};

// The intakes waiting for their rows to be committed. One of them at a time
// forms a batch: every intake waiting when it starts, and those whose
// documents were syncing then. It has the spool directory synced, which
// already holds all their documents' names, and writes one transaction in
// which each intake's rows sit behind a savepoint of their own, so one
// intake's failure leaves the others in: first those waiting, then each of
// the others as it arrives (it waits for them briefly). The commit follows
// the directory's sync. Once the rows are written the next batch may form
// while this one commits and its log syncs. The others wait for the batch
// that holds them.
class IntakeBatches {
 public:
  // What one intake writes, in the batch's transaction, under its context.
  using Write = std::function<base::Status(database::Tx& tx, const base::Context& ctx)>;
  struct Outcome {
    base::Status wrote;      // the intake's own statements
    base::Status committed;  // the directory sync and the commit; set when wrote is
  };

  // An intake on its way, from the naming of its document, before the
  // document syncs, until it joins a batch (Commit) or gives up (the
  // destructor).
  class Arrival {
   public:
    explicit Arrival(IntakeBatches& batches) : batches_(&batches), ticket_(batches.announce()) {}
    ~Arrival() {
      if (batches_ != nullptr) batches_->arrived(ticket_);
    }
    Arrival(const Arrival&) = delete;
    Arrival& operator=(const Arrival&) = delete;

   private:
    friend class IntakeBatches;
    IntakeBatches* batches_;
    uint64_t ticket_;
  };

  IntakeBatches(database::DB& db, std::string spool) : db_(db), names_(std::move(spool)) {}
  // Returns once the batch holding this intake has ended. With `arrival`,
  // the intake stops being on its way as it joins.
  Outcome Commit(const base::Context& ctx, const Write& write, Arrival* arrival = nullptr);
  // How many intakes wait for a batch to begin.
  size_t Waiting() {
    std::lock_guard lock(mu_);
    return waiting_.size();
  }

 private:
  struct Pending {
    const base::Context* ctx;
    const Write* write;
    Outcome outcome;
    std::condition_variable cv;  // woken when it may form a batch, or its batch ended
    uint64_t ticket = 0;         // its Arrival's, if it came with one
    bool taken = false;          // in a batch
    bool done = false;           // its batch has ended
  };
  uint64_t announce();
  void arrived(uint64_t ticket);
  void arrivedLocked(uint64_t ticket);  // with mu_ held
  class Rows;
  // Moves the waiting intakes `which` picks into `batch`, marked taken, and
  // returns them.
  std::vector<Pending*> takeLocked(std::vector<Pending*>& batch, const std::function<bool(const Pending*)>& which);
  // The rows of the batch being formed are written (or it failed): the
  // next may form.
  void rowsWritten();

  database::DB& db_;
  DirectorySyncs names_;
  std::mutex mu_;
  std::vector<Pending*> waiting_;
  std::set<uint64_t> on_the_way_;  // tickets of the intakes whose documents sync
  uint64_t tickets_ = 0;
  bool forming_ = false;         // a batch is being formed and written
  Pending* gatherer_ = nullptr;  // the intake forming it, while it waits for those on their way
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
