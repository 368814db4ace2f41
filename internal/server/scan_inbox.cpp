// The scan inboxes: the administrators' routes of the destinations and the
// FTP server, and the WebDAV endpoint into which devices PUT one document
// per request, signed in as a destination or with a scanner's device token.
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/queue/types.h"
#include "internal/scaninbox/scaninbox.h"
#include "internal/scanning/scanning.h"
#include "internal/server/answer.h"
#include "internal/server/server.h"
#include "platform/base/strings.h"
#include "platform/http/router.h"

namespace zivudez::server {

namespace {

// Sent for OPTIONS and with the 405 at the end of inbox; keep it in step with the methods handled
// there.
const char kAllow[] = "OPTIONS, PROPFIND, MKCOL, PUT, HEAD";
const char kRealm[] = "Basic realm=\"Zivudez scan inbox\"";
// 100 × 1024 × 1024 bytes, compared only with a length the device declares.
constexpr uint64_t kMaxDeclaredBytes = 104857600;

// The body of a destination's creation and update: its editable fields.
struct destinationRequest {
  // Fields hands over to the destination's own list of editable fields, so a field missing from
  // that list cannot be set through these routes.
  scaninbox::Destination destination;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    scaninbox::Destination::Editable(self.destination, v);
  }
};

// The last element of a slash-separated path: "." for an empty one, "/" for
// slashes only.
std::string lastElement(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // An empty path and one of slashes only both give an empty name, which inbox refuses with 400.
  if (path.empty()) return "";
  const size_t slash = path.rfind('/');
  // "a/b.pdf/" has lost its final slash by now and gives "b.pdf"; a path without a slash is
  // returned whole.
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The characters XML 1.0 allows in a document: surrogates, U+FFFE, U+FFFF and control characters
// other than tab, line feed and carriage return are outside it, and even a character reference
// cannot bring them in.
bool xmlChar(int32_t r) {
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) ||
         (r >= 0x10000 && r <= 0x10FFFF);
}

}  // namespace

// Makes text fit for XML content and for quoted attribute values: "a<b" becomes "a&lt;b".
std::string xmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t start = i;
    // DecodeRune moves i past the rune, so start to i spans its bytes and the loop goes forward.
    // The `continue` in the cases below belongs to the loop, not the switch, and skips the copying
    // after it.
    const int32_t r = base::DecodeRune(text, i);
    switch (r) {
      case '&': out += "&amp;"; continue;
      case '<': out += "&lt;"; continue;
      case '>': out += "&gt;"; continue;
      case '\'': out += "&#39;"; continue;
      case '"': out += "&#34;"; continue;
      // Written as references because an XML parser would otherwise turn these into spaces in
      // attribute values, or change the line ends.
      case '\t': out += "&#x9;"; continue;
      case '\n': out += "&#xA;"; continue;
      case '\r': out += "&#xD;"; continue;
      default: break;
    }
    // Undecodable bytes and forbidden characters become U+FFFD, here in its UTF-8 bytes; a raw
    // 0x01 would make the whole document unreadable to a parser.
    if (r < 0 || !xmlChar(r)) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

base::Status Server::scanInboxRoutes(ApiRouter& api) {
  // Administrators only, then the service must be there.
  auto admin = [this](auto handler) {
    // The handler is captured by value, as the returned function is called long after this method
    // and its locals are gone.
    return [this, handler](http::Request& req, http::ResponseWriter& w) {
      std::optional<auth::Identity> who = identity(req);
      // The role is checked before the service, so others are not told whether the inboxes are
      // running.
      if (!who || !who->admin) return http::Error(w, "administrator access required", 403);
      if (Inboxes == nullptr) return http::Error(w, "scan inbox unavailable", 503);
      handler(req, w);
    };
  };
  // Shared by creation and update: POST passes an empty id, PUT the one from the path.
  auto save = [this](http::Request& req, http::ResponseWriter& w, const std::string& id) {
    destinationRequest body;
    if (!decode(w, req, &body)) return;
    base::Result<scaninbox::Destination> saved = Inboxes->Save(req.context, id, false, body.destination);
    if (!saved) {
      // What the request got wrong is shown as it stands; a store that
      // failed is the server's fault.
      const base::Error& err = saved.error();
      if (base::Is(err, scaninbox::ErrInvalid) || base::Is(err, queue::ErrNotFound))
        return http::Error(w, err.message(), 400);
      return http::Error(w, "internal server error", 500);
    }
    respond(w, base::ToJson(*saved));
  };

  ZV_TRY(api.Handle("GET /api/scan-inboxes", Access::kAdministrators, admin([this](http::Request& req, http::ResponseWriter& w) {
    base::Result<std::vector<scaninbox::Destination>> list = Inboxes->List(req.context);
    if (!list) return respond(w, list.error());
    // Trailing slashes are dropped so that joining with "/inbox/" below gives one slash, not two.
    std::string base = baseURL(req);
    while (!base.empty() && base.back() == '/') base.pop_back();
    base::Json answer = base::Json::object();
    answer["destinations"] = base::Json::array();
    for (const auto& d : *list) answer["destinations"].push_back(base::ToJson(d));
    answer["ftp"] = base::ToJson(Inboxes->FTPStatus());
    answer["webdav_base"] = base + "/inbox/";
    answer["domain_configured"] = Domain != nullptr;
    respond(w, answer);
  })));
  ZV_TRY(api.Handle("POST /api/scan-inboxes", Access::kAdministrators, admin([save](http::Request& req, http::ResponseWriter& w) {
    save(req, w, "");
  })));
  ZV_TRY(api.Handle("PUT /api/scan-inboxes/{id}", Access::kAdministrators, admin([save](http::Request& req, http::ResponseWriter& w) {
    save(req, w, req.PathValue("id"));
  })));
  ZV_TRY(api.Handle("POST /api/scan-inboxes/{id}/password", Access::kAdministrators, admin([this](http::Request& req, http::ResponseWriter& w) {
    respond(w, Inboxes->Rotate(req.context, req.PathValue("id")));
  })));
  // This path also fits the `{id}` pattern of the update route above, so the two are told apart
  // only by the router's precedence.
  ZV_TRY(api.Handle("PUT /api/scan-inboxes/ftp", Access::kAdministrators, admin([this](http::Request& req, http::ResponseWriter& w) {
    scaninbox::FTPConfig config;
    if (!decode(w, req, &config)) return;
    base::Result<scaninbox::FTPStatus> status = Inboxes->SetFTP(req.context, config);
    if (!status) return http::Error(w, status.error().message(), 400);
    respond(w, base::ToJson(*status));
  })));
  return base::Ok();
}

