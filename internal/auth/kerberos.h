// The Kerberos acceptor of HTTP Negotiate: turns a SPNEGO token carrying a
// Kerberos 5 AP-REQ for the console's HTTP service principal into an
// Identity, and answers with the AP-REP of mutual authentication.
//
// It takes only AES tickets and session keys, binds each ticket to the
// daemon's TLS certificate (tls-server-end-point), refuses delegation, and
// looks the client up in the directory (cached 30 s). The key table lives
// in memory and may be installed while the daemon runs; until then every
// ticket is refused. Ticket verification runs one at a time in the whole
// process.
//
//   ZV_ASSIGN(auto sso, auth::NewKerberos(domain.get(), leaf_der));
//   std::string reply;
//   auto who = sso->AuthenticateToken(ctx, token, &reply);
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "internal/auth/identity.h"
#include "platform/base/context.h"
#include "platform/base/result.h"

namespace zivudez::auth {

class Domain;
class ReplayCache;

// "Kerberos authentication rejected"
extern const base::Error ErrKerberosRejected;

// The largest key table taken, from a file or an upload.
inline constexpr size_t kMaxKeytab = 1048576;

// What tests change; the daemon uses the defaults.
struct KerberosOptions {
  // The acceptor's clock for the ticket and authenticator times.
  std::function<std::chrono::system_clock::time_point()> now;
  // The clock of the 30 s identity cache.
  std::function<std::chrono::steady_clock::time_point()> cache_clock;
  // The directory lookup of a verified client; the domain's
  // ResolveKerberos when empty.
  std::function<base::Result<Identity>(const base::Context&, std::string_view client, std::string_view realm)> resolve;
  // How many authenticators the replay cache holds.
  size_t replay_entries = 65536;
};

struct KerberosStatus {
  std::string realm;
  std::string service_principal;
  bool ready = false;  // a key table is loaded
};

class Kerberos final : public Negotiator {
 public:
  ~Kerberos() override;
  Kerberos(const Kerberos&) = delete;
  Kerberos& operator=(const Kerberos&) = delete;

  base::Result<Identity> AuthenticateToken(const base::Context& ctx, std::string_view token,
                                           std::string* reply) override;
  KerberosStatus Status() const;
  // Checks the key table, replaces the file atomically (0600) and puts it
  // in use; on any error the table in use stays.
  base::Status InstallKeytab(std::string_view bytes);

  // A key table in memory.
  class KeyTable;

 private:
  friend base::Result<std::unique_ptr<Kerberos>> NewKerberos(Domain* domain, std::string_view certificate_der,
                                                             KerberosOptions options);
  Kerberos() = default;
  base::Result<std::shared_ptr<const KeyTable>> parseKeytab(std::string_view bytes) const;

  struct Claims {
    Identity id;
    std::chrono::steady_clock::time_point expires;
  };

  std::mutex installMu;
  mutable std::shared_mutex keyMu;
  Domain* domain = nullptr;
  std::shared_ptr<const KeyTable> kt;
  std::string binding;  // 16 bytes
  std::mutex mu;
  std::map<std::string, Claims> claims;

  std::string realm_;
  std::string service_principal_;
  std::string keytab_file_;
  bool require_binding_ = false;
  KerberosOptions options_;
  // The authenticators taken, under the process's verification lock.
  std::unique_ptr<ReplayCache> seen_;
};

// Builds the acceptor from the domain's Kerberos section and the daemon's
// leaf certificate (DER), and loads the key table file when it exists.
base::Result<std::unique_ptr<Kerberos>> NewKerberos(Domain* domain, std::string_view certificate_der,
                                                    KerberosOptions options = {});

// The channel-binding value (RFC 4121) of tls-server-end-point (RFC 5929)
// for a DER certificate: 16 bytes.
base::Result<std::string> channelBinding(std::string_view certificate_der);

}  // namespace zivudez::auth
