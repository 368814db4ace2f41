// The HTTP/1.1 server: plain TCP, TLS or a Unix socket, deadlines for every
// phase of a request, graceful shutdown and immediate close.
//
// Connections that wait (in the TLS handshake, for a request head, idle
// between keep-alive requests, lingering after an error answer) wait on a
// few event loops without a thread of their own; a request that has come
// whole runs its handler on a bounded pool of threads. No client holds
// those threads by being slow: a body over its route's limit is refused
// unread, any other body is received on the loop first (in memory, or a
// large one in an unnamed file in body_dir) at the client's pace within
// the request's deadline, what the socket does not take of an answer at
// once is written by the loop after the handler, the rest of a body the
// handler did not wait for is dropped on the loop, and one client holds at
// most its share of the pool. When connections would hold more descriptors
// than the budget allows, the ones that have waited longest are closed; new
// connections are never refused for it.
//
//   http::Server server(settings);            // settings.handler = router.AsHandler()
//   ZV_ASSIGN(auto listener, http::ListenTCP("127.0.0.1:0"));
//   std::string address = listener->Address();  // the port the system chose
//   std::jthread serving([&] { result = server.Serve(std::move(listener)); });
//   ...
//   server.Shutdown(ctx);                       // or server.Close()
//
// Serve returns ErrServerClosed once Shutdown or Close has begun.
//
// Protocol errors are answered before any handler runs: 400 for a malformed
// request, a missing or invalid Host (HTTP/1.1), a request target that is
// neither origin nor absolute form, or a malformed length; 431 for headers over
// the limit; 501 for a transfer coding other than chunked; 505 for versions
// other than 1.0 and 1.1; 417 for an expectation other than 100-continue. Any
// method token is accepted. "OPTIONS *" is answered 200 by the server itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/http/handler.h"
#include "platform/net/stream.h"

namespace zivudez::net {
class TLSServerConfig;
}

namespace zivudez::http {

// What Serve returns after Shutdown or Close: "http: Server closed".
extern const base::Error ErrServerClosed;

// A listening socket. Accept waits until a connection arrives or Shutdown is
// called from another thread (then ErrClosed of net).
class Listener {
 public:
  virtual ~Listener() = default;
  virtual base::Result<std::unique_ptr<net::Stream>> Accept() = 0;
  // Safe from any thread: wakes a blocked Accept; later calls fail.
  virtual void Shutdown() = 0;
  // "ip:port" (IPv6 in brackets) as bound, so a port 0 shows the chosen
  // port; the path for a Unix socket.
  virtual std::string Address() const = 0;
  // True for Unix-socket listeners.
  virtual bool IsUnix() const = 0;
};

// A TCP listener on "host:port": an IP literal, "[v6]" in brackets, a host
// name (its first address), or an empty host for every interface; port 0
// lets the system choose, and Address() tells which.
base::Result<std::unique_ptr<Listener>> ListenTCP(std::string_view address);

struct UnixListenOptions {
  uint32_t mode = 0660;               // given to the socket file before it accepts
  std::optional<uint32_t> group;      // chown'ed to this group, owner unchanged
  // Remove a socket file left behind at the path when nothing answers on it.
  // Anything that is not a socket, or a live socket, is never removed.
  bool remove_stale = false;
};

// A Unix stream socket at `path`. The socket file is removed again when the
// listener is destroyed (if it is still the one this listener created).
base::Result<std::unique_ptr<Listener>> ListenUnix(std::string_view path, const UnixListenOptions& options = {});

// The most connections a server holds by default, whatever the open-file
// limit: what their memory costs stays bounded.
inline constexpr size_t kMaxConnections = 16384;

// The default connection budget under an open-file limit of `soft_limit`:
// the limit less a quarter (at least 64) for the rest of the process, at
// least 16, at most kMaxConnections.
size_t ConnectionBudget(size_t soft_limit);

// The user id of the peer of a connected Unix socket (SO_PEERCRED).
base::Result<uint32_t> PeerUID(int fd);

struct ServerSettings {
  Handler handler;

