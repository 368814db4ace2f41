// The rules a configured public URL meets: the start-up refuses one that
// breaks them, and the routes that hand out addresses built on it check it
// again.
#pragma once

#include <string_view>

#include "platform/base/result.h"

namespace zivudez::server {

// The public-URL rule: "" passes; otherwise an origin without path, query,
// fragment or credentials, https, or http on a loopback IP literal.
base::Status ValidatePublicURL(std::string_view url);

// Whether a public URL is the origin of a Kerberos service principal: it
// parses, its scheme is "https", and "HTTP/" followed by its host (no port,
// no brackets) equals the principal byte for byte. The start-up refuses a
// Kerberos section without it, and the SSO test reports it.
bool KerberosOrigin(std::string_view public_url, std::string_view service_principal);

}  // namespace zivudez::server
