#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/base/heap.h"
#include "platform/ftp/ftp.h"
#include "platform/ftp/session.h"
#include "platform/net/attempts.h"
#include "platform/net/dial.h"
#include "platform/net/stream.h"

namespace zivudez::ftp {

using base::Error;
using base::Kind;
using base::Result;
using base::Status;

const Error ErrPermission = Error::Sentinel("permission denied", Kind::kAccess);
const Error ErrNotExist = Error::Sentinel("file does not exist", Kind::kPath);
const Error ErrAborted = Error::Sentinel("transfer aborted");
const Error ErrServerClosed = Error::Sentinel("ftp: Server closed");

Result<size_t> Transfer::Write(const char*, size_t) { return ErrPermission; }
Result<size_t> Transfer::Read(char*, size_t) { return ErrPermission; }

namespace {

struct Slot {
  std::string ip;  // the client's address, an IPv6 one as its /64 network
  std::unique_ptr<internal::Session> session;
  std::jthread thread;
  bool finished = false;
  bool evicted = false;
};

// The network a client address (Slot::ip) lies in for the choice of a
// session to close: an IPv4 /24, an IPv6 /48; the text itself otherwise.
std::string NetworkOf(std::string_view ip) {
  const std::string address(ip.substr(0, ip.find('/')));
  unsigned char bytes[sizeof(in6_addr)];
  char text[INET6_ADDRSTRLEN];
  if (::inet_pton(AF_INET, address.c_str(), bytes) == 1) {
    bytes[3] = 0;
    return ::inet_ntop(AF_INET, bytes, text, sizeof text) ? std::string(text) + "/24" : address;
  }
  if (::inet_pton(AF_INET6, address.c_str(), bytes) == 1) {
    std::fill(bytes + 6, bytes + sizeof bytes, 0);
    return ::inet_ntop(AF_INET6, bytes, text, sizeof text) ? std::string(text) + "/48" : address;
  }
  return address;
}

}  // namespace

struct Server::Impl {
  Driver& driver;
  ServerOptions options;
  base::Context ctx;
  base::CancelFunc cancel;
  int reap_fd = -1;  // readable when a session has finished

  mutable std::mutex mu;
  std::condition_variable cv;
  int listen_fd = -1;
  bool stopping = false;
  bool serving = false;
  uint64_t next_id = 1;
  std::map<uint64_t, std::unique_ptr<Slot>> slots;  // by id: oldest first
  size_t live = 0;      // sessions whose thread has not finished
  size_t evicting = 0;  // of those, closed to make room and not yet finished

  Impl(Driver& d, ServerOptions o) : driver(d), options(std::move(o)) {
    std::tie(ctx, cancel) = base::WithCancel(base::Background());
    reap_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (options.max_sessions == 0) options.max_sessions = 1;
  }
  ~Impl() {
    if (reap_fd >= 0) ::close(reap_fd);
  }

  void Log(std::string_view line) {
    if (options.log) options.log(line);
  }

  void Finished(uint64_t id) {
    std::lock_guard lock(mu);
    // Stop may have taken the slot already; the counts go down all the same.
    --live;
    auto it = slots.find(id);
    if (it != slots.end()) {
      it->second->finished = true;
      if (it->second->evicted) --evicting;
    } else if (evicting > live) {
      evicting = live;
    }
    cv.notify_all();
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(reap_fd, &one, sizeof one);
  }

