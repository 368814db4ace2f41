// The SQLite back end: one writing connection for the whole process and a
// few reading ones beside it. Whoever holds the writing connection (a
// statement, an open Rows, a transaction) keeps every other writer waiting;
// a query outside a transaction reads on a reading connection that is free,
// from the last committed state of the write-ahead log, and waits for the
// writing connection only when every reader is busy. A context that ends
// interrupts the running statement.
//
// The writing connection runs synchronous=FULL: SQLite syncs the log inside
// each COMMIT, before the commit enters the log's index, so no reading
// connection (and no caller) sees a commit before it is on disk. A commit
// that fails its sync fails itself, and any I/O error of SQLite stops the
// database (DB::Stop) before the writing connection is free again: after a
// failed write-back the kernel may report the next sync of the same pages a
// success, so no later commit may build on the log. Transactions run one
// at a time on the writing connection (BEGIN IMMEDIATE); the reading
// connections run only read-only statements outside transactions, and in
// WAL mode a reader sees the last committed state and never a transaction
// in progress.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/database/backend.h"
#include "internal/database/idle_surplus.h"
#include "platform/base/files.h"
#include "platform/base/heap.h"
#include "platform/base/log.h"
#include "platform/base/strings.h"

namespace zivudez::database {
namespace {

const base::Error ErrClosed = base::Error::Sentinel("sql: database is closed");
const base::Error ErrRowsClosed = base::Error::Sentinel("sql: Rows are closed");

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  explicit Connection(sqlite3* db) : db_(db) {}
  // The writing connection's: its disk failures stop the database while it
  // is still held, so no later transaction runs on it before the stop.
  void SetHalt(std::shared_ptr<Halt> halt) { halt_ = std::move(halt); }
  bool Stopped() const { return halt_ != nullptr && halt_->Stopped(); }
  void Check(const base::Status& st) {
    if (halt_ != nullptr && !st) halt_->Check(st.error());
  }
  void Stop(const base::Error& cause) {
    if (halt_ != nullptr) halt_->Stop(cause);
  }
  ~Connection() {
    DropStatements();
    if (db_ != nullptr) sqlite3_close_v2(db_);
  }
  sqlite3* db() const { return db_; }

  // Prepared statements kept for their next use, by their text: one is
  // taken out while it runs and given back when it is done, reset.
  sqlite3_stmt* TakeStatement(const std::string& text) {
    std::lock_guard lock(stmt_mu_);
    auto it = statements_.find(text);
    if (it == statements_.end()) return nullptr;
    sqlite3_stmt* stmt = it->second;
    statements_.erase(it);
    return stmt;
  }
  void GiveStatement(const std::string& text, sqlite3_stmt* stmt) {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    std::lock_guard lock(stmt_mu_);
    if (statements_closed_) {
      sqlite3_finalize(stmt);
      return;
    }
    if (statements_.size() >= kKeptStatements) {
      sqlite3_finalize(statements_.begin()->second);
      statements_.erase(statements_.begin());
    }
    statements_.emplace(text, stmt);
  }

  // Something the connection's callbacks use, kept until it is gone.
  void Keep(std::shared_ptr<void> attachment) { attachment_ = std::move(attachment); }

  // Takes the connection when it is free, without waiting.
  bool TryAcquire() {
    std::lock_guard lock(mu_);
    if (closed_ || held_) return false;
    held_ = true;
    holder_ = std::this_thread::get_id();
    return true;
  }

  // Only the holder sets its own id, so it reads it without the lock.
  bool HeldHere() const { return holder_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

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
      if (ctx.Done()) {
        // The release that woke this waiter goes on to the next one.
        cv_.notify_one();
        return ctx.Err();
      }
    }
    held_ = true;
    holder_ = std::this_thread::get_id();
    return base::Ok();
  }

  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    holder_ = std::thread::id();
    if (closed_) CloseLocked();
    cv_.notify_one();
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
  static constexpr size_t kKeptStatements = 128;

