// The PPD filter chain: converts a job's document into what a printer with
// a PPD expects by running cupsfilter with the printer's PPD, within a time
// budget and an output size limit. A printer without PPD gets its document
// back unchanged. Copies of a PDF are made here for every printer, by
// repeating its pages (qpdf); those of other formats are left to the
// delivery (Prepared::copies).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/drivers/catalog.h"
#include "internal/queue/types.h"
#include "platform/base/context.h"
#include "platform/base/result.h"

namespace zivudez::filtering {

extern const base::Error ErrOutputLimit;   // "filter output limit exceeded"
extern const base::Error ErrNoCupsfilter;  // cupsfilter is not installed

// The document to deliver.
struct Prepared {
  std::string path;
  std::string format;
  int64_t size = 0;
  std::vector<std::string> chain;  // the filters cupsfilter reported
  // Removes the job's work directory; a no-op for a printer without PPD.
  // The caller runs it once the document has been delivered or given up.
  std::function<void()> cleanup;
  // The copies the delivery still has to make of the document: 1 when the
  // document holds them all.
  int copies = 1;
};

struct EngineOptions {
  // cupsfilter to run; empty: located for each job (Executable).
  std::string program;
  // qpdf, which makes the copies of a PDF; empty: located for each job.
  std::string qpdf;
  // Bounds one preparation, both cupsfilter runs included.
  base::Duration budget = std::chrono::seconds(90);

  // Test fixtures that run as root give the filters an unprivileged user:
  // the command prefix switches to it (e.g. setpriv --reuid=...), and the
  // work directory and PPD are handed to that user. The daemon never sets
  // this; without it a daemon running as root refuses every PPD job.
  struct RunAs {
    uint32_t uid = 0;
    uint32_t gid = 0;
    std::vector<std::string> prefix;
  };
  std::optional<RunAs> run_as;
};

class Engine {
 public:
  // `dir` is the root of the work directories (created 0700 when missing;
  // work directories a crash left there are removed); `catalog` may be
  // null; `limit` is the largest converted document in bytes.
  static base::Result<std::unique_ptr<Engine>> New(std::string dir, const drivers::Catalog* catalog, int64_t limit,
                                                   EngineOptions options = {});

  // Converts the document at `input` for `printer`. Every failure is an
  // error whose text is meant for the job's detail.
  base::Result<Prepared> Prepare(const base::Context& ctx, const std::string& input, const queue::Printer& printer,
                                 const queue::Job& job) const;

 private:
  Engine(std::string dir, const drivers::Catalog* catalog, int64_t limit, EngineOptions options)
      : dir_(std::move(dir)), catalog_(catalog), limit_(limit), options_(std::move(options)) {}
  base::Result<Prepared> prepare(const base::Context& ctx, const std::string& input, const queue::Printer& printer,
                                 const queue::Job& job) const;
  // A new private work directory (handed to the filters' user), removed by
  // the caller.
  base::Result<std::string> workDirectory() const;
  // Writes `copies` copies of the PDF at `input`, collated, to `output` in
  // `work`; the bytes written.
  base::Result<int64_t> repeatPDF(const base::Context& ctx, const std::string& input, int copies,
                                  const std::string& work, const std::string& output) const;

  const std::string dir_;
  const drivers::Catalog* const catalog_;
  const int64_t limit_;
  const EngineOptions options_;
};

// The absolute path of cupsfilter, or ErrNoCupsfilter.
base::Result<std::string> Executable();

// One filter line of a PPD.
struct Rule {
  std::string input;
  std::string output;  // empty for the three-field form
  std::string program;
};

// A PPD's filter rules.
class FilterRules {
 public:
  static base::Result<FilterRules> Parse(std::string_view ppd);
  // " (требуется: a, b)" naming the filter programs, or "".
  std::string required() const;
  // The media type of the chain's output.
  std::string outputFormat() const;
  const std::vector<Rule>& rules() const { return rules_; }

 private:
  std::vector<Rule> rules_;
};

// The filter names of cupsfilter --list-filters output.
base::Result<std::vector<std::string>> parseChain(std::string_view text);
// The media type a chain's output is delivered as.
std::string wireFormat(std::string_view type);
// A filter name that may appear in messages and job histories.
bool safeName(std::string_view name);

}  // namespace zivudez::filtering
