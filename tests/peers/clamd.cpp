/*
 * Starts real daemons for tests, watches them come up and stops them together with their process
 * group. Daemon::Spawn forks and executes a program with its output in a log file, WaitReady polls
 * a caller's check until it holds, the process dies or time runs out, and Daemon::Stop ends and
 * reaps it. Clamd builds on these: it writes a one-signature database and a configuration into a
 * temporary directory, and counts clamd as ready when AskPeer gets its PONG.
 */
#include "tests/peers/clamd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace zivudez::peers {
namespace {

constexpr const char* kClamd = "/usr/sbin/clamd";

bool WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

// Bytes are taken as unsigned so that one above 127 cannot give a negative index; 'Z', 0x5A,
// becomes "5a".
std::string Hex(std::string_view s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace

// A `where` that starts with a slash is a Unix socket path; otherwise only the port after the last
// colon is used, always on 127.0.0.1. It must not be empty. Failure to connect, send or get the
// whole reply gives false.
bool AskPeer(const std::string& where, std::string_view request, std::string_view reply) {
  sockaddr_storage storage{};
  socklen_t len = 0;
  if (where.front() == '/') {
    auto* un = reinterpret_cast<sockaddr_un*>(&storage);
    un->sun_family = AF_UNIX;
    // Copies at most one byte less than the field, and the storage starts zeroed, so the path
    // stays terminated.
    std::strncpy(un->sun_path, where.c_str(), sizeof un->sun_path - 1);
    len = sizeof *un;
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(std::stoi(where.substr(where.rfind(':') + 1))));
    inet_pton(AF_INET, "127.0.0.1", &in->sin_addr);
    len = sizeof *in;
  }
  const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // One second for each blocking send or receive, so a silent peer cannot hold up WaitReady, which
  // looks at its own limit only between checks.
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // MSG_NOSIGNAL turns a peer that has hung up into an error instead of a SIGPIPE that would kill
  // the test.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&storage), len) == 0 &&
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  std::string got;
  // The reply may come in pieces; reading ends once enough bytes are in, or at end of stream,
  // timeout or error.
  while (ok && got.size() < reply.size()) {
    char buf[256];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return ok && got.compare(0, reply.size(), reply) == 0;
}

// --- Daemon -------------------------------------------------------------

std::unique_ptr<Daemon> Daemon::Spawn(const std::vector<std::string>& argv, const std::string& log,
                                      std::string* why) {
  // Tested before the fork so the reason can reach *why; a failed execve would show only as exit
  // status 127.
  if (::access(argv.at(0).c_str(), X_OK) != 0) {
    *why = argv[0] + " is not installed";
    return nullptr;
  }
  std::vector<char*> args;
  // Built before the fork, since a child forked from a threaded process should not allocate. The
  // pointers borrow argv's strings.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  static char env_path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  static char env_lang[] = "LC_ALL=C";
  char* env[] = {env_path, env_lang, nullptr};
  // Appending keeps the output of earlier runs when a restart uses the same log. Close-on-exec
  // drops this descriptor in the daemon, while the dup2 copies stay open.
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0) {
    *why = "open " + log + ": " + std::strerror(errno);
    return nullptr;
  }
  const pid_t parent = ::getpid();
  // Must be asked before the fork: in the child, the one thread is always the main thread.
  const bool main_thread = ::syscall(SYS_gettid) == parent;
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The signal mask survives execve, so a SIGTERM blocked in the test would stay blocked in the
    // daemon.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    const int in = ::open("/dev/null", O_RDONLY);
    if (in < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(126);
    ::setpgid(0, 0);
    // The daemon must not outlive a test process that dies without running
    // its destructors (the signal follows the forking thread, so only the
    // main thread asks for it).
    if (main_thread) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      // Had the parent died before prctl took effect, no signal would ever come; a changed parent
      // id reveals that.
      if (::getppid() != parent) ::_exit(126);
    }
    ::execve(args[0], args.data(), env);
    ::_exit(127);
  }
  ::close(out);
  if (pid < 0) {
    *why = std::string("fork: ") + std::strerror(errno);
    return nullptr;
  }
  std::unique_ptr<Daemon> d(new Daemon());
  d->pid_ = pid;
  return d;
}

Daemon::~Daemon() { Stop(); }

