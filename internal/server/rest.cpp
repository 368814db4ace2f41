// The REST print API: printers listed, added and paused; documents uploaded
// as jobs; jobs listed, read, followed and cancelled by their owners.
#include <charconv>
#include <optional>
#include <string>
#include <utility>

#include "internal/backend/backend.h"
#include "internal/drivers/catalog.h"
#include "internal/queue/store.h"
#include "internal/server/server.h"
#include "internal/watermark/config.h"
#include "platform/base/strings.h"
#include "platform/http/router.h"
#include "platform/mime/read.h"

namespace zivudez::server {

using base::Error;
using base::Result;
using base::Status;

namespace {

// Counted in bytes, not characters: a title in two-byte Cyrillic letters fits 127 of them.
constexpr size_t kMaxTitleBytes = 255;
constexpr const char* kJobNotFound = "job not found";

// Serves both ways in pause: decoded from the request, then sent back as the answer.
struct PausedBody {
  bool paused = false;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("paused", self.paused);
  }
};

}  // namespace

// Returns only the type, without its parameters, because acceptPrint compares the result as a
// whole string with "application/pdf" and with the printer's formats.
std::optional<std::string> ParseMediaType(std::string_view value) {
  Result<mime::MediaType> media = mime::ParseMediaType(value);
  // A bare token is a disposition, not a media type.
  if (!media || media->type.find('/') == std::string::npos) return std::nullopt;
  return std::move(media->type);
}

// Tells whether the caller may touch the job. On false the answer has already been written, so
// callers must return at once. On true the store is known to be present, and the job routes rely
// on that when they use it without a check of their own.
bool Server::ownJob(http::ResponseWriter& w, const http::Request& req, std::string_view id) const {
  std::optional<auth::Identity> who = identity(req);
  if (Store != nullptr && who) {
    Result<queue::Job> job = Store->Job(req.context, id);
    if (job && (who->admin || job->owner == who->user)) return true;
    // A store that cannot be read says nothing of whether the job exists.
    if (!job && !job.error().Is(queue::ErrNotFound)) {
      respond(w, job.error());
      return false;
    }
  }
  // Another owner's job gets the same answer as a missing one, so a caller cannot learn which ids
  // exist.
  http::Error(w, kJobNotFound, 404);
  return false;
}

// Puts the caller's job counts into a response header, so it has to run before the body is
// written. False means that the error has already been answered and the caller must stop.
bool Server::jobCounts(const http::Request& req, http::ResponseWriter& w) const {
  std::optional<auth::Identity> who = identity(req);
  if (!who || Store == nullptr) return true;  // the list answers for itself
  Result<std::map<std::string, int64_t>> counts = Store->CountsFor(req.context, who->user, who->admin);
  if (!counts) {
    respond(w, counts.error());
    return false;
  }
  base::Json header = base::Json::object();
  // Walks the fixed list of states rather than the map: a state with no entry is inserted as 0 by
  // the map's operator[], so the header names all counted states.
  for (std::string_view state : queue::kCountedStates) header[std::string(state)] = (*counts)[std::string(state)];
  w.header().Set("Zivudez-Job-Counts", base::EncodeJSONCompact(header));
  return true;
}

// A request without an identity sees an empty list, while a missing store is an error; the two
// must not be confused. The store does the narrowing by user and administrator flag.
Result<std::vector<queue::Job>> Server::visibleJobs(const http::Request& req, std::vector<int64_t>* ipp_numbers) const {
  std::optional<auth::Identity> who = identity(req);
  if (!who) return std::vector<queue::Job>{};
  if (Store == nullptr) return Error::New("job store unavailable");
  return Store->JobsFor(req.context, who->user, who->admin, ipp_numbers);
}

