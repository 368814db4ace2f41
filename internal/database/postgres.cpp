// The PostgreSQL back end on libpq: a pool of connections, every call
// asynchronous under its context (PQcancel when it ends, and the connection
// is then discarded), arguments bound by the server, rows streamed in
// single-row mode.
#include <libpq-fe.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include "internal/database/backend.h"
#include "internal/database/dsn.h"
#include "internal/database/idle_surplus.h"
#include "platform/base/log.h"
#include "platform/base/strings.h"

namespace zivudez::database {
namespace {

using base::Context;
using base::Error;
using base::Result;
using base::Status;

const Error ErrClosed = Error::Sentinel("sql: database is closed");
const Error ErrRowsClosed = Error::Sentinel("sql: Rows are closed");
const Error ErrConnectionLost = Error::Sentinel("sql: connection lost");

void SilentNotices(void*, const char*) {}

std::string Trimmed(const char* text) {
  std::string s = text != nullptr ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

class Cursor;

// One physical connection.
struct Conn {
  PGconn* pg = nullptr;
  base::TimePoint created = base::Clock::now();
  bool broken = false;
  Cursor* active = nullptr;  // a Rows still reading its result on this connection

  ~Conn() {
    if (pg != nullptr) PQfinish(pg);
  }
  bool Usable() const { return pg != nullptr && !broken && PQstatus(pg) == CONNECTION_OK; }
};

// A time limit on this thread's waits, beside their context, for the short
// internal spans (open, rollback) that need one without a timer context of
// their own.
thread_local std::optional<base::TimePoint> t_limit;

// A limit inside another keeps the earlier end, and gives the outer one
// back when it goes.
class TimeLimit {
 public:
  explicit TimeLimit(base::Duration d) : outer_(t_limit) {
    const base::TimePoint end = base::Clock::now() + d;
    t_limit = outer_ ? std::min(*outer_, end) : end;
  }
  ~TimeLimit() { t_limit = outer_; }
  TimeLimit(const TimeLimit&) = delete;
  TimeLimit& operator=(const TimeLimit&) = delete;

 private:
  std::optional<base::TimePoint> outer_;
};

// How long opening a connection may take, whoever waits for it: a server
// whose host drops the packets would otherwise hold the caller for the
// minutes the system's own connect retries last.
constexpr auto kConnectLimit = std::chrono::seconds(10);

// Waits until the socket is ready for `events` or the context ends.
Status WaitSocket(PGconn* pg, short events, const Context& ctx) {
  const int sock = PQsocket(pg);
  if (sock < 0) return Error::New("sql: connection has no socket");
  pollfd fds[2] = {{sock, events, 0}, {ctx.DoneFd(), POLLIN, 0}};
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    int timeout = -1;
    if (t_limit) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*t_limit - base::Clock::now()).count();
      if (left <= 0) return base::ErrDeadlineExceeded;
      timeout = static_cast<int>(std::min<int64_t>(left, 60000));
    }
    const int n = poll(fds, 2, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::New(std::string("poll: ") + strerror(errno));
    if (n == 0) continue;
    if (fds[1].revents != 0 || ctx.Done()) return ctx.Err();
    return base::Ok();
  }
}

// Asks the server to stop what the connection runs; the connection is
// then of no further use.
void Cancel(Conn* conn) {
  if (PGcancel* cancel = PQgetCancel(conn->pg)) {
    char buf[256];
    PQcancel(cancel, buf, sizeof buf);
    PQfreeCancel(cancel);
  }
  conn->broken = true;
}

Error ResultError(const PGresult* res, PGconn* pg) {
  const char* primary = res != nullptr ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  std::string text = primary != nullptr ? primary : "";
  if (text.empty()) text = Trimmed(res != nullptr ? PQresultErrorMessage(res) : PQerrorMessage(pg));
  if (text.empty()) text = Trimmed(PQerrorMessage(pg));
  if (text.empty()) text = "sql: PostgreSQL request failed";
  // A server that ends the session (a shutdown) leaves the connection bad.
  if (PQstatus(pg) == CONNECTION_BAD) return Error::WithCause(std::move(text), ErrUnreachable);
  return Error::New(text);
}

Error ConnError(Conn* conn) {
  conn->broken = true;
  std::string text = Trimmed(PQerrorMessage(conn->pg));
  return Error::WithCause(text.empty() ? "sql: PostgreSQL connection failed" : text, ErrUnreachable);
}

// Sends a statement: the simple protocol when there are no arguments (so a
// text may hold several statements), otherwise one unnamed statement with
// the arguments bound by the server in text format (blobs in binary).
Status Send(Conn* conn, const std::string& stmt, const Args& args, bool single_row, const Context& ctx) {
  if (ctx.Done()) return ctx.Err();
  int ok;
  if (args.empty()) {
    ok = PQsendQuery(conn->pg, stmt.c_str());
  } else {
    std::vector<std::string> storage(args.size());
    std::vector<const char*> values(args.size(), nullptr);
    std::vector<int> lengths(args.size(), 0), formats(args.size(), 0);
    for (size_t i = 0; i < args.size(); ++i) {
      const Arg::Data& d = args[i].data();
      if (std::holds_alternative<std::monostate>(d)) continue;
      if (const auto* v = std::get_if<int64_t>(&d)) {
        storage[i] = std::to_string(*v);
      } else if (const auto* r = std::get_if<double>(&d)) {
        char buf[64];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *r);
        storage[i].assign(buf, ec == std::errc() ? end : buf);
      } else if (const auto* s = std::get_if<std::string>(&d)) {
        // Text arguments travel NUL-terminated; a NUL inside would cut them.
        if (s->find('\0') != std::string::npos) return Error::New("sql: text argument holds a NUL byte");
        storage[i] = *s;
      } else {
        storage[i] = std::get<Blob>(d).bytes;
        formats[i] = 1;
      }
      values[i] = storage[i].c_str();
      lengths[i] = static_cast<int>(storage[i].size());
    }
    ok = PQsendQueryParams(conn->pg, stmt.c_str(), static_cast<int>(args.size()), nullptr, values.data(),
                           lengths.data(), formats.data(), 0);
  }
  if (ok == 0) return ConnError(conn);
  if (single_row) PQsetSingleRowMode(conn->pg);
  for (;;) {
    const int flushed = PQflush(conn->pg);
    if (flushed == 0) return base::Ok();
    if (flushed < 0) return ConnError(conn);
    Status st = WaitSocket(conn->pg, POLLIN | POLLOUT, ctx);
    if (!st) {
      Cancel(conn);
      return st;
    }
    if (PQconsumeInput(conn->pg) == 0) return ConnError(conn);
  }
}

