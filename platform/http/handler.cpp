/*
 * Implements the in-memory request side of HTTP handlers and the ready-made answers. Request::New
 * splits a target into decoded and raw parts, while the query and credentials are worked out only
 * when asked for. A request reads its body through one pointer, which leads to an owned body, a
 * borrowed one or a shared empty one, and ReadAll drains it up to a limit. Error and Redirect fill
 * in the headers before they send the status, because later header changes have no effect.
 */
#include "platform/http/handler.h"

#include <algorithm>
#include <cstring>

#include "platform/base/strings.h"

namespace zivudez::http {

const base::Error ErrBodyTooLarge = base::Error::Sentinel("http: request body too large");

// ---- Header ----

std::string Header::Get(std::string_view name) const {
  // A linear scan in stored order, so the earliest duplicate wins. An empty value looks the same
  // as a missing field here; Has tells them apart.
  for (const auto& [k, v] : fields_)
    if (base::EqualFold(k, name)) return v;
  return "";
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_)
    if (base::EqualFold(k, name)) out.push_back(v);
  return out;
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return base::EqualFold(f.first, name); });
}

void Header::Set(std::string_view name, std::string_view value) {
  // Removes all duplicates first, so the new field ends up last in order. The views must not point
  // into this header's own fields, which Del may destroy or move before Add copies them.
  Del(name);
  Add(name, value);
}

void Header::Add(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return base::EqualFold(f.first, name); });
}

// ---- bodies ----

base::Result<size_t> StringBody::Read(void* buf, size_t max) {
  // pos_ never passes the end, so the subtraction cannot wrap; once all is read, n is 0, which
  // callers take as the end.
  size_t n = std::min(max, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, n);
  pos_ += n;
  return n;
}

namespace {

class EmptyBody final : public Body {
 public:
  base::Result<size_t> Read(void*, size_t) override { return size_t{0}; }
  std::optional<uint64_t> Length() const override { return 0; }
};

// Holds no state, so all requests without a body can share it, and body_ need not be null.
EmptyBody empty_body;

}  // namespace

base::Result<std::string> ReadAll(Body& body, size_t limit) {
  // Refuses on the declared length alone, before any read; a body without one is caught by the
  // count in the loop.
  if (auto declared = body.Length(); declared && *declared > limit) return ErrBodyTooLarge;
  std::string out;
  char buf[16384];
  while (true) {
    ZV_ASSIGN(size_t n, body.Read(buf, sizeof buf));
    if (n == 0) return out;
    // Checked before appending, so `out` never exceeds the limit, while a body of exactly `limit`
    // bytes passes.
    if (out.size() + n > limit) return ErrBodyTooLarge;
    out.append(buf, n);
  }
}

// ---- Request ----

Request::Request() : body_(&empty_body) {}
// A memberwise move keeps body_ valid, since the owned body stays at its heap address. The source
// still points at that body, so give it a new one before using it again.
Request::Request(Request&&) noexcept = default;
Request& Request::operator=(Request&&) noexcept = default;
Request::~Request() = default;

base::Result<Request> Request::New(std::string method, std::string_view target) {
  ZV_ASSIGN(net::URL url, net::ParseRequestURI(target));
  Request req;
  req.method = std::move(method);
  req.target = std::string(target);
  std::string_view rest = target;
  if (url.IsAbs()) {
    req.host = url.host;
    // The path as sent starts after the authority.
    rest.remove_prefix(std::min(rest.size(), url.scheme.size() + 3));
    size_t path_start = rest.find_first_of("/?");
    rest = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
  }
  size_t qmark = rest.find('?');
  req.raw_path = std::string(rest.substr(0, qmark));
  if (req.raw_path.empty()) req.raw_path = "/";
  req.path = url.path.empty() ? "/" : url.path;
  req.raw_query = url.raw_query;
  return req;
}

const Query& Request::query() const {
  // Parsed once and kept, so a change to raw_query after the first call is not seen. The cache is
  // filled without a lock, even though the method is const.
  if (!query_) {
    net::URL url;
    url.raw_query = raw_query;
    query_ = url.Query();
  }
  return *query_;
}

std::optional<Request::BasicCredentials> Request::BasicAuth() const {
  std::string auth = header.Get("Authorization");
  constexpr std::string_view kPrefix = "Basic ";
  // The length is tested first so that the prefix comparison sees a full "Basic " with its space.
  if (auth.size() < kPrefix.size() || !base::EqualFold(std::string_view(auth).substr(0, kPrefix.size()), kPrefix))
    return std::nullopt;
  // Clients are not held to zero bits after the last byte.
  std::string decoded;
  if (!base::Base64Decode(std::string_view(auth).substr(kPrefix.size()), &decoded, /*allow_stray_bits=*/true))
    return std::nullopt;
  // Later colons stay in the password: "a:b:c" gives user "a" and password "b:c". Either part may
  // be empty, but the colon must be there.
  size_t colon = decoded.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return BasicCredentials{decoded.substr(0, colon), decoded.substr(colon + 1)};
}

std::string Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : path_values_)
    if (k == name) return v;
  return "";
}

void Request::SetPathValue(std::string_view name, std::string value) {
  // Overwrites an existing name in place, so names stay unique and PathValue finds the latest
  // value.
  for (auto& [k, v] : path_values_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  path_values_.emplace_back(name, std::move(value));
}

void Request::SetBody(std::unique_ptr<Body> body) {
  owned_body_ = std::move(body);
  // A null body falls back to the empty one, which keeps body() valid.
  body_ = owned_body_ ? owned_body_.get() : &empty_body;
}

void Request::SetBody(Body& body) {
  // Frees a body owned before. The caller must keep the borrowed one alive for as long as the
  // request may read it.
  owned_body_.reset();
  body_ = &body;
}

// ---- answers ----

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    default: return "";
  }
}

void Error(ResponseWriter& w, std::string_view text, int status) {
  Header& h = w.header();
  // A length set earlier for another body would not fit this text.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body.push_back('\n');
  (void)w.Write(body);
}

void Redirect(Request& req, ResponseWriter& w, std::string_view location, int status) {
  Header& h = w.header();
  h.Set("Location", location);
  // HEAD gets the same Content-Type as GET, and the writer drops its body. Other methods get only
  // Location and the status.
  bool with_body = req.method == "GET" || req.method == "HEAD";
  if (with_body) h.Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  // The location goes inside a quoted attribute, so it is escaped to keep quotes and tags in it
  // from ending the link.
  if (with_body) (void)w.Write("<a href=\"" + base::HTMLEscape(location) + "\">" + std::string(StatusText(status)) + "</a>.\n");
}

}  // namespace zivudez::http
