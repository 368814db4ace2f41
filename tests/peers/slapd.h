// A private OpenLDAP server for tests: its own temporary directory, a free
// port on 127.0.0.1 for ldap:// (and one for ldaps:// when it has TLS), and
// one empty suffix with a root account. It shows what a domain controller
// fixture cannot: a certificate from an authority the client does not
// trust, a certificate for another name, and a server without StartTLS.
// Stopped by process id when the object goes.
#pragma once

#include <memory>
#include <string>

#include "platform/base/result.h"
#include "tests/peers/clamd.h"
#include "tests/peers/tls_ca.h"

namespace zivudez::peers {

struct SlapdOptions {
  // Serve TLS (ldaps:// and StartTLS) with a certificate for `tls_name`
  // and 127.0.0.1 issued by a CA of the fixture's own; without it StartTLS
  // is refused.
  bool tls = true;
  std::string tls_name = "ldap.zivudez.test";
};

class Slapd {
 public:
  static base::Result<std::unique_ptr<Slapd>> Start(const SlapdOptions& options = {});
  ~Slapd();

  const std::string& ldap_port() const { return ldap_port_; }
  const std::string& ldaps_port() const { return ldaps_port_; }  // "" without TLS
  const std::string& ca_file() const { return ca_file_; }        // the CA that issued the certificate
  std::string suffix() const { return "dc=zivudez,dc=test"; }
  std::string root_dn() const { return "cn=admin,dc=zivudez,dc=test"; }
  const std::string& root_password() const { return root_password_; }

 private:
  Slapd() = default;
  TempDir dir_;
  std::unique_ptr<Daemon> daemon_;
  std::string ldap_port_, ldaps_port_, ca_file_;
  std::string root_password_ = "Zv-slapd-Pass-3";
};

}  // namespace zivudez::peers

// Sets `out` (a std::unique_ptr<zivudez::peers::Slapd>) to a started
// server; when slapd cannot run, fails the test under CI=true and skips it
// with the reason otherwise.
#define ZV_REQUIRE_SLAPD(out, ...)                                                      \
  do {                                                                                  \
    ZV_REQUIRE_PROGRAM("slapd");                                                        \
    auto zv_slapd_ = ::zivudez::peers::Slapd::Start(__VA_ARGS__);                        \
    ASSERT_TRUE(zv_slapd_) << zv_slapd_.error().message();                              \
    (out) = std::move(*zv_slapd_);                                                      \
  } while (0)
