// Jobs: the durable intake, the compare-and-set state change, history,
// reads and the audit feed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include "internal/queue/store.h"
#include "internal/queue/store_internal.h"
#include "internal/queue/upload.h"
#include "platform/base/files.h"
#include "platform/base/ids.h"
#include "platform/base/log.h"
#include "platform/base/strings.h"

namespace zivudez::queue {

namespace {

// Made on first use: the cause is another file's sentinel.
const Error& ErrNotOwner() {
  static const Error err = Error::WithCause("PostgreSQL instance lock lost; not taking jobs", database::ErrUnreachable);
  return err;
}

// Failures of the store itself under intake (a full disk, a database server
// away), which can come with every upload: each cause once a minute, with
// the count. A stop after a failed disk write has a line of its own, and
// the job's own conflicts are no failure of the store.
base::log::Throttle intake_failures(base::log::Level::kError, "job intake failed");

void logIntakeFailure(const Context& ctx, const Error& err) {
  if (ctx.Done() || err.Is(ErrConflict) || err.Is(database::ErrStopped) || err.Is(database::ErrDiskFailure)) return;
  intake_failures.Log(err);
}

// Removes the job's spool file unless the intake committed.
struct SpoolFileGuard {
  std::string path;
  bool keep = false;
  ~SpoolFileGuard() {
    if (!keep && !path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

Status HoldsInstance(database::DB& db, const Context& ctx) {
  if (db.Postgres()) {
    auto [limited, cancel] = base::WithTimeout(ctx, std::chrono::seconds(10));
    (void)db.CheckInstanceLock(limited);
    cancel();
  }
  return db.InstanceLockHeld() ? base::Ok() : Status(ErrNotOwner());
}

Result<Job> Store::SubmitOptions(const Context& ctx, std::string_view printer_id, std::string_view owner,
                                 std::string_view title, std::string_view format, Reader document,
                                 const PrintOptions& options) {
  return submit(ctx, printer_id, owner, title, SubmitRequest{std::string(format), std::move(document), "", options});
}

Result<Job> Store::SubmitIPP(const Context& ctx, const queue::Printer& printer, std::string_view owner,
                             std::string_view title, std::string_view format, Reader document,
                             const PrintOptions& options, int64_t* ipp_number) {
  return submit(ctx, printer.id, owner, title,
                SubmitRequest{std::string(format), std::move(document), "", options, &printer, ipp_number});
}

Result<Job> Store::submit(const Context& ctx, std::string_view printer_id, std::string_view owner,
                          std::string_view title, SubmitRequest request) {
  // Known lost: refused before the document is read. The batch asks the
  // lock again before it commits.
  if (!db_->InstanceLockHeld()) return ErrNotOwner();
  // A printer removed since the caller read it fails the insert: the job
  // row refers to it.
  queue::Printer printer;
  if (request.printer != nullptr) {
    printer = *request.printer;
  } else {
    ZV_ASSIGN(printer, Printer(ctx, printer_id));
  }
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

  // The document is written (unnamed while it is, where the system allows),
  // given its upload name among the marks (uploadMark) and its spool name as
  // a second link, so a worker that claims the job finds it, then synced.
  // The upload name marks the intake as in flight until the commit has
  // returned: the next open removes both names of a document whose job row
  // was never committed (OpenDatabase). Concurrent intakes share the syncs
  // of the two directories that make the names durable, and the transaction
  // and log sync of their rows (IntakeBatches). Declared in this order so
  // that on a failure the spool name goes before the upload name that marks
  // it.
  Upload upload;
  SpoolFileGuard spool_file;
  const std::string mark = uploadMark(spool_, job.id);
  // A failure of the spool's own calls is the store's; of the body, the
  // client's.
  auto spool_failure = [&](const Error& err) {
    logIntakeFailure(ctx, err);
    return err;
  };
  if (Status made = upload.CreateUnnamed(spool_, mark); !made) return spool_failure(made.error());
  // The digest taken as the document streams in lets the delivery tell a
  // spool document changed behind the store's back from the one accepted.
  base::SHA256Stream digest;
  Result<int64_t> copied = upload.Copy(ctx, request.body, kMaxDocumentBytes, &digest);
  if (!copied) return upload.WriteFailed() ? spool_failure(copied.error()) : copied.error();
  job.size = *copied;
  if (job.size == 0) return ErrEmptyDocument;
  const std::string sha256 = digest.Hex();
  if (Status named = upload.Name(); !named) return spool_failure(named.error());
  const std::string target = Document(job.id);
  if (Status linked = upload.LinkTo(target); !linked) return spool_failure(linked.error());
  spool_file.path = target;
  int64_t ipp_number = 0;
  const IntakeBatches::Write write = [&](database::Tx& tx, const Context& wctx) -> Status {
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
    ZV_TRY(tx.ExecContext(wctx,
                          "INSERT INTO job_digests(job_id,sha256) VALUES(?,?) ON CONFLICT(job_id) DO UPDATE SET "
                          "sha256=excluded.sha256",
                          {job.id, sha256}));
    if (!reserved) {
      ZV_TRY(tx.QueryRowContext(wctx, "INSERT INTO ipp_jobs(job_id) VALUES(?) RETURNING id", {job.id})
                 .Scan(&ipp_number));
    }
    ZV_TRY(insertEvent(tx, wctx, job.id, job.state, "accepted"));
    return countJob(tx, wctx, job.id, reserved ? kReceiving : std::string_view(), job.state);
  };
  // Its names made, the intake joins a batch, which may write its rows
  // while its document syncs and commits them only after the sync. A
  // document that failed its sync stops the store before its batch commits.
  IntakeBatches::Intake intake(*intakes_, ctx, write);
  Status synced = upload.Sync();
  if (!synced && synced.error().Is(database::ErrDiskFailure)) db_->Stop(synced.error());
  IntakeBatches::Outcome outcome = intake.Commit(std::move(synced));
  if (!outcome.wrote) logIntakeFailure(ctx, outcome.wrote.error());
  if (!outcome.committed && outcome.wrote) logIntakeFailure(ctx, outcome.committed.error());
  if (!outcome.wrote) return intakeFailure(outcome.wrote.error());
  // Once the commit is attempted both names stay, whatever it answers: the
  // job may exist, and the next open tells.
  spool_file.keep = true;
  upload.Keep();
  if (!outcome.committed) return intakeFailure(outcome.committed.error());
  // Committed: the upload name goes. Its removal needs no sync; one that a
  // crash undoes is removed at the next open, which finds the job.
  ::unlink(mark.c_str());
  if (request.ipp_number != nullptr && !reserved) *request.ipp_number = ipp_number;
  return job;
}

Error Store::intakeFailure(const Error& err) const {
  if (err.Is(database::ErrCommitUnknown)) return ErrOutcomeUnknown;
  // Nothing of the intake was committed, and nothing more will be.
  if (db_->Stopped()) return database::ErrStopped;
  return err;
}

DirectorySyncs::DirectorySyncs(std::string dir, SyncFunc sync)
    : dir_(std::move(dir)), sync_(std::move(sync)), thread_([this](std::stop_token stop) { run(stop); }) {}

std::future<Status> DirectorySyncs::Begin() {
  std::promise<Status> answer;
  std::future<Status> outcome = answer.get_future();
  {
    std::lock_guard lock(mu_);
    asked_.push_back(std::move(answer));
  }
  cv_.notify_one();
  return outcome;
}

Status DirectorySyncs::Sync() const { return sync_(dir_); }

void DirectorySyncs::run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, stop, [&] { return !asked_.empty(); });
    if (asked_.empty()) return;  // stopped, with nothing asked
    std::vector<std::promise<Status>> answering;
    answering.swap(asked_);
    lock.unlock();
    const Status st = sync_(dir_);
    for (std::promise<Status>& answer : answering) answer.set_value(st);
    lock.lock();
  }
}

IntakeBatches::Intake::Intake(IntakeBatches& batches, const Context& ctx, const Write& write)
    : batches_(batches) {
  pending_.ctx = &ctx;
  pending_.write = &write;
  std::lock_guard lock(batches_.mu_);
  batches_.waiting_.push_back(&pending_);
}

IntakeBatches::Intake::~Intake() {
  if (!reported_) (void)Commit(Error::New("intake withdrawn before its document synced"));
}

IntakeBatches::Outcome IntakeBatches::Intake::Commit(Status document) {
  reported_ = true;
  return batches_.commit(pending_, std::move(document));
}

IntakeBatches::Outcome IntakeBatches::Commit(const Context& ctx, const Write& write) {
  Intake intake(*this, ctx, write);
  return intake.Commit(base::Ok());
}

// The transaction of a batch's rows, rolled back unless committed. After a
// failure of the transaction itself no more rows are written, and every
// intake written fails at the end.
class IntakeBatches::Rows {
 public:
  explicit Rows(database::DB& db) : db_(db) {
    tx_ = db_.BeginTx(base::Background());
    broken_ = tx_ ? base::Ok() : Status(tx_.error());
  }
  ~Rows() {
    if (tx_) (void)tx_->Rollback();
  }
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;

