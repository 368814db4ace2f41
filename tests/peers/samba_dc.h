// A private Active Directory domain controller for tests: Samba provisioned
// in a temporary directory, serving LDAP (389, StartTLS; 636, LDAPS) and
// Kerberos (88) with a certificate from a test CA. Its ports are fixed, so
// it runs in a network namespace of its own; a test thread enters the
// namespace (Enter()) to reach it on 127.0.0.1 under the host name
// `host()` (resolve that name to address() in the test's resolver).
//
// Provisioning takes seconds: it is done once per build (build/peer-cache)
// and each controller starts from a copy; tests share one controller per
// test process through Shared(), stopped when the process ends. Its directory holds
// fixed users and nested groups (the table in samba_dc.cpp), one group
// with a Cyrillic name; tests add what else they need with SambaTool.
//   zivudez-users (allowed)  <- Печать <- print-staff <- erin
//                            <- Печать <- alice
//                            <- bob, carol (disabled), svc,
//                               foreign (principal foreign@other.lan)
//   zivudez-admins           <- print-admins <- alice
//   dave                        (in no group)
// Stopping ends samba and every process left in the namespace.
#pragma once

#include <unistd.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "tests/peers/smbd.h"
#include "tests/peers/tls_ca.h"

namespace zivudez::peers {

struct DCUser {
  std::string name;      // sAMAccountName
  std::string password;  // "" for none
  std::string upn;       // userPrincipalName
  std::string mail;      // "" for none
  std::string dn;
};

class SambaDC {
 public:
  // Provisions, fills and starts a controller in a new namespace.
  static base::Result<std::unique_ptr<SambaDC>> Start();
  // One controller for the whole test process, started on first use.
  static base::Result<SambaDC*> Shared();
  ~SambaDC();
  // Stops samba and everything in the namespace, and deletes it.
  void Stop();

  std::string realm() const { return "ZIVTEST.LAN"; }
  std::string domain() const { return "zivtest.lan"; }
  std::string netbios() const { return "ZIVTEST"; }
  std::string host() const { return "dc1.zivtest.lan"; }  // the certificate's name
  std::string address() const { return "127.0.0.1"; }     // inside the namespace
  std::string base_dn() const { return "DC=zivtest,DC=lan"; }
  // "CN=<name>,CN=Users,DC=zivtest,DC=lan"
  std::string GroupDN(const std::string& name) const { return "CN=" + name + ",CN=Users," + base_dn(); }
  const std::string& ca_file() const { return ca_file_; }
  const std::string& admin_password() const { return admin_password_; }
  const std::string& smb_conf() const { return smb_conf_; }
  const std::string& dir() const { return dir_.path(); }
  const NetNamespace& ns() const { return *ns_; }

  // The users the controller was filled with, by sAMAccountName; aborts
  // the test through an empty record when there is no such user.
  const DCUser& User(const std::string& name) const;

  // While it lives, the calling thread is inside the controller's namespace.
  base::Result<std::unique_ptr<NetNamespace::Inside>> Enter() const { return ns_->Enter(); }

  // Runs samba-tool with the arguments, against the running controller's
  // database.
  base::Result<ProgramRun> SambaTool(const std::vector<std::string>& args) const;

  // Adds service accounts, each {name, password, servicePrincipalName},
  // with AES keys only.
  base::Status AddServices(const std::vector<std::array<std::string, 3>>& services) const;

  // Writes the keys of `principal` (an account added by AddServices) as a
  // key table to `file`, readable by its owner alone.
  base::Status ExportKeytab(const std::string& principal, const std::string& file) const;

 private:
  SambaDC() = default;
  TempDir dir_;
  std::unique_ptr<NetNamespace> ns_;
  std::unique_ptr<Daemon> daemon_;
  std::vector<DCUser> users_;
  std::string ca_file_;
  std::string smb_conf_;
  std::string admin_password_ = "Zv-DC-Admin-Pass-9";
};

}  // namespace zivudez::peers

// In a GoogleTest body: sets `out` (a zivudez::peers::SambaDC*) to the
// shared controller; when the machine cannot run one (programs missing,
// not root), fails the test under CI=true and skips it otherwise.
#define ZV_REQUIRE_SAMBA_DC(out)                                                         \
  do {                                                                                   \
    ZV_REQUIRE_PROGRAM("samba-tool");                                                    \
    ZV_REQUIRE_PROGRAM("ip");                                                            \
    ZV_REQUIRE_PROGRAM("samba");                                                         \
    ZV_REQUIRE_PROGRAM("ldapsearch");                                                    \
    ZV_REQUIRE_ROOT("a network namespace");                                              \
    auto zv_dc_ = ::zivudez::peers::SambaDC::Shared();                                   \
    ASSERT_TRUE(zv_dc_) << zv_dc_.error().message();                                     \
    (out) = *zv_dc_;                                                                     \
  } while (0)
