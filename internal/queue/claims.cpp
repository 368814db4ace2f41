// Claims and the delivery pool, IPP job numbers, Create-Job, Send-Document,
// cancel, and the follow-me holds.
#include <cassert>
#include <condition_variable>
#include <mutex>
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

// A claim that fails (a full disk, say) fails again at every idle wait of
// every worker: each cause once a minute, with the count.
base::log::Throttle claim_failures(base::log::Level::kError, "claim job");

}  // namespace

Result<Job> Store::Claim(const Context& ctx) {
  // While the PostgreSQL instance lock is lost another daemon may own the
  // installation: claim nothing until it is back. The lock's connection is
  // asked before each claim (and the lock taken again when it has gone), so
  // a restart of the server stops the claims at once rather than at the
  // watcher's next round.
  if (!db_->CheckInstanceLock(ctx) || !db_->InstanceLockHeld()) return ErrInstanceLockLost;
  ZV_ASSIGN(database::Tx tx, db_->BeginTx(ctx));
  TxGuard guard(tx);
  ZV_TRY(tx.LockClaims(ctx));
  // The oldest queued job of each printer that is neither paused nor busy
  // and whose wait for its printer is over, each found in the index on
  // (state, printer, creation time, id), at a cost that grows with the
  // printers and not with the jobs that paused printers hold. Of those the
  // printers take turns: the one served longest ago (or never) goes first,
  // and among equals the oldest job, so that a printer whose jobs keep
  // coming back (it is away or busy) never holds up the others, however
  // old its jobs are. A printer's later jobs never pass its oldest while it
  // waits. Claims are serialised (the claim lock, SQLite's one connection),
  // so the turns read here are those the claims took.
  const std::string at = now();
  std::string chosen;
  {
    ZV_ASSIGN(database::Rows rows,
              tx.QueryContext(ctx,
                              "SELECT j.id,p.id FROM printers p JOIN jobs j ON j.id=(SELECT q.id FROM jobs q WHERE "
                              "q.state='queued' AND q.printer_id=p.id ORDER BY q.created_at,q.id LIMIT 1) LEFT JOIN "
                              "job_delivery d ON d.job_id=j.id WHERE p.paused=0 AND (d.not_before IS NULL OR "
                              "d.not_before<=?) AND NOT EXISTS(SELECT 1 FROM jobs b WHERE b.state='processing' AND "
                              "b.printer_id=p.id) ORDER BY j.created_at,j.id",
                              {at}));
    std::lock_guard lock(turn_mu_);
    uint64_t best = 0;
    while (rows.Next()) {
      std::string job_id, printer_id;
      ZV_TRY(rows.Scan(&job_id, &printer_id));
      auto turn = turns_.find(printer_id);
      const uint64_t last = turn == turns_.end() ? 0 : turn->second;
      if (chosen.empty() || last < best) {
        chosen = std::move(job_id);
        best = last;
      }
    }
    ZV_TRY(rows.Err());
  }
  if (chosen.empty()) return ErrNotFound;
  auto row = tx.QueryRowContext(ctx,
                                "SELECT " + std::string(kJobColumns) + ",COALESCE(d.waits,0)" + std::string(kJobFrom) +
                                    " LEFT JOIN job_delivery d ON d.job_id=j.id WHERE j.id=?",
                                {chosen});
  int64_t waits = 0;
  ZV_ASSIGN(queue::Job job, scanJob(row, &waits));
  ZV_ASSIGN(database::ExecResult res,
            tx.ExecContext(ctx, "UPDATE jobs SET state='processing',updated_at=? WHERE id=? AND state='queued'",
                           {at, job.id}));
  if (res.rows_affected != 1) return ErrConflict;
  // A job that waits for its printer starts again without a note each
  // time: its history holds the wait once, and then how it ended.
  if (waits == 0) ZV_TRY(insertEvent(tx, ctx, job.id, kProcessing, "delivery started"));
  ZV_TRY(countJob(tx, ctx, job.id, kQueued, kProcessing));
  ZV_TRY(tx.Commit());
  {
    std::lock_guard lock(turn_mu_);
    turns_[job.printer_id] = ++turn_;
  }
  job.state = kProcessing;
  return job;
}

