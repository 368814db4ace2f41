// What an HTTP handler sees: the request (method, target, path, query,
// headers, peer, a context, the body as a pull stream) and the response
// writer (status, headers, a streamed body).
//
// Handlers are synchronous and run on a thread of the server's pool once
// their request has come whole:
//
//   void Hello(http::Request& req, http::ResponseWriter& w) {
//     w.header().Set("Content-Type", "text/plain; charset=utf-8");
//     w.Write("hello " + req.PathValue("name") + "\n");
//   }
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/net/url.h"

namespace zivudez::http {

// Header fields: names compared without regard to ASCII case, several values
// per name, kept in the order they arrived or were added.
class Header {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of `name`, or "" when there is none.
  std::string Get(std::string_view name) const;
  // Every value of `name`, in order. Values are not split at commas.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of `name` by one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// The parsed query: keys in order of appearance, '+' decoded to a space; a
// pair with a malformed escape or a ';' is left out.
using Query = net::Values;

// A request body that has grown past a reader's limit.
extern const base::Error ErrBodyTooLarge;  // "http: request body too large"

// The request body as a pull stream. Read it before answering: when the
// response header goes out, further reads fail; the server drops an unread
// rest that has already come to keep the connection, or else closes the
// connection after the answer, once it has dropped what the client still
// sends of the body.
class Body {
 public:
  virtual ~Body() = default;
  // Reads up to `max` bytes into `buf` and returns how many; 0 means the body
  // has ended. On the server, a body of a route with a limit has come whole
  // before the handler runs, and its reads never wait on the client;
  // otherwise the first call answers "Expect: 100-continue", and a call can
  // block until the whole-request deadline. A failure (time out, malformed
  // chunk, lost connection) also closes the connection after the response.
  virtual base::Result<size_t> Read(void* buf, size_t max) = 0;
  // The declared length (Content-Length), or std::nullopt when the client did
  // not declare one (chunked).
  virtual std::optional<uint64_t> Length() const = 0;
};

// The rest of `body`, failing with ErrBodyTooLarge beyond `limit` bytes
// (a declared length over the limit fails before anything is read).
base::Result<std::string> ReadAll(Body& body, size_t limit);

// A body held in memory, for tests and internal callers.
class StringBody final : public Body {
 public:
  explicit StringBody(std::string data, bool declare_length = true)
      : data_(std::move(data)), declared_(declare_length) {}
  base::Result<size_t> Read(void* buf, size_t max) override;
  std::optional<uint64_t> Length() const override {
    return declared_ ? std::optional<uint64_t>(data_.size()) : std::nullopt;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
  bool declared_;
};

class Request {
 public:
  Request();
  Request(Request&&) noexcept;
  Request& operator=(Request&&) noexcept;
  ~Request();

  // A request for `target` (origin form "/path?query", or an absolute
  // "http://host/path" whose authority becomes `host`), with an empty body.
  // Fails on a target that is neither, or on a malformed escape in the path.
  static base::Result<Request> New(std::string method, std::string_view target);

  std::string method;      // the method token exactly as sent ("GET", "PROPFIND")
  std::string target;      // the request target exactly as sent
  std::string path;        // the decoded path ("/a b" for "/a%20b")
  std::string raw_path;    // the path as sent, escapes kept
  std::string raw_query;   // the text after '?', as sent, without the '?'
  Header header;
  std::string host;         // the Host header (or the absolute target's authority)
  std::string remote_address;  // "ip:port", IPv6 in brackets; Unix socket: its name or ""
  bool tls = false;             // arrived over TLS
  std::optional<uint32_t> peer_uid;  // Unix socket: the peer's user id (SO_PEERCRED)
  int version = 11;                  // 10 for HTTP/1.0, 11 for HTTP/1.1
  // Ends when the connection is cut (peer gone, server closed) or the handler
  // returns. Handlers may replace it with a derived context carrying values.
  base::Context context;

