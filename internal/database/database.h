// The SQL layer: one dialect (SQLite syntax, `?` placeholders) run on SQLite
// or PostgreSQL. The job store, the scan store and the migration tool write
// every statement once and run it on either back end.
//
// Arguments are always bound (sqlite3_bind_*, PQexecParams), never spliced
// into statement text. Every call that can wait takes a Context and ends
// promptly when it ends.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/result.h"

namespace zivudez::database {

// A missing row, reported by RowResult::Scan: "sql: no rows in result set".
extern const base::Error ErrNoRows;
// A statement on a Tx that has already been committed or rolled back.
extern const base::Error ErrTxDone;
// SQLite: a statement on the DB from the thread that holds the one
// connection in an open Tx or Rows; it would wait on itself.
extern const base::Error ErrConnectionHeld;
// PostgreSQL: the instance lock is held by another session.
extern const base::Error ErrInstanceInUse;
// A write the disk may not hold: a failed sync, or an I/O error of SQLite
// (SQLITE_IOERR); and a page SQLite read back malformed (SQLITE_CORRUPT),
// which is also its answer to a read the disk refused. Found through the
// error's wrapping; the text names the file and the errno.
extern const base::Error ErrDiskFailure;
// A commit whose outcome is unknown: SQLite's failed with a disk failure
// (it may still reach the disk later), or PostgreSQL's connection was lost
// before the answer.
extern const base::Error ErrCommitUnknown;
// A write after the database stopped (DB::Stop).
extern const base::Error ErrStopped;
// PostgreSQL: the server could not be reached in time, or the connection
// to it was lost; found through the error's wrapping. The store may well
// answer again later.
extern const base::Error ErrUnreachable;

// Bytes to bind or read as a BLOB / bytea rather than text.
struct Blob {
  std::string bytes;
};

// One statement argument. Booleans become the integers 1 and 0 on both
// back ends (the schemas keep flags in INTEGER columns).
class Arg {
 public:
  using Data = std::variant<std::monostate, int64_t, double, std::string, Blob>;
  Arg(std::nullptr_t) {}                                   // NULL
  Arg(bool v) : data_(int64_t{v ? 1 : 0}) {}               // NOLINT: implicit
  Arg(int v) : data_(int64_t{v}) {}                        // NOLINT
  Arg(long v) : data_(int64_t{v}) {}                       // NOLINT
  Arg(long long v) : data_(int64_t{v}) {}                  // NOLINT
  Arg(unsigned v) : data_(int64_t{v}) {}                   // NOLINT
  Arg(double v) : data_(v) {}                              // NOLINT
  Arg(const char* v) : data_(std::string(v)) {}            // NOLINT
  Arg(std::string_view v) : data_(std::string(v)) {}       // NOLINT
  Arg(const std::string& v) : data_(v) {}                  // NOLINT
  Arg(std::string&& v) : data_(std::move(v)) {}            // NOLINT
  Arg(Blob v) : data_(std::move(v)) {}                     // NOLINT
  template <class T>
  Arg(const std::optional<T>& v) : Arg(v ? Arg(*v) : Arg(nullptr)) {}  // NOLINT
  const Data& data() const { return data_; }

 private:
  Data data_;
};
using Args = std::vector<Arg>;

// A column value with its dynamic type, as the back end returned it.
class Value {
 public:
  enum class Type { kNull, kInteger, kReal, kText, kBlob };
  Value() = default;
  static Value Integer(int64_t v);
  static Value Real(double v);
  static Value Text(std::string v);
  static Value BlobValue(std::string v);

  Type type() const { return type_; }
  bool is_null() const { return type_ == Type::kNull; }
  int64_t integer() const { return integer_; }
  double real() const { return real_; }
  // Text and blob bytes.
  const std::string& text() const { return text_; }

  // Conversions used by Scan. Integers read as text give their decimal form;
  // text holding a decimal integer reads as an integer (PostgreSQL returns
  // text for every column); NULL into a non-optional target is an error.
  base::Status Get(std::string* out) const;
  base::Status Get(int64_t* out) const;
  base::Status Get(int* out) const;
  base::Status Get(bool* out) const;  // integer 0/1, or PostgreSQL's t/f
  base::Status Get(double* out) const;
  base::Status Get(Blob* out) const;
  template <class T>
  base::Status Get(std::optional<T>* out) const {
    if (is_null()) {
      out->reset();
      return base::Ok();
    }
    T v{};
    ZV_TRY(Get(&v));
    *out = std::move(v);
    return base::Ok();
  }
  base::Status Get(Value* out) const {
    *out = *this;
    return base::Ok();
  }

