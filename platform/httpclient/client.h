// The HTTP client: one request per call, bound to a context and a time
// limit, over libcurl.
//
// What it never does on its own: take a proxy from the environment, follow a
// redirect (a 3xx is the answer unless the caller's redirect check accepts
// the hop), send "Expect: 100-continue", normalise the path, or keep an
// unbounded response body. Failures carry the network kinds (dns, refused,
// timeout, canceled, tls_ca, tls_name, tls_certificate, tls_verify, protocol).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/net/dial.h"
#include "platform/net/url.h"

namespace zivudez::httpclient {

struct Header {
  std::string name;
  std::string value;
};

class Headers {
 public:
  // The first value of `name` (case-insensitive), "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Add(std::string name, std::string value) { items_.push_back({std::move(name), std::move(value)}); }
  void Set(std::string name, std::string value);
  void Del(std::string_view name);
  const std::vector<Header>& items() const { return items_; }
  bool empty() const { return items_.empty(); }

 private:
  std::vector<Header> items_;
};

// A request body pulled in pieces: fill up to `n` bytes of `buf` and return
// the count, 0 at the end. An error ends the request with that error.
using BodyReader = std::function<base::Result<size_t>(char* buf, size_t n)>;

struct Response;

struct Request {
  std::string method = "GET";
  // Absolute http or https URL. Its path and query go on the request line
  // exactly as written.
  std::string url;
  Headers headers;
  // A body: either `body` bytes, or a reader with an optional known length
  // (Content-Length; without one the body goes chunked).
  std::optional<std::string> body;
  BodyReader body_reader;
  std::optional<uint64_t> body_length;

  // Streams the response body instead of collecting it: called with the
  // response head (status and headers) and each piece. Options::max_body
  // does not apply; the sink keeps its own limit and ends the request with
  // an error when it is passed.
  std::function<base::Status(const Response& head, std::string_view chunk)> on_body;
};

struct Response {
  int status = 0;
  Headers headers;
  // The collected body (empty when Request::on_body took it), at most
  // Options::max_body bytes.
  std::string body;
  // More body arrived than max_body: the rest was not read and the
  // connection was dropped. Not an error.
  bool body_truncated = false;
  // The URL that answered (differs from the request's after redirects).
  std::string url;
  // Redirects followed to get here.
  int redirects = 0;
};

// Called before following a redirect: the new target (resolved against the
// current URL) and the number of redirects followed so far (0 for the
// first). An error stops the request with that error.
using RedirectCheck = std::function<base::Status(const net::URL& target, int redirects_so_far)>;

struct Options {
  // Bounds each call as a whole (connect, redirects, body); zero: only the
  // context bounds it.
  base::Duration timeout{0};
  // Bounds connection set-up alone; zero: no separate limit.
  base::Duration connect_timeout{0};
  // Response bodies beyond this are cut (Response::body_truncated).
  size_t max_body = 1 << 20;
  // Null: redirects are not followed; the 3xx answer is returned.
  RedirectCheck check_redirect;
  // Use http_proxy/https_proxy/no_proxy from the environment.
  bool proxy_from_environment = false;
  // A fresh connection for every request, closed after it.
  bool no_reuse = false;
  // PEM files trusted in addition to the system store.
  std::vector<std::string> ca_files;
  bool no_system_store = false;  // trust only ca_files (test fixtures)
  // Connect to this Unix socket instead of the URL's host.
  std::string unix_socket;
  // Null: the system resolver. Names are resolved through it, never by
  // libcurl itself.
  std::shared_ptr<net::Resolver> resolver;
  std::string user_agent;  // empty: no User-Agent header
};

class Client {
 public:
  explicit Client(Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Runs one request (and the redirects the check accepts) under `ctx` and
  // the client's time limit. Safe to call from several threads at once.
  base::Result<Response> Do(const base::Context& ctx, Request request);

  base::Result<Response> Get(const base::Context& ctx, std::string url);

  const Options& options() const { return options_; }

 private:
  struct Pool;
  Options options_;
  std::unique_ptr<Pool> pool_;
};

// Header names must be tokens; values must hold no control bytes other than
// horizontal tab. Checked before anything is sent.
base::Status ValidateHeader(std::string_view name, std::string_view value);

}  // namespace zivudez::httpclient
