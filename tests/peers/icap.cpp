/*
 * Runs c-icap as a child process with a generated configuration, its virus_scan service backed by
 * the caller's clamd. Start first checks that the program and modules exist, then makes a
 * directory, a test CA and a server certificate, and only then tries to launch the daemon on two
 * free ports. Each failure returns nullptr with the reason in *why. The addresses and CA path
 * stored along the way are what a test hands to its ICAP client.
 */
#include "tests/peers/icap.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace zivudez::peers {
namespace {

constexpr const char* kCICAP = "/usr/bin/c-icap";

// Where Debian keeps the c-icap modules and services.
std::string ModulesDir() {
  // A directory counts only if it holds a readable virus_scan.so; the clamd_mod.so beside it is
  // checked by Start.
  for (const char* dir : {"/usr/lib/x86_64-linux-gnu/c_icap", "/usr/lib/aarch64-linux-gnu/c_icap", "/usr/lib/c_icap"}) {
    if (::access((std::string(dir) + "/virus_scan.so").c_str(), R_OK) == 0) return dir;
  }
  return "";
}

}  // namespace

std::unique_ptr<ICAPServer> ICAPServer::Start(const Clamd& clamd, std::string* why) {
  if (::access(kCICAP, X_OK) != 0) {
    *why = std::string(kCICAP) + " is not installed (Debian package c-icap)";
    return nullptr;
  }
  const std::string modules = ModulesDir();
  if (modules.empty() || ::access((modules + "/clamd_mod.so").c_str(), R_OK) != 0) {
    *why = "the virus_scan service or its clamd_mod engine is missing (Debian package libc-icap-mod-virus-scan)";
    return nullptr;
  }
  std::unique_ptr<ICAPServer> s(new ICAPServer());
  s->dir_ = PassableTempDir(why);
  if (!s->dir_) return nullptr;
  const std::string dir = s->dir_->path();

  auto ca = TestCA::Create(dir, "Zivudez ICAP test CA", "icap");
  if (!ca) {
    *why = "test CA: " + ca.error().message();
    return nullptr;
  }
  // Clients compare the certificate with the host they dialled, so it names both localhost, used
  // in tls_address_, and 127.0.0.1.
  CertSpec spec;
  spec.common_name = "localhost";
  spec.dns_names = {"localhost"};
  spec.ips = {"127.0.0.1"};
  auto cert = (*ca)->Issue("icap-server", spec);
  if (!cert) {
    *why = "server certificate: " + cert.error().message();
    return nullptr;
  }
  s->ca_file_ = (*ca)->cert_file();

  // As root, c-icap drops to nobody after reading its configuration: the
  // directory for its pid file, control socket, logs and temporary files
  // belongs to that account.
  const std::string run = dir + "/run";
  if (::mkdir(run.c_str(), 0700) != 0) {
    *why = "cannot make " + run;
    return nullptr;
  }
  // Stays empty when not root: c-icap then keeps the account of the test, which already owns the
  // run directory.
  std::string user_lines;
  if (::geteuid() == 0) {
    const passwd* pw = ::getpwnam("nobody");
    if (pw == nullptr || ::chown(run.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
      *why = "running as root without a nobody account to run c-icap as";
      return nullptr;
    }
    const group* gr = ::getgrgid(pw->pw_gid);
    user_lines = "User nobody\nGroup " + std::string(gr != nullptr ? gr->gr_name : "nogroup") + "\n";
  }

  const std::string out = dir + "/c-icap.out";
  // A port found free can be taken by another process before c-icap binds it, so each attempt
  // picks two new ports and rewrites the configuration.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::string port = std::to_string(FreeLoopbackPort());
    const std::string tls_port = std::to_string(FreeLoopbackPort());
    s->address_ = "127.0.0.1:" + port;
    s->tls_address_ = "localhost:" + tls_port;
    std::ofstream conf(dir + "/c-icap.conf", std::ios::trunc);
    conf << "PidFile " << run << "/c-icap.pid\n"
         << "CommandsSocket " << run << "/c-icap.ctl\n"
         << "Timeout 30\nStartServers 1\nMaxServers 1\nMinSpareThreads 4\nMaxSpareThreads 16\n"
         << "ThreadsPerChild 16\nMaxRequestsPerChild 0\n"
         << "Port 127.0.0.1:" << port << "\n"
         << "TlsPort 127.0.0.1:" << tls_port << " cert=" << cert->cert_file << " key=" << cert->key_file << "\n"
         << user_lines << "TmpDir " << run << "\n"
         << "ServerLog " << run << "/server.log\n"
         << "AccessLog " << run << "/access.log\n"
         << "DebugLevel 1\n"
         << "ModulesDir " << modules << "\nServicesDir " << modules << "\n"
         << "TemplateDir /usr/share/c_icap/templates/\n"
         << "LoadMagicFile /etc/c-icap/c-icap.magic\n"
         << "Module common clamd_mod.so\n"
         << "clamd_mod.ClamdSocket " << clamd.socket_path() << "\n"
         << "Service antivirus_module virus_scan.so\n"
         << "ServiceAlias " << kService << " virus_scan?allow204=on&sizelimit=off&mode=simple\n"
         << "virus_scan.ScanFileTypes TEXT DATA EXECUTABLE ARCHIVE DOCUMENT GRAPHICS\n"
         << "virus_scan.DefaultEngine clamd\n"
         << "virus_scan.MaxObjectSize 50M\n";
    // Closing flushes the buffered text, so the check that follows also sees a failed write, such
    // as one on a full disk.
    conf.close();
    if (!conf) {
      *why = "cannot write c-icap.conf";
      return nullptr;
    }
    // With -N c-icap stays in the foreground, so the process started here is the server itself and
    // not a parent that exits. If it cannot be started, another port would not help, so there is
    // no retry.
    s->daemon_ = Daemon::Spawn({kCICAP, "-N", "-f", dir + "/c-icap.conf"}, out, why);
    if (!s->daemon_) return nullptr;
    const std::string options = "OPTIONS icap://" + s->address_ + "/" + kService + " ICAP/1.0\r\nHost: " +
                                s->address_ + "\r\n\r\n";
    const std::string address = s->address_;
    // The probe dials the numeric address the port is bound to, so it does not depend on how
    // localhost resolves.
    const std::string tls_probe = "127.0.0.1:" + tls_port;
    // The TLS port counts as up once it accepts a connection; the plain
    // port must answer OPTIONS for the service.
    const auto answers = [&] {
      return AskPeer(address, options, "ICAP/1.0 200 ") && AskPeer(tls_probe, "", "");
    };
    if (WaitReady(*s->daemon_, answers, std::chrono::seconds(60), out, why)) return s;
    // The failed server has to end before the next attempt, which uses the same pid file, control
    // socket and configuration path.
    s->daemon_.reset();
    *why += LogTail(run + "/server.log");
  }
  return nullptr;
}

// Ends the server while dir_, which holds its configuration and run directory, still exists.
ICAPServer::~ICAPServer() { daemon_.reset(); }

}  // namespace zivudez::peers
