// Runs a program of the build as a child for whole-program tests: captures
// its standard output and error together, waits for lines, sends signals.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <linux/magic.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/free_port.h"

namespace zivudez::e2e {

// A listening TCP socket on 127.0.0.1 with a port the system chose, stored
// in *port; the caller closes the descriptor.
inline int ListenLoopback(int* port, int backlog = 1) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::listen(fd, backlog);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  *port = ntohs(sa.sin_port);
  return fd;
}

// The fixtures' waits on sockets: each ends at its deadline, or at once
// when `stop` (the read end of a StopPipe, or -1 for none) is written, so
// that a peer the daemon never reaches, or holds, ends the test with a
// failure instead of holding it.
using Deadline = std::chrono::steady_clock::time_point;
constexpr Deadline kNoDeadline = Deadline::max();

// Until `fd` is readable (bytes, a connection to accept, or its peer's
// end); false when `stop` or `deadline` came first.
inline bool ReadableBefore(int fd, Deadline deadline, int stop = -1) {
  while (true) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
    const int n = ::poll(fds, stop >= 0 ? 2 : 1, static_cast<int>(std::min<int64_t>(left.count(), INT_MAX)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (stop >= 0 && fds[1].revents != 0)) return false;
    if (n > 0) return true;
  }
}

// A connection accepted on `listener` before `deadline`; -1 when none came
// or `stop` came first.
inline int AcceptBefore(int listener, Deadline deadline, int stop = -1) {
  while (ReadableBefore(listener, deadline, stop)) {
    const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn >= 0) return conn;
    if (errno != EINTR && errno != ECONNABORTED) return -1;
  }
  return -1;
}

// What the peer of `conn` sent up to its end (a close, or a reset); nullopt
// when it had not ended by `deadline`, or `stop` came first.
inline std::optional<std::string> ReadToEnd(int conn, Deadline deadline, int stop = -1) {
  std::string got;
  char buf[65536];
  while (ReadableBefore(conn, deadline, stop)) {
    const ssize_t n = ::read(conn, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
  return std::nullopt;
}

// A pipe whose Raise ends every wait above given its fd().
class StopPipe {
 public:
  StopPipe() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) std::abort();  // no descriptors left: no fixture can run
  }
  ~StopPipe() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  StopPipe(const StopPipe&) = delete;
  StopPipe& operator=(const StopPipe&) = delete;
  void Raise() { (void)!::write(fds_[1], "x", 1); }
  int fd() const { return fds_[0]; }

 private:
  int fds_[2] = {-1, -1};
};

// The passive range of these tests' FTP servers, which must not hold the
// control port.
constexpr int kPassiveMin = 41000, kPassiveMax = 41255;

// ListenLoopback on a port outside the passive range.
inline int ListenOutsidePassive(int* port) {
  while (true) {
    int fd = ListenLoopback(port);
    if (*port < kPassiveMin || *port > kPassiveMax) return fd;
    ::close(fd);
  }
}

// A port on 127.0.0.1 that nothing listens on now, outside the passive
// range (which lies among the ports of outgoing connections).
inline int FreePort() { return peers::FreeLoopbackPort(); }

// Hands `listen` ports found free until it reports that the daemon listens
// there: another program may take a port found free before the daemon
// binds it. The port, or 0 after ten refusals.
inline int OnFreePort(const std::function<bool(int port)>& listen) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    const int port = FreePort();
    if (listen(port)) return port;
  }
  return 0;
}

// Whether `path` is on a file system in memory, as the daemon judges a
// data directory.
inline bool InMemory(const std::string& path) {
  struct statfs fs {};
  return ::statfs(path.c_str(), &fs) == 0 && (fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC);
}

// A private temporary directory on disk, removed with everything in it.
// Where /tmp is a tmpfs it is in /var/tmp: a data directory in memory makes
// the daemon warn at start, which tests of its output do not expect.
struct TempDir {
  std::string path;
  TempDir() : TempDir(InMemory("/tmp") ? "/var/tmp" : "/tmp") {}
  // Under `parent`: /dev/shm for a test whose store's syncs are not what it
  // measures.
  explicit TempDir(const std::string& parent) {
    std::string tmpl = parent + "/zivudez-e2e-XXXXXX";
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
};

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ~ChildProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      Wait(std::chrono::seconds(10));
    }
    if (reader_.joinable()) reader_.join();
  }

  // Starts `path` with `args` (argv[0] added) and exactly `env`.
  bool Start(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    std::vector<std::string> argv_s = {path};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s = env;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    int rc = ::posix_spawn(&pid_, path.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      pid_ = -1;
      return false;
    }
    reader_ = std::thread([this, fd = fds[0]] {
      char buf[4096];
      while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lock(mu_);
        output_.append(buf, static_cast<size_t>(n));
        cv_.notify_all();
      }
      ::close(fd);
      std::lock_guard lock(mu_);
      eof_ = true;
      cv_.notify_all();
    });
    return true;
  }

  // Waits until the output holds `text`; false on time-out or end of output.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return output_.find(text) != std::string::npos || eof_; }) &&
           output_.find(text) != std::string::npos;
  }

  std::string Output() {
    std::lock_guard lock(mu_);
    return output_;
  }

  void Signal(int sig) { ::kill(pid_, sig); }
  pid_t pid() const { return pid_; }

  // The exit status (128+signal for a signal), or -1 after the time-out.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    if (exited_) return status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (reader_.joinable()) reader_.join();
        return status_;
      }
      if (std::chrono::steady_clock::now() >= deadline) return -1;
      // Reaping has no wake-up to wait on; poll it briefly.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string output_;
  bool eof_ = false;
};

// For a daemon just started: with `error`, expects it to fail the start
// with that text in its output; without, expects it to listen, and stops
// it with SIGTERM.
inline void ExpectStartOutcome(ChildProcess& p, const char* error) {
  using namespace std::chrono_literals;
  if (error) {
    EXPECT_EQ(p.Wait(120s), 1) << p.Output();
    EXPECT_NE(p.Output().find(error), std::string::npos) << p.Output();
  } else {
    EXPECT_TRUE(p.WaitForOutput("Zivudez listening")) << p.Output();
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(60s), 0);
  }
}

}  // namespace zivudez::e2e
