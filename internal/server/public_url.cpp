/*
 * Judges a configured address by its parsed parts: whether it is a bare origin with an acceptable
 * scheme, and whether it matches a Kerberos service principal. Neither check keeps state or calls
 * the other.
 */
#include "internal/server/public_url.h"

#include <string>

#include "platform/base/strings.h"
#include "platform/net/url.h"

namespace zivudez::server {

namespace {
const base::Error kNotOrigin = base::Error::New("public-url must be an origin without path or credentials");
const base::Error kNeedsHTTPS = base::Error::New("public-url requires HTTPS (except loopback IP)");
}  // namespace

base::Status ValidatePublicURL(std::string_view url) {
  if (url.empty()) return base::Ok();
  // A '?' or '#' can only start a query or fragment, even a bare one that
  // the parsed form would not show.
  if (url.find_first_of("?#") != std::string_view::npos) return kNotOrigin;
  base::Result<net::URL> parsed = net::ParseURL(url);
  // Even a lone trailing slash fails, as it parses as a path, while a port passes because nothing
  // here looks at it.
  if (!parsed || parsed->Hostname().empty() || parsed->user || !parsed->path.empty() || !parsed->raw_path.empty() ||
      !parsed->opaque.empty() || !parsed->raw_query.empty() || parsed->force_query || !parsed->fragment.empty()) {
    return kNotOrigin;
  }
  std::string scheme = base::ToLower(parsed->scheme);
  if (scheme == "https") return base::Ok();
  std::string host = parsed->Hostname();
  // The name localhost is refused over http: it is not an IP literal, and no lookup is made.
  if (scheme == "http" && net::IsIPLiteral(host) && net::IsLoopbackIP(host)) return base::Ok();
  return kNeedsHTTPS;
}

bool KerberosOrigin(std::string_view public_url, std::string_view service_principal) {
  base::Result<net::URL> url = net::ParseURL(public_url);
  return url && url->scheme == "https" && "HTTP/" + url->Hostname() == service_principal;
}

}  // namespace zivudez::server
