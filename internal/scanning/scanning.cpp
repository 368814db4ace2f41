/*
 * Keeps scanners, scans, owners and mail deliveries in one database, with the scanned documents as
 * files beside it. OpenDatabase prepares the directory and tables and settles rows left by a
 * stopped process before it hands out a Service. Queries for scans share one column list, which
 * joins the owner and falls back to local-admin. Worker admission and shutdown share the state
 * under mu_: each admitted worker must report its end through finishWorker, because Close cancels
 * the background context, waits for the count to reach zero, joins the threads and only then
 * closes the database.
 */
#include "internal/scanning/scanning.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/base/casefold.h"
#include "platform/base/files.h"
#include "platform/base/ids.h"
#include "platform/base/strings.h"
#include "platform/base/timefmt.h"
#include "platform/net/url.h"

namespace zivudez::scanning {

using base::Context;
using base::Error;
using base::Result;
using base::Status;

// Runs at every open, and IF NOT EXISTS leaves existing tables as they are, so a column added here
// does not reach an existing database. The inserts into scanners, scans and scan_owners name no
// columns and depend on this order.
const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS scanners (id TEXT PRIMARY KEY, name TEXT NOT NULL, uri TEXT NOT NULL, "
    "token_hash TEXT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS scan_owners (id TEXT PRIMARY KEY, owner TEXT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS scans (id TEXT PRIMARY KEY, scanner_id TEXT NOT NULL REFERENCES scanners(id), "
    "title TEXT NOT NULL, source TEXT NOT NULL, state TEXT NOT NULL, detail TEXT NOT NULL, format TEXT NOT NULL, "
    "size INTEGER NOT NULL, created_at TEXT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS scan_delivery (id TEXT PRIMARY KEY REFERENCES scans(id), state TEXT NOT NULL, "
    "target TEXT NOT NULL, detail TEXT NOT NULL, updated_at TEXT NOT NULL)";

namespace {

constexpr size_t kMaxNameBytes = 128;

// The columns of a scan, its effective owner last.
constexpr std::string_view kJobColumns =
    "SELECT s.id,s.scanner_id,s.title,s.source,s.state,s.detail,s.format,s.size,s.created_at,"
    "COALESCE(o.owner,'local-admin') FROM scans s LEFT JOIN scan_owners o ON o.id=s.id";

// The targets follow the order of kJobColumns. Job() repeats the same list, so a new column has to
// be added in all three places.
Status ScanJob(const database::Row& row, scanning::Job* job) {
  return row.Scan(&job->id, &job->scanner_id, &job->title, &job->source, &job->state, &job->detail, &job->format,
                  &job->size, &job->created_at, &job->owner);
}

}  // namespace

const Error ErrInvalidRequest = Error::Sentinel("invalid scan request");

Error Invalid(std::string text) { return Error::WithCause(std::move(text), ErrInvalidRequest); }

namespace {

bool ValidName(std::string_view name) {
  // Trimming serves only the blank test; the name keeps its outer spaces and they count towards
  // the limit. The limit is in bytes: 128 Latin letters fit, but only 64 Cyrillic ones in UTF-8.
  return !base::TrimSpace(name).empty() && name.size() <= kMaxNameBytes && !base::HasControlOrFormatCharacter(name);
}

bool EqualFoldASCII(std::string_view a, std::string_view b) { return base::ToLower(a) == base::ToLower(b); }

}  // namespace

// Worker budgets derive from background_, so the single cancel_ call in Close reaches every
// running scan that took its context from there.
Service::Service(std::unique_ptr<database::DB> db, std::string dir) : db_(std::move(db)), dir_(std::move(dir)) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  background_ = ctx;
  cancel_ = cancel;
}

// Dropping a service that was not closed runs the full Close, so destruction can block until the
// workers have left.
Service::~Service() {
  if (!closed_) (void)Close();
}

Result<std::unique_ptr<Service>> OpenDatabase(const std::string& dir, const std::string& dsn) {
  ZV_TRY(base::MakePrivateDir(dir));
  ZV_ASSIGN(std::unique_ptr<database::DB> db, database::Open(dir + "/scans.db", dsn, "zivudez_scans"));
  // Every failure after the open goes through here, so the database is closed before the error is
  // returned.
  auto fail = [&db](Error err) {
    db->Close();
    return err;
  };
  const Context ctx = base::Background();
  if (auto st = db->ExecContext(ctx, kSchema); !st) return fail(st.error());
  // No worker can exist yet, so a scan still marked processing was left by an earlier run and
  // nothing will finish it.
  if (auto st = db->ExecContext(ctx,
                                "UPDATE scans SET state='failed',detail='server stopped during scan; check device "
                                "before restarting' WHERE state='processing'");
      !st)
    return fail(st.error());
  // The mail may or may not have gone out, hence unknown and not failed. updated_at is left alone
  // and keeps the time of the last SaveMail.
  if (auto st = db->ExecContext(ctx,
                                "UPDATE scan_delivery SET state='unknown',detail='server stopped during SMTP "
                                "delivery; verify recipient before retrying' WHERE state='sending'");
      !st)
    return fail(st.error());
  // The constructor is private and reachable only through friendship, which std::make_unique does
  // not have.
  return std::unique_ptr<Service>(new Service(std::move(db), dir));
}

Status Service::Close() {
  std::vector<workerThread> threads;
  {
    std::unique_lock lock(mu_);
    if (closed_) return base::Ok();
    // Set before the wait, so that busy refuses newcomers and workers_ can only fall.
    closing_ = true;
    cancel_();
    // The wait releases mu_, which finishWorker needs to lower the count. An admitted worker that
    // never calls finishWorker would hold Close here forever.
    idle_.wait(lock, [this] { return workers_ == 0; });
    closed_ = true;
    threads.swap(threads_);
  }
  // A thread may still be running its last steps after finishWorker, so it is joined before the
  // database goes away. The join happens without mu_, so a thread that needs the lock cannot
  // deadlock with it.
  for (workerThread& t : threads) t.thread.join();
  db_->Close();
  return base::Ok();
}

bool Service::busy(std::string_view scanner_id) const {
  return closing_ || active_.size() >= kMaxRunningScans || active_.count(scanner_id) != 0;
}

// The test and the entry share one lock; apart, two calls for the same scanner could both pass the
// test.
Status Service::admitWorker(std::string_view scanner_id) {
  std::lock_guard lock(mu_);
  if (busy(scanner_id)) return queue::ErrConflict;
  active_.emplace(scanner_id);
  ++workers_;
  return base::Ok();
}

// Call once per admission: workers_ drops even when the id is not in active_, and an extra call
// would let Close stop waiting too early. The test for zero keeps the unsigned count from
// wrapping.
void Service::finishWorker(std::string_view scanner_id) {
  std::lock_guard lock(mu_);
  if (auto it = active_.find(scanner_id); it != active_.end()) active_.erase(it);
  if (workers_ > 0 && --workers_ == 0) idle_.notify_all();
}

Result<Scanner> Service::Add(const Context& ctx, std::string_view name, std::string_view uri) {
  if (!ValidName(name)) return Invalid("укажите название сканера");
  const Error bad_address = Invalid("нужен HTTP(S)-адрес eSCL без пароля и параметров");
  // Any "?" or "#", even with nothing after it, would cut the path off
  // every request built on the stored address.
  if (uri.find_first_of("?#") != std::string_view::npos) return bad_address;
  auto url = net::ParseURL(uri);
  if (!url || url->Hostname().empty() || !(EqualFoldASCII(url->scheme, "http") || EqualFoldASCII(url->scheme, "https")) ||
      url->user.has_value() || !url->raw_query.empty() || url->force_query || !url->fragment.empty())
    return bad_address;
  // This match is case-sensitive and allows no trailing slash, so both /escl and /eSCL/ are
  // refused.
  if (url->path.size() < 5 || !url->path.ends_with("/eSCL")) return Invalid("адрес должен оканчиваться на /eSCL");
  std::string stored(uri);
  while (!stored.empty() && stored.back() == '/') stored.pop_back();

  ZV_ASSIGN(std::string token, base::NewCredential());
  Scanner scanner{queue::ID(), std::string(name), stored, ""};
  // Only the hash reaches the table. The token itself goes into the answer after the insert has
  // succeeded and cannot be read back later.
  ZV_TRY(db_->ExecContext(ctx, "INSERT INTO scanners VALUES(?,?,?,?)",
                          {scanner.id, scanner.name, scanner.uri, base::CredentialHash(token)}));
  scanner.device_token = std::move(token);
  return scanner;
}

Result<Scanner> Service::AddReceiver(const Context& ctx, std::string_view name) {
  if (!ValidName(name)) return Invalid("укажите название МФУ");
  Scanner scanner{queue::ID(), std::string(name), "", ""};
  // The empty address and token hash mark a receive-only device; Authenticate refuses every token
  // for such a row.
  ZV_TRY(db_->ExecContext(ctx, "INSERT INTO scanners VALUES(?,?,'','')", {scanner.id, scanner.name}));
  return scanner;
}

Result<std::vector<Scanner>> Service::List(const Context& ctx) {
  ZV_ASSIGN(database::Rows rows, db_->QueryContext(ctx, "SELECT id,name,uri FROM scanners ORDER BY name"));
  std::vector<Scanner> out;
  while (rows.Next()) {
    Scanner s;
    ZV_TRY(rows.Scan(&s.id, &s.name, &s.uri));
    out.push_back(std::move(s));
  }
  // Next returns false at the end of the rows and also on a failure; without this check a broken
  // read would pass for a short list.
  ZV_TRY(rows.Err());
  return out;
}

Result<Scanner> Service::Get(const Context& ctx, std::string_view id) {
  Scanner s;
  auto st = db_->QueryRowContext(ctx, "SELECT id,name,uri FROM scanners WHERE id=?", {id}).Scan(&s.id, &s.name, &s.uri);
  if (!st) return st.error().Is(database::ErrNoRows) ? queue::ErrNotFound : st.error();
  return s;
}

// A database error, an unknown id and a wrong token all give false, so the caller cannot tell them
// apart.
bool Service::Authenticate(const Context& ctx, std::string_view id, std::string_view token) {
  std::string hash;
  if (!db_->QueryRowContext(ctx, "SELECT token_hash FROM scanners WHERE id=?", {id}).Scan(&hash)) return false;
  if (hash.empty()) return false;
  return base::ConstantTimeEqual(base::CredentialHash(token), hash);
}

// The tail becomes part of the SQL text. Callers pass fixed strings there and put values such as
// the owner into args.
Result<std::vector<scanning::Job>> Service::listJobs(const Context& ctx, std::string_view tail,
                                                     const database::Args& args) {
  ZV_ASSIGN(database::Rows rows, db_->QueryContext(ctx, std::string(kJobColumns) + std::string(tail), args));
  std::vector<scanning::Job> out;
  while (rows.Next()) {
    scanning::Job job;
    ZV_TRY(ScanJob(rows.row(), &job));
    out.push_back(std::move(job));
  }
  ZV_TRY(rows.Err());
  return out;
}

Result<std::vector<scanning::Job>> Service::Jobs(const Context& ctx) {
  return listJobs(ctx, " ORDER BY s.created_at DESC LIMIT 200", {});
}

Result<std::vector<scanning::Job>> Service::JobsFor(const Context& ctx, std::string_view owner, bool all) {
  if (all) return Jobs(ctx);
  // The COALESCE repeats the one in kJobColumns, so asking for local-admin also finds scans
  // without an owner row. The literal must stay equal to kLocalAdmin.
  return listJobs(ctx, " WHERE COALESCE(o.owner,'local-admin')=? ORDER BY s.created_at DESC LIMIT 200", {owner});
}

Result<scanning::Job> Service::Job(const Context& ctx, std::string_view id) {
  std::string stmt(kJobColumns);
  stmt += " WHERE s.id=?";
  auto row = db_->QueryRowContext(ctx, stmt, {id});
  scanning::Job job;
  if (auto st = row.Scan(&job.id, &job.scanner_id, &job.title, &job.source, &job.state, &job.detail, &job.format,
                         &job.size, &job.created_at, &job.owner);
      !st)
    return st.error().Is(database::ErrNoRows) ? queue::ErrNotFound : st.error();
  return job;
}

// Any delivery row takes a scan off this list, even a failed or skipped one. The id settles the
// order of scans created at the same time.
Result<std::vector<scanning::Job>> Service::Undelivered(const Context& ctx) {
  return listJobs(ctx,
                  " WHERE s.state='completed' AND NOT EXISTS (SELECT 1 FROM scan_delivery d WHERE d.id=s.id) "
                  "ORDER BY s.created_at, s.id LIMIT 100",
                  {});
}

Result<Delivery> Service::MailStatus(const Context& ctx, std::string_view id) {
  Delivery d;
  auto st = db_->QueryRowContext(ctx, "SELECT id,state,target,detail FROM scan_delivery WHERE id=?", {id})
                .Scan(&d.id, &d.state, &d.target, &d.detail);
  if (!st) {
    if (!st.error().Is(database::ErrNoRows)) return st.error();
    return Delivery{std::string(id), "", "", ""};
  }
  return d;
}

// A scan has at most one delivery row: the first call inserts it, and later calls overwrite state,
// target, detail and time, keeping no history.
Status Service::SaveMail(const Context& ctx, std::string_view id, std::string_view state, std::string_view target,
                         std::string_view detail) {
  ZV_TRY(db_->ExecContext(ctx,
                          "INSERT INTO scan_delivery(id,state,target,detail,updated_at) VALUES(?,?,?,?,?) "
                          "ON CONFLICT(id) DO UPDATE SET state=excluded.state,target=excluded.target,"
                          "detail=excluded.detail,updated_at=excluded.updated_at",
                          {id, state, target, detail, base::FormatTime(base::Now())}));
  return base::Ok();
}

Status Service::insert(const Context& ctx, const scanning::Job& job) {
  ZV_ASSIGN(database::Tx tx, db_->BeginTx(ctx));
  ZV_TRY(tx.ExecContext(ctx, "INSERT INTO scans VALUES(?,?,?,?,?,?,?,?,?)",
                        {job.id, job.scanner_id, job.title, job.source, job.state, job.detail, job.format, job.size,
                         job.created_at}));
  ZV_TRY(tx.ExecContext(ctx, "INSERT INTO scan_owners VALUES(?,?)",
                        {job.id, job.owner.empty() ? std::string(kLocalAdmin) : job.owner}));
  // The commit's error goes back unchanged, because ReceiveFor decides by its kind whether the
  // document may be deleted.
  return tx.Commit();
}

std::string Service::Path(std::string_view id) const { return dir_ + "/" + std::string(id) + ".data"; }

Status Service::CheckDocument(const Context& ctx, const std::string& path) {
  if (Validator == nullptr) return base::Ok();
  return Validator->Check(ctx, path);
}

Result<std::string> detect(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::SysError("open", path, errno);
  unsigned char head[8];
  // Eight bytes cover the longest signature, that of PNG. A failed read gives -1, meets none of
  // the length tests and ends in the unsupported-file error.
  ssize_t got = ::read(fd, head, sizeof head);
  ::close(fd);
  if (got >= 5 && std::memcmp(head, "%PDF-", 5) == 0) return std::string("application/pdf");
  if (got >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) return std::string("image/jpeg");
  static const unsigned char kPNG[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  if (got == 8 && std::memcmp(head, kPNG, 8) == 0) return std::string("image/png");
  return Error::New("supported scan files: PDF, JPEG, PNG");
}

Status syncDir(const std::string& dir) { return base::SyncDir(dir); }

}  // namespace zivudez::scanning