// Checks the whole query before asking the store for anything, then sets the count and cursor
// headers, and writes the list last, since headers cannot follow the body.
void Server::jobList(const http::Request& req, http::ResponseWriter& w) const {
  std::optional<auth::Identity> who = identity(req);
  if (!who) return respond(w, base::Json::array());
  if (Store == nullptr) return respond(w, Error::New("job store unavailable"));
  // The query: `state` (states joined by ","), `owner` (administrators
  // only), `before` (the cursor of the page before) and `limit` (1 to 200).
  const http::Query& query = req.query();
  // Starts from what the caller may see: their own jobs, or all of them for an administrator, at
  // most 200. The parameters below only narrow this. The values are positional, so they must keep
  // the order of the fields in JobQuery.
  queue::JobQuery page{who->user, who->admin, {}, query.Get("before"), 200};
  if (const std::string owner = query.Get("owner"); !owner.empty()) {
    // Users may name themselves as owner, which changes nothing for them; naming somebody else is
    // refused rather than answered with an empty page.
    if (!who->admin && owner != who->user) return http::Error(w, "forbidden", 403);
    page.owner = owner;
    // An administrator's page starts with this flag set; left so, it would still ask for
    // everybody's jobs despite the owner named.
    page.all = false;
  }
  if (const std::string states = query.Get("state"); !states.empty()) {
    for (std::string& state : base::Split(states, ',')) {
      // One unknown state refuses the whole request, so a misspelt filter is not mistaken for a
      // state without jobs.
      if (!queue::IsJobState(state)) return http::Error(w, "unknown job state", 400);
      page.states.push_back(std::move(state));
    }
  }
  if (const std::string limit = query.Get("limit"); !limit.empty()) {
    int n = 0;
    auto [end, err] = std::from_chars(limit.data(), limit.data() + limit.size(), n);
    // from_chars stops at the first character that is not part of the number, so "20x" parses as
    // 20 and is caught only by the end check. "0" and "201" fail the range, and a number too big
    // for int sets err.
    if (err != std::errc() || end != limit.data() + limit.size() || n < 1 || n > 200) {
      return http::Error(w, "limit must be 1 to 200", 400);
    }
    page.limit = n;
  }
  // On false jobCounts has already answered; going on would write a second response.
  if (!jobCounts(req, w)) return;
  std::string next;
  Result<std::vector<queue::Job>> jobs = Store->JobsPage(req.context, page, &next);
  // A bad cursor is the caller's mistake; other store errors fall through to respond below.
  if (!jobs && jobs.error().Is(queue::ErrInvalidCursor)) return http::Error(w, jobs.error().message(), 400);
  // The cursor of the next page, when there is one.
  if (jobs && !next.empty()) w.header().Set("Zivudez-Jobs-Next", next);
  respond(w, jobs);
}

