/*
 * Turns a DSN into the full list of settings for libpq and refuses those that break the TLS rule.
 * Settings given in the DSN are collected first, then laid over libpq's own keyword list with the
 * environment and built-in values as fallbacks. The host candidates are judged on that merged map,
 * and the result is built from the same map, so the checks and the connection see the same values.
 */
#include "internal/database/dsn.h"

#include <libpq-fe.h>

#include <map>

namespace zivudez::database {
namespace {

// Keeps empty items, because positions pair hosts with addresses: "a,,b" gives three items and
// "a," gives two. An empty string gives none.
std::vector<std::string> SplitList(const std::string& s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  size_t start = 0;
  for (;;) {
    const size_t comma = s.find(',', start);
    out.push_back(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

bool LocalHost(const std::string& target) {
  return target == "localhost" || target == "127.0.0.1" || target == "::1" || (!target.empty() && target[0] == '/');
}

}  // namespace

base::Result<Options> ConnectionOptions(const std::string& dsn, const Getenv& env) {
  char* err = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(dsn.c_str(), &err);
  if (err != nullptr) PQfreemem(err);
  if (parsed == nullptr) return base::Error::New("invalid PostgreSQL DSN");
  std::map<std::string, std::string> given;
  // An empty value counts as not given, so the fallbacks below apply to it.
  for (PQconninfoOption* o = parsed; o->keyword != nullptr; ++o)
    if (o->val != nullptr && *o->val != '\0') given[o->keyword] = o->val;
  PQconninfoFree(parsed);
  if (given.count("service") != 0 || given.count("servicefile") != 0)
    return base::Error::New("invalid PostgreSQL DSN: service files are not supported");

  // What libpq falls back to: the environment, then its built-in values.
  PQconninfoOption* defaults = PQconndefaults();
  if (defaults == nullptr) return base::Error::New("sql: out of memory");
  Options options;
  std::map<std::string, std::string> eff;
  for (PQconninfoOption* o = defaults; o->keyword != nullptr; ++o) {
    const std::string key = o->keyword;
    if (key == "service") continue;
    std::string value;
    if (auto it = given.find(key); it != given.end()) {
      value = it->second;
    } else if (const char* e = o->envvar != nullptr ? env(o->envvar) : nullptr; e != nullptr && *e != '\0') {
      // The order is DSN, the keyword's own variable, PGREQUIRESSL for sslmode, then the built-in
      // value. A keyword with none of these stays empty and is left out at the end.
      value = e;
    } else if (const char* rs = env("PGREQUIRESSL"); key == "sslmode" && rs != nullptr && rs[0] == '1') {
      value = "require";
    } else if (o->compiled != nullptr) {
      value = o->compiled;
    }
    eff[key] = value;
    options.emplace_back(key, value);
  }
  PQconninfoFree(defaults);

  if (eff["host"].empty() && eff["hostaddr"].empty()) eff["host"] = kDefaultSocketDir;
  const std::vector<std::string> hosts = SplitList(eff["host"]), addrs = SplitList(eff["hostaddr"]);
  const size_t n = std::max(hosts.size(), addrs.size());
  const bool verified = eff["sslmode"] == "verify-full";
  bool first_remote = false;
  for (size_t i = 0; i < n; ++i) {
    const std::string host = i < hosts.size() ? hosts[i] : "";
    const std::string addr = i < addrs.size() ? addrs[i] : "";
    // The address wins over the name, as it is where the connection goes. The last fallback keeps
    // target non-empty, so target[0] below is valid.
    const std::string target = !addr.empty() ? addr : (!host.empty() ? host : kDefaultSocketDir);
    const bool socket = addr.empty() && target[0] == '/';
    if (!LocalHost(target)) {
      if (i == 0) first_remote = true;
      if (!verified) {
        return base::Error::New(i == 0 ? "remote PostgreSQL requires sslmode=verify-full"
                                       : "remote PostgreSQL must not allow unverified fallback connections");
      }
    } else if (socket && first_remote) {
      // libpq does not use TLS on a Unix socket, so even verify-full would not cover this
      // candidate. A later localhost over TCP passes, since verify-full applies to it.
      return base::Error::New("remote PostgreSQL must not allow unverified fallback connections");
    }
  }
  if (verified && eff["sslrootcert"].empty()) eff["sslrootcert"] = kSystemRoots;
  eff["gssencmode"] = "disable";

  Options out;
  // Walks options for libpq's order but reads eff, which holds the changes made to host,
  // sslrootcert and gssencmode after the merge.
  for (auto& [key, unused] : options) {
    (void)unused;
    const std::string& value = eff[key];
    if (!value.empty()) out.emplace_back(key, value);
  }
  return out;
}

}  // namespace zivudez::database