  void CloseLocked() {
    DropStatements();
    std::lock_guard lock(interrupt_mu_);
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = nullptr;
  }

  void DropStatements() {
    std::lock_guard lock(stmt_mu_);
    statements_closed_ = true;
    for (auto& [text, stmt] : statements_) sqlite3_finalize(stmt);
    statements_.clear();
  }

  sqlite3* db_;
  std::shared_ptr<Halt> halt_;
  std::mutex stmt_mu_;
  std::unordered_multimap<std::string, sqlite3_stmt*> statements_;
  bool statements_closed_ = false;
  std::shared_ptr<void> attachment_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  bool closed_ = false;
  std::atomic<std::thread::id> holder_;

  std::mutex interrupt_mu_;
  uint64_t next_interrupt_ = 0;
  uint64_t armed_ = 0;
};

// The last I/O error SQLite logged on this thread: the system call, the
// file and the errno, which the error code alone does not name.
thread_local std::string last_io_failure;

void LogIOFailure(void*, int code, const char* message) {
  if ((code & 0xff) != SQLITE_IOERR || message == nullptr) return;
  // "os_unix.c:<line>: (<errno>) <call>(<path>) - <reason>", the reason at
  // times left empty.
  std::string_view text = message;
  if (size_t at = text.find(": ("); at != std::string_view::npos) text.remove_prefix(at + 2);
  last_io_failure = text;
  const int err = std::atoi(last_io_failure.c_str() + 1);
  if (last_io_failure.ends_with("- ") && err > 0) last_io_failure += std::strerror(err);
}

base::Error SQLiteError(sqlite3* db, int rc, const base::Context& ctx);

base::Result<std::shared_ptr<Connection>> OpenConnection(const std::string& path, int flags, const char* pragmas) {
  // Settable only before the library's first use; later they are refused
  // and the defaults stay:
  //  - the journal of the savepoints and statements inside a transaction
  //    (an intake batch journals a few pages per intake) stays in memory up
  //    to this size instead of going to a temporary file at 64 KiB; it only
  //    serves rolling back within the transaction, never recovery;
  //  - no statistics of the library's memory, which would take one mutex
  //    of the whole process around every allocation of every connection;
  //  - the library's log, for the file and errno of an I/O error.
  static std::once_flag configured;
  std::call_once(configured, [] {
    (void)sqlite3_config(SQLITE_CONFIG_STMTJRNL_SPILL, 16 << 20);
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    (void)sqlite3_config(SQLITE_CONFIG_LOG, LogIOFailure, nullptr);
  });
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    base::Error err = base::Error::New(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc)).WithCode(rc);
    sqlite3_close_v2(db);
    return err;
  }
  auto conn = std::make_shared<Connection>(db);
  char* msg = nullptr;
  if (const int failed = sqlite3_exec(db, pragmas, nullptr, nullptr, &msg); failed != SQLITE_OK) {
    // Its text, and the file when it is read-only.
    base::Error err = SQLiteError(db, sqlite3_extended_errcode(db), base::Background());
    sqlite3_free(msg);
    conn->Close();
    return err;
  }
  return conn;
}

// The reading connections, opened as they are first needed. Take never
// waits: it gives a free one, or none when all are busy (or cannot open);
// Give takes it back, released. A busy spell can open all of them, and each
// holds its schema, statements and page cache: those beyond `kKeptIdle`
// that go unused for `kSurplusIdle` are closed, and their memory given back
// to the system, so that the daemon's memory comes back after the spell.
class Readers : public std::enable_shared_from_this<Readers> {
 public:
  static constexpr size_t kKeptIdle = 4;
  static constexpr auto kSurplusIdle = std::chrono::seconds(10);

  Readers(std::string path, size_t max)
      : path_(std::move(path)), max_(max), idle_(this, &Readers::Trim, kKeptIdle, kSurplusIdle) {}

