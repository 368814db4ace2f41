// zivudez-migrate: moves a stopped installation from SQLite to PostgreSQL;
// a dry run unless -execute is given.
#include <cstdio>
#include <string>
#include <vector>

#include "internal/database/database.h"
#include "internal/migration/migration.h"
#include "platform/base/context.h"
#include "platform/base/flags.h"
#include "platform/base/json.h"

using namespace zivudez;

// Reads the target's DSN from its file, hands it with the data directory to the migration, and
// prints the resulting report as JSON on standard output. Any error goes to standard error with
// exit status 1, and no report is printed then.
int main(int argc, char** argv) {
  std::string data, dsn_file;
  bool execute = false;
  base::FlagSet flags("zivudez-migrate");
  flags.String(&data, "data", "./var/zivudez", "stopped installation data directory");
  flags.String(&dsn_file, "postgres-dsn-file", "", "private target DSN file");
  flags.Bool(&execute, "execute", false, "commit migration; default validates then rolls back");
  base::ParseOrExit(flags, std::vector<std::string>(argv + 1, argv + argc));

  auto fail = [](const base::Error& err) {
    std::fprintf(stderr, "migration failed: %s\n", err.message().c_str());
    return 1;
  };
  base::Result<std::string> dsn = database::ReadDSN(dsn_file);
  if (!dsn) return fail(dsn.error());
  migration::Report report;
  base::Status run = migration::Run(base::Background(), data, *dsn, execute, &report);
  if (!run) return fail(run.error());
  std::string line = base::EncodeJSON(base::ToJson(report));
  std::fwrite(line.data(), 1, line.size(), stdout);
  // The report is buffered until here, so a full disk or a closed pipe may show only now; exit
  // status 1 can therefore follow a committed migration.
  return std::fflush(stdout) == 0 ? 0 : 1;
}
