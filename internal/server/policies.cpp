// The watermark policy. The print pipeline reads it for every job, so a
// stored change applies to the next delivery.
#include "internal/queue/store.h"
#include "internal/queue/types.h"
#include "internal/server/server.h"
#include "internal/watermark/config.h"
#include "platform/http/router.h"

namespace zivudez::server {

namespace {
constexpr const char* kWatermarkKey = "watermark";
}

base::Status Server::policyRoutes(http::Router& api) {
  ZV_TRY(api.Handle("GET /api/watermark", [this](http::Request& req, http::ResponseWriter& w) {
    if (Store == nullptr) return http::Error(w, "store unavailable", 503);
    watermark::Config policy = watermark::Default();
    base::Status read = Store->Setting(req.context, kWatermarkKey, &policy);
    if (!read) return respond(w, read.error());
    respond(w, base::ToJson(policy));
  }));
  ZV_TRY(api.Handle("PUT /api/watermark", [this](http::Request& req, http::ResponseWriter& w) {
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
