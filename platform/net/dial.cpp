/*
 * Turns host names into addresses, and addresses into connected or listening sockets. A dial fixes
 * one deadline from the context and its own limit, resolves the name under it, keeps the addresses
 * that fit the network name and connects to them in turn until one succeeds. The blocking
 * getaddrinfo calls run on detached threads fed from a shared queue; a caller waits on its job's
 * eventfd and its context together, so it can leave before the lookup ends. On failure paths a
 * socket is closed here; on success it passes to a stream or to the caller.
 */
#include "platform/net/dial.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <net/if.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/base/strings.h"
#include "platform/net/url.h"

namespace zivudez::net {

using base::Error;
using base::Kind;
using base::Result;
using base::Status;

const Error ErrNoSuchHost = Error::Sentinel("no such host", Kind::kDNS);

namespace {

// Errors other than the four tested keep kind none, but `err` is still passed on beside the text:
// "connect" with ECONNREFUSED becomes "connect: Connection refused", kind refused.
Error SysError(std::string_view op, int err) {
  Kind kind = Kind::kNone;
  if (err == ECONNREFUSED) kind = Kind::kRefused;
  if (err == ETIMEDOUT) kind = Kind::kTimeout;
  if (err == ECONNRESET || err == EPIPE) kind = Kind::kProtocol;
  return Error::New(std::string(op) + ": " + std::strerror(err), kind, err);
}

// getaddrinfo cannot be interrupted, so lookups run on a few worker threads
// of their own while the caller waits on its context. A caller that gives
// up leaves the worker to finish into a result nobody reads.
//
// A lookup may hang for minutes on a DNS server that never answers, so
// nothing waits for the workers: each holds its own reference to the queue
// and to its job and touches nothing else, and the resolver's end (at
// process exit) only tells the idle ones to go. A worker still inside
// getaddrinfo then ends with the process.
class SystemResolverImpl final : public Resolver {
 public:
  ~SystemResolverImpl() override {
    {
      // Set under the mutex, so a worker that has just found nothing to do cannot miss it before
      // it sleeps.
      std::lock_guard lock(shared_->mu);
      shared_->stopping = true;
    }
    shared_->cv.notify_all();
  }

  Result<std::vector<std::string>> LookupHost(const base::Context& ctx, std::string_view host) override {
    return Lookup(ctx, host, std::nullopt);
  }

  // The lookup, given up at `deadline`: a DNS failure (kind dns) that
  // ended in a time-out.
  Result<std::vector<std::string>> Lookup(const base::Context& ctx, std::string_view host,
                                          std::optional<base::TimePoint> deadline) {
    // A literal is answered before the context is looked at, so it resolves even when the context
    // has ended; StaticResolver checks in the other order.
    if (IsIPLiteral(host)) return std::vector<std::string>{std::string(host)};
    if (ctx.Done()) return Error::Wrap("lookup " + std::string(host), ctx.Err());
    auto job = std::make_shared<Job>();
    job->host = std::string(host);
    // The worker's write leaves this readable until somebody reads it, so a lookup that finishes
    // before the poll below starts is still noticed.
    job->event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (job->event < 0) return SysError("eventfd", errno);
    ZV_TRY(Submit(job));
    while (true) {
      int timeout_ms = -1;
      if (deadline) {
        // Worked out afresh on each pass, so an interrupted poll does not lengthen the wait.
        // Rounding up turns 0.4 ms into 1; rounding down would report the time-out up to a
        // millisecond early.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - base::Clock::now()).count();
        if (left <= 0) {
          return Error::WithCause("lookup " + job->host + ": " + ErrIOTimeout.message(), ErrIOTimeout)
              .WithKind(Kind::kDNS);
        }
        // A wait too long for poll's int is cut to INT_MAX; when that runs out, the loop simply
        // goes round again.
        timeout_ms = static_cast<int>(std::min<long long>(left, INT_MAX));
      }
      struct pollfd fds[2] = {{job->event, POLLIN, 0}, {ctx.DoneFd(), POLLIN, 0}};
      int rc = ::poll(fds, 2, timeout_ms);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return SysError("poll", errno);
      // The job comes before the context: an answer that arrives together with a cancellation is
      // still returned.
      if (fds[0].revents) break;
      if (ctx.Done()) return Error::Wrap("lookup " + job->host, ctx.Err());
    }
    return Outcome(*job);
  }

