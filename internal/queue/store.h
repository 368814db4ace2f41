// The job store: printers, jobs with their spooled documents and history,
// IPP job numbers, access rules, preferences, the settings store, and the
// claims that hand queued jobs to the delivery workers.
//
// One Store lives for the daemon's life and is shared by every service; its
// methods may be called from any thread. Consistency comes from the
// database (single statements, and transactions whose updates are guarded
// by the expected job state); in memory it keeps only the handle, the
// turn each printer last had at the claims, and the workers' wake-up.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/database/database.h"
#include "internal/queue/types.h"
#include "platform/base/context.h"
#include "platform/base/json.h"
#include "platform/base/result.h"
#include "platform/base/timefmt.h"

namespace zivudez::queue {

class IntakeBatches;

// Time limits of the delivery pool; tests shorten them.
struct PoolTimings {
  std::chrono::milliseconds idle_wait{200};        // after an empty or failed claim
  std::chrono::milliseconds delivery_limit{120000};  // one delivery
  std::chrono::milliseconds result_budget{5000};   // one attempt at storing its result
  // A result the store did not take is written again after a pause that
  // starts at the first and doubles up to the last, until it is taken.
  std::chrono::milliseconds result_first_pause{1000};
  std::chrono::milliseconds result_last_pause{30000};
  // A job that sent nothing to a busy or unreachable printer goes back to
  // the queue and is not claimed before a pause that starts at the first
  // and doubles up to the last (or before Wake, when its printer answers
  // sooner); after `wait_limit` of such waits it fails.
  std::chrono::milliseconds wait_first_pause{1000};
  std::chrono::milliseconds wait_last_pause{10000};
  std::chrono::milliseconds wait_limit{std::chrono::hours(24)};
  // How often the pool fails the Create-Job jobs whose document is late.
  std::chrono::milliseconds ipp_sweep{5000};
};

// A Create-Job's job waits this long for its document, then fails with
// kNoIPPDocument.
inline constexpr std::chrono::minutes kIPPDocumentWait{5};
inline constexpr std::string_view kNoIPPDocument = "no document within 5 minutes of Create-Job";

// Which jobs a page of the job list holds (Store::JobsPage).
struct JobQuery {
  std::string owner;                // whose jobs, unless `all`
  bool all = false;                 // every owner's jobs
  std::vector<std::string> states;  // only these states; empty: every state
  std::string before;               // the cursor of the page before; empty: the newest
  int limit = 200;
};

// "invalid job list cursor": a JobsPage cursor that no page wrote.
extern const base::Error ErrInvalidCursor;

class Store {
 public:
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Releases the instance lock and closes the pool.
  base::Status Close();

  database::DB& db() { return *db_; }
  const std::string& spool() const { return spool_; }
  // The spool's upload area, where documents wait on their way in.
  std::string uploads() const;

  // A count of the writes this store has made to its printers and settings,
  // raised once each has ended (done or not): a reader that took the count
  // before it read a printer or a setting holds what it read for as long as
  // the count stays the same.
  uint64_t Revision() const { return revision_.load(std::memory_order_acquire); }

  // Printers.
  base::Result<queue::Printer> AddPrinter(const base::Context& ctx, const queue::Printer& printer);
  base::Result<std::vector<queue::Printer>> Printers(const base::Context& ctx);
  base::Result<queue::Printer> Printer(const base::Context& ctx, std::string_view id);
  base::Status Pause(const base::Context& ctx, std::string_view id, bool paused);

  // Access rules and print preferences.
  base::Result<PrinterAccess> Access(const base::Context& ctx, std::string_view printer_id);
  base::Status SetAccess(const base::Context& ctx, std::string_view printer_id, bool is_public,
                         const std::vector<std::string>& users, const std::vector<std::string>& groups);
  base::Result<PrintOptions> Preferences(const base::Context& ctx, std::string_view user, std::string_view printer_id);
  base::Status SetPreferences(const base::Context& ctx, std::string_view user, std::string_view printer_id,
                              const PrintOptions& options);

