// The personal route group: the follow-me setting with its PIN, the
// follow-me flag new jobs take from their owner, and the release of held
// jobs by PIN, in the console and at release terminals beside a printer.
#include "internal/personal/personal.h"

#include <chrono>

#include "internal/auth/identity.h"
#include "internal/drivers/capabilities.h"
#include "internal/queue/store.h"
#include "internal/server/server.h"
#include "platform/base/ids.h"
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

struct ReleaseRequest {
  std::string pin;
  std::string printer;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("pin", self.pin);
    v("printer", self.printer);
  }
};

struct TerminalRequest {
  std::string pin;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("pin", self.pin);
  }
};

// What a printer's terminal signs in with, but for its key.
struct TerminalAccount {
  bool configured = false;  // a key was made
  std::string username;
  std::string url;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("configured", self.configured);
    v("username", self.username);
    v("url", self.url);
  }
};

struct TerminalKey {
  std::string token;
  std::string username;
  std::string url;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("token", self.token);
    v("username", self.username);
    v("url", self.url);
  }
};

constexpr std::string_view kUnavailable = "personal service unavailable";
constexpr std::string_view kTooMany = "too many attempts";
constexpr std::string_view kWrongCode = "неверный код";

// The settings key of a printer's terminal key hash.
std::string TerminalSetting(std::string_view printer_id) { return "terminal:" + std::string(printer_id); }

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

void Server::releaseOwner(http::ResponseWriter& w, const http::Request& req, const auth::Identity& judge,
                          const std::string& owner, const std::string& printer_id) {
  base::Result<queue::Printer> printer = Store != nullptr ? Store->Printer(req.context, printer_id)
                                                          : base::Result<queue::Printer>(queue::ErrNotFound);
  if (!printer || !allowedPrinter(req.context, judge, *printer)) return http::Error(w, "printer not found", 404);
  base::Result<std::vector<queue::Job>> held = Store->HeldFor(req.context, owner);
  if (!held) return respond(w, held.error());
  base::Result<drivers::Capabilities> caps = capabilities(*printer);
  if (!caps) return http::Error(w, "internal server error", 500);
  int64_t released = 0;
  for (const queue::Job& job : *held) {
    // A job this printer cannot take stays held for another printer.
    if (!queue::Accepts(job.format, *printer)) continue;
    base::Result<queue::PrintOptions> options = caps->Resolve({}, job.options);
    if (!options) continue;
    base::Status moved = Store->ReleaseHeld(req.context, job.id, printer->id, owner, *options);
    // A conflict: a concurrent release or a cancel got there first.
    if (!moved && base::Is(moved.error(), queue::ErrConflict)) continue;
    if (!moved) return http::Error(w, "internal server error", 500);
    ++released;
  }
  base::Json answer = base::Json::object();
  answer["released"] = released;
  respond(w, answer);
}

void Server::terminalRelease(http::Request& req, http::ResponseWriter& w) {
  if (Personal == nullptr || !req.tls) return http::Error(w, "HTTPS and configured personal service required", 403);
  if (!limiter.allow(req)) return http::Error(w, kTooMany, 429);
  const std::string printer_id = req.PathValue("id");

  // The terminal: the printer id as user name, the key as password.
  std::optional<http::Request::BasicCredentials> credentials = req.BasicAuth();
  std::string stored;
  bool authenticated = credentials && credentials->user == printer_id && Store != nullptr;
  if (authenticated) {
    base::Status read = Store->Setting(req.context, TerminalSetting(printer_id), &stored);
    // A store that cannot be read has not refused the terminal.
    if (!read && Unavailable(read.error())) return respond(w, read.error());
    authenticated = read && !stored.empty() && base::CredentialMatches(credentials->password, stored);
  }
  if (!authenticated) {
    limiter.failed(req);
    w.header().Set("WWW-Authenticate", R"(Basic realm="Zivudez terminal")");
    return http::Error(w, "terminal authentication required", 401);
  }

  TerminalRequest body;
  if (!decode(w, req, &body)) return;
  base::Result<std::string> owner = Personal->AuthenticateCode(req.context, body.pin);
  if (!owner && Unavailable(owner.error())) return respond(w, owner.error());
  if (!owner) {
    limiter.failed(req);
    return http::Error(w, kWrongCode, 403);
  }

  // Whom the printer is judged for: the PIN's owner as the directory knows
  // them now, or as they last signed in when there is no directory.
  auth::Identity who;
  if (*owner == auth::kLocalAdmin) {
    who = auth::Identity{auth::kLocalAdmin, true, {}};
  } else if (auto* users = dynamic_cast<auth::UserResolver*>(Domain)) {
    base::Result<auth::Identity> resolved = users->ResolveUser(req.context, *owner);
    if (!resolved && Unavailable(resolved.error()))
      return respondUnavailable(w, "domain authorization unavailable; use browser release");
    if (!resolved) return http::Error(w, "domain authorization unavailable; use browser release", 403);
    who = std::move(*resolved);
  } else {
    identitySnapshot snapshot;
    if (Store == nullptr || !Store->Setting(req.context, IdentityKey(*owner), &snapshot) ||
        snapshot.expires < NowUnix()) {
      return http::Error(w, "sign in again before terminal release", 403);
    }
    who = std::move(snapshot.identity);
  }
  req.context = WithIdentity(req.context, who);
  releaseOwner(w, req, who, *owner, printer_id);
}