  // Joins the threads of finished sessions (outside the lock: a thread may
  // still be on its way out); how many.
  size_t Reap(bool all) {
    std::vector<std::unique_ptr<Slot>> done;
    {
      std::lock_guard lock(mu);
      uint64_t drained;
      [[maybe_unused]] ssize_t n = ::read(reap_fd, &drained, sizeof drained);
      for (auto it = slots.begin(); it != slots.end();) {
        if (all || it->second->finished) {
          done.push_back(std::move(it->second));
          it = slots.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& slot : done) {
      if (slot->thread.joinable()) slot->thread.join();
    }
    return done.size();
  }

  // Waits until session `victim` has finished, so that the sessions that
  // have been greeted and not yet reported gone stay within the cap. A
  // session closed to make room itself while it waits stops waiting, so
  // that no chain of such waits holds up the newest connection.
  void WaitGone(uint64_t self, uint64_t victim, base::TimePoint deadline) {
    std::unique_lock lock(mu);
    cv.wait_until(lock, deadline, [&] {
      auto it = slots.find(victim);
      auto own = slots.find(self);
      return stopping || it == slots.end() || it->second->finished || own == slots.end() || own->second->evicted;
    });
  }

  // The session a connection from `ip` closes to make room; 0 when it
  // needs none. Sets `full` when there is no room and none to make. Under
  // mu.
  uint64_t Victim(const std::string& ip, bool& full) const {
    struct Waiting {
      size_t count = 0;
      uint64_t oldest = 0;
      bool Before(const Waiting& other) const {
        return count > other.count || (count == other.count && oldest < other.oldest);
      }
    };
    std::map<std::string_view, Waiting> by_address;  // sessions not yet signed in
    size_t signed_in = 0;
    for (const auto& [id, slot] : slots) {
      if (slot->finished || slot->evicted) continue;
      if (slot->session->signed_in()) {
        ++signed_in;
        continue;
      }
      Waiting& w = by_address[slot->ip];
      if (w.count++ == 0) w.oldest = id;
    }
    full = options.max_signed_in > 0 && signed_in >= options.max_signed_in;
    if (full) return 0;
    if (options.max_waiting_per_address > 0) {
      auto own = by_address.find(ip);
      if (own != by_address.end() && own->second.count >= options.max_waiting_per_address) return own->second.oldest;
    }
    if (live - evicting < options.max_sessions) return 0;
    // The crowd pays for itself: the network that holds the most waiting
    // sessions, then its address that holds the most.
    std::map<std::string, Waiting> by_network;
    for (const auto& [address, w] : by_address) {
      Waiting& n = by_network[NetworkOf(address)];
      n.oldest = n.count == 0 ? w.oldest : std::min(n.oldest, w.oldest);
      n.count += w.count;
    }
    std::string crowded;
    Waiting most;
    for (const auto& [network, n] : by_network) {
      if (n.Before(most)) most = n, crowded = network;
    }
    most = Waiting{};
    for (const auto& [address, w] : by_address) {
      if (NetworkOf(address) == crowded && w.Before(most)) most = w;
    }
    full = most.oldest == 0;
    return most.oldest;
  }

  void Start(int fd) {
    // One IPv6 host may hold any number of addresses of its /64.
    std::string ip = internal::PeerIP(fd);
    if (std::string network = net::ClientNetwork(ip); !network.empty()) ip = std::move(network);
    std::unique_lock lock(mu);
    bool full = false;
    uint64_t victim = Victim(ip, full);
    if (victim != 0) {
      Slot& gone = *slots.at(victim);
      gone.evicted = true;
      ++evicting;
      gone.session->Cancel();
      cv.notify_all();  // it may itself be waiting for room
    } else if (full) {
      lock.unlock();
      static const char kFull[] = "421 Too many connections, try again later\r\n";
      [[maybe_unused]] ssize_t n = ::send(fd, kFull, sizeof kFull - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      ::close(fd);
      return;
    }
    uint64_t id = next_id++;
    auto slot = std::make_unique<Slot>();
    slot->ip = std::move(ip);
    slot->session = std::make_unique<internal::Session>(id, driver, net::NewFdStream(fd), ctx, &options.log);
    internal::Session* session = slot->session.get();
    ++live;
    Slot* raw = slot.get();
    slots.emplace(id, std::move(slot));
    try {
      raw->thread = std::jthread([this, session, id, victim] {
        session->Run([&] {
          if (victim == 0) return;
          // The session closed to make room is on its way out; the wait is
          // bounded in case a driver callback of it is slow to return.
          WaitGone(id, victim, base::Clock::now() + std::chrono::seconds(5));
        });
        Finished(id);
      });
    } catch (...) {
      // No thread: the session never ran, and its connection closes with it.
      slots.erase(id);
      --live;
      throw;
    }
  }
};

Server::Server(Driver& driver, ServerOptions options) : impl_(std::make_unique<Impl>(driver, std::move(options))) {}

Server::~Server() { Stop(); }

Status Server::Listen(int listen_fd) {
  auto settings = impl_->driver.GetSettings();
  std::lock_guard lock(impl_->mu);
  if (!settings || impl_->stopping || impl_->listen_fd >= 0) {
    ::close(listen_fd);
    if (!settings) return Error::Wrap("ftp: settings", settings.error());
    return Error::New(impl_->stopping ? "ftp: server stopped" : "ftp: already listening");
  }
  // The accept loop drains the queue until it would block.
  int flags = ::fcntl(listen_fd, F_GETFL);
  if (flags >= 0) ::fcntl(listen_fd, F_SETFL, flags | O_NONBLOCK);
  impl_->listen_fd = listen_fd;
  return base::Ok();
}

Status Server::Serve() {
  Impl& s = *impl_;
  int fd;
  {
    std::lock_guard lock(s.mu);
    if (s.stopping) return ErrServerClosed;
    if (s.listen_fd < 0 || s.serving) return Error::New("ftp: Serve needs Listen first, and runs once");
    s.serving = true;
    fd = s.listen_fd;
  }
  auto backoff = std::chrono::milliseconds(0);
  base::TimePoint accept_again{};
  // Sessions leave their memory to the allocator: once they stop ending
  // for a moment, or after many, it goes back to the system.
  constexpr auto kTrimQuiet = std::chrono::seconds(1);
  constexpr size_t kTrimAfterEnds = 1024;
  base::TimePoint trim_at = base::TimePoint::max();
  size_t ended = 0;
  Error failure;
  while (!s.ctx.Done()) {
    pollfd fds[3] = {{fd, POLLIN, 0}, {s.ctx.DoneFd(), POLLIN, 0}, {s.reap_fd, POLLIN, 0}};
    base::TimePoint wake = std::min(trim_at, backoff.count() > 0 ? accept_again : base::TimePoint::max());
    int timeout = -1;
    if (wake != base::TimePoint::max()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - base::Clock::now()).count();
      timeout = static_cast<int>(std::clamp<int64_t>(left, 0, 60000));
    }
    int rc = ::poll(fds, 3, timeout);
    if (rc < 0 && errno != EINTR) {
      failure = Error::New(std::string("ftp: poll: ") + std::strerror(errno));
      break;
    }
    if (fds[1].revents) break;
    const base::TimePoint now = base::Clock::now();
    if (fds[2].revents) {
      if (size_t n = s.Reap(false); n > 0) {
        ended += n;
        trim_at = now + kTrimQuiet;
      }
    }
    if (ended >= kTrimAfterEnds || now >= trim_at) {
      base::TrimHeap();
      ended = 0;
      trim_at = base::TimePoint::max();
    }
    if (backoff.count() > 0 && now >= accept_again) backoff = std::chrono::milliseconds(0);
    if (!fds[0].revents || backoff.count() > 0) continue;
    while (true) {
      int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (conn >= 0) {
        try {
          s.Start(conn);
        } catch (const std::exception& e) {
          // No thread to be had: the connection goes unserved.
          s.Log(std::string("ftp: cannot start a session: ") + e.what());
        }
        continue;
      }
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: wait a little for sessions to end.
        backoff = std::min(std::max(backoff * 2, std::chrono::milliseconds(5)), std::chrono::milliseconds(500));
        accept_again = base::Clock::now() + backoff;
        s.Log(std::string("ftp: accept: ") + std::strerror(errno));
      }
      break;
    }
  }
  std::lock_guard lock(s.mu);
  s.serving = false;
  s.cv.notify_all();
  if (failure) return failure;
  return ErrServerClosed;
}

void Server::Stop() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    s.stopping = true;
    s.cv.notify_all();  // sessions waiting for room go on, to their end
  }
  s.cancel();
  {
    std::unique_lock lock(s.mu);
    s.cv.wait(lock, [&] { return !s.serving; });
  }
  while (true) {
    s.Reap(true);
    std::lock_guard lock(s.mu);
    if (s.slots.empty()) break;
  }
  std::lock_guard lock(s.mu);
  if (s.listen_fd >= 0) ::close(s.listen_fd);
  s.listen_fd = -1;
}

std::string Server::Address() const {
  std::lock_guard lock(impl_->mu);
  return impl_->listen_fd >= 0 ? net::SocketAddress(impl_->listen_fd) : "";
}

size_t Server::Sessions() const {
  std::lock_guard lock(impl_->mu);
  return impl_->live;
}

}  // namespace zivudez::ftp
