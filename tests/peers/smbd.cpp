/*
 * Runs smbd on its fixed port inside a network namespace and cleans up whatever is left there. A
 * NetNamespace is created first; Smbd::Start writes its files and the account outside it, then
 * enters it to launch and probe the server. The namespace's device and inode pair identifies its
 * processes, both for the namespace's own destructor and for Smbd's, which keeps a copy of the
 * pair.
 */
#include "tests/peers/smbd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/base/files.h"

namespace zivudez::peers {

using base::Error;

namespace {

Error Fail(const std::string& what, const ProgramRun& run) {
  return Error::New(what + " (status " + std::to_string(run.status) + "): " + run.output);
}

// Runs ip with the arguments and turns a non-zero exit into an error. Callers pass at least two
// arguments, because the error text quotes the first two.
base::Status Ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  ZV_ASSIGN(ProgramRun run, RunProgram(argv, "", std::chrono::seconds(60)));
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
    // The prefix is 8 characters long and atoi stops at the next dash, so "zivudez-4242-0" gives
    // 4242. Signal 0 only tests for existence, and ESRCH alone means that the owner is gone; a
    // process that may not be signalled still counts as alive.
    const pid_t pid = static_cast<pid_t>(std::atoi(name.c_str() + 8));
    if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) (void)Ip({"netns", "delete", name});
  }
}

}  // namespace

// Compares the namespace file behind each numeric /proc entry with the id. Processes that vanish
// during the scan fail the stat and are passed over. Leaving out this process keeps EndProcessesIn
// from signalling the test itself while one of its threads is inside.
std::vector<pid_t> ProcessesIn(const NetNamespaceId& id) {
  std::vector<pid_t> found;
  const pid_t self = ::getpid();
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::atoi(name.c_str()));
    struct stat st;
    // A process that has exited (a zombie) has no namespaces left.
    if (pid != self && ::stat(("/proc/" + name + "/ns/net").c_str(), &st) == 0 && st.st_dev == id.dev &&
        st.st_ino == id.ino) {
      found.push_back(pid);
    }
  }
  return found;
}