 private:
  struct Job {
    // Runs when the last of caller and worker lets go. Closing earlier would free the descriptor's
    // number while the worker may still write to it, and that write could reach an unrelated file.
    ~Job() {
      if (event >= 0) ::close(event);
    }
    std::string host;
    int event = -1;
    // Guards `addresses` and `rc`; `host` and `event` are set before the job is queued and stay as
    // they are.
    std::mutex mu;
    std::vector<std::string> addresses;
    int rc = 0;  // getaddrinfo's
  };

  // What the resolver and its workers share.
  struct Shared {
    // Guards every field below.
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::shared_ptr<Job>> queue;
    // Running threads, those busy in getaddrinfo included; `idle` counts just the ones waiting on
    // `cv`.
    size_t workers = 0;
    size_t idle = 0;
    bool stopping = false;
  };

  // Starts a thread when none is idle and the limit allows, then queues the job. A new thread
  // blocks on the mutex held here until the job is in the queue, so its first look finds it.
  Status Submit(std::shared_ptr<Job> job) {
    std::lock_guard lock(shared_->mu);
    if (shared_->idle == 0 && shared_->workers < kMaxWorkers) {
      try {
        std::thread(Work, shared_).detach();  // see the class comment
        // Counted after the thread exists, so a failed start leaves the number right.
        ++shared_->workers;
      } catch (const std::system_error& e) {
        // If other workers live, one of them will reach the job and the failed start does not
        // matter. With none, the job would sit in the queue for good, so the caller gets the
        // error.
        if (shared_->workers == 0) return Error::New(std::string("lookup: ") + e.what(), Kind::kDNS);
      }
    }
    shared_->queue.push_back(std::move(job));
    shared_->cv.notify_one();
    return base::Ok();
  }

  // Holds the queue's mutex except while it resolves and signals. `s` is passed by value: the
  // thread's own reference keeps the queue alive after the resolver is gone.
  static void Work(std::shared_ptr<Shared> s) {
    std::unique_lock lock(s->mu);
    while (true) {
      ++s->idle;
      s->cv.wait(lock, [&] { return s->stopping || !s->queue.empty(); });
      --s->idle;
      // An empty queue after the wait means the resolver is stopping; jobs already queued are
      // still worked off first.
      if (s->queue.empty()) break;
      auto job = std::move(s->queue.front());
      s->queue.pop_front();
      lock.unlock();
      Resolve(*job);
      uint64_t one = 1;
      // Must follow Resolve, which has stored the result by now: the caller reads it as soon as
      // this wakes it.
      [[maybe_unused]] ssize_t n = ::write(job->event, &one, sizeof one);
      // Let go before the queue's mutex is taken again, so that closing the eventfd of an
      // abandoned job holds up nobody.
      job.reset();
      lock.lock();
    }
    --s->workers;
  }

  static void Resolve(Job& job) {
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo lists the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    struct addrinfo* res = nullptr;
    int rc = ::getaddrinfo(job.host.c_str(), nullptr, &hints, &res);
    if (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_ADDRFAMILY) {
      // A host whose only interface is loopback has no "configured"
      // address family: ask again without that filter.
      hints.ai_flags = 0;
      // The first call failed, so `res` holds no list that this one could leak.
      rc = ::getaddrinfo(job.host.c_str(), nullptr, &hints, &res);
    }
    std::vector<std::string> out;
    if (rc == 0) {
      for (auto* ai = res; ai; ai = ai->ai_next) {
        char buf[INET6_ADDRSTRLEN] = {};
        if (ai->ai_family == AF_INET) {
          ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, buf, sizeof buf);
        } else if (ai->ai_family == AF_INET6) {
          ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, buf, sizeof buf);
        } else {
          continue;
        }
        // Repeats are dropped and the first place is kept, so the system's order of preference
        // survives: A, B, A becomes A, B.
        if (std::find(out.begin(), out.end(), buf) == out.end()) out.emplace_back(buf);
      }
      ::freeaddrinfo(res);
    }
    // Taken only once the slow part is over, to publish both fields together.
    std::lock_guard lock(job.mu);
    job.addresses = std::move(out);
    job.rc = rc;
  }

