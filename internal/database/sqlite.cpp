// The SQLite back end: one connection for the whole process. Whoever holds
// it (a statement, an open Rows, a transaction) keeps every other caller
// waiting; a context that ends interrupts the running statement.
#include <sqlite3.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/database/backend.h"

namespace zivudez::database {
namespace {

const base::Error ErrClosed = base::Error::Sentinel("sql: database is closed");
const base::Error ErrRowsClosed = base::Error::Sentinel("sql: Rows are closed");

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  explicit Connection(sqlite3* db) : db_(db) {}
  ~Connection() {
    if (db_ != nullptr) sqlite3_close_v2(db_);
  }
  sqlite3* db() const { return db_; }

  // Waits for the connection. The thread that already holds it gets
  // ErrConnectionHeld at once.
  base::Status Acquire(const base::Context& ctx) {
    if (ctx.Done()) return ctx.Err();
    std::unique_lock lock(mu_);
    if (closed_) return ErrClosed;
    if (held_ && holder_ == std::this_thread::get_id()) return ErrConnectionHeld;
    if (held_) {
      // Wake up when the context ends, too. (The callback takes only mu_,
      // so cancelling it under mu_ cannot deadlock.)
      auto stop = base::AfterFunc(ctx, [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
          std::lock_guard l(self->mu_);
          self->cv_.notify_all();
        }
      });
      cv_.wait(lock, [&] { return !held_ || closed_ || ctx.Done(); });
      stop();
      if (closed_) return ErrClosed;
      if (held_) return ctx.Err();
    }
    held_ = true;
    holder_ = std::this_thread::get_id();
    return base::Ok();
  }

  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    holder_ = {};
    if (closed_) CloseLocked();
    cv_.notify_all();
  }

  // Closes now, or when the holder releases the connection.
  void Close() {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    if (!held_) CloseLocked();
    cv_.notify_all();
  }

  // Arms sqlite3_interrupt for the span of one step: it fires only while
  // this guard lives, never into a later statement.
  class Interrupt {
   public:
    Interrupt(std::shared_ptr<Connection> conn, const base::Context& ctx) : conn_(std::move(conn)) {
      {
        std::lock_guard lock(conn_->interrupt_mu_);
        id_ = ++conn_->next_interrupt_;
        conn_->armed_ = id_;
      }
      std::weak_ptr<Connection> weak = conn_;
      const uint64_t id = id_;
      stop_ = base::AfterFunc(ctx, [weak, id] {
        auto c = weak.lock();
        if (!c) return;
        std::lock_guard lock(c->interrupt_mu_);
        if (c->armed_ == id && c->db_ != nullptr) sqlite3_interrupt(c->db_);
      });
    }
    ~Interrupt() {
      stop_();
      std::lock_guard lock(conn_->interrupt_mu_);
      if (conn_->armed_ == id_) conn_->armed_ = 0;
    }
    Interrupt(const Interrupt&) = delete;
    Interrupt& operator=(const Interrupt&) = delete;

   private:
    std::shared_ptr<Connection> conn_;
    uint64_t id_ = 0;
    std::function<bool()> stop_;
  };

 private:
  void CloseLocked() {
    std::lock_guard lock(interrupt_mu_);
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = nullptr;
  }

  sqlite3* db_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  bool closed_ = false;
  std::thread::id holder_;

  std::mutex interrupt_mu_;
  uint64_t next_interrupt_ = 0;
  uint64_t armed_ = 0;
};

base::Error SQLiteError(sqlite3* db, int rc, const base::Context& ctx) {
  if ((rc & 0xff) == SQLITE_INTERRUPT && ctx.Done()) return ctx.Err();
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return base::Error::New(msg != nullptr ? msg : sqlite3_errstr(rc)).WithCode(rc);
}

