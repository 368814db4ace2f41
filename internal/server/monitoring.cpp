// The monitoring routes: every printer's snapshot, the notice policy, a
// printer's monitoring settings, a poll now and an alert taken in hand.
#include "internal/monitoring/monitoring.h"
#include "internal/queue/store.h"
#include "internal/server/answer.h"
#include "internal/server/server.h"
#include "platform/http/router.h"

namespace zivudez::server {

namespace {

// Decodes the body onto `target` as it is, so keys not sent keep the
// target's values; answers 400 itself when it fails.
template <class T>
bool decodeOnto(http::ResponseWriter& w, http::Request& req, T* target) {
  base::Json value;
  if (!decodeJSON(w, req, &value)) return false;
  if (value.is_null()) return true;
  if (!base::FromJson(value, *target, /*strict=*/true)) {
    http::Error(w, base::ErrInvalidJSON.message(), 400);
    return false;
  }
  return true;
}

// A check's refusal or an unknown printer is the administrator's to mend
// (400 with its text); anything else is the server's (500).
void respondUpdate(http::ResponseWriter& w, const base::Error& err) {
  if (base::Is(err, monitoring::ErrInvalid) || base::Is(err, queue::ErrNotFound))
    return http::Error(w, err.message(), 400);
  http::Error(w, "internal server error", 500);
}

struct AckRequest {
  std::string id;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("id", self.id);
  }
};

}  // namespace

base::Status Server::monitoringRoutes(ApiRouter& api) {
  // Administrators only, and only with the service.
  auto admin = [this](auto route) {
    return [this, route](http::Request& req, http::ResponseWriter& w) {
      std::optional<auth::Identity> who = identity(req);
      if (!who || !who->admin) return http::Error(w, "administrator access required", 403);
      if (Monitoring == nullptr) return http::Error(w, "monitoring unavailable", 503);
      route(req, w);
    };
  };
  // The printer of the path; an unknown one is answered 404.
  auto printer = [this](http::Request& req, http::ResponseWriter& w) -> std::optional<queue::Printer> {
    base::Result<queue::Printer> p = Store != nullptr ? Store->Printer(req.context, req.PathValue("id"))
                                                      : base::Result<queue::Printer>(queue::ErrNotFound);
    if (!p) {
      respond(w, p.error());
      return std::nullopt;
    }
    return *p;
  };

  ZV_TRY(api.Handle("GET /api/monitoring", Access::kAdministrators, admin([this](http::Request& req, http::ResponseWriter& w) {
    respond(w, Monitoring->All(req.context));
  })));
  ZV_TRY(api.Handle("GET /api/monitoring/policy", Access::kAdministrators, admin([this](http::Request& req, http::ResponseWriter& w) {
    respond(w, Monitoring->Policy(req.context));
  })));
  ZV_TRY(api.Handle("PUT /api/monitoring/policy", Access::kAdministrators, admin([this](http::Request& req, http::ResponseWriter& w) {
    // Keys not sent are false, empty or 0, never the defaults.
    monitoring::Policy policy{false, {}, 0, false};
    if (!decodeOnto(w, req, &policy)) return;
    base::Result<monitoring::Policy> stored = Monitoring->SetPolicy(req.context, std::move(policy));
    if (!stored) return respondUpdate(w, stored.error());
    respond(w, base::ToJson(*stored));
  })));
  ZV_TRY(api.Handle("PUT /api/printers/{id}/monitoring", Access::kAdministrators, admin([this](http::Request& req, http::ResponseWriter& w) {
    monitoring::Config config;
    config.method.clear();
    config.interval = config.port = config.warning = config.critical = 0;
    config.version.clear();
    if (!decodeOnto(w, req, &config)) return;
    base::Result<monitoring::Config> stored = Monitoring->Configure(req.context, req.PathValue("id"), config);
    if (!stored) return respondUpdate(w, stored.error());
    respond(w, base::ToJson(monitoring::publicConfig(*stored)));
  })));
  ZV_TRY(api.Handle("POST /api/printers/{id}/monitoring/poll", Access::kAdministrators,
                    admin([this, printer](http::Request& req, http::ResponseWriter& w) {
                      std::optional<queue::Printer> p = printer(req, w);
                      if (!p) return;
                      respond(w, Monitoring->Poll(req.context, /*force=*/true, *p));
                    })));
  ZV_TRY(api.Handle("POST /api/printers/{id}/monitoring/ack", Access::kAdministrators,
                    admin([this, printer](http::Request& req, http::ResponseWriter& w) {
                      std::optional<queue::Printer> p = printer(req, w);
                      if (!p) return;
                      AckRequest ack;
                      if (!decode(w, req, &ack)) return;
                      respond(w, Monitoring->Acknowledge(req.context, *p, ack.id));
                    })));
  return base::Ok();
}

}  // namespace zivudez::server
