#include "tests/peers/samba_dc.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>

#include "platform/base/json.h"

namespace zivudez::peers {

using base::Error;

namespace {

constexpr const char* kSamba = "/usr/sbin/samba";

Error Failed(const std::string& what, const ProgramRun& run) {
  return Error::New(what + " (status " + std::to_string(run.status) + "): " + run.output);
}

// The directory's fixed content. Groups: zivudez-users (allowed), with
// "Печать" nested inside it and "print-staff" nested inside "Печать";
// zivudez-admins, with print-admins nested inside it.
struct GroupSpec {
  const char* name;
  std::vector<std::string> members;
};
const GroupSpec kGroups[] = {
    {"zivudez-users", {}},
    {"Печать", {}},
    {"print-staff", {}},
    {"zivudez-admins", {}},
    {"print-admins", {}},
    {"zivudez-users", {"Печать", "bob", "carol", "foreign", "svc"}},
    {"Печать", {"print-staff", "alice"}},
    {"print-staff", {"erin"}},
    {"zivudez-admins", {"print-admins"}},
    {"print-admins", {"alice"}},
};

// Reads the order (JSON) on standard input. carol is disabled; foreign
// gets a principal name outside the domain's suffixes (samba-tool would
// refuse to set one).
constexpr const char* kFill = R"py(
import json, sys
import ldb
from samba.auth import system_session
from samba.param import LoadParm
from samba.samdb import SamDB
order = json.load(sys.stdin)
lp = LoadParm()
lp.load(order["conf"])
db = SamDB(url=order["ldb"], session_info=system_session(), lp=lp)
for name, password, mail in order["users"]:
    db.newuser(name, password, mailaddress=mail or None)
for name in order["groups"]:
    db.newgroup(name)
for name, members in order["members"]:
    db.add_remove_group_members(name, members, add_members_operation=True)
db.disable_account("(sAMAccountName=carol)")
m = ldb.Message()
m.dn = ldb.Dn(db, "CN=foreign,CN=Users," + order["base"])
m["userPrincipalName"] = ldb.MessageElement("foreign@other.lan", ldb.FLAG_MOD_REPLACE, "userPrincipalName")
db.modify(m)
)py";

// Service accounts with one SPN each and AES keys only.
constexpr const char* kServices = R"py(
import json, sys
import ldb
from samba.auth import system_session
from samba.param import LoadParm
from samba.samdb import SamDB
o = json.loads(sys.argv[1])
lp = LoadParm()
lp.load(o["conf"])
db = SamDB(url=o["ldb"], session_info=system_session(), lp=lp)
for name, password, spn in o["services"]:
    db.newuser(name, password)
    m = ldb.Message()
    m.dn = ldb.Dn(db, "CN=%s,CN=Users,%s" % (name, o["base"]))
    m["servicePrincipalName"] = ldb.MessageElement(spn, ldb.FLAG_MOD_ADD, "servicePrincipalName")
    m["msDS-SupportedEncryptionTypes"] = ldb.MessageElement("24", ldb.FLAG_MOD_REPLACE, "msDS-SupportedEncryptionTypes")
    db.modify(m)
)py";

// The fixed accounts, with the domain's suffix for principal names.
std::vector<DCUser> FixedUsers(const std::string& domain, const std::string& base_dn) {
  const std::string upn_suffix = "@" + domain;
  const auto dn = [&](const std::string& cn) { return "CN=" + cn + ",CN=Users," + base_dn; };
  return {
      {"alice", "Alice-Pass-1x", "alice" + upn_suffix, "alice.smith@zivtest.lan", dn("alice")},
      {"bob", "Bob-Pass-2x", "bob" + upn_suffix, "bob@zivtest.lan", dn("bob")},
      {"carol", "Carol-Pass-3x", "carol" + upn_suffix, "carol@zivtest.lan", dn("carol")},
      {"dave", "Dave-Pass-4x", "dave" + upn_suffix, "dave@zivtest.lan", dn("dave")},
      {"erin", "Erin-Pass-5x", "erin" + upn_suffix, "", dn("erin")},
      {"foreign", "Foreign-Pass-6x", "foreign@other.lan", "foreign@zivtest.lan", dn("foreign")},
      {"svc", "Svc-Pass-7x", "svc" + upn_suffix, "", dn("svc")},
  };
}