  // The parsed query (computed on first use).
  const Query& query() const;
  // The user name and password of an "Authorization: Basic" header (scheme
  // name in any case, standard base64, split at the first ':'); nullopt
  // without one or when it is malformed.
  struct BasicCredentials {
    std::string user;
    std::string password;
  };
  std::optional<BasicCredentials> BasicAuth() const;
  // The value of a `{name}` or `{name...}` segment of the pattern that
  // matched, decoded; "" when the pattern has no such name.
  std::string PathValue(std::string_view name) const;
  void SetPathValue(std::string_view name, std::string value);

  Body& body() const { return *body_; }
  // Installs a body the request owns, or (the server's case) one it borrows.
  void SetBody(std::unique_ptr<Body> body);
  void SetBody(Body& body);

 private:
  Body* body_;
  std::unique_ptr<Body> owned_body_;
  mutable std::optional<Query> query_;
  std::vector<std::pair<std::string, std::string>> path_values_;
};

// The response side. Headers are sent with the status on WriteHeader or the
// first Write; a body that is short and complete when the handler returns
// goes out with Content-Length, a longer one without a declared length is
// sent chunked (closing the connection for HTTP/1.0 clients). Answers to HEAD
// carry the headers only; writes are counted and dropped.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The response headers; changes after the header was sent have no effect.
  virtual Header& header() = 0;
  // Sends the status line and headers; only the first call counts.
  virtual void WriteHeader(int status) = 0;
  // Body bytes (after an implicit WriteHeader(200)). Fails when the status
  // allows no body (1xx, 204, 304), past a declared Content-Length, or when
  // the connection fails.
  virtual base::Status Write(std::string_view data) = 0;
  // Sends whatever is buffered now.
  virtual base::Status Flush() = 0;
};

using Handler = std::function<void(Request&, ResponseWriter&)>;

// The most request body a route reads when it declares no limit of its
// own: its JSON object.
inline constexpr uint64_t kSmallBodyLimit = 16384;

// An answer the server sends in place of a handler's, closing the
// connection: `header` (Content-Type defaults to plain text) and `body`.
struct EarlyAnswer {
  int status = 400;
  Header header;
  std::string body;
};

// A route's look at the start of a request body, taken before the rest is
// received (on the event loop, or on the handler thread that read the head
// when the whole body came with it), so it must be quick and never block.
// `start` is what has come of the body (all of it when `whole`). The look
// asks for `need` bytes (it is asked again once they are in, or the body
// has ended), answers in place of the handler, or, with neither, lets the
// body be received for the handler. The bytes it waits for must come
// within the request head's deadline.
struct Screening {
  size_t need = 0;
  std::optional<EarlyAnswer> answer;
};
using BodyScreen = std::function<Screening(const Request& head, std::string_view start, bool whole)>;

// The most of a body's start a screen can ask for.
inline constexpr size_t kMaxScreenBytes = 2 << 20;

// What a route takes as request body. The server refuses a body declared
// (or, chunked, found) longer than `bytes` with 413 and `refusal` as the
// text before the handler runs; otherwise it receives the body whole before
// the handler runs (in memory, or a large one in a file), so that the
// handler never waits on the client. `screen`, when set, looks at the
// body's start first.
struct BodyLimit {
  BodyLimit() = default;
  BodyLimit(uint64_t bytes_, std::string refusal_, BodyScreen screen_ = {})
      : bytes(bytes_), refusal(std::move(refusal_)), screen(std::move(screen_)) {}

  uint64_t bytes = kSmallBodyLimit;
  std::string refusal = "request body too large";
  BodyScreen screen;
};

// The limit of the route a request will reach, asked with its head.
using BodyLimits = std::function<BodyLimit(const Request&)>;

// The reason phrase of a status code ("Not Found"); "" for an unknown code.
std::string_view StatusText(int status);

// A plain-text answer: Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff", Content-Length dropped, and `text`
// followed by a line feed.
void Error(ResponseWriter& w, std::string_view text, int status);

// Writes a redirect to `location` with `status` (3xx); answers to GET and
// HEAD carry a short HTML body.
void Redirect(Request& req, ResponseWriter& w, std::string_view location, int status);

}  // namespace zivudez::http
