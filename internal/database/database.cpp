/*
 * Runs one SQL dialect on two engines behind a common interface. A statement given to DB or Tx
 * passes through Rewrite to the back end, and an error on the way back is shown to the shared
 * Halt, which stops the database when it is a disk failure. The DB hands its Halt to each Tx it
 * begins, so a stop also reaches transactions that are already open. Column values come back as
 * Value, whose Get overloads convert them to the caller's types, because the engines may return
 * the same column in different types. Open chooses the engine by whether a DSN is given.
 */
#include "internal/database/database.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "internal/database/backend.h"
#include "platform/base/files.h"
#include "platform/base/log.h"
#include "platform/base/strings.h"

namespace zivudez::database {

const base::Error ErrNoRows = base::Error::Sentinel("sql: no rows in result set");
const base::Error ErrTxDone = base::Error::Sentinel("sql: transaction has already been committed or rolled back");
const base::Error ErrConnectionHeld = base::Error::Sentinel(
    "sql: this thread holds the database connection in an open transaction or result set; "
    "a statement outside it would wait on itself");
const base::Error ErrInstanceInUse = base::Error::Sentinel("PostgreSQL installation is already in use");
const base::Error ErrDiskFailure = base::Error::Sentinel("disk write failed");
const base::Error ErrCommitUnknown = base::Error::Sentinel("commit outcome unknown");
const base::Error ErrStopped = base::Error::Sentinel("database stopped after a failed disk write");
const base::Error ErrUnreachable = base::Error::Sentinel("database unreachable");

// ---- Halt ----

void Halt::Stop(const base::Error& cause) {
  std::function<void(const base::Error&)> watcher;
  {
    std::lock_guard lock(mu_);
    // Relaxed order is enough under `mu_`. The release store below pairs with the acquire load in
    // Stopped, which reads the flag without the lock.
    if (stopped_.load(std::memory_order_relaxed)) return;
    cause_ = cause;
    stopped_.store(true, std::memory_order_release);
    watcher = watcher_;
  }
  if (watcher) watcher(cause);
}

// The flag is checked and the watcher stored under one lock, so a stop cannot slip in between and
// go unreported. The watcher is either stored for Stop to call or called here with the recorded
// cause. Storing a second watcher replaces the first.
void Halt::Watch(std::function<void(const base::Error&)> watcher) {
  base::Error cause;
  {
    std::lock_guard lock(mu_);
    if (!stopped_.load(std::memory_order_relaxed)) {
      watcher_ = std::move(watcher);
      return;
    }
    cause = cause_;
  }
  watcher(cause);
}

// ---- Value ----

Value Value::Integer(int64_t v) {
  Value out;
  out.type_ = Type::kInteger;
  out.integer_ = v;
  return out;
}

Value Value::Real(double v) {
  Value out;
  out.type_ = Type::kReal;
  out.real_ = v;
  return out;
}

Value Value::Text(std::string v) {
  Value out;
  out.type_ = Type::kText;
  out.text_ = std::move(v);
  return out;
}

// Blob bytes share `text_` with text; only `type_` tells the two apart.
Value Value::BlobValue(std::string v) {
  Value out;
  out.type_ = Type::kBlob;
  out.text_ = std::move(v);
  return out;
}

namespace {

base::Error NullInto(const char* target) {
  return base::Error::New(std::string("converting NULL to ") + target + " is unsupported");
}

// Text is quoted and a blob is named without its bytes. NULL would fall into the default case and
// show as 0, so the Get overloads answer it with NullInto first.
base::Error Unconvertible(const Value& v, const char* target) {
  std::string shown;
  switch (v.type()) {
    case Value::Type::kReal: shown = std::to_string(v.real()); break;
    case Value::Type::kText: shown = base::Quote(v.text()); break;
    case Value::Type::kBlob: shown = "blob"; break;
    default: shown = std::to_string(v.integer());
  }
  return base::Error::New("converting " + shown + " to " + target + ": invalid syntax");
}

// The whole string must be a number that fits: "42" and "+42" give 42, while "", "42x" and values
// beyond int64 fail. from_chars takes no leading plus, hence the removal. After a failure such as
// "42x", `*out` may already hold 42, so use it only when the result is true.
bool ParseInt(std::string_view s, int64_t* out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

bool ParseReal(std::string_view s, double* out) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  if (ec == std::errc() && end == s.data() + s.size()) return true;
  // PostgreSQL's spellings of the IEEE specials.
  if (s == "Infinity") *out = std::numeric_limits<double>::infinity();
  else if (s == "-Infinity") *out = -std::numeric_limits<double>::infinity();
  else if (s == "NaN") *out = std::numeric_limits<double>::quiet_NaN();
  else return false;
  return true;
}

// to_chars gives the shortest text that reads back as the same double: 1.5 becomes "1.5", where
// std::to_string would give "1.500000".
std::string FormatReal(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? std::string(buf, end) : std::to_string(v);
}

}  // namespace

base::Status Value::Get(std::string* out) const {
  switch (type_) {
    case Type::kNull: return NullInto("string");
    case Type::kInteger: *out = std::to_string(integer_); break;
    case Type::kReal: *out = FormatReal(real_); break;
    // Text and blobs both land here and are copied unchanged.
    default: *out = text_;
  }
  return base::Ok();
}

base::Status Value::Get(int64_t* out) const {
  switch (type_) {
    case Type::kNull: return NullInto("int64");
    case Type::kInteger: *out = integer_; return base::Ok();
    case Type::kReal:
      // Only whole numbers convert: 3.0 gives 3, 3.5 is an error. The bound lies just under 2^63
      // (about 9.223e18), because casting a double outside the int64 range is undefined.
      if (std::isfinite(real_) && std::trunc(real_) == real_ && std::fabs(real_) < 9.2e18) {
        *out = static_cast<int64_t>(real_);
        return base::Ok();
      }
      return Unconvertible(*this, "int64");
    default:
      if (ParseInt(text_, out)) return base::Ok();
      return Unconvertible(*this, "int64");
  }
}

base::Status Value::Get(int* out) const {
  // The value is read as int64 first, so one too large for int is reported as out of range and not
  // cut off. `*out` is written only on success.
  int64_t v = 0;
  ZV_TRY(Get(&v));
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
    return base::Error::New("converting " + std::to_string(v) + " to int: value out of range");
  *out = static_cast<int>(v);
  return base::Ok();
}

// A number is true when it is not zero, so 2 counts as true. Text must match one of the listed
// spellings exactly; "yes" is an error.
base::Status Value::Get(bool* out) const {
  switch (type_) {
    case Type::kNull: return NullInto("bool");
    case Type::kInteger: *out = integer_ != 0; return base::Ok();
    case Type::kReal: *out = real_ != 0; return base::Ok();
    default: {
      const std::string& t = text_;
      if (t == "1" || t == "t" || t == "true" || t == "TRUE" || t == "T") {
        *out = true;
        return base::Ok();
      }
      if (t == "0" || t == "f" || t == "false" || t == "FALSE" || t == "F") {
        *out = false;
        return base::Ok();
      }
      return Unconvertible(*this, "bool");
    }
  }
}

base::Status Value::Get(double* out) const {
  switch (type_) {
    case Type::kNull: return NullInto("float64");
    // Integers beyond 2^53 may be rounded, since a double cannot hold all of them.
    case Type::kInteger: *out = static_cast<double>(integer_); return base::Ok();
    case Type::kReal: *out = real_; return base::Ok();
    default:
      if (ParseReal(text_, out)) return base::Ok();
      return Unconvertible(*this, "float64");
  }
}

base::Status Value::Get(Blob* out) const {
  switch (type_) {
    case Type::kNull: return NullInto("blob");
    // Numbers become their decimal text, not their binary form: 42 gives the two bytes "42".
    case Type::kInteger: out->bytes = std::to_string(integer_); break;
    case Type::kReal: out->bytes = FormatReal(real_); break;
    default: out->bytes = text_;
  }
  return base::Ok();
}

// ---- Tx ----

namespace {

// The first row of a query, then the cursor is closed.
RowResult FirstRow(base::Result<Rows> rows) {
  if (!rows) return RowResult(rows.error());
  if (!rows->Next()) {
    base::Status err = rows->Err();
    // Next returns false both at the end and on an error. A true `err` means no error, so the
    // result was simply empty.
    return RowResult(err ? ErrNoRows : err.error());
  }
  Row row = rows->row();
  rows->Close();
  return RowResult(std::move(row));
}

}  // namespace

Tx::Tx(std::unique_ptr<TxBackend> impl, bool postgres, std::shared_ptr<Halt> halt)
    : impl_(std::move(impl)), postgres_(postgres), halt_(std::move(halt)) {}
// The moved-from Tx is left with neither back end nor Halt. It then behaves like a finished one:
// statements give ErrTxDone and its destructor does nothing.
Tx::Tx(Tx&&) noexcept = default;
Tx& Tx::operator=(Tx&& other) noexcept {
  if (this != &other) {
    // The transaction held so far is rolled back before its back end is replaced.
    if (impl_) (void)impl_->Rollback();
    impl_ = std::move(other.impl_);
    postgres_ = other.postgres_;
    halt_ = std::move(other.halt_);
  }
  return *this;
}
Tx::~Tx() {
  if (impl_) (void)impl_->Rollback();
}

base::Result<ExecResult> Tx::ExecContext(const base::Context& ctx, std::string_view stmt, const Args& args) {
  // This check comes before `halt_` is used, because a moved-from Tx has no Halt.
  if (!impl_) return ErrTxDone;
  if (halt_->Stopped()) return ErrStopped;
  auto res = impl_->Exec(ctx, Rewrite(stmt, postgres_), args);
  if (!res) halt_->Check(res.error());
  return res;
}

base::Result<Rows> Tx::QueryContext(const base::Context& ctx, std::string_view stmt, const Args& args) {
  if (!impl_) return ErrTxDone;
  if (halt_->Stopped()) return ErrStopped;
  auto res = impl_->Query(ctx, Rewrite(stmt, postgres_), args);
  if (!res) halt_->Check(res.error());
  return res;
}

RowResult Tx::QueryRowContext(const base::Context& ctx, std::string_view stmt, const Args& args) {
  RowResult row = FirstRow(QueryContext(ctx, stmt, args));
  // `halt_` is null in a moved-from Tx, where QueryContext has already answered ErrTxDone. The
  // check catches a disk failure that showed up only while the first row was fetched.
  if (halt_ != nullptr) halt_->Check(row.error());
  return row;
}

base::Result<ExecResult> Tx::Exec(std::string_view stmt, const Args& args) {
  return ExecContext(base::Background(), stmt, args);
}

base::Status Tx::LockClaims(const base::Context& ctx) {
  // SQLite needs no statement, but a finished Tx still gets ErrTxDone; on PostgreSQL ExecContext
  // makes that check. The server frees the lock when the transaction ends, so there is no unlock
  // call.
  if (!postgres_) return impl_ ? base::Ok() : base::Status(ErrTxDone);
  auto res = ExecContext(ctx, "SELECT pg_advisory_xact_lock(7319631)");
  if (!res) return res.error();
  return base::Ok();
}

base::Status Tx::LockEvents(const base::Context& ctx) {
  if (!postgres_) return impl_ ? base::Ok() : base::Status(ErrTxDone);
  // The key differs from the one in LockClaims, so the two locks do not block each other.
  auto res = ExecContext(ctx, "SELECT pg_advisory_xact_lock(7319632)");
  if (!res) return res.error();
  return base::Ok();
}

base::Status Tx::Commit() {
  if (!impl_) return ErrTxDone;
  // The back end leaves the Tx before the outcome is known. Whatever happens below, the Tx is
  // finished: a later Rollback returns Ok and a later Commit ErrTxDone.
  auto impl = std::move(impl_);
  if (halt_->Stopped()) {
    (void)impl->Rollback();
    return ErrStopped;
  }
  base::Status st = impl->Commit();
  // A true `st` is success. Errors other than a disk failure go to the caller unchanged and do not
  // stop the database.
  if (st || !st.error().Is(ErrDiskFailure)) return st;
  // The log may hold the commit, or part of it, or reach the disk later.
  halt_->Stop(st.error());
  // The caller gets the same text with ErrCommitUnknown as its cause, so it can tell "may have
  // been committed" from a plain failure.
  return base::Error::WithCause(st.error().message(), ErrCommitUnknown);
}

base::Status Tx::Rollback() {
  if (!impl_) return base::Ok();
  auto impl = std::move(impl_);
  return impl->Rollback();
}

// ---- DB ----

DB::DB(std::unique_ptr<Backend> impl, bool postgres, std::shared_ptr<Halt> halt)
    : impl_(std::move(impl)), postgres_(postgres), halt_(halt != nullptr ? std::move(halt) : std::make_shared<Halt>()) {}
DB::~DB() { Close(); }

base::Result<ExecResult> DB::ExecContext(const base::Context& ctx, std::string_view stmt, const Args& args) {
  if (halt_->Stopped()) return ErrStopped;
  auto res = impl_->Exec(ctx, Rewrite(stmt, postgres_), args);
  if (!res) halt_->Check(res.error());
  return res;
}

base::Result<Rows> DB::QueryContext(const base::Context& ctx, std::string_view stmt, const Args& args) {
  // There is no Stopped check here, since reads go on after a stop.
  auto res = impl_->Query(ctx, Rewrite(stmt, postgres_), args);
  if (!res) halt_->Check(res.error());
  return res;
}

RowResult DB::QueryRowContext(const base::Context& ctx, std::string_view stmt, const Args& args) {
  RowResult row = FirstRow(QueryContext(ctx, stmt, args));
  // QueryContext has checked the errors of starting the query; this covers those met while
  // fetching the row. A repeated report does no harm, as only the first stop counts.
  halt_->Check(row.error());
  return row;
}

base::Result<ExecResult> DB::Exec(std::string_view stmt, const Args& args) {
  return ExecContext(base::Background(), stmt, args);
}

base::Result<Tx> DB::BeginTx(const base::Context& ctx, TxOptions options) {
  if (!options.read_only && halt_->Stopped()) return ErrStopped;
  auto tx = impl_->Begin(ctx, options);
  if (!tx) {
    halt_->Check(tx.error());
    return tx.error();
  }
  // The Tx shares this DB's Halt, so a stop that comes later still refuses its writes and its
  // commit.
  return Tx(std::move(*tx), postgres_, halt_);
}

base::Status DB::Ping(const base::Context& ctx) { return impl_->Ping(ctx); }

base::Result<std::function<void()>> DB::LockInstance(const base::Context& ctx) { return impl_->LockInstance(ctx); }

base::Status DB::CheckInstanceLock(const base::Context& ctx) {
  base::Status st = impl_->CheckInstanceLock(ctx);
  // Success and other errors, such as a lost connection, pass straight through. Only
  // ErrInstanceInUse means that another session has the lock.
  if (st || !st.error().Is(ErrInstanceInUse)) return st;
  std::function<void(const base::Error&)> watcher;
  {
    std::lock_guard lock(taken_mu_);
    // `taken_` is never reset, so one check reports the takeover and later ones return the plain
    // error.
    if (taken_) return st;
    taken_ = true;
    watcher = taken_watcher_;
  }
  // The query runs outside `taken_mu_` because it may wait on the server. If it fails, its error
  // goes into the message and the takeover is still reported, with ErrInstanceInUse as the cause.
  base::Result<std::string> holder = impl_->InstanceLockHolder(ctx);
  base::Error taken = base::Error::WithCause(
      "PostgreSQL instance lock taken by another daemon while its connection was lost; held by " +
          (holder ? *holder : "a session that could not be read (" + holder.error().message() + ")"),
      st.error());
  if (watcher) watcher(taken);
  return taken;
}

// The wait comes first, so the first check happens one interval after the call. Errors are dropped
// here; a takeover reaches the owner through the watcher.
void DB::WatchInstanceLock(const base::Context& ctx, base::Duration interval) {
  while (!base::SleepFor(ctx, interval)) (void)CheckInstanceLock(ctx);
}

bool DB::InstanceLockHeld() const { return impl_->InstanceLockHeld(); }

// Set the watcher before checking starts: unlike OnStop, this does not call a watcher that arrives
// after the takeover was found.
void DB::OnInstanceTaken(std::function<void(const base::Error&)> watcher) {
  std::lock_guard lock(taken_mu_);
  taken_watcher_ = std::move(watcher);
}

void DB::Stop(const base::Error& cause) { halt_->Stop(cause); }
bool DB::Stopped() const { return halt_->Stopped(); }
void DB::OnStop(std::function<void(const base::Error&)> watcher) { halt_->Watch(std::move(watcher)); }

void DB::Close() {
  // `impl_` is kept, and the destructor calls Close again after an explicit one, so a back end
  // must accept a second Close.
  if (impl_) impl_->Close();
}

// ---- DSN, Open, Rewrite ----

base::Result<std::string> ReadDSN(const std::string& path) {
  if (path.empty()) return std::string();
  ZV_ASSIGN(std::string text, base::ReadPrivateFile(path, 65536,
                                                      "PostgreSQL DSN file must be a regular private file (0600), "
                                                      "at most 64 KiB"));
  std::string dsn(base::TrimSpace(text));
  // A blank file is an error. Returned as "", it would make Open choose SQLite.
  if (dsn.empty()) return base::Error::New("empty PostgreSQL DSN");
  return dsn;
}

base::Result<std::unique_ptr<DB>> Open(const std::string& sqlite_path, const std::string& dsn,
                                       const std::string& schema) {
  auto halt = std::make_shared<Halt>();
  if (dsn.empty()) {
    ZV_ASSIGN(auto backend, OpenSQLite(sqlite_path, false, halt));
    // The back end holds a copy of the same pointer, so a disk failure it finds itself stops this
    // DB too.
    return std::make_unique<DB>(std::move(backend), false, std::move(halt));
  }
  ZV_ASSIGN(auto backend, OpenPostgres(dsn, schema));
  return std::make_unique<DB>(std::move(backend), true, std::move(halt));
}

base::Result<std::unique_ptr<DB>> OpenReadOnly(const std::string& sqlite_path) {
  auto halt = std::make_shared<Halt>();
  ZV_ASSIGN(auto backend, OpenSQLite(sqlite_path, true, halt));
  return std::make_unique<DB>(std::move(backend), false, std::move(halt));
}

namespace {

void ReplaceAll(std::string* s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement is not scanned again.
  for (size_t pos = 0; (pos = s->find(from, pos)) != std::string::npos; pos += to.size()) s->replace(pos, from.size(), to);
}

}  // namespace

std::string Rewrite(std::string_view stmt, bool postgres) {
  if (!postgres) return std::string(stmt);
  std::string text(stmt);
  // These replacements match exact text: a column written with other case or spacing keeps its
  // type. PostgreSQL's INTEGER has 32 bits, too few for large sizes.
  ReplaceAll(&text, "INTEGER PRIMARY KEY AUTOINCREMENT", "BIGSERIAL PRIMARY KEY");
  ReplaceAll(&text, "id INTEGER PRIMARY KEY, job_id", "id BIGSERIAL PRIMARY KEY, job_id");
  ReplaceAll(&text, "size INTEGER NOT NULL", "size BIGINT NOT NULL");
  std::string out;
  out.reserve(text.size() + 16);
  bool in_literal = false;
  int n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\'') {
      // Two quotes inside a literal stand for one quote and do not end it. In `a='it''s ?' AND
      // b=?` the first `?` is therefore still text, and the second becomes `$1`.
      if (in_literal && i + 1 < text.size() && text[i + 1] == '\'') {
        out += "''";
        ++i;
        continue;
      }
      in_literal = !in_literal;
      out += c;
    } else if (c == '?' && !in_literal) {
      out += '$';
      // Numbers start at 1 and follow the order of the arguments: `a=? AND b='?' AND c=?` becomes
      // `a=$1 AND b='?' AND c=$2`.
      out += std::to_string(++n);
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace zivudez::database
