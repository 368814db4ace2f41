// The connection settings libpq will use for a DSN, with the TLS rule
// judged on exactly those settings.
#pragma once

#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/result.h"

namespace zivudez::database {

// Keyword/value pairs for PQconnectStartParams, in libpq's order.
using Options = std::vector<std::pair<std::string, std::string>>;
using Getenv = std::function<const char*(const char*)>;

// Parses the DSN and fills in what libpq would take from the environment or
// its built-in defaults, so that every setting the TLS rule reads is passed
// explicitly and nothing else (a service file) can change it:
//  - a service key is refused;
//  - a host other than localhost, 127.0.0.1, ::1 or a socket directory
//    (hostaddr counts where given) needs sslmode=verify-full: "remote
//    PostgreSQL requires sslmode=verify-full" when it is the first one,
//    "remote PostgreSQL must not allow unverified fallback connections"
//    when it is a later one, or when a socket candidate follows a remote
//    first host;
//  - verify-full without sslrootcert trusts the system store;
//  - gssencmode=disable, so GSSAPI encryption never stands in for TLS.
base::Result<Options> ConnectionOptions(const std::string& dsn, const Getenv& env = [](const char* name) {
  return static_cast<const char*>(std::getenv(name));
});

inline constexpr const char* kSystemRoots = "/etc/ssl/certs/ca-certificates.crt";
inline constexpr const char* kDefaultSocketDir = "/var/run/postgresql";

}  // namespace zivudez::database
