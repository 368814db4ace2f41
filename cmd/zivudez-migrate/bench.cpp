// Rows per second of `zivudez-migrate -execute` on a job store of 50,000
// jobs and 200,000 events, beside sqlite3's CSV output piped into psql's
// \copy for the same rows, against one private PostgreSQL server. Run by
// hand through bench.sh.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <sys/stat.h>

#include "internal/database/database.h"
#include "internal/queue/store.h"
#include "internal/queue/types.h"
#include "tests/peers/postgres.h"
#include "tests/peers/tls_ca.h"

using namespace zivudez;
using Clock = std::chrono::steady_clock;

namespace {

// Times two ways of moving the same rows from SQLite to PostgreSQL and prints their rates and
// ratio. A job store is created through the queue library, filled by sqlite3, and then copied into
// two fresh databases, first by the migration tool and then by a CSV pipe for each table. Shell
// commands go through one helper that prints the output of a failed one, and main stops at the
// first failure. Both timings include the start of the processes involved.
int Sh(const std::string& script, const std::string& input = "") {
  auto run = peers::RunProgram({"sh", "-c", script}, input, std::chrono::minutes(30));
  if (!run || run->status != 0) {
    std::fprintf(stderr, "%s: %s\n", script.c_str(), run ? run->output.c_str() : run.error().message().c_str());
    return 1;
  }
  return 0;
}

// Wraps a word for the shell without escaping, so the text must not contain a single quote itself.
std::string Quote(const std::string& s) { return "'" + s + "'"; }

}  // namespace

int main(int argc, char** argv) {
  const std::string migrate = argc > 1 ? argv[1] : "zivudez-migrate";
  std::string why;
  peers::Postgres* pg = peers::Postgres::Shared(&why);
  if (pg == nullptr) {
    std::fprintf(stderr, "PostgreSQL unavailable: %s\n", why.c_str());
    return 1;
  }
  peers::TempDir dir;
  const std::string data = dir.File("data");
  {
    // Opened and closed only to create the tables that sqlite3 fills next.
    auto store = queue::OpenDatabase(data, "");
    if (!store || !(*store)->Close()) return 1;
  }
  const std::string db = data + "/queue.db";
  // Event i belongs to job 1+i%50000, so event 50000 goes to job-1 and each job gets four events.
  // The owners repeat after 97 names.
  if (Sh("sqlite3 " + Quote(db) +
         " \"INSERT INTO printers VALUES('p','p','socket://127.0.0.1:9','[\\\"application/pdf\\\"]',0);"
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<50000) "
         "INSERT INTO jobs SELECT 'job-'||i,'p','user'||(i%97)||'@corp.example','отчёт '||i,'application/pdf',"
         "1000+i,'submitted','','','2026-12-15T10:00:00.'||i||'Z','2026-12-15T10:00:01Z' FROM n;"
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<200000) "
         "INSERT INTO events(job_id,state,detail,at) SELECT 'job-'||(1+i%50000),'queued','accepted',"
         "'2026-12-15T10:00:00Z' FROM n;\"") != 0) {
    return 1;
  }
  const int64_t rows = 1 + 50000 + 200000;

  // Ours.
  const std::string target = pg->LocalDSN(pg->NewDatabase());
  const std::string dsn_file = dir.File("pg.dsn");
  std::ofstream(dsn_file) << target << "\n";
  ::chmod(dsn_file.c_str(), 0600);
  auto start = Clock::now();
  if (Sh(Quote(migrate) + " -data " + Quote(data) + " -postgres-dsn-file " + Quote(dsn_file) + " -execute >/dev/null") != 0)
    return 1;
  double ours = std::chrono::duration<double>(Clock::now() - start).count();

  // sqlite3 | psql \copy into the same tables, made empty beforehand.
  const std::string copy_target = pg->LocalDSN(pg->NewDatabase());
  // The pipe needs its tables beforehand, and the clock restarts after this step, so creating them
  // is not counted.
  std::string schema = "CREATE SCHEMA zivudez_queue; SET search_path TO zivudez_queue;" +
                       database::Rewrite(queue::kSchema, true);
  if (Sh("psql -XAtq " + Quote(copy_target) + " -v ON_ERROR_STOP=1 -f -", schema) != 0) return 1;
  start = Clock::now();
  for (const char* table : {"printers", "jobs", "events"}) {
    if (Sh("sqlite3 -csv " + Quote(db) + " 'SELECT * FROM " + table + "' | psql -XAtq " + Quote(copy_target) +
           " -v ON_ERROR_STOP=1 -c '\\copy zivudez_queue." + table + " FROM STDIN CSV'") != 0) {
      return 1;
    }
  }
  double copy = std::chrono::duration<double>(Clock::now() - start).count();

  std::printf("rows: %lld (1 printer, 50000 jobs, 200000 events; plus the store's own settings)\n",
              static_cast<long long>(rows));
  std::printf("zivudez-migrate -execute (copy, read-back, verification): %.2f s, %.0f rows/s\n", ours, rows / ours);
  std::printf("sqlite3 -csv | psql \\copy (copy only):                      %.2f s, %.0f rows/s\n", copy, rows / copy);
  // Both runs move the same rows, so dividing the times compares the rates: 2 s for the pipe and 4
  // s for the tool print 0.500.
  std::printf("ratio: %.3f of COPY\n", copy / ours);
  return 0;
}