// The next result of the running request; nullptr once it is complete.
// When the context ends the request is cancelled and the connection lost.
Result<PGresult*> NextResult(Conn* conn, const Context& ctx) {
  while (PQisBusy(conn->pg) != 0) {
    Status st = WaitSocket(conn->pg, POLLIN, ctx);
    if (!st) {
      Cancel(conn);
      return st.error();
    }
    if (PQconsumeInput(conn->pg) == 0) return ConnError(conn);
  }
  return PQgetResult(conn->pg);
}

using ResultPtr = std::unique_ptr<PGresult, void (*)(PGresult*)>;
ResultPtr Owned(PGresult* r) { return ResultPtr(r, PQclear); }

// Reads every result of the running request: the first error, else the
// row count of the last command.
Result<ExecResult> Finish(Conn* conn, const Context& ctx, std::string* tag = nullptr) {
  ExecResult out;
  Status first;
  for (;;) {
    ZV_ASSIGN(PGresult * raw, NextResult(conn, ctx));
    if (raw == nullptr) break;
    auto res = Owned(raw);
    const ExecStatusType status = PQresultStatus(raw);
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_EMPTY_QUERY ||
        status == PGRES_SINGLE_TUPLE) {
      const char* n = PQcmdTuples(raw);
      if (n != nullptr && *n != '\0') out.rows_affected = std::strtoll(n, nullptr, 10);
      if (tag != nullptr) *tag = PQcmdStatus(raw);
    } else if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH) {
      conn->broken = true;
      return Error::New("sql: COPY is not supported");
    } else if (first) {
      first = ResultError(raw, conn->pg);
    }
  }
  if (PQstatus(conn->pg) != CONNECTION_OK) conn->broken = true;
  if (!first) return first.error();
  return out;
}

