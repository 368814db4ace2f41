// The daemon's domain configuration for a test domain controller: the
// controller's users, groups and CA, and its service account's password in
// a private file beside the configuration.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <string>

#include "platform/base/json.h"
#include "tests/peers/samba_dc.h"

namespace zivudez::e2e {

// Writes `dir`/domain.json, with `kerberos` as its Kerberos section unless
// null, and returns its path. With `url`, the directory is there instead of
// on the controller.
inline std::string WriteDomainConfig(const peers::SambaDC& dc, const std::string& dir,
                                     const base::Json& kerberos = nullptr, const std::string& url = "") {
  const std::string password = dir + "/svc.pass";
  std::ofstream(password) << dc.User("svc").password << "\n";
  ::chmod(password.c_str(), 0600);
  base::Json config = base::Json::object();
  config["url"] = url.empty() ? "ldaps://" + dc.address() : url;
  config["domain"] = dc.domain();
  config["netbios"] = dc.netbios();
  config["base_dn"] = dc.base_dn();
  config["allowed_group_dn"] = dc.GroupDN("zivudez-users");
  config["admin_group_dn"] = dc.GroupDN("zivudez-admins");
  config["ca_file"] = dc.ca_file();
  config["directory_bind_dn"] = dc.User("svc").dn;
  config["directory_password_file"] = password;
  if (!kerberos.is_null()) config["kerberos"] = kerberos;
  std::ofstream(dir + "/domain.json") << base::EncodeJSON(config);
  return dir + "/domain.json";
}

}  // namespace zivudez::e2e
