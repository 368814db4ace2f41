// A printer's outbound SMB service account. The password goes in and is
// sealed by the SMB service; no answer ever carries it.
#include <optional>

#include "internal/backend/smb.h"
#include "internal/queue/store.h"
#include "internal/server/answer.h"
#include "internal/server/server.h"
#include "platform/base/strings.h"
#include "platform/http/router.h"

namespace zivudez::server {

base::Status Server::smbRoutes(ApiRouter& api) {
  auto account = [this](http::Request& req, http::ResponseWriter& w) {
    if (Store == nullptr) return http::Error(w, "store unavailable", 503);
    const std::string id = req.PathValue("id");
    std::optional<queue::Printer> printer = permittedPrinter(w, req, id);
    if (!printer) return;
    if (!base::HasPrefix(printer->uri, "smb://")) return http::Error(w, "not an SMB printer", 409);
    if (SMB == nullptr) return http::Error(w, "SMB service unavailable", 503);
    if (req.method != "PUT") return respond(w, SMB->Config(req.context, id));

    backend::SMBConfig config;
    if (!decode(w, req, &config)) return;
    base::Result<backend::SMBConfig> stored = SMB->Configure(req.context, id, std::move(config));
    // Refused settings are the administrator's to fix; a failure to seal,
    // read or store is the server's.
    if (!stored && base::Is(stored.error(), backend::ErrInvalidSMBConfig))
      return http::Error(w, stored.error().message(), 400);
    respond(w, stored);
  };
  ZV_TRY(api.Handle("GET /api/printers/{id}/smb", Access::kAdministrators, account));
  ZV_TRY(api.Handle("PUT /api/printers/{id}/smb", Access::kAdministrators, account));
  return base::Ok();
}

}  // namespace zivudez::server
