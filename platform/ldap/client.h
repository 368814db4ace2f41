// An LDAP v3 client: one session over a stream of the network platform,
// with StartTLS, simple bind and search.
//
// Each request waits at most the request time-out, and every wait ends as
// soon as the session's context ends. Failures keep the network kinds of
// the layer below (dns, refused, timeout, canceled, tls_*); an operation
// the server answers with a result other than success fails with kind
// protocol and the result code (ResultCode). Referrals are never followed:
// a referral result is a failure, and search references are skipped.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/ldap/message.h"
#include "platform/net/dial.h"
#include "platform/net/stream.h"
#include "platform/net/tls.h"

namespace zivudez::ldap {

// The most one response message may take, and all entries of one search.
inline constexpr size_t kMaxMessageSize = 1 << 20;
inline constexpr size_t kMaxSearchSize = 16 << 20;

// The LDAP result code an error carries; 0 when it carries none.
int ResultCode(const base::Error& err);

struct Entry {
  std::string dn;
  std::vector<Attribute> attributes;
  // The values of the attribute whose type is exactly `type`; null without.
  const std::vector<std::string>* Values(std::string_view type) const;
};

struct ConnOptions {
  base::Duration request_timeout = std::chrono::seconds(8);
  size_t max_message_size = kMaxMessageSize;
  size_t max_search_size = kMaxSearchSize;
};

class Conn {
 public:
  // A session over a connected stream, plain or TLS. Every blocking wait
  // ends when `ctx` ends.
  Conn(std::unique_ptr<net::Stream> stream, base::Context ctx, ConnOptions options = {});
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The StartTLS operation, then the TLS handshake over the same stream,
  // both within one request time-out. A server that refuses fails with its
  // result code; a failed handshake with the TLS layer's kind.
  base::Status StartTLS(const net::TLSClientConfig& tls);
  // Simple bind. An empty password is refused here, never sent: servers
  // treat it as an anonymous bind that succeeds.
  base::Status Bind(std::string_view name, std::string_view password);
  // The entries of a search that the server ended with success. More
  // entries than the request's size limit is a protocol error.
  base::Result<std::vector<Entry>> Search(const SearchRequest& request);
  // Sends an unbind when the session is still usable, then closes the
  // stream. Also done by the destructor.
  void Close();

  bool tls() const { return stream_ && stream_->TLS() != nullptr; }
  // Whether the session was lost before the server answered: the stream
  // failed, timed out or was closed, or the server ended the session. A
  // request the server answered, whatever its result, leaves it false.
  bool lost() const { return lost_; }

 private:
  base::Status Send(const std::string& message);
  base::Result<Response> Receive(int32_t id);
  void Arm();
  int32_t NextID() { return ++last_id_; }

  std::unique_ptr<net::Stream> stream_;
  base::Context ctx_;
  ConnOptions options_;
  std::string buffer_;
  int32_t last_id_ = 0;
  bool broken_ = false;
  bool lost_ = false;
};

// An ldap:// or ldaps:// URL, as the client dials it.
struct Endpoint {
  bool ldaps = false;
  std::string host;      // without brackets
  std::string port;      // as written, or 636 / 389
  std::string hostport;  // "host:port", IPv6 in brackets
};

// Accepts "ldaps://host[:port]" and "ldap://host[:port]" (scheme in any
// case) and nothing more: no user information, path (not even "/"), query
// or fragment.
base::Result<Endpoint> ParseEndpoint(std::string_view url);

struct DialOptions {
  // Bounds the TCP connection and, for ldaps, the TLS handshake.
  base::Duration connect_timeout = std::chrono::seconds(8);
  // Used for ldaps; server_name empty: the endpoint's host.
  net::TLSClientConfig tls;
  std::shared_ptr<net::Resolver> resolver;  // null: the system's
  ConnOptions conn;
};

// Connects to the endpoint (TLS at once for ldaps) and opens a session
// bound to `ctx`. StartTLS on an ldap endpoint is the caller's next step.
base::Result<std::unique_ptr<Conn>> Dial(const base::Context& ctx, const Endpoint& endpoint, const DialOptions& options);

}  // namespace zivudez::ldap