  std::shared_ptr<Connection> Take() {
    std::lock_guard lock(mu_);
    // The most recently used first: its cache is the warmest.
    while (!closed_ && !idle_.empty()) {
      std::shared_ptr<Connection> conn = idle_.PopNewest();
      if (conn->TryAcquire()) return conn;
    }
    const auto now = std::chrono::steady_clock::now();
    if (closed_ || now < retry_ || all_.size() >= max_) return nullptr;
    // Each keeps a page cache of its own, whose pages stay until a commit
    // of the writer empties it at the reader's next query. A query reads
    // most pages once and comes back to the inner ones of its indexes, so
    // 128 KiB each serves it, and holds all 64 readers to 8 MiB, where
    // SQLite's default of 2 MiB each let a busy spell leave 128 MiB behind.
    auto conn = OpenConnection(path_, SQLITE_OPEN_READWRITE,
                               "PRAGMA busy_timeout=5000; PRAGMA query_only=ON; PRAGMA cache_size=-128;");
    if (!conn || !(*conn)->TryAcquire()) {
      // Out of descriptors, say: the writer serves until a second has passed.
      retry_ = now + std::chrono::seconds(1);
      return nullptr;
    }
    all_.push_back(*conn);
    return *conn;
  }

  void Give(std::shared_ptr<Connection> conn) {
    conn->Release();
    std::lock_guard lock(mu_);
    if (closed_) return;
    idle_.Put(std::move(conn), base::Clock::now());
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    idle_.Clear();
    for (const auto& conn : all_) conn->Close();
  }

 private:
  // The surplus timer's: closes the idle readers beyond those kept that
  // have gone unused for the surplus time, the longest unused first.
  void Trim() {
    std::vector<std::shared_ptr<Connection>> expired;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      expired = idle_.Expired(base::Clock::now());
      for (const auto& conn : expired) std::erase(all_, conn);
    }
    if (expired.empty()) return;
    for (const auto& conn : expired) conn->Close();
    expired.clear();
    // What they held lies freed in the allocator's arenas: give it back.
    base::TrimHeap();
  }

  const std::string path_;
  const size_t max_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Connection>> all_;
  IdleSurplus<std::shared_ptr<Connection>, Readers> idle_;
  bool closed_ = false;
  std::chrono::steady_clock::time_point retry_;
};

// The system call an extended I/O error code stands for.
const char* IOCall(int rc) {
  switch (rc) {
    case SQLITE_IOERR_READ:
    case SQLITE_IOERR_SHORT_READ:
      return "read";
    case SQLITE_IOERR_WRITE:
      return "write";
    case SQLITE_IOERR_FSYNC:
      return "fsync";
    case SQLITE_IOERR_DIR_FSYNC:
      return "fsync of directory";
    case SQLITE_IOERR_TRUNCATE:
      return "ftruncate";
    case SQLITE_IOERR_FSTAT:
      return "fstat";
    case SQLITE_IOERR_DELETE:
      return "unlink";
    case SQLITE_IOERR_SHMOPEN:
    case SQLITE_IOERR_SHMSIZE:
    case SQLITE_IOERR_SHMMAP:
      return "shared memory";
    default:
      return "I/O";
  }
}

// An I/O failure SQLite did not log (a failed write, say, which it only
// returns): the file whose last call failed, the log before the database
// file, and its errno, which each file of the library keeps.
std::string FileIOFailure(sqlite3* db, int rc) {
  const char* main = sqlite3_db_filename(db, "main");
  if (main == nullptr || *main == '\0') return "";
  int err = 0;
  std::string path;
  sqlite3_file* log = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) == SQLITE_OK && log != nullptr &&
      log->pMethods != nullptr && log->pMethods->xFileControl(log, SQLITE_FCNTL_LAST_ERRNO, &err) == SQLITE_OK &&
      err != 0) {
    path = sqlite3_filename_wal(main);
  } else if (err = 0; sqlite3_file_control(db, "main", SQLITE_FCNTL_LAST_ERRNO, &err) == SQLITE_OK && err != 0) {
    path = main;
  } else {
    return "";
  }
  return "(" + std::to_string(err) + ") " + IOCall(rc) + "(" + path + ") - " + std::strerror(err);
}