Status Store::Wake(const Context& ctx, std::string_view printer_id) {
  ZV_TRY(db_->ExecContext(ctx,
                          "UPDATE job_delivery SET not_before='' WHERE not_before<>'' AND job_id IN (SELECT id FROM "
                          "jobs WHERE printer_id=? AND state='queued')",
                          {printer_id}));
  {
    std::lock_guard lock(wake_mu_);
    ++wakes_;
  }
  wake_cv_.notify_all();
  return base::Ok();
}

bool Store::idle(const Context& ctx, base::Duration wait) {
  std::unique_lock lock(wake_mu_);
  const uint64_t seen = wakes_;
  wake_cv_.wait_for(lock, wait, [&] { return wakes_ != seen || ctx.Done(); });
  return ctx.Done();
}

Status Store::Finish(const Context& ctx, std::string_view job_id, const DeliveryResult& result,
                     const PoolTimings& timings) {
  if (result.state == kQueued) return requeue(ctx, job_id, result.detail, timings);
  // A delivery function ends in one of the three result words or queued;
  // any other state would strand the job.
  assert(IsDeliveryState(result.state));
  ZV_ASSIGN(database::Tx tx, db_->BeginTx(ctx));
  TxGuard guard(tx);
  ZV_TRY(changeState(tx, ctx, job_id, kProcessing, result.state, result.detail, result.remote_id));
  ZV_TRY(tx.ExecContext(ctx, "DELETE FROM job_delivery WHERE job_id=?", {job_id}));
  return tx.Commit();
}

Status Store::requeue(const Context& ctx, std::string_view job_id, std::string_view detail,
                      const PoolTimings& timings) {
  ZV_ASSIGN(database::Tx tx, db_->BeginTx(ctx));
  TxGuard guard(tx);
  std::string current;
  int64_t waits = 0;
  std::string since;
  auto row = tx.QueryRowContext(ctx,
                                "SELECT j.detail,COALESCE(d.waits,0),COALESCE(d.since,'') FROM jobs j LEFT JOIN "
                                "job_delivery d ON d.job_id=j.id WHERE j.id=? AND j.state='processing'",
                                {job_id});
  if (row.error().Is(database::ErrNoRows)) return unchanged(tx, ctx, job_id);
  ZV_TRY(row.Scan(&current, &waits, &since));
  const base::SysTime t = base::Now();
  const std::string at = stamp(t);
  if (!since.empty() && since <= stamp(t - timings.wait_limit)) {
    ZV_TRY(changeState(tx, ctx, job_id, kProcessing, kFailed, "printer unavailable for too long; document not sent",
                       ""));
    ZV_TRY(tx.ExecContext(ctx, "DELETE FROM job_delivery WHERE job_id=?", {job_id}));
    return tx.Commit();
  }
  // The first pause, doubled at each wait up to the last.
  base::Duration pause = timings.wait_last_pause;
  if (waits < 32) pause = std::min<base::Duration>(timings.wait_first_pause * (int64_t{1} << waits), pause);
  // A wait without detail (nothing learnt of the printer yet) keeps the
  // job's detail.
  const std::string_view shown = detail.empty() ? std::string_view(current) : detail;
  ZV_ASSIGN(database::ExecResult res,
            tx.ExecContext(ctx, "UPDATE jobs SET state='queued',detail=?,updated_at=? WHERE id=? AND state='processing'",
                           {shown, at, job_id}));
  if (res.rows_affected != 1) return unchanged(tx, ctx, job_id);
  ZV_TRY(tx.ExecContext(ctx,
                        "INSERT INTO job_delivery(job_id,not_before,waits,since,sending) VALUES(?,?,?,?,0) "
                        "ON CONFLICT(job_id) DO UPDATE SET not_before=excluded.not_before,waits=excluded.waits,"
                        "since=excluded.since,sending=0",
                        {job_id, stamp(t + pause), waits + 1, since.empty() ? at : since}));
  // The wait is noted once, and again only when its reason changes.
  if (current != shown) ZV_TRY(insertEvent(tx, ctx, job_id, kQueued, shown));
  ZV_TRY(countJob(tx, ctx, job_id, kProcessing, kQueued));
  return tx.Commit();
}