// The controller's own settings for files under `root`: its TLS key,
// certificate and CA at those names under `root`, everything else in
// root/dc.
std::vector<std::string> Options(const std::string& root, const std::string& key, const std::string& cert,
                                 const std::string& ca) {
  const std::string target = root + "/dc";
  return {
      "server services = ldap, kdc",
      "interfaces = lo",
      "bind interfaces only = yes",
      "tls enabled = yes",
      "tls keyfile = " + root + "/" + key,
      "tls certfile = " + root + "/" + cert,
      "tls cafile = " + root + "/" + ca,
      "pid directory = " + target + "/pid",
      "log file = " + target + "/log.%m",
      "ncalrpc dir = " + target + "/ncalrpc",
      "winbindd socket directory = " + target + "/winbindd",
  };
}

// The name of a file below `dir`, relative to it.
base::Result<std::string> Below(const std::string& dir, const std::string& file) {
  if (file.size() <= dir.size() + 1 || file.compare(0, dir.size() + 1, dir + "/") != 0)
    return Error::New(file + " is not inside " + dir);
  return file.substr(dir.size() + 1);
}

// Provisioning and filling a domain is seconds of Samba's Python, the
// same for every controller: it is done once per build, under a lock
// other test processes wait on, into a directory named by everything that
// goes into it (the installed samba included), and every controller
// starts from a copy. Returns the directory; its dc/ is what provisioning
// made, with paths under the directory.
base::Result<std::string> Provisioned(const SambaDC& dc, const std::vector<DCUser>& users, const std::string& key,
                                      const std::string& cert, const std::string& ca) {
  struct stat samba{};
  if (::stat(kSamba, &samba) != 0) return Error::New(std::string("no ") + kSamba);
  std::ostringstream recipe;
  recipe << samba.st_size << ' ' << samba.st_mtime << '\n'
         << dc.realm() << ' ' << dc.netbios() << ' ' << dc.host() << ' ' << dc.address() << ' '
         << dc.admin_password() << '\n'
         << key << ' ' << cert << ' ' << ca << '\n'
         << kFill << '\n';
  for (const auto& o : Options("", key, cert, ca)) recipe << o << '\n';
  for (const auto& u : users) recipe << u.name << ' ' << u.password << ' ' << u.upn << ' ' << u.mail << '\n';
  for (const auto& g : kGroups) {
    recipe << g.name;
    for (const auto& m : g.members) recipe << ' ' << m;
    recipe << '\n';
  }
  char name[32];
  std::snprintf(name, sizeof name, "samba-dc-%016zx", std::hash<std::string>{}(recipe.str()));
  const std::string cache = ZIVUDEZ_PEERS_CACHE_DIR;
  const std::string root = cache + "/" + name;
  std::error_code ec;
  std::filesystem::create_directories(cache, ec);
  if (ec) return Error::New("cannot create " + cache + ": " + ec.message());

  const std::string lock_file = root + ".lock";
  const int lock = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) return Error::New("cannot open " + lock_file);
  struct Unlock {
    int fd;
    ~Unlock() { ::close(fd); }  // closing releases the lock
  } unlock{lock};
  if (::flock(lock, LOCK_EX) != 0) return Error::New("cannot lock " + lock_file);
  const std::string ready = root + "/ready";
  if (::access(ready.c_str(), F_OK) == 0) return root;

  // A process that died half-way left an incomplete directory.
  std::filesystem::remove_all(root, ec);
  const std::string target = root + "/dc";
  std::vector<std::string> provision = {"samba-tool", "domain", "provision", "--targetdir=" + target,
                                        "--realm=" + dc.realm(), "--domain=" + dc.netbios(), "--server-role=dc",
                                        "--dns-backend=NONE", "--adminpass=" + dc.admin_password(),
                                        "--host-name=dc1", "--host-ip=" + dc.address()};
  for (const auto& o : Options(root, key, cert, ca)) provision.push_back("--option=" + o);
  ZV_ASSIGN(ProgramRun provisioned, RunProgram(provision, "", std::chrono::seconds(600)));
  if (provisioned.status != 0) return Failed("samba-tool domain provision", provisioned);

  // Accounts, groups, memberships and the two odd accounts, in one run of
  // Samba's own Python library (what samba-tool drives; one run instead of
  // twenty keeps the fixture's start to a few seconds).
  base::Json order = {{"conf", target + "/etc/smb.conf"},
                      {"ldb", target + "/private/sam.ldb"},
                      {"base", dc.base_dn()}};
  order["users"] = base::Json::array();
  for (const auto& u : users) order["users"].push_back({u.name, u.password, u.mail});
  order["groups"] = base::Json::array();
  order["members"] = base::Json::array();
  for (const auto& g : kGroups) {
    if (g.members.empty()) {
      order["groups"].push_back(g.name);
    } else {
      order["members"].push_back({g.name, g.members});
    }
  }
  ZV_ASSIGN(ProgramRun filled, RunProgram({"/usr/bin/python3", "-c", kFill}, order.dump(), std::chrono::seconds(600)));
  if (filled.status != 0) return Failed("filling the directory", filled);
  if (!std::ofstream(ready)) return Error::New("cannot write " + ready);
  return root;
}

}  // namespace