 private:
  Type type_ = Type::kNull;
  int64_t integer_ = 0;
  double real_ = 0;
  std::string text_;
};

// One result row.
class Row {
 public:
  std::vector<Value> values;
  // Scans the columns in order into the targets; the count must match.
  template <class... T>
  base::Status Scan(T*... out) const {
    if (sizeof...(T) != values.size())
      return base::Error::New("sql: expected " + std::to_string(values.size()) + " destination arguments in Scan, not " +
                              std::to_string(sizeof...(T)));
    size_t i = 0;
    base::Status st;
    auto one = [&](auto* target) {
      const size_t column = i++;
      if (!st) return;
      base::Status got = values[column].Get(target);
      if (!got) st = base::Error::Wrap("sql: Scan error on column index " + std::to_string(column), got.error());
    };
    (one(out), ...);
    return st;
  }
};

// A cursor over the rows of a query, streamed from the back end. While it is
// open it holds its connection (on SQLite the only one); Close (or
// destruction) frees it. A Rows of a Tx ends with the Tx.
class Rows {
 public:
  class Cursor {
   public:
    virtual ~Cursor() = default;
    // Fills `row` with the next row; false at the end or on error.
    virtual bool Next(Row* row) = 0;
    virtual base::Status Err() const = 0;
    virtual std::vector<std::string> Columns() const = 0;
    virtual void Close() = 0;
  };
  explicit Rows(std::unique_ptr<Cursor> cursor) : cursor_(std::move(cursor)) {}
  Rows(Rows&&) = default;
  Rows& operator=(Rows&&) = default;
  ~Rows() { Close(); }

  bool Next() { return cursor_ && cursor_->Next(&row_); }
  const Row& row() const { return row_; }
  template <class... T>
  base::Status Scan(T*... out) const {
    return row_.Scan(out...);
  }
  // The error that ended iteration, if any.
  base::Status Err() const { return cursor_ ? cursor_->Err() : base::Ok(); }
  std::vector<std::string> Columns() const { return cursor_ ? cursor_->Columns() : std::vector<std::string>{}; }
  void Close() {
    if (cursor_) cursor_->Close();
    cursor_.reset();
  }

 private:
  std::unique_ptr<Cursor> cursor_;
  Row row_;
};

// The single-row result of QueryRowContext; its error shows when scanned.
class RowResult {
 public:
  RowResult(base::Error err) : err_(std::move(err)) {}  // NOLINT: implicit
  RowResult(Row row) : row_(std::move(row)) {}          // NOLINT: implicit
  template <class... T>
  base::Status Scan(T*... out) const {
    if (err_) return err_;
    return row_.Scan(out...);
  }
  const base::Error& error() const { return err_; }

 private:
  base::Error err_;
  Row row_;
};

struct ExecResult {
  int64_t rows_affected = 0;
};

class Backend;
class TxBackend;
class Halt;

// One open transaction. Owners call Rollback on every way out; it does
// nothing after a successful Commit. Destroying an open Tx rolls it back.
// A Tx and its Rows are used by one thread at a time.
class Tx {
 public:
  Tx(std::unique_ptr<TxBackend> impl, bool postgres, std::shared_ptr<Halt> halt);
  Tx(Tx&&) noexcept;
  Tx& operator=(Tx&&) noexcept;
  ~Tx();

  bool postgres() const { return postgres_; }
  base::Result<ExecResult> ExecContext(const base::Context& ctx, std::string_view stmt, const Args& args = {});
  base::Result<Rows> QueryContext(const base::Context& ctx, std::string_view stmt, const Args& args = {});
  RowResult QueryRowContext(const base::Context& ctx, std::string_view stmt, const Args& args = {});
  base::Result<ExecResult> Exec(std::string_view stmt, const Args& args = {});
  // The claim lock: pg_advisory_xact_lock(7319631) on PostgreSQL; nothing on
  // SQLite, whose single connection already serialises transactions.
  base::Status LockClaims(const base::Context& ctx);
  // The event lock, taken right before a statement that inserts an event:
  // pg_advisory_xact_lock(7319632) on PostgreSQL, so event ids are handed
  // out in commit order and a reader following the ids never skips one that
  // commits late; nothing on SQLite.
  base::Status LockEvents(const base::Context& ctx);
  base::Status Commit();
  base::Status Rollback();

