/*
 * Runs ippeveprinter for tests together with a D-Bus daemon and an avahi-daemon of its own.
 * IppEvePrinter::Start brings them up in order of need: the bus, avahi on that bus, then the
 * printer, which finds the bus through DBUS_SYSTEM_BUS_ADDRESS. The first two live in Services,
 * held by a shared pointer so that printers started beside each other use the same pair. Teardown
 * goes the other way round. Spooled, Log and CountInLog read the files the running printer leaves
 * in its directory.
 */
#include "tests/peers/ippeveprinter.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace zivudez::peers {
namespace {

using namespace std::chrono_literals;

constexpr const char* kIppEvePrinter = "/usr/sbin/ippeveprinter";
constexpr const char* kDBusDaemon = "/usr/bin/dbus-daemon";
constexpr const char* kAvahiDaemon = "/usr/sbin/avahi-daemon";
constexpr const char* kEnv = "/usr/bin/env";
constexpr const char* kUnshare = "/usr/bin/unshare";
constexpr const char* kMount = "/bin/mount";
constexpr const char* kSetpriv = "/usr/bin/setpriv";

bool WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

bool ReadAll(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  // An empty file inserts nothing and sets failbit on ss, but ss.str() is then "" and the result
  // is still true.
  ss << in.rdbuf();
  *out = ss.str();
  return true;
}

// A log that does not exist yet counts as not having the text, so this can be polled from the
// moment a daemon is spawned.
bool LogHas(const std::string& path, std::string_view text) {
  std::string log;
  return ReadAll(path, &log) && log.find(text) != std::string::npos;
}

// Shows only that something is listening: the connection is closed at once, with nothing sent.
bool Connects(const sockaddr* sa, socklen_t len) {
  const int fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = ::connect(fd, sa, len) == 0;
  ::close(fd);
  return ok;
}

bool UnixConnects(const std::string& path) {
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  // Copies at most one byte less than the array holds, so the zeroed struct keeps its terminating
  // null. On Linux that leaves 107 characters for the socket path.
  std::strncpy(un.sun_path, path.c_str(), sizeof un.sun_path - 1);
  return Connects(reinterpret_cast<sockaddr*>(&un), sizeof un);
}

bool LoopbackConnects(int port) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(static_cast<uint16_t>(port));
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return Connects(reinterpret_cast<sockaddr*>(&in), sizeof in);
}

// `mode` applies only when the file is created, and the umask can narrow it.
bool CopyFile(const std::string& from, const std::string& to, mode_t mode) {
  std::string data;
  if (!ReadAll(from, &data)) return false;
  const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  const bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  // close comes first in the expression, so the descriptor is released even after a failed or
  // short write, and an error from close also counts as failure.
  return ::close(fd) == 0 && ok;
}

// The bus: anyone may own any name and talk to anyone. It is reachable only
// through its socket in the fixture's directory.
std::string BusConfig(const std::string& socket) {
  // Without these rules dbus-daemon lets only root and its own account connect and lets nobody own
  // a name: the printer, running as nobody, would be turned away and avahi-daemon could not
  // register.
  return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <type>system</type>\n"
         "  <listen>unix:path=" + socket + "</listen>\n"
         "  <auth>EXTERNAL</auth>\n"
         "  <policy context=\"default\">\n"
         "    <allow user=\"*\"/>\n"
         "    <allow own=\"*\"/>\n"
         "    <allow send_destination=\"*\"/>\n"
         "    <allow receive_sender=\"*\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
}

// Loopback only, IPv4 only, nothing published, no wide-area lookups.
constexpr const char* kAvahiConfig =
    "[server]\n"
    "allow-interfaces=lo\n"
    "use-ipv4=yes\n"
    "use-ipv6=no\n"
    "enable-dbus=yes\n"
    "[wide-area]\n"
    "enable-wide-area=no\n"
    "[publish]\n"
    "disable-publishing=yes\n"
    "disable-user-service-publishing=yes\n"
    "publish-addresses=no\n"
    "publish-hinfo=no\n"
    "publish-workstation=no\n"
    "publish-domain=no\n"
    "[reflector]\n"
    "enable-reflector=no\n";

}  // namespace

