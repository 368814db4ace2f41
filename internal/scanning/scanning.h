// The scan store: eSCL scanners and receive-only devices, scan jobs with
// their owners, the mail delivery of each scan and the directory of scanned
// documents. Its database sits beside the job store: scans.db in its own
// directory, or the schema zivudez_scans in the daemon's PostgreSQL.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/database/database.h"
#include "internal/queue/types.h"
#include "platform/base/context.h"
#include "platform/base/json.h"
#include "platform/base/result.h"
#include "platform/net/url.h"

namespace zivudez::scanning {

// Scan sources, states and delivery states.
inline constexpr std::string_view kSourceBrowser = "browser";
inline constexpr std::string_view kSourceDevice = "device";
inline constexpr std::string_view kProcessing = "processing";
inline constexpr std::string_view kCompleted = "completed";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kDeliverySkipped = "skipped";
inline constexpr std::string_view kDeliverySending = "sending";
inline constexpr std::string_view kDeliverySent = "sent";
inline constexpr std::string_view kDeliveryFailed = "failed";
inline constexpr std::string_view kDeliveryUnknown = "unknown";

// The owner of a scan without an owner row, and of one pushed without owner.
inline constexpr std::string_view kLocalAdmin = "local-admin";
// Wrapped by every refusal of a request's content (a scanner's name or
// address, a scan's options): the text is the user's to read.
extern const base::Error ErrInvalidRequest;
base::Error Invalid(std::string text);

// The largest document the intake stores.
inline constexpr int64_t kMaxScanBytes = 104857600;
// Browser scans running at once.
inline constexpr size_t kMaxRunningScans = 4;

struct Scanner {
  std::string id;
  std::string name;
  std::string uri;           // eSCL base address; "" for a receive-only device
  std::string device_token;  // only in the answer of Add

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("id", self.id);
    v("name", self.name);
    v("uri", self.uri);
    v("device_token", self.device_token, base::kOmitEmpty);
  }
};

// A scan job.
struct Job {
  std::string owner;
  std::string id;
  std::string scanner_id;
  std::string title;
  std::string source;
  std::string state;
  std::string detail;
  std::string format;
  int64_t size = 0;
  std::string created_at;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("owner", self.owner);
    v("id", self.id);
    v("scanner_id", self.scanner_id);
    v("title", self.title);
    v("source", self.source);
    v("state", self.state);
    v("detail", self.detail);
    v("format", self.format);
    v("size", self.size);
    v("created_at", self.created_at);
  }
};

// The mail delivery of one scan.
struct Delivery {
  std::string id;
  std::string state;
  std::string target;
  std::string detail;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("id", self.id);
    v("state", self.state);
    v("target", self.target);
    v("detail", self.detail);
  }
};

// A scan asked for in the console. The owner is the caller's user name,
// set by the route, never read from the request.
struct Options {
  std::string owner;
  std::string scanner_id;
  std::string source;      // Platen or Feeder
  int64_t resolution = 0;  // 150, 300 or 600
  std::string format;      // image/jpeg or application/pdf

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("scanner_id", self.scanner_id);
    v("source", self.source);
    v("resolution", self.resolution);
    v("format", self.format);
  }
};

// The time limits of a browser scan; tests shorten them.
struct ScanLimits {
  base::Duration budget = std::chrono::seconds(180);  // the whole scan
  base::Duration busy_wait = std::chrono::seconds(1);  // after a 503
  base::Duration exchange = std::chrono::seconds(120); // one HTTP exchange
  // PEM files trusted beside the system store (tests only).
  std::vector<std::string> ca_files;
};

// What one scan worker hands the eSCL dialogue.
struct scanWork {
  Scanner scanner;
  scanning::Job job;
  Options options;
};

// The dialogue's result: the stored document's type and size, or a
// failure (with the type and size when only the final rename or sync
// failed).
struct performed {
  std::string type;
  int64_t size = 0;
  base::Status status = base::Ok();
};

// Vets a document before it is stored, mailed or downloaded: no error means
// the file may be used.
class FileValidator {
 public:
  virtual ~FileValidator() = default;
  virtual base::Status Check(const base::Context& ctx, const std::string& path) = 0;
};

// Any object with a matching Check (the antivirus service) as a validator.
template <class T>
class ValidatorOf final : public FileValidator {
 public:
  explicit ValidatorOf(T* target) : target_(target) {}
  base::Status Check(const base::Context& ctx, const std::string& path) override {
    return target_->Check(ctx, path);
  }

 private:
  T* target_;
};

// The caller's last word before a pushed document is moved into place.
using CommitHook = std::function<base::Status(const base::Context& ctx)>;

class Service {
 public:
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Set by the start-up before the store is shared; null: no vetting.
  FileValidator* Validator = nullptr;
  // Set before the first scan.
  ScanLimits limits;

  // Records a browser scan as processing and starts its worker: ErrNotFound
  // for an unknown scanner, ErrConflict while the store is closing, the
  // scanner is busy or kMaxRunningScans run, a Russian text for a bad
  // request.
  base::Result<scanning::Job> Start(const base::Context& ctx, const Options& options);
  // The eSCL dialogue of one scan under `ctx` (the scan's budget): on
  // success the document is at Path(job id).
  performed perform(const base::Context& ctx, const scanWork& work);

