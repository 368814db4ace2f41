#include "internal/server/server.h"

#include <memory>
#include <utility>

#include "internal/auth/domain.h"
#include "internal/database/database.h"
#include "internal/emailprint/emailprint.h"
#include "internal/queue/types.h"
#include "internal/server/answer.h"
#include "internal/server/ipp.h"
#include "internal/server/listeners.h"
#include "internal/server/web.h"
#include "platform/base/strings.h"
#include "platform/http/router.h"
#include "platform/net/url.h"

namespace zivudez::server {

using base::Error;
using base::Result;
using base::Status;

base::Status ApiRouter::Handle(std::string_view pattern, Access who, http::Handler handler, http::BodyLimit limit) {
  ZV_TRY(routes_.Handle(pattern, std::move(handler), std::move(limit)));
  if (who == Access::kUsers) ZV_TRY(users_.Handle(pattern, [](http::Request&, http::ResponseWriter&) {}));
  registered_.emplace_back(pattern, who);
  return base::Ok();
}

bool ApiRouter::UsersMay(const http::Request& req) const { return req.method != "HEAD" && users_.Serves(req); }

namespace {

// The answer to a caller whose identity the store could not read.
constexpr std::string_view kIdentityUnavailable = kStoreUnavailable;

// The console's pages in its navigation order, each with the API route it
// opens with: a caller may open a page when the gate lets them call that
// route, so the route's registration decides who sees the page. Each is
// served at "/" and its key, as are the sign-in page and a device's page;
// the one console document serves them all and the script picks the view.
struct consolePage {
  std::string_view key;
  std::string_view route;
};
constexpr consolePage kConsolePages[] = {
    {"print", "GET /api/printers"},
    {"printers", "GET /api/printers/{id}/preferences"},
    {"profile", "GET /api/me/follow-me"},
    {"scan", "GET /api/scans"},
    {"scan-inboxes", "GET /api/scan-inboxes"},
    {"watermarks", "GET /api/watermark"},
    {"clients", "GET /api/clients/{id}/{platform}"},
    {"protection", "GET /api/antivirus"},
    {"mail", "GET /api/smtp"},
    {"security", "GET /api/domain/sso"},
    {"diagnostics", "GET /api/diagnostics"},
    {"settings", "GET /api/drivers"},
};
constexpr std::string_view kOpenConsolePaths[] = {"/login", "/device/{id}"};

// Who may call the route registered as `pattern`; none when no route is.
std::optional<Access> RouteAccess(const std::vector<std::pair<std::string, Access>>& registered,
                                  std::string_view pattern) {
  for (const auto& [registered_pattern, who] : registered) {
    if (registered_pattern == pattern) return who;
  }
  return std::nullopt;
}

// Where a signed-out caller goes back to after signing in: the request's own
// path and query. Built from the origin form only, so that an absolute
// request target or a path browsers read as another host ("/\host") can
// never send the caller off the site.
std::string NextTarget(const http::Request& req) {
  std::string next = req.raw_path.empty() ? "/" : req.raw_path;
  if (next[0] != '/' || (next.size() > 1 && (next[1] == '/' || next[1] == '\\'))) next = "/";
  if (!req.raw_query.empty()) next += "?" + req.raw_query;
  return next;
}

void SetSecurityHeaders(http::Header& h) {
  static const http::Header fields = SecurityHeaders();
  for (const auto& [name, value] : fields.fields()) h.Set(name, value);
}

// A writer that remembers whether anything went out, so a handler that
// failed half-way is not answered twice.
class TrackingWriter final : public http::ResponseWriter {
 public:
  explicit TrackingWriter(http::ResponseWriter& inner) : inner_(inner) {}
  http::Header& header() override { return inner_.header(); }
  void WriteHeader(int status) override {
    started_ = true;
    inner_.WriteHeader(status);
  }
  Status Write(std::string_view data) override {
    started_ = true;
    return inner_.Write(data);
  }
  Status Flush() override { return inner_.Flush(); }
  bool started() const { return started_; }