Status Store::Sending(const Context& ctx, std::string_view job_id) {
  ZV_ASSIGN(database::Tx tx, db_->BeginTx(ctx));
  TxGuard guard(tx);
  // The claim lock orders this against a cancel: once either has
  // committed, the other sees it.
  ZV_TRY(tx.LockClaims(ctx));
  ZV_TRY(changeState(tx, ctx, job_id, kProcessing, kProcessing, "sending document", ""));
  ZV_TRY(tx.ExecContext(ctx,
                        "INSERT INTO job_delivery(job_id,sending) VALUES(?,1) ON CONFLICT(job_id) DO UPDATE SET "
                        "sending=1",
                        {job_id}));
  return tx.Commit();
}

void Store::persist(const Context& ctx, const queue::Job& job, const DeliveryResult& result,
                    const PoolTimings& timings) {
  // Each attempt has a budget of its own, so a delivery cut short by
  // shutdown still gets its result written; a store that refuses is asked
  // again, and meanwhile the job holds its printer. Only shutdown stops the
  // attempts: the next start then reads the job's history.
  std::chrono::milliseconds pause = timings.result_first_pause;
  bool failed = false;
  while (true) {
    auto [store_ctx, cancel_store] = base::WithTimeout(base::Background(), timings.result_budget);
    Status st = Finish(store_ctx, job.id, result, timings);
    cancel_store();
    // A job canceled before its sending began has nothing to record.
    if (st || st.error().Is(ErrConflict) || st.error().Is(ErrNotFound)) {
      if (failed) base::log::Info("delivery result recorded", {{"job", job.id}});
      return;
    }
    if (!failed) base::log::Error("persist delivery result", {{"job", job.id}, {"error", st.error()}});
    failed = true;
    if (ctx.WaitFor(pause)) return;
    pause = std::min(pause * 2, timings.result_last_pause);
  }
}

std::string Store::Document(std::string_view job_id) const { return spool_ + "/" + std::string(job_id) + ".data"; }

void Store::Run(const Context& claim_ctx, const Context& delivery_ctx, int workers, const DeliverFunc& deliver,
                const PoolTimings& timings) {
  // The end of the claims wakes the idle workers at once. The wake runs on
  // the context's thread and may still be running when the workers are
  // done, so Run waits for it before the store can go.
  std::mutex woke_mu;
  std::condition_variable woke_cv;
  bool woke = false;
  auto stop_waking = base::AfterFunc(claim_ctx, [&] {
    {
      std::lock_guard lock(wake_mu_);
      ++wakes_;
    }
    wake_cv_.notify_all();
    std::lock_guard lock(woke_mu);
    woke = true;
    woke_cv.notify_all();  // under the lock: Run's frame outlives it
  });
  std::vector<std::jthread> pool;
  pool.reserve(static_cast<size_t>(std::max(workers, 0)));
  for (int i = 0; i < workers; ++i)
    pool.emplace_back([&] { work(claim_ctx, delivery_ctx, deliver, timings); });
  sweepIPPWaits(claim_ctx, timings);
  for (std::jthread& worker : pool) worker.join();
  if (!stop_waking()) {
    std::unique_lock lock(woke_mu);
    woke_cv.wait(lock, [&] { return woke; });
  }
}

