// The interface between DB/Tx and the two engines. Statements arrive
// already rewritten for the engine.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "internal/database/database.h"

namespace zivudez::database {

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
  virtual void Close() = 0;
};

base::Result<std::unique_ptr<Backend>> OpenSQLite(const std::string& path, bool read_only = false);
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