  // What the caller makes of a finished job (not the worker, which may
  // still run while the process's globals are torn down).
  static Result<std::vector<std::string>> Outcome(Job& job) {
    std::lock_guard lock(job.mu);
    int rc = job.rc;
    // A lookup that succeeds but yields no IPv4 or IPv6 address counts as an unknown host. Other
    // failures, such as EAI_AGAIN, keep getaddrinfo's own text.
    if (rc == EAI_NONAME || rc == EAI_NODATA || (rc == 0 && job.addresses.empty()))
      return Error::Wrap("lookup " + job.host, ErrNoSuchHost);
    if (rc != 0) return Error::New("lookup " + job.host + ": " + ::gai_strerror(rc), Kind::kDNS);
    // Moved out, so a job's outcome can be taken just once, by the one caller that waits for it.
    return std::move(job.addresses);
  }

  // A fifth lookup waits in the queue while four are busy, and that wait counts against its
  // deadline.
  static constexpr size_t kMaxWorkers = 4;
  const std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// An IP literal as a socket address; false when it is not one.
bool ToSockaddr(const std::string& ip, uint16_t port, sockaddr_storage& ss, socklen_t& len) {
  std::memset(&ss, 0, sizeof ss);
  auto* in = reinterpret_cast<sockaddr_in*>(&ss);
  if (::inet_pton(AF_INET, ip.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    len = sizeof(sockaddr_in);
    return true;
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
  std::string addr = ip;
  std::string zone;
  // inet_pton takes no zone, so "fe80::1%eth0" is split into "fe80::1" and "eth0", and the zone
  // goes into the scope id as an interface index.
  if (size_t pct = addr.find('%'); pct != std::string::npos) {
    zone = addr.substr(pct + 1);
    addr.resize(pct);
  }
  if (::inet_pton(AF_INET6, addr.c_str(), &in6->sin6_addr) != 1) return false;
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(port);
  if (!zone.empty()) in6->sin6_scope_id = ::if_nametoindex(zone.c_str());
  len = sizeof(sockaddr_in6);
  return true;
}

// Digits only, so service names are refused. Five digits reach 99999 at most and cannot overflow
// `value`; "70000" then fails the range check. Port 0 passes, which listeners need to ask for a
// free port.
Result<uint16_t> ParsePort(std::string_view port) {
  if (port.empty() || port.size() > 5) return Error::New("invalid port " + base::Quote(port));
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return Error::New("invalid port " + base::Quote(port));
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return Error::New("invalid port " + base::Quote(port));
  return static_cast<uint16_t>(value);
}

// One non-blocking connect, waited for under the deadline and the context.
Result<int> ConnectOne(const sockaddr* sa, socklen_t len, std::optional<base::TimePoint> deadline,
                       const base::Context& ctx, int type = SOCK_STREAM) {
  int fd = ::socket(sa->sa_family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return SysError("socket", errno);
  // The error is built as the argument, before the close, so the errno it reads is the one from
  // the failed call.
  auto fail = [&](Error err) {
    ::close(fd);
    return err;
  };
  if (::connect(fd, sa, len) != 0) {
    // An interrupted connect goes on in the background just like one in progress, so both are
    // waited for rather than called again.
    if (errno != EINPROGRESS && errno != EINTR) return fail(SysError("connect", errno));
    if (auto st = WaitReady(fd, POLLOUT, deadline, ctx, -1); !st) return fail(st.error());
    int err = 0;
    socklen_t errlen = sizeof err;
    // Becoming writable only says that the attempt is over; SO_ERROR says whether it worked.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errlen) != 0) return fail(SysError("getsockopt", errno));
    if (err != 0) return fail(SysError("connect", err));
  }
  if (sa->sa_family != AF_UNIX && type == SOCK_STREAM) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return fd;
}

// Go's rule for sharing what is left of the time among the addresses still
// to try: an equal share, but never less than two seconds unless less is left.
std::optional<base::TimePoint> PartialDeadline(std::optional<base::TimePoint> deadline, size_t remaining_addrs) {
  if (!deadline) return std::nullopt;
  auto now = base::Clock::now();
  auto left = *deadline - now;
  // The last address gets all that is left, and a deadline already past is handed back unchanged.
  if (left <= base::Duration::zero() || remaining_addrs <= 1) return deadline;
  auto share = left / static_cast<int>(remaining_addrs);
  constexpr auto kSaneMinimum = std::chrono::seconds(2);
  // With 10 s left for four addresses each gets 2.5 s. With 9 s for six the share of 1.5 s is
  // raised to 2 s; with 1.5 s for three, the first may use all of it.
  if (share < kSaneMinimum) share = std::min<base::Duration>(left, kSaneMinimum);
  return now + share;
}

}  // namespace

// One instance, built on first use. ResolveHost recognises it by its address, so this must go on
// returning the same object.
std::shared_ptr<Resolver> SystemResolver() {
  static const auto resolver = std::make_shared<SystemResolverImpl>();
  return resolver;
}

void StaticResolver::Add(std::string host, std::vector<std::string> addresses) {
  table_.emplace_back(std::move(host), std::move(addresses));
}

Result<std::vector<std::string>> StaticResolver::LookupHost(const base::Context& ctx, std::string_view host) {
  if (ctx.Done()) return Error::Wrap("lookup " + std::string(host), ctx.Err());
  if (IsIPLiteral(host)) return std::vector<std::string>{std::string(host)};
  for (const auto& [name, addresses] : table_) {
    // The first matching entry wins, so adding a name again does not change its answer.
    if (base::EqualFold(name, host)) return addresses;
  }
  return Error::Wrap("lookup " + std::string(host), ErrNoSuchHost);
}

Result<std::vector<std::string>> ResolveHost(Resolver& resolver, const base::Context& ctx, std::string_view host,
                                             std::optional<base::TimePoint> deadline) {
  // Literals stop here, so a resolver supplied by the caller is not asked about them.
  if (IsIPLiteral(host)) return std::vector<std::string>{std::string(host)};
  // Only the system resolver can be slow; it alone takes the deadline.
  auto addrs = &resolver == SystemResolver().get()
                   ? static_cast<SystemResolverImpl&>(resolver).Lookup(ctx, host, deadline)
                   : resolver.LookupHost(ctx, host);
  if (!addrs) return addrs;
  // A resolver may succeed with an empty list. Failing here lets callers rely on at least one
  // address, as ListenTCP does when it takes the first.
  if (addrs->empty()) return Error::Wrap("lookup " + std::string(host), ErrNoSuchHost);
  return addrs;
}

Result<std::unique_ptr<Stream>> Dialer::Dial(const base::Context& ctx, std::string_view network,
                                             std::string_view address) const {
  std::string prefix = "dial " + std::string(network) + " " + std::string(address);
  std::optional<base::TimePoint> deadline = ctx.Deadline();
  if (timeout > base::Duration::zero()) {
    auto own = base::Clock::now() + timeout;
    // The earlier limit wins: a context with 30 s left and a timeout of 5 s give 5 s.
    if (!deadline || own < *deadline) deadline = own;
  }

  if (network == "unix") {
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    // The path must leave room for its terminating zero, which the zeroed `un` supplies.
    if (address.empty() || address.size() >= sizeof un.sun_path) {
      return Error::New(prefix + ": invalid Unix socket path");
    }
    std::memcpy(un.sun_path, address.data(), address.size());
    auto fd = ConnectOne(reinterpret_cast<sockaddr*>(&un), sizeof un, deadline, ctx);
    if (!fd) return Error::Wrap(prefix, fd.error());
    return NewFdStream(*fd);
  }
  const bool udp = network == "udp" || network == "udp4" || network == "udp6";
  if (network != "tcp" && network != "tcp4" && network != "tcp6" && !udp) {
    return Error::New(prefix + ": unknown network " + std::string(network));
  }

  auto split = SplitHostPort(address);
  if (!split) return Error::Wrap(prefix, split.error());
  auto port = ParsePort(split->second);
  if (!port) return Error::Wrap(prefix, port.error());
  std::string host = split->first;
  if (host.empty()) host = network.ends_with('6') ? "::1" : "127.0.0.1";

  Resolver& res = resolver ? *resolver : *SystemResolver();
  auto resolved = ResolveHost(res, ctx, host, deadline);
  if (!resolved) return Error::Wrap(prefix, resolved.error());

  std::vector<std::pair<sockaddr_storage, socklen_t>> targets;
  for (const auto& ip : *resolved) {
    sockaddr_storage ss;
    socklen_t len = 0;
    if (!ToSockaddr(ip, *port, ss, len)) continue;
    // Plain "tcp" and "udp" end in neither digit, so both families stay in, in the resolver's
    // order.
    if (network.ends_with('4') && ss.ss_family != AF_INET) continue;
    if (network.ends_with('6') && ss.ss_family != AF_INET6) continue;
    targets.emplace_back(ss, len);
  }
  if (targets.empty()) return Error::New(prefix + ": no suitable address found", Kind::kDNS);

  if (udp) {
    // A connected datagram socket: connect only fixes the peer, so the first
    // address is the one.
    auto& [ss, len] = targets.front();
    auto fd = ConnectOne(reinterpret_cast<sockaddr*>(&ss), len, deadline, ctx, SOCK_DGRAM);
    if (!fd) return Error::Wrap("dial " + std::string(network) + " " + FormatSockaddr(&ss, len), fd.error());
    return NewFdStream(*fd);
  }

  Error last;
  for (size_t i = 0; i < targets.size(); ++i) {
    if (ctx.Done()) return Error::Wrap(prefix, ctx.Err());
    auto& [ss, len] = targets[i];
    std::string target = FormatSockaddr(&ss, len);
    // The divisor shrinks as addresses are used up: three targets split the time by 3, then 2,
    // then 1, so time saved by a quick refusal goes to those after it.
    auto fd = ConnectOne(reinterpret_cast<sockaddr*>(&ss), len, PartialDeadline(deadline, targets.size() - i), ctx);
    if (fd) return NewFdStream(*fd);
    // The context or the time limit ended: no point trying the rest.
    if (ctx.Done() || (deadline && base::Clock::now() >= *deadline)) return Error::Wrap("dial " + std::string(network) + " " + target, fd.error());
    last = Error::Wrap("dial " + std::string(network) + " " + target, fd.error());
  }
  // Always set here: there is at least one target, and each pass either returned or stored its
  // error.
  return last;
}

Result<int> ListenTCP(std::string_view hostport, int backlog) {
  ZV_ASSIGN(auto split, SplitHostPort(hostport));
  ZV_ASSIGN(uint16_t port, ParsePort(split.second));
  std::vector<std::string> candidates;
  if (split.first.empty()) {
    // The IPv6 wildcard comes first because it can take IPv4 clients too; the IPv4 one is the
    // fallback for a host without IPv6.
    candidates = {"::", "0.0.0.0"};
  } else if (IsIPLiteral(split.first)) {
    candidates = {split.first};
  } else {
    // Names (such as "localhost") come from the hosts file or the system
    // resolver; the first address is taken.
    ZV_ASSIGN(auto addrs, ResolveHost(*SystemResolver(), base::Background(), split.first));
    candidates = {addrs.front()};
  }
  Error last;
  for (const auto& ip : candidates) {
    sockaddr_storage ss;
    socklen_t len = 0;
    if (!ToSockaddr(ip, port, ss, len)) continue;
    int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = SysError("listen tcp " + std::string(hostport) + ": socket", errno);
      continue;
    }
    int one = 1, zero = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Turned off explicitly for the wildcard, since the system's default may be IPv6 only. A given
    // IPv6 address keeps that default.
    if (ss.ss_family == AF_INET6 && split.first.empty()) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, backlog) != 0) {
      last = SysError("listen tcp " + std::string(hostport) + ": bind", errno);
      ::close(fd);
      continue;
    }
    return fd;
  }
  // `last` is still unset if no candidate could be turned into a socket address.
  return last ? last : Error::New("listen tcp " + std::string(hostport) + ": no usable address");
}