 private:
  std::unique_ptr<TxBackend> impl_;
  bool postgres_ = false;
  std::shared_ptr<Halt> halt_;
};

struct TxOptions {
  bool read_only = false;
};

class DB {
 public:
  // Without `halt`, a new one.
  DB(std::unique_ptr<Backend> impl, bool postgres, std::shared_ptr<Halt> halt = nullptr);
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // True when the back end is PostgreSQL.
  bool Postgres() const { return postgres_; }

  base::Result<ExecResult> ExecContext(const base::Context& ctx, std::string_view stmt, const Args& args = {});
  base::Result<Rows> QueryContext(const base::Context& ctx, std::string_view stmt, const Args& args = {});
  RowResult QueryRowContext(const base::Context& ctx, std::string_view stmt, const Args& args = {});
  base::Result<ExecResult> Exec(std::string_view stmt, const Args& args = {});
  // The context bounds the wait for the connection and the BEGIN; each
  // statement of the Tx runs under its own.
  base::Result<Tx> BeginTx(const base::Context& ctx, TxOptions options = {});
  base::Result<Tx> Begin() { return BeginTx(base::Background()); }
  base::Status Ping(const base::Context& ctx);

  // The instance lock (pg_try_advisory_lock(7319630) on a connection of its
  // own); the release function unlocks and closes that connection. On SQLite
  // a no-op: the data-directory lock keeps out a second daemon.
  base::Result<std::function<void()>> LockInstance(const base::Context& ctx);
  // One check of the instance lock: a cheap query on its connection; when
  // that connection is gone the lock is taken again on a new one. Logs the
  // loss and the recovery. An error while the lock is not held. Nothing to do
  // on SQLite or before LockInstance.
  base::Status CheckInstanceLock(const base::Context& ctx);
  // Runs CheckInstanceLock every `interval` until `ctx` ends.
  void WatchInstanceLock(const base::Context& ctx, base::Duration interval = std::chrono::seconds(15));
  // False while a taken instance lock is lost: claims and intake must stop.
  // Always true on SQLite.
  bool InstanceLockHeld() const;
  // `watcher` is called once, on the checking thread, when a check finds
  // the lost lock held by another session: another daemon owns the
  // installation now. Its error names that holder.
  void OnInstanceTaken(std::function<void(const base::Error&)> watcher);

  // The fail-stop. After a write whose outcome on disk is unknown (a failed
  // sync of the log, of a document or of a directory the commits rely on:
  // the kernel reports a failed write-back once and may report the next
  // sync of the same pages as a success), no later commit may build on it.
  // The first Stop (or disk failure of the back end) refuses every write
  // from then on with ErrStopped: a transaction begun before it cannot
  // commit. Reads go on.
  void Stop(const base::Error& cause);
  bool Stopped() const;
  // `watcher` is called once, with the cause of the stop, on the thread
  // that stopped the database (at once when it has stopped already).
  void OnStop(std::function<void(const base::Error&)> watcher);

  void Close();

  Backend& backend() { return *impl_; }

 private:
  std::unique_ptr<Backend> impl_;
  bool postgres_ = false;
  std::shared_ptr<Halt> halt_;
  std::mutex taken_mu_;
  std::function<void(const base::Error&)> taken_watcher_;
  bool taken_ = false;
};

// The DSN file: "" for an empty path (SQLite); else a regular private file
// of at most 64 KiB, trimmed, not empty.
base::Result<std::string> ReadDSN(const std::string& path);

// An empty DSN opens the SQLite file at `sqlite_path` (schema ignored); a
// non-empty one opens PostgreSQL in `schema` (zivudez_queue or
// zivudez_scans) and ignores the path.
base::Result<std::unique_ptr<DB>> Open(const std::string& sqlite_path, const std::string& dsn,
                                       const std::string& schema);

// The SQLite file at `sqlite_path`, opened read-only (by flag, so any path
// works): one connection that never writes, not even to create the file.
base::Result<std::unique_ptr<DB>> OpenReadOnly(const std::string& sqlite_path);

// The statement as PostgreSQL needs it (type substitutions, `?` to `$n`
// outside single-quoted literals); unchanged for SQLite.
std::string Rewrite(std::string_view stmt, bool postgres);

}  // namespace zivudez::database
