// Claims and the delivery pool, IPP job numbers, Create-Job, Send-Document,
// cancel, and the follow-me holds.
#include <cassert>
#include <thread>
#include <vector>

#include "internal/queue/store.h"
#include "internal/queue/store_internal.h"
#include "platform/base/log.h"

namespace zivudez::queue {

namespace {

// The SQL layer logs the loss and the recovery of the lock; the workers do
// not repeat it on every claim.
const Error ErrInstanceLockLost = Error::Sentinel("PostgreSQL instance lock lost; not claiming jobs");

}  // namespace

Result<Job> Store::Claim(const Context& ctx) {
  // While the PostgreSQL instance lock is lost another daemon may own the
  // installation: claim nothing until it is back.
  if (!db_->InstanceLockHeld()) return ErrInstanceLockLost;
  ZV_ASSIGN(database::Tx tx, db_->BeginTx(ctx));
  TxGuard guard(tx);
  ZV_TRY(tx.LockClaims(ctx));
  // The oldest queued job of each printer that is neither paused nor busy,
  // each found in the index on (state, printer, creation time, id), and the
  // oldest of those: the oldest job overall that may go, as a scan of every
  // queued job in creation order would find it, at a cost that grows with
  // the printers and not with the jobs that paused printers hold.
  auto row = tx.QueryRowContext(
      ctx, "SELECT " + std::string(kJobColumns) +
               " FROM printers p JOIN jobs j ON j.id=(SELECT q.id FROM jobs q WHERE q.state='queued' AND "
               "q.printer_id=p.id ORDER BY q.created_at,q.id LIMIT 1) LEFT JOIN job_options o ON o.job_id=j.id "
               "WHERE p.paused=0 AND NOT EXISTS(SELECT 1 FROM jobs b WHERE b.state='processing' AND "
               "b.printer_id=p.id) ORDER BY j.created_at,j.id LIMIT 1");
  if (row.error().Is(database::ErrNoRows)) return ErrNotFound;
  ZV_ASSIGN(queue::Job job, scanJob(row));
  ZV_ASSIGN(database::ExecResult res,
            tx.ExecContext(ctx, "UPDATE jobs SET state='processing',updated_at=? WHERE id=? AND state='queued'",
                           {now(), job.id}));
  if (res.rows_affected != 1) return ErrConflict;
  ZV_TRY(insertEvent(tx, ctx, job.id, kProcessing, "delivery started"));
  ZV_TRY(tx.Commit());
  job.state = kProcessing;
  return job;
}

Status Store::Finish(const Context& ctx, std::string_view job_id, const DeliveryResult& result) {
  // A delivery function ends in one of the three result words; any other
  // state would hand the job back to the workers or strand it.
  assert(IsDeliveryState(result.state));
  return transition(ctx, job_id, kProcessing, result.state, result.detail, result.remote_id);
}

Status Store::Waiting(const Context& ctx, std::string_view job_id, std::string_view detail) {
  return transition(ctx, job_id, kProcessing, kProcessing, detail, "");
}

std::string Store::Document(std::string_view job_id) const { return spool_ + "/" + std::string(job_id) + ".data"; }

void Store::Run(const Context& claim_ctx, const Context& delivery_ctx, int workers, const DeliverFunc& deliver,
                const PoolTimings& timings) {
  std::vector<std::jthread> pool;
  pool.reserve(static_cast<size_t>(std::max(workers, 0)));
  for (int i = 0; i < workers; ++i)
    pool.emplace_back([&] { work(claim_ctx, delivery_ctx, deliver, timings); });
  // The jthreads join as the vector goes.
}

void Store::work(const Context& claim_ctx, const Context& delivery_ctx, const DeliverFunc& deliver,
                 const PoolTimings& timings) {
  // One claim and its delivery; true when the pool is to stop. A fault that
  // escapes a round is logged and the worker goes on after the idle wait.
  auto round = [&]() -> bool {
    auto claimed = Claim(claim_ctx);
    if (!claimed) {
      // A stopped store tells its cause once, to its watcher (the daemon).
      if (!claimed.error().Is(ErrNotFound) && !claimed.error().Is(ErrInstanceLockLost) &&
          !claimed.error().Is(database::ErrStopped) && !claim_ctx.Done())
        base::log::Error("claim job", {{"error", claimed.error()}});
      return claim_ctx.WaitFor(timings.idle_wait);
    }
    const queue::Job& job = *claimed;
    DeliveryResult result;
    auto printer = Printer(delivery_ctx, job.printer_id);
    if (!printer) {
      result = DeliveryResult{std::string(kFailed), "cannot load printer", ""};
    } else {
      auto [ctx, cancel] = base::WithTimeout(delivery_ctx, timings.delivery_limit);
      // A delivery that throws fails its job; the worker takes the next.
      if (!base::log::Contained("deliver job", [&] { result = deliver(ctx, *printer, job, Document(job.id)); }))
        result = DeliveryResult{std::string(kFailed), "internal error during delivery", ""};
      cancel();
    }
    // The result is stored under a budget of its own, so a delivery cut
    // short by shutdown still gets it written.
    auto [store_ctx, cancel_store] = base::WithTimeout(base::Background(), timings.result_budget);
    Status st = Finish(store_ctx, job.id, result);
    cancel_store();
    if (!st) base::log::Error("persist delivery result", {{"job", job.id}, {"error", st.error()}});
    return false;
  };
  while (!claim_ctx.Done()) {
    bool stop = false;
    if (!base::log::Contained("delivery worker", [&] { stop = round(); }))
      stop = claim_ctx.WaitFor(timings.idle_wait);
    if (stop) return;
  }
}

// IPP job numbers.

Result<int64_t> Store::IPPNumber(const Context& ctx, std::string_view job_id) {
  int64_t number = 0;
  ZV_TRY(db_->QueryRowContext(ctx, "SELECT id FROM ipp_jobs WHERE job_id=?", {job_id}).Scan(&number));
  return number;
}

Result<Job> Store::IPPJob(const Context& ctx, int64_t number) {
  std::string job_id;
  if (!db_->QueryRowContext(ctx, "SELECT job_id FROM ipp_jobs WHERE id=?", {number}).Scan(&job_id))
    return ErrNotFound;
  return Job(ctx, job_id);
}

Result<Job> Store::ReserveIPPOptions(const Context& ctx, std::string_view printer_id, std::string_view owner,
                                     std::string_view title, std::string_view format, const PrintOptions& options) {
  return reserveIPP(ctx, printer_id, owner, title, format, options);
}

Result<Job> Store::reserveIPP(const Context& ctx, std::string_view printer_id, std::string_view owner,
                              std::string_view title, std::string_view format, const PrintOptions& options) {
  queue::Job job;
  job.options = options;
  job.id = ID();
  job.printer_id = printer_id;
  job.owner = owner;
  job.title = title;
  job.format = format;
  job.state = kHeld;
  job.created_at = now();
  job.updated_at = job.created_at;
  ZV_ASSIGN(database::Tx tx, db_->BeginTx(ctx));
  TxGuard guard(tx);
  ZV_TRY(tx.ExecContext(ctx,
                        "INSERT INTO jobs(id,printer_id,owner,title,format,size,state,created_at,updated_at) "
                        "VALUES(?,?,?,?,?,?,?,?,?)",
                        {job.id, job.printer_id, job.owner, job.title, job.format, job.size, job.state,
                         job.created_at, job.updated_at}));
  ZV_TRY(tx.ExecContext(ctx, "INSERT INTO ipp_jobs(job_id) VALUES(?)", {job.id}));
  ZV_TRY(insertEvent(tx, ctx, job.id, kHeld, "IPP job created; waiting for document"));
  ZV_TRY(tx.ExecContext(ctx, "INSERT INTO job_options(job_id,options) VALUES(?,?)",
                        {job.id, encodeOptions(job.options)}));
  ZV_TRY(tx.Commit());
  return job;
}

Result<Job> Store::SendIPP(const Context& ctx, std::string_view format, Reader document, const queue::Job& job) {
  ZV_TRY(transition(ctx, job.id, kHeld, kReceiving, "receiving IPP document", ""));
  auto accepted =
      submit(ctx, job.printer_id, job.owner, job.title, SubmitRequest{std::string(format), std::move(document), job.id, job.options});
  if (!accepted) {
    // Written even when the client has gone away.
    (void)transition(base::WithoutCancel(ctx), job.id, kReceiving, kFailed,
                     "IPP document receive failed; verify before retrying", "");
  }
  return accepted;
}

Status Store::CancelIPP(const Context& ctx, std::string_view job_id) {
  ZV_ASSIGN(queue::Job job, Job(ctx, job_id));
  if (job.state == kHeld || job.state == kHeldRelease)
    return transition(ctx, job_id, job.state, kCanceled, "canceled by user", "");
  return Cancel(ctx, job_id);
}

Status Store::Cancel(const Context& ctx, std::string_view job_id) {
  return transition(ctx, job_id, kQueued, kCanceled, "canceled by administrator", "");
}

// Follow-me holds.

Result<std::vector<Job>> Store::HeldFor(const Context& ctx, std::string_view owner) {
  return listJobs(ctx, " WHERE j.owner=? AND j.state='held-release' ORDER BY j.created_at,j.id LIMIT 100", {owner});
}

Status Store::ReleaseHeld(const Context& ctx, std::string_view job_id, std::string_view printer_id,
                          std::string_view owner, const PrintOptions& options) {
  ZV_ASSIGN(database::Tx tx, db_->BeginTx(ctx));
  TxGuard guard(tx);
  ZV_ASSIGN(database::ExecResult res,
            tx.ExecContext(ctx,
                           "UPDATE jobs SET printer_id=?,state='queued',detail='released with personal code',"
                           "updated_at=? WHERE id=? AND owner=? AND state='held-release'",
                           {printer_id, now(), job_id, owner}));
  if (res.rows_affected != 1) return ErrConflict;
  PrintOptions released = options;
  released.follow_me = false;
  ZV_TRY(tx.ExecContext(ctx,
                        "INSERT INTO job_options(job_id,options) VALUES(?,?) ON CONFLICT(job_id) DO UPDATE SET "
                        "options=excluded.options",
                        {job_id, encodeOptions(released)}));
  ZV_TRY(insertEvent(tx, ctx, job_id, kQueued, "Follow Me released; personal code verified"));
  return tx.Commit();
}

}  // namespace zivudez::queue
