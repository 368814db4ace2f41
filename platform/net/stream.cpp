/*
 * Carries Stream over one non-blocking descriptor, together with the waiting and address
 * formatting it needs. FdStream's Read and Write try the system call first and turn to WaitReady
 * only when it would block, so bytes at hand are delivered even if the deadline has already
 * passed. WaitReady polls the descriptor and the context together and turns whatever ends the wait
 * into a status. Shutdown may come from another thread: it sets shut_ and wakes the poll through
 * the socket, and the woken loop then sees the flag.
 */
#include "platform/net/stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

namespace zivudez::net {

using base::Error;
using base::Kind;
using base::Result;
using base::Status;

const Error ErrIOTimeout = Error::Sentinel("i/o timeout", Kind::kTimeout);
const Error ErrClosed = Error::Sentinel("use of closed network connection");

Status Stream::WriteAll(std::string_view data) {
  // A Write may take only part of the data, so the rest is offered again; after a failure the
  // caller cannot tell how much was already sent.
  while (!data.empty()) {
    ZV_ASSIGN(size_t n, Write(data.data(), data.size()));
    data.remove_prefix(n);
  }
  return base::Ok();
}

Status Stream::ReadFull(void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ZV_ASSIGN(size_t got, Read(p, n));
    if (got == 0) return Error::New("unexpected EOF", Kind::kProtocol);
    p += got;
    n -= got;
  }
  return base::Ok();
}

Status WaitReady(int fd, short events, std::optional<base::TimePoint> deadline, const base::Context& ctx,
                 int wake_fd) {
  while (true) {
    if (ctx.Done()) return ctx.Err();
    int timeout_ms = -1;
    if (deadline) {
      auto left = *deadline - base::Clock::now();
      if (left <= base::Duration::zero()) return ErrIOTimeout;
      // Rounded up: with 0.4 ms left, rounding down would give poll a timeout of 0 and spin until
      // the deadline. A poll that times out returns 0, matches nothing below and loops back to the
      // deadline check.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      timeout_ms = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    }
    // poll skips negative descriptors, so a wake_fd of -1 means there is no such wake-up.
    struct pollfd fds[3] = {{fd, events, 0}, {ctx.DoneFd(), POLLIN, 0}, {wake_fd, POLLIN, 0}};
    int rc = ::poll(fds, 3, timeout_ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return Error::New(std::string("poll: ") + std::strerror(errno));
    }
    // Closing and cancellation are looked at before readiness, so they win when several are set at
    // once.
    if (fds[2].revents) return ErrClosed;
    if (fds[1].revents) return ctx.Err();
    // Error and hang-up flags count as ready too: the caller's next system call then reports the
    // actual error.
    if (fds[0].revents) return base::Ok();
  }
}

std::string FormatSockaddr(const void* sa, size_t len) {
  const auto* addr = static_cast<const sockaddr*>(sa);
  char buf[INET6_ADDRSTRLEN] = {};
  if (addr->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    const auto* in = static_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (addr->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    const auto* in6 = static_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  if (addr->sa_family == AF_UNIX) {
    const auto* un = static_cast<const sockaddr_un*>(sa);
    // An unnamed Unix socket's length ends where sun_path begins, which gives 0 and an empty
    // string. The bound also matters because a path that fills sun_path has no terminating NUL.
    size_t max = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
    return std::string(un->sun_path, strnlen(un->sun_path, max));
  }
  return "";
}

namespace {

Error TransportError(const char* op, int err) {
  // An errno not listed here keeps kNone; the number itself stays available as the error's code.
  Kind kind = Kind::kNone;
  if (err == ECONNREFUSED) kind = Kind::kRefused;
  if (err == ECONNRESET || err == EPIPE) kind = Kind::kProtocol;
  if (err == ETIMEDOUT) kind = Kind::kTimeout;
  return Error::New(std::string(op) + ": " + std::strerror(err), kind).WithCode(err);
}

class FdStream final : public Stream {
 public:
  // One descriptor per stream: Shutdown wakes a blocked wait through the
  // socket itself (after shutdown(2) it polls readable and writable), so
  // thousands of idle connections hold no second descriptor each.
  explicit FdStream(int fd) : fd_(fd) {
    int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  }
  ~FdStream() override { Close(); }

  Result<size_t> Read(void* buf, size_t n) override {
    while (true) {
      if (shut_.load()) return ErrClosed;
      ssize_t got = ::recv(fd_, buf, n, 0);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno == EINTR) continue;
      // Descriptors that are not sockets, such as pipes, refuse recv; read takes over, and its
      // errno decides below whether to wait.
      if (errno == ENOTSOCK) {
        got = ::read(fd_, buf, n);
        if (got >= 0) return static_cast<size_t>(got);
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) return TransportError("read", errno);
      ZV_TRY(WaitReady(fd_, POLLIN, read_deadline_, ctx_, -1));
    }
  }

  Result<size_t> Write(const void* buf, size_t n) override {
    while (true) {
      if (shut_.load()) return ErrClosed;
      // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE that could end
      // the process.
      ssize_t put = ::send(fd_, buf, n, MSG_NOSIGNAL);
      if (put < 0 && errno == ENOTSOCK) put = ::write(fd_, buf, n);
      if (put >= 0) return static_cast<size_t>(put);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return TransportError("write", errno);
      ZV_TRY(WaitReady(fd_, POLLOUT, write_deadline_, ctx_, -1));
    }
  }

  void SetReadDeadline(std::optional<base::TimePoint> t) override { read_deadline_ = t; }
  void SetWriteDeadline(std::optional<base::TimePoint> t) override { write_deadline_ = t; }
  void SetContext(base::Context ctx) override { ctx_ = std::move(ctx); }

  Status CloseWrite() override {
    if (::shutdown(fd_, SHUT_WR) != 0 && errno != ENOTCONN) return TransportError("shutdown", errno);
    return base::Ok();
  }

  void Shutdown() override {
    // Set before the shutdown call, so that a thread woken by it finds the flag and returns
    // ErrClosed rather than an ordinary end of stream.
    shut_.store(true);
    ::shutdown(fd_, SHUT_RDWR);
  }

  void Close() override {
    std::lock_guard lock(close_mu_);
    // Setting fd_ to -1 makes a second Close, such as the destructor's, do nothing instead of
    // closing a reused descriptor number.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  int fd() const override { return fd_; }
  bool Unbuffered() const override { return true; }
  std::string LocalAddress() const override {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
    return FormatSockaddr(&ss, len);
  }
  std::string RemoteAddress() const override {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
    return FormatSockaddr(&ss, len);
  }

 private:
  int fd_;
  std::atomic<bool> shut_{false};
  std::mutex close_mu_;
  // Unlike shut_, the deadlines and the context are not synchronised: set them between operations,
  // not while another thread is inside one.
  std::optional<base::TimePoint> read_deadline_;
  std::optional<base::TimePoint> write_deadline_;
  base::Context ctx_;
};

}  // namespace

std::unique_ptr<Stream> NewFdStream(int fd) { return std::make_unique<FdStream>(fd); }

}  // namespace zivudez::net
