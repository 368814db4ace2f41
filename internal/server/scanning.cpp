// The scan page's routes: scanners, scans started on them and the scanned
// documents.
#include "internal/scanning/scanning.h"
#include "internal/server/answer.h"
#include "internal/server/server.h"
#include "platform/http/router.h"
#include "platform/http/servefile.h"

namespace zivudez::server {

using base::Result;

namespace {

// A refusal of the request itself is the user's to read; anything else is
// the server's failure.
void refuse(http::ResponseWriter& w, const base::Error& err) {
  if (err.Is(scanning::ErrInvalidRequest)) return http::Error(w, err.message(), 400);
  respond(w, err);
}

// Body of POST /api/scanners; decode fills it through Fields, so the JSON keys are the strings
// given there.
struct newScanner {
  std::string name;
  std::string uri;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("name", self.name);
    v("uri", self.uri);
  }
};

}  // namespace

// The first registration that fails ends this method, and Handler with it. The handlers capture
// this, so the Server must outlive them. GET /api/scans has to stay registered here, because
// Handler refuses to start when a console page's route is missing.
base::Status Server::scanRoutes(ApiRouter& api) {
  ZV_TRY(api.Handle("GET /api/scanners", Access::kUsers, [this](http::Request& req, http::ResponseWriter& w) {
    // Tested on each request and not at registration, so the routes exist even when no scan
    // service is configured.
    if (Scans == nullptr) return http::Error(w, "scanning unavailable", 503);
    Result<std::vector<scanning::Scanner>> all = Scans->List(req.context);
    if (!all) return respond(w, all.error());
    std::vector<scanning::Scanner> kept;
    for (scanning::Scanner& s : *all) {
      // The id is read before the scanner is moved out of the list; a caller with no permitted
      // scanner gets an empty list, not an error.
      if (allowedScanner(req, s.id)) kept.push_back(std::move(s));
    }
    respond(w, base::ToJson(kept));
  }));

  ZV_TRY(api.Handle("POST /api/scanners", Access::kAdministrators, [this](http::Request& req, http::ResponseWriter& w) {
    if (Scans == nullptr) return http::Error(w, "scanning unavailable", 503);
    newScanner body;
    if (!decode(w, req, &body)) return;
    Result<scanning::Scanner> added = Scans->Add(req.context, body.name, body.uri);
    if (!added) return refuse(w, added.error());
    respond(w, base::ToJson(*added));
  }));

  ZV_TRY(api.Handle("GET /api/scans", Access::kUsers, [this](http::Request& req, http::ResponseWriter& w) {
    if (Scans == nullptr) return http::Error(w, "scanning unavailable", 503);
    std::optional<auth::Identity> who = identity(req);
    if (!who) return http::Error(w, "unauthorized", 401);
    respond(w, Scans->JobsFor(req.context, who->user, who->admin));
  }));

  ZV_TRY(api.Handle("POST /api/scans", Access::kUsers, [this](http::Request& req, http::ResponseWriter& w) {
    if (Scans == nullptr) return http::Error(w, "scanning unavailable", 503);
    scanning::Options options;
    if (!decode(w, req, &options)) return;
    std::optional<auth::Identity> who = identity(req);
    if (!who || !allowedScanner(req, options.scanner_id)) return http::Error(w, "404 page not found", 404);
    // Set after decoding, so an owner sent in the body is overwritten. The document route later
    // compares this value with its caller.
    options.owner = who->user;
    Result<scanning::Job> started = Scans->Start(req.context, options);
    if (!started) return refuse(w, started.error());
    respond(w, base::ToJson(*started));
  }));

  ZV_TRY(api.Handle("GET /api/scans/{id}/document", Access::kUsers, [this](http::Request& req, http::ResponseWriter& w) {
    if (Scans == nullptr) return http::Error(w, "scanning unavailable", 503);
    const std::string id = req.PathValue("id");
    Result<scanning::Job> job = Scans->Job(req.context, id);
    if (!job) return respond(w, job.error());
    std::optional<auth::Identity> who = identity(req);
    // Ownership is tested before the state, so another user's request ends here and does not reach
    // the conflict answer below. For a job owned by "anna", "boris" gets 404 unless he is an
    // administrator.
    if (!who || (!who->admin && who->user != job->owner)) return http::Error(w, "scan not found", 404);
    if (job->state != scanning::kCompleted) return respond(w, queue::ErrConflict);
    const std::string path = Scans->Path(job->id);
    // Runs before the download headers are set, so a 409 does not go out as an attachment.
    if (base::Status clean = Scans->CheckDocument(req.context, path); !clean)
      return http::Error(w, clean.error().message(), 409);
    w.header().Set("Content-Type", job->format);
    // No dot is added between id and extension, so DocumentExtension has to supply it: id 7 with
    // ".pdf" gives scan-7.pdf.
    w.header().Set("Content-Disposition",
                   "attachment; filename=\"scan-" + job->id + scanning::DocumentExtension(job->format) + "\"");
    http::ServeFile(req, w, path);
  }));
  return base::Ok();
}

}  // namespace zivudez::server
