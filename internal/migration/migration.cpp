/*
 * Moves a stopped installation's SQLite stores into PostgreSQL. Run locks the data directory and
 * then the target instance, and opens one target transaction in which the schemas, rows, indexes,
 * sequences and job counts are all made. For each store CopySource refuses unknown or missing
 * tables and hands the others to CopyTable, which inserts rows in batches, reads them back and
 * compares both sides through DigestLine. Table names are sent without a schema, so each stage
 * first sets the search path. Unless Run reaches its commit, the target transaction is rolled
 * back.
 */
#include "internal/migration/migration.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>

#include "internal/queue/store.h"
#include "internal/queue/types.h"
#include "internal/scanning/scanning.h"
#include "platform/base/files.h"
#include "platform/base/ids.h"
#include "platform/base/strings.h"

namespace zivudez::migration {

namespace {

using base::Error;
using base::Result;
using base::Status;

// Rows per INSERT statement.
constexpr size_t kBatchRows = 500;

// A source without a required table is refused. A table that is not required may be absent; it is
// then skipped, gets no entry in the report and stays empty in the target.
struct KnownTable {
  std::string_view name;
  bool required;
  // The first column holds text, read back from PostgreSQL in byte order
  // as SQLite orders it; integer ids order alike everywhere.
  bool text_key;
};

// One SQLite file and the schema it goes to. The statements run before the copy, so they must
// create every table listed here. A table in the source that is in neither list stops the
// migration.
struct Source {
  std::string_view schema;
  std::string_view file;  // under the data directory
  std::string_view statements;
  std::string_view indexes;  // created after the copy
  std::vector<KnownTable> tables;  // copy order: referenced tables first
  // Tables the target builds from the copied ones rather than copying.
  std::vector<std::string_view> rebuilt;
};

// The schema names stand again as literals in Run, in the check for an empty target and in the
// case of a missing scan file, so a change here must be made there too.
std::vector<Source> Sources() {
  return {
      {"zivudez_queue",
       "queue.db",
       queue::kSchema,
       queue::kIndexes,
       {{"settings", true, true},
        {"printers", true, true},
        {"printer_profiles", false, true},
        {"jobs", true, true},
        {"job_options", false, true},
        {"ipp_jobs", false, false},
        {"events", true, false},
        {"job_delivery", false, true},
        {"job_digests", false, true}},
       {"job_counts"}},
      {"zivudez_scans",
       "scans/scans.db",
       scanning::kSchema,
       "",
       {{"scanners", true, true}, {"scan_owners", false, true}, {"scans", true, true}, {"scan_delivery", false, true}},
       {}},
  };
}

// Releases what it holds when it goes, so that every way out releases in
// reverse order of taking.
struct Release {
  // An empty function is allowed and does nothing. Objects of this type must be declared after
  // what their function uses, since locals are destroyed in reverse order.
  std::function<void()> fn;
  ~Release() {
    if (fn) fn();
  }
};

std::string QuoteIdent(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    // A quote inside the name is doubled, as SQL asks: a"b becomes "a""b".
    if (c == '"') out += '"';
  }
  return out + "\"";
}

// Types other than null, integer and real are bound as text. DigestLine groups the types in the
// same way, so what is inserted and what is digested agree.
database::Arg ArgOf(const database::Value& v) {
  switch (v.type()) {
    case database::Value::Type::kNull: return nullptr;
    case database::Value::Type::kInteger: return v.integer();
    case database::Value::Type::kReal: return v.real();
    default: return v.text();
  }
}

// Copies one table of the open source transaction into the target
// transaction and reads it back.
Result<Table> CopyTable(const base::Context& ctx, database::Tx& source, database::Tx& target, const Source& src,
                        const KnownTable& table) {
  const std::string name(table.name);
  // Both digests depend on row order, so the source is read by its first column and the read-back
  // below must give the same order.
  ZV_ASSIGN(database::Rows rows, source.QueryContext(ctx, "SELECT * FROM " + name + " ORDER BY 1"));
  std::vector<std::string> columns = rows.Columns();
  std::string quoted, marks;
  // For columns id and name this gives "id","name" and ?,?. Naming the columns lets the target
  // declare them in another order than the source.
  for (size_t i = 0; i < columns.size(); ++i) {
    quoted += (i ? "," : "") + QuoteIdent(columns[i]);
    marks += i ? ",?" : "?";
  }
  // Rows go in batches of one multi-row INSERT each, so that a table costs
  // a round trip per batch rather than per row; PostgreSQL binds at most
  // 65535 arguments to one statement.
  const size_t per_batch = std::max<size_t>(1, std::min<size_t>(kBatchRows, 65535 / std::max<size_t>(1, columns.size())));
  const std::string head = "INSERT INTO " + name + " (" + quoted + ") VALUES ";
  const std::string one = "(" + marks + ")";
  std::string full;  // the statement of a whole batch, made once
  base::SHA256Stream digest;
  int64_t copied = 0;
  database::Args args;
  // Rows whose values are in args but not yet sent. With 5 columns a batch is 500 rows; with 200
  // columns it is 65535 / 200 = 327.
  size_t pending = 0;
  auto flush = [&]() -> Status {
    if (pending == 0) return base::Ok();
    std::string stmt;
    // Of 1200 rows in batches of 500, the first batch builds the text, the second reuses it, and
    // the last 200 rows get a shorter statement of their own.
    if (pending == per_batch && !full.empty()) {
      stmt = full;
    } else {
      stmt = head;
      for (size_t i = 0; i < pending; ++i) stmt += (i ? "," : "") + one;
      if (pending == per_batch) full = stmt;
    }
    Result<database::ExecResult> done = target.ExecContext(ctx, stmt, args);
    if (!done) return Error::Wrap("copy " + name + " failed", done.error());
    copied += static_cast<int64_t>(pending);
    args.clear();
    pending = 0;
    return base::Ok();
  };
  while (rows.Next()) {
    const database::Row& row = rows.row();
    digest.Add(DigestLine(row));
    for (const database::Value& v : row.values) args.push_back(ArgOf(v));
    if (++pending == per_batch) ZV_TRY(flush());
  }
  // The loop also ends when reading fails. Without this check a cut-off read would pass for a
  // complete one, and the verification would agree, as it compares only the rows that were read.
  ZV_TRY(rows.Err());
  ZV_TRY(flush());
  rows.Close();

  std::string order = "1";
  // Under a language collation "a" may sort before "B", while byte order puts "B" (0x42) before
  // "a" (0x61). The same rows would then give another digest.
  if (table.text_key && !columns.empty()) order = QuoteIdent(columns[0]) + " COLLATE \"C\"";
  // The columns are listed in the source's order, since the digest lines depend on it too.
  ZV_ASSIGN(database::Rows back, target.QueryContext(ctx, "SELECT " + quoted + " FROM " + name + " ORDER BY " + order));
  base::SHA256Stream check;
  int64_t read = 0;
  while (back.Next()) {
    check.Add(DigestLine(back.row()));
    ++read;
  }
  ZV_TRY(back.Err());
  back.Close();
  std::string sum = digest.Hex();
  if (read != copied || check.Hex() != sum) return Error::New("verification failed for " + name);
  return Table{std::string(src.schema) + "." + name, copied, sum};
}

Status CopySource(const base::Context& ctx, database::Tx& source, database::Tx& target, const Source& src,
                  Report* report) {
  {
    // All names are checked before the first row is copied, so data in a table this code does not
    // know is never dropped silently. Rebuilt tables are accepted but not copied.
    ZV_ASSIGN(database::Rows names,
              source.QueryContext(ctx, "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'"));
    while (names.Next()) {
      std::string name;
      ZV_TRY(names.Scan(&name));
      bool known = false;
      for (const KnownTable& t : src.tables) known = known || t.name == name;
      known = known || std::find(src.rebuilt.begin(), src.rebuilt.end(), name) != src.rebuilt.end();
      if (!known) return Error::New("unsupported source table " + name + "; use a migration tool matching the source version");
    }
    ZV_TRY(names.Err());
  }
  for (const KnownTable& table : src.tables) {
    int64_t present = 0;
    ZV_TRY(source
               .QueryRowContext(ctx, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name=?",
                                {std::string(table.name)})
               .Scan(&present));
    if (present == 0) {
      if (table.required) return Error::New("source is missing " + std::string(table.name));
      continue;
    }
    ZV_ASSIGN(Table copied, CopyTable(ctx, source, target, src, table));
    report->tables.push_back(std::move(copied));
  }
  return base::Ok();
}

}  // namespace