// Runs the checks and stores the document for both submit and SambaHandler. An empty result means
// that the refusal has already been written to w. The flag is written only when the store's
// submission fails, so a caller that passes it must set it to false first. All checks come before
// the first byte of the body is read.
std::optional<queue::Job> Server::acceptPrint(http::ResponseWriter& w, http::Request& req, bool* outcome_unknown) {
  // 1. The document format.
  std::optional<std::string> format = ParseMediaType(req.header.Get("Content-Type"));
  if (!format) {
    http::Error(w, "valid Content-Type required", 400);
    return std::nullopt;
  }

  // 2. The title: bounded, one line, and text both databases store alike.
  const http::Query& query = req.query();
  std::string title = query.Get("title");
  if (title.empty()) title = "Untitled";
  if (title.size() > kMaxTitleBytes || base::HasLineBreakOrNul(title) ||
      !base::ValidUTF8(title)) {
    http::Error(w, "invalid title", 400);
    return std::nullopt;
  }

  // 3. A watermark can only be stamped on PDF.
  if (Store == nullptr) {
    respond(w, Error::New("job store unavailable"));
    return std::nullopt;
  }
  watermark::Config policy = watermark::Default();
  // A policy that cannot be read stops the job; treating it as switched off could let a document
  // through without its mandatory watermark.
  if (Status read = Store->Setting(req.context, "watermark", &policy); !read) {
    respond(w, read.error());
    return std::nullopt;
  }
  if (policy.enabled && *format != "application/pdf") {
    http::Error(w, "Обязательный watermark поддерживает только PDF", 415);
    return std::nullopt;
  }

  // 4-5. A printer the caller may use, which takes this format.
  std::optional<queue::Printer> printer = permittedPrinter(w, req, query.Get("printer"));
  // permittedPrinter has already written its refusal.
  if (!printer) return std::nullopt;
  bool accepted = false;
  // Exact comparison: a printer with an empty format list accepts nothing.
  for (const std::string& f : printer->input_formats) accepted = accepted || f == *format;
  if (!accepted) {
    http::Error(w, "document format not accepted by printer", 415);
    return std::nullopt;
  }

  // 6. A declared length over the limit is refused before the body is read.
  std::optional<uint64_t> declared = req.body().Length();
  // A length equal to the limit passes. A body sent without a length skips this check and is
  // bounded only while it is read.
  if (declared && *declared > static_cast<uint64_t>(queue::kMaxDocumentBytes)) {
    http::Error(w, queue::ErrTooLarge.message(), 413);
    return std::nullopt;
  }

  // 7-9. Owner and options.
  std::optional<auth::Identity> who = identity(req);
  std::string owner = who ? who->user : "";
  queue::PrintOptions requested;
  requested.media = query.Get("media");
  requested.sides = query.Get("sides");
  requested.color = query.Get("color");
  Result<queue::PrintOptions> options = effectiveOptions(req, *printer, requested);
  // What effectiveOptions refuses is answered as the caller's mistake, with its message, whereas a
  // failure of holdOptions below goes through respond as an error of the server's own work.
  if (!options) {
    http::Error(w, options.error().message(), 400);
    return std::nullopt;
  }
  Result<queue::PrintOptions> held = holdOptions(req.context, owner, *options);
  if (!held) {
    respond(w, held.error());
    return std::nullopt;
  }

  // 10. The body streams into the spool; the store bounds it.
  http::Body& body = req.body();
  // The reader refers to the request's body and does not own it, so it must not be used after this
  // request ends.
  queue::Reader document = [&body](void* buf, size_t n) { return body.Read(buf, n); };
  Result<queue::Job> job = Store->SubmitOptions(req.context, printer->id, owner, title, *format, document, *held);
  if (!job) {
    // Set before any answer is chosen: SambaHandler reads it to decide whether the spool file may
    // be tried again or must stay marked as processing.
    if (outcome_unknown != nullptr) *outcome_unknown = base::Is(job.error(), queue::ErrOutcomeUnknown);
    // Size, uncertain outcome, a stopped database and unavailability keep their own answers, so
    // that a client can tell them from a bad document. Whatever remains becomes a general 400
    // without the store's message.
    if (base::Is(job.error(), queue::ErrTooLarge)) {
      respond(w, job.error());
    } else if (base::Is(job.error(), queue::ErrOutcomeUnknown) || base::Is(job.error(), database::ErrStopped)) {
      respondUnavailable(w, job.error().message());
    } else if (Unavailable(job.error())) {
      respond(w, job.error());
    } else {
      http::Error(w, "document could not be accepted", 400);
    }
    return std::nullopt;
  }
  return std::move(*job);
}

// Encodes the job first, because Content-Length needs the exact byte count, and sets the headers
// before WriteHeader sends them.
void Server::writeAccepted(http::ResponseWriter& w, const queue::Job& job) const {
  std::string json = base::EncodeJSONCompact(base::ToJson(job));
  w.header().Set("Location", "/api/jobs/" + job.id);
  w.header().Set("Content-Length", std::to_string(json.size()));
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(201);
  (void)w.Write(json);
}

// Checks run from the request itself to the catalog and only then to the store, so a refused
// printer leaves nothing behind.
void Server::addPrinter(http::Request& req, http::ResponseWriter& w) {
  queue::Printer printer;
  if (!decode(w, req, &printer)) return;
  if (Status valid = backend::ValidateNew(printer); !valid) return http::Error(w, valid.error().message(), 400);
  // A printer without a PPD profile needs no catalog and can be added while none is loaded.
  if (!printer.ppd_id.empty()) {
    if (Catalog == nullptr) return http::Error(w, "catalog unavailable", 503);
    if (!Catalog->Find(printer.ppd_id)) return http::Error(w, "PPD profile not found", 400);
  }
  Result<queue::Printer> added = Store->AddPrinter(req.context, printer);
  if (!added) {
    // Names are unique: a clash (also with a concurrent add) is the
    // caller's conflict, not a server failure.
    Result<std::vector<queue::Printer>> all = Store->Printers(req.context);
    // If the list cannot be read either, or holds no printer of this name, the error of the add
    // itself is reported.
    if (all) {
      for (const queue::Printer& p : *all) {
        if (p.name == printer.name) return http::Error(w, "Принтер с таким именем уже существует", 409);
      }
    }
    return respond(w, added.error());
  }
  respond(w, base::ToJson(*added));
}

