/*
 * Runs LDAP requests one at a time over a single stream: each takes the next message id, sets a
 * deadline, sends, and then reads until the response with its id arrives. Bytes read beyond one
 * message stay in buffer_ for the next Receive. broken_ stops further sends and the closing
 * unbind, while lost_ records that the stream or the server ended the session. ParseEndpoint and
 * Dial come before this and produce the connected session; StartTLS, when used, has to precede
 * Bind for the password to travel encrypted.
 */
#include "platform/ldap/client.h"

#include <algorithm>

#include "platform/base/strings.h"
#include "platform/ldap/ber.h"
#include "platform/net/url.h"

namespace zivudez::ldap {

using base::Error;
using base::Kind;
using base::Result;
using base::Status;

namespace {

Error ProtocolError(std::string why) { return Error::New("ldap: " + why, Kind::kProtocol); }

// The result code goes into the error as well as the text, which is where ResultCode finds it
// again.
Error ResultError(std::string_view op, const Response& r) {
  std::string text = "ldap: " + std::string(op) + ": result " + std::to_string(r.result_code);
  if (auto name = ResultCodeName(r.result_code); !name.empty()) text += " (" + std::string(name) + ")";
  if (!r.diagnostic.empty()) text += ": " + r.diagnostic;
  return Error::New(std::move(text), Kind::kProtocol, r.result_code);
}

std::optional<base::TimePoint> Earliest(std::optional<base::TimePoint> a, base::TimePoint b) {
  return a ? std::min(*a, b) : b;
}

}  // namespace

int ResultCode(const Error& err) { return err.CodeOf(Kind::kProtocol); }

// The comparison is case-sensitive. The pointer refers into this entry, so it is valid only while
// the entry and its attributes stay in place.
const std::vector<std::string>* Entry::Values(std::string_view type) const {
  for (const auto& a : attributes)
    if (a.type == type) return &a.values;
  return nullptr;
}

Conn::Conn(std::unique_ptr<net::Stream> stream, base::Context ctx, ConnOptions options)
    : stream_(std::move(stream)), ctx_(std::move(ctx)), options_(options) {
  if (stream_) stream_->SetContext(ctx_);
}

Conn::~Conn() { Close(); }

// Sets one absolute deadline for the whole request. Receive does not renew it, so a server that
// sends a little at a time, or a long search, still has to finish within request_timeout.
void Conn::Arm() {
  stream_->SetContext(ctx_);
  stream_->SetDeadline(Earliest(ctx_.Deadline(), base::Clock::now() + options_.request_timeout));
}

Status Conn::Send(const std::string& message) {
  if (!stream_ || broken_) return Error::New("ldap: connection closed", Kind::kProtocol);
  Status st = stream_->WriteAll(message);
  // A failed write may have sent part of a message, after which the server could no longer find
  // the start of the next one.
  if (!st) broken_ = lost_ = true;
  return st;
}

Result<Response> Conn::Receive(int32_t id) {
  for (;;) {
    // A size of 0 means the buffer holds no whole message yet, and the loop goes on to read more.
    ZV_ASSIGN(size_t size, ber::ElementSize(buffer_, options_.max_message_size));
    if (size > 0) {
      const std::string message = buffer_.substr(0, size);
      // Only this message is removed. A search's entries and its final result may arrive in one
      // read, and the rest is served from the buffer by later calls.
      buffer_.erase(0, size);
      ZV_ASSIGN(Response r, DecodeResponse(message));
      if (r.message_id == id) return r;
      // Message id 0 is an unsolicited notification, in practice the
      // server's notice that it is ending the session.
      if (r.message_id == 0) {
        broken_ = lost_ = true;
        return ProtocolError("server ended the session" + (r.diagnostic.empty() ? "" : ": " + r.diagnostic));
      }
      return ProtocolError("response to an unknown request");
    }
    char chunk[16384];
    auto got = stream_->Read(chunk, sizeof chunk);
    if (!got) {
      broken_ = lost_ = true;
      // When the context has ended, its error is reported in place of the stream's, so the caller
      // sees the cancellation.
      if (ctx_.Done()) return Error::Wrap("ldap", ctx_.Err());
      return std::move(got).error();
    }
    // A read of zero bytes is the end of the stream.
    if (*got == 0) {
      broken_ = lost_ = true;
      return ProtocolError("connection closed by the server");
    }
    buffer_.append(chunk, *got);
  }
}

Status Conn::StartTLS(const net::TLSClientConfig& tls) {
  if (!stream_ || broken_) return ProtocolError("connection closed");
  if (stream_->TLS()) return ProtocolError("StartTLS: session already protected");
  Arm();
  const int32_t id = NextID();
  ZV_TRY(Send(EncodeExtendedRequest(id, kStartTLSOID)));
  auto r = Receive(id);
  if (!r) {
    // Every failure from here on sets broken_, even a clean refusal by the server, so that a later
    // Bind cannot send its password over the unprotected stream.
    broken_ = true;
    return Error::Wrap("ldap: StartTLS", r.error());
  }
  if (r->op != Op::kExtendedResponse) {
    broken_ = true;
    return ProtocolError("StartTLS: unexpected response");
  }
  if (r->result_code != kSuccess) {
    broken_ = true;
    return ResultError("StartTLS", *r);
  }
  // Bytes already buffered arrived in plain text. Kept, they would be parsed after the handshake
  // as if they had come through TLS.
  if (!buffer_.empty()) {
    broken_ = true;
    return ProtocolError("StartTLS: data before the handshake");
  }
  const auto deadline = Earliest(ctx_.Deadline(), base::Clock::now() + options_.request_timeout);
  auto secured = net::TLSClientHandshake(tls, std::move(stream_), ctx_, deadline);
  if (!secured) {
    broken_ = true;
    if (ctx_.Done()) return Error::Wrap("ldap: StartTLS", ctx_.Err());
    return std::move(secured).error();
  }
  // From here Send and Receive use the TLS stream, which needs the session's context set on it
  // again.
  stream_ = std::move(*secured);
  stream_->SetContext(ctx_);
  return base::Ok();
}

Status Conn::Bind(std::string_view name, std::string_view password) {
  if (password.empty()) return ProtocolError("bind: empty password refused");
  Arm();
  const int32_t id = NextID();
  ZV_TRY(Send(EncodeBindRequest(id, name, password)));
  ZV_ASSIGN(Response r, Receive(id));
  if (r.op != Op::kBindResponse) return ProtocolError("bind: unexpected response");
  if (r.result_code != kSuccess) return ResultError("bind", r);
  return base::Ok();
}

Result<std::vector<Entry>> Conn::Search(const SearchRequest& request) {
  const int32_t id = NextID();
  // Encoding comes before Arm and Send, so a request that cannot be encoded fails with nothing
  // sent and the session still usable.
  ZV_ASSIGN(std::string message, EncodeSearchRequest(id, request));
  Arm();
  ZV_TRY(Send(message));
  std::vector<Entry> entries;
  size_t bytes = 0;
  for (;;) {
    ZV_ASSIGN(Response r, Receive(id));
    switch (r.op) {
      case Op::kSearchResultEntry: {
        // With a limit of 2, the third entry finds two stored and fails; a limit of 0 turns the
        // check off. The session is given up because further responses to this id may still be on
        // their way.
        if (request.size_limit > 0 && entries.size() >= static_cast<size_t>(request.size_limit)) {
          broken_ = true;
          return ProtocolError("search: more entries than the size limit");
        }
        // Counts the bytes of names and values, not the memory the entries take, and checks the
        // total before the new entry is stored.
        bytes += r.dn.size();
        for (const auto& a : r.attributes) {
          bytes += a.type.size();
          for (const auto& v : a.values) bytes += v.size();
        }
        if (bytes > options_.max_search_size) {
          broken_ = true;
          return ProtocolError("search: results exceed the size limit");
        }
        entries.push_back(Entry{std::move(r.dn), std::move(r.attributes)});
        break;
      }
      case Op::kSearchResultReference:
        break;  // never followed, never counted
      case Op::kSearchResultDone:
        // Entries gathered so far are dropped: a partial result is never returned as a success.
        if (r.result_code != kSuccess) return ResultError("search", r);
        return entries;
      default:
        broken_ = true;
        return ProtocolError("search: unexpected response");
    }
  }
}

void Conn::Close() {
  // Makes a second call harmless, such as the destructor's after an explicit Close.
  if (!stream_) return;
  if (!broken_ && !ctx_.Done()) {
    // A courtesy to the server, bounded by a short deadline.
    stream_->SetDeadline(Earliest(ctx_.Deadline(), base::Clock::now() + std::chrono::milliseconds(500)));
    (void)stream_->WriteAll(EncodeUnbindRequest(NextID()));
  }
  stream_->Close();
  stream_.reset();
}

Result<Endpoint> ParseEndpoint(std::string_view url) {
  const Error refused = Error::New("ldap: URL must be ldaps://host[:port] or ldap://host[:port]");
  auto parsed = net::ParseURL(url);
  if (!parsed) return refused;
  const net::URL& u = *parsed;
  Endpoint e;
  const std::string scheme = base::ToLower(u.scheme);
  if (scheme != "ldaps" && scheme != "ldap") return refused;
  e.ldaps = scheme == "ldaps";
  // Some parts leave no text behind when empty: force_query catches a bare "?", and the search for
  // '#' catches a bare "#", whose fragment is empty.
  if (!u.opaque.empty() || u.omit_host || u.user || !u.path.empty() || !u.raw_path.empty() || u.force_query ||
      !u.raw_query.empty() || !u.fragment.empty() || url.find('#') != std::string_view::npos)
    return refused;
  e.host = u.Hostname();
  if (e.host.empty()) return refused;
  e.port = u.Port();
  if (e.port.empty()) e.port = e.ldaps ? "636" : "389";
  e.hostport = net::JoinHostPort(e.host, e.port);
  return e;
}

Result<std::unique_ptr<Conn>> Dial(const base::Context& ctx, const Endpoint& endpoint, const DialOptions& options) {
  // Fixed before connecting, so the handshake gets what the connection left over: with 8 seconds
  // and 3 spent on TCP, about 5 remain.
  const auto deadline = Earliest(ctx.Deadline(), base::Clock::now() + options.connect_timeout);
  net::Dialer dialer;
  dialer.timeout = options.connect_timeout;
  dialer.resolver = options.resolver;
  ZV_ASSIGN(std::unique_ptr<net::Stream> stream, dialer.DialTCP(ctx, endpoint.hostport));
  if (endpoint.ldaps) {
    net::TLSClientConfig tls = options.tls;
    // Fills in the name on a copy, leaving the caller's options reusable for another endpoint.
    if (tls.server_name.empty()) tls.server_name = endpoint.host;
    ZV_ASSIGN(stream, net::TLSClientHandshake(tls, std::move(stream), ctx, deadline));
  }
  return std::make_unique<Conn>(std::move(stream), ctx, options.conn);
}

}  // namespace zivudez::ldap
