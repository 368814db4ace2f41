// The antivirus policy and its connection test.
#include "internal/antivirus/antivirus.h"
#include "internal/server/answer.h"
#include "internal/server/server.h"
#include "platform/http/router.h"

namespace zivudez::server {

base::Status Server::antivirusRoutes(ApiRouter& api) {
  ZV_TRY(api.Handle("GET /api/antivirus", Access::kAdministrators, [this](http::Request& req, http::ResponseWriter& w) {
    // The pointer may be null when the daemon has no antivirus service; checking inside the
    // handler keeps the route registered and answers 503.
    if (Antivirus == nullptr) return http::Error(w, "antivirus service unavailable", 503);
    respond(w, Antivirus->Config(req.context));
  }));
  ZV_TRY(api.Handle("PUT /api/antivirus", Access::kAdministrators, [this](http::Request& req, http::ResponseWriter& w) {
    if (Antivirus == nullptr) return http::Error(w, "antivirus service unavailable", 503);
    antivirus::Config config;
    // decode has already answered 400 when it returns false. A null body passes it and leaves a
    // default Config, which still has to get through Validate.
    if (!decode(w, req, &config)) return;
    base::Status valid = antivirus::Validate(config);
    if (!valid) return http::Error(w, valid.error().message(), 400);
    // Configure can refuse a config that Validate accepted. That refusal is caught here as a 400
    // with its text, because the general error mapping has no case for ErrInvalidConfig.
    base::Result<antivirus::Config> stored = Antivirus->Configure(req.context, config);
    if (!stored && base::Is(stored.error(), antivirus::ErrInvalidConfig))
      return http::Error(w, stored.error().message(), 400);
    respond(w, stored);
  }));
  // A failed test answers why, so the console can show it: 409 while no
  // scanner is configured, 502 when the scanner could not be reached or
  // answered wrongly.
  ZV_TRY(api.Handle("POST /api/antivirus/test", Access::kAdministrators, [this](http::Request& req, http::ResponseWriter& w) {
    if (Antivirus == nullptr) return http::Error(w, "antivirus service unavailable", 503);
    base::Result<antivirus::Config> config = Antivirus->Config(req.context);
    if (!config) return respond(w, config.error());
    // The endpoint is checked before the test, so a missing setting gives 409 and is not mistaken
    // for a scanner that failed.
    if (config->endpoint.empty()) return http::Error(w, "configure antivirus endpoint", 409);
    base::Status tested = Antivirus->Test(req.context);
    if (!tested) return http::Error(w, tested.error().message(), 502);
    base::Json answer = base::Json::object();
    answer["connected"] = true;
    respond(w, answer);
  }));
  return base::Ok();
}

}  // namespace zivudez::server