  // Each intake's rows behind a savepoint of their own.
  void Write(const std::vector<Pending*>& joining) {
    for (Pending* p : joining) {
      if (!broken_) return;
      if (!exec("SAVEPOINT intake")) return;
      p->outcome.wrote = (*p->write)(*tx_, *p->ctx);
      if (!p->outcome.wrote && !exec("ROLLBACK TO SAVEPOINT intake")) return;
      if (!exec("RELEASE SAVEPOINT intake")) return;
    }
  }

  // Commits when `names` and `marks`, the syncs of the directories that make
  // the names of the batch's documents durable, succeeded.
  void Commit(const std::vector<Pending*>& batch, Status names, Status marks) {
    Status st = broken_;
    for (Status* synced : {&names, &marks}) {
      // The names may not be on disk, whatever a later sync says.
      if (!*synced) db_.Stop(synced->error());
      if (st) st = std::move(*synced);
    }
    if (st) st = HoldsInstance(db_, base::Background());
    if (st) st = tx_->Commit();
    if (st) return;
    for (Pending* p : batch)
      if (p->outcome.wrote) p->outcome.committed = st.error();
  }

 private:
  Status exec(std::string_view statement) {
    Result<database::ExecResult> done = tx_->Exec(statement);
    if (!done) broken_ = done.error();
    return broken_;
  }

