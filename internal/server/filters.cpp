// The CUPS filter inventory and the download of the filter packages.
#include "internal/drivers/catalog.h"
#include "internal/drivers/filters.h"
#include "internal/server/answer.h"
#include "internal/server/server.h"
#include "platform/http/router.h"

namespace zivudez::server {

base::Status Server::filterRoutes(ApiRouter& api) {
  ZV_TRY(api.Handle("GET /api/filters", Access::kAdministrators, [this](http::Request&, http::ResponseWriter& w) {
    base::Json answer = base::Json::object();
    answer["filters"] = base::ToJson(drivers::InstalledFilters());
    answer["status"] = Filters != nullptr ? Filters->Status() : "Менеджер пакетов не настроен";
    // The vendor packages the console may offer for download.
    answer["packages"] = base::ToJson(Catalog != nullptr ? Catalog->KatushaPackages() : std::vector<std::string>{});
    if (answer["packages"].is_null()) answer["packages"] = base::Json::array();
    respond(w, answer);
  }));
  // The download outlives the request: it runs under the daemon's context.
  ZV_TRY(api.Handle("POST /api/filters/download", Access::kAdministrators, [this](http::Request&, http::ResponseWriter& w) {
    if (Filters == nullptr) return http::Error(w, "manager unavailable", 503);
    base::Result<std::string> message = Filters->Download(Background);
    if (!message) return http::Error(w, message.error().message(), 400);
    base::Json answer = base::Json::object();
    answer["message"] = *message;
    respond(w, answer);
  }));
  return base::Ok();
}

}  // namespace zivudez::server