  // The settings store. Setting decodes the stored JSON over the value the
  // caller filled with its defaults: a missing key, and every field the
  // stored object lacks, keep them. SetSetting is an upsert (last writer
  // wins); SettingsAtomic writes several keys together or none.
  template <class T>
  base::Status Setting(const base::Context& ctx, std::string_view key, T* value) {
    ZV_ASSIGN(std::optional<std::string> stored, settingText(ctx, key));
    if (!stored) return base::Ok();
    return base::Overlay(*stored, *value);
  }
  template <class T>
  base::Status SetSetting(const base::Context& ctx, std::string_view key, const T& value) {
    return setSettingJSON(ctx, key, base::ToJson(value));
  }
  base::Status SettingsAtomic(const base::Context& ctx, const std::map<std::string, base::Json>& values);

  // Intake: the document is streamed into the spool (1 byte to 100 MiB) and
  // the job, its options, IPP job number and "accepted" event are written
  // in one transaction. On failure nothing is left behind, but for
  // ErrOutcomeUnknown: a commit that failed on a disk failure (which stops
  // the store: every later intake gets database::ErrStopped) or lost the
  // database's answer may have happened.
  base::Result<queue::Job> SubmitOptions(const base::Context& ctx, std::string_view printer_id, std::string_view owner,
                                  std::string_view title, std::string_view format, Reader document,
                                  const PrintOptions& options);
  // The same for IPP Print-Job, on the printer the request already read, and
  // with the new job's IPP job number.
  base::Result<queue::Job> SubmitIPP(const base::Context& ctx, const queue::Printer& printer, std::string_view owner,
                                     std::string_view title, std::string_view format, Reader document,
                                     const PrintOptions& options, int64_t* ipp_number);
  // A note in a job's history, in its current state; an unknown job writes
  // nothing and is no error.
  base::Status RecordEvent(const base::Context& ctx, std::string_view job_id, std::string_view detail);

  // Reads.
  base::Result<queue::Job> Job(const base::Context& ctx, std::string_view id);
  base::Result<std::vector<queue::Job>> Jobs(const base::Context& ctx);  // 200 newest
  // The 200 newest of one owner's jobs, or of all. With `ipp_numbers`, each
  // job's IPP number goes there too, in the same order (0 for a job without).
  base::Result<std::vector<queue::Job>> JobsFor(const base::Context& ctx, std::string_view owner, bool all,
                                                std::vector<int64_t>* ipp_numbers = nullptr);
  // Why the printer's next job waits, when it waits for the printer: the
  // detail of its oldest queued job when that is kPrinterBusy or
  // kPrinterUnreachable, else "".
  base::Result<std::string> PrinterWait(const base::Context& ctx, std::string_view printer_id);
  // One page of the job list, newest first: one owner's jobs or (with
  // `all`) everyone's, only those in `states` when it is not empty, older
  // than the cursor `before` when it is not empty. At most `limit` jobs
  // (1 to 200); `next` gets the cursor of the page after, or "" when this
  // page holds the oldest. A cursor is the created_at and id of the last job
  // of a page, as JobCursor writes it; a malformed one is ErrInvalidCursor.
  base::Result<std::vector<queue::Job>> JobsPage(const base::Context& ctx, const JobQuery& query, std::string* next);
  // How many of one owner's jobs, or of all, are in each of
  // kCountedStates (every one of them a key). Read from the counts the
  // store keeps per owner and state: one owner's rows, or the sum of every
  // owner's, whatever the number of jobs.
  base::Result<std::map<std::string, int64_t>> CountsFor(const base::Context& ctx, std::string_view owner, bool all);
  base::Result<std::vector<Event>> Events(const base::Context& ctx, std::string_view job_id);
  // The lower-case hex SHA-256 of the job's document as it was accepted;
  // empty for a job without a document yet or accepted before the store
  // kept digests.
  base::Result<std::string> DocumentDigest(const base::Context& ctx, std::string_view job_id);
  // At most 100 events after the cursor, in id order, each with the job's
  // owner, printer, format and size as they are now.
  base::Result<std::vector<AuditEvent>> AuditEvents(const base::Context& ctx, int64_t after);

