// The connection manager: accepts connections, moves each through its
// phases on its event loop and the handler pool, and closes it. What one
// request exchanges (its body, its answer, the server's own refusals) is
// in exchange.cpp, the pool in pool.h.
//
//   accept
//     |
//   Handshake (TLS) ------------------------------------------> closed
//     |
//   Head <-------------------------------------------------+
//     |  a malformed head: answered --> Linger --> closed   |
//     |                                                     |
//     +--> Body: received whole, its start screened         |
//     |      |  refused (413, a screen's answer)            |
//     |      |     --> Drain --> Linger --> closed          |
//     v      v                                              |
//   Queued: for a thread, or in its client's queue          |
//     |                                                     |
//   Active: the handler on a pool thread (the next head     |
//     |     awaited there for a moment)                     |
//     v                                                     |
//   Write: the rest of the answer, if any, by the loop      |
//     +--> keep-alive --------------------------------------+
//     +--> Drain (a body the handler did not wait for) --> Linger --> closed
//
// Handshake, Head, Body, Write, Drain and Linger wait on the loop without
// a thread, each under its deadline (the head's, the whole request's, the
// answer's, the linger's); Queued and Active belong to the pool. A
// connection waiting on the loop (or idle on a pool thread) is listed
// among the waiting ones, the longest waiting closed first when the
// descriptors run short; one whose answer is under way (Active, Write) is
// not, and a graceful shutdown lets it finish.
#include "platform/http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <iterator>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>
#include <vector>

#include "platform/base/files.h"
#include "platform/base/heap.h"
#include "platform/base/log.h"
#include "platform/base/strings.h"
#include "platform/http/exchange.h"
#include "platform/http/pool.h"
#include "platform/http/request_head.h"
#include "platform/net/tls.h"

namespace zivudez::http {

using namespace internal;

const base::Error ErrServerClosed = base::Error::Sentinel("http: Server closed");

namespace {

// Closes after which the server gives freed memory back to the system, and
// how long it waits from there for the rest of the burst.
constexpr size_t kTrimAfterCloses = 256;
constexpr auto kTrimDelay = std::chrono::seconds(1);
constexpr auto kTrimQuiet = std::chrono::seconds(5);  // without a close: the spell is over
// Descriptor states a loop makes beyond its share of the connection
// budget before the first connection.
constexpr size_t kDescriptorSlack = 256;

// Where a connection is. The loop phases (handshake, head, body, write,
// drain, linger) belong to the connection's event loop; queued and active
// to the handler pool.
//   kBody: a body received whole before its handler;
//   kQueued: a whole request waiting for a thread, or for its client's
//     share of the pool;
//   kWrite: what the socket did not take of an answer, sent after it;
//   kDrain: the rest of a body dropped after an answer that did not wait.
enum class Phase { kHandshake, kHead, kBody, kQueued, kActive, kWrite, kDrain, kLinger, kClosed };

bool OnLoopPhase(Phase p) { return p != Phase::kQueued && p != Phase::kActive && p != Phase::kClosed; }

// How long of the keep-alive wait on a pool thread passes before the
// connection is listed among the waiting ones (which may be closed to make
// room).
constexpr auto kUnlistedWait = std::chrono::milliseconds(5);
// Requests served in a row on one pool thread while other requests wait
// for a thread.
constexpr int kServedInARow = 16;

// One event loop and its thread.
struct Loop {
  boost::asio::io_context io{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::jthread thread;
};

// The client a connection counts for in the shares of the handler pool: its
// address, an IPv6 one by its /64 (a host there picks its own addresses);
// "" when there is none to tell.
std::string ShareKey(std::string_view remote) {
  size_t colon = remote.rfind(':');
  std::string host(colon == std::string_view::npos ? remote : remote.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (size_t zone = host.find('%'); zone != std::string::npos) host.resize(zone);
  in6_addr a6{};
  if (::inet_pton(AF_INET6, host.c_str(), &a6) != 1) return host;
  char text[INET6_ADDRSTRLEN];
  if (IN6_IS_ADDR_V4MAPPED(&a6)) return ::inet_ntop(AF_INET, &a6.s6_addr[12], text, sizeof text) ? text : host;
  std::memset(&a6.s6_addr[8], 0, 8);
  if (!::inet_ntop(AF_INET6, &a6, text, sizeof text)) return host;
  return std::string(text) + "/64";
}

size_t DefaultFdBudget() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return kMaxConnections;
  return ConnectionBudget(static_cast<size_t>(rl.rlim_cur));
}

}  // namespace

size_t ConnectionBudget(size_t soft_limit) {
  size_t reserve = std::max<size_t>(64, soft_limit / 4);
  size_t budget = soft_limit > reserve + 16 ? soft_limit - reserve : 16;
  return std::min(budget, kMaxConnections);
}

// ---- the server ----

struct Server::Impl {
  // A request from its first byte to its answer (and, after an answer that
  // did not wait for the body, while the rest is dropped). Apart from its
  // connection, so that an idle connection holds none of it.
  struct InFlight {
    std::optional<Parser> parser;
    std::optional<internal::Head> head;
    std::optional<ServerBody> body;  // over stream, buffer and parser
    BodyLimit limit;                 // of a body received on the loop
    Screener screener;               // its route's look at its start
    // What the socket did not take of the answer, sent by the loop.
    Backlog backlog;
  };

  struct Conn {
    Conn(Loop& l, size_t buffer_limit) : loop(&l), desc(l.io), timer(l.io), buffer(buffer_limit) {}

