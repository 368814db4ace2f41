// Name resolution and connection set-up.
//
// Resolution sits behind an interface so that a test can make a name fail
// or map to 127.0.0.x without asking a DNS server. The dialer tries each
// address in turn under a time limit and the caller's context; every failure
// carries its kind (dns, refused, timeout, canceled).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/net/stream.h"

namespace zivudez::net {

// A name that does not resolve: kind dns. Resolver failures wrap it.
extern const base::Error ErrNoSuchHost;

class Resolver {
 public:
  virtual ~Resolver() = default;
  // The IP literals (IPv6 without brackets) that `host` names, in the order
  // to try them. An IP literal resolves to itself without a lookup. Failures
  // have kind dns, or the context's error.
  virtual base::Result<std::vector<std::string>> LookupHost(const base::Context& ctx, std::string_view host) = 0;
};

// The system resolver (getaddrinfo, run on a helper thread so the context
// can end the wait). Shared and thread-safe.
std::shared_ptr<Resolver> SystemResolver();

// A fixed table for tests: names map to lists of addresses; any other name
// fails with kind dns ("lookup <name>: no such host"). IP literals pass.
class StaticResolver final : public Resolver {
 public:
  StaticResolver() = default;
  void Add(std::string host, std::vector<std::string> addresses);
  base::Result<std::vector<std::string>> LookupHost(const base::Context& ctx, std::string_view host) override;

 private:
  std::vector<std::pair<std::string, std::vector<std::string>>> table_;
};

// Resolves `host` with `resolver`, or passes an IP literal through. The
// system resolver gives up at `deadline` (kind dns: a lookup that timed out).
base::Result<std::vector<std::string>> ResolveHost(Resolver& resolver, const base::Context& ctx,
                                                   std::string_view host,
                                                   std::optional<base::TimePoint> deadline = std::nullopt);

struct Dialer {
  // Bounds the whole dial (resolution and every attempt); zero means only
  // the context bounds it.
  base::Duration timeout{0};
  // Null: the system resolver.
  std::shared_ptr<Resolver> resolver;

  // "tcp", "tcp4", "tcp6" with "host:port", or "unix" with a socket path.
  // Each resolved address is tried in turn; the error of the last attempt is
  // returned as "dial tcp <addr>: <reason>". "udp", "udp4", "udp6" give a
  // datagram socket connected to the first resolved address: each Write
  // sends one datagram, each Read takes one (cut to the buffer), and a port
  // that answers with ICMP unreachable fails a Read with kind refused.
  base::Result<std::unique_ptr<Stream>> Dial(const base::Context& ctx, std::string_view network,
                                             std::string_view address) const;
  base::Result<std::unique_ptr<Stream>> DialTCP(const base::Context& ctx, std::string_view hostport) const {
    return Dial(ctx, "tcp", hostport);
  }
  base::Result<std::unique_ptr<Stream>> DialUnix(const base::Context& ctx, std::string_view path) const {
    return Dial(ctx, "unix", path);
  }
};

// Listening sockets (for servers and test fixtures): "host:port" with port 0
// for a free one. Close-on-exec, SO_REUSEADDR.
base::Result<int> ListenTCP(std::string_view hostport, int backlog = 128);
base::Result<int> ListenUnix(std::string_view path, int backlog = 128);
// accept4 with SOCK_CLOEXEC, waiting on the context; the stream takes the
// new descriptor.
base::Result<std::unique_ptr<Stream>> Accept(int listen_fd, const base::Context& ctx);
// "ip:port" the socket is bound to.
std::string SocketAddress(int fd);

}  // namespace zivudez::net
