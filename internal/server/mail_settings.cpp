// The mail settings of the console: the SMTP settings (administrators), each
// user's scan-to-mail rule, and the delivery record of a scan. Registered by
// personalRoutes.
#include "internal/maildelivery/maildelivery.h"
#include "internal/scanning/scanning.h"
#include "internal/server/answer.h"
#include "internal/server/server.h"
#include "platform/http/router.h"

namespace zivudez::server {

namespace {

// Shared by the four handlers that need Mail, each of which tests the pointer before anything else
// and answers 503 with this text.
const char kMailUnavailable[] = "mail service unavailable";

// A refused setting or rule is the user's to read; anything else is the
// server's failure.
template <class T>
void answerSaved(http::ResponseWriter& w, const base::Result<T>& saved) {
  // Tested before respond so that the text of a refused setting reaches the user with a 400; every
  // other outcome, success included, is left to respond.
  if (!saved && saved.error().Is(maildelivery::ErrInvalidSettings))
    return http::Error(w, saved.error().message(), 400);
  respond(w, saved);
}

}  // namespace

// Registers the five routes in order; the first registration that fails ends the function with its
// error, so later routes are then not registered.
base::Status Server::mailSettingsRoutes(ApiRouter& api) {
  ZV_TRY(api.Handle("GET /api/me/scan-delivery", Access::kUsers, [this](http::Request& req, http::ResponseWriter& w) {
    if (Mail == nullptr) return http::Error(w, kMailUnavailable, 503);
    std::optional<auth::Identity> who = identity(req);
    if (!who) return http::Error(w, "unauthorized", 401);
    // The rule is looked up by the caller's own user name and the route takes no user parameter,
    // so one user cannot ask for another's rule.
    respond(w, Mail->Rule(req.context, who->user));
  }));
  ZV_TRY(api.Handle("PUT /api/me/scan-delivery", Access::kUsers, [this](http::Request& req, http::ResponseWriter& w) {
    if (Mail == nullptr) return http::Error(w, kMailUnavailable, 503);
    std::optional<auth::Identity> who = identity(req);
    if (!who) return http::Error(w, "unauthorized", 401);
    maildelivery::Rule rule;
    // On a body that does not decode the handler just returns, before SetRule, so the stored rule
    // stays as it was.
    if (!decode(w, req, &rule)) return;
    answerSaved(w, Mail->SetRule(req.context, who->user, std::move(rule)));
  }));
  ZV_TRY(api.Handle("GET /api/smtp", Access::kAdministrators, [this](http::Request& req, http::ResponseWriter& w) {
    if (Mail == nullptr) return http::Error(w, kMailUnavailable, 503);
    respond(w, Mail->Config(req.context));
  }));
  ZV_TRY(api.Handle("PUT /api/smtp", Access::kAdministrators, [this](http::Request& req, http::ResponseWriter& w) {
    if (Mail == nullptr) return http::Error(w, kMailUnavailable, 503);
    maildelivery::Config config;
    if (!decode(w, req, &config)) return;
    answerSaved(w, Mail->Configure(req.context, std::move(config)));
  }));
  ZV_TRY(api.Handle("GET /api/scans/{id}/delivery", Access::kUsers, [this](http::Request& req, http::ResponseWriter& w) {
    // An absent scan service gets the same 404 as an unknown scan, unlike the mail routes, which
    // answer 503.
    if (Scans == nullptr) return http::Error(w, "404 page not found", 404);
    base::Result<scanning::Job> scan = Scans->Job(req.context, req.PathValue("id"));
    std::optional<auth::Identity> who = identity(req);
    // An unknown scan, a caller without identity and another user's scan share one answer, so a
    // user cannot learn which ids exist. The order matters: scan and who are tested before
    // scan->owner and who->user are read. Administrators skip the owner comparison.
    if (!scan || !who || (!who->admin && who->user != scan->owner)) return http::Error(w, "404 page not found", 404);
    respond(w, Scans->MailStatus(req.context, scan->id));
  }));
  return base::Ok();
}

}  // namespace zivudez::server