    uint64_t id = 0;
    Loop* loop;
    // Touched only by the thread that holds the connection in its phase.
    Phase phase = Phase::kHead;
    std::unique_ptr<net::Stream> stream;
    std::unique_ptr<net::TLSServerAccept> handshake;
    boost::asio::posix::stream_descriptor desc;  // readiness on the loop
    boost::asio::steady_timer timer;
    uint64_t timer_generation = 0;
    bool expired = false;  // past its deadline: what it waits for is not waited for
    boost::beast::flat_buffer buffer;
    std::unique_ptr<InFlight> work;  // from a request's first byte to its answer
    bool fresh = true;  // no request answered yet
    base::TimePoint accepted;
    base::TimePoint started;  // the loop's first read: the first head's deadline counts from here
    base::TimePoint answered;  // end of the previous answer
    std::optional<base::TimePoint> first_byte;
    uint64_t lingered = 0;
    bool unix_socket = false;
    std::optional<uint32_t> peer_uid;
    std::string remote;
    bool conn_ctx_made = false;
    base::Context conn_ctx;

    base::TimePoint request_start;
    // What follows once the loop has sent the rest of an answer.
    After after_write = After::kClose;
    // The client's key for its share of the handler pool; "" for none.
    std::string share;

    // The requests' context: ends when the peer goes away or the server
    // cuts the connection.
    base::Context peer_ctx;
    base::CancelFunc peer_gone;
    // Under Impl::mu: ends the context of the stream's I/O while the
    // connection is on the pool, which only a cut ends.
    base::CancelFunc end_io;

    // Set under Impl::mu; read without it where a late answer only costs
    // a moment.
    std::atomic<bool> close_requested{false};
    // Under Impl::mu.
    bool waiting = false;  // in Impl::waiting
    base::TimePoint waiting_since;
    std::list<Conn*>::iterator wait_pos;
    bool holds_share = false;  // counted in its client's share
    bool held = false;         // in its client's queue
  };
  using ConnPtr = std::shared_ptr<Conn>;

  // The handler threads one client holds, and its requests that wait for
  // one of them, the longest waiting first.
  struct Share {
    size_t active = 0;
    std::deque<ConnPtr> held;
  };

  explicit Impl(ServerSettings s)
      : settings(std::move(s)), pool(settings.handler_threads),
        fd_budget(settings.fd_budget ? settings.fd_budget : DefaultFdBudget()),
        share_limit(settings.client_threads ? settings.client_threads
                                            : std::max<size_t>(1, settings.handler_threads / 4)) {
    std::tie(base_ctx, cancel_base) = base::WithCancel(base::Background());
    size_t loop_count = std::max<size_t>(1, settings.event_loops);
    // Round-robin: each loop watches about its share of the budget.
    size_t per_loop = fd_budget / loop_count + kDescriptorSlack;
    for (size_t i = 0; i < loop_count; ++i) {
      auto loop = std::make_unique<Loop>();
      Loop* l = loop.get();
      l->thread = std::jthread([l, per_loop] {
        ReserveDescriptorStates(*l, per_loop);
        RunLoop(*l);
      });
      loops.push_back(std::move(loop));
    }
    StartWatcher();
  }

  ~Impl() {
    // Every connection has ended (Close ran): let the loops run out of work.
    boost::asio::post(loops[0]->io, [this] {
      boost::system::error_code ec;
      if (watch_desc) watch_desc->close(ec);
      watch_desc.reset();
    });
    for (auto& l : loops) {
      l->work.reset();
      l->thread.join();
    }
    if (epoll_fd >= 0) ::close(epoll_fd);
    pool.Stop();
  }

  ServerSettings settings;
  base::Context base_ctx;
  base::CancelFunc cancel_base;
  std::vector<std::unique_ptr<Loop>> loops;
  size_t next_loop = 0;
  Pool pool;
  const size_t fd_budget;
  const size_t share_limit;

  // The lock and condition shared with context callbacks, which may run
  // after a wait has ended.
  struct Sync {
    std::mutex mu;
    std::condition_variable cv;
  };
  std::shared_ptr<Sync> sync = std::make_shared<Sync>();
  std::mutex& mu = sync->mu;
  std::condition_variable& cv = sync->cv;
  std::atomic<bool> shutting_down{false};
  bool closing = false;
  std::set<Listener*> listeners;
  int serving = 0;  // Serve calls that have not yet closed their listener
  std::map<uint64_t, ConnPtr> conns;
  // Connections waiting on a loop (handshake, head, idle, linger), the one
  // waiting longest first: the first to close when descriptors run short.
  std::list<Conn*> waiting;
  size_t close_pending = 0;  // asked to close, not yet closed
  uint64_t next_id = 1;
  std::map<std::string, Share, std::less<>> shares;  // by client key

  // Watches active connections for the peer's hang-up, so request contexts
  // end when the client goes away while a handler runs.
  int epoll_fd = -1;
  std::unique_ptr<boost::asio::posix::stream_descriptor> watch_desc;

  // Gives the memory of closed connections back to the system: after a
  // burst of closes (a flood cut, idle clients timed out) or once closes
  // stop (the end of a busy spell) the allocator would keep it for good.
  // Last, so that it ends first.
  std::mutex trim_mu;
  std::condition_variable_any trim_cv;
  size_t closes_since_trim = 0;  // under trim_mu
  std::jthread trimmer{[this](std::stop_token stop) { TrimAfterCloses(stop); }};

  void CountClose() {
    std::lock_guard lock(trim_mu);
    ++closes_since_trim;
    trim_cv.notify_one();
  }

  void TrimAfterCloses(std::stop_token stop) {
    std::unique_lock lock(trim_mu);
    while (trim_cv.wait(lock, stop, [&] { return closes_since_trim > 0; })) {
      // Wait for the burst to gather or for the closes to stop.
      size_t seen = 0;
      while (closes_since_trim < kTrimAfterCloses && closes_since_trim != seen) {
        seen = closes_since_trim;
        trim_cv.wait_for(lock, stop, kTrimQuiet, [&] { return closes_since_trim >= kTrimAfterCloses; });
        if (stop.stop_requested()) return;
      }
      // One trim for the whole burst: the closes that follow within the
      // moment are counted in.
      if (trim_cv.wait_for(lock, stop, kTrimDelay, [] { return false; }) || stop.stop_requested()) return;
      closes_since_trim = 0;
      lock.unlock();
      base::TrimHeap();
      lock.lock();
    }
  }

