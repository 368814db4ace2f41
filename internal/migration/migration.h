// The move of a stopped installation from SQLite to PostgreSQL: the job
// store and the scan store copied table by table in one target
// transaction, each table read back and compared by a digest of its rows,
// committed only when asked.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/database/database.h"
#include "platform/base/context.h"
#include "platform/base/json.h"
#include "platform/base/result.h"

namespace zivudez::migration {

// One copied table.
struct Table {
  std::string name;  // schema.table
  int64_t rows = 0;
  std::string sha256;  // the digest of the source rows, lower-case hex

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("table", self.name);
    v("rows", self.rows);
    v("sha256", self.sha256);
  }
};

struct Report {
  bool applied = false;
  std::vector<Table> tables;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("applied", self.applied);
    v("tables", self.tables);
  }
};

// The digest line of one row: the compact JSON list of its values (text as
// strings, integers and reals as numbers, NULL as null, bytes as text)
// and a newline.
std::string DigestLine(const database::Row& row);

// Runs the migration of `data_dir` into the PostgreSQL database of `dsn`.
// The report's tables are filled also when it fails.
base::Status Run(const base::Context& ctx, const std::string& data_dir, const std::string& dsn, bool execute,
                 Report* report);

}  // namespace zivudez::migration