// Also reaps: once the exit status is collected the number may be reused, so pid_ is cleared and a
// later Stop does nothing.
bool Daemon::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void Daemon::Stop() {
  // Makes repeated calls harmless and keeps kill from being given -1, which would signal every
  // process the test is allowed to. Below, the group and the process are both signalled because
  // the child may not have reached setpgid yet.
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  for (;;) {
    const pid_t got = ::waitpid(pid_, &status, WNOHANG);
    // A result of 0 means still running; an error other than EINTR means there is no child left to
    // wait for.
    if (got == pid_ || (got < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Children that stayed behind in the group go too.
  ::kill(-pid_, SIGKILL);
  pid_ = -1;
}

// On a timeout the daemon is left running, and the caller must drop or stop it.
bool WaitReady(Daemon& daemon, const std::function<bool()>& ready, std::chrono::milliseconds limit,
               const std::string& log, std::string* why) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    if (!daemon.Running()) {
      *why = "exited at start: " + LogTail(log);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  *why = "not ready within " + std::to_string(limit.count()) + " ms: " + LogTail(log);
  return false;
}

// Mode 0711 lets a process of another user reach a path it knows in the directory without being
// able to list it.
std::unique_ptr<TempDir> PassableTempDir(std::string* why) {
  auto dir = std::make_unique<TempDir>();
  if (dir->path().empty() || ::chmod(dir->path().c_str(), 0711) != 0) {
    *why = "cannot make a temporary directory";
    return nullptr;
  }
  return dir;
}

// --- Clamd --------------------------------------------------------------

std::unique_ptr<Clamd> Clamd::Start(std::string* why, const ClamdOptions& options) {
  if (::access(kClamd, X_OK) != 0) {
    *why = std::string(kClamd) + " is not installed (Debian package clamav-daemon)";
    return nullptr;
  }
  std::unique_ptr<Clamd> c(new Clamd());
  c->dir_ = PassableTempDir(why);
  if (!c->dir_) return nullptr;
  const std::string dir = c->dir_->path();
  // The one signature of the database: the marker anywhere in any file.
  if (::mkdir((dir + "/db").c_str(), 0755) != 0 ||
      !WriteText(dir + "/db/zivudez.ndb", std::string("Zivudez.Test.Marker:0:*:") + Hex(kClamdMarker) + "\n")) {
    *why = "cannot write the signature database";
    return nullptr;
  }
  c->socket_ = dir + "/clamd.sock";
  const std::string log = dir + "/clamd.log";
  // The free port may be taken by another process before clamd binds it, so each attempt picks a
  // new one and rewrites the configuration.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int port = FreeLoopbackPort();
    c->tcp_ = "127.0.0.1:" + std::to_string(port);
    if (!WriteText(dir + "/clamd.conf", "Foreground yes\n"
                                        "LocalSocket " + c->socket_ + "\n"
                                        "LocalSocketMode 666\n"
                                        "TCPSocket " + std::to_string(port) + "\n"
                                        "TCPAddr 127.0.0.1\n"
                                        "DatabaseDirectory " + dir + "/db\n"
                                        "TemporaryDirectory " + dir + "\n"
                                        "LogFile " + log + "\n"
                                        "PidFile " + dir + "/clamd.pid\n"
                                        "StreamMaxLength " + options.stream_max_length + "\n"
                                        "MaxThreads 8\n"
                                        "Bytecode no\n"
                                        "SelfCheck 3600\n")) {
      *why = "cannot write clamd.conf";
      return nullptr;
    }
    c->daemon_ = Daemon::Spawn({kClamd, "--config-file=" + dir + "/clamd.conf"}, dir + "/clamd.out", why);
    if (!c->daemon_) return nullptr;
    const auto answers = [&] {
      using namespace std::string_view_literals;
      // The sv literals keep the closing zero byte, which ends both command and reply; a plain C
      // string would lose it. Both sockets must answer.
      return AskPeer(c->socket_, "zPING\0"sv, "PONG\0"sv) && AskPeer(c->tcp_, "zPING\0"sv, "PONG\0"sv);
    };
    if (WaitReady(*c->daemon_, answers, std::chrono::seconds(60), dir + "/clamd.out", why)) {
      return c;
    }
    // Ends this attempt's process before the next one takes over the same socket path and files.
    c->daemon_.reset();
    *why += LogTail(log);
  }
  return nullptr;
}

Clamd::~Clamd() { daemon_.reset(); }

// Leaves the directory, configuration and addresses in place for Restart.
void Clamd::Stop() { daemon_.reset(); }

// Reuses the written configuration, so socket and port stay the same. Call Stop first: the
// assignment starts the new process before it destroys the old Daemon.
bool Clamd::Restart(std::string* why) {
  const std::string dir = dir_->path();
  daemon_ = Daemon::Spawn({kClamd, "--config-file=" + dir + "/clamd.conf"}, dir + "/clamd.out", why);
  if (!daemon_) return false;
  const auto answers = [&] {
    using namespace std::string_view_literals;
    return AskPeer(socket_, "zPING\0"sv, "PONG\0"sv);
  };
  return WaitReady(*daemon_, answers, std::chrono::seconds(60), dir + "/clamd.out", why);
}

}  // namespace zivudez::peers
