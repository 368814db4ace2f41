// Helpers shared by the store's source files; not for other packages.
#pragma once

#include <string>
#include <string_view>

#include "internal/database/database.h"
#include "internal/queue/types.h"
#include "platform/base/context.h"
#include "platform/base/result.h"

namespace zivudez::queue {

// The base names every source file of the store uses.
using base::Context;
using base::Error;
using base::Result;
using base::Status;

// "invalid persisted print options": a job_options text that does not decode.
extern const base::Error ErrInvalidOptions;

// The current time as stored: UTC, RFC 3339, nine fractional digits.
std::string now();

// PrintOptions as stored in job_options (empty fields left out).
std::string encodeOptions(const PrintOptions& options);
base::Result<PrintOptions> decodeOptions(std::string_view text);

// The columns every job read selects, in the order scanJob reads them; the
// jobs table is `j`, job_options is joined as `o`.
inline constexpr std::string_view kJobColumns =
    "j.id,j.printer_id,j.owner,j.title,j.format,j.size,j.state,j.detail,j.remote_id,j.created_at,j.updated_at,"
    "COALESCE(o.options,'{}')";
inline constexpr std::string_view kJobFrom = " FROM jobs j LEFT JOIN job_options o ON o.job_id=j.id";

// The name of an intake's document while it is in flight: created first,
// removed once the job's commit has returned (Store::submit).
inline std::string uploadName(std::string_view job_id) { return ".upload-" + std::string(job_id); }

// Reads one row of kJobColumns, and into `extra` the columns selected after them.
template <class R, class... Extra>
base::Result<Job> scanJob(const R& row, Extra*... extra) {
  Job job;
  std::string options;
  ZV_TRY(row.Scan(&job.id, &job.printer_id, &job.owner, &job.title, &job.format, &job.size, &job.state, &job.detail,
                  &job.remote_id, &job.created_at, &job.updated_at, &options, extra...));
  ZV_ASSIGN(job.options, decodeOptions(options));
  return job;
}

// Inserts one event inside `tx`. On PostgreSQL the event lock is taken first
// and held to the commit, so event ids follow commit order and a reader that
// follows the id cursor never skips an event committed late.
base::Status insertEvent(database::Tx& tx, const base::Context& ctx, std::string_view job_id, std::string_view state,
                         std::string_view detail);

// Rollback when the transaction was not committed.
class TxGuard {
 public:
  explicit TxGuard(database::Tx& tx) : tx_(tx) {}
  ~TxGuard() { (void)tx_.Rollback(); }
  TxGuard(const TxGuard&) = delete;
  TxGuard& operator=(const TxGuard&) = delete;

 private:
  database::Tx& tx_;
};

}  // namespace zivudez::queue
