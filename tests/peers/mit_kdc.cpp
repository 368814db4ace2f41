/*
 * Sets up a KDC from nothing: two configuration files, one database per realm made by kdb5_util,
 * then one krb5kdc process, awaited until it answers on its port. The databases have to exist
 * before the KDC starts, because it opens them at start. Later administration goes through
 * kadmin.local, which works on the same database files, so no admin server is needed. Server-side
 * programs find their files through Env(), while Kinit takes a client configuration such as the
 * one ClientConfig writes.
 */
#include "tests/peers/mit_kdc.h"

#include <filesystem>
#include <fstream>

namespace zivudez::peers {

using base::Error;

namespace {

Error Failed(const std::string& what, const ProgramRun& run) {
  return Error::New(what + " (status " + std::to_string(run.status) + "): " + run.output);
}

// One krb5kdc process serves all the realms, so each entry names the same address. Both the KDC's
// own krb5.conf and the client ones are built from this text.
std::string RealmsSection(const std::vector<std::string>& realms, int port) {
  std::string out = "[realms]\n";
  for (const auto& r : realms) {
    out += " " + r + " = {\n  kdc = 127.0.0.1:" + std::to_string(port) + "\n }\n";
  }
  return out;
}

}  // namespace

// The result is the start of an argv: env sets the variables for the child alone, so the test
// process keeps its own environment and several KDCs can run side by side.
std::vector<std::string> MitKDC::Env() const {
  return {"/usr/bin/env", "KRB5_CONFIG=" + dir_.File("krb5.conf"), "KRB5_KDC_PROFILE=" + dir_.File("kdc.conf")};
}

base::Result<std::unique_ptr<MitKDC>> MitKDC::Start(const std::vector<std::string>& realms) {
  std::unique_ptr<MitKDC> kdc(new MitKDC());
  const std::string& d = kdc->dir_.path();
  // An empty realm list is refused here because realms[0] becomes the default realm below.
  if (d.empty() || realms.empty()) return Error::New("cannot create the KDC directory");
  kdc->realms_ = realms;
  kdc->port_ = FreeLoopbackPort();
  const std::string port = std::to_string(kdc->port_);

  // The stream is a temporary, closed at the end of the statement, so the file is complete before
  // a program reads it.
  std::ofstream(d + "/krb5.conf") << "[libdefaults]\n default_realm = " << realms[0]
                                  << "\n dns_lookup_kdc = false\n dns_lookup_realm = false\n"
                                  << RealmsSection(realms, kdc->port_);
  // kdc_listen is the UDP side and kdc_tcp_listen the TCP side; clients have a single kdc entry,
  // so both use one port.
  std::string conf = "[kdcdefaults]\n kdc_listen = 127.0.0.1:" + port + "\n kdc_tcp_listen = 127.0.0.1:" + port +
                     "\n[realms]\n";
  // The database and stash files have the same names in each realm, hence a directory for each.
  for (const auto& r : realms) {
    std::filesystem::create_directories(d + "/" + r);
    conf += " " + r + " = {\n  database_name = " + d + "/" + r + "/principal\n  key_stash_file = " + d + "/" + r +
            "/stash\n  acl_file = " + d + "/kadm5.acl\n  master_key_type = aes256-cts-hmac-sha1-96\n" +
            "  supported_enctypes = aes256-cts-hmac-sha1-96:normal aes128-cts-hmac-sha1-96:normal\n }\n";
  }
  conf += "[logging]\n kdc = FILE:" + d + "/kdc.log\n";
  std::ofstream(d + "/kdc.conf") << conf;
  std::ofstream(d + "/kadm5.acl") << "";

  for (const auto& r : realms) {
    std::vector<std::string> argv = kdc->Env();
    // -s stashes the master key in the file kdc.conf names, which lets krb5kdc and kadmin.local
    // open the database without asking for it.
    argv.insert(argv.end(), {"/usr/sbin/kdb5_util", "create", "-r", r, "-s", "-P", "Zv-KDC-Master-1"});
    ZV_ASSIGN(ProgramRun created, RunProgram(argv, "", std::chrono::seconds(60)));
    if (created.status != 0) return Failed("kdb5_util create", created);
  }
  std::vector<std::string> argv = kdc->Env();
  // With -n the KDC stays in the foreground, and env replaces itself by it, so the process that
  // Daemon stops is the KDC.
  argv.insert(argv.end(), {"/usr/sbin/krb5kdc", "-n"});
  for (const auto& r : realms) argv.insert(argv.end(), {"-r", r});
  std::string why;
  kdc->daemon_ = Daemon::Spawn(argv, d + "/krb5kdc.out", &why);
  if (!kdc->daemon_) return Error::New(why);
  const std::string where = "127.0.0.1:" + port;
  if (!WaitReady(*kdc->daemon_, [&] { return AskPeer(where, "", ""); }, std::chrono::seconds(30), d + "/kdc.log", &why))
    return Error::New("krb5kdc: " + why);
  return kdc;
}

MitKDC::~MitKDC() {
  if (daemon_) daemon_->Stop();
}

// The query is one argument that no shell sees; kadmin.local splits it into words itself.
base::Result<ProgramRun> MitKDC::Admin(const std::string& realm, const std::string& query) const {
  std::vector<std::string> argv = Env();
  argv.insert(argv.end(), {"/usr/sbin/kadmin.local", "-r", realm, "-q", query});
  ZV_ASSIGN(ProgramRun run, RunProgram(argv, "", std::chrono::seconds(60)));
  // kadmin.local ends with status 0 when a query fails; its complaints
  // say what failed "while" doing what.
  if (run.status != 0 || run.output.find(" while ") != std::string::npos) {
    return Failed("kadmin.local " + query, run);
  }
  return run;
}

namespace {
std::string RealmOf(const std::string& principal) { return principal.substr(principal.rfind('@') + 1); }
}  // namespace

base::Status MitKDC::AddPrincipal(const std::string& principal, const std::string& password) const {
  const std::string query =
      password.empty() ? "addprinc -randkey " + principal : "addprinc -pw " + password + " " + principal;
  ZV_TRY(Admin(RealmOf(principal), query));
  return base::Ok();
}

base::Result<std::string> MitKDC::ExportKeytab(const std::string& principal) const {
  const std::string path = dir_.File("exported-" + std::to_string(++files_) + ".keytab");
  // Without -norandkey, ktadd would give the principal new random keys, and its password and
  // earlier key tables would stop working.
  ZV_TRY(Admin(RealmOf(principal), "ktadd -k " + path + " -norandkey " + principal));
  return path;
}

std::string MitKDC::ClientConfig(const std::string& default_realm) const {
  const std::string path = dir_.File("client-" + std::to_string(++files_) + ".conf");
  // A udp_preference_limit of 1 makes clients try TCP first for any message above one byte.
  std::ofstream(path) << "[libdefaults]\n default_realm = " << default_realm
                      << "\n dns_lookup_kdc = false\n dns_lookup_realm = false\n dns_canonicalize_hostname = false\n"
                      << " rdns = false\n udp_preference_limit = 1\n"
                      << RealmsSection(realms_, port_);
  return path;
}

base::Status Kinit(const std::string& krb5_config, const std::string& ccache, const std::string& principal,
                   const std::string& password, bool forwardable) {
  std::vector<std::string> argv = {"/usr/bin/env", "KRB5_CONFIG=" + krb5_config, "KRB5CCNAME=" + ccache,
                                   "/usr/bin/kinit"};
  // -F is given explicitly, so a default in the configuration cannot turn a plain ticket into a
  // forwardable one.
  argv.push_back(forwardable ? "-f" : "-F");
  argv.push_back(principal);
  // The password goes in on standard input and stays out of the argument list.
  ZV_ASSIGN(ProgramRun run, RunProgram(argv, password + "\n", std::chrono::seconds(30)));
  if (run.status != 0) return Failed("kinit " + principal, run);
  return base::Ok();
}

}  // namespace zivudez::peers