  // ---- the loops ----

  // The loop's reactor keeps the small state it makes for each descriptor
  // it watches and hands it to the next descriptor, never back to the
  // allocator. Made one by one as connections come, these blocks would lie
  // among the connections' own allocations and, kept for good, hold those
  // pages resident after a flood has gone. Made here at once, for as many
  // descriptors as the loop is likely to watch, they lie together.
  static void ReserveDescriptorStates(Loop& l, size_t count) {
    // Descriptors of this kind are not put into the epoll set, so one
    // serves for every state.
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    std::vector<boost::asio::posix::stream_descriptor> held;
    held.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      boost::system::error_code ec;
      held.emplace_back(l.io).assign(fd, ec);
      if (ec) break;
    }
    for (auto& d : held) {
      if (d.is_open()) d.release();
    }
    held.clear();
    ::close(fd);
  }

  static void RunLoop(Loop& l) {
    while (true) {
      try {
        l.io.run();
        return;
      } catch (const std::exception& e) {
        base::log::Error("http: event loop", {{"error", std::string(e.what())}});
      } catch (...) {
        base::log::Error("http: event loop", {{"error", std::string("unknown exception")}});
      }
    }
  }

  void StartWatcher() {
    epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd < 0) return;
    watch_desc = std::make_unique<boost::asio::posix::stream_descriptor>(loops[0]->io);
    int fd = epoll_fd;
    boost::asio::post(loops[0]->io, [this, fd] {
      boost::system::error_code ec;
      watch_desc->assign(::dup(fd), ec);  // the loop owns its copy
      if (!ec) ArmWatcher();
    });
  }

  void ArmWatcher() {
    watch_desc->async_wait(boost::asio::posix::stream_descriptor::wait_read, [this](const error_code& ec) {
      if (ec || !watch_desc) return;
      epoll_event events[64];
      int n = ::epoll_wait(epoll_fd, events, 64, 0);
      for (int i = 0; i < n; ++i) {
        std::lock_guard lock(mu);
        auto it = conns.find(events[i].data.u64);
        if (it != conns.end()) it->second->peer_gone();
      }
      ArmWatcher();
    });
  }