void EndProcessesIn(const NetNamespaceId& id) {
  // A zero inode is the default id of a namespace that was never identified, so there is nothing
  // to look for.
  if (id.ino == 0) return;
  for (const int sig : {SIGTERM, SIGKILL}) {
    // Each signal gets its own 5 seconds, so the call can take about 10 seconds before it gives up
    // on a process that stays.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      const std::vector<pid_t> left = ProcessesIn(id);
      if (left.empty()) return;
      if (std::chrono::steady_clock::now() > deadline) break;
      // Again on every round: a helper may fork one more while it goes.
      for (const pid_t pid : left) ::kill(pid, sig);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

base::Result<std::unique_ptr<NetNamespace>> NetNamespace::Create() {
  static std::atomic<int> counter{0};
  RemoveStale();
  std::unique_ptr<NetNamespace> ns(new NetNamespace());
  // The process id lets a later run recognise leftovers, and the counter keeps names apart within
  // one process: the first two in process 4242 are zivudez-4242-0 and zivudez-4242-1.
  ns->name_ = "zivudez-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  ZV_TRY(Ip({"netns", "add", ns->name_}));
  const std::string path = "/run/netns/" + ns->name_;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    Error err = base::SysError("stat", path, errno);
    (void)Ip({"netns", "delete", ns->name_});
    // The namespace is already deleted, and an empty name stops the destructor from deleting it
    // again.
    ns->name_.clear();
    return err;
  }
  ns->id_ = {st.st_dev, st.st_ino};
  ZV_TRY(Ip({"-n", ns->name_, "link", "set", "lo", "up"}));
  return ns;
}

NetNamespace::~NetNamespace() {
  // Processes go first: deleting the name does not end them, and they would keep the namespace
  // itself alive.
  EndProcessesIn(id_);
  if (!name_.empty()) (void)Ip({"netns", "delete", name_});
}

base::Result<std::unique_ptr<NetNamespace::Inside>> NetNamespace::Enter() const {
  // setns moves only the calling thread, so the way back is taken from thread-self, not from the
  // process's main thread. For the same reason the returned Inside must be destroyed on the thread
  // that called Enter.
  const int home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (home < 0) return base::SysError("open", "/proc/thread-self/ns/net", errno);
  const std::string path = "/run/netns/" + name_;
  const int target = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (target < 0 || ::setns(target, CLONE_NEWNET) != 0) {
    // The error is built before the close calls, which could overwrite errno.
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

// Prepares directories, smb.conf and the password database, then launches smbd through unshare, sh
// and env. Each of these replaces itself with the next program, so the process id stays the same
// down to smbd. In the shell script "$0" is the logs directory, the first argument after the
// script, and "$@" is the command that follows it.
base::Result<std::unique_ptr<Smbd>> Smbd::Start(const NetNamespace& ns, const SmbdOptions& options) {
  std::unique_ptr<Smbd> s(new Smbd());
  s->ns_ = ns.id();
  const std::string& d = s->dir_.path();
  if (d.empty()) return Error::New("cannot create the server directory");
  for (const char* sub : {"state", "lock", "cache", "pid", "private", "winbindd", "out", "logs"})
    std::filesystem::create_directories(d + "/" + sub);
  std::filesystem::create_directories(d + "/spool");
  // The sticky world-writable mode lets any account the share works as spool a job, while files of
  // other users cannot be removed.
  std::filesystem::permissions(d + "/spool", std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
  // Mode 0711 lets the forced account reach paths below the directory without being able to list
  // it.
  if (!options.force_user.empty()) ::chmod(d.c_str(), 0711);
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
         "  printing = bsd\n";
    if (options.print_command.empty()) {
      // smbd replaces %j with the job number, so job 7 ends up in out/job-7.prn. The spool file is
      // removed by the command because smbd leaves that to it.
      f << "  print command = /bin/cp %s " << d << "/out/job-%j.prn; /bin/rm -f %s\n";
    } else {
      f << "  print command = " << options.print_command << "\n";
    }
    if (!options.force_user.empty()) f << "  force user = " << options.force_user << "\n";
    // No real print queue stands behind the share, so the queue commands just succeed and report
    // nothing.
    f << "  lpq command = /bin/true\n"
         "  lprm command = /bin/true\n";
    // Flushing brings out write errors here, before smbpasswd and smbd read the file.
    if (!f.flush()) return Error::New("cannot write " + conf);
  }
  // With -s smbpasswd reads the new password and its repetition from standard input, hence the two
  // lines. The name must be an existing system account, which is why the current user is taken.
  ZV_ASSIGN(ProgramRun added, RunProgram({"smbpasswd", "-c", conf, "-s", "-a", s->user_},
                                         s->password_ + "\n" + s->password_ + "\n", std::chrono::seconds(20)));
  if (added.status != 0) return Fail("smbpasswd -a", added);

  // From here on the child process and the readiness probe use the namespace's loopback. Every
  // return below destroys this object and puts the thread back.
  ZV_ASSIGN(std::unique_ptr<NetNamespace::Inside> inside, ns.Enter());
  const std::string log = d + "/smbd.out";
  std::string why;
  // The helpers smbd starts write their logs to the built-in log
  // directory whatever smb.conf says: in a mount namespace of its own the
  // server's directory stands over it.
  s->daemon_ = Daemon::Spawn({"/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                              "if [ -d /var/log/samba ]; then mount --bind \"$0\" /var/log/samba || exit 1; fi; "
                              "exec \"$@\"",
                              d + "/logs", "/usr/bin/env", "WINBINDD_SOCKET_DIR=" + d + "/winbindd", "_NO_WINBINDD=1",
                              FindProgram("smbd"), "-F", "--no-process-group", "-s", conf, "--debug-stdout", "-d1"},
                             log, &why);
  if (!s->daemon_) return Error::New(why);
  if (!WaitReady(*s->daemon_, Accepts445, std::chrono::seconds(20), log, &why)) return Error::New(why);
  return s;
}

Smbd::~Smbd() {
  if (daemon_) daemon_->Stop();
  EndProcessesIn(ns_);
}

// Returns each file of the output directory as raw bytes. A copy still in progress is returned as
// far as it has got, and a custom print command shows up here only if it writes to that directory.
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
