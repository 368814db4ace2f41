// The directory client: signs users in with an LDAP password bind and
// resolves principals, mail addresses and Kerberos names to identities,
// over LDAPS or StartTLS, one connection per operation.
//
// Every refusal that would tell an outsider something (unknown user, wrong
// password, disabled account, not in the allowed group, a failed search)
// is ErrInvalidLogin. Connection failures are reported as themselves and
// keep the network kinds of their cause.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "internal/auth/config.h"
#include "internal/auth/identity.h"
#include "internal/diagnostics/diagnostics.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/ldap/client.h"
#include "platform/net/dial.h"
#include "platform/net/tls.h"

namespace zivudez::auth {

// "неверное имя, пароль или нет доступа к Zivudez"
extern const base::Error ErrInvalidLogin;
// "контроллер домена недоступен или сертификат не прошёл проверку"
extern const base::Error ErrDirectoryUnreachable;
// "StartTLS домена не установлен"
extern const base::Error ErrStartTLS;

// Whether a failed check or lookup is the directory's silence rather than
// its answer: it could not be reached, its TLS failed, or the session was
// lost before it answered. Such a failure says nothing of the account, so
// a caller may ask again later.
bool DirectoryUnavailable(const base::Error& err);

// What tests change; the daemon uses the defaults.
struct DomainOptions {
  std::shared_ptr<net::Resolver> resolver;  // null: the system's
  base::Duration connect_timeout = std::chrono::seconds(8);
  base::Duration request_timeout = std::chrono::seconds(8);
  // The whole staged check of Diagnose.
  base::Duration diagnose_timeout = std::chrono::seconds(15);
};

class Domain final : public Authenticator, public UserResolver, public MailResolver {
 public:
  // Validates the configuration and reads the CA and service password files.
  static base::Result<std::unique_ptr<Domain>> New(Config config, DomainOptions options = {});

  // The configuration, with the Kerberos section's service account applied.
  const Config& config() const { return config_; }
  const ldap::Endpoint& endpoint() const { return endpoint_; }
  // A copy goes to every TLS handshake with the directory.
  const net::TLSClientConfig& tls() const { return tls_; }
  const std::string& directory_password() const { return directory_password_; }
  const DomainOptions& options() const { return options_; }
  bool HasServiceAccount() const { return !config_.directory_bind_dn.empty() && !directory_password_.empty(); }

  // The one normalisation of user names: "NETBIOS\user", "user" and
  // "user@domain" become "user@domain" in lower case.
  base::Result<std::string> Principal(std::string_view name) const;

  base::Result<Identity> Authenticate(const base::Context& ctx, std::string_view name,
                                      std::string_view password) override;
  base::Result<Identity> ResolveUser(const base::Context& ctx, std::string_view name) override;
  base::Result<Identity> ResolveMail(const base::Context& ctx, std::string_view address) override;
  // A Kerberos client name of the configured realm, by its account name.
  base::Result<Identity> ResolveKerberos(const base::Context& ctx, std::string_view client_name,
                                         std::string_view realm);

  // The connection every operation starts with: dialled, TLS established
  // (at once for ldaps, by StartTLS for ldap), bound to `ctx`.
  base::Result<std::unique_ptr<ldap::Conn>> Connect(const base::Context& ctx) const;

  // The administrator's check of the directory connection, stage by stage:
  // TCP, TLS or StartTLS with the certificate verified, the service
  // account's bind, and the configured base and group objects. Every
  // problem is a step of the report, which ends at the first error; no
  // user is signed in or searched for.
  diagnostics::Report Diagnose(const base::Context& ctx) const;

 private:
  Domain() = default;
  base::Result<Identity> Resolve(ldap::Conn& conn, const std::string& filter_clause, std::string_view expected) const;
  base::Result<Identity> DirectoryIdentity(const base::Context& ctx, const std::string& filter_clause) const;

  Config config_;
  ldap::Endpoint endpoint_;
  net::TLSClientConfig tls_;
  std::string directory_password_;
  DomainOptions options_;
};

// Reads the domain configuration file and builds the client.
base::Result<std::unique_ptr<Domain>> Load(const std::string& path, DomainOptions options = {});

}  // namespace zivudez::auth
