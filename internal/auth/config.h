// The domain configuration file: where the directory is, which groups admit
// users and administrators, the optional service account and Kerberos
// section.
#pragma once

#include <optional>
#include <string>

#include "platform/base/json.h"
#include "platform/base/result.h"

namespace zivudez::auth {

struct KerberosConfig {
  std::string realm;
  std::string service_principal;
  std::string keytab_file;
  std::string directory_bind_dn;
  std::string directory_password_file;
  bool require_channel_binding = false;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("realm", self.realm);
    v("service_principal", self.service_principal);
    v("keytab_file", self.keytab_file);
    v("directory_bind_dn", self.directory_bind_dn);
    v("directory_password_file", self.directory_password_file);
    v("require_channel_binding", self.require_channel_binding);
  }
};

struct Config {
  std::string directory_bind_dn;
  std::string directory_password_file;
  std::string url;
  std::string domain;
  std::string netbios;
  std::string base_dn;
  std::string allowed_group_dn;
  std::string admin_group_dn;
  std::string ca_file;
  std::optional<KerberosConfig> kerberos;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("directory_bind_dn", self.directory_bind_dn);
    v("directory_password_file", self.directory_password_file);
    v("url", self.url);
    v("domain", self.domain);
    v("netbios", self.netbios);
    v("base_dn", self.base_dn);
    v("allowed_group_dn", self.allowed_group_dn);
    v("admin_group_dn", self.admin_group_dn, base::kOmitEmpty);
    v("ca_file", self.ca_file, base::kOmitEmpty);
    v("kerberos", self.kerberos, base::kOmitEmpty);
  }
};

// The most of the configuration file that is ever read.
inline constexpr size_t kMaxConfigRead = 16385;
// The largest service password file.
inline constexpr size_t kMaxPasswordFile = 4096;

// The one check of a Kerberos section against its domain, run at load and
// again when the Kerberos acceptor is built.
base::Status ValidateKerberosConfig(const Config& config);

// Reads a secret file: a regular file with no group or other permission
// bits, at most `max_size` bytes.
base::Result<std::string> PrivateFile(const std::string& path, size_t max_size);

}  // namespace zivudez::auth
