#include "tests/peers/smbd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/base/files.h"

namespace zivudez::peers {

using base::Error;

namespace {

Error Fail(const std::string& what, const ProgramRun& run) {
  return Error::New(what + " (status " + std::to_string(run.status) + "): " + run.output);
}

base::Status Ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  ZV_ASSIGN(ProgramRun run, RunProgram(argv, "", std::chrono::seconds(10)));
  if (run.status != 0) return Fail("ip " + args.at(0) + " " + args.at(1), run);
  return base::Ok();
}

bool Accepts445() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(445);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// Namespaces left by test processes that died before their destructors.
void RemoveStale() {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/run/netns", ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("zivudez-", 0) != 0) continue;
    const pid_t pid = static_cast<pid_t>(std::atoi(name.c_str() + 8));
    if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) (void)Ip({"netns", "delete", name});
  }
}

}  // namespace

base::Result<std::unique_ptr<NetNamespace>> NetNamespace::Create() {
  static std::atomic<int> counter{0};
  RemoveStale();
  std::unique_ptr<NetNamespace> ns(new NetNamespace());
  ns->name_ = "zivudez-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  ZV_TRY(Ip({"netns", "add", ns->name_}));
  ZV_TRY(Ip({"-n", ns->name_, "link", "set", "lo", "up"}));
  return ns;
}

NetNamespace::~NetNamespace() {
  if (!name_.empty()) (void)Ip({"netns", "delete", name_});
}

base::Result<std::unique_ptr<NetNamespace::Inside>> NetNamespace::Enter() const {
  const int home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (home < 0) return base::SysError("open", "/proc/thread-self/ns/net", errno);
  const std::string path = "/run/netns/" + name_;
  const int target = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (target < 0 || ::setns(target, CLONE_NEWNET) != 0) {
    Error err = base::SysError("enter", path, errno);
    if (target >= 0) ::close(target);
    ::close(home);
    return err;
  }
  ::close(target);
  return std::unique_ptr<Inside>(new Inside(home));
}

NetNamespace::Inside::~Inside() {
  (void)::setns(home_, CLONE_NEWNET);
  ::close(home_);
}

base::Result<std::unique_ptr<Smbd>> Smbd::Start(const NetNamespace& ns, const SmbdOptions& options) {
  std::unique_ptr<Smbd> s(new Smbd());
  const std::string& d = s->dir_.path();
  if (d.empty()) return Error::New("cannot create the server directory");
  for (const char* sub : {"state", "lock", "cache", "pid", "private", "winbindd", "out"})
    std::filesystem::create_directories(d + "/" + sub);
  std::filesystem::create_directories(d + "/spool");
  std::filesystem::permissions(d + "/spool", std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
  const passwd* pw = ::getpwuid(::geteuid());
  if (!pw) return Error::New("the test user has no account");
  s->user_ = pw->pw_name;

  const std::string conf = d + "/smb.conf";
  {
    std::ofstream f(conf);
    f << "[global]\n"
         "  server role = standalone server\n"
         "  security = user\n"
         "  map to guest = never\n"
         "  passdb backend = tdbsam:" << d << "/private/passdb.tdb\n"
      << "  private dir = " << d << "/private\n"
      << "  state directory = " << d << "/state\n"
      << "  lock directory = " << d << "/lock\n"
      << "  cache directory = " << d << "/cache\n"
      << "  pid directory = " << d << "/pid\n"
      << "  ncalrpc dir = " << d << "/state/ncalrpc\n"
      << "  log file = " << d << "/log.smbd\n"
         "  smb ports = 445\n"
         "  interfaces = lo\n"
         "  bind interfaces only = yes\n"
         "  disable netbios = yes\n"
         "  load printers = no\n"
         "  printcap name = /dev/null\n"
         "  disable spoolss = yes\n"
         "  server min protocol = SMB3_00\n"
      << "  server smb encrypt = " << (options.encrypt ? "required" : "off") << "\n"
      << "[print1]\n"
         "  path = " << d << "/spool\n"
      << "  printable = yes\n"
         "  printing = bsd\n"
         "  print command = /bin/cp %s " << d << "/out/job-%j.prn; /bin/rm -f %s\n"
      << "  lpq command = /bin/true\n"
         "  lprm command = /bin/true\n";
    if (!f.flush()) return Error::New("cannot write " + conf);
  }
  ZV_ASSIGN(ProgramRun added, RunProgram({"smbpasswd", "-c", conf, "-s", "-a", s->user_},
                                         s->password_ + "\n" + s->password_ + "\n", std::chrono::seconds(20)));
  if (added.status != 0) return Fail("smbpasswd -a", added);

  ZV_ASSIGN(std::unique_ptr<NetNamespace::Inside> inside, ns.Enter());
  const std::string log = d + "/smbd.out";
  std::string why;
  s->daemon_ = Daemon::Spawn({"/usr/bin/env", "WINBINDD_SOCKET_DIR=" + d + "/winbindd", "_NO_WINBINDD=1",
                              FindProgram("smbd"), "-F", "--no-process-group", "-s", conf, "--debug-stdout", "-d1"},
                             log, &why);
  if (!s->daemon_) return Error::New(why);
  if (!WaitReady(*s->daemon_, Accepts445, std::chrono::seconds(20), log, &why)) return Error::New(why);
  return s;
}

Smbd::~Smbd() {
  if (daemon_) daemon_->Stop();
}

std::vector<std::string> Smbd::Printed() const {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path() + "/out", ec)) {
    std::ifstream f(e.path(), std::ios::binary);
    std::ostringstream text;
    text << f.rdbuf();
    out.push_back(text.str());
  }
  return out;
}

}  // namespace zivudez::peers
