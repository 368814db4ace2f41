// The PPD catalogue behind a printer's driver choice: search, the vendor
// driver packages, and the imports from the catalogue's sources.
#include "internal/drivers/catalog.h"
#include "internal/server/answer.h"
#include "internal/server/server.h"
#include "platform/http/router.h"
#include "platform/http/servefile.h"

namespace zivudez::server {

base::Status Server::driverRoutes(ApiRouter& api) {
  ZV_TRY(api.Handle("GET /api/drivers", Access::kAdministrators, [this](http::Request& req, http::ResponseWriter& w) {
    if (Catalog == nullptr) return http::Error(w, "catalog unavailable", 503);
    const std::string query = req.query().Get("q");
    const std::string manufacturer = req.query().Get("manufacturer");
    const drivers::Listing listing = Catalog->List(query, manufacturer);
    base::Json answer = base::Json::object();
    answer["katusha"] = base::ToJson(listing.katusha);
    answer["manufacturers"] = base::ToJson(listing.manufacturers);
    answer["profiles"] = base::ToJson(listing.profiles);
    answer["sindoh"] = base::ToJson(listing.sindoh);
    answer["status"] = base::ToJson(listing.status);
    // Lists stay lists when they are empty.
    for (const char* key : {"manufacturers", "profiles"})
      if (answer[key].is_null()) answer[key] = base::Json::array();
    respond(w, answer);
  }));
  ZV_TRY(api.Handle("GET /api/drivers/katusha/packages/{name}", Access::kAdministrators, [this](http::Request& req, http::ResponseWriter& w) {
    const std::string name = req.PathValue("name");
    base::Result<std::string> path =
        Catalog != nullptr ? Catalog->KatushaPackage(name) : base::Result<std::string>(base::Error::New("no catalog"));
    if (!path) return http::Error(w, "404 page not found", 404);
    // The catalogue knows only a few fixed package names, so the name is
    // safe to put into the header as it is.
    w.header().Set("Content-Disposition", "attachment; filename=\"" + name + "\"");
    http::ServeFile(req, w, *path);
  }));
  // The imports run under the daemon's context and outlive the request;
  // their progress is read back from GET /api/drivers.
  ZV_TRY(api.Handle("POST /api/drivers/sync", Access::kAdministrators, [this](http::Request&, http::ResponseWriter& w) {
    if (Catalog == nullptr) return http::Error(w, "catalog unavailable", 503);
    bool started = Catalog->StartSync(Background);
    Catalog->StartKatushaSync(Background);
    Catalog->StartSindohSync(Background);
    base::Json answer = base::Json::object();
    answer["started"] = started;
    respond(w, answer);
  }));
  return base::Ok();
}

}  // namespace zivudez::server
