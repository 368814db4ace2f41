// The store handle, its opening and repair, printers, access rules,
// preferences and the settings store.
#include "internal/queue/store.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "internal/queue/store_internal.h"
#include "platform/base/files.h"

namespace zivudez::queue {

namespace {

// Settings are stored as compact JSON. A number that JSON cannot hold is an
// encoding error, never silently stored as null.
Result<std::string> encodeSetting(const base::Json& value) {
  bool finite = true;
  std::function<void(const base::Json&)> walk = [&](const base::Json& j) {
    if (j.is_number_float() && !std::isfinite(j.get<double>())) finite = false;
    if (j.is_structured())
      for (const auto& e : j) walk(e);
  };
  walk(value);
  if (!finite) return Error::New("json: unsupported value: non-finite number");
  return base::EncodeJSONCompact(value);
}

constexpr std::string_view kUpsertSetting =
    "INSERT INTO settings(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value";

constexpr std::string_view kPrinterSelect =
    "SELECT id,name,uri,formats,paused,COALESCE((SELECT ppd_id FROM printer_profiles WHERE "
    "printer_id=printers.id),'') FROM printers";

template <class R>
Result<Printer> scanPrinter(const R& row) {
  Printer p;
  std::string formats;
  ZV_TRY(row.Scan(&p.id, &p.name, &p.uri, &formats, &p.paused, &p.ppd_id));
  ZV_TRY(base::Overlay(formats, p.formats));
  p.input_formats = AcceptedFormats(p);
  return p;
}

// Settles the jobs that a stopped daemon left in processing or receiving,
// each with its event, and counts the jobs by owner and state from them.
Status recover(database::DB& db) {
  const Context ctx = base::Background();
  ZV_ASSIGN(database::Tx tx, db.BeginTx(ctx));
  TxGuard guard(tx);
  ZV_TRY(tx.LockEvents(ctx));
  ZV_TRY(recoverDeliveries(tx, ctx));
  ZV_TRY(CountJobs(tx, ctx));
  return tx.Commit();
}

// What a stopped daemon left of the intakes in flight, each marked by its
// upload name (Store::submit): the upload name always goes, and the
// document's spool name too unless the job's row holds the document, that
// is, the commit that gave the row its size happened (a row of Create-Job
// alone has size 0). The spool names go and are synced before the upload
// names, so a crash in between leaves the mark for the next open.
//
// The marks are the entries of their own directory (uploadsDir). A spool
// without that directory was last written by a daemon that kept them in the
// spool itself, as ".upload-" and the job id, beside uploads of a random
// suffix, which are removed as they are; its spool is read for them once,
// and the directory is made only after they have gone. From then on the
// spool's own entries, one for each job ever taken, are never read here.
Status removeUncommitted(database::DB& db, const std::string& spool) {
  const Context ctx = base::Background();
  const std::string marks = uploadsDir(spool);
  struct Mark {
    std::string path;
    std::string job_id;
  };
  std::vector<Mark> left;
  struct stat st;
  const bool earlier_layout = ::lstat(marks.c_str(), &st) != 0 && errno == ENOENT;
  const std::string& dir_name = earlier_layout ? spool : marks;
  const std::string_view prefix = earlier_layout ? ".upload-" : "";
  {
    DIR* dir = ::opendir(dir_name.c_str());
    if (dir == nullptr) return base::SysError("open", dir_name, errno);
    while (const dirent* e = ::readdir(dir)) {
      std::string_view name = e->d_name;
      if (name == "." || name == ".." || !name.starts_with(prefix)) continue;
      left.push_back({dir_name + "/" + std::string(name), std::string(name.substr(prefix.size()))});
    }
    ::closedir(dir);
  }
  bool removed = false;
  for (const Mark& mark : left) {
    const std::string& id = mark.job_id;
    if (id.size() != 32 || id.find_first_not_of("0123456789abcdef") != std::string::npos) continue;
    int64_t size = 0;
    auto row = db.QueryRowContext(ctx, "SELECT size FROM jobs WHERE id=?", {id});
    if (!row.error().Is(database::ErrNoRows)) ZV_TRY(row.Scan(&size));
    if (size > 0) continue;
    const std::string document = spool + "/" + id + ".data";
    if (::unlink(document.c_str()) != 0 && errno != ENOENT) return base::SysError("remove", document, errno);
    removed = true;
  }
  if (removed) ZV_TRY(base::SyncDir(spool));
  for (const Mark& mark : left) ::unlink(mark.path.c_str());
  if (earlier_layout) {
    // The spool's own marks have gone for good before the directory that
    // stops this open's reading them is made.
    ZV_TRY(base::SyncDir(spool));
    ZV_TRY(base::MakePrivateDir(marks));
  }
  return base::Ok();
}

}  // namespace

Status insertEvent(database::Tx& tx, const Context& ctx, std::string_view job_id, std::string_view state,
                   std::string_view detail) {
  ZV_TRY(tx.LockEvents(ctx));
  ZV_TRY(tx.ExecContext(ctx, "INSERT INTO events(job_id,state,detail,at) VALUES(?,?,?,?)",
                        {job_id, state, detail, now()}));
  return base::Ok();
}

Store::Store(std::unique_ptr<database::DB> db, std::string spool, std::function<void()> unlock)
    : db_(std::move(db)),
      spool_(std::move(spool)),
      unlock_(std::move(unlock)),
      intakes_(std::make_unique<IntakeBatches>(*db_, spool_)) {}

Store::~Store() { (void)Close(); }

std::string Store::uploads() const { return uploadsDir(spool_); }

Status Store::Close() {
  if (closed_) return base::Ok();
  closed_ = true;
  if (unlock_) unlock_();
  unlock_ = nullptr;
  db_->Close();
  return base::Ok();
}

Result<std::unique_ptr<Store>> OpenDatabase(const std::string& data_dir, const std::string& dsn) {
  ZV_TRY(base::MakePrivateDir(data_dir));
  const std::string spool = data_dir + "/spool";
  ZV_TRY(base::MakePrivateDir(spool));
  ZV_ASSIGN(std::unique_ptr<database::DB> db, database::Open(data_dir + "/queue.db", dsn, "zivudez_queue"));
  auto unlock = db->LockInstance(base::Background());
  if (!unlock) {
    db->Close();
    return std::move(unlock).error();
  }
  // From here the store owns the pool and the lock: destroying it on a
  // failed step releases the lock and closes the pool.
  std::unique_ptr<Store> store(new Store(std::move(db), spool, *std::move(unlock)));
  database::DB& sql = store->db();
  ZV_TRY(sql.Exec(kSchema));
  ZV_TRY(sql.Exec(kIndexes));
  ZV_TRY(sql.Exec("INSERT INTO ipp_jobs(job_id) SELECT id FROM jobs WHERE NOT EXISTS(SELECT 1 FROM ipp_jobs WHERE "
                  "job_id=jobs.id) ORDER BY created_at,id"));
  ZV_TRY(sql.Exec("INSERT INTO settings(key,value) VALUES('instance_id',?) ON CONFLICT(key) DO NOTHING",
                  {base::EncodeJSONCompact(base::Json(ID()))}));
  ZV_TRY(recover(sql));
  ZV_TRY(removeUncommitted(sql, spool));
  return store;
}

namespace {

// Raises a store's revision as it leaves the write it was made for, after
// the write's own transaction has ended on every path.
class Revised {
 public:
  explicit Revised(std::atomic<uint64_t>& revision) : revision_(revision) {}
  ~Revised() { revision_.fetch_add(1, std::memory_order_acq_rel); }
  Revised(const Revised&) = delete;
  Revised& operator=(const Revised&) = delete;

