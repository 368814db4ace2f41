/*
 * One thread waits on an epoll set, accepts on the listeners, discards what connections send and
 * records a label when the other side ends one. Calling threads add sockets and read results under
 * mu_, and each add or recorded drop wakes the waiters on cv_. A connection's map entry and its
 * descriptor go together under that lock, in the loop or in Reset.
 */
#include "tests/peers/stall_recorder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace zivudez::peers {

namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

}  // namespace

StallRecorder::StallRecorder() {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wake_;
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
  // Started last, when the epoll set and the wake descriptor are ready for the loop.
  thread_ = std::thread([this] { loop(); });
}

StallRecorder::~StallRecorder() {
  // An eventfd takes an 8-byte value. The loop never reads it, so it stays readable until the
  // thread sees it; the descriptors are closed only after the join.
  uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  thread_.join();
  for (auto& [fd, socket] : sockets_) ::close(fd);
  ::close(wake_);
  ::close(epoll_);
}

void StallRecorder::add(int fd, const std::string& label, bool listener) {
  // The lock covers both the map entry and the epoll registration, so an event that fires at once
  // finds its entry when the loop gets the lock.
  std::lock_guard lock(mu_);
  sockets_[fd] = Socket{label, listener};
  // A running total: a drop does not lower it, only Reset clears it.
  if (!listener) ++connections_[label];
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.fd = fd;
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
  cv_.notify_all();
}

int StallRecorder::Listen(const std::string& label, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const int on = 1;
  if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa = Loopback(port);
  socklen_t len = sizeof sa;
  // With port 0 the system picks the port at bind, and getsockname writes it into sa for the
  // return value.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  add(fd, label, true);
  return ntohs(sa.sin_port);
}

bool StallRecorder::Connect(const std::string& label, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa = Loopback(port);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (fd >= 0) ::close(fd);
    return false;
  }
  add(fd, label, false);
  return true;
}

void StallRecorder::loop() {
  epoll_event events[32];
  char buf[16384];
  while (true) {
    int n = ::epoll_wait(epoll_, events, 32, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    // The kernel's ready list keeps the order in which sockets became
    // readable; handle them in that order.
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == wake_) return;
      std::unique_lock lock(mu_);
      auto it = sockets_.find(fd);
      // Reset may have closed this socket after epoll_wait had already reported it.
      if (it == sockets_.end()) continue;
      if (it->second.listener) {
        // The label is copied and the lock released because add takes mu_ itself and would
        // deadlock here.
        const std::string label = it->second.label;
        lock.unlock();
        // The listener is non-blocking, so this takes every pending connection and ends when
        // accept4 has none left.
        for (int conn; (conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;)
          add(conn, label, false);
        continue;
      }
      // Read what the other side sent and drop it; an end or an error is
      // its drop.
      bool dropped = false;
      while (true) {
        // Sockets from Connect are in blocking mode; MSG_DONTWAIT keeps the thread from hanging on
        // them once they are drained.
        ssize_t got = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (got > 0) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (got < 0 && errno == EINTR) continue;
        // Reached when recv returns 0, an orderly close, or fails with an error such as a reset;
        // both count as a drop.
        dropped = true;
        break;
      }
      if (!dropped) continue;
      drops_.push_back(it->second.label);
      ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
      ::close(fd);
      // Still under the lock: the closed number can be reused by a new socket at once, and add
      // must not store its entry before the old one is gone.
      sockets_.erase(it);
      cv_.notify_all();
    }
  }
}

int StallRecorder::Connections(const std::string& label) {
  std::lock_guard lock(mu_);
  auto it = connections_.find(label);
  return it == connections_.end() ? 0 : it->second;
}

// The total is checked before waiting, so earlier connections count. False means the timeout
// passed first.
bool StallRecorder::WaitConnections(const std::string& label, int n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    auto it = connections_.find(label);
    return it != connections_.end() && it->second >= n;
  });
}

int StallRecorder::Open() {
  std::lock_guard lock(mu_);
  int open = 0;
  for (const auto& [fd, socket] : sockets_) open += socket.listener ? 0 : 1;
  return open;
}

// True at once when nothing has connected yet, so a test should first wait for the connections it
// expects.
bool StallRecorder::WaitAllDropped(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    for (const auto& [fd, socket] : sockets_)
      if (!socket.listener) return false;
    return true;
  });
}

std::vector<std::string> StallRecorder::Drops() {
  std::lock_guard lock(mu_);
  return drops_;
}

// Connections closed here are not recorded as drops. The lock is held throughout, so the loop
// cannot handle one of them halfway.
void StallRecorder::Reset() {
  std::lock_guard lock(mu_);
  for (auto it = sockets_.begin(); it != sockets_.end();) {
    if (it->second.listener) {
      ++it;
      continue;
    }
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, it->first, nullptr);
    ::close(it->first);
    it = sockets_.erase(it);
  }
  connections_.clear();
  drops_.clear();
}

}  // namespace zivudez::peers
