// The SIEM feed's settings and progress, and the watermark policy. The
// exporter reads its settings at every pass and the print pipeline reads
// the policy for every job, so a stored change applies at once.
#include "internal/audit/audit.h"
#include "internal/queue/store.h"
#include "internal/queue/types.h"
#include "internal/server/answer.h"
#include "internal/server/server.h"
#include "internal/watermark/config.h"
#include "platform/http/router.h"

namespace zivudez::server {

namespace {
constexpr const char* kWatermarkKey = "watermark";
constexpr const char* kSIEMKey = "siem";
}

base::Status Server::policyRoutes(ApiRouter& api) {
  ZV_TRY(api.Handle("GET /api/siem", Access::kAdministrators, [this](http::Request& req, http::ResponseWriter& w) {
    if (Store == nullptr) return http::Error(w, "store unavailable", 503);
    audit::Config config;
    base::Status read = Store->Setting(req.context, kSIEMKey, &config);
    if (!read) return http::Error(w, "internal server error", 500);
    base::Json answer = base::Json::object();
    answer["config"] = base::ToJson(config);
    answer["status"] = base::ToJson(Audit != nullptr ? Audit->Status() : audit::Status{});
    respond(w, answer);
  }));
  ZV_TRY(api.Handle("PUT /api/siem", Access::kAdministrators, [this](http::Request& req, http::ResponseWriter& w) {
    if (Store == nullptr) return http::Error(w, "store unavailable", 503);
    audit::Config config;
    if (!decode(w, req, &config)) return;
    base::Status valid = audit::Validate(config.enabled, config.endpoint);
    if (!valid) return http::Error(w, valid.error().message(), 400);
    // Stored as sent; the exporter takes it up at its next pass and the
    // cursor stays where it is.
    base::Status stored = Store->SetSetting(req.context, kSIEMKey, config);
    if (!stored) return http::Error(w, "internal server error", 500);
    respond(w, base::ToJson(config));
  }));
  ZV_TRY(api.Handle("GET /api/watermark", Access::kAdministrators, [this](http::Request& req, http::ResponseWriter& w) {
    if (Store == nullptr) return http::Error(w, "store unavailable", 503);
    watermark::Config policy = watermark::Default();
    base::Status read = Store->Setting(req.context, kWatermarkKey, &policy);
    if (!read) return respond(w, read.error());
    respond(w, base::ToJson(policy));
  }));
  ZV_TRY(api.Handle("PUT /api/watermark", Access::kAdministrators, [this](http::Request& req, http::ResponseWriter& w) {
    // Members the body leaves out are zero, not the defaults: what is
    // stored is exactly what was sent, and it must be valid as it stands.
    if (Store == nullptr) return http::Error(w, "store unavailable", 503);
    watermark::Config policy;
    if (!decode(w, req, &policy)) return;
    base::Status valid = watermark::Validate(policy);
    if (!valid) return http::Error(w, valid.error().message(), 400);
    policy.version = queue::ID();
    base::Status stored = Store->SetSetting(req.context, kWatermarkKey, policy);
    if (!stored) return respond(w, stored.error());
    respond(w, base::ToJson(policy));
  }));
  return base::Ok();
}

}  // namespace zivudez::server