base::Result<std::unique_ptr<SambaDC>> SambaDC::Start() {
  std::unique_ptr<SambaDC> dc(new SambaDC());
  const std::string& d = dc->dir_.path();
  if (d.empty()) return Error::New("cannot create the controller directory");

  ZV_ASSIGN(auto ca, TestCA::Create(d, "Zivudez DC test CA", "dc"));
  CertSpec spec;
  spec.common_name = dc->host();
  spec.dns_names = {dc->host(), dc->domain()};
  spec.ips = {dc->address()};
  ZV_ASSIGN(IssuedCert cert, ca->Issue("dc1", spec));
  ::chmod(cert.key_file.c_str(), 0600);
  dc->ca_file_ = ca->cert_file();
  dc->users_ = FixedUsers(dc->domain(), dc->base_dn());

  // A copy of the provisioned directory, its paths moved under this one.
  ZV_ASSIGN(std::string key_name, Below(d, cert.key_file));
  ZV_ASSIGN(std::string cert_name, Below(d, cert.cert_file));
  ZV_ASSIGN(std::string ca_name, Below(d, dc->ca_file_));
  ZV_ASSIGN(std::string root, Provisioned(*dc, dc->users_, key_name, cert_name, ca_name));
  const std::string target = d + "/dc";
  ZV_ASSIGN(ProgramRun copied, RunProgram({"cp", "-a", root + "/dc", target}, "", std::chrono::seconds(300)));
  if (copied.status != 0) return Failed("copying the provisioned directory", copied);
  dc->smb_conf_ = target + "/etc/smb.conf";
  std::string conf;
  {
    std::ifstream in(dc->smb_conf_, std::ios::binary);
    if (!in) return Error::New("cannot read " + dc->smb_conf_);
    conf.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const std::string from = root + "/", to = d + "/";
  for (size_t at = conf.find(from); at != std::string::npos; at = conf.find(from, at + to.size()))
    conf.replace(at, from.size(), to);
  if (!(std::ofstream(dc->smb_conf_, std::ios::binary | std::ios::trunc) << conf))
    return Error::New("cannot write " + dc->smb_conf_);
  std::filesystem::create_directories(target + "/pid");

  // Start it inside its namespace and wait for LDAP, LDAPS and Kerberos.
  ZV_ASSIGN(dc->ns_, NetNamespace::Create());
  ZV_ASSIGN(std::unique_ptr<NetNamespace::Inside> inside, dc->ns_->Enter());
  const std::string log = d + "/samba.out";
  std::string why;
  dc->daemon_ = Daemon::Spawn({kSamba, "-F", "--no-process-group", "-s", dc->smb_conf_, "--debug-stdout", "-d1"}, log, &why);
  if (!dc->daemon_) return Error::New(why);
  const auto ready = [] {
    return AskPeer("127.0.0.1:389", "", "") && AskPeer("127.0.0.1:636", "", "") && AskPeer("127.0.0.1:88", "", "");
  };
  if (!WaitReady(*dc->daemon_, ready, std::chrono::seconds(300), log, &why)) return Error::New("samba: " + why);
  // The ports are open before the directory answers: on a loaded machine
  // the first lookups after them outlasted the daemon's 8 s. The
  // controller is ready once it answers a read of its root entry.
  const auto answers = [] {
    auto run = RunProgram({"ldapsearch", "-x", "-LLL", "-H", "ldap://127.0.0.1", "-l", "10", "-b", "", "-s", "base",
                           "namingContexts"},
                          "", std::chrono::seconds(20));
    return run && run->status == 0 && run->output.find("namingContexts") != std::string::npos;
  };
  if (!WaitReady(*dc->daemon_, answers, std::chrono::seconds(300), log, &why)) return Error::New("samba: " + why);
  return dc;
}

base::Result<SambaDC*> SambaDC::Shared() {
  static std::mutex mu;
  static std::unique_ptr<SambaDC> shared;
  static std::string failure;
  std::lock_guard lock(mu);
  if (!shared && failure.empty()) {
    auto started = Start();
    if (started) {
      shared = std::move(*started);
    } else {
      failure = started.error().message();
    }
  }
  if (!shared) return Error::New(failure);
  return shared.get();
}

SambaDC::~SambaDC() { Stop(); }

void SambaDC::Stop() {
  if (daemon_) daemon_->Stop();
  daemon_.reset();
  ns_.reset();  // ends whatever is still inside, then deletes the namespace
}

const DCUser& SambaDC::User(const std::string& name) const {
  static const DCUser none;
  for (const auto& u : users_)
    if (u.name == name) return u;
  ADD_FAILURE() << "no user " << name << " in the test controller";
  return none;
}

base::Result<ProgramRun> SambaDC::SambaTool(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"samba-tool"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.insert(argv.end(), {"-s", smb_conf_, "-H", dir_.path() + "/dc/private/sam.ldb"});
  return RunProgram(argv, "", std::chrono::seconds(300));
}

base::Status SambaDC::AddServices(const std::vector<std::array<std::string, 3>>& services) const {
  base::Json order = {{"conf", smb_conf_}, {"ldb", dir_.path() + "/dc/private/sam.ldb"}, {"base", base_dn()}};
  order["services"] = base::Json::array();
  for (const auto& service : services) order["services"].push_back({service[0], service[1], service[2]});
  ZV_ASSIGN(ProgramRun added,
            RunProgram({"/usr/bin/python3", "-c", kServices, order.dump()}, "", std::chrono::seconds(300)));
  if (added.status != 0) return base::Error::New("service accounts: " + added.output);
  return base::Ok();
}

base::Status SambaDC::ExportKeytab(const std::string& principal, const std::string& file) const {
  ZV_ASSIGN(ProgramRun exported,
            RunProgram({"samba-tool", "domain", "exportkeytab", file, "--principal=" + principal, "-s", smb_conf_}, "",
                       std::chrono::seconds(300)));
  if (exported.status != 0) return base::Error::New("exportkeytab: " + exported.output);
  if (::chmod(file.c_str(), 0600) != 0) return base::Error::New("chmod " + file);
  return base::Ok();
}

}  // namespace zivudez::peers