  void Watch(Conn& c) {
    if (epoll_fd < 0) return;
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = c.id;
    ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, c.stream->fd(), &ev);
  }
  void Unwatch(Conn& c) {
    if (epoll_fd >= 0) ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, c.stream->fd(), nullptr);
  }

  // Runs `f` on the connection's loop; what it throws ends the connection.
  template <class F>
  void OnLoop(const ConnPtr& c, F f) {
    boost::asio::post(c->loop->io, [this, c, f = std::move(f)]() mutable { Guard(c, f); });
  }
  template <class F>
  void Guard(const ConnPtr& c, F& f) {
    try {
      f();
    } catch (const std::exception& e) {
      base::log::Error("http: connection failed", {{"error", std::string(e.what())}});
      CloseConn(c, false);
    } catch (...) {
      base::log::Error("http: connection failed", {{"error", std::string("unknown exception")}});
      CloseConn(c, false);
    }
  }

  void WaitFor(const ConnPtr& c, boost::asio::posix::stream_descriptor::wait_type type, Phase phase,
               void (Impl::*next)(const ConnPtr&)) {
    if (c->expired) return CloseConn(c, false);  // its last look found too little
    c->desc.async_wait(type, [this, c, phase, next](const error_code& ec) {
      if (ec || c->phase != phase) return;
      auto step = [&] { (this->*next)(c); };
      Guard(c, step);
    });
  }

  // The connection's one deadline on the loop; arming it again replaces it.
  void ArmTimer(const ConnPtr& c, base::TimePoint deadline) {
    uint64_t generation = ++c->timer_generation;
    c->expired = false;
    c->timer.expires_at(deadline);
    c->timer.async_wait([this, c, generation](const error_code& ec) {
      if (ec || generation != c->timer_generation || !OnLoopPhase(c->phase)) return;
      // A loop held up past the deadline may not have read yet what came in
      // time (one wake of the reactor sees only so many sockets, and its
      // timer may come first): a handshake, head or small body gets one look
      // at what the socket holds now, and closes if that is not enough.
      void (Impl::*step)(const ConnPtr&) = c->phase == Phase::kHandshake ? &Impl::Handshake
                                           : c->phase == Phase::kHead    ? &Impl::Head
                                           : c->phase == Phase::kBody    ? &Impl::Receive
                                                                         : nullptr;
      if (!step) return CloseConn(c, false);  // too slow: no answer
      c->expired = true;
      c->desc.cancel();  // its pending wait ends unrun
      auto look = [&] { (this->*step)(c); };
      Guard(c, look);
    });
  }
  void DisarmTimer(const ConnPtr& c) {
    c->expired = false;
    ++c->timer_generation;
    c->timer.cancel();
  }

  // Adds a connection to the waiting list, unless it is to close.
  // The list stays in the order of `since` (when the connection began to
  // wait: its accept, or the end of its last answer).
  bool EnterWaiting(Conn& c, base::TimePoint since) {
    std::lock_guard lock(mu);
    return EnterWaitingLocked(c, since);
  }
  bool EnterWaitingLocked(Conn& c, base::TimePoint since) {
    if (c.close_requested) return false;
    if (!c.waiting) {
      c.waiting = true;
      c.waiting_since = since;
      auto pos = waiting.end();
      while (pos != waiting.begin() && (*std::prev(pos))->waiting_since > since) --pos;
      c.wait_pos = waiting.insert(pos, &c);
    }
    return true;
  }
  void LeaveWaitingLocked(Conn& c) {
    if (!c.waiting) return;
    waiting.erase(c.wait_pos);
    c.waiting = false;
  }

  // A fresh connection, on its loop.
  void Start(const ConnPtr& c) {
    int fd = c->stream->fd();
    c->remote = c->stream->RemoteAddress();
    if (c->unix_socket) {
      if (auto uid = PeerUID(fd)) c->peer_uid = *uid;
    } else {
      c->share = ShareKey(c->remote);
    }
    c->desc.assign(fd);
    if (!EnterWaiting(*c, c->accepted)) return CloseConn(c, false);
    // Counted from here, not from the accept: a connection that waited for
    // its loop behind a burst of handshakes has lost none of its time.
    c->started = base::Clock::now();
    ArmTimer(c, c->started + settings.read_header_timeout);
    if (settings.tls) {
      c->phase = Phase::kHandshake;
      c->handshake = std::make_unique<net::TLSServerAccept>(settings.tls, std::move(c->stream));
      return Handshake(c);
    }
    c->phase = Phase::kHead;
    Head(c);
  }

  void Handshake(const ConnPtr& c) {
    auto want = c->handshake->Step();
    if (!want) {
      if (want.error().Is(net::ErrPlainHTTP)) {
        c->stream = c->handshake->Take();
        c->handshake.reset();
        return AnswerAndLinger(c, PlainHTTPRefusal(settings.own_answer_header));
      }
      base::log::Debug("http: TLS handshake failed", {{"error", want.error()}});
      return CloseConn(c, false);
    }
    using Want = net::TLSServerAccept::Want;
    if (*want == Want::kDone) {
      c->stream = c->handshake->Take();
      c->handshake.reset();
      c->phase = Phase::kHead;
      return Head(c);
    }
    WaitFor(c, *want == Want::kRead ? boost::asio::posix::stream_descriptor::wait_read
                                    : boost::asio::posix::stream_descriptor::wait_write,
            Phase::kHandshake, &Impl::Handshake);
  }

  // Reads what has come of a request head without waiting; hands a
  // complete head to the pool.
  void Head(const ConnPtr& c) {
    const ServerSettings& s = settings;
    if (!c->work) c->work = std::make_unique<InFlight>();
    if (!c->work->parser) {
      c->work->parser.emplace();
      LimitParser(*c->work->parser, s);
    }
    c->stream->SetDeadline(kPassed);
    BeastStream io(*c->stream);
    error_code ec;
    Guarded(ec, bhttp::error::bad_field, [&] { bhttp::read_header(io, c->buffer, *c->work->parser, ec); });
    if (!c->first_byte && (c->buffer.size() > 0 || !ec)) c->first_byte = base::Clock::now();
    if (!ec) return Dispatch(c);
    if (WouldBlock(io)) {
      if (internal::UnfinishedFieldTooLong(c->buffer, *c->work->parser)) return AnswerAndLinger(c, TooLarge(s));
      if (c->buffer.size() == 0) {
        // Idle: nothing of a request has come, so the connection holds no
        // buffer and no request state while it waits.
        c->buffer.shrink_to_fit();
        c->work.reset();
      }
      return WaitFor(c, boost::asio::posix::stream_descriptor::wait_read, Phase::kHead, &Impl::Head);
    }
    if (auto answer = HeadRefusal(settings, ec, io, c->buffer)) return AnswerAndLinger(c, *answer);
    CloseConn(c, false);  // gone, or reset
  }

  // On the loop: a request whose head has come. Its body, when it has one,
  // is refused over its route's limit and otherwise received whole, its
  // start screened by its route, before the handler runs.
  void Dispatch(const ConnPtr& c) {
    if (c->close_requested) return CloseConn(c, false);
    c->request_start = c->fresh ? c->started : c->first_byte.value_or(base::Clock::now());
    if (auto refusal = Begin(settings, *c->work->parser, c->work->head)) return AnswerAndLinger(c, *refusal);
    c->work->body.emplace(*c->stream, c->buffer, *c->work->parser, c->work->head->expect_continue);
    BodyPlan plan = PlanBody(settings, *c->work->head, *c->work->parser);
    if (plan.what == BodyPlan::kRefuse) return RefuseBody(c, plan.limit);
    if (plan.what == BodyPlan::kReceive) {
      c->work->limit = std::move(plan.limit);
      c->work->screener.Start(c->work->limit);
      c->phase = Phase::kBody;
      // The start a screen waits for comes within the head's deadline.
      auto deadline = c->request_start + settings.read_timeout;
      if (c->work->screener.active()) deadline = std::min(deadline, c->request_start + settings.read_header_timeout);
      ArmTimer(c, deadline);
      return Receive(c);
    }
    ToPool(c);
  }

  void Receive(const ConnPtr& c) {
    while (true) {
      BodyStep step = c->work->body->Receive(c->work->limit.bytes, c->work->screener.need(), settings.body_dir);
      switch (step) {
        case BodyStep::kWait:
          return WaitFor(c, boost::asio::posix::stream_descriptor::wait_read, Phase::kBody, &Impl::Receive);
        case BodyStep::kTooLarge: return RefuseBody(c, c->work->limit);
        case BodyStep::kNoRoom:
          return AnswerAndLinger(c, NoRoom(settings, c->work->body->failure()));
        case BodyStep::kDone:
        case BodyStep::kEnough:
          break;
        default:
          if (int status = c->work->body->Refusal())
            return AnswerAndLinger(c, SimpleAnswer(settings.own_answer_header, status, ""));
          return CloseConn(c, false);
      }
      if (c->work->screener.active()) {
        if (auto answer = c->work->screener.Look(c->work->limit, c->work->head->request, *c->work->body)) {
          return RefuseWith(c, EarlyAnswerText(settings.own_answer_header, *answer));
        }
        // Passed: the rest has the whole request's time.
        if (!c->work->screener.active()) ArmTimer(c, c->request_start + settings.read_timeout);
      }
      if (step == BodyStep::kDone && !c->work->screener.active()) return ToPool(c);
    }
  }

  // A body over its route's limit: refused, and what the client sends of it
  // dropped before the connection closes.
  void RefuseBody(const ConnPtr& c, const BodyLimit& limit) { RefuseWith(c, BodyRefusal(settings, limit)); }
  void RefuseWith(const ConnPtr& c, const std::string& answer) {
    c->stream->SetWriteDeadline(kPassed);
    (void)c->stream->WriteAll(answer);
    if (c->work->body->Drainable()) return Drain(c);
    Linger(c);
  }

  // To the pool, or, when the client holds its share of it already, to
  // the client's queue, from which the thread that ends one of its requests
  // takes it. Either way the connection leaves the loop.
  void ToPool(const ConnPtr& c) {
    {
      std::lock_guard lock(mu);
      LeaveWaitingLocked(*c);
    }
    DisarmTimer(c);
    c->phase = Phase::kQueued;
    // Off the loop's epoll set while on the pool, so that the bytes of the
    // requests served there do not wake the loop too.
    c->desc.release();
    if (!c->conn_ctx_made) {
      c->conn_ctx_made = true;
      c->conn_ctx = settings.conn_context ? settings.conn_context(c->peer_ctx, *c->stream) : c->peer_ctx;
    }
    {
      std::lock_guard lock(mu);
      if (!c->share.empty()) {
        Share& share = shares[c->share];
        if (share.active >= share_limit && !c->close_requested) {
          share.held.push_back(c);
          c->held = true;
          return;
        }
        ++share.active;
        c->holds_share = true;
      }
    }
    pool.Submit([this, c] { Serve(c); });
  }

  // Under mu: the connection's place in its client's share goes to that
  // client's request that has waited longest, which is returned for the
  // caller to serve.
  ConnPtr ReleaseShareLocked(Conn& c) {
    if (!c.holds_share) return nullptr;
    c.holds_share = false;
    auto it = shares.find(c.share);
    Share& share = it->second;
    --share.active;
    ConnPtr next;
    if (!share.held.empty()) {
      next = std::move(share.held.front());
      share.held.pop_front();
      next->held = false;
      next->holds_share = true;
      ++share.active;
    }
    if (share.active == 0 && share.held.empty()) shares.erase(it);
    return next;
  }

  // Under mu: a held request leaves its client's queue.
  void LeaveHeldLocked(const ConnPtr& c) {
    if (!c->held) return;
    c->held = false;
    auto it = shares.find(c->share);
    auto& held = it->second.held;
    held.erase(std::find(held.begin(), held.end(), c));
    if (it->second.active == 0 && held.empty()) shares.erase(it);
  }

  // Whether requests of the connection's client wait for its share.
  bool ShareWanted(const Conn& c) {
    if (c.share.empty()) return false;
    std::lock_guard lock(mu);
    auto it = shares.find(c.share);
    return it != shares.end() && !it->second.held.empty();
  }

  // On the pool: a connection's request, and then, as long as the requests
  // it ends were the turn of their client's held ones, those.
  void Serve(ConnPtr c) {
    while (c) c = ServeConn(c);
  }

  // One connection's requests, from one that has come whole; returns the
  // held request of its client that takes its place in the share.
  ConnPtr ServeConn(const ConnPtr& c) {
    bool cut = c->close_requested.load();
    After after = After::kClose;
    std::optional<std::string> refusal;
    if (!cut) {
      c->phase = Phase::kActive;
      // A root of its own, ended by the connection's cut (every way the
      // server ends its connections cuts them), so that the pool's visits
      // share no parent's lock.
      auto [io_ctx, end_io] = base::WithCancel(base::Background());
      {
        std::lock_guard lock(mu);
        c->end_io = end_io;
        if (c->close_requested) end_io();
      }
      c->stream->SetContext(io_ctx);
      Watch(*c);
      int served_here = 0;
      try {
        while (true) {
          after = ServeRequest(*c);
          // The rest of a body to drop keeps its parser for the loop.
          if (after != After::kDrain) {
            c->work->body.reset();
            c->work->head.reset();
            c->work->parser.reset();
          }
          c->answered = base::Clock::now();
          c->fresh = false;
          c->first_byte.reset();
          // Others waiting for a thread get one after a few requests here
          // (not a request that an idle thread is about to take: giving
          // up a busy connection then only costs two hand-overs), and so
          // do the client's own requests waiting for its share.
          if (after != After::kKeep || !c->work->backlog.Empty() || (++served_here > kServedInARow && pool.Starved()) ||
              ShareWanted(*c) || !NextHeadHere(*c, &after, &refusal, io_ctx))
            break;
          // A body the server reads or refuses before the handler: taken
          // here when it has come whole with its head, else by the loop.
          const bool with_body = !c->work->parser->is_done() && settings.body_limits;
          if (with_body && !BodyAtHand(*c)) {
            after = After::kDispatch;
            break;
          }
          c->request_start = c->first_byte.value_or(base::Clock::now());
          if ((refusal = Begin(settings, *c->work->parser, c->work->head))) {
            after = After::kClose;
            break;
          }
          c->work->body.emplace(*c->stream, c->buffer, *c->work->parser, c->work->head->expect_continue);
          if (with_body && !ReceiveHere(*c, &refusal)) {
            after = After::kClose;
            break;
          }
        }
      } catch (const std::exception& e) {
        base::log::Error("http: connection failed", {{"error", std::string(e.what())}});
        after = After::kClose;
      } catch (...) {
        base::log::Error("http: connection failed", {{"error", std::string("unknown exception")}});
        after = After::kClose;
      }
      Unwatch(*c);
      // The requests' context (and its descriptor) ends with them.
      c->stream->SetContext(base::Background());
      {
        std::lock_guard lock(mu);
        c->end_io = nullptr;
      }
      end_io();
    }
    ConnPtr next;
    {
      std::lock_guard lock(mu);
      next = ReleaseShareLocked(*c);
    }
    OnLoop(c, [this, c, after, refusal] {
      bool backlog = c->work && !c->work->backlog.Empty();
      if (after != After::kClose || refusal || backlog) c->desc.assign(c->stream->fd());
      if (refusal) return AnswerAndLinger(c, *refusal);
      if (backlog) {
        // An answer under way, as on the pool: not among the waiting
        // connections, so a graceful shutdown lets it finish.
        c->after_write = after;
        c->phase = Phase::kWrite;
        if (c->close_requested) return CloseConn(c, false);
        ArmTimer(c, c->work->backlog.deadline);
        return WriteOut(c);
      }
      Continue(c, after);
    });
    return next;
  }

  // On the loop, once an answer is out: what the request left to do.
  void Continue(const ConnPtr& c, After after) {
    if (after == After::kKeep) return Resume(c);
    if (after == After::kLinger) return Linger(c);
    if (after == After::kDrain) return Drain(c);
    if (after == After::kDispatch) {
      c->phase = Phase::kHead;
      if (!EnterWaiting(*c, c->answered)) return CloseConn(c, false);
      return Dispatch(c);
    }
    CloseConn(c, true);
  }

  // Sends what the socket did not take of an answer while its handler ran,
  // as the client reads it, within the answer's write deadline.
  void WriteOut(const ConnPtr& c) {
    const size_t step = c->stream->TLS() ? kTLSWriteStep : SIZE_MAX;
    c->stream->SetWriteDeadline(kPassed);
    while (!c->work->backlog.Empty()) {
      auto next = c->work->backlog.Next(step == SIZE_MAX ? 0 : step);
      if (!next) return CloseConn(c, false);
      auto put = c->stream->Write(next->data(), std::min(next->size(), step));
      if (!put) {
        if (!put.error().Is(net::ErrIOTimeout)) return CloseConn(c, false);
        return WaitFor(c, boost::asio::posix::stream_descriptor::wait_write, Phase::kWrite, &Impl::WriteOut);
      }
      c->work->backlog.Consume(*put);
    }
    c->work->backlog.Clear();
    DisarmTimer(c);
    Continue(c, c->after_write);
  }

  // After an answer on a busy connection the next request head is awaited
  // here for a moment, which spares a busy client two hand-overs between
  // the pool and the loop. True
  // when it has come and is to be served here; otherwise *after and
  // *refusal tell the loop what to do (a partial head stays in the
  // connection's buffer and parser).
  bool NextHeadHere(Conn& c, After* after, std::optional<std::string>* refusal, const base::Context& io_ctx) {
    if (shutting_down.load() || c.close_requested.load()) return false;
    if (!c.work) c.work = std::make_unique<InFlight>();
    c.work->parser.emplace();
    LimitParser(*c.work->parser, settings);
    const auto until = std::min(c.answered + settings.keep_alive_wait, c.answered + settings.idle_timeout);
    // While it waits here the connection is idle like one on a loop, and as
    // such may be closed to make room.
    struct Leave {
      Impl* m;
      Conn& c;
      ~Leave() {
        std::lock_guard lock(m->mu);
        m->LeaveWaitingLocked(c);
      }
    };
    std::optional<Leave> leave;
    // A busy client's next request is seldom there the moment the answer
    // has gone: unless bytes are already at hand, the socket is waited for
    // first, which spares a read that would find nothing.
    bool read_now = c.buffer.size() > 0 || !c.stream->Unbuffered();
    c.stream->SetDeadline(kPassed);
    while (true) {
      if (read_now) {
        BeastStream io(*c.stream);
        error_code ec;
        Guarded(ec, bhttp::error::bad_field, [&] { bhttp::read_header(io, c.buffer, *c.work->parser, ec); });
        if (!ec) {
          c.first_byte = base::Clock::now();
          return true;
        }
        if (!WouldBlock(io) || internal::UnfinishedFieldTooLong(c.buffer, *c.work->parser)) {
          *refusal = WouldBlock(io) ? TooLarge(settings) : HeadRefusal(settings, ec, io, c.buffer);
          *after = After::kClose;
          return false;
        }
      }
      // Wait for the socket, unless the moment is over, the connection is
      // cut, or a request that has come elsewhere needs this thread.
      // (A busy client's next request mostly comes within the first
      // moment, before the wait is worth a word to the rest of the server.)
      auto now = base::Clock::now();
      if (now >= until || c.close_requested.load()) return false;
      if (!leave && now - c.answered >= kUnlistedWait) {
        if (!EnterWaiting(c, c.answered)) return false;
        leave.emplace(Leave{this, c});
      }
      auto wake = leave ? until : std::min(until, c.answered + kUnlistedWait);
      int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wake - now).count());
      // The pool's call for a thread is heard once listed: until then a
      // request that waits for a thread waits that first moment at most.
      pollfd fds[3] = {{c.stream->fd(), POLLIN, 0}, {io_ctx.DoneFd(), POLLIN, 0}, {leave ? pool.WakeFd() : -1, POLLIN, 0}};
      int ready = ::poll(fds, 3, ms);
      if (ready < 0 && errno != EINTR) return false;
      if (fds[1].revents) return false;
      if (fds[2].revents && pool.TakeWake()) return false;
      read_now = ready > 0 && fds[0].revents != 0;
    }
  }

  After ServeRequest(Conn& c);

  // Whether the body of the head just read has come with it, whole and
  // small enough to be held in memory: received where the head was read,
  // it never waits on the client.
  static bool BodyAtHand(const Conn& c) {
    auto length = c.work->parser->content_length();
    return length && *length <= kBodyInMemory && c.buffer.size() >= *length;
  }

  // On the pool, a body at hand received and screened as the loop would
  // (Dispatch, Receive): true when the handler is to run; otherwise
  // *refusal holds the answer in its place, or none for a close.
  bool ReceiveHere(Conn& c, std::optional<std::string>* refusal) {
    BodyPlan plan = PlanBody(settings, *c.work->head, *c.work->parser);
    if (plan.what == BodyPlan::kRefuse) {
      *refusal = BodyRefusal(settings, plan.limit);
      return false;
    }
    if (plan.what != BodyPlan::kReceive) return true;
    c.work->limit = std::move(plan.limit);
    c.work->screener.Start(c.work->limit);
    while (true) {
      BodyStep step = c.work->body->Receive(c.work->limit.bytes, c.work->screener.need(), settings.body_dir);
      if (step != BodyStep::kDone && step != BodyStep::kEnough) {
        if (int status = c.work->body->Refusal()) *refusal = SimpleAnswer(settings.own_answer_header, status, "");
        return false;
      }
      if (c.work->screener.active()) {
        if (auto answer = c.work->screener.Look(c.work->limit, c.work->head->request, *c.work->body)) {
          *refusal = EarlyAnswerText(settings.own_answer_header, *answer);
          return false;
        }
      }
      if (step == BodyStep::kDone && !c.work->screener.active()) return true;
    }
  }

  // Back from the pool: wait for the next request on the loop.
  void Resume(const ConnPtr& c) {
    c->phase = Phase::kHead;
    c->fresh = false;
    c->first_byte.reset();
    if (shutting_down.load() || !EnterWaiting(*c, c->answered)) return CloseConn(c, true);
    ArmTimer(c, c->answered + settings.idle_timeout);
    Head(c);
  }

  // Answers a bad request on the loop: what fits into the socket now.
  void AnswerAndLinger(const ConnPtr& c, const std::string& answer) {
    c->stream->SetWriteDeadline(kPassed);
    (void)c->stream->WriteAll(answer);
    Linger(c);
  }

  // After an answer that did not wait for the request's body: drops the
  // rest of it as it comes, within the request's deadline, then closes.
  void Drain(const ConnPtr& c) {
    c->phase = Phase::kDrain;
    if (shutting_down.load() || !EnterWaiting(*c, base::Clock::now())) return CloseConn(c, false);
    ArmTimer(c, c->request_start + settings.read_timeout);
    DrainRest(c);
  }

  void DrainRest(const ConnPtr& c) {
    switch (c->work->body->DrainSome(kDrainStep)) {
      case BodyStep::kDone: return Linger(c);
      case BodyStep::kWait:
        return WaitFor(c, boost::asio::posix::stream_descriptor::wait_read, Phase::kDrain, &Impl::DrainRest);
      case BodyStep::kMore:
        // The other connections of the loop have their turn first.
        return OnLoop(c, [this, c] {
          if (c->phase == Phase::kDrain) DrainRest(c);
        });
      default: return CloseConn(c, false);
    }
  }

  // Ends our side, then reads and drops what the client still sends for a
  // moment, so that it can read our answer before the close resets the
  // connection.
  void Linger(const ConnPtr& c) {
    c->phase = Phase::kLinger;
    c->stream->SetWriteDeadline(kPassed);
    if (!c->stream->CloseWrite()) return CloseConn(c, false);
    if (!EnterWaiting(*c, base::Clock::now())) return CloseConn(c, false);
    c->lingered = 0;
    ArmTimer(c, base::Clock::now() + kLingerTime);
    LingerRead(c);
  }

  // The bytes are dropped unread, so they are taken from the socket itself:
  // over TLS no record is decrypted only to be dropped, and the session,
  // which has sent its close_notify, has no say in how long the wait lasts.
  void LingerRead(const ConnPtr& c) {
    char scratch[16384];
    while (c->lingered < kLingerBytes) {
      ssize_t n = ::recv(c->stream->fd(), scratch, sizeof scratch, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return WaitFor(c, boost::asio::posix::stream_descriptor::wait_read, Phase::kLinger, &Impl::LingerRead);
      if (n <= 0) break;
      c->lingered += static_cast<uint64_t>(n);
    }
    CloseConn(c, false);
  }

  // On the loop: the end of a connection. `goodbye` ends our side cleanly
  // first (a TLS client expects close_notify).
  void CloseConn(const ConnPtr& c, bool goodbye) {
    if (c->phase == Phase::kClosed) return;
    c->phase = Phase::kClosed;
    bool cut;
    ConnPtr next;
    {
      std::lock_guard lock(mu);
      cut = c->close_requested;
      LeaveWaitingLocked(*c);
      LeaveHeldLocked(c);
      next = ReleaseShareLocked(*c);
    }
    if (next) pool.Submit([this, next] { Serve(next); });
    DisarmTimer(c);
    if (c->desc.is_open()) c->desc.release();
    if (c->work) {
      c->work->body.reset();  // it reads through the stream, buffer and parser
      c->work->head.reset();
      c->work->backlog.Clear();
    }
    if (c->stream) {
      if (goodbye && !cut) {
        c->stream->SetWriteDeadline(kPassed);
        (void)c->stream->CloseWrite();
      }
      c->stream->Close();
    }
    c->stream.reset();
    c->handshake.reset();  // closes a socket still in the handshake
    c->work.reset();
    c->buffer.clear();
    c->buffer.shrink_to_fit();
    {
      std::lock_guard lock(mu);
      CutLocked(*c);
      if (c->close_requested) --close_pending;
      conns.erase(c->id);
      cv.notify_all();
    }
    CountClose();
  }

  // Under mu: ends the connection's contexts, its requests' and its I/O's.
  static void CutLocked(Conn& c) {
    c.peer_gone();
    if (c.end_io) c.end_io();
  }

  // From any thread, under mu: asks the connection to close. One on a loop
  // closes at once; one on the pool closes after its handler.
  void RequestCloseLocked(const ConnPtr& c) {
    if (c->close_requested) return;
    c->close_requested = true;
    ++close_pending;
    LeaveWaitingLocked(*c);
    CutLocked(*c);
    OnLoop(c, [this, c] {
      if (OnLoopPhase(c->phase)) CloseConn(c, false);
    });
  }

  // Under mu: closes the connections that have waited longest while the
  // connections hold more descriptors than the budget allows (and `at_least`
  // of them in any case). How many were asked to close.
  size_t EvictLocked(size_t at_least) {
    size_t evicted = 0;
    while (!waiting.empty() && (conns.size() - close_pending > fd_budget || evicted < at_least)) {
      Conn* oldest = waiting.front();
      RequestCloseLocked(conns.at(oldest->id));
      ++evicted;
    }
    return evicted;
  }

  // Under mu, before the next accept: while the connections hold more than
  // the budget, waits for those asked to close to be gone (a loop busy with
  // handshakes may take a while to get to them) and asks the longest
  // waiting to close in their place when more come to wait. The closed
  // ones count until their descriptors are closed, so the descriptors never
  // pile up past the budget; connections not yet accepted wait in the
  // listen queue meanwhile.
  void AwaitRoomLocked(std::unique_lock<std::mutex>& lock) {
    while (conns.size() > fd_budget && !closing && !shutting_down.load()) {
      EvictLocked(0);
      cv.wait_for(lock, std::chrono::milliseconds(50));
    }
  }

  // Waits until every connection has ended and every Serve has let go of
  // its listener, or until `ctx` ends first.
  bool WaitConnections(const base::Context* ctx) {
    std::function<bool()> stop_callback;
    if (ctx) {
      stop_callback = base::AfterFunc(*ctx, [sync = sync] {
        std::lock_guard lock(sync->mu);
        sync->cv.notify_all();
      });
    }
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return (conns.empty() && serving == 0) || (ctx && ctx->Done()); });
    bool all_ended = conns.empty() && serving == 0;
    lock.unlock();
    if (stop_callback) stop_callback();
    return all_ended;
  }

  void StopListenersLocked() {
    for (Listener* l : listeners) l->Shutdown();
    cv.notify_all();
  }

  void CutAll() {
    std::lock_guard lock(mu);
    for (auto& [id, c] : conns) RequestCloseLocked(c);
  }

};