// avahi-daemon keeps its pid file and socket under /run/avahi-daemon, a path
// no option moves. It runs in a mount namespace of its own with the
// fixture's directory over /run where the system allows that; elsewhere it
// uses the real path, one fixture at a time.
struct IppEvePrinter::Avahi {
  std::unique_ptr<Daemon> daemon;
  // Holds the lock on the avahi-daemon program for as long as it is open; -1 while the mount
  // namespace is in use.
  int lock_fd = -1;
  // Set when /run/avahi-daemon was absent before this fixture used the real path, so that a
  // directory which was already there is left alone.
  bool made_run_dir = false;

  // The daemon ends before its directory is removed, and the lock goes last: released earlier, it
  // would let another fixture start its daemon in a directory about to be deleted.
  ~Avahi() {
    daemon.reset();
    if (made_run_dir) ::rmdir("/run/avahi-daemon");
    if (lock_fd >= 0) ::close(lock_fd);
  }

  static std::unique_ptr<Avahi> Start(const std::string& dir, const std::string& bus_address, std::string* why) {
    const std::string conf = dir + "/avahi.conf";
    const std::string run = dir + "/run";
    if (!WriteText(conf, kAvahiConfig) || ::mkdir(run.c_str(), 0755) != 0) {
      *why = "cannot write the avahi configuration";
      return nullptr;
    }
    const std::string daemon_args = std::string(kAvahiDaemon) +
                                    " --no-drop-root --no-chroot --no-rlimits --no-proc-title -f \"$2\"";
    auto avahi = std::make_unique<Avahi>();
    std::string log = dir + "/avahi.log";
    // Captures log by reference, so once log is reassigned for the second try this looks in the
    // new file, where no line from the first try can count as a start.
    const auto started = [&] { return LogHas(log, "Server startup complete"); };
    // The shell receives run as $0, bus_address as $1 and conf as $2, so no path has to be quoted
    // into the script. Private propagation keeps the bind mount from showing outside. unshare, the
    // shell and env each replace themselves with the next program, so the spawned process ends up
    // being avahi-daemon. The fixture's directory must not lie under /run, which the mount hides.
    avahi->daemon = Daemon::Spawn({kUnshare, "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                                   std::string(kMount) + " --bind \"$0\" /run && exec " + std::string(kEnv) +
                                       " DBUS_SYSTEM_BUS_ADDRESS=\"$1\" " + daemon_args,
                                   run, bus_address, conf},
                                  log, why);
    if (avahi->daemon && WaitReady(*avahi->daemon, started, 30s, log, why)) return avahi;
    avahi->daemon.reset();

    // No mount namespace here: the shared path, under a lock that the
    // fixtures of every test process take on the avahi-daemon program
    // itself, which leaves no lock file behind.
    avahi->lock_fd = ::open(kAvahiDaemon, O_RDONLY | O_CLOEXEC);
    if (avahi->lock_fd < 0) {
      *why += "; open " + std::string(kAvahiDaemon) + ": " + std::strerror(errno);
      return nullptr;
    }
    const auto lock_deadline = std::chrono::steady_clock::now() + 120s;
    // flock has no timeout of its own, so the lock is tried every 20 ms for up to 120 seconds.
    // O_CLOEXEC on the descriptor matters here: a daemon that inherited it would keep the lock
    // after this process closed its copy.
    while (::flock(avahi->lock_fd, LOCK_EX | LOCK_NB) != 0) {
      if (std::chrono::steady_clock::now() > lock_deadline) {
        *why += "; another test's avahi-daemon kept /run/avahi-daemon";
        return nullptr;
      }
      std::this_thread::sleep_for(20ms);
    }
    struct stat st;
    // Looked up only under the lock; before it, the directory of another fixture still running
    // would pass for a permanent one.
    avahi->made_run_dir = ::stat("/run/avahi-daemon", &st) != 0;
    log = dir + "/avahi-shared.log";
    avahi->daemon = Daemon::Spawn({kEnv, "DBUS_SYSTEM_BUS_ADDRESS=" + bus_address, kAvahiDaemon, "--no-drop-root",
                                   "--no-chroot", "--no-rlimits", "--no-proc-title", "-f", conf},
                                  log, why);
    if (avahi->daemon && WaitReady(*avahi->daemon, started, 30s, log, why)) return avahi;
    return nullptr;
  }
};

struct IppEvePrinter::Services {
  std::unique_ptr<TempDir> dir;
  std::string bus_address;
  std::unique_ptr<Daemon> bus;
  std::unique_ptr<Avahi> avahi;

  // avahi-daemon is a client of the bus, so it ends first.
  ~Services() {
    avahi.reset();
    bus.reset();
  }