 private:
  http::ResponseWriter& inner_;
  bool started_ = false;
};

}  // namespace

Result<http::Handler> Server::Handler() {
  auto public_routes = std::make_shared<http::Router>();
  auto api = std::make_shared<ApiRouter>();
  Server* self = this;

  // The console page with its brand filled in; never the bare template.
  auto console = [self](http::Request& req, http::ResponseWriter& w) {
    w.header().Set("Content-Type", "text/html; charset=utf-8");
    Result<Branding> brand = self->branding(req.context);
    if (!brand) return http::Error(w, "branding unavailable", 500);
    (void)w.Write(brandPage(web::Page(), brand->name, brand->color, brand->logo));
  };

  // 1. The console's own files, by name only; index.html is the page, as
  // open as the sign-in page that shows the same.
  ZV_TRY(public_routes->Handle("GET /assets/", [console](http::Request& req, http::ResponseWriter& w) {
    std::string name = req.path.substr(std::string_view("/assets/").size());
    if (name == "index.html") return console(req, w);
    const web::File* file = web::Asset(name);
    if (file == nullptr) return http::Error(w, "404 page not found", 404);
    w.header().Set("Content-Type", std::string(file->content_type));
    (void)w.Write(file->data);
  }));

  // 2. The root sends signed-in callers to printing, others to sign-in.
  // A store that cannot say who the caller is answers 503 here as behind
  // the gate: a signed-in user is not sent to sign in again.
  ZV_TRY(public_routes->Handle("GET /{$}", [self](http::Request& req, http::ResponseWriter& w) {
    base::Result<std::optional<auth::Identity>> who = self->readIdentity(req);
    if (!who) return respondUnavailable(w, kIdentityUnavailable);
    http::Redirect(req, w, *who ? "/print" : "/login", 303);
  }));

  // 3-16. The console page.
  auto page = [self, console](http::Request& req, http::ResponseWriter& w) {
    if (req.path != "/login") {
      base::Result<std::optional<auth::Identity>> who = self->readIdentity(req);
      if (!who) return respondUnavailable(w, kIdentityUnavailable);
      if (!*who) return http::Redirect(req, w, "/login?next=" + net::QueryEscape(NextTarget(req)), 303);
    }
    console(req, w);
  };
  for (std::string_view path : kOpenConsolePaths) ZV_TRY(public_routes->Handle("GET " + std::string(path), page));
  for (const consolePage& p : kConsolePages) ZV_TRY(public_routes->Handle("GET /" + std::string(p.key), page));

  // 17. Release terminals authenticate themselves.
  ZV_TRY(public_routes->Handle("POST /terminal/{id}/release", [self](http::Request& req, http::ResponseWriter& w) {
    self->terminalRelease(req, w);
  }));

  // 21-22. Sign-in, open to everyone.
  ZV_TRY(public_routes->Handle("POST /api/session", [self](http::Request& req, http::ResponseWriter& w) {
    self->login(req, w);
  }));
  ZV_TRY(public_routes->Handle("POST /api/session/negotiate", [self](http::Request& req, http::ResponseWriter& w) {
    self->loginSSO(req, w);
  }));

  // 23-24. The IPP printer endpoint, which identifies its callers itself.
  auto ipp = [self](http::Request& req, http::ResponseWriter& w) { self->ipp(req, w); };
  const http::BodyLimit document{queue::kMaxDocumentBytes, queue::ErrTooLarge.message()};
  const http::BodyLimit ipp_message{kMaxIPPBodyBytes, queue::ErrTooLarge.message(),
                                    [self](const http::Request& req, std::string_view start, bool whole) {
                                      return self->ippScreen(req, start, whole);
                                    }};
  ZV_TRY(public_routes->Handle("POST /ipp/printers/{id}", ipp, ipp_message));
  ZV_TRY(public_routes->Handle("POST /ipp/printers/{id}/jobs/{job}", ipp, ipp_message));

  // 25. What the sign-in page may offer.
  ZV_TRY(public_routes->Handle("GET /api/auth/options", [self](http::Request&, http::ResponseWriter& w) {
    base::Json options = base::Json::object();
    options["domain"] = self->Domain != nullptr;
    options["sso"] = self->SSO != nullptr;
    respond(w, options);
  }));

  // 26-28 and the first API route.
  ZV_TRY(brandingRoutes(*public_routes, *api));
  ZV_TRY(scanRoutes(*api));
  ZV_TRY(filterRoutes(*api));
  ZV_TRY(policyRoutes(*api));
  ZV_TRY(clientRoutes(*api));
  ZV_TRY(printerRoutes(*api));
  ZV_TRY(defaultPrinterRoutes(*api));
  ZV_TRY(smbRoutes(*api));
  ZV_TRY(antivirusRoutes(*api));
  ZV_TRY(driverRoutes(*api));
  ZV_TRY(mobileRoutes(*api));

  // The mail gateway authenticates itself.
  ZV_TRY(public_routes->Handle("POST /mail/incoming", [self](http::Request& req, http::ResponseWriter& w) {
    self->incomingEmail(req, w);
  }, http::BodyLimit{emailprint::kMaxMessage, "message must be at most 30 MiB"}));

  // The API router's route groups, in order.
  ZV_TRY(emailRoutes(*api));
  ZV_TRY(personalRoutes(*api));
  ZV_TRY(ssoRoutes(*api));
  ZV_TRY(monitoringRoutes(*api));
  ZV_TRY(diagnosticRoutes(*api));

  // The session of the caller, behind the gate.
  ZV_TRY(api->Handle("GET /api/session", Access::kUsers, [self](http::Request& req, http::ResponseWriter& w) {
    self->currentSession(req, w);
  }));
  ZV_TRY(api->Handle("DELETE /api/session", Access::kUsers, [self](http::Request& req, http::ResponseWriter& w) {
    self->logout(req, w);
  }));

  // Printers, jobs and uploads.
  ZV_TRY(restRoutes(*api));

  // Scan inboxes: their administration behind the gate, the devices'
  // WebDAV endpoint in front of it, for every method.
  ZV_TRY(scanInboxRoutes(*api));
  for (const char* pattern : {"/inbox/{scanner}", "/inbox/{scanner}/{file...}"}) {
    ZV_TRY(public_routes->Handle(
        pattern, [self](http::Request& req, http::ResponseWriter& w) { self->inbox(req, w); }, document));
  }

  // 29. Everything else under /api/ passes the gate first.
  ZV_TRY(public_routes->Handle(
      "/api/",
      [self, api](http::Request& req, http::ResponseWriter& w) {
        base::Result<std::optional<auth::Identity>> read = self->readIdentity(req);
        if (!read) return respondUnavailable(w, kIdentityUnavailable);
        std::optional<auth::Identity> who = *read;
        if (!who) return http::Error(w, "unauthorized", 401);
        if (!who->admin && !api->UsersMay(req)) return http::Error(w, "administrator access required", 403);
        // The routes behind the gate take the caller from here, so that the
        // snapshot is read once for the request.
        req.context = WithIdentity(req.context, *who);
        api->routes().Serve(req, w);
      },
      [api](const http::Request& req) { return api->routes().Limit(req); }));

  APIAccess = api->registered();
  for (const consolePage& p : kConsolePages) {
    if (!RouteAccess(APIAccess, p.route))
      return Error::New("console page " + std::string(p.key) + " opens with unregistered route " + std::string(p.route));
  }
  RouteBodyLimits = [public_routes](const http::Request& req) { return public_routes->Limit(req); };

  return SecurityWrapper([public_routes](http::Request& req, http::ResponseWriter& w) { public_routes->Serve(req, w); });
}

std::vector<std::string> Server::consolePages(const auth::Identity& who) const {
  std::vector<std::string> pages;
  for (const consolePage& p : kConsolePages) {
    if (who.admin || RouteAccess(APIAccess, p.route) == Access::kUsers) pages.emplace_back(p.key);
  }
  return pages;
}

http::Handler SecurityWrapper(http::Handler inner) {
  return [inner = std::move(inner)](http::Request& req, http::ResponseWriter& w) {
    SetSecurityHeaders(w.header());
    std::string origin = req.header.Get("Origin");
    if (!origin.empty() && origin != requestOrigin(req)) return http::Error(w, "origin rejected", 403);
    if (req.header.Get("Sec-Fetch-Site") == "cross-site") return http::Error(w, "cross-site request rejected", 403);
    TrackingWriter tracked(w);
    try {
      inner(req, tracked);
    } catch (...) {
      // A route that failed unexpectedly still gets an answer with the
      // security headers, unless it had begun its own.
      if (!tracked.started()) http::Error(w, "internal server error", 500);
    }
  };
}

}  // namespace zivudez::server