// A row of 7, "a" and NULL becomes [7,"a",null]. The integer 1 and the text "1" give different
// lines, so a value that changed type on the way fails the verification.
std::string DigestLine(const database::Row& row) {
  base::Json values = base::Json::array();
  for (const database::Value& v : row.values) {
    switch (v.type()) {
      case database::Value::Type::kNull: values.push_back(nullptr); break;
      case database::Value::Type::kInteger: values.push_back(v.integer()); break;
      case database::Value::Type::kReal: values.push_back(v.real()); break;
      default: values.push_back(v.text()); break;
    }
  }
  return base::EncodeJSONCompact(values) + "\n";
}

Status Run(const base::Context& ctx, const std::string& data_dir, const std::string& dsn, bool execute,
           Report* report) {
  *report = Report{};
  if (dsn.empty()) return Error::New("PostgreSQL DSN is required");

  // The daemon's own lock on the data directory, held to the end.
  const std::string lock_path = data_dir + "/daemon.lock";
  // The file is created if absent. The lock belongs to this open descriptor, so closing it at the
  // end of Run is what lets the lock go.
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0) return base::SysError("open", lock_path, errno);
  Release close_lock{[lock_fd] { ::close(lock_fd); }};
  // LOCK_NB makes a lock held elsewhere fail at once instead of waiting.
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) return Error::New("stop zivudezd before migration");

  ZV_ASSIGN(std::unique_ptr<database::DB> db, database::Open("", dsn, "zivudez_queue"));
  database::DB* pool = db.get();
  Release close_pool{[pool] { pool->Close(); }};
  ZV_ASSIGN(std::function<void()> unlock, pool->LockInstance(ctx));
  Release release_instance{std::move(unlock)};
  ZV_ASSIGN(database::Tx tx, pool->BeginTx(ctx));
  database::Tx* target = &tx;
  // Runs on every way out, also after a commit, where its result is ignored. Being declared last
  // of these guards, it ends the transaction before the instance lock, the pool and the file lock
  // are released.
  Release rollback{[target] { (void)target->Rollback(); }};

  int64_t tables = 0;
  ZV_TRY(tx.QueryRowContext(ctx,
                            "SELECT count(*) FROM information_schema.tables WHERE table_schema IN "
                            "('zivudez_queue','zivudez_scans')")
             .Scan(&tables));
  // Tables are counted, not schemas, so empty schemas of these names are accepted.
  if (tables != 0) return Error::New("target schemas must contain no tables; migration never overwrites an installation");

  for (const Source& src : Sources()) {
    const std::string schema(src.schema);
    // SET LOCAL lasts until the next such setting or the end of the transaction, so it covers the
    // copy of this source too.
    ZV_TRY(tx.ExecContext(ctx, "CREATE SCHEMA IF NOT EXISTS " + schema + "; SET LOCAL search_path TO " + schema + ";" +
                                   std::string(src.statements)));
    const std::string path = data_dir + "/" + std::string(src.file);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      // Only the scan store may lack its file. Its tables have been created by now and stay empty,
      // and the check for required tables is not reached.
      if (errno == ENOENT && src.schema == "zivudez_scans") continue;
      return base::SysError("stat", path, errno);
    }
    ZV_ASSIGN(std::unique_ptr<database::DB> file, database::OpenReadOnly(path));
    database::DB* source_db = file.get();
    Release close_source{[source_db] { source_db->Close(); }};
    database::TxOptions read_only;
    read_only.read_only = true;
    ZV_ASSIGN(database::Tx source, file->BeginTx(ctx, read_only));
    database::Tx* source_tx = &source;
    Release end_source{[source_tx] { (void)source_tx->Rollback(); }};
    ZV_TRY(CopySource(ctx, source, tx, src, report));
  }
  // The indexes are built once over the copied rows rather than kept up at
  // every row, and also where a store had no file to copy.
  for (const Source& src : Sources()) {
    if (src.indexes.empty()) continue;
    ZV_TRY(tx.ExecContext(ctx, "SET LOCAL search_path TO " + std::string(src.schema) + ";" +
                                   std::string(src.indexes)));
  }

  // Copied rows bring their own ids and do not advance the sequences. With a highest id of 41 the
  // sequence is set to 42 and, because of false, hands out 42 next; an empty table starts at 1.
  ZV_TRY(tx.ExecContext(ctx,
                        "SET LOCAL search_path TO zivudez_queue; "
                        "SELECT setval(pg_get_serial_sequence('ipp_jobs','id'),"
                        "COALESCE((SELECT MAX(id) FROM ipp_jobs),0)+1,false); "
                        "SELECT setval(pg_get_serial_sequence('events','id'),"
                        "COALESCE((SELECT MAX(id) FROM events),0)+1,false);"));
  // The job counts come from the copied jobs, whatever the source held.
  ZV_TRY(queue::CountJobs(tx, ctx));
  // Without execute all the work and verification above is still done, then undone by the
  // rollback, and applied stays false.
  if (execute) {
    ZV_TRY(tx.Commit());
    report->applied = true;
  }
  return base::Ok();
}

}  // namespace zivudez::migration