// One request on the pool.
After Server::Impl::ServeRequest(Conn& c) {
  return ServeOne(settings,
                  {*c.stream, *c.work->head, *c.work->body, c.work->parser->get().keep_alive(), c.request_start, c.remote, c.peer_uid,
                   c.conn_ctx, &c.work->backlog},
                  shutting_down);
}

Server::Server(ServerSettings settings) : impl_(std::make_unique<Impl>(std::move(settings))) {}

Server::~Server() { Close(); }

base::Status Server::Serve(std::unique_ptr<Listener> listener) {
  Impl& m = *impl_;
  {
    std::lock_guard lock(m.mu);
    if (m.shutting_down.load() || m.closing) return ErrServerClosed;
    m.listeners.insert(listener.get());
    ++m.serving;
  }
  auto stop_serving = [&] {
    {
      std::lock_guard lock(m.mu);
      m.listeners.erase(listener.get());
    }
    listener.reset();
    std::lock_guard lock(m.mu);
    --m.serving;
    m.cv.notify_all();
  };
  bool unix_socket = listener->IsUnix();
  auto backoff = std::chrono::milliseconds(0);
  while (true) {
    auto accepted = listener->Accept();
    if (!accepted) {
      std::unique_lock lock(m.mu);
      if (m.shutting_down.load() || m.closing) break;
      int code = accepted.error().code();
      if (code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM) {
        // Out of descriptors: the connections idle longest make room; with
        // none to close, wait and try again.
        if (m.EvictLocked(8) > 0) {
          m.cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return m.close_pending == 0 || m.closing; });
          continue;
        }
        backoff = backoff == std::chrono::milliseconds(0) ? std::chrono::milliseconds(5)
                                                          : std::min(backoff * 2, std::chrono::milliseconds(1000));
        base::log::Warn("http: accept failed; retrying",
                        {{"error", accepted.error()}, {"delay_ms", static_cast<int64_t>(backoff.count())}});
        m.cv.wait_for(lock, backoff, [&] { return m.shutting_down.load() || m.closing; });
        continue;
      }
      lock.unlock();
      stop_serving();
      return accepted.error();
    }
    backoff = std::chrono::milliseconds(0);
    std::unique_lock lock(m.mu);
    if (m.shutting_down.load() || m.closing) break;
    Loop& loop = *m.loops[m.next_loop++ % m.loops.size()];
    auto conn = std::make_shared<Impl::Conn>(loop, BufferLimit(m.settings));
    conn->id = m.next_id++;
    conn->unix_socket = unix_socket;
    conn->accepted = base::Clock::now();
    conn->stream = std::move(*accepted);
    std::tie(conn->peer_ctx, conn->peer_gone) = base::WithCancel(m.base_ctx);
    m.conns[conn->id] = conn;
    m.EvictLocked(0);
    m.OnLoop(conn, [&m, conn] { m.Start(conn); });
    m.AwaitRoomLocked(lock);
  }
  stop_serving();
  return ErrServerClosed;
}

base::Status Server::Shutdown(const base::Context& ctx) {
  Impl& m = *impl_;
  {
    std::lock_guard lock(m.mu);
    m.shutting_down.store(true);
    m.StopListenersLocked();
    // Waiting connections (no request begun) close now; the others after
    // their current answer.
    while (!m.waiting.empty()) m.RequestCloseLocked(m.conns.at(m.waiting.front()->id));
  }
  if (m.WaitConnections(&ctx)) return base::Ok();
  m.CutAll();
  m.WaitConnections(nullptr);
  return base::Error::Wrap("http: shutdown", ctx.Err());
}

void Server::Close() {
  Impl& m = *impl_;
  {
    std::lock_guard lock(m.mu);
    m.closing = true;
    m.shutting_down.store(true);
    m.StopListenersLocked();
  }
  m.cancel_base();
  m.CutAll();
  m.WaitConnections(nullptr);
}

size_t Server::ActiveConnections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->conns.size();
}

}  // namespace zivudez::http
