// The interface between DB/Tx and the two engines. Statements arrive
// already rewritten for the engine.
#pragma once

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
base::Result<std::unique_ptr<Backend>> OpenPostgres(const std::string& dsn, const std::string& schema);

}  // namespace zivudez::database
