// The Kerberos acceptor's console routes: its state, and the key table
// upload that puts a new table in use without a restart.
#include <strings.h>

#include "internal/auth/kerberos.h"
#include "internal/server/answer.h"
#include "internal/server/server.h"
#include "platform/http/router.h"

namespace zivudez::server {

base::Status Server::ssoRoutes(ApiRouter& api) {
  Server* self = this;
  ZV_TRY(api.Handle("GET /api/domain/sso", Access::kAdministrators, [self](http::Request&, http::ResponseWriter& w) {
    base::Json out = base::Json::object();
    // The cast gives null both when SSO is null and when it holds another type, so either case
    // answers as not configured, without realm or spn.
    auto* kerberos = dynamic_cast<auth::Kerberos*>(self->SSO);
    if (kerberos == nullptr) {
      out["configured"] = false;
      out["ready"] = false;
      return respond(w, out);
    }
    auth::KerberosStatus status = kerberos->Status();
    out["configured"] = true;
    out["ready"] = status.ready;
    out["realm"] = status.realm;
    out["spn"] = status.service_principal;
    respond(w, out);
  }));

  ZV_TRY(api.Handle("PUT /api/domain/keytab", Access::kAdministrators, [self](http::Request& req, http::ResponseWriter& w) {
    // A key table holds long-term secret keys, so a plain HTTP request is refused before its body
    // is read here.
    if (!req.tls) return http::Error(w, "HTTPS required for keytab upload", 403);
    auto* kerberos = dynamic_cast<auth::Kerberos*>(self->SSO);
    if (kerberos == nullptr) {
      return http::Error(w, "сначала настройте Kerberos в конфигурации домена и перезапустите службу", 409);
    }
    // The read may go one byte past the limit so that an oversized table shows as such: kMaxKeytab
    // bytes pass, one more gives 413. A failed read gets the same answer.
    base::Result<std::string> body = ReadUpTo(req.body(), auth::kMaxKeytab + 1);
    if (!body || body->size() > auth::kMaxKeytab) return http::Error(w, "keytab must be at most 1 MiB", 413);
    base::Status installed = kerberos->InstallKeytab(*body);
    // Wipes the uploaded keys from this buffer before the status is looked at, so a refused table
    // is cleared too. A plain memset could be optimized away.
    explicit_bzero(body->data(), body->size());
    if (!installed) return http::Error(w, installed.error().message(), 400);
    base::Json out = base::Json::object();
    out["ready"] = true;
    respond(w, out);
  }, http::BodyLimit{auth::kMaxKeytab, "keytab must be at most 1 MiB"}));
  return base::Ok();
}

}  // namespace zivudez::server