void Store::sweepIPPWaits(const Context& ctx, const PoolTimings& timings) {
  // A failure is logged once, and the recovery after it.
  bool failed = false;
  do {
    // While the instance lock is lost the jobs may be another daemon's.
    if (!db_->InstanceLockHeld()) continue;
    Result<int64_t> aborted = AbortIPPWaits(ctx, base::Now());
    if (!aborted && !failed && !aborted.error().Is(database::ErrStopped) && !ctx.Done())
      base::log::Error("abort IPP jobs without document", {{"error", aborted.error()}});
    if (aborted && failed) base::log::Info("IPP jobs without document aborted again");
    failed = !aborted;
  } while (!ctx.WaitFor(timings.ipp_sweep));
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
        claim_failures.Log(claimed.error());
      return idle(claim_ctx, timings.idle_wait);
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
    persist(delivery_ctx, job, result, timings);
    return false;
  };
  while (!claim_ctx.Done()) {
    bool stop = false;
    if (!base::log::Contained("delivery worker", [&] { stop = round(); }))
      stop = idle(claim_ctx, timings.idle_wait);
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
  ZV_TRY(HoldsInstance(*db_, ctx));
  ZV_ASSIGN(database::Tx tx, db_->BeginTx(ctx));
  TxGuard guard(tx);
  ZV_TRY(tx.ExecContext(ctx,
                        "INSERT INTO jobs(id,printer_id,owner,title,format,size,state,created_at,updated_at) "
                        "VALUES(?,?,?,?,?,?,?,?,?)",
                        {job.id, job.printer_id, job.owner, job.title, job.format, job.size, job.state,
                         job.created_at, job.updated_at}));
  ZV_TRY(tx.ExecContext(ctx, "INSERT INTO ipp_jobs(job_id) VALUES(?)", {job.id}));
  ZV_TRY(insertEvent(tx, ctx, job.id, kHeld, "IPP job created; waiting for document"));
  ZV_TRY(countJob(tx, ctx, job.id, "", kHeld));
  ZV_TRY(tx.ExecContext(ctx, "INSERT INTO job_options(job_id,options) VALUES(?,?)",
                        {job.id, encodeOptions(job.options)}));
  ZV_TRY(tx.Commit());
  return job;
}

namespace {

constexpr std::string_view kRefused = "IPP document refused: ";

// What a job whose document was not taken records: the reason of a
// document refused for what it is; of anything else (the client gone, a
// failed write) nothing can be said of the document.
std::string ReceiveFailure(const Error& err) {
  if (err.Is(ErrTooLarge)) return std::string(kRefused) + ErrTooLarge.message();
  if (err.Is(ErrEmptyDocument) || err.Is(ErrDocumentRefused)) return std::string(kRefused) + err.message();
  return "IPP document receive failed; verify before retrying";
}

}  // namespace

Result<Job> Store::SendIPP(const Context& ctx, std::string_view format, Reader document, const queue::Job& job) {
  ZV_TRY(transition(ctx, job.id, kHeld, kReceiving, "receiving IPP document", ""));
  auto accepted =
      submit(ctx, job.printer_id, job.owner, job.title, SubmitRequest{std::string(format), std::move(document), job.id, job.options});
  if (!accepted) {
    // Written even when the client has gone away.
    (void)transition(base::WithoutCancel(ctx), job.id, kReceiving, kFailed, ReceiveFailure(accepted.error()), "");
  }
  return accepted;
}

Status Store::RefuseIPP(const Context& ctx, std::string_view job_id, std::string_view reason) {
  return transition(base::WithoutCancel(ctx), job_id, kHeld, kFailed, std::string(kRefused) + std::string(reason), "");
}

Status Store::CancelIPP(const Context& ctx, std::string_view job_id, std::string_view requester) {
  ZV_ASSIGN(queue::Job job, Job(ctx, job_id));
  return cancel(ctx, job_id, job.owner == requester ? "canceled by owner" : "canceled by administrator");
}

Status Store::AbortIPP(const Context& ctx, std::string_view job_id) {
  return transition(ctx, job_id, kHeld, kFailed, kNoIPPDocument, "");
}

Result<int64_t> Store::AbortIPPWaits(const Context& ctx, base::SysTime at) {
  // The late jobs come from the index on (state, creation time), a batch
  // to a transaction; a job whose document came meanwhile is left alone.
  constexpr int64_t kBatch = 100;
  const std::string due = stamp(at - kIPPDocumentWait);
  int64_t aborted = 0;
  while (true) {
    ZV_ASSIGN(database::Tx tx, db_->BeginTx(ctx));
    TxGuard guard(tx);
    std::vector<std::string> ids;
    {
      ZV_ASSIGN(database::Rows rows,
                tx.QueryContext(ctx, "SELECT id FROM jobs WHERE state='held' AND created_at<=? ORDER BY created_at LIMIT ?",
                                {due, kBatch}));
      while (rows.Next()) ZV_TRY(rows.Scan(&ids.emplace_back()));
      ZV_TRY(rows.Err());
    }
    for (const std::string& id : ids) {
      Status st = changeState(tx, ctx, id, kHeld, kFailed, kNoIPPDocument, "");
      if (st) ++aborted;
      else if (!st.error().Is(ErrConflict)) return st.error();
    }
    ZV_TRY(tx.Commit());
    if (static_cast<int64_t>(ids.size()) < kBatch) return aborted;
  }
}