// A file already at `path` makes the bind fail with EADDRINUSE; it is not removed here, so that is
// up to the caller.
Result<int> ListenUnix(std::string_view path, int backlog) {
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof un.sun_path) {
    return Error::New("listen unix " + std::string(path) + ": invalid Unix socket path");
  }
  std::memcpy(un.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return SysError("listen unix " + std::string(path) + ": socket", errno);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&un), sizeof un) != 0 || ::listen(fd, backlog) != 0) {
    Error err = SysError("listen unix " + std::string(path) + ": bind", errno);
    ::close(fd);
    return err;
  }
  return fd;
}

// Tries first and waits only when nothing is pending, then tries again, since another thread may
// have taken the connection meanwhile. `listen_fd` must be non-blocking, as those made above are,
// or accept4 would block where the context cannot end it.
Result<std::unique_ptr<Stream>> Accept(int listen_fd, const base::Context& ctx) {
  while (true) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      // Answers go out as they are written: a short last segment must not
      // wait for the peer's delayed acknowledgement of the one before.
      if (peer.ss_family == AF_INET || peer.ss_family == AF_INET6) {
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      }
      return NewFdStream(fd);
    }
    // ECONNABORTED concerns one client that left before it was accepted; the listener itself is
    // still good.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return SysError("accept", errno);
    ZV_TRY(WaitReady(listen_fd, POLLIN, std::nullopt, ctx, -1));
  }
}

// After listening on port 0 this tells which port the system chose. Empty when the socket cannot
// be queried.
std::string SocketAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return FormatSockaddr(&ss, len);
}

}  // namespace zivudez::net