  // Delivery: `workers` threads claim and deliver until the claim context
  // ends; each finishes the job it holds, whose delivery the delivery
  // context can cut short. Meanwhile the calling thread fails, every
  // `timings.ipp_sweep`, the Create-Job jobs whose document is late
  // (AbortIPPWaits). Returns when every worker has returned.
  void Run(const base::Context& claim_ctx, const base::Context& delivery_ctx, int workers, const DeliverFunc& deliver,
           const PoolTimings& timings = {});
  // The oldest queued job of a printer that is not paused and has nothing
  // in processing, moved to processing; ErrNotFound when there is none. The
  // printers take turns: the claim goes to the one served longest ago (or
  // never), and among equals to the oldest job. A printer whose oldest queued job waits (Finish with a queued
  // result) gives none until its pause is over, so its jobs keep their
  // order. Claims nothing while the PostgreSQL instance lock is lost.
  base::Result<queue::Job> Claim(const base::Context& ctx);
  // Ends the pause of the job that waits for `printer_id`, if one does, and
  // wakes the idle workers: its printer has said it may take it.
  base::Status Wake(const base::Context& ctx, std::string_view printer_id);
  // Stores a delivery result: processing → its state. A queued result (the
  // printer took nothing) puts the job back in the queue until its pause is
  // over, per `timings`, or fails it once its waits have lasted the limit;
  // one without detail (nothing learnt yet) keeps the job's detail and adds
  // nothing to its history.
  base::Status Finish(const base::Context& ctx, std::string_view job_id, const DeliveryResult& result,
                      const PoolTimings& timings = {});
  // Notes, before the first byte of the document goes out, that its
  // sending begins: from then on the job can no longer be canceled, and a
  // restart leaves it unknown rather than queued. ErrConflict when the job
  // is no longer in processing (canceled meanwhile): nothing is to be sent.
  base::Status Sending(const base::Context& ctx, std::string_view job_id);
  // The spool path of a job's document.
  std::string Document(std::string_view job_id) const;

  // IPP job numbers and the IPP job operations.
  base::Result<int64_t> IPPNumber(const base::Context& ctx, std::string_view job_id);
  base::Result<queue::Job> IPPJob(const base::Context& ctx, int64_t number);
  base::Result<queue::Job> ReserveIPPOptions(const base::Context& ctx, std::string_view printer_id,
                                             std::string_view owner, std::string_view title, std::string_view format,
                                             const PrintOptions& options);
  // The document of a held job: held → receiving → the intake's state. A
  // failed intake fails the job, its detail "IPP document refused: " and
  // the reason for a document refused for its size, its emptiness or
  // ErrDocumentRefused, else "IPP document receive failed; verify before
  // retrying".
  base::Result<queue::Job> SendIPP(const base::Context& ctx, std::string_view format, Reader document,
                                   const queue::Job& job);
  // A held job whose document was refused before its intake began (its
  // bytes are not what the job can print): held → failed, with
  // "IPP document refused: " and `reason`; ErrConflict when it is no longer
  // held.
  base::Status RefuseIPP(const base::Context& ctx, std::string_view job_id, std::string_view reason);
  // Cancels a job that has sent nothing: held for its document or a
  // personal code, queued (also while it waits for its printer), or in
  // delivery before its sending began. `requester` is the user asking: the
  // job's owner, or else an administrator, as the history records.
  base::Status CancelIPP(const base::Context& ctx, std::string_view job_id, std::string_view requester);
  // A Create-Job's job that got no document in time: held → failed with
  // kNoIPPDocument; ErrConflict when it is no longer held.
  base::Status AbortIPP(const base::Context& ctx, std::string_view job_id);
  // AbortIPP for every job held for its document since kIPPDocumentWait
  // before `at` or longer; how many it failed.
  base::Result<int64_t> AbortIPPWaits(const base::Context& ctx, base::SysTime at);
  // Cancels as CancelIPP does, asked by an administrator.
  base::Status Cancel(const base::Context& ctx, std::string_view job_id);

