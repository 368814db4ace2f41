// What the single sign-on tests share: the settings of the zivtest.lan test
// domain and a certificate for its print server's name.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <string>

#include "internal/auth/config.h"
#include "platform/base/result.h"
#include "tests/peers/tls_ca.h"

namespace zivudez::auth::testing {

inline constexpr char kPrintHost[] = "print.zivtest.lan";

// The zivtest.lan domain over LDAPS, with its service account's password
// written to <dir>/svc.pass; with a `keytab`, single sign-on as
// HTTP/print.zivtest.lan by that key table.
inline Config TestDomainConfig(const std::string& dir, const std::string& keytab) {
  const std::string password_file = dir + "/svc.pass";
  std::ofstream(password_file) << "Svc-Pass-1\n";
  ::chmod(password_file.c_str(), 0600);
  Config c;
  c.url = "ldaps://dc1.zivtest.lan";
  c.domain = "zivtest.lan";
  c.base_dn = "DC=zivtest,DC=lan";
  c.allowed_group_dn = "CN=zivudez-users,CN=Users,DC=zivtest,DC=lan";
  c.directory_bind_dn = "CN=svc,CN=Users,DC=zivtest,DC=lan";
  c.directory_password_file = password_file;
  if (!keytab.empty()) c.kerberos = KerberosConfig{"ZIVTEST.LAN", "HTTP/print.zivtest.lan", keytab, "", "", false};
  return c;
}

// A new CA in `dir` named `ca_name` and its certificate <dir>/print.crt for
// print.zivtest.lan.
inline base::Result<peers::CAAndCert> PrintServerCert(const std::string& dir, const std::string& ca_name) {
  return peers::NewCAAndCert(dir, ca_name, "print", peers::CertFor(kPrintHost, {kPrintHost}));
}

}  // namespace zivudez::auth::testing
