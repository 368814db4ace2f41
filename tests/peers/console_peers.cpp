// Starts one test peer for the console's browser tests, prints its addresses
// as one JSON line on standard output and stops it when standard input
// closes, so that the JavaScript tests reuse the C++ fixtures as they are.
//
//   console_peers ippeveprinter <attributes-file>
//     {"uri":"ipp://127.0.0.1:<port>/ipp/print","port":<port>}
//   console_peers samba-dc <dir>
//     a domain controller in a network namespace of its own, a service
//     account for HTTP/print.example.test with its key table under <dir>,
//     the daemon's domain configuration with that Kerberos section, a client
//     krb5.conf and bob's tickets in a private cache:
//     {"ns":...,"domain_config":...,"krb5_config":...,"ccache":...,
//      "users":{"bob":...,"alice":...}}
//     Programs reach the controller on 127.0.0.1 inside the namespace
//     (`ip netns exec <ns> ...`).
//
// A peer that cannot run here prints {"skip":"<why>"} and exits 0; a usage
// error exits 2.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "platform/base/json.h"
#include "tests/e2e/domain_config.h"
#include "tests/peers/ippeveprinter.h"
#include "tests/peers/mit_kdc.h"
#include "tests/peers/samba_dc.h"

namespace {

// Blocks until standard input reaches its end (the test closed it or ended).
void WaitForEndOfInput() {
  char buf[256];
  while (::read(0, buf, sizeof buf) > 0) {
  }
}

int Skip(const std::string& why) {
  std::cout << zivudez::base::EncodeJSONCompact(zivudez::base::Json{{"skip", why}}) << std::endl;
  return 0;
}

int Fail(const std::string& what) {
  std::cerr << "console_peers: " << what << "\n";
  return 1;
}

// The controller and what the console's single sign-on needs of it.
int SambaDC(const std::string& dir) {
  using zivudez::base::Json;
  namespace peers = zivudez::peers;
  if (::access("/usr/sbin/samba", X_OK) != 0) return Skip("samba is not installed (Debian package samba)");
  if (::geteuid() != 0) return Skip("network namespaces need root");
  auto dc = peers::SambaDC::Start();
  if (!dc) return Fail("domain controller: " + dc.error().message());
  auto inside = (*dc)->Enter();
  if (!inside) return Fail("enter: " + inside.error().message());
  const std::string spn = "HTTP/print.example.test";
  if (auto st = (*dc)->AddServices({{"httpprint", "Http-Print-Pass-1x", spn}}); !st) return Fail(st.error().message());
  ::mkdir((dir + "/keys").c_str(), 0700);
  const std::string keytab = dir + "/keys/http.keytab";
  auto exported = peers::RunProgram(
      {"samba-tool", "domain", "exportkeytab", keytab, "--principal=" + spn, "-s", (*dc)->smb_conf()}, "",
      std::chrono::seconds(60));
  if (!exported || exported->status != 0) {
    return Fail("exportkeytab: " + (exported ? exported->output : exported.error().message()));
  }
  ::chmod(keytab.c_str(), 0600);
  Json kerberos = {{"realm", (*dc)->realm()}, {"service_principal", spn}, {"keytab_file", keytab},
                   {"require_channel_binding", false}};
  const std::string config = zivudez::e2e::WriteDomainConfig(**dc, dir, kerberos);
  const std::string krb5 = dir + "/krb5.conf";
  std::ofstream(krb5) << "[libdefaults]\n default_realm = ZIVTEST.LAN\n dns_lookup_kdc = false\n"
                      << " dns_lookup_realm = false\n dns_canonicalize_hostname = false\n rdns = false\n"
                      << " udp_preference_limit = 1\n[realms]\n ZIVTEST.LAN = {\n  kdc = 127.0.0.1:88\n }\n"
                      << "[domain_realm]\n .example.test = ZIVTEST.LAN\n print.example.test = ZIVTEST.LAN\n";
  const std::string ccache = "FILE:" + dir + "/bob.cc";
  if (auto st = peers::Kinit(krb5, ccache, "bob@ZIVTEST.LAN", (*dc)->User("bob").password); !st) {
    return Fail("kinit: " + st.error().message());
  }
  Json users = {{"bob", (*dc)->User("bob").password}, {"alice", (*dc)->User("alice").password}};
  std::cout << zivudez::base::EncodeJSONCompact(Json{{"ns", (*dc)->ns().name()},
                                                     {"domain_config", config},
                                                     {"krb5_config", krb5},
                                                     {"ccache", ccache},
                                                     {"users", users}})
            << std::endl;
  WaitForEndOfInput();
  return 0;
}


}  // namespace

int main(int argc, char** argv) {
  using zivudez::base::Json;
  std::string kind = argc > 1 ? argv[1] : "";
  if (kind == "ippeveprinter" && argc == 3) {
    zivudez::peers::IppEveOptions options;
    options.attributes_file = argv[2];
    std::string why;
    std::unique_ptr<zivudez::peers::IppEvePrinter> printer = zivudez::peers::IppEvePrinter::Start(&why, options);
    if (!printer) return Skip(why);
    std::cout << zivudez::base::EncodeJSONCompact(Json{{"uri", printer->Uri()}, {"port", printer->port()}})
              << std::endl;
    WaitForEndOfInput();
    return 0;
  }
  if (kind == "samba-dc" && argc == 3) return SambaDC(argv[2]);
  std::cerr << "usage: console_peers ippeveprinter <attributes-file> | samba-dc <dir>\n";
  return 2;
}
