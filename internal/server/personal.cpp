// The personal route group: the follow-me setting with its PIN, and the
// follow-me flag new jobs take from their owner.
#include "internal/personal/personal.h"

#include "internal/server/server.h"
#include "platform/http/router.h"

namespace zivudez::server {

namespace {

struct FollowMeRequest {
  bool follow_me = false;
  std::string pin;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("follow_me", self.follow_me);
    v("pin", self.pin);
  }
};

constexpr std::string_view kUnavailable = "personal service unavailable";

}  // namespace

base::Result<queue::PrintOptions> Server::holdOptions(const base::Context& ctx, std::string_view owner,
                                                      queue::PrintOptions options) {
  if (Personal == nullptr) return options;
  ZV_ASSIGN(personal::Config config, Personal->Config(ctx, owner));
  options.follow_me = config.follow_me;
  return options;
}

base::Status Server::personalRoutes(http::Router& api) {
  Server* self = this;
  ZV_TRY(api.Handle("GET /api/me/follow-me", [self](http::Request& req, http::ResponseWriter& w) {
    if (self->Personal == nullptr) return http::Error(w, kUnavailable, 503);
    std::optional<auth::Identity> who = self->identity(req);
    if (!who) return http::Error(w, "unauthorized", 401);
    respond(w, self->Personal->Config(req.context, who->user));
  }));
  ZV_TRY(api.Handle("PUT /api/me/follow-me", [self](http::Request& req, http::ResponseWriter& w) {
    if (self->Personal == nullptr) return http::Error(w, kUnavailable, 503);
    if (!self->limiter.allow(req)) return http::Error(w, "too many attempts", 429);
    std::optional<auth::Identity> who = self->identity(req);
    if (!who) return http::Error(w, "unauthorized", 401);
    FollowMeRequest body;
    if (!decode(w, req, &body)) return;
    base::Result<personal::Config> config = self->Personal->Configure(req.context, who->user, body.follow_me, body.pin);
    if (!config && personal::IsRefusal(config.error())) return http::Error(w, config.error().message(), 400);
    respond(w, config);
  }));
  return base::Ok();
}

}  // namespace zivudez::server