  // From the loop's first read of a connection until the first request's
  // head is complete; also bounds the TLS handshake.
  base::Duration read_header_timeout = std::chrono::seconds(5);
  // Until a request's body has been read: from the loop's first read for
  // the first request, from its first byte for later ones. After an answer
  // that did not wait for the body, the rest is dropped until then.
  base::Duration read_timeout = std::chrono::seconds(120);
  // From the end of the request headers until the response is written.
  base::Duration write_timeout = std::chrono::seconds(120);
  // From the end of an answer until the next request's head is complete.
  base::Duration idle_timeout = std::chrono::seconds(30);
  // Request line and header fields together.
  size_t max_header_bytes = 256 * 1024;
  // Threads that run handlers; requests beyond wait for one.
  size_t handler_threads = 64;
  // The most of them the requests of one client (an address; an IPv6 one
  // by its /64) hold at once; its further requests, whole, wait in the
  // client's queue, and a thread that ends one of the client's requests
  // takes the next. 0: a quarter of handler_threads. Unix-socket peers
  // have no share.
  size_t client_threads = 0;
  // Where a handler thread does wait on a client (reading a body for which
  // the server knows no limit, or writing past what it keeps of an answer),
  // at least min_rate_bytes must pass in every min_rate_window of that
  // waiting; a client slower than that is cut. 0 bytes: no floor.
  size_t min_rate_bytes = 10240;
  base::Duration min_rate_window = std::chrono::seconds(10);
  // Threads that wait for the connections' sockets.
  size_t event_loops = 2;
  // How long a handler thread that has answered waits for the next request
  // on the same connection (unless another request needs the thread)
  // before it hands the connection back to a loop. Spares a busy client the
  // hand-overs.
  base::Duration keep_alive_wait = std::chrono::milliseconds(50);
  // Connections the server holds at most, counted from the accept until
  // their descriptors are closed (each holds one while it waits); 0:
  // ConnectionBudget of the soft open-file limit.
  size_t fd_budget = 0;

  // The body limit of the route a request reaches, asked on the loop with
  // the head of every request that has a body. A body declared longer is
  // refused there (413 with the limit's text); any other is received whole
  // there before the handler runs, after the route's screen has looked at
  // its start. Unset: every body goes to its handler, which reads it from
  // the client under the minimum rate and keeps to its own limit.
  BodyLimits body_limits;
  // Where bodies and answers too large for memory wait: unnamed files in
  // this directory (the system's temporary directory when empty), gone
  // when closed or when the process ends.
  std::string body_dir;

  // Fields that every answer of the server's own carries: the refusals of
  // malformed requests before any handler runs, the 500 in place of a
  // handler that threw, the answer to "OPTIONS *" and to plain HTTP on a TLS
  // listener. The owner gives here what its handler sets on every answer.
  Header own_answer_header;

  // Serve TLS on every listener. Plain HTTP sent to it is answered 400 and
  // the connection closed.
  std::shared_ptr<const net::TLSServerConfig> tls;

  // Called once per connection with the connection's context (it ends when
  // the connection is cut or the peer hangs up) and its stream; what it
  // returns is the parent of every request context on that connection, so it
  // must derive from the one given (WithValue, to carry a peer identity).
  std::function<base::Context(const base::Context&, const net::Stream&)> conn_context;
};

class Server {
 public:
  explicit Server(ServerSettings settings);
  // Closes the server (as Close) if it is still running.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts connections on `listener` (on the calling thread) until
  // Shutdown or Close; then returns ErrServerClosed. Returns an accept
  // failure that cannot be retried as it is. The listener is closed when
  // Serve returns. Several listeners may be served at once from several
  // threads.
  base::Status Serve(std::unique_ptr<Listener> listener);

  // Graceful: stops accepting, closes waiting connections, lets active
  // requests finish (their connections then close) and returns once every
  // connection has ended. When `ctx` ends first, the remaining connections are cut
  // as by Close, and once they have ended the context's error comes
  // back wrapped ("http: shutdown: context deadline exceeded").
  base::Status Shutdown(const base::Context& ctx);

  // Immediate: stops accepting, cuts every connection (blocked reads and
  // writes fail, request contexts end) and returns once every connection
  // has ended. A handler that ignores both its context and the failed
  // I/O delays Close until it returns.
  void Close();

  // Connections currently open (tests, diagnostics).
  size_t ActiveConnections() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zivudez::http