Status Store::Cancel(const Context& ctx, std::string_view job_id) {
  return cancel(ctx, job_id, "canceled by administrator");
}

Status Store::cancel(const Context& ctx, std::string_view job_id, std::string_view detail) {
  ZV_ASSIGN(database::Tx tx, db_->BeginTx(ctx));
  TxGuard guard(tx);
  // Ordered against the start of sending (Sending).
  ZV_TRY(tx.LockClaims(ctx));
  // Whatever has sent nothing: a job held for its document or a personal
  // code, queued or waiting for its printer, or claimed but not yet sending.
  // The update is guarded by the state read before it, which the counts
  // move from; read again when a delivery changed it in between (a
  // processing job put back in the queue), until the state read is one
  // already tried: then the job is not to be canceled.
  std::string tried;
  while (true) {
    std::string state;
    auto row = tx.QueryRowContext(ctx, "SELECT state FROM jobs WHERE id=?", {job_id});
    if (row.error().Is(database::ErrNoRows)) return ErrNotFound;
    ZV_TRY(row.Scan(&state));
    if (state == tried) return ErrConflict;
    tried = state;
    ZV_ASSIGN(database::ExecResult res,
              tx.ExecContext(ctx,
                             "UPDATE jobs SET state='canceled',detail=?,updated_at=? WHERE id=? AND state=? AND "
                             "(state IN ('queued','held','held-release') OR (state='processing' AND NOT EXISTS("
                             "SELECT 1 FROM job_delivery d WHERE d.job_id=jobs.id AND d.sending=1)))",
                             {detail, now(), job_id, state}));
    if (res.rows_affected == 1) break;
  }
  ZV_TRY(insertEvent(tx, ctx, job_id, kCanceled, detail));
  ZV_TRY(countJob(tx, ctx, job_id, tried, kCanceled));
  ZV_TRY(tx.ExecContext(ctx, "DELETE FROM job_delivery WHERE job_id=?", {job_id}));
  return tx.Commit();
}

Status recoverDeliveries(database::Tx& tx, const Context& ctx) {
  // A job whose sending had begun may have reached the printer: unknown, as
  // is one whose document was still being received. One that had sent
  // nothing goes back to the queue, its waits kept.
  const std::string at = now();
  const std::string begun =
      " WHERE state='receiving' OR (state='processing' AND id IN (SELECT job_id FROM job_delivery WHERE "
      "sending=1))";
  ZV_TRY(tx.ExecContext(ctx,
                        "INSERT INTO events(job_id,state,detail,at) SELECT id,'unknown','server stopped during "
                        "delivery',? FROM jobs" + begun,
                        {at}));
  ZV_TRY(tx.ExecContext(ctx,
                        "UPDATE jobs SET state='unknown',detail='server stopped during delivery; verify printer "
                        "before resubmitting',updated_at=?" + begun,
                        {at}));
  ZV_TRY(tx.ExecContext(ctx, "DELETE FROM job_delivery WHERE sending=1"));
  ZV_TRY(tx.ExecContext(ctx,
                        "INSERT INTO events(job_id,state,detail,at) SELECT id,'queued','server stopped before "
                        "sending; queued again',? FROM jobs WHERE state='processing'",
                        {at}));
  ZV_TRY(tx.ExecContext(ctx,
                        "UPDATE jobs SET state='queued',detail='server stopped before sending; queued again',"
                        "updated_at=? WHERE state='processing'",
                        {at}));
  return base::Ok();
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
  ZV_TRY(countJob(tx, ctx, job_id, kHeldRelease, kQueued));
  return tx.Commit();
}

}  // namespace zivudez::queue