 private:
  std::atomic<uint64_t>& revision_;
};

}  // namespace

// Printers.

Result<Printer> Store::AddPrinter(const Context& ctx, const queue::Printer& printer) {
  Revised revised(revision_);
  queue::Printer stored = printer;
  stored.id = ID();
  stored.input_formats = AcceptedFormats(stored);
  ZV_ASSIGN(database::Tx tx, db_->BeginTx(ctx));
  TxGuard guard(tx);
  ZV_TRY(tx.ExecContext(ctx, "INSERT INTO printers(id,name,uri,formats,paused) VALUES(?,?,?,?,?)",
                        {stored.id, stored.name, stored.uri, base::EncodeJSONCompact(base::ToJson(stored.formats)),
                         stored.paused}));
  if (!stored.ppd_id.empty())
    ZV_TRY(tx.ExecContext(ctx, "INSERT INTO printer_profiles(printer_id,ppd_id) VALUES(?,?)",
                          {stored.id, stored.ppd_id}));
  ZV_TRY(tx.Commit());
  return stored;
}

Result<std::vector<Printer>> Store::Printers(const Context& ctx) {
  ZV_ASSIGN(database::Rows rows, db_->QueryContext(ctx, std::string(kPrinterSelect) + " ORDER BY name"));
  std::vector<queue::Printer> out;
  while (rows.Next()) {
    ZV_ASSIGN(queue::Printer p, scanPrinter(rows));
    out.push_back(std::move(p));
  }
  ZV_TRY(rows.Err());
  return out;
}

Result<Printer> Store::Printer(const Context& ctx, std::string_view id) {
  auto row = db_->QueryRowContext(ctx, std::string(kPrinterSelect) + " WHERE id=?", {id});
  if (row.error().Is(database::ErrNoRows)) return ErrNotFound;
  return scanPrinter(row);
}

Status Store::Pause(const Context& ctx, std::string_view id, bool paused) {
  Revised revised(revision_);
  ZV_ASSIGN(database::ExecResult res, db_->ExecContext(ctx, "UPDATE printers SET paused=? WHERE id=?", {paused, id}));
  if (res.rows_affected == 0) return ErrNotFound;
  return base::Ok();
}

// Access rules and preferences.

namespace {
std::string accessKey(std::string_view printer_id) { return "access:" + std::string(printer_id); }
}  // namespace

Result<PrinterAccess> Store::Access(const Context& ctx, std::string_view printer_id) {
  PrinterAccess access;
  ZV_TRY(Setting(ctx, accessKey(printer_id), &access));
  return access;
}

Status Store::SetAccess(const Context& ctx, std::string_view printer_id, bool is_public,
                        const std::vector<std::string>& users, const std::vector<std::string>& groups) {
  ZV_TRY(Printer(ctx, printer_id));
  return SetSetting(ctx, accessKey(printer_id), PrinterAccess{is_public, users, groups});
}

namespace {
std::string preferencesKey(std::string_view user, std::string_view printer_id) {
  return "preferences:" + std::string(user) + ":" + std::string(printer_id);
}
}  // namespace

Result<PrintOptions> Store::Preferences(const Context& ctx, std::string_view user, std::string_view printer_id) {
  PrintOptions options;
  ZV_TRY(Setting(ctx, preferencesKey(user, printer_id), &options));
  return options;
}

Status Store::SetPreferences(const Context& ctx, std::string_view user, std::string_view printer_id,
                             const PrintOptions& options) {
  return SetSetting(ctx, preferencesKey(user, printer_id), options);
}

// Settings.

Result<std::optional<std::string>> Store::settingText(const Context& ctx, std::string_view key) {
  std::string value;
  auto row = db_->QueryRowContext(ctx, "SELECT value FROM settings WHERE key=?", {key});
  if (row.error().Is(database::ErrNoRows)) return std::optional<std::string>();
  ZV_TRY(row.Scan(&value));
  return std::optional<std::string>(std::move(value));
}

Status Store::setSettingJSON(const Context& ctx, std::string_view key, const base::Json& value) {
  Revised revised(revision_);
  ZV_ASSIGN(std::string text, encodeSetting(value));
  ZV_TRY(db_->ExecContext(ctx, kUpsertSetting, {key, text}));
  return base::Ok();
}

Status Store::SettingsAtomic(const Context& ctx, const std::map<std::string, base::Json>& values) {
  Revised revised(revision_);
  ZV_ASSIGN(database::Tx tx, db_->BeginTx(ctx));
  TxGuard guard(tx);
  for (const auto& [key, value] : values) {
    ZV_ASSIGN(std::string text, encodeSetting(value));
    ZV_TRY(tx.ExecContext(ctx, kUpsertSetting, {key, text}));
  }
  return tx.Commit();
}

}  // namespace zivudez::queue
