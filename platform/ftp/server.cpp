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
  // still be on its way out).
  void Reap(bool all) {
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
  // needs none. Under mu.
  uint64_t Victim(const std::string& ip) const {
    struct Waiting {
      size_t count = 0;
      uint64_t oldest = 0;
    };
    std::map<std::string_view, Waiting> by_address;  // sessions not yet signed in
    for (const auto& [id, slot] : slots) {
      if (slot->finished || slot->evicted || slot->session->signed_in()) continue;
      Waiting& w = by_address[slot->ip];
      if (w.count++ == 0) w.oldest = id;
    }
    if (options.max_waiting_per_address > 0) {
      auto own = by_address.find(ip);
      if (own != by_address.end() && own->second.count >= options.max_waiting_per_address) return own->second.oldest;
    }
    if (live - evicting < options.max_sessions) return 0;
    Waiting most;
    for (const auto& [address, w] : by_address) {
      if (w.count > most.count || (w.count == most.count && w.oldest < most.oldest)) most = w;
    }
    return most.oldest;
  }

  void Start(int fd) {
    // One IPv6 host may hold any number of addresses of its /64.
    std::string ip = internal::PeerIP(fd);
    if (std::string network = net::ClientNetwork(ip); !network.empty()) ip = std::move(network);
    std::unique_lock lock(mu);
    uint64_t victim = Victim(ip);
    if (victim != 0) {
      Slot& gone = *slots.at(victim);
      gone.evicted = true;
      ++evicting;
      gone.session->Cancel();
      cv.notify_all();  // it may itself be waiting for room
    } else if (live - evicting >= options.max_sessions) {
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
  Error failure;
  while (!s.ctx.Done()) {
    pollfd fds[3] = {{fd, POLLIN, 0}, {s.ctx.DoneFd(), POLLIN, 0}, {s.reap_fd, POLLIN, 0}};
    int rc = ::poll(fds, 3, backoff.count() > 0 ? static_cast<int>(backoff.count()) : -1);
    if (rc < 0 && errno != EINTR) {
      failure = Error::New(std::string("ftp: poll: ") + std::strerror(errno));
      break;
    }
    if (fds[1].revents) break;
    if (fds[2].revents) s.Reap(false);
    if (rc == 0) backoff = std::chrono::milliseconds(0);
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
