/*
 * Writes a slapd configuration into a temporary directory, starts slapd on free loopback ports and
 * waits until they answer. With TLS on, a new CA issues the server certificate first, and only the
 * path of the CA file is kept for clients. The configuration is written once, because the ports
 * appear only on the command line and can change between attempts.
 */
#include "tests/peers/slapd.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace zivudez::peers {

using base::Error;

namespace {

constexpr const char* kSlapd = "/usr/sbin/slapd";

bool Accepts(const std::string& port) { return AskPeer("127.0.0.1:" + port, "", ""); }

}  // namespace

base::Result<std::unique_ptr<Slapd>> Slapd::Start(const SlapdOptions& options) {
  std::unique_ptr<Slapd> s(new Slapd());
  const std::string& d = s->dir_.path();
  if (d.empty()) return Error::New("cannot create the server directory");
  // slapd does not create its database directory, so it has to exist before the start.
  std::filesystem::create_directories(d + "/db");
  std::string tls;
  if (options.tls) {
    ZV_ASSIGN(auto ca, TestCA::Create(d, "Zivudez slapd test CA", "slapd"));
    CertSpec spec;
    spec.common_name = options.tls_name;
    spec.dns_names = {options.tls_name};
    spec.ips = {"127.0.0.1"};
    ZV_ASSIGN(IssuedCert cert, ca->Issue("server", spec));
    s->ca_file_ = ca->cert_file();
    tls = "TLSCertificateFile " + cert.cert_file + "\nTLSCertificateKeyFile " + cert.key_file + "\n";
  }
  const std::string conf = d + "/slapd.conf";
  {
    std::ofstream f(conf);
    f << "include /etc/ldap/schema/core.schema\n"
         "modulepath /usr/lib/ldap\n"
         "moduleload back_mdb\n"
         "pidfile " << d << "/slapd.pid\n"
      << tls << "database mdb\n"
      << "suffix \"" << s->suffix() << "\"\n"
      << "rootdn \"" << s->root_dn() << "\"\n"
      << "rootpw " << s->root_password_ << "\n"
      << "directory " << d << "/db\n";
    if (!f.flush()) return Error::New("cannot write " + conf);
  }
  const std::string log = d + "/slapd.out";
  std::string why;
  // Another process can take a free port before slapd binds it, so each of the five attempts picks
  // new ports. A failure to spawn is returned at once; only a server that does not become ready is
  // tried again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    s->ldap_port_ = std::to_string(FreeLoopbackPort());
    std::string urls = "ldap://127.0.0.1:" + s->ldap_port_ + "/";
    if (options.tls) {
      s->ldaps_port_ = std::to_string(FreeLoopbackPort());
      urls += " ldaps://127.0.0.1:" + s->ldaps_port_ + "/";
    }
    // -d keeps slapd in the foreground; level 0 logs nothing but failures.
    s->daemon_ = Daemon::Spawn({kSlapd, "-d", "0", "-h", urls, "-f", conf}, log, &why);
    if (!s->daemon_) return Error::New(why);
    const auto ready = [&] { return Accepts(s->ldap_port_) && (!options.tls || Accepts(s->ldaps_port_)); };
    if (WaitReady(*s->daemon_, ready, std::chrono::seconds(20), log, &why)) return s;
    s->daemon_.reset();
  }
  return Error::New("slapd: " + why);
}

Slapd::~Slapd() {
  if (daemon_) daemon_->Stop();
}

}  // namespace zivudez::peers