  // Follow-me holds.
  base::Result<std::vector<queue::Job>> HeldFor(const base::Context& ctx, std::string_view owner);
  base::Status ReleaseHeld(const base::Context& ctx, std::string_view job_id, std::string_view printer_id,
                           std::string_view owner, const PrintOptions& options);

 private:
  friend base::Result<std::unique_ptr<Store>> OpenDatabase(const std::string& data_dir, const std::string& dsn);
  Store(std::unique_ptr<database::DB> db, std::string spool, std::function<void()> unlock);

  base::Result<std::optional<std::string>> settingText(const base::Context& ctx, std::string_view key);
  base::Status setSettingJSON(const base::Context& ctx, std::string_view key, const base::Json& value);

  base::Result<queue::Job> submit(const base::Context& ctx, std::string_view printer_id, std::string_view owner,
                                  std::string_view title, SubmitRequest request);
  // What a failed intake answers once its rows went to a batch.
  base::Error intakeFailure(const base::Error& err) const;
  base::Status transition(const base::Context& ctx, std::string_view job_id, std::string_view from,
                          std::string_view to, std::string_view detail, std::string_view remote_id);
  base::Status requeue(const base::Context& ctx, std::string_view job_id, std::string_view detail,
                       const PoolTimings& timings);
  base::Status cancel(const base::Context& ctx, std::string_view job_id, std::string_view detail);
  // Stores a delivery result, written again until the store takes it.
  void persist(const base::Context& ctx, const queue::Job& job, const DeliveryResult& result,
               const PoolTimings& timings);
  base::Result<queue::Job> reserveIPP(const base::Context& ctx, std::string_view printer_id, std::string_view owner,
                                      std::string_view title, std::string_view format, const PrintOptions& options);
  base::Result<std::vector<queue::Job>> listJobs(const base::Context& ctx, std::string_view where_order,
                                                 const database::Args& args,
                                                 std::vector<int64_t>* ipp_numbers = nullptr);
  void work(const base::Context& claim_ctx, const base::Context& delivery_ctx, const DeliverFunc& deliver,
            const PoolTimings& timings);
  // The idle wait of a worker: `wait`, cut short by Wake; true when `ctx`
  // has ended.
  bool idle(const base::Context& ctx, base::Duration wait);
  // AbortIPPWaits every `timings.ipp_sweep` until `ctx` ends.
  void sweepIPPWaits(const base::Context& ctx, const PoolTimings& timings);

  std::unique_ptr<database::DB> db_;
  std::string spool_;
  std::function<void()> unlock_;
  // Intakes whose documents are on disk, committed in batches (jobs.cpp).
  std::unique_ptr<IntakeBatches> intakes_;
  bool closed_ = false;
  // The turn each printer last had at the claims, counted up from 1.
  std::mutex turn_mu_;
  std::map<std::string, uint64_t, std::less<>> turns_;
  uint64_t turn_ = 0;
  // Wake's signal to the idle workers: a count they wait to see change.
  std::mutex wake_mu_;
  std::condition_variable wake_cv_;
  uint64_t wakes_ = 0;
  std::atomic<uint64_t> revision_{0};
};

// Opens the job store in `data_dir` (created or set to 0700, with its spool
// directory): the SQLite file queue.db there when `dsn` is empty, else the
// PostgreSQL schema zivudez_queue. Takes the instance lock, creates missing
// tables, numbers jobs without an IPP job number, stores the instance id
// once, turns jobs interrupted in receiving, or in processing once their
// sending had begun, to unknown, queues again those that had sent nothing,
// counts the jobs of each owner and counted state again (CountJobs), and
// removes what a crash left of the intakes in flight: their uploads, and
// their documents unless the job row was committed.
base::Result<std::unique_ptr<Store>> OpenDatabase(const std::string& data_dir, const std::string& dsn);

// Fills the job_counts table from the jobs, in `tx`, in place of what it
// held: at every open, after the repair of interrupted jobs (so a store made
// before the table, or written by other means, is counted right), and by the
// migration tool after its copy. Its cost follows the jobs in counted
// states, which the index on (state, created_at) finds.
base::Status CountJobs(database::Tx& tx, const base::Context& ctx);

}  // namespace zivudez::queue
