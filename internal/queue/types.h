// The records of the job store: printers, access rules, print options, jobs,
// their history and audit feed, delivery results; the shared errors; the
// schema; identifiers and accepted formats.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/json.h"
#include "platform/base/result.h"

namespace zivudez::queue {

// Shared sentinels: the job store returns them, and so do the scan store,
// the scan inboxes and monitoring. The front end answers 404, 409 and 413.
extern const base::Error ErrNotFound;  // "not found"
extern const base::Error ErrConflict;  // "operation conflicts with current state"
extern const base::Error ErrTooLarge;  // "document exceeds size limit"
extern const base::Error ErrEmptyDocument;  // "empty document"
// A document its reader refused for what it holds; the error's text is the
// reason.
extern const base::Error ErrDocumentRefused;  // "document refused"
// An intake whose commit may or may not have happened (a failed disk write
// stopped the store, or the database's answer was lost): the job may exist.
extern const base::Error ErrOutcomeUnknown;  // "outcome unknown; check the job list before sending again"

// The largest document the spool takes: 100 MiB.
inline constexpr int64_t kMaxDocumentBytes = 104857600;

// Job states, as users and the SIEM see them.
inline constexpr std::string_view kQueued = "queued";
inline constexpr std::string_view kHeldRelease = "held-release";  // follow-me, waiting for a PIN
inline constexpr std::string_view kHeld = "held";                  // IPP Create-Job, no document yet
inline constexpr std::string_view kReceiving = "receiving";
inline constexpr std::string_view kProcessing = "processing";
inline constexpr std::string_view kSubmitted = "submitted";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kUnknown = "unknown";
inline constexpr std::string_view kCanceled = "canceled";

// The details of a job that waits for its printer, which sent nothing of it.
inline constexpr std::string_view kPrinterBusy = "printer busy; waiting to send";
inline constexpr std::string_view kPrinterUnreachable = "printer unreachable; waiting to send";

// The states whose jobs the job list counts: those that wait (queued, held
// for a personal code) and those that want a look (failed, unknown). The
// store keeps their counts per owner (job_counts).
inline constexpr std::array<std::string_view, 4> kCountedStates = {kQueued, kHeldRelease, kFailed, kUnknown};

// True for one of the nine state words.
bool IsJobState(std::string_view state);
// True for one of kCountedStates.
bool IsCountedState(std::string_view state);
// True for submitted, failed, unknown and canceled: states that never change.
bool IsTerminal(std::string_view state);
// True for the three words a delivery may end in.
bool IsDeliveryState(std::string_view state);

// The options of a job or of a saved preference; media, sides and color are
// IPP keywords. Every field is left out of JSON when empty or false.
// The most copies of one document a job may ask for.
inline constexpr int kMaxCopies = 100;

struct PrintOptions {
  bool follow_me = false;
  std::string media;
  std::string sides;
  std::string color;
  // The copies asked for when more than one (2 to kMaxCopies); 0 for one
  // copy, so that options stored before copies were kept read alike.
  int copies = 0;

  bool operator==(const PrintOptions&) const = default;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("follow_me", self.follow_me, base::kOmitEmpty);
    v("media", self.media, base::kOmitEmpty);
    v("sides", self.sides, base::kOmitEmpty);
    v("color", self.color, base::kOmitEmpty);
    v("copies", self.copies, base::kOmitEmpty);
  }
};

struct Printer {
  std::string id;
  std::string name;  // unique among printers
  std::string uri;   // the delivery address
  std::vector<std::string> formats;  // media types the administrator allowed
  bool paused = false;  // delivery skips a paused printer; it still takes jobs
  std::string ppd_id;   // catalogue profile driving the filter chain, or ""
  std::vector<std::string> input_formats;  // derived: AcceptedFormats

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("id", self.id);
    v("name", self.name);
    v("uri", self.uri);
    v("formats", self.formats);
    v("paused", self.paused);
    v("ppd_id", self.ppd_id, base::kOmitEmpty);
    v("input_formats", self.input_formats);
  }
};