base::Status Bind(sqlite3* db, sqlite3_stmt* stmt, const Args& args, size_t* next, const base::Context& ctx) {
  const int count = sqlite3_bind_parameter_count(stmt);
  if (static_cast<size_t>(count) > args.size() - *next)
    return base::Error::New("sql: expected " + std::to_string(*next + count) + " arguments, got " +
                            std::to_string(args.size()));
  for (int i = 1; i <= count; ++i) {
    const Arg::Data& d = args[(*next)++].data();
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::monostate>(d)) {
      rc = sqlite3_bind_null(stmt, i);
    } else if (const auto* v = std::get_if<int64_t>(&d)) {
      rc = sqlite3_bind_int64(stmt, i, *v);
    } else if (const auto* r = std::get_if<double>(&d)) {
      rc = sqlite3_bind_double(stmt, i, *r);
    } else if (const auto* s = std::get_if<std::string>(&d)) {
      rc = sqlite3_bind_text64(stmt, i, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else {
      const Blob& b = std::get<Blob>(d);
      rc = sqlite3_bind_blob64(stmt, i, b.bytes.data(), b.bytes.size(), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) return SQLiteError(db, rc, ctx);
  }
  return base::Ok();
}

bool OnlyBlanks(const char* tail) {
  for (; tail != nullptr && *tail != '\0'; ++tail)
    if (*tail != ' ' && *tail != '\t' && *tail != '\n' && *tail != '\r' && *tail != ';') return false;
  return true;
}

void ReadRow(sqlite3_stmt* stmt, Row* row) {
  const int n = sqlite3_column_count(stmt);
  row->values.resize(n);
  for (int i = 0; i < n; ++i) {
    switch (sqlite3_column_type(stmt, i)) {
      case SQLITE_INTEGER: row->values[i] = Value::Integer(sqlite3_column_int64(stmt, i)); break;
      case SQLITE_FLOAT: row->values[i] = Value::Real(sqlite3_column_double(stmt, i)); break;
      case SQLITE_TEXT: {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        row->values[i] = Value::Text(std::string(p, sqlite3_column_bytes(stmt, i)));
        break;
      }
      case SQLITE_BLOB: {
        const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
        const int len = sqlite3_column_bytes(stmt, i);
        row->values[i] = Value::BlobValue(p != nullptr ? std::string(p, len) : std::string());
        break;
      }
      default: row->values[i] = Value();
    }
  }
}

// Runs every statement of `text` on a held connection, binding the
// arguments in order across them.
base::Result<ExecResult> ExecHeld(const std::shared_ptr<Connection>& conn, const base::Context& ctx,
                                  const std::string& text, const Args& args) {
  if (ctx.Done()) return ctx.Err();
  sqlite3* db = conn->db();
  Connection::Interrupt interrupt(conn, ctx);
  ExecResult result;
  size_t next = 0;
  const char* sql = text.c_str();
  const char* end = sql + text.size();
  while (sql < end && !OnlyBlanks(sql)) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, static_cast<int>(end - sql), &stmt, &tail);
    if (rc != SQLITE_OK) return SQLiteError(db, rc, ctx);
    sql = tail;
    if (stmt == nullptr) continue;  // a comment or an empty statement
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owned(stmt, sqlite3_finalize);
    ZV_TRY(Bind(db, stmt, args, &next, ctx));
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return SQLiteError(db, rc, ctx);
    result.rows_affected = sqlite3_changes64(db);
  }
  if (next != args.size())
    return base::Error::New("sql: expected " + std::to_string(next) + " arguments, got " + std::to_string(args.size()));
  return result;
}

// What a cursor shares with the transaction it belongs to, so the
// transaction can finalize statements left open when it ends.
struct CursorState {
  sqlite3_stmt* stmt = nullptr;
  ~CursorState() {
    if (stmt != nullptr) sqlite3_finalize(stmt);
  }
  void Finalize() {
    if (stmt != nullptr) sqlite3_finalize(stmt);
    stmt = nullptr;
  }
};

class Cursor final : public Rows::Cursor {
 public:
  Cursor(std::shared_ptr<Connection> conn, std::shared_ptr<CursorState> state, base::Context ctx, bool owns)
      : conn_(std::move(conn)), state_(std::move(state)), ctx_(std::move(ctx)), owns_(owns) {
    const int n = sqlite3_column_count(state_->stmt);
    for (int i = 0; i < n; ++i) {
      const char* name = sqlite3_column_name(state_->stmt, i);
      columns_.emplace_back(name != nullptr ? name : "");
    }
  }
  ~Cursor() override { Close(); }

  bool Next(Row* row) override {
    if (done_) return false;
    if (state_->stmt == nullptr) return Fail(ErrRowsClosed);
    if (ctx_.Done()) return Fail(ctx_.Err());
    int rc;
    {
      Connection::Interrupt interrupt(conn_, ctx_);
      rc = sqlite3_step(state_->stmt);
    }
    if (rc == SQLITE_ROW) {
      ReadRow(state_->stmt, row);
      return true;
    }
    if (rc != SQLITE_DONE) return Fail(SQLiteError(conn_->db(), rc, ctx_));
    done_ = true;
    return false;
  }
  base::Status Err() const override { return err_; }
  std::vector<std::string> Columns() const override { return columns_; }
  void Close() override {
    if (closed_) return;
    closed_ = done_ = true;
    state_->Finalize();
    if (owns_) conn_->Release();
  }

 private:
  bool Fail(base::Error err) {
    err_ = std::move(err);
    done_ = true;
    return false;
  }

  std::shared_ptr<Connection> conn_;
  std::shared_ptr<CursorState> state_;
  base::Context ctx_;
  bool owns_;
  bool done_ = false;
  bool closed_ = false;
  base::Status err_;
  std::vector<std::string> columns_;
};

// Prepares a one-statement query on a held connection.
base::Result<std::shared_ptr<CursorState>> Prepare(const std::shared_ptr<Connection>& conn, const base::Context& ctx,
                                                   const std::string& text, const Args& args) {
  if (ctx.Done()) return ctx.Err();
  sqlite3* db = conn->db();
  auto state = std::make_shared<CursorState>();
  const char* tail = nullptr;
  Connection::Interrupt interrupt(conn, ctx);
  const int rc = sqlite3_prepare_v2(db, text.c_str(), static_cast<int>(text.size()), &state->stmt, &tail);
  if (rc != SQLITE_OK) return SQLiteError(db, rc, ctx);
  if (state->stmt == nullptr) return base::Error::New("sql: empty query");
  if (!OnlyBlanks(tail)) return base::Error::New("sql: a query must hold exactly one statement");
  size_t next = 0;
  ZV_TRY(Bind(db, state->stmt, args, &next, ctx));
  if (next != args.size())
    return base::Error::New("sql: expected " + std::to_string(next) + " arguments, got " + std::to_string(args.size()));
  return state;
}