base::Result<queue::PrintOptions> Server::holdOptions(const base::Context& ctx, std::string_view owner,
                                                      queue::PrintOptions options) {
  if (Personal == nullptr) return options;
  ZV_ASSIGN(personal::Config config, Personal->Config(ctx, owner));
  options.follow_me = config.follow_me;
  return options;
}

base::Status Server::personalRoutes(ApiRouter& api) {
  Server* self = this;
  ZV_TRY(api.Handle("GET /api/me/follow-me", Access::kUsers, [self](http::Request& req, http::ResponseWriter& w) {
    if (self->Personal == nullptr) return http::Error(w, kUnavailable, 503);
    std::optional<auth::Identity> who = self->identity(req);
    if (!who) return http::Error(w, "unauthorized", 401);
    respond(w, self->Personal->Config(req.context, who->user));
  }));
  ZV_TRY(api.Handle("PUT /api/me/follow-me", Access::kUsers, [self](http::Request& req, http::ResponseWriter& w) {
    if (self->Personal == nullptr) return http::Error(w, kUnavailable, 503);
    if (!self->limiter.allow(req)) return http::Error(w, "too many attempts", 429);
    std::optional<auth::Identity> who = self->identity(req);
    if (!who) {
      self->limiter.failed(req);
      return http::Error(w, "unauthorized", 401);
    }
    FollowMeRequest body;
    if (!decode(w, req, &body)) return;
    base::Result<personal::Config> config = self->Personal->Configure(req.context, who->user, body.follow_me, body.pin);
    // A code refused as unusable may be one somebody holds: a guess that hit.
    if (!config && config.error().Is(personal::ErrPINUnusable)) self->limiter.failed(req);
    if (!config && personal::IsRefusal(config.error())) return http::Error(w, config.error().message(), 400);
    if (!config && config.error().Is(personal::ErrPINChoicesSpent)) {
      return http::Error(w, config.error().message(), 429);
    }
    respond(w, config);
  }));

  ZV_TRY(api.Handle("POST /api/me/release", Access::kUsers, [self](http::Request& req, http::ResponseWriter& w) {
    if (self->Personal == nullptr) return http::Error(w, kUnavailable, 503);
    if (!self->limiter.allow(req)) return http::Error(w, kTooMany, 429);
    ReleaseRequest body;
    if (!decode(w, req, &body)) return;
    std::optional<auth::Identity> who = self->identity(req);
    if (!who) {
      self->limiter.failed(req);
      return http::Error(w, "unauthorized", 401);
    }
    // Only one's own PIN: another user's is answered like a wrong one.
    base::Result<std::string> owner = self->Personal->AuthenticateCode(req.context, body.pin);
    if (!owner || *owner != who->user) {
      self->limiter.failed(req);
      return http::Error(w, kWrongCode, 403);
    }
    self->releaseOwner(w, req, *who, who->user, body.printer);
  }));

  // The terminal's address and user name can be read again; its key is
  // shown once, when it is made, and making one ends the old.
  ZV_TRY(api.Handle("GET /api/printers/{id}/terminal", Access::kAdministrators, [self](http::Request& req, http::ResponseWriter& w) {
    const std::string id = req.PathValue("id");
    if (self->Store == nullptr || !self->Store->Printer(req.context, id)) {
      return http::Error(w, "404 page not found", 404);
    }
    std::string stored;
    base::Status read = self->Store->Setting(req.context, TerminalSetting(id), &stored);
    if (!read) return respond(w, read.error());
    respond(w, base::ToJson(TerminalAccount{!stored.empty(), id, self->baseURL(req) + "/terminal/" + id + "/release"}));
  }));
  ZV_TRY(api.Handle("POST /api/printers/{id}/terminal", Access::kAdministrators, [self](http::Request& req, http::ResponseWriter& w) {
    const std::string id = req.PathValue("id");
    if (self->Store == nullptr || !self->Store->Printer(req.context, id)) {
      return http::Error(w, "404 page not found", 404);
    }
    base::Result<std::string> key = base::NewCredential();
    if (!key) return http::Error(w, "random source unavailable", 500);
    // Only the key's hash is kept; the key is shown this once.
    base::Status stored = self->Store->SetSetting(req.context, TerminalSetting(id), base::CredentialHash(*key));
    if (!stored) return http::Error(w, "internal server error", 500);
    respond(w, base::ToJson(TerminalKey{*key, id, self->baseURL(req) + "/terminal/" + id + "/release"}));
  }));
  return mailSettingsRoutes(api);
}

}  // namespace zivudez::server