Value Convert(const PGresult* res, int row, int col) {
  if (PQgetisnull(res, row, col)) return Value();
  const char* v = PQgetvalue(res, row, col);
  const int len = PQgetlength(res, row, col);
  std::string_view text(v, len);
  switch (PQftype(res, col)) {
    case 20:  // int8
    case 21:  // int2
    case 23:  // int4
    case 26: {  // oid
      int64_t n = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      if (ec == std::errc() && end == text.data() + text.size()) return Value::Integer(n);
      return Value::Text(std::string(text));
    }
    case 1700: {  // numeric: an integer when it is one
      int64_t n = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      if (ec == std::errc() && end == text.data() + text.size()) return Value::Integer(n);
      [[fallthrough]];
    }
    case 700:    // float4
    case 701: {  // float8
      double d = 0;
      Value parsed = Value::Text(std::string(text));
      if (parsed.Get(&d)) return Value::Real(d);
      return parsed;
    }
    case 16: return Value::Integer(text == "t" ? 1 : 0);  // bool, as SQLite keeps flags
    case 17: {                                             // bytea
      size_t n = 0;
      unsigned char* bytes = PQunescapeBytea(reinterpret_cast<const unsigned char*>(v), &n);
      if (bytes == nullptr) return Value::Text(std::string(text));
      Value out = Value::BlobValue(std::string(reinterpret_cast<char*>(bytes), n));
      PQfreemem(bytes);
      return out;
    }
    default: return Value::Text(std::string(text));
  }
}

class Pool;

// A streamed result. On the pool it owns its connection until closed; in
// a transaction it borrows the transaction's, and gives way (reading the
// rest of its rows into memory) when the transaction runs another
// statement.
class Cursor final : public Rows::Cursor {
 public:
  Cursor(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> owned, Conn* conn, Context ctx)
      : pool_(std::move(pool)), owned_(std::move(owned)), conn_(conn), ctx_(std::move(ctx)) {
    conn_->active = this;
  }
  ~Cursor() override { Close(); }

  bool Next(Row* row) override {
    if (!buffered_.empty()) {
      *row = std::move(buffered_.front());
      buffered_.pop_front();
      return true;
    }
    if (finished_) return false;
    if (!Fetch(row)) return false;
    return true;
  }
  Status Err() const override { return err_; }
  std::vector<std::string> Columns() const override {
    if (!columns_known_ && !finished_ && conn_ != nullptr) {
      auto* self = const_cast<Cursor*>(this);
      Row row;
      if (self->Fetch(&row)) self->buffered_.push_front(std::move(row));
    }
    return columns_;
  }
  void Close() override {
    if (closed_) return;
    closed_ = true;
    Drain(false);
    Detach();
  }

  // Reads the remaining rows into memory and lets go of the connection.
  void GiveWay() {
    Drain(true);
    Detach();
  }

 private:
  void Detach();

  bool Fail(Error err) {
    if (err_) err_ = std::move(err);
    return false;
  }

  void Learn(const PGresult* res) {
    if (columns_known_) return;
    columns_known_ = true;
    for (int i = 0; i < PQnfields(res); ++i) columns_.emplace_back(PQfname(res, i));
  }

  // One row from the connection; false at the end (results drained).
  bool Fetch(Row* row) {
    if (conn_ == nullptr) {
      finished_ = true;
      return Fail(ErrRowsClosed);
    }
    for (;;) {
      auto raw = NextResult(conn_, ctx_);
      if (!raw || *raw == nullptr) {
        // The request is over: the connection is free for the next one.
        finished_ = true;
        Detach();
        return raw ? false : Fail(raw.error());
      }
      auto res = Owned(*raw);
      const ExecStatusType status = PQresultStatus(*raw);
      if (status == PGRES_SINGLE_TUPLE) {
        Learn(*raw);
        const int n = PQnfields(*raw);
        row->values.resize(n);
        for (int i = 0; i < n; ++i) row->values[i] = Convert(*raw, 0, i);
        return true;
      }
      if (status == PGRES_TUPLES_OK) {
        Learn(*raw);
      } else if (status != PGRES_COMMAND_OK && status != PGRES_EMPTY_QUERY) {
        Fail(ResultError(*raw, conn_->pg));
      }
      // Read on to the end of the request.
    }
  }

