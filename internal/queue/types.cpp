#include "internal/queue/types.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/queue/store_internal.h"
#include "platform/base/ids.h"
#include "platform/base/timefmt.h"

namespace zivudez::queue {

const base::Error ErrNotFound = base::Error::Sentinel("not found");
const base::Error ErrConflict = base::Error::Sentinel("operation conflicts with current state");
const base::Error ErrTooLarge = base::Error::Sentinel("document exceeds size limit");
const base::Error ErrEmptyDocument = base::Error::Sentinel("empty document");
const base::Error ErrDocumentRefused = base::Error::Sentinel("document refused");
const base::Error ErrOutcomeUnknown = base::Error::Sentinel("outcome unknown; check the job list before sending again");

const base::Error ErrInvalidOptions = base::Error::Sentinel("invalid persisted print options");

const std::string_view kSchema =
    "\n CREATE TABLE IF NOT EXISTS settings(key TEXT PRIMARY KEY,value TEXT NOT NULL);"
    "\n CREATE TABLE IF NOT EXISTS printers (id TEXT PRIMARY KEY, name TEXT NOT NULL UNIQUE, uri TEXT NOT NULL, "
    "formats TEXT NOT NULL, paused INTEGER NOT NULL DEFAULT 0);"
    "\n CREATE TABLE IF NOT EXISTS printer_profiles (printer_id TEXT PRIMARY KEY REFERENCES printers(id), "
    "ppd_id TEXT NOT NULL);"
    "\n CREATE TABLE IF NOT EXISTS jobs (id TEXT PRIMARY KEY, printer_id TEXT NOT NULL REFERENCES printers(id), "
    "owner TEXT NOT NULL, title TEXT NOT NULL, format TEXT NOT NULL, size INTEGER NOT NULL, state TEXT NOT NULL, "
    "detail TEXT NOT NULL DEFAULT '', remote_id TEXT NOT NULL DEFAULT '', created_at TEXT NOT NULL, "
    "updated_at TEXT NOT NULL);"
    "\n CREATE TABLE IF NOT EXISTS job_options(job_id TEXT PRIMARY KEY REFERENCES jobs(id),options TEXT NOT NULL);"
    "\n CREATE TABLE IF NOT EXISTS ipp_jobs(id INTEGER PRIMARY KEY AUTOINCREMENT CHECK(id<=2147483647),"
    "job_id TEXT NOT NULL UNIQUE REFERENCES jobs(id));"
    "\n CREATE INDEX IF NOT EXISTS jobs_state_created ON jobs(state,created_at);"
    "\n CREATE TABLE IF NOT EXISTS events (id INTEGER PRIMARY KEY, job_id TEXT NOT NULL REFERENCES jobs(id), "
    "state TEXT NOT NULL, detail TEXT NOT NULL, at TEXT NOT NULL);"
    "\n CREATE TABLE IF NOT EXISTS job_delivery(job_id TEXT PRIMARY KEY REFERENCES jobs(id),"
    "not_before TEXT NOT NULL DEFAULT '',waits INTEGER NOT NULL DEFAULT 0,since TEXT NOT NULL DEFAULT '',"
    "sending INTEGER NOT NULL DEFAULT 0);"
    "\n CREATE TABLE IF NOT EXISTS job_counts(owner TEXT NOT NULL,state TEXT NOT NULL,jobs INTEGER NOT NULL,"
    "PRIMARY KEY(owner,state));"
    "\n CREATE TABLE IF NOT EXISTS job_digests(job_id TEXT PRIMARY KEY REFERENCES jobs(id),sha256 TEXT NOT NULL);";

// The job lists (newest first, all or one owner's), the follow-me holds
// (one owner's in one state, oldest first), the claim (the oldest queued job
// of each printer, and whether a printer has one in processing) and a job's
// history. Ids are in the job indexes so that ties of creation time are
// ordered from the index too.
const std::string_view kIndexes =
    "\n CREATE INDEX IF NOT EXISTS jobs_created ON jobs(created_at);"
    "\n CREATE INDEX IF NOT EXISTS jobs_owner_created ON jobs(owner,created_at);"
    "\n CREATE INDEX IF NOT EXISTS jobs_owner_state_created ON jobs(owner,state,created_at,id);"
    "\n CREATE INDEX IF NOT EXISTS jobs_state_printer_created ON jobs(state,printer_id,created_at,id);"
    "\n CREATE INDEX IF NOT EXISTS events_job ON events(job_id,id);";

namespace {

constexpr std::string_view kStates[] = {kQueued,     kHeldRelease, kHeld,    kReceiving, kProcessing,
                                        kSubmitted, kFailed,      kUnknown, kCanceled};

}  // namespace

bool IsJobState(std::string_view state) {
  for (auto s : kStates)
    if (s == state) return true;
  return false;
}

bool IsCountedState(std::string_view state) {
  return std::find(kCountedStates.begin(), kCountedStates.end(), state) != kCountedStates.end();
}

bool IsTerminal(std::string_view state) {
  return state == kSubmitted || state == kFailed || state == kUnknown || state == kCanceled;
}

bool IsDeliveryState(std::string_view state) {
  return state == kSubmitted || state == kFailed || state == kUnknown;
}

Reader StringReader(std::string_view data) {
  auto offset = std::make_shared<size_t>(0);
  return [data, offset](void* buf, size_t n) -> base::Result<size_t> {
    size_t take = std::min(n, data.size() - *offset);
    std::memcpy(buf, data.data() + *offset, take);
    *offset += take;
    return take;
  };
}

std::string ID() {
  auto id = base::NewID();
  if (!id) {
    std::fprintf(stderr, "secure random source failed: %s\n", id.error().message().c_str());
    std::abort();
  }
  return *std::move(id);
}

std::vector<std::string> AcceptedFormats(const Printer& printer) {
  if (!printer.ppd_id.empty())
    return {"application/pdf", "application/postscript", "image/jpeg", "image/png", "image/pwg-raster", "text/plain"};
  return printer.formats;
}

bool Accepts(std::string_view format, const Printer& printer) {
  for (const auto& f : AcceptedFormats(printer))
    if (f == format) return true;
  return false;
}

std::string now() { return stamp(base::Now()); }

std::string stamp(base::SysTime t) {
  // Every stored time carries nine fractional digits, so that comparing the
  // texts compares the times: a shorter fraction ("…30.1Z") would sort after
  // a longer one of the same second ("…30.12Z"). A time that is an exact
  // multiple of ten nanoseconds, whose fraction would lose digits, is moved
  // on by one nanosecond.
  if (t.time_since_epoch().count() % 10 == 0) t += std::chrono::nanoseconds(1);
  return base::FormatTime(t);
}

std::string encodeOptions(const PrintOptions& options) { return base::EncodeJSONCompact(base::ToJson(options)); }

base::Result<PrintOptions> decodeOptions(std::string_view text) {
  PrintOptions options;
  if (!base::Overlay(text, options)) return ErrInvalidOptions;
  if (options.copies < 0 || options.copies == 1 || options.copies > kMaxCopies) return ErrInvalidOptions;
  return options;
}

}  // namespace zivudez::queue
