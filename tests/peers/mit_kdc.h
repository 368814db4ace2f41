// A private MIT Kerberos KDC for tests: one krb5kdc serving one or more
// realms from databases in a temporary directory, on a free port of
// 127.0.0.1 (TCP and UDP), with its own KRB5_CONFIG and KRB5_KDC_PROFILE.
// Principals are added with kadmin.local. Started in the calling thread's
// network namespace; stopped by process id when the object goes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "tests/peers/clamd.h"
#include "tests/peers/tls_ca.h"

namespace zivudez::peers {

class MitKDC {
 public:
  static base::Result<std::unique_ptr<MitKDC>> Start(const std::vector<std::string>& realms);
  ~MitKDC();

  int port() const { return port_; }
  const std::string& dir() const { return dir_.path(); }

  // Runs one kadmin.local query in `realm`.
  base::Result<ProgramRun> Admin(const std::string& realm, const std::string& query) const;
  // A principal with a password, or with random AES keys when `password`
  // is empty.
  base::Status AddPrincipal(const std::string& principal, const std::string& password) const;
  // Writes the AES keys of `principal` to a new key table file and returns
  // its path.
  base::Result<std::string> ExportKeytab(const std::string& principal) const;
  // A krb5.conf for clients of this KDC with `default_realm`, host names
  // taken as they are (no DNS). Returns its path.
  std::string ClientConfig(const std::string& default_realm) const;

 private:
  MitKDC() = default;
  std::vector<std::string> Env() const;
  TempDir dir_;
  std::vector<std::string> realms_;
  std::unique_ptr<Daemon> daemon_;
  int port_ = 0;
  mutable int files_ = 0;
};

// Obtains a ticket-granting ticket for `principal` with `password` into
// the credential cache `ccache` (a FILE: name), under `krb5_config`;
// `forwardable` asks for a ticket that may be delegated.
base::Status Kinit(const std::string& krb5_config, const std::string& ccache, const std::string& principal,
                   const std::string& password, bool forwardable = false);

}  // namespace zivudez::peers

// In a GoogleTest body: skips (or fails under CI=true) when the MIT KDC
// programs are missing.
#define ZV_REQUIRE_MIT_KDC()                   \
  do {                                         \
    ZV_REQUIRE_PROGRAM("krb5kdc");             \
    ZV_REQUIRE_PROGRAM("kdb5_util");           \
    ZV_REQUIRE_PROGRAM("kadmin.local");        \
    ZV_REQUIRE_PROGRAM("kinit");               \
  } while (0)