// The access rule of one printer, stored under "access:" + printer id. The
// store keeps the lists as given; the front end validates and compares them.
struct PrinterAccess {
  bool is_public = false;
  std::vector<std::string> users;
  std::vector<std::string> groups;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("public", self.is_public);
    v("users", self.users);
    v("groups", self.groups);
  }
};

struct Job {
  PrintOptions options;
  std::string id;
  std::string printer_id;
  std::string owner;
  std::string title;
  std::string format;
  int64_t size = 0;  // 0 while an IPP job waits for its document
  std::string state;
  std::string detail;
  std::string remote_id;  // the printer's own job id after an IPP delivery
  std::string created_at;
  std::string updated_at;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("options", self.options);
    v("id", self.id);
    v("printer_id", self.printer_id);
    v("owner", self.owner);
    v("title", self.title);
    v("format", self.format);
    v("size", self.size);
    v("state", self.state);
    v("detail", self.detail);
    v("remote_id", self.remote_id, base::kOmitEmpty);
    v("created_at", self.created_at);
    v("updated_at", self.updated_at);
  }
};

// One entry of a job's history.
struct Event {
  std::string state;
  std::string detail;
  std::string at;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("state", self.state);
    v("detail", self.detail);
    v("at", self.at);
  }
};

// One event as the SIEM exporter sends it; owner, printer, format and size
// are the job's values when the feed is read.
struct AuditEvent {
  std::string instance_id;
  int64_t id = 0;
  std::string job_id;
  std::string state;
  std::string detail;
  std::string at;
  std::string owner;
  std::string printer_id;
  std::string printer;
  std::string format;
  int64_t size = 0;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("instance_id", self.instance_id);
    v("event_id", self.id);
    v("job_id", self.job_id);
    v("state", self.state);
    v("detail", self.detail);
    v("timestamp", self.at);
    v("user", self.owner);
    v("printer_id", self.printer_id);
    v("printer", self.printer);
    v("format", self.format);
    v("bytes", self.size);
  }
};

// What a delivery ended in. State is submitted, failed or unknown; or
// queued when nothing of the document was sent and the printer is to be
// tried again later (busy, or not reachable), with the wait in the detail.
struct DeliveryResult {
  std::string state;
  std::string detail;
  std::string remote_id;
};

// The delivery of one job: reports every failure in its result.
using DeliverFunc = std::function<DeliveryResult(const base::Context& ctx, const Printer& printer, const Job& job,
                                                 const std::string& document_path)>;

// A pull stream of document bytes: up to `n` bytes into `buf`, 0 at the end.
using Reader = std::function<base::Result<size_t>(void* buf, size_t n)>;
// A Reader over bytes the caller keeps alive while it is read.
Reader StringReader(std::string_view data);

// The argument record of the intake.
struct SubmitRequest {
  std::string format;
  Reader body;
  std::string job_id;  // empty for a new job; else a job reserved by Create-Job
  PrintOptions options;
  const Printer* printer = nullptr;  // the printer as the caller read it, if it did
  int64_t* ipp_number = nullptr;     // set to a new job's IPP job number once accepted
};

// A new identifier: 16 random bytes as 32 lower-case hex characters. A
// failing random source stops the process.
std::string ID();

// The formats a printer takes: the six a PPD filter chain converts for a
// printer with a PPD, else its own list.
std::vector<std::string> AcceptedFormats(const Printer& printer);
// Whether the printer takes `format`, compared byte for byte. Both argument
// orders are in use among the callers.
bool Accepts(std::string_view format, const Printer& printer);
inline bool Accepts(const Printer& printer, std::string_view format) { return Accepts(format, printer); }

// The job store's schema, run at every open (and by the migration tool in
// the schema zivudez_queue). The SQL layer's PostgreSQL rewrite matches
// fragments of it literally, so its spelling is fixed.
extern const std::string_view kSchema;
// The indexes of every query the store runs per request, per claim or per
// pass, so that none of them costs more as the store grows; run after the
// schema at every open (an existing store gains them) and by the migration
// tool after its copy.
extern const std::string_view kIndexes;

}  // namespace zivudez::queue