// Whether `rc` says the disk failed the database: an I/O error, or a page
// that came back malformed, which is also how SQLite reports a read the
// disk refused (EIO). A store that cannot read back what it wrote is no
// more usable than one that cannot write, and a lookup that failed so must
// not pass for a row that does not exist.
bool DiskFailed(int rc) { return (rc & 0xff) == SQLITE_IOERR || (rc & 0xff) == SQLITE_CORRUPT; }

base::Error SQLiteError(sqlite3* db, int rc, const base::Context& ctx) {
  if ((rc & 0xff) == SQLITE_INTERRUPT && ctx.Done()) return ctx.Err();
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  std::string text = msg != nullptr ? msg : sqlite3_errstr(rc);
  // A read-only file says which.
  if ((rc & 0xff) == SQLITE_READONLY && db != nullptr) {
    const char* file = sqlite3_db_filename(db, "main");
    if (file != nullptr && *file != '\0') text += ": " + std::string(file);
  }
  if (!DiskFailed(rc)) return base::Error::New(std::move(text)).WithCode(rc);
  if (!last_io_failure.empty()) {
    text += ": " + last_io_failure;
  } else if (std::string failure = db != nullptr ? FileIOFailure(db, rc) : ""; !failure.empty()) {
    text += ": " + failure;
  } else if (db != nullptr) {
    text += ": errno " + std::to_string(sqlite3_system_errno(db));
  }
  last_io_failure.clear();
  return base::Error::WithCause(std::move(text), ErrDiskFailure).WithCode(rc);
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

base::Error ArgumentCount(size_t want, size_t got) {
  return base::Error::New("sql: expected " + std::to_string(want) + " arguments, got " + std::to_string(got));
}

// Binds and runs one statement to its end; the rows it gives are dropped.
base::Status Step(sqlite3* db, sqlite3_stmt* stmt, const Args& args, size_t* next, const base::Context& ctx,
                  ExecResult* result) {
  ZV_TRY(Bind(db, stmt, args, next, ctx));
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return SQLiteError(db, rc, ctx);
  result->rows_affected = sqlite3_changes64(db);
  return base::Ok();
}

// Runs every statement of `text` on a held connection, binding the
// arguments in order across them. A text of one statement, as most are, is
// prepared once and kept by the connection.
base::Result<ExecResult> ExecHeld(const std::shared_ptr<Connection>& conn, const base::Context& ctx,
                                  const std::string& text, const Args& args) {
  if (ctx.Done()) return ctx.Err();
  sqlite3* db = conn->db();
  Connection::Interrupt interrupt(conn, ctx);
  ExecResult result;
  size_t next = 0;
  auto run_kept = [&](sqlite3_stmt* stmt) -> base::Result<ExecResult> {
    base::Status st = Step(db, stmt, args, &next, ctx, &result);
    conn->GiveStatement(text, stmt);
    if (!st) return st.error();
    if (next != args.size()) return ArgumentCount(next, args.size());
    return result;
  };
  if (sqlite3_stmt* kept = conn->TakeStatement(text)) return run_kept(kept);
  const char* sql = text.c_str();
  const char* end = sql + text.size();
  while (sql < end && !OnlyBlanks(sql)) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v3(db, sql, static_cast<int>(end - sql), SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
    if (rc != SQLITE_OK) return SQLiteError(db, rc, ctx);
    const bool whole = sql == text.c_str() && OnlyBlanks(tail);
    sql = tail;
    if (stmt == nullptr) continue;  // a comment or an empty statement
    if (whole) return run_kept(stmt);
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owned(stmt, sqlite3_finalize);
    ZV_TRY(Step(db, stmt, args, &next, ctx, &result));
  }
  if (next != args.size()) return ArgumentCount(next, args.size());
  return result;
}

// What a cursor shares with the transaction it belongs to, so the
// transaction can end statements left open when it ends. The statement
// goes back to its connection for the next use of its text.
struct CursorState {
  sqlite3_stmt* stmt = nullptr;
  std::shared_ptr<Connection> conn;
  std::string text;
  ~CursorState() { Finalize(); }
  void Finalize() {
    if (stmt != nullptr) conn->GiveStatement(text, stmt);
    stmt = nullptr;
  }
};

class Cursor final : public Rows::Cursor {
 public:
  // `readers`, for a cursor that owns a reading connection: where it goes
  // back.
  Cursor(std::shared_ptr<Connection> conn, std::shared_ptr<CursorState> state, base::Context ctx, bool owns,
         std::shared_ptr<Readers> readers = nullptr)
      : conn_(std::move(conn)), state_(std::move(state)), ctx_(std::move(ctx)), owns_(owns), readers_(std::move(readers)) {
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
    if (readers_ != nullptr) {
      readers_->Give(conn_);
    } else if (owns_) {
      conn_->Check(err_);
      conn_->Release();
    }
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
  std::shared_ptr<Readers> readers_;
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
  Connection::Interrupt interrupt(conn, ctx);
  sqlite3_stmt* stmt = conn->TakeStatement(text);
  if (stmt == nullptr) {
    const char* tail = nullptr;
    const int rc =
        sqlite3_prepare_v3(db, text.c_str(), static_cast<int>(text.size()), SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
    if (rc != SQLITE_OK) return SQLiteError(db, rc, ctx);
    if (stmt == nullptr) return base::Error::New("sql: empty query");
    if (!OnlyBlanks(tail)) {
      sqlite3_finalize(stmt);
      return base::Error::New("sql: a query must hold exactly one statement");
    }
  }
  auto state = std::make_shared<CursorState>();
  state->stmt = stmt;
  state->conn = conn;
  state->text = text;
  size_t next = 0;
  ZV_TRY(Bind(db, state->stmt, args, &next, ctx));
  if (next != args.size()) return ArgumentCount(next, args.size());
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
    // A database stopped since the transaction began commits nothing more.
    const bool stopped = std::string_view(stmt) == "COMMIT" && conn_->Stopped();
    auto res = ExecHeld(conn_, base::Background(), stopped ? "ROLLBACK" : stmt, {});
    // A COMMIT that failed (a busy file, say) leaves the transaction open.
    if (!res && sqlite3_get_autocommit(conn_->db()) == 0) (void)ExecHeld(conn_, base::Background(), "ROLLBACK", {});
    if (!res) conn_->Check(res.error());
    conn_->Release();
    if (stopped) return ErrStopped;
    if (!res) return res.error();
    return base::Ok();
  }

  std::shared_ptr<Connection> conn_;
  std::vector<std::weak_ptr<CursorState>> cursors_;
  bool done_ = false;
};

// Checkpoints of the write-ahead log on a connection and thread of their
// own, so that no commit waits for one: the writing connection pokes it
// after a commit that leaves the log at kPages pages or more, and a passive
// checkpoint copies what it can beside the readers and the writer. A
// checkpoint copies each page once, however many commits wrote it since
// the last, so under a steady stream of intakes a higher mark writes and
// syncs the database file less often; at 10,000 pages (40 MiB of 4 KiB
// pages) the log stays small and quick to replay.
class Checkpointer {
 public:
  static constexpr int kPages = 10000;

  explicit Checkpointer(std::shared_ptr<Connection> conn) : conn_(std::move(conn)), thread_([this] { Loop(); }) {}
  ~Checkpointer() { Stop(); }
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // For sqlite3_wal_hook: called on the writing connection after a commit.
  static int Hook(void* self, sqlite3*, const char*, int pages) {
    if (pages >= kPages) static_cast<Checkpointer*>(self)->Poke();
    return SQLITE_OK;
  }

  void Stop() {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      stopping_ = true;
    }
    cv_.notify_one();
    thread_.join();
    conn_->Close();
  }

 private:
  void Poke() {
    {
      std::lock_guard lock(mu_);
      poked_ = true;
    }
    cv_.notify_one();
  }

  void Loop() {
    std::unique_lock lock(mu_);
    while (true) {
      cv_.wait(lock, [&] { return poked_ || stopping_; });
      if (stopping_) return;
      poked_ = false;
      lock.unlock();
      // Busy or not, the next commit over the mark pokes again. A failed
      // sync of the database file (or of the log before the copy) stops
      // the database as a failed commit does: the pages copied may not be
      // on disk, though the kernel may report the next sync a success.
      // Any other failure (a full disk) leaves the log to grow until the
      // next checkpoint succeeds: it is logged, once a minute per cause.
      if (!conn_->Stopped()) {
        const int rc = sqlite3_wal_checkpoint_v2(conn_->db(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        if (DiskFailed(rc)) {
          conn_->Stop(SQLiteError(conn_->db(), rc, base::Background()));
        } else if (rc != SQLITE_OK && rc != SQLITE_BUSY && rc != SQLITE_LOCKED) {
          static base::log::Throttle failures(base::log::Level::kError, "checkpoint of the database log failed");
          failures.Log(SQLiteError(conn_->db(), rc, base::Background()),
                       {{"file", std::string(sqlite3_db_filename(conn_->db(), "main"))}});
        }
      }
      lock.lock();
    }
  }

  std::shared_ptr<Connection> conn_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool poked_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

// Statements that read or set the connection's own state run on the
// writing connection, whose state is the one that counts.
bool ConnectionState(const std::string& stmt) {
  std::string_view s = base::TrimSpace(stmt);
  return s.size() >= 6 && base::EqualFold(s.substr(0, 6), "PRAGMA");
}

class SQLiteBackend final : public Backend {
 public:
  // Without `readers` (a read-only file, or one not in WAL mode), the one
  // connection does everything.
  SQLiteBackend(std::shared_ptr<Connection> conn, std::shared_ptr<Readers> readers,
                std::shared_ptr<Checkpointer> checkpointer)
      : conn_(std::move(conn)), readers_(std::move(readers)), checkpointer_(std::move(checkpointer)) {}
  ~SQLiteBackend() override { Close(); }

  base::Result<ExecResult> Exec(const base::Context& ctx, const std::string& stmt, const Args& args) override {
    ZV_TRY(conn_->Acquire(ctx));
    if (conn_->Stopped()) {
      conn_->Release();
      return ErrStopped;
    }
    auto res = ExecHeld(conn_, ctx, stmt, args);
    if (!res) conn_->Check(res.error());
    conn_->Release();
    return res;
  }

  base::Result<Rows> Query(const base::Context& ctx, const std::string& stmt, const Args& args) override {
    if (readers_ != nullptr && !ConnectionState(stmt) && !conn_->HeldHere()) {
      if (std::shared_ptr<Connection> reader = readers_->Take()) {
        {
          auto state = Prepare(reader, ctx, stmt, args);
          if (state && sqlite3_stmt_readonly((*state)->stmt) != 0) {
            return Rows(std::make_unique<Cursor>(std::move(reader), std::move(*state), ctx, true, readers_));
          }
        }
        // A statement that writes, or one the reader refused: the writing
        // connection prepares it again and answers.
        readers_->Give(std::move(reader));
      }
    }
    ZV_TRY(conn_->Acquire(ctx));
    auto state = Prepare(conn_, ctx, stmt, args);
    if (state && conn_->Stopped() && sqlite3_stmt_readonly((*state)->stmt) == 0) state = ErrStopped;
    if (!state) {
      conn_->Release();
      return state.error();
    }
    return Rows(std::make_unique<Cursor>(conn_, std::move(*state), ctx, true));
  }

  base::Result<std::unique_ptr<TxBackend>> Begin(const base::Context& ctx, TxOptions options) override {
    ZV_TRY(conn_->Acquire(ctx));
    if (!options.read_only && conn_->Stopped()) {
      conn_->Release();
      return ErrStopped;
    }
    // A writing transaction takes the write lock at once, so two processes
    // on one file never meet in a lock upgrade the busy timeout cannot
    // resolve.
    auto res = ExecHeld(conn_, ctx, options.read_only ? "BEGIN" : "BEGIN IMMEDIATE", {});
    if (!res) {
      conn_->Check(res.error());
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
  base::Result<std::string> InstanceLockHolder(const base::Context&) override { return std::string(); }
  void Close() override {
    if (readers_ != nullptr) readers_->Close();
    if (checkpointer_ != nullptr) checkpointer_->Stop();
    conn_->Close();
  }

 private:
  std::shared_ptr<Connection> conn_;
  std::shared_ptr<Readers> readers_;
  std::shared_ptr<Checkpointer> checkpointer_;
};

// The database file is the daemon's alone, and so are its write-ahead log
// and shared-memory index, which SQLite creates with the database file's
// mode: a new file is made 0600 before SQLite opens it, and a file of an
// earlier run, with the log files it left, loses its group and other bits
// (files of another owner are left as they are). Existing files are changed
// by name, never opened: closing a descriptor would drop the locks that a
// connection of this process may hold on the file.
bool Loose(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0;
}

base::Status MakePrivate(const std::string& path) {
  if (path.empty() || path == ":memory:") return base::Ok();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return base::SysError("stat", path, errno);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return base::SysError("open", path, errno);
    if (fd >= 0) ::close(fd);
  } else if (Loose(st) && ::chmod(path.c_str(), st.st_mode & 0700) != 0) {
    return base::SysError("chmod", path, errno);
  }
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    const std::string side = path + suffix;
    if (::lstat(side.c_str(), &st) != 0 || !Loose(st)) continue;
    if (::chmod(side.c_str(), st.st_mode & 0700) != 0) return base::SysError("chmod", side, errno);
  }
  return base::Ok();
}

}  // namespace

base::Result<std::unique_ptr<Backend>> OpenSQLite(const std::string& path, bool read_only, std::shared_ptr<Halt> halt) {
  // A read-only connection reads the file as it is, its write-ahead log
  // included, and changes nothing.
  if (read_only) {
    ZV_ASSIGN(auto conn,
              OpenConnection(path, SQLITE_OPEN_READONLY, "PRAGMA busy_timeout=5000; PRAGMA query_only=ON;"));
    return std::unique_ptr<Backend>(std::make_unique<SQLiteBackend>(std::move(conn), nullptr, nullptr));
  }
  ZV_TRY(MakePrivate(path));
  ZV_ASSIGN(auto conn, OpenConnection(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                      "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON; "
                                      "PRAGMA busy_timeout=5000;"));
  conn->SetHalt(halt);
  // Only a file in WAL mode has readers beside the writer.
  std::string mode;
  {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(conn->db(), "PRAGMA journal_mode", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
      if (text != nullptr) mode = text;
    }
    sqlite3_finalize(stmt);
  }
  if (mode != "wal") return std::unique_ptr<Backend>(std::make_unique<SQLiteBackend>(std::move(conn), nullptr, nullptr));
  // The hook takes the place of the automatic checkpoint. The checkpointer
  // lives as long as the writing connection that calls it; it syncs the log
  // before it copies pages, and the database file after.
  ZV_ASSIGN(auto checkpoint_conn,
            OpenConnection(path, SQLITE_OPEN_READWRITE, "PRAGMA busy_timeout=5000; PRAGMA synchronous=FULL;"));
  checkpoint_conn->SetHalt(std::move(halt));
  auto checkpointer = std::make_shared<Checkpointer>(std::move(checkpoint_conn));
  sqlite3_wal_hook(conn->db(), &Checkpointer::Hook, checkpointer.get());
  // As many readers as threads that may read at once (the HTTP server's
  // handler threads, 64 by default, and a few loops), opened as they are
  // needed: a query that finds them all busy waits for the writer, which
  // serves one at a time.
  constexpr size_t kReaders = 64;
  conn->Keep(checkpointer);
  return std::unique_ptr<Backend>(std::make_unique<SQLiteBackend>(
      std::move(conn), std::make_shared<Readers>(path, kReaders), std::move(checkpointer)));
}

}  // namespace zivudez::database
