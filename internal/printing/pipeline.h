// The print pipeline: what a delivery worker does with one claimed job.
// It vets the spooled document, stamps the watermark when the policy asks
// for it, records the chosen options, runs the printer's PPD filter chain
// and hands the result to the SMB service or the direct backend. Every step
// that judges or changes the document leaves a job event before anything is
// sent; a step whose event cannot be written stops the delivery.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/queue/types.h"
#include "internal/watermark/config.h"
#include "platform/base/context.h"
#include "platform/base/result.h"

namespace zivudez::queue {
class Store;
}

namespace zivudez::printing {

// Wrapped by a validator's error when the check could not be made (the
// checking service cannot be reached): the document is neither cleared nor
// refused, and a print job waits to be checked later.
extern const base::Error ErrValidatorUnavailable;

// No error means the file may be printed (also while the antivirus policy is
// off); any error blocks it.
class FileValidator {
 public:
  virtual ~FileValidator() = default;
  virtual base::Status Check(const base::Context& ctx, const std::string& path) = 0;
};

// A temporary document made for one delivery, removed by `cleanup`.
struct Stamped {
  std::string path;
  std::function<void()> cleanup;
};

class Marker {
 public:
  virtual ~Marker() = default;
  virtual base::Result<Stamped> PrepareIsolated(const base::Context& ctx, const std::string& path,
                                                const watermark::Config& policy, const queue::Job& job) = 0;
};

// The document as the printer will get it.
struct Prepared {
  std::string path;
  std::string format;
  int64_t size = 0;
  std::vector<std::string> chain;  // filter names; empty without a PPD
  std::function<void()> cleanup;
  int copies = 1;  // the copies the backend still has to make
};

class Preparer {
 public:
  virtual ~Preparer() = default;
  virtual base::Result<Prepared> Prepare(const base::Context& ctx, const std::string& path,
                                         const queue::Printer& printer, const queue::Job& job) = 0;
};

// A delivery backend; it reports every failure in its result.
class Backend {
 public:
  virtual ~Backend() = default;
  // Asked before the document is prepared: a queued result when the
  // printer says it cannot take a job now (busy, not reachable), so that the
  // job waits without the work of preparing it; nullopt to go on.
  virtual std::optional<queue::DeliveryResult> Ready(const base::Context&, const queue::Printer&,
                                                     const queue::Job&) {
    return std::nullopt;
  }
  virtual queue::DeliveryResult Deliver(const base::Context& ctx, const std::string& path,
                                        const queue::Printer& printer, const queue::Job& job) = 0;
};

// What the pipeline needs of the job store.
class Journal {
 public:
  virtual ~Journal() = default;
  // A note in the job's history, with the job's current state.
  virtual base::Status RecordEvent(const base::Context& ctx, const std::string& job_id, const std::string& detail) = 0;
  // Noted before the first byte of the document goes to the printer
  // (queue::Store::Sending); an error means nothing may be sent, and
  // queue::ErrConflict that the job was canceled.
  virtual base::Status Sending(const base::Context& ctx, const std::string& job_id) = 0;
  // The stored watermark policy decoded over `policy`.
  virtual base::Status WatermarkPolicy(const base::Context& ctx, watermark::Config* policy) = 0;
  // The lower-case hex SHA-256 the job's document was accepted with; empty
  // when the store kept none (queue::Store::DocumentDigest).
  virtual base::Result<std::string> DocumentDigest(const base::Context& ctx, const std::string& job_id) = 0;
};

// The job store as the pipeline's journal.
class StoreJournal final : public Journal {
 public:
  explicit StoreJournal(queue::Store* store) : store_(store) {}
  base::Status RecordEvent(const base::Context& ctx, const std::string& job_id, const std::string& detail) override;
  base::Status Sending(const base::Context& ctx, const std::string& job_id) override;
  base::Status WatermarkPolicy(const base::Context& ctx, watermark::Config* policy) override;
  base::Result<std::string> DocumentDigest(const base::Context& ctx, const std::string& job_id) override;

 private:
  queue::Store* store_;
};

// Whether the spool document at `path` is still the one `job` accepted: its
// size, and its SHA-256 when `sha256` is not empty. The error's text is the
// job's detail.
base::Status CheckDocument(const base::Context& ctx, const std::string& path, const queue::Job& job,
                           const std::string& sha256);

// What a delivery whose start of sending could not be noted ends in: the
// job was canceled meanwhile (a result no store takes), or it waits.
queue::DeliveryResult NotSent(const base::Status& sending);

// A prepared document kept for a job that waits for its printer, unused
// for this long, belongs to a job that waits no more (canceled, or failed
// at the end of its waits) and is removed.
inline constexpr std::chrono::minutes kKeptUnused{10};

// The documents prepared for jobs that took nothing yet; the next try of a
// job sends its kept document without preparing it again.
class Kept {
 public:
  struct Document {
    std::string made_for;  // the printer and its PPD it was prepared for
    std::string path;
    std::string format;
    int64_t size = 0;
    int copies = 0;  // those the document does not hold, for the backend to make
    std::vector<std::function<void()>> cleanups;  // run in reverse order
    std::chrono::steady_clock::time_point used;
  };
  Kept() = default;
  Kept(const Kept&) = delete;
  Kept& operator=(const Kept&) = delete;
  ~Kept();
  // The job's kept document, taken out; nullopt when there is none or it
  // was made for another printer or PPD than `made_for` (then removed).
  // Removes every document unused for kKeptUnused.
  std::optional<Document> Take(const std::string& job_id, const std::string& made_for);
  void Keep(const std::string& job_id, Document document);
  size_t size();

 private:
  std::mutex mu_;
  std::map<std::string, Document> documents_;
};

// Filled by the daemon's start-up; any service may be absent (nullptr).
struct Pipeline {
  Backend* smb = nullptr;
  FileValidator* antivirus = nullptr;
  Journal* store = nullptr;
  Marker* marker = nullptr;
  Preparer* filters = nullptr;
  Backend* direct = nullptr;  // ipp://, ipps:// and socket:// printers
  // The prepared documents of the jobs whose printers took nothing yet.
  std::shared_ptr<Kept> kept = std::make_shared<Kept>();

  // The delivery workers' DeliverFunc. Never fails: every failure is the
  // result "failed" with its text as detail. A job whose printer took
  // nothing keeps its prepared document for its next try, which sends it
  // after the antivirus check alone, without a note: each step is noted
  // once. While the antivirus service cannot be reached the job waits
  // ("antivirus unavailable; waiting to check") and is checked on a later
  // try; nothing goes out unchecked.
  queue::DeliveryResult Deliver(const base::Context& ctx, const queue::Printer& printer, const queue::Job& job,
                                const std::string& document_path) const;

  queue::DeliverFunc Func() const {
    return [this](const base::Context& ctx, const queue::Printer& printer, const queue::Job& job,
                  const std::string& path) { return Deliver(ctx, printer, job, path); };
  }

 private:
  // Hands the prepared document to the printer's backend.
  queue::DeliveryResult send(const base::Context& ctx, const queue::Printer& printer, const queue::Job& out,
                             const std::string& path) const;
};

}  // namespace zivudez::printing