// The answer repeats the requested value once the store has taken it; the printer is not read
// again.
void Server::pause(http::Request& req, http::ResponseWriter& w) {
  PausedBody body;
  if (!decode(w, req, &body)) return;
  if (Status paused = Store->Pause(req.context, req.PathValue("id"), body.paused); !paused) {
    return respond(w, paused.error());
  }
  respond(w, base::ToJson(body));
}

// Passes no outcome flag, since this route keeps no receipt that would depend on it.
void Server::submit(http::Request& req, http::ResponseWriter& w) {
  std::optional<queue::Job> job = acceptPrint(w, req);
  if (job) writeAccepted(w, *job);
}

// Registration stops at the first route the router refuses, and that error is returned. The
// handlers keep a plain pointer to this server, so it must outlive the router.
Status Server::restRoutes(ApiRouter& api) {
  Server* self = this;
  ZV_TRY(api.Handle("GET /api/printers", Access::kUsers, [self](http::Request& req, http::ResponseWriter& w) {
    Result<std::vector<queue::Printer>> printers = self->visiblePrinters(req);
    if (!printers) return respond(w, printers.error());
    // Each printer with `waiting`, why its next job waits for it, if it does.
    base::Json list = base::Json::array();
    for (const queue::Printer& printer : *printers) {
      Result<std::string> wait = self->Store->PrinterWait(req.context, printer.id);
      // Nothing has been written yet, so one failed lookup can still turn the whole answer into an
      // error.
      if (!wait) return respond(w, wait.error());
      base::Json item = base::ToJson(printer);
      if (!wait->empty()) item["waiting"] = *wait;
      list.push_back(std::move(item));
    }
    respond(w, list);
  }));
  ZV_TRY(api.Handle("POST /api/printers", Access::kAdministrators,
                    [self](http::Request& req, http::ResponseWriter& w) { self->addPrinter(req, w); }));
  ZV_TRY(api.Handle("PUT /api/printers/{id}/paused", Access::kAdministrators,
                    [self](http::Request& req, http::ResponseWriter& w) { self->pause(req, w); }));
  ZV_TRY(api.Handle("GET /api/jobs", Access::kUsers, [self](http::Request& req, http::ResponseWriter& w) { self->jobList(req, w); }));
  ZV_TRY(api.Handle("GET /api/jobs/{id}", Access::kUsers, [self](http::Request& req, http::ResponseWriter& w) {
    std::string id = req.PathValue("id");
    // Must come before the store is used: it checks ownership and also that the store exists.
    if (!self->ownJob(w, req, id)) return;
    respond(w, self->Store->Job(req.context, id));
  }));
  // The route carries the same size limit and message as the check in acceptPrint; change them
  // together.
  ZV_TRY(api.Handle("POST /api/jobs", Access::kUsers, [self](http::Request& req, http::ResponseWriter& w) { self->submit(req, w); },
                    http::BodyLimit{queue::kMaxDocumentBytes, queue::ErrTooLarge.message()}));
  ZV_TRY(api.Handle("POST /api/jobs/{id}/cancel", Access::kUsers, [self](http::Request& req, http::ResponseWriter& w) {
    std::string id = req.PathValue("id");
    if (!self->ownJob(w, req, id)) return;
    std::optional<auth::Identity> who = self->identity(req);
    if (Status canceled = self->Store->CancelIPP(req.context, id, who ? who->user : ""); !canceled)
      return respond(w, canceled.error());
    // Reached only after the store has accepted the cancellation, so the state is stated here
    // without reading the job again.
    base::Json answer = base::Json::object();
    answer["state"] = std::string(queue::kCanceled);
    respond(w, answer);
  }));
  ZV_TRY(api.Handle("GET /api/jobs/{id}/events", Access::kUsers, [self](http::Request& req, http::ResponseWriter& w) {
    std::string id = req.PathValue("id");
    if (!self->ownJob(w, req, id)) return;
    respond(w, self->Store->Events(req.context, id));
  }));
  return base::Ok();
}

}  // namespace zivudez::server