// One entry for all WebDAV methods. OPTIONS is answered before credentials are looked at; the rest
// must first sign in as the id in the path. A PUT hands its body as a stream to the destination or
// to the scanner, depending on which one signed in.
void Server::inbox(http::Request& req, http::ResponseWriter& w) {
  if (Scans == nullptr) return http::Error(w, "scanning unavailable", 503);
  if (req.method == "OPTIONS") {
    w.header().Set("Allow", kAllow);
    w.header().Set("DAV", "1");
    w.WriteHeader(204);
    return;
  }
  const std::string scanner = req.PathValue("scanner");
  const std::optional<http::Request::BasicCredentials> creds = req.BasicAuth();
  // Credentials for another id are refused before any lookup, so an
  // unauthenticated request never waits on the destinations lock.
  bool destination = false;
  bool authenticated = false;
  if (creds && creds->user == scanner) {
    // An id that names a destination is checked only against that destination's password; there is
    // no second attempt as a device token. Which of the two applied is remembered, because it also
    // decides where a PUT goes.
    if (Inboxes != nullptr && Inboxes->Lookup(req.context, scanner)) {
      destination = true;
      authenticated = bool(Inboxes->Authenticate(req.context, scanner, creds->password, scaninbox::kWebDAV));
    } else {
      authenticated = Scans->Authenticate(req.context, scanner, creds->password);
    }
  }
  // Missing, mismatched and wrong credentials get one and the same answer.
  if (!authenticated) {
    w.header().Set("WWW-Authenticate", kRealm);
    return http::Error(w, "unauthorized", 401);
  }
  w.header().Set("DAV", "1");
  const std::string file = req.PathValue("file");

  if (req.method == "PUT") {
    // Folders in the path are dropped: "day1/scan.pdf" is received as "scan.pdf".
    const std::string name = lastElement(file);
    if (name.empty() || name == "." || base::TrimSpace(name).empty()) return http::Error(w, "file name required", 400);
    // Refuses before reading the body; a length of exactly the limit passes, and an undeclared one
    // is left to the receiving side.
    if (auto declared = req.body().Length(); declared && *declared > kMaxDeclaredBytes)
      return http::Error(w, queue::ErrTooLarge.message(), 413);
    http::Body& body = req.body();
    queue::Reader reader = [&body](void* buf, size_t n) { return body.Read(buf, n); };
    base::Result<scanning::Job> job =
        destination ? Inboxes->Receive(req.context, scanner, creds->password, scaninbox::kWebDAV, name, reader)
                    : Scans->ReceiveFor(req.context, scanner, name, scanning::kLocalAdmin, reader);
    if (!job) {
      // Too large and unavailable keep their own status, so that a device can tell them from a
      // document that was not accepted.
      if (base::Is(job.error(), queue::ErrTooLarge) || Unavailable(job.error())) return respond(w, job.error());
      return http::Error(w, "could not accept PDF/JPEG/PNG document", 400);
    }
    w.header().Set("Location", "/api/scans/" + job->id + "/document");
    w.WriteHeader(201);
    return;
  }
  if (req.method == "HEAD") {
    // Only the inbox itself can be asked about; received documents are not visible under their
    // names here.
    if (!file.empty()) return http::Error(w, "404 page not found", 404);
    w.WriteHeader(200);
    return;
  }
  if (req.method == "MKCOL") {
    // Creates nothing and reports success, so a device that makes a folder before its upload can
    // go on to the PUT.
    w.WriteHeader(201);
    return;
  }
  if (req.method == "PROPFIND") {
    const std::string depth = req.header.Get("Depth");
    // A missing header is accepted, while "infinity" is refused.
    if (!depth.empty() && depth != "0" && depth != "1") return http::Error(w, "Depth must be 0 or 1", 403);
    w.header().Set("Content-Type", "application/xml; charset=utf-8");
    // The answer describes the inbox as one collection and lists no documents, whichever depth was
    // asked for. The scanner id comes from the path, hence the escaping.
    w.WriteHeader(207);
    (void)w.Write("<?xml version=\"1.0\"?>\n<d:multistatus xmlns:d=\"DAV:\"><d:response><d:href>/inbox/" +
                  xmlEscape(scanner) +
                  "/</d:href><d:propstat><d:prop><d:resourcetype><d:collection/></d:resourcetype>"
                  "<d:displayname>Zivudez Inbox</d:displayname></d:prop><d:status>HTTP/1.1 200 OK</d:status>"
                  "</d:propstat></d:response></d:multistatus>\n");
    return;
  }
  // Other methods, GET among them, end here, and only after a successful sign-in.
  w.header().Set("Allow", kAllow);
  http::Error(w, "method not allowed", 405);
}

}  // namespace zivudez::server
