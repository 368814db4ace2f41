#include "internal/auth/config.h"

#include "platform/base/files.h"
#include "platform/base/strings.h"

namespace zivudez::auth {

using base::Error;

base::Status ValidateKerberosConfig(const Config& config) {
  const Error refused =
      Error::New("Kerberos requires matching uppercase realm, HTTP/FQDN SPN, keytab, directory bind DN and password file");
  if (!config.kerberos) return refused;
  const KerberosConfig& k = *config.kerberos;
  std::string upper_domain = config.domain;
  for (char& c : upper_domain)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (k.realm.empty() || k.realm != upper_domain) return refused;
  if (!base::HasPrefix(k.service_principal, "HTTP/")) return refused;
  const std::string_view host = std::string_view(k.service_principal).substr(5);
  if (host != base::ToLower(host)) return refused;
  if (host.find_first_of(std::string_view("/:@ \r\n", 6)) != std::string_view::npos) return refused;
  if (host.find('.') == std::string_view::npos) return refused;
  if (k.keytab_file.empty()) return refused;
  if (k.directory_bind_dn.empty() && config.directory_bind_dn.empty()) return refused;
  if (k.directory_password_file.empty() && config.directory_password_file.empty()) return refused;
  return base::Ok();
}

base::Result<std::string> PrivateFile(const std::string& path, size_t max_size) {
  return base::ReadPrivateFile(path, max_size, "Kerberos secret files must be regular files with mode 0600",
                               "invalid Kerberos secret file size");
}

}  // namespace zivudez::auth