  static std::shared_ptr<Services> Start(std::string* why) {
    auto s = std::make_shared<Services>();
    s->dir = PassableTempDir(why);
    if (!s->dir) return nullptr;
    const std::string dir = s->dir->path();

    // 1. The system bus.
    const std::string bus_socket = dir + "/bus";
    s->bus_address = "unix:path=" + bus_socket;
    if (!WriteText(dir + "/bus.conf", BusConfig(bus_socket))) {
      *why = "cannot write the bus configuration";
      return nullptr;
    }
    // --nofork keeps dbus-daemon in the spawned process, so that stopping that process stops the
    // bus.
    s->bus = Daemon::Spawn({kDBusDaemon, "--config-file=" + dir + "/bus.conf", "--nofork", "--nopidfile"},
                           dir + "/bus.log", why);
    // avahi-daemon connects to the bus as it starts, so the socket must accept connections before
    // the next step.
    if (!s->bus || !WaitReady(*s->bus, [&] { return UnixConnects(bus_socket); }, 30s, dir + "/bus.log", why)) {
      *why = "dbus-daemon: " + *why;
      return nullptr;
    }

    // 2. avahi on it.
    s->avahi = Avahi::Start(dir, s->bus_address, why);
    if (!s->avahi) {
      *why = "avahi-daemon: " + *why;
      return nullptr;
    }
    return s;
  }
};

std::unique_ptr<IppEvePrinter> IppEvePrinter::Start(std::string* why, const IppEveOptions& options,
                                                    const IppEvePrinter* beside) {
  // setpriv is not in this list; it is checked further down, where root is dropped.
  for (const char* program : {kIppEvePrinter, kDBusDaemon, kAvahiDaemon, kEnv, kUnshare, kMount}) {
    if (::access(program, X_OK) != 0) {
      *why = std::string(program) +
             " is not installed (Debian packages cups-ipp-utils, dbus, avahi-daemon, util-linux, mount)";
      return nullptr;
    }
  }
  // avahi-daemon's /run/avahi-daemon: a mount namespace over it, or the
  // real path, both root's.
  if (!IsRoot()) {
    *why = "the printer's avahi-daemon (its fixed /run/avahi-daemon) needs root";
    return nullptr;
  }
  std::unique_ptr<IppEvePrinter> p(new IppEvePrinter());
  // Sharing the pointer keeps the bus and avahi running until the last printer using them goes, so
  // `beside` may be destroyed before the new printer.
  p->services_ = beside ? beside->services_ : Services::Start(why);
  if (!p->services_) return nullptr;
  const std::string& bus_address = p->services_->bus_address;
  p->dir_ = PassableTempDir(why);
  if (!p->dir_) return nullptr;
  const std::string dir = p->dir_->path();

  // The printer's directories, its own when it drops root.
  p->spool_ = dir + "/spool";
  const std::string keys = dir + "/keys";
  if (::mkdir(p->spool_.c_str(), 0700) != 0 || ::mkdir(keys.c_str(), 0700) != 0) {
    *why = "cannot make the printer's directories";
    return nullptr;
  }
  // CUPS looks up a server's certificate and key as <host name>.crt and .key, and the printer is
  // started with the name localhost. With no cert_file the directory is left empty.
  if (!options.cert_file.empty() && (!CopyFile(options.cert_file, keys + "/localhost.crt", 0644) ||
                                     !CopyFile(options.key_file, keys + "/localhost.key", 0600))) {
    *why = "cannot install the printer's certificate";
    return nullptr;
  }
  // The printer reads its attributes file after dropping root.
  if (!options.attributes_file.empty() && !CopyFile(options.attributes_file, dir + "/attributes.conf", 0644)) {
    *why = "cannot install the printer's attributes file";
    return nullptr;
  }
  std::vector<std::string> prefix = {kEnv, "DBUS_SYSTEM_BUS_ADDRESS=" + bus_address};
  // From here on the printer is set up to run as nobody, with its directories and key handed to
  // that account.
  if (::geteuid() == 0) {
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr || ::access(kSetpriv, X_OK) != 0) {
      *why = "no account nobody or no setpriv to run ippeveprinter without root";
      return nullptr;
    }
    // The chown follows the copying: a key with mode 0600 still owned by root could not be read by
    // the printer. ENOENT is accepted because the two certificate files are absent when no
    // certificate was given.
    for (const std::string& path : {p->spool_, keys, keys + "/localhost.crt", keys + "/localhost.key"}) {
      if (::chown(path.c_str(), nobody->pw_uid, nobody->pw_gid) != 0 && errno != ENOENT) {
        *why = "chown " + path + ": " + std::strerror(errno);
        return nullptr;
      }
    }
    // setpriv refuses to change the group unless told what to do with the supplementary groups.
    // env and setpriv each replace themselves with the next program, so the spawned process
    // becomes ippeveprinter and the signals of Pause and Resume reach it.
    prefix.insert(prefix.end(), {kSetpriv, "--reuid=" + std::to_string(nobody->pw_uid),
                                 "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups", "--"});
  }

  // The printer, on a free port (another process may take it first).
  const std::string log = dir + "/ippeveprinter.log";
  for (int attempt = 0; attempt < 5; ++attempt) {
    // A port set in the options is tried again on each attempt; with 0, each attempt takes a new
    // free one.
    p->port_ = options.port != 0 ? options.port : FreeLoopbackPort();
    std::vector<std::string> argv = prefix;
    // -r off turns DNS-SD advertising off, and -k keeps printed documents in the spool directory,
    // without which Spooled would find nothing. The printer's name is the one positional argument
    // and has to stay last.
    argv.insert(argv.end(), {kIppEvePrinter, "-n", "localhost", "-r", "off", "-p", std::to_string(p->port_), "-d",
                             p->spool_, "-k", "-K", keys, "-f", options.formats, "-v", "Zivudez Test Printer"});
    // ippeveprinter takes -a instead of -f: the file then names the formats.
    if (!options.attributes_file.empty()) {
      // argv ends in "-f", formats, "-v", name. Erasing from end-4 up to end-2 drops the first
      // two, and inserting at end-1 gives "-v", "-a", file, name.
      argv.erase(argv.end() - 4, argv.end() - 2);
      argv.insert(argv.end() - 1, {"-a", dir + "/attributes.conf"});
    }
    if (!options.command.empty()) argv.insert(argv.end() - 1, {"-c", options.command});
    p->printer_ = Daemon::Spawn(argv, log, why);
    if (!p->printer_) return nullptr;
    if (WaitReady(*p->printer_, [&] { return LoopbackConnects(p->port_); }, 30s, log, why)) return p;
    // Ends the process that did not come up before another attempt starts on the same spool
    // directory and log.
    p->printer_.reset();
  }
  *why = "ippeveprinter: " + *why;
  return nullptr;
}