  database::DB& db_;
  Result<database::Tx> tx_ = Error::New("no transaction");
  Status broken_;
};

IntakeBatches::Outcome IntakeBatches::commit(Pending& me, Status document) {
  std::unique_lock lock(mu_);
  me.synced = true;
  me.document = std::move(document);
  // No batch takes an intake before its document has synced.
  if (!me.document) {
    std::erase(waiting_, &me);
    return {me.document, {}};
  }
  while (!me.taken && forming_) me.cv.wait(lock);
  if (!me.taken) form(lock, me);
  while (!me.done) me.cv.wait(lock);
  return std::move(me.outcome);
}

bool IntakeBatches::namesDurable(const Pending& p) const {
  return p.named_before != 0 && p.named_before <= durable_round_;
}

// With mu_ held, by an intake whose document has synced: forms a batch of
// the intakes whose documents have synced by now and ends it.
void IntakeBatches::form(std::unique_lock<std::mutex>& lock, Pending& me) {
  forming_ = true;
  std::vector<Pending*> batch;
  std::vector<Pending*> left;
  for (Pending* p : waiting_) (p->synced ? batch : left).push_back(p);
  for (Pending* p : batch) p->taken = true;
  waiting_.swap(left);
  // The directories are synced unless a round since the batch's names were
  // made has synced them already. Every intake joined by now has its names
  // made, so the round covers those still syncing their documents too.
  uint64_t round = 0;
  if (!std::all_of(batch.begin(), batch.end(), [&](const Pending* p) { return namesDurable(*p); })) {
    round = ++rounds_;
    for (std::vector<Pending*>* joined : {&batch, &waiting_})
      for (Pending* p : *joined)
        if (p->named_before == 0) p->named_before = round;
  }
  const bool alone = batch.size() == 1 && batch.front() == &me;
  lock.unlock();
  // Alone, the intake syncs the directories itself, waking no other
  // thread; else they sync beside each other while the batch waits for the
  // writer (the batch before commits) and writes its rows.
  Status names_synced;
  Status marks_synced;
  std::future<Status> names;
  std::future<Status> marks;
  if (round != 0 && alone) {
    names_synced = names_.Sync();
    // After a failed sync the batch is not committed: a second is not needed.
    if (names_synced) marks_synced = marks_.Sync();
  } else if (round != 0) {
    names = names_.Begin();
    marks = marks_.Begin();
  }
  Rows rows(db_);
  rows.Write(batch);
  if (names.valid()) {
    names_synced = names.get();
    marks_synced = marks.get();
  }
  // The intakes whose names the round has made durable and whose documents
  // have synced since the batch formed join it.
  lock.lock();
  std::vector<Pending*> late;
  if (round != 0 && names_synced && marks_synced) durable_round_ = std::max(durable_round_, round);
  if (names_synced && marks_synced) {
    std::erase_if(waiting_, [&](Pending* p) {
      if (!p->synced || !namesDurable(*p)) return false;
      p->taken = true;
      late.push_back(p);
      return true;
    });
  }
  lock.unlock();
  rows.Write(late);
  batch.insert(batch.end(), late.begin(), late.end());
  // The next batch may form, sync and wait for the writer while this one
  // commits and its log syncs.
  rowsWritten();
  rows.Commit(batch, std::move(names_synced), std::move(marks_synced));
  lock.lock();
  for (Pending* p : batch) {
    p->done = true;
    p->cv.notify_one();
  }
}

void IntakeBatches::rowsWritten() {
  std::lock_guard lock(mu_);
  forming_ = false;
  // The next batch is formed by an intake whose document has synced.
  for (Pending* p : waiting_) {
    if (p->synced) {
      p->cv.notify_one();
      break;
    }
  }
}

Status Store::transition(const Context& ctx, std::string_view job_id, std::string_view from, std::string_view to,
                         std::string_view detail, std::string_view remote_id) {
  ZV_ASSIGN(database::Tx tx, db_->BeginTx(ctx));
  TxGuard guard(tx);
  ZV_TRY(changeState(tx, ctx, job_id, from, to, detail, remote_id));
  return tx.Commit();
}

Status changeState(database::Tx& tx, const Context& ctx, std::string_view job_id, std::string_view from,
                   std::string_view to, std::string_view detail, std::string_view remote_id) {
  ZV_ASSIGN(database::ExecResult res,
            tx.ExecContext(ctx,
                           "UPDATE jobs SET state=?,detail=?,remote_id=?,updated_at=? WHERE id=? AND state=?",
                           {to, detail, remote_id, now(), job_id, from}));
  if (res.rows_affected == 0) return unchanged(tx, ctx, job_id);
  ZV_TRY(insertEvent(tx, ctx, job_id, to, detail));
  return countJob(tx, ctx, job_id, from, to);
}

Status countJob(database::Tx& tx, const Context& ctx, std::string_view job_id, std::string_view from,
                std::string_view to) {
  const bool leaves = from != to && IsCountedState(from);
  const bool enters = from != to && IsCountedState(to);
  if (!leaves && !enters) return base::Ok();
  // Every writer of the counts holds the event lock to its commit, so one
  // transaction at a time writes their rows: two that move jobs of the same
  // owners, in whatever order, never deadlock over them.
  ZV_TRY(tx.LockEvents(ctx));
  if (leaves) {
    ZV_TRY(tx.ExecContext(ctx,
                          "UPDATE job_counts SET jobs=jobs-1 WHERE owner=(SELECT owner FROM jobs WHERE id=?) AND "
                          "state=?",
                          {job_id, from}));
  }
  if (enters) {
    ZV_TRY(tx.ExecContext(ctx,
                          "INSERT INTO job_counts(owner,state,jobs) SELECT owner,?,1 FROM jobs WHERE id=? "
                          "ON CONFLICT(owner,state) DO UPDATE SET jobs=job_counts.jobs+1",
                          {to, job_id}));
  }
  return base::Ok();
}

Status CountJobs(database::Tx& tx, const Context& ctx) {
  ZV_TRY(tx.ExecContext(ctx, "DELETE FROM job_counts"));
  std::string query =
      "INSERT INTO job_counts(owner,state,jobs) SELECT owner,state,COUNT(*) FROM jobs WHERE state IN (";
  database::Args args;
  for (std::string_view state : kCountedStates) {
    query += args.empty() ? "?" : ",?";
    args.emplace_back(state);
  }
  query += ") GROUP BY owner,state";
  ZV_TRY(tx.ExecContext(ctx, query, args));
  return base::Ok();
}

Status unchanged(database::Tx& tx, const Context& ctx, std::string_view job_id) {
  int64_t one = 0;
  Status found = tx.QueryRowContext(ctx, "SELECT 1 FROM jobs WHERE id=?", {job_id}).Scan(&one);
  if (!found) return found.error().Is(database::ErrNoRows) ? ErrNotFound : found.error();
  return ErrConflict;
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

Result<std::string> Store::DocumentDigest(const Context& ctx, std::string_view job_id) {
  auto row = db_->QueryRowContext(ctx, "SELECT sha256 FROM job_digests WHERE job_id=?", {job_id});
  if (row.error().Is(database::ErrNoRows)) return std::string();
  std::string sha256;
  ZV_TRY(row.Scan(&sha256));
  return sha256;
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

Result<std::string> Store::PrinterWait(const Context& ctx, std::string_view printer_id) {
  ZV_ASSIGN(std::vector<queue::Job> oldest,
            listJobs(ctx, " WHERE j.state='queued' AND j.printer_id=? ORDER BY j.created_at,j.id LIMIT 1", {printer_id}));
  if (oldest.empty()) return std::string();
  const std::string& detail = oldest.front().detail;
  return detail == kPrinterBusy || detail == kPrinterUnreachable ? detail : std::string();
}

const base::Error ErrInvalidCursor = base::Error::Sentinel("invalid job list cursor");

namespace {

// A page's cursor: the created_at and the id of its last job. Both are
// written by the store (a stored time holds no ',').
constexpr char kCursorSeparator = ',';
constexpr size_t kMaxCursorBytes = 256;

}  // namespace

Result<std::vector<Job>> Store::JobsPage(const Context& ctx, const JobQuery& query, std::string* next) {
  next->clear();
  std::string where;
  database::Args args;
  auto clause = [&where](std::string_view condition) {
    where += where.empty() ? " WHERE " : " AND ";
    where += condition;
  };
  if (!query.all) {
    clause("j.owner=?");
    args.push_back(query.owner);
  }
  if (!query.states.empty()) {
    std::string in = "j.state IN (";
    for (size_t i = 0; i < query.states.size(); ++i) {
      in += i == 0 ? "?" : ",?";
      args.push_back(query.states[i]);
    }
    clause(in + ")");
  }
  if (!query.before.empty()) {
    const size_t comma = query.before.find(kCursorSeparator);
    if (query.before.size() > kMaxCursorBytes || comma == std::string::npos || comma == 0 ||
        comma + 1 == query.before.size()) {
      return ErrInvalidCursor;
    }
    const std::string created = query.before.substr(0, comma);
    clause("(j.created_at<? OR (j.created_at=? AND j.id<?))");
    args.push_back(created);
    args.push_back(created);
    args.push_back(query.before.substr(comma + 1));
  }
  const int limit = std::clamp(query.limit, 1, 200);
  // One row beyond the page tells whether another page follows.
  ZV_ASSIGN(std::vector<queue::Job> jobs,
            listJobs(ctx, where + " ORDER BY j.created_at DESC,j.id DESC LIMIT " + std::to_string(limit + 1), args));
  if (jobs.size() > static_cast<size_t>(limit)) {
    jobs.resize(limit);
    *next = jobs.back().created_at + kCursorSeparator + jobs.back().id;
  }
  return jobs;
}

Result<std::map<std::string, int64_t>> Store::CountsFor(const Context& ctx, std::string_view owner, bool all) {
  std::map<std::string, int64_t> out;
  for (std::string_view state : kCountedStates) out[std::string(state)] = 0;
  Result<database::Rows> rows =
      all ? db_->QueryContext(ctx, "SELECT state,SUM(jobs) FROM job_counts GROUP BY state")
          : db_->QueryContext(ctx, "SELECT state,jobs FROM job_counts WHERE owner=?", {owner});
  ZV_TRY(rows);
  while (rows->Next()) {
    std::string state;
    int64_t n = 0;
    ZV_TRY(rows->Scan(&state, &n));
    out[state] = n;
  }
  ZV_TRY(rows->Err());
  return out;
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