class SQLiteTx final : public TxBackend {
 public:
  explicit SQLiteTx(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}
  ~SQLiteTx() override { (void)Rollback(); }

  base::Result<ExecResult> Exec(const base::Context& ctx, const std::string& stmt, const Args& args) override {
    if (done_) return ErrTxDone;
    return ExecHeld(conn_, ctx, stmt, args);
  }
  base::Result<Rows> Query(const base::Context& ctx, const std::string& stmt, const Args& args) override {
    if (done_) return ErrTxDone;
    ZV_ASSIGN(auto state, Prepare(conn_, ctx, stmt, args));
    cursors_.push_back(state);
    return Rows(std::make_unique<Cursor>(conn_, std::move(state), ctx, false));
  }
  base::Status Commit() override {
    if (done_) return ErrTxDone;
    return End("COMMIT");
  }
  base::Status Rollback() override {
    if (done_) return base::Ok();
    return End("ROLLBACK");
  }

 private:
  base::Status End(const char* stmt) {
    done_ = true;
    for (auto& weak : cursors_)
      if (auto state = weak.lock()) state->Finalize();
    cursors_.clear();
    auto res = ExecHeld(conn_, base::Background(), stmt, {});
    // A COMMIT that failed (a busy file, say) leaves the transaction open.
    if (!res && sqlite3_get_autocommit(conn_->db()) == 0) (void)ExecHeld(conn_, base::Background(), "ROLLBACK", {});
    conn_->Release();
    if (!res) return res.error();
    return base::Ok();
  }

  std::shared_ptr<Connection> conn_;
  std::vector<std::weak_ptr<CursorState>> cursors_;
  bool done_ = false;
};

class SQLiteBackend final : public Backend {
 public:
  explicit SQLiteBackend(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}
  ~SQLiteBackend() override { Close(); }

  base::Result<ExecResult> Exec(const base::Context& ctx, const std::string& stmt, const Args& args) override {
    ZV_TRY(conn_->Acquire(ctx));
    auto res = ExecHeld(conn_, ctx, stmt, args);
    conn_->Release();
    return res;
  }

  base::Result<Rows> Query(const base::Context& ctx, const std::string& stmt, const Args& args) override {
    ZV_TRY(conn_->Acquire(ctx));
    auto state = Prepare(conn_, ctx, stmt, args);
    if (!state) {
      conn_->Release();
      return state.error();
    }
    return Rows(std::make_unique<Cursor>(conn_, std::move(*state), ctx, true));
  }

  base::Result<std::unique_ptr<TxBackend>> Begin(const base::Context& ctx, TxOptions options) override {
    ZV_TRY(conn_->Acquire(ctx));
    // A writing transaction takes the write lock at once, so two processes
    // on one file never meet in a lock upgrade the busy timeout cannot
    // resolve.
    auto res = ExecHeld(conn_, ctx, options.read_only ? "BEGIN" : "BEGIN IMMEDIATE", {});
    if (!res) {
      conn_->Release();
      return res.error();
    }
    return std::unique_ptr<TxBackend>(std::make_unique<SQLiteTx>(conn_));
  }

  base::Status Ping(const base::Context& ctx) override {
    ZV_TRY(conn_->Acquire(ctx));
    conn_->Release();
    return base::Ok();
  }

  base::Result<std::function<void()>> LockInstance(const base::Context&) override {
    return std::function<void()>([] {});
  }
  base::Status CheckInstanceLock(const base::Context&) override { return base::Ok(); }
  bool InstanceLockHeld() const override { return true; }
  void Close() override { conn_->Close(); }

 private:
  std::shared_ptr<Connection> conn_;
};

}  // namespace

base::Result<std::unique_ptr<Backend>> OpenSQLite(const std::string& path, bool read_only) {
  sqlite3* db = nullptr;
  const int flags = read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    base::Error err = base::Error::New(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc)).WithCode(rc);
    sqlite3_close_v2(db);
    return err;
  }
  auto conn = std::make_shared<Connection>(db);
  char* msg = nullptr;
  // A read-only connection reads the file as it is, its write-ahead log
  // included, and changes nothing.
  const char* pragmas = read_only ? "PRAGMA busy_timeout=5000; PRAGMA query_only=ON;"
                                  : "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON; "
                                    "PRAGMA busy_timeout=5000;";
  if (sqlite3_exec(db, pragmas, nullptr, nullptr, &msg) != SQLITE_OK) {
    base::Error err = base::Error::New(msg != nullptr ? msg : "sqlite pragmas failed");
    sqlite3_free(msg);
    conn->Close();
    return err;
  }
  return std::unique_ptr<Backend>(std::make_unique<SQLiteBackend>(std::move(conn)));
}

}  // namespace zivudez::database
