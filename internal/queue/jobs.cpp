// Jobs: the durable intake, the compare-and-set state change, history,
// reads and the audit feed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "internal/queue/store.h"
#include "internal/queue/store_internal.h"
#include "internal/queue/upload.h"
#include "platform/base/files.h"
#include "platform/base/ids.h"
#include "platform/base/strings.h"

namespace zivudez::queue {

namespace {

// Removes the job's spool file unless the intake committed.
struct SpoolFileGuard {
  std::string path;
  bool keep = false;
  ~SpoolFileGuard() {
    if (!keep && !path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

Result<Job> Store::SubmitOptions(const Context& ctx, std::string_view printer_id, std::string_view owner,
                                 std::string_view title, std::string_view format, Reader document,
                                 const PrintOptions& options) {
  return submit(ctx, printer_id, owner, title, SubmitRequest{std::string(format), std::move(document), "", options});
}

Result<Job> Store::submit(const Context& ctx, std::string_view printer_id, std::string_view owner,
                          std::string_view title, SubmitRequest request) {
  ZV_ASSIGN(queue::Printer printer, Printer(ctx, printer_id));
  if (!Accepts(request.format, printer))
    return Error::New("format " + base::Quote(request.format) + " is not configured for printer");

  queue::Job job;
  job.id = ID();
  job.printer_id = printer_id;
  job.owner = owner;
  job.title = title;
  job.format = request.format;
  job.options = request.options;
  job.state = kQueued;
  job.created_at = now();
  job.updated_at = job.created_at;
  const bool reserved = !request.job_id.empty();
  if (reserved) {
    ZV_ASSIGN(queue::Job existing, Job(ctx, request.job_id));
    if (existing.owner != owner || existing.printer_id != printer_id || existing.state != kReceiving)
      return ErrConflict;
    job.id = existing.id;
    job.created_at = existing.created_at;
  }
  if (job.options.follow_me) job.state = kHeldRelease;

  // The document goes to disk, synced, under ".upload-<job id>" (made
  // unnamed and named once synced, where the system allows), and takes its
  // spool name as a second link before the transaction, so a worker that
  // claims the job finds it. The upload name marks the intake as in flight
  // until the commit has returned: the next open removes both names of a
  // document whose job row was never committed (OpenDatabase). Concurrent
  // intakes share the sync of the spool directory that makes both names
  // durable, and the transaction and log sync of their rows (IntakeBatches).
  // Declared in this order so that on a failure the spool name goes before
  // the upload name that marks it.
  Upload upload;
  SpoolFileGuard spool_file;
  ZV_TRY(upload.CreateUnnamed(spool_, job.id));
  ZV_ASSIGN(job.size, upload.Copy(ctx, request.body));
  if (job.size == 0) return Error::New("empty document");
  // On its way while its document syncs, so a batch forming meanwhile waits
  // a little for this intake to join it.
  IntakeBatches::Arrival arrival(*intakes_);
  ZV_TRY(upload.Sync());
  const std::string target = Document(job.id);
  ZV_TRY(upload.LinkTo(target));
  spool_file.path = target;

  IntakeBatches::Outcome outcome =
      intakes_->Commit(ctx, [&](database::Tx& tx, const Context& wctx) -> Status {
        if (reserved) {
          ZV_ASSIGN(database::ExecResult res,
                    tx.ExecContext(wctx,
                                   "UPDATE jobs SET format=?,size=?,state=?,detail='',updated_at=? WHERE id=? AND "
                                   "state='receiving'",
                                   {job.format, job.size, job.state, job.updated_at, job.id}));
          if (res.rows_affected != 1) return ErrConflict;
        } else {
          ZV_TRY(tx.ExecContext(wctx,
                                "INSERT INTO jobs(id,printer_id,owner,title,format,size,state,created_at,updated_at) "
                                "VALUES(?,?,?,?,?,?,?,?,?)",
                                {job.id, job.printer_id, job.owner, job.title, job.format, job.size, job.state,
                                 job.created_at, job.updated_at}));
        }
        ZV_TRY(tx.ExecContext(wctx,
                              "INSERT INTO job_options(job_id,options) VALUES(?,?) ON CONFLICT(job_id) DO UPDATE SET "
                              "options=excluded.options",
                              {job.id, encodeOptions(job.options)}));
        if (!reserved) ZV_TRY(tx.ExecContext(wctx, "INSERT INTO ipp_jobs(job_id) VALUES(?)", {job.id}));
        return insertEvent(tx, wctx, job.id, job.state, "accepted");
      },
      &arrival);
  ZV_TRY(outcome.wrote);
  // Once the commit is attempted both names stay, whatever it answers: the
  // job may exist, and the next open tells.
  spool_file.keep = true;
  upload.Keep();
  ZV_TRY(outcome.committed);
  // Committed: the upload name goes. Its removal needs no sync; one that a
  // crash undoes is removed at the next open, which finds the job.
  ::unlink((spool_ + "/" + uploadName(job.id)).c_str());
  return job;
}

namespace {
// The longest a forming batch waits for the documents still syncing.
constexpr auto kGatherLimit = std::chrono::microseconds(2000);
}  // namespace

uint64_t IntakeBatches::announce() {
  std::lock_guard lock(mu_);
  on_the_way_.insert(++tickets_);
  return tickets_;
}

void IntakeBatches::arrived(uint64_t ticket) {
  std::lock_guard lock(mu_);
  arrivedLocked(ticket);
}

void IntakeBatches::arrivedLocked(uint64_t ticket) {
  on_the_way_.erase(ticket);
  if (gatherer_ != nullptr) gatherer_->cv.notify_one();
}

IntakeBatches::Outcome IntakeBatches::Commit(const Context& ctx, const Write& write, Arrival* arrival) {
  Pending me{&ctx, &write, {}, {}};
  std::unique_lock lock(mu_);
  waiting_.push_back(&me);
  if (arrival != nullptr && arrival->batches_ == this) {
    arrival->batches_ = nullptr;
    arrivedLocked(arrival->ticket_);
  }
  while (!me.taken && forming_) me.cv.wait(lock);
  if (!me.taken) {
    // This intake forms the next batch: with every intake waiting, and
    // those whose documents were syncing as it began (it stops waiting as
    // soon as they have all arrived); intakes that begin their sync later
    // are left for the batch after.
    forming_ = true;
    const uint64_t last = tickets_;
    gatherer_ = &me;
    me.cv.wait_for(lock, kGatherLimit, [&] { return on_the_way_.empty() || *on_the_way_.begin() > last; });
    gatherer_ = nullptr;
    std::vector<Pending*> batch;
    batch.swap(waiting_);
    for (Pending* p : batch) p->taken = true;
    lock.unlock();
    run(batch);
    lock.lock();
    for (Pending* p : batch) {
      p->done = true;
      p->cv.notify_one();
    }
  }
  while (!me.done) me.cv.wait(lock);
  return std::move(me.outcome);
}

void IntakeBatches::rowsWritten() {
  std::lock_guard lock(mu_);
  forming_ = false;
  if (!waiting_.empty()) waiting_.front()->cv.notify_one();
}

void IntakeBatches::run(const std::vector<Pending*>& batch) {
  // The next batch may form once this one's rows are written (or it failed
  // before), while this one commits and its log syncs.
  struct Written {
    IntakeBatches& batches;
    bool called = false;
    void operator()() {
      if (!called) batches.rowsWritten();
      called = true;
    }
    ~Written() { (*this)(); }
  } rows_written{*this};
  auto fail_all = [&](const Error& err) {
    for (Pending* p : batch)
      if (p->outcome.wrote) p->outcome.committed = err;
  };
  // The names of every document in the batch, durable before any row.
  if (Status st = base::SyncDir(spool_); !st) return fail_all(st.error());
  Result<database::Tx> tx = db_.BeginTx(base::Background());
  if (!tx) return fail_all(tx.error());
  TxGuard guard(*tx);
  for (Pending* p : batch) {
    if (Result<database::ExecResult> st = tx->Exec("SAVEPOINT intake"); !st) return fail_all(st.error());
    p->outcome.wrote = (*p->write)(*tx, *p->ctx);
    if (!p->outcome.wrote) {
      if (Result<database::ExecResult> st = tx->Exec("ROLLBACK TO SAVEPOINT intake"); !st) return fail_all(st.error());
    }
    if (Result<database::ExecResult> st = tx->Exec("RELEASE SAVEPOINT intake"); !st) return fail_all(st.error());
  }
  rows_written();
  if (Status st = tx->Commit(); !st) fail_all(st.error());
}

Status Store::transition(const Context& ctx, std::string_view job_id, std::string_view from, std::string_view to,
                         std::string_view detail, std::string_view remote_id) {
  ZV_ASSIGN(database::Tx tx, db_->BeginTx(ctx));
  TxGuard guard(tx);
  ZV_ASSIGN(database::ExecResult res,
            tx.ExecContext(ctx,
                           "UPDATE jobs SET state=?,detail=?,remote_id=?,updated_at=? WHERE id=? AND state=?",
                           {to, detail, remote_id, now(), job_id, from}));
  if (res.rows_affected == 0) {
    int64_t one = 0;
    Status found = tx.QueryRowContext(ctx, "SELECT 1 FROM jobs WHERE id=?", {job_id}).Scan(&one);
    if (!found) return found.error().Is(database::ErrNoRows) ? ErrNotFound : found.error();
    return ErrConflict;
  }
  ZV_TRY(insertEvent(tx, ctx, job_id, to, detail));
  return tx.Commit();
}

Status Store::RecordEvent(const Context& ctx, std::string_view job_id, std::string_view detail) {
  // A transaction of its own so that the event lock covers the insert.
  ZV_ASSIGN(database::Tx tx, db_->BeginTx(ctx));
  TxGuard guard(tx);
  ZV_TRY(tx.LockEvents(ctx));
  ZV_TRY(tx.ExecContext(ctx, "INSERT INTO events(job_id,state,detail,at) SELECT id,state,?,? FROM jobs WHERE id=?",
                        {detail, now(), job_id}));
  return tx.Commit();
}

Result<Job> Store::Job(const Context& ctx, std::string_view id) {
  auto row = db_->QueryRowContext(ctx, "SELECT " + std::string(kJobColumns) + std::string(kJobFrom) + " WHERE j.id=?",
                                  {id});
  if (row.error().Is(database::ErrNoRows)) return ErrNotFound;
  return scanJob(row);
}

Result<std::vector<Job>> Store::listJobs(const Context& ctx, std::string_view where_order, const database::Args& args,
                                         std::vector<int64_t>* ipp_numbers) {
  std::string query = "SELECT " + std::string(kJobColumns);
  if (ipp_numbers != nullptr) query += ",COALESCE(i.id,0)";
  query += kJobFrom;
  if (ipp_numbers != nullptr) query += " LEFT JOIN ipp_jobs i ON i.job_id=j.id";
  query += where_order;
  ZV_ASSIGN(database::Rows rows, db_->QueryContext(ctx, query, args));
  std::vector<queue::Job> out;
  if (ipp_numbers != nullptr) ipp_numbers->clear();
  while (rows.Next()) {
    int64_t number = 0;
    Result<queue::Job> job = ipp_numbers != nullptr ? scanJob(rows, &number) : scanJob(rows);
    ZV_TRY(job);
    out.push_back(std::move(*job));
    if (ipp_numbers != nullptr) ipp_numbers->push_back(number);
  }
  ZV_TRY(rows.Err());
  return out;
}

Result<std::vector<Job>> Store::Jobs(const Context& ctx) { return JobsFor(ctx, "", true); }

Result<std::vector<Job>> Store::JobsFor(const Context& ctx, std::string_view owner, bool all,
                                        std::vector<int64_t>* ipp_numbers) {
  if (all) return listJobs(ctx, " ORDER BY j.created_at DESC LIMIT 200", {}, ipp_numbers);
  return listJobs(ctx, " WHERE j.owner=? ORDER BY j.created_at DESC LIMIT 200", {owner}, ipp_numbers);
}

Result<std::vector<Event>> Store::Events(const Context& ctx, std::string_view job_id) {
  ZV_TRY(Job(ctx, job_id));
  ZV_ASSIGN(database::Rows rows,
            db_->QueryContext(ctx, "SELECT state,detail,at FROM events WHERE job_id=? ORDER BY id", {job_id}));
  std::vector<Event> out;
  while (rows.Next()) {
    Event e;
    ZV_TRY(rows.Scan(&e.state, &e.detail, &e.at));
    out.push_back(std::move(e));
  }
  ZV_TRY(rows.Err());
  return out;
}

Result<std::vector<AuditEvent>> Store::AuditEvents(const Context& ctx, int64_t after) {
  std::string instance;
  ZV_TRY(Setting(ctx, "instance_id", &instance));
  ZV_ASSIGN(database::Rows rows,
            db_->QueryContext(ctx,
                              "SELECT e.id,e.job_id,e.state,e.detail,e.at,j.owner,j.printer_id,p.name,j.format,j.size "
                              "FROM events e JOIN jobs j ON j.id=e.job_id JOIN printers p ON p.id=j.printer_id "
                              "WHERE e.id>? ORDER BY e.id LIMIT 100",
                              {after}));
  std::vector<AuditEvent> out;
  while (rows.Next()) {
    AuditEvent e;
    e.instance_id = instance;
    ZV_TRY(rows.Scan(&e.id, &e.job_id, &e.state, &e.detail, &e.at, &e.owner, &e.printer_id, &e.printer, &e.format,
                     &e.size));
    out.push_back(std::move(e));
  }
  ZV_TRY(rows.Err());
  return out;
}

}  // namespace zivudez::queue