  void Drain(bool keep) {
    Row row;
    while (!finished_ && conn_ != nullptr && Fetch(&row))
      if (keep) buffered_.push_back(std::move(row));
  }

  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Conn> owned_;
  Conn* conn_;
  Context ctx_;
  std::deque<Row> buffered_;
  bool finished_ = false;
  bool closed_ = false;
  bool columns_known_ = false;
  Status err_;
  std::vector<std::string> columns_;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  Pool(Options options, std::string schema, PoolLimits limits)
      : options_(std::move(options)),
        schema_(std::move(schema)),
        limits_(limits),
        idle_(this, &Pool::Trim, limits.max_idle, limits.surplus_idle) {}
  ~Pool() { Close(); }

  Result<std::unique_ptr<Conn>> Get(const Context& ctx) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (closed_) return ErrClosed;
      if (ctx.Done()) return ctx.Err();
      // The most recently used first, so that surplus connections age at
      // the front.
      while (!idle_.empty()) {
        auto conn = idle_.PopNewest();
        if (Fresh(*conn)) return conn;
        --open_;
      }
      if (open_ < limits_.max_open) {
        ++open_;
        lock.unlock();
        auto conn = Connect(ctx);
        if (!conn) {
          lock.lock();
          --open_;
          cv_.notify_all();
          if (!ctx.Done()) return Error::WithCause(conn.error().message(), ErrUnreachable);
        }
        return conn;
      }
      auto stop = base::AfterFunc(ctx, [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
          std::lock_guard l(self->mu_);
          self->cv_.notify_all();
        }
      });
      cv_.wait(lock, [&] { return closed_ || ctx.Done() || !idle_.empty() || open_ < limits_.max_open; });
      lock.unlock();
      stop();
      lock.lock();
    }
  }

  // Back to the pool, or closed when it is broken, in a transaction or too
  // old. Beyond the idle limit it waits for Trim.
  void Put(std::unique_ptr<Conn> conn) {
    if (!conn) return;
    std::unique_lock lock(mu_);
    const auto now = base::Clock::now();
    const bool keep = !closed_ && conn->Usable() && conn->active == nullptr &&
                      PQtransactionStatus(conn->pg) == PQTRANS_IDLE && now - conn->created < limits_.max_lifetime;
    if (keep) {
      idle_.Put(std::move(conn), now);
    } else {
      --open_;
      lock.unlock();
      conn.reset();
      lock.lock();
    }
    cv_.notify_all();
  }

  // Closes a connection taken with Get.
  void Discard(std::unique_ptr<Conn> conn) {
    if (!conn) return;
    conn.reset();
    std::lock_guard lock(mu_);
    --open_;
    cv_.notify_all();
  }

  void Close() {
    std::vector<std::unique_ptr<Conn>> idle;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      idle = idle_.Clear();
      open_ -= static_cast<int>(idle.size());
      cv_.notify_all();
    }
  }

 private:
  // The surplus timer's: closes the idle connections beyond the idle limit
  // that have gone unused for the surplus time, oldest first.
  void Trim() {
    std::vector<std::unique_ptr<Conn>> expired;  // closed after the lock is let go
    std::lock_guard lock(mu_);
    expired = idle_.Expired(base::Clock::now());
    open_ -= static_cast<int>(expired.size());
    if (!expired.empty()) cv_.notify_all();
  }

  // An idle connection is fit for reuse when it is young enough and the
  // server has sent nothing since (a server that shut down sends a last
  // message and closes).
  bool Fresh(const Conn& conn) const {
    if (!conn.Usable() || base::Clock::now() - conn.created >= limits_.max_lifetime) return false;
    pollfd fd{PQsocket(conn.pg), POLLIN, 0};
    return poll(&fd, 1, 0) == 0;
  }

  Result<std::unique_ptr<Conn>> Connect(const Context& ctx) {
    TimeLimit limit(kConnectLimit);
    auto conn = std::make_unique<Conn>();
    std::vector<const char*> keys, values;
    for (const auto& [k, v] : options_) {
      keys.push_back(k.c_str());
      values.push_back(v.c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    conn->pg = PQconnectStartParams(keys.data(), values.data(), 0);
    if (conn->pg == nullptr) return Error::New("sql: out of memory");
    PQsetNoticeProcessor(conn->pg, SilentNotices, nullptr);
    if (PQstatus(conn->pg) == CONNECTION_BAD) return ConnError(conn.get());
    for (PostgresPollingStatusType st = PGRES_POLLING_WRITING; st != PGRES_POLLING_OK;) {
      if (st == PGRES_POLLING_FAILED) return ConnError(conn.get());
      ZV_TRY(WaitSocket(conn->pg, st == PGRES_POLLING_READING ? POLLIN : POLLOUT, ctx));
      st = PQconnectPoll(conn->pg);
    }
    if (PQsetnonblocking(conn->pg, 1) != 0) return ConnError(conn.get());
    // Every commit waits for its log record to be flushed, whatever the DSN's
    // options, the role or the database set.
    ZV_TRY(Send(conn.get(),
                "SELECT pg_catalog.set_config('search_path', $1, false), "
                "pg_catalog.set_config('synchronous_commit', 'on', false)",
                {schema_}, false, ctx));
    ZV_TRY(Finish(conn.get(), ctx));
    return conn;
  }

  const Options options_;
  const std::string schema_;
  const PoolLimits limits_;
  std::mutex mu_;
  std::condition_variable cv_;
  IdleSurplus<std::unique_ptr<Conn>, Pool> idle_;
  int open_ = 0;
  bool closed_ = false;
};

void Cursor::Detach() {
  if (conn_ == nullptr) return;
  if (conn_->active == this) conn_->active = nullptr;
  conn_ = nullptr;
  if (owned_) pool_->Put(std::move(owned_));
}

// Runs a statement on a connection the caller holds.
Result<ExecResult> ExecOn(Conn* conn, const Context& ctx, const std::string& stmt, const Args& args,
                          std::string* tag = nullptr) {
  if (conn->active != nullptr) conn->active->GiveWay();
  ZV_TRY(Send(conn, stmt, args, false, ctx));
  return Finish(conn, ctx, tag);
}

class PostgresTx final : public TxBackend {
 public:
  PostgresTx(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn) : pool_(std::move(pool)), conn_(std::move(conn)) {}
  ~PostgresTx() override { (void)Rollback(); }

  Result<ExecResult> Exec(const Context& ctx, const std::string& stmt, const Args& args) override {
    ZV_TRY(Usable());
    return ExecOn(conn_.get(), ctx, stmt, args);
  }
  Result<Rows> Query(const Context& ctx, const std::string& stmt, const Args& args) override {
    ZV_TRY(Usable());
    if (conn_->active != nullptr) conn_->active->GiveWay();
    ZV_TRY(Send(conn_.get(), stmt, args, true, ctx));
    return Rows(std::make_unique<Cursor>(pool_, nullptr, conn_.get(), ctx));
  }
  Status Commit() override {
    if (!conn_) return ErrTxDone;
    ZV_TRY(Usable());
    std::string tag;
    auto res = ExecOn(conn_.get(), Context(), "COMMIT", {}, &tag);
    Status out;
    // Without an answer the commit may or may not have happened.
    if (!res) out = conn_->Usable() ? res.error() : Error::WithCause(res.error().message(), ErrCommitUnknown);
    // COMMIT of a transaction in which a statement failed answers ROLLBACK.
    else if (tag == "ROLLBACK") out = Error::New("sql: commit unexpectedly resulted in rollback");
    End();
    return out;
  }
  Status Rollback() override {
    if (!conn_) return base::Ok();
    if (conn_->Usable()) {
      TimeLimit limit(std::chrono::seconds(10));
      auto res = ExecOn(conn_.get(), Context(), "ROLLBACK", {});
      if (!res) conn_->broken = true;
    }
    End();
    return base::Ok();
  }

 private:
  Status Usable() {
    if (!conn_) return ErrTxDone;
    if (!conn_->Usable()) return Error::WithCause(ErrConnectionLost.message(), ErrUnreachable);
    return base::Ok();
  }
  void End() {
    if (conn_->active != nullptr) conn_->active->GiveWay();
    pool_->Put(std::move(conn_));
  }

  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Conn> conn_;
};

// The instance lock's own connection and its state.
class InstanceLock {
 public:
  explicit InstanceLock(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

  Status Take(const Context& ctx) {
    std::lock_guard lock(mu_);
    ZV_TRY(TakeLocked(ctx));
    taken_ = true;
    return base::Ok();
  }

  void Release() {
    std::lock_guard lock(mu_);
    if (conn_ && conn_->Usable()) (void)ExecOn(conn_.get(), Context(), "SELECT pg_advisory_unlock(7319630)", {});
    pool_->Discard(std::move(conn_));
    taken_ = false;
    held_ = false;
  }

  Status Check(const Context& ctx) {
    std::lock_guard lock(mu_);
    if (!taken_) return base::Ok();
    if (conn_) {
      if (conn_->Usable() && ExecOn(conn_.get(), ctx, "SELECT 1", {})) return base::Ok();
      pool_->Discard(std::move(conn_));
    }
    if (held_) {
      held_ = false;
      if (!ctx.Done()) base::log::Error("PostgreSQL instance lock lost; intake and claims stop until it is taken again");
    }
    if (ctx.Done()) return ctx.Err();
    Status st = TakeLocked(ctx);
    if (st) base::log::Info("PostgreSQL instance lock taken again");
    return st;
  }

  bool Held() const { return held_.load(); }

 private:
  Status TakeLocked(const Context& ctx) {
    auto conn = pool_->Get(ctx);
    if (!conn) return Error::WithCause(ErrInstanceInUse.message(), conn.error());
    Status st = Try(conn->get(), ctx);
    if (!st) {
      pool_->Discard(std::move(*conn));
      return st;
    }
    // The lock's session tells who holds the installation, to a second
    // daemon that finds it taken.
    (void)ExecOn(conn->get(), ctx, "SELECT set_config('application_name', $1, false)", {HolderName()});
    conn_ = std::move(*conn);
    held_ = true;
    return base::Ok();
  }

  // "<program> pid <pid> on <host>", within PostgreSQL's 63 bytes.
  static std::string HolderName() {
    char host[256] = "";
    if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    std::string name = std::string(program_invocation_short_name) + " pid " + std::to_string(::getpid()) + " on " + host;
    if (name.size() > 63) name.resize(63);
    return name;
  }

  static Status Try(Conn* conn, const Context& ctx) {
    ZV_TRY(Send(conn, "SELECT pg_try_advisory_lock(7319630)", {}, false, ctx));
    bool got = false;
    Status failed;
    for (;;) {
      auto raw = NextResult(conn, ctx);
      if (!raw) return Error::WithCause(ErrInstanceInUse.message(), raw.error());
      if (*raw == nullptr) break;
      auto res = Owned(*raw);
      if (PQresultStatus(*raw) == PGRES_TUPLES_OK && PQntuples(*raw) == 1)
        got = std::string_view(PQgetvalue(*raw, 0, 0)) == "t";
      else if (failed)
        failed = ResultError(*raw, conn->pg);
    }
    if (!failed) return Error::WithCause(ErrInstanceInUse.message(), failed.error());
    if (!got) return ErrInstanceInUse;
    return base::Ok();
  }

  std::shared_ptr<Pool> pool_;
  std::mutex mu_;
  std::unique_ptr<Conn> conn_;
  bool taken_ = false;
  std::atomic<bool> held_{false};
};

class PostgresBackend final : public Backend {
 public:
  explicit PostgresBackend(std::shared_ptr<Pool> pool)
      : pool_(std::move(pool)), lock_(std::make_shared<InstanceLock>(pool_)) {}
  ~PostgresBackend() override { Close(); }

  Result<ExecResult> Exec(const Context& ctx, const std::string& stmt, const Args& args) override {
    ZV_ASSIGN(auto conn, pool_->Get(ctx));
    auto res = ExecOn(conn.get(), ctx, stmt, args);
    pool_->Put(std::move(conn));
    return res;
  }

  Result<Rows> Query(const Context& ctx, const std::string& stmt, const Args& args) override {
    ZV_ASSIGN(auto conn, pool_->Get(ctx));
    Status st = Send(conn.get(), stmt, args, true, ctx);
    if (!st) {
      pool_->Put(std::move(conn));
      return st.error();
    }
    Conn* raw = conn.get();
    return Rows(std::make_unique<Cursor>(pool_, std::move(conn), raw, ctx));
  }

  Result<std::unique_ptr<TxBackend>> Begin(const Context& ctx, TxOptions options) override {
    ZV_ASSIGN(auto conn, pool_->Get(ctx));
    auto res = ExecOn(conn.get(), ctx, options.read_only ? "BEGIN READ ONLY" : "BEGIN", {});
    if (!res) {
      pool_->Put(std::move(conn));
      return res.error();
    }
    return std::unique_ptr<TxBackend>(std::make_unique<PostgresTx>(pool_, std::move(conn)));
  }

  Status Ping(const Context& ctx) override {
    ZV_ASSIGN(auto conn, pool_->Get(ctx));
    auto res = ExecOn(conn.get(), ctx, "SELECT 1", {});
    pool_->Put(std::move(conn));
    if (!res) return res.error();
    return base::Ok();
  }

  Result<std::function<void()>> LockInstance(const Context& ctx) override {
    ZV_TRY(lock_->Take(ctx));
    return std::function<void()>([lock = lock_] { lock->Release(); });
  }
  Status CheckInstanceLock(const Context& ctx) override { return lock_->Check(ctx); }
  Result<std::string> InstanceLockHolder(const Context& ctx) override {
    ZV_ASSIGN(Rows rows, Query(ctx,
                               "SELECT a.application_name, a.pid, COALESCE(host(a.client_addr), 'local'), "
                               "to_char(a.backend_start AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') "
                               "FROM pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid WHERE l.locktype = "
                               "'advisory' AND l.granted AND l.classid = 0 AND l.objid = 7319630 AND l.objsubid = 1 "
                               "AND l.database = (SELECT oid FROM pg_database WHERE datname = current_database())",
                               {}));
    std::string holder = "unknown (it has let go since)";
    if (rows.Next()) {
      std::string name, client, since;
      int64_t pid = 0;
      ZV_TRY(rows.Scan(&name, &pid, &client, &since));
      holder = base::Quote(name.empty() ? "unnamed session" : name) + " (server process " + std::to_string(pid) +
               ", client " + client + ", since " + since + ")";
    }
    ZV_TRY(rows.Err());
    return holder;
  }
  bool InstanceLockHeld() const override { return lock_->Held(); }

  void Close() override { pool_->Close(); }

 private:
  std::shared_ptr<Pool> pool_;
  std::shared_ptr<InstanceLock> lock_;
};

Status RequireDurability(Backend& backend) {
  ZV_ASSIGN(Rows rows, backend.Query(Context(), "SELECT name, setting FROM pg_catalog.pg_settings WHERE name IN "
                                                "('fsync', 'full_page_writes') ORDER BY name", {}));
  while (rows.Next()) {
    std::string name, setting;
    ZV_TRY(rows.Scan(&name, &setting));
    if (setting != "on")
      return Error::New("PostgreSQL runs with " + name + "=" + setting +
                        "; accepted jobs would not survive a server crash");
  }
  return rows.Err();
}

}  // namespace

Result<std::unique_ptr<Backend>> OpenPostgres(const std::string& dsn, const std::string& schema,
                                              const PoolLimits& limits) {
  if (schema != "zivudez_queue" && schema != "zivudez_scans") return Error::New("invalid database schema");
  // libpq would fill settings the DSN leaves out from the service PGSERVICE
  // names, past the TLS rule; the DSN file is the one source. (Once removed
  // the variable stays gone, so later opens change nothing.)
  if (std::getenv("PGSERVICE") != nullptr) unsetenv("PGSERVICE");
  ZV_ASSIGN(Options options, ConnectionOptions(dsn));
  auto pool = std::make_shared<Pool>(std::move(options), schema, limits);
  auto backend = std::make_unique<PostgresBackend>(pool);
  // One 10 s limit for the ping and the schema.
  std::optional<TimeLimit> limit(std::in_place, std::chrono::seconds(10));
  Status ping = backend->Ping(Context());
  if (!ping) {
    backend->Close();
    return Error::WithCause("PostgreSQL connection failed (check DSN and server)", ping.error());
  }
  // A server that does not sync its log, or writes pages it cannot recover
  // from a torn write, loses or corrupts answered jobs in a crash.
  Status durable = RequireDurability(*backend);
  if (!durable) {
    backend->Close();
    return durable.error();
  }
  // The schema is one of the two names above, never outside input.
  auto created = backend->Exec(Context(), "CREATE SCHEMA IF NOT EXISTS " + schema, {});
  limit.reset();
  if (!created) {
    backend->Close();
    return created.error();
  }
  return std::unique_ptr<Backend>(std::move(backend));
}

}  // namespace zivudez::database