  // Refuses new browser scans, cancels the running ones, waits for their
  // workers, then closes the database.
  base::Status Close();

  // Scanners. Add validates the name and the eSCL address and answers the
  // device token, the only time it is shown.
  base::Result<Scanner> Add(const base::Context& ctx, std::string_view name, std::string_view uri);
  base::Result<Scanner> AddReceiver(const base::Context& ctx, std::string_view name);
  base::Result<std::vector<Scanner>> List(const base::Context& ctx);
  base::Result<Scanner> Get(const base::Context& ctx, std::string_view id);
  // True only for the scanner's own device token (constant time).
  bool Authenticate(const base::Context& ctx, std::string_view id, std::string_view token);

  // Scan jobs, newest first, at most 200; JobsFor without `all` keeps the
  // scans whose effective owner equals `owner` byte for byte.
  base::Result<std::vector<scanning::Job>> Jobs(const base::Context& ctx);
  base::Result<std::vector<scanning::Job>> JobsFor(const base::Context& ctx, std::string_view owner, bool all);
  base::Result<scanning::Job> Job(const base::Context& ctx, std::string_view id);
  // Completed scans without a delivery row, oldest first, at most 100.
  base::Result<std::vector<scanning::Job>> Undelivered(const base::Context& ctx);
  // The delivery row; none gives an empty record and no error.
  base::Result<Delivery> MailStatus(const base::Context& ctx, std::string_view id);
  base::Status SaveMail(const base::Context& ctx, std::string_view id, std::string_view state,
                        std::string_view target, std::string_view detail);

  // The stored document of a scan.
  std::string Path(std::string_view id) const;
  // Check of the Validator; none gives no error.
  base::Status CheckDocument(const base::Context& ctx, const std::string& path);

  // Stores a document pushed by a device as a completed scan of `owner`.
  // With a hook, the document must also be complete, and the hook runs last
  // before the rename; a caller may hold a lock from the hook until this
  // returns.
  base::Result<scanning::Job> ReceiveFor(const base::Context& ctx, std::string_view scanner_id,
                                         std::string_view title, std::string_view owner, const queue::Reader& body,
                                         const CommitHook& commit = nullptr);

  // Writes a scan and its owner row in one transaction.
  base::Status insert(const base::Context& ctx, const scanning::Job& job);

  // Browser scan workers: admit one for a scanner (ErrConflict while the
  // store is closing, the scanner is busy or kMaxRunningScans run), end it
  // with finishWorker. Their budgets derive from background().
  base::Status admitWorker(std::string_view scanner_id);
  void finishWorker(std::string_view scanner_id);
  const base::Context& background() const { return background_; }

  database::DB& db() { return *db_; }
  const std::string& dir() const { return dir_; }

 private:
  friend base::Result<std::unique_ptr<Service>> OpenDatabase(const std::string& dir, const std::string& dsn);
  Service(std::unique_ptr<database::DB> db, std::string dir);

  // The scan worker: perform, vet, record the result, free the scanner.
  void work(scanWork work);
  // Whether a browser scan on `scanner_id` must wait (mu_ held).
  bool busy(std::string_view scanner_id) const;

  base::Result<std::vector<scanning::Job>> listJobs(const base::Context& ctx, std::string_view tail,
                                                    const database::Args& args);

  std::unique_ptr<database::DB> db_;
  std::string dir_;
  base::Context background_;
  std::function<void()> cancel_;
  std::mutex mu_;
  std::condition_variable idle_;
  std::set<std::string, std::less<>> active_;
  size_t workers_ = 0;
  // Worker threads; a finished one is joined by the next Start or by Close.
  struct workerThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<workerThread> threads_;
  bool closing_ = false;
  bool closed_ = false;
};

// Creates the directory (0700), opens the database (scans.db there, or the
// PostgreSQL schema zivudez_scans with a DSN), creates the tables and
// repairs scans and deliveries a stop interrupted.
base::Result<std::unique_ptr<Service>> OpenDatabase(const std::string& dir, const std::string& dsn);

// The four tables, in their column order (the migration tool runs the same
// text in zivudez_scans).
extern const char* const kSchema;

// The document type by its first bytes: PDF, JPEG or PNG.
base::Result<std::string> detect(const std::string& path);
// Whether the document ends as a finished file of its type does.
base::Status completeDocument(const std::string& path, std::string_view type);
// The job address a scanner answered to ScanJobs (its Location), resolved
// against the POST address and checked to lie under the scanner's
// ScanJobs on the scanner's own origin; trailing slashes removed.
base::Result<net::URL> jobAddress(const net::URL& scanner, std::string_view location);
// The file name extension of a document type (".pdf", ".jpg", ".png",
// ".zip"); "" for another type.
std::string DocumentExtension(std::string_view type);
// The scan settings request for these (validated) options.
std::string scanSettings(const Options& options);

// fsync of a directory.
base::Status syncDir(const std::string& dir);

}  // namespace zivudez::scanning
