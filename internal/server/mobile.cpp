// A printer paired with a scanner for phone users: the device record, who
// may scan there, the printer's QR label and what a signed-in phone may do
// at the device.
#include "internal/queue/store.h"
#include "internal/scanning/scanning.h"
#include "internal/server/answer.h"
#include "internal/server/public_url.h"
#include "internal/server/server.h"
#include "platform/base/strings.h"
#include "platform/http/router.h"
#include "platform/net/url.h"
#include "platform/qr/qr.h"

namespace zivudez::server {

using base::Result;

namespace {

// Prefix of the settings key that holds a printer's record: printer "p1" is kept under
// "mobile-device:p1". Reading and writing build the key separately, so both must keep using this
// constant.
const char kMobilePrefix[] = "mobile-device:";

// Escapes one URL path segment: everything but letters, digits and
// - _ . ~ $ & + : = @.
std::string EscapeSegment(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Bytes are taken as unsigned so that the shift below gives an index from 0 to 15 even for bytes
  // of 0x80 and above. Multi-byte UTF-8 characters are escaped byte by byte.
  for (unsigned char c : s) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      // The high four bits come first, then the low four: "/" is 0x2F, so "a/b" becomes "a%2Fb"
      // and stays a single path segment.
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Whether the configured public URL can go on a label a phone opens: https
// on a host that is neither localhost nor a loopback address.
bool LabelURL(std::string_view public_url) {
  if (public_url.empty() || !ValidatePublicURL(public_url)) return false;
  Result<net::URL> url = net::ParseURL(public_url);
  // The scheme is compared ignoring case, so "HTTPS" passes too, while plain http is refused.
  if (!url || !base::EqualFold(url->scheme, "https")) return false;
  const std::string host = url->Hostname();
  // A phone would resolve these hosts to itself, not to the server, so a label with them would
  // lead nowhere.
  return !host.empty() && !base::EqualFold(host, "localhost") && !net::IsLoopbackIP(host);
}

}  // namespace

// Store is used without a null test, so callers must have checked it first; the routes do so
// through printer_of, and allowedScanner by itself.
Result<mobileDevice> Server::deviceRecord(const base::Context& ctx, std::string_view printer_id) const {
  mobileDevice record;
  ZV_TRY(Store->Setting(ctx, std::string(kMobilePrefix) + std::string(printer_id), &record));
  return record;
}

// Grants go from broadest to narrowest: administrator, then the right to print if the record
// extends it to scanning, then the record's own access list. `who` must be the identity of `req`,
// because the last step resolves the identity from the request again.
bool Server::allowedDeviceScan(const http::Request& req, const std::optional<auth::Identity>& who,
                               const queue::Printer& printer, const mobileDevice& record) const {
  if (!who) return false;
  if (who->admin) return true;
  // A refusal to print does not end the check; the caller may still be on the scan list below.
  if (record.scan_with_print && allowedPrinter(req.context, who, printer)) return true;
  const deviceAccess& a = record.scan_access;
  // A user or group list absent from the record counts as empty and admits nobody, so without
  // is_public such a record leaves only the grants above.
  return allowedAccess(req, a.is_public, a.users.value_or(std::vector<std::string>{}),
                       a.groups.value_or(std::vector<std::string>{}));
}

bool Server::allowedDeviceScan(const http::Request& req, const queue::Printer& printer,
                               const mobileDevice& record) const {
  return allowedDeviceScan(req, identity(req), printer, record);
}

// Scanners carry no access rule here; the right comes from the printers paired with them. One
// paired printer at which the caller may scan is enough, so every printer is looked through until
// a grant is found, with one settings read for each.
bool Server::allowedScanner(const http::Request& req, std::string_view scanner_id) const {
  std::optional<auth::Identity> who = identity(req);
  if (!who) return false;
  if (who->admin) return true;
  if (Store == nullptr) return false;
  Result<std::vector<queue::Printer>> printers = Store->Printers(req.context);
  if (!printers) return false;
  for (const queue::Printer& printer : *printers) {
    Result<mobileDevice> record = deviceRecord(req.context, printer.id);
    // A record that cannot be read is passed over, so it grants nothing yet does not hide a grant
    // from another printer paired with the same scanner.
    if (!record || record->scanner_id != scanner_id) continue;
    if (allowedDeviceScan(req, who, printer, *record)) return true;
  }
  return false;
}

base::Status Server::mobileRoutes(ApiRouter& api) {
  // The printer of the path, or a 404 answered.
  auto printer_of = [this](http::Request& req, http::ResponseWriter& w) -> std::optional<queue::Printer> {
    // A missing store and a failed lookup both end in the 404. A returned printer therefore also
    // tells the handlers that Store is not null, which they rely on when they use it directly.
    if (Store != nullptr) {
      Result<queue::Printer> printer = Store->Printer(req.context, req.PathValue("id"));
      if (printer) return *printer;
    }
    http::Error(w, "404 page not found", 404);
    return std::nullopt;
  };

  // The handlers capture printer_of by value because they are called after mobileRoutes has
  // returned, when a reference to the local lambda would dangle.
  ZV_TRY(api.Handle("GET /api/printers/{id}/mobile", Access::kAdministrators, [this, printer_of](http::Request& req, http::ResponseWriter& w) {
    std::optional<queue::Printer> printer = printer_of(req, w);
    if (!printer) return;
    Result<mobileDevice> record = deviceRecord(req.context, req.PathValue("id"));
    if (!record) return respond(w, record.error());
    respond(w, base::ToJson(*record));
  }));

  ZV_TRY(api.Handle("PUT /api/printers/{id}/mobile", Access::kAdministrators, [this, printer_of](http::Request& req, http::ResponseWriter& w) {
    std::optional<queue::Printer> printer = printer_of(req, w);
    if (!printer) return;
    mobileDevice record;
    if (!decode(w, req, &record)) return;
    // The scan list is put into the shape of a printer's access rule so that validateAccess
    // applies the same limits to both.
    const queue::PrinterAccess access{record.scan_access.is_public,
                                      record.scan_access.users.value_or(std::vector<std::string>{}),
                                      record.scan_access.groups.value_or(std::vector<std::string>{})};
    if (base::Status valid = validateAccess(access); !valid)
      return http::Error(w, valid.error().message(), 400);
    // An empty scanner id is accepted without a lookup and stores a record with no scanner, which
    // is how a pairing is removed.
    if (!record.scanner_id.empty()) {
      if (Scans == nullptr) return http::Error(w, "scanning unavailable", 503);
      Result<scanning::Scanner> scanner = Scans->Get(req.context, record.scanner_id);
      // The scanner must exist and have a URI at the time of saving. The device route tests both
      // again, since either can change afterwards.
      if (!scanner || scanner->uri.empty()) return http::Error(w, "нужен сканер eSCL / AirScan", 400);
    }
    const std::string key = std::string(kMobilePrefix) + req.PathValue("id");
    // Everything has been checked by now, so a refused request leaves the earlier record in place.
    if (base::Status stored = Store->SetSetting(req.context, key, record); !stored) return respond(w, stored.error());
    respond(w, base::ToJson(record));
  }));

  ZV_TRY(api.Handle("GET /api/printers/{id}/qr.png", Access::kAdministrators, [this, printer_of](http::Request& req, http::ResponseWriter& w) {
    std::optional<queue::Printer> printer = printer_of(req, w);
    if (!printer) return;
    // A 409 rather than a 400: the request is fine, but the configured public URL cannot go on a
    // label.
    if (!LabelURL(PublicURL))
      return http::Error(w, "Для QR задайте public-url: HTTPS-адрес Zivudez, доступный с телефона", 409);
    // The id is escaped because it may hold characters such as "/" or "?", which would otherwise
    // change the path the phone opens.
    Result<std::string> png = qr::EncodePNG(PublicURL + "/device/" + EscapeSegment(req.PathValue("id")), 768);
    if (!png) return http::Error(w, "could not encode QR", 500);
    w.header().Set("Content-Type", "image/png");
    w.header().Set("Content-Disposition", "inline; filename=\"Zivudez-QR.png\"");
    (void)w.Write(*png);
  }));

  ZV_TRY(api.Handle("GET /api/me/devices/{id}", Access::kUsers, [this, printer_of](http::Request& req, http::ResponseWriter& w) {
    std::optional<queue::Printer> printer = printer_of(req, w);
    if (!printer) return;
    Result<mobileDevice> record = deviceRecord(req.context, req.PathValue("id"));
    if (!record) return respond(w, record.error());
    const bool can_print = allowedPrinter(req, *printer);
    std::optional<scanning::Scanner> scanner;
    // A scanner the caller may not use is treated like none at all, so the answer does not reveal
    // that the device has one.
    if (Scans != nullptr && !record->scanner_id.empty() && allowedDeviceScan(req, *printer, *record)) {
      Result<scanning::Scanner> found = Scans->Get(req.context, record->scanner_id);
      if (found && !found->uri.empty()) scanner = *found;
    }
    // With neither right the device looks unknown. Scan access alone does not help when the
    // scanner is gone or has no URI, as scanner is then unset.
    if (!can_print && !scanner) return http::Error(w, "404 page not found", 404);
    base::Json answer = base::Json::object();
    answer["id"] = printer->id;
    answer["name"] = printer->name;
    answer["can_print"] = can_print;
    answer["paused"] = printer->paused;
    // The key is present even without a scanner, with null as its value, so the client can tell by
    // that.
    answer["scanner"] = scanner ? base::ToJson(*scanner) : base::Json(nullptr);
    respond(w, answer);
  }));
  return base::Ok();
}

}  // namespace zivudez::server
