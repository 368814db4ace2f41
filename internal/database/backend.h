// The interface between DB/Tx and the two engines. Statements arrive
// already rewritten for the engine.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "internal/database/database.h"

namespace zivudez::database {

// The stopped state of one database (DB::Stop), shared by the DB, its
// transactions and the back end's own connections.
class Halt {
 public:
  // The first call records `cause` and calls the watcher; later ones do
  // nothing.
  void Stop(const base::Error& cause);
  // Stops when `err` is a disk failure (ErrDiskFailure).
  void Check(const base::Error& err) {
    if (err && err.Is(ErrDiskFailure)) Stop(err);
  }
  bool Stopped() const { return stopped_.load(std::memory_order_acquire); }
  void Watch(std::function<void(const base::Error&)> watcher);

 private:
  std::atomic<bool> stopped_{false};
  std::mutex mu_;
  base::Error cause_;
  std::function<void(const base::Error&)> watcher_;
};

class TxBackend {
 public:
  virtual ~TxBackend() = default;
  virtual base::Result<ExecResult> Exec(const base::Context& ctx, const std::string& stmt, const Args& args) = 0;
  virtual base::Result<Rows> Query(const base::Context& ctx, const std::string& stmt, const Args& args) = 0;
  virtual base::Status Commit() = 0;
  virtual base::Status Rollback() = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual base::Result<ExecResult> Exec(const base::Context& ctx, const std::string& stmt, const Args& args) = 0;
  virtual base::Result<Rows> Query(const base::Context& ctx, const std::string& stmt, const Args& args) = 0;
  virtual base::Result<std::unique_ptr<TxBackend>> Begin(const base::Context& ctx, TxOptions options) = 0;
  virtual base::Status Ping(const base::Context& ctx) = 0;
  virtual base::Result<std::function<void()>> LockInstance(const base::Context& ctx) = 0;
  virtual base::Status CheckInstanceLock(const base::Context& ctx) = 0;
  virtual bool InstanceLockHeld() const = 0;
  // Who holds the instance lock now: the name its session gave itself, its
  // server process and client.
  virtual base::Result<std::string> InstanceLockHolder(const base::Context& ctx) = 0;
  virtual void Close() = 0;
};

// `halt`: where the back end's own disk failures (a failed log sync, say)
// stop the database, before the writing connection is free again.
base::Result<std::unique_ptr<Backend>> OpenSQLite(const std::string& path, bool read_only,
                                                  std::shared_ptr<Halt> halt);
// The PostgreSQL pool's limits. A connection given back while `max_idle`
// others are idle is not closed at once: it stays in the pool until it has
// gone unused for `surplus_idle`, so that more than `max_idle` tasks at once
// keep reusing their connections instead of starting a server process for
// nearly every statement. A quiet pool is back to `max_idle` after that time.
struct PoolLimits {
  int max_open = 20;
  size_t max_idle = 5;
  base::Duration max_lifetime = std::chrono::minutes(30);
  base::Duration surplus_idle = std::chrono::seconds(1);
};

base::Result<std::unique_ptr<Backend>> OpenPostgres(const std::string& dsn, const std::string& schema,
                                                    const PoolLimits& limits = {});

}  // namespace zivudez::database
