/*
 * An acceptor thread takes connections and, unless the mode closes them at once, gives each its
 * own session thread. The session stores the bytes in the slot reserved at acceptance and ends as
 * the mode demands. Counts, buffers and the list of open descriptors are shared under mu_. The
 * wake pipe gets one byte at destruction that nobody reads, so it stays readable and ends every
 * thread's poll.
 */
#include "tests/peers/syslog_script.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zivudez::peers {

ScriptedCollector::ScriptedCollector(Mode mode, size_t reset_after) : mode_(mode), reset_after_(reset_after) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (mode_ == kStall) {
    // Accepted sockets inherit the listener's buffer; the window stays
    // tiny because nothing is ever read.
    int tiny = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny);
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::listen(listen_fd_, 16);
  socklen_t len = sizeof sa;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  (void)::pipe2(wake_, O_CLOEXEC);
  acceptor_ = std::thread([this] {
    while (true) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard l(mu_);
      ++accepted_;
      // Reserved for every accepted connection, so Received() keeps the order of acceptance and
      // shows an empty string for one that sent nothing.
      received_.emplace_back();
      if (mode_ == kAcceptAndClose) {
        ::close(c);
        ++ended_;
        cv_.notify_all();
        continue;
      }
      open_.push_back(c);
      // The session gets an index, not a reference, because the vector may move its strings as it
      // grows.
      sessions_.emplace_back([this, c, index = received_.size() - 1] { Serve(c, index); });
    }
  });
}

void ScriptedCollector::Serve(int fd, size_t index) {
  char buf[65536];
  while (true) {
    // A stalled session asks for no events, so arriving data does not wake it; poll still reports
    // errors and hangups.
    pollfd fds[2] = {{fd, static_cast<short>(mode_ == kStall ? 0 : POLLIN), 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    size_t want = sizeof buf;
    if (mode_ == kResetAfter) {
      std::lock_guard l(mu_);
      // Never reads past the limit: with reset_after 100 and 60 bytes stored, at most 40 are
      // requested.
      want = std::min(want, reset_after_ - received_[index].size());
    }
    ssize_t n = ::recv(fd, buf, want, 0);
    if (n <= 0) break;
    std::lock_guard l(mu_);
    received_[index].append(buf, static_cast<size_t>(n));
    if (mode_ == kResetAfter && received_[index].size() >= reset_after_) {
      // Linger on with a zero timeout makes the close below send a reset instead of an orderly
      // end.
      linger hard{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      break;
    }
  }
  if (mode_ == kNeverClose) {
    // The client ended its side; this collector still never closes.
    pollfd fds[1] = {{wake_[0], POLLIN, 0}};
    ::poll(fds, 1, -1);
    return;
  }
  // Removing the descriptor from open_ and closing it under one lock keeps the destructor from
  // closing it a second time.
  std::lock_guard l(mu_);
  std::erase(open_, fd);
  ::close(fd);
  ++ended_;
  cv_.notify_all();
}

ScriptedCollector::~ScriptedCollector() {
  (void)::write(wake_[1], "x", 1);
  // The acceptor is joined first because it adds to sessions_; after that the list no longer
  // changes.
  acceptor_.join();
  for (auto& t : sessions_) t.join();
  // What remains belongs to sessions that the wake pipe ended before they closed their own socket.
  for (int fd : open_) ::close(fd);
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

int ScriptedCollector::Accepted() const {
  std::lock_guard l(mu_);
  return accepted_;
}

std::vector<std::string> ScriptedCollector::Received() const {
  std::lock_guard l(mu_);
  return received_;
}

// Counts closes made by this side, so under kNeverClose a wait for one connection runs to the
// limit and returns false.
bool ScriptedCollector::WaitEnded(int n, std::chrono::milliseconds limit) const {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, limit, [&] { return ended_ >= n; });
}

}  // namespace zivudez::peers