IppEvePrinter::~IppEvePrinter() {
  // The printer first, then the services it uses (unless another printer
  // still does). A paused printer goes on first, so that it can end.
  if (printer_) Resume();
  printer_.reset();
  services_.reset();
}

// A stopped process keeps its listening socket, so the kernel still completes new connections up
// to the backlog, but no request gets an answer until Resume.
void IppEvePrinter::Pause() { ::kill(printer_->pid(), SIGSTOP); }

// SIGCONT does nothing to a printer that is not stopped, so the destructor can call this without
// knowing its state.
void IppEvePrinter::Resume() { ::kill(printer_->pid(), SIGCONT); }

std::string IppEvePrinter::Uri(const std::string& scheme, const std::string& host) const {
  return scheme + "://" + host + ":" + std::to_string(port_) + "/ipp/print";
}

base::Result<std::string> IppEvePrinter::Spooled(const std::string& job_id) const {
  // The dash keeps job 1 from matching the files of job 12: "1-" is not a prefix of "12-".
  const std::string prefix = job_id + "-";
  std::string found;
  if (DIR* d = ::opendir(spool_.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      // If several files carry the prefix, the last one in directory order is returned.
      if (std::string_view(e->d_name).starts_with(prefix)) found = spool_ + "/" + e->d_name;
    }
    ::closedir(d);
  }
  std::string data;
  // A document of zero bytes is no error: ReadAll succeeds and the result is "".
  if (found.empty() || !ReadAll(found, &data))
    return base::Error::New("no spooled document for job " + job_id + " in " + spool_);
  return data;
}

std::string IppEvePrinter::Log() const { return LogTail(dir_->path() + "/ippeveprinter.log"); }

// Counts lines, not occurrences: a line with `what` in it twice adds 1. A log that cannot be
// opened gives 0.
size_t IppEvePrinter::CountInLog(std::string_view what) const {
  std::ifstream log(dir_->path() + "/ippeveprinter.log");
  size_t n = 0;
  for (std::string line; std::getline(log, line);) n += line.find(what) != std::string::npos ? 1 : 0;
  return n;
}

}  // namespace zivudez::peers
