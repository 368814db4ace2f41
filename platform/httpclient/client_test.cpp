/*
 * Tests the client against real servers on loopback rather than mocks. TestServer parses requests
 * by hand and records each one as a Seen before its handler answers, so a test can compare what
 * the client put on the wire with what it returned. It accepts on one thread and serves each
 * connection on another, which is why its records are guarded by a mutex and its destructor
 * follows a fixed order. The TLS tests share a fixture that issues certificates from a private
 * authority and maps invented host names to loopback.
 */
#include "platform/httpclient/client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <thread>

#include "platform/base/strings.h"

#include "platform/net/dial.h"
#include "platform/net/tls.h"
#include "tests/peers/tls_ca.h"

namespace zivudez::httpclient {
namespace {

using namespace std::chrono_literals;

// A request as the test server saw it.
struct Seen {
  std::string method;
  // The middle part of the request line as received, neither decoded nor normalised, so that path
  // tests can compare it byte for byte.
  std::string target;
  Headers headers;
  std::string body;  // chunked bodies decoded
};

// A small HTTP/1.1 server on loopback (TCP, TLS or a Unix socket). Each
// connection runs on its own thread; the handler returns the raw answer, or
// nothing to leave the client waiting.
class TestServer {
 public:
  using Handler = std::function<std::optional<std::string>(const Seen&)>;

  // Port 0 lets the system pick a free port, which Port() reads back from the socket. The accept
  // thread starts last, once the descriptor and the context it uses are in place.
  explicit TestServer(Handler handler, std::shared_ptr<const net::TLSServerConfig> tls = nullptr,
                      std::string unix_path = "")
      : handler_(std::move(handler)), tls_(std::move(tls)) {
    auto fd = unix_path.empty() ? net::ListenTCP("127.0.0.1:0") : net::ListenUnix(unix_path);
    EXPECT_TRUE(fd) << fd.error().message();
    lfd_ = fd ? *fd : -1;
    std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
    accept_ = std::jthread([this] { AcceptLoop(); });
  }
  // The order matters: cancelling ends the accept loop, and joining it ensures that no connection
  // is added any more. Shutting down the open streams then wakes the threads that are blocked in a
  // read, so that they can be joined.
  ~TestServer() {
    cancel_();
    accept_.join();
    {
      std::lock_guard lock(mu_);
      for (auto* s : open_) s->Shutdown();
    }
    // Done without the lock, because each connection thread takes it in Unregister on its way out
    // and the join would otherwise wait for ever.
    conns_.clear();  // joins
    ::close(lfd_);
  }

  std::string Port() const { return net::SplitHostPort(net::SocketAddress(lfd_))->second; }
  // The host can be replaced by a name that a test's resolver maps to loopback, so one server can
  // be reached under several names.
  std::string URL(const std::string& target, const std::string& host = "127.0.0.1") const {
    return std::string(tls_ ? "https" : "http") + "://" + host + ":" + Port() + target;
  }
  // Returns a copy, as connection threads may still be adding to the list.
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  int connections() {
    std::lock_guard lock(mu_);
    return connections_;
  }

 private:
  void AcceptLoop() {
    while (true) {
      auto s = net::Accept(lfd_, ctx_);
      // Accept fails once the destructor cancels the context, and that is how this thread ends.
      if (!s) return;
      std::lock_guard lock(mu_);
      // Counts connections, not requests; the reuse test depends on the difference.
      ++connections_;
      conns_.emplace_back([this, raw = std::shared_ptr<net::Stream>(std::move(*s))]() mutable { Serve(raw); });
    }
  }

  // Serves one connection until the client closes it, a read fails or the server shuts down. The
  // raw stream is what gets registered, also under TLS, so a shutdown reaches a connection that is
  // still in its handshake.
  void Serve(std::shared_ptr<net::Stream> raw) {
    std::unique_ptr<net::Stream> owned;
    net::Stream* s = raw.get();
    if (tls_) {
      // The handshake takes the raw stream over; keep a non-owning view.
      struct View : net::Stream {
        explicit View(net::Stream* s) : s(s) {}
        base::Result<size_t> Read(void* b, size_t n) override { return s->Read(b, n); }
        base::Result<size_t> Write(const void* b, size_t n) override { return s->Write(b, n); }
        void SetReadDeadline(std::optional<base::TimePoint> t) override { s->SetReadDeadline(t); }
        void SetWriteDeadline(std::optional<base::TimePoint> t) override { s->SetWriteDeadline(t); }
        void SetContext(base::Context c) override { s->SetContext(std::move(c)); }
        base::Status CloseWrite() override { return s->CloseWrite(); }
        void Shutdown() override { s->Shutdown(); }
        // Empty on purpose: the raw stream belongs to the shared pointer in Serve, and closing the
        // TLS layer must not close it early.
        void Close() override {}
        int fd() const override { return s->fd(); }
        std::string LocalAddress() const override { return s->LocalAddress(); }
        std::string RemoteAddress() const override { return s->RemoteAddress(); }
        net::Stream* s;
      };
      Register(raw.get());
      // The time limit keeps a client that connects but never completes the handshake from holding
      // this thread.
      auto t = net::TLSServerHandshake(*tls_, std::make_unique<View>(raw.get()), ctx_, base::Clock::now() + 10s);
      if (!t) {
        Unregister(raw.get());
        return;
      }
      // The TLS stream is a local and raw a parameter, so the TLS stream is destroyed first and
      // its view never points at a dead stream.
      owned = std::move(*t);
      s = owned.get();
    } else {
      Register(s);
    }
    s->SetContext(ctx_);
    // Lives as long as the connection: a read can bring more than one request's bytes, and the
    // rest must be there for the next round.
    std::string buf;
    while (true) {
      auto req = ReadRequest(*s, buf);
      if (!req) break;
      {
        std::lock_guard lock(mu_);
        // Stored before the handler runs, so a test that has received its answer finds the request
        // in seen(), and so does one whose request was left unanswered.
        seen_.push_back(*req);
      }
      auto answer = handler_(*req);
      if (!answer) continue;  // say nothing; the next read waits for the client
      if (!s->WriteAll(*answer)) break;
    }
    Unregister(raw.get());
  }

  void Register(net::Stream* s) {
    std::lock_guard lock(mu_);
    open_.push_back(s);
  }
  void Unregister(net::Stream* s) {
    std::lock_guard lock(mu_);
    std::erase(open_, s);
  }

  // Adds one read's worth of bytes to the buffer. False stands for both an error and the end of
  // the stream, as callers stop in either case.
  static bool Fill(net::Stream& s, std::string& buf) {
    char tmp[4096];
    auto n = s.Read(tmp, sizeof tmp);
    if (!n || *n == 0) return false;
    buf.append(tmp, *n);
    return true;
  }

  // Returns the next line without its CRLF and removes both from the buffer. An empty string is an
  // empty line; nullopt means the stream ended before a full line came.
  static std::optional<std::string> Line(net::Stream& s, std::string& buf) {
    size_t eol;
    while ((eol = buf.find("\r\n")) == std::string::npos) {
      if (!Fill(s, buf)) return std::nullopt;
    }
    std::string line = buf.substr(0, eol);
    buf.erase(0, eol + 2);
    return line;
  }

  // Moves exactly n bytes to the end of out, reading as needed. Appending rather than assigning
  // lets the chunked branch join its pieces, and surplus bytes stay in the buffer.
  static bool Take(net::Stream& s, std::string& buf, size_t n, std::string& out) {
    while (buf.size() < n) {
      if (!Fill(s, buf)) return false;
    }
    out += buf.substr(0, n);
    buf.erase(0, n);
    return true;
  }

  // Parses one request from the stream, or returns nullopt if it ends part way. It trusts the
  // client to send well-formed HTTP, as a test peer can.
  static std::optional<Seen> ReadRequest(net::Stream& s, std::string& buf) {
    auto first = Line(s, buf);
    if (!first) return std::nullopt;
    Seen req;
    size_t sp1 = first->find(' ');
    size_t sp2 = first->rfind(' ');
    req.method = first->substr(0, sp1);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so this takes 6 - 3 - 1 = 2 characters from
    // position 4, "/a".
    req.target = first->substr(sp1 + 1, sp2 - sp1 - 1);
    while (true) {
      auto line = Line(s, buf);
      if (!line) return std::nullopt;
      if (line->empty()) break;
      size_t colon = line->find(':');
      req.headers.Add(line->substr(0, colon), std::string(base::TrimSpace(line->substr(colon + 1))));
    }
    if (base::EqualFold(req.headers.Get("Transfer-Encoding"), "chunked")) {
      while (true) {
        auto size_line = Line(s, buf);
        if (!size_line) return std::nullopt;
        // Chunk sizes are hexadecimal: "1b58" announces 7000 bytes.
        size_t n = std::stoul(*size_line, nullptr, 16);
        if (n == 0) {
          (void)Line(s, buf);
          break;
        }
        // The Line call removes the CRLF that closes each chunk; left in the buffer, it would be
        // read as the next chunk's size.
        if (!Take(s, buf, n, req.body) || !Line(s, buf)) return std::nullopt;
      }
    } else if (req.headers.Has("Content-Length")) {
      // A request with neither header has no body, and parsing ends at the empty line.
      if (!Take(s, buf, std::stoul(req.headers.Get("Content-Length")), req.body)) return std::nullopt;
    }
    return req;
  }

  Handler handler_;
  std::shared_ptr<const net::TLSServerConfig> tls_;
  int lfd_ = -1;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::vector<net::Stream*> open_;
  int connections_ = 0;
  std::vector<std::jthread> conns_;
  std::jthread accept_;
};

// Builds a complete raw answer whose Content-Length matches the body, so the connection can be
// used again. Each header line in extra must bring its own CRLF, because the next one ends the
// head.
std::string Answer(int status, const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         extra + "\r\n" + body;
}

TEST(Client, SendsThePathAsGivenAndNothingExtra) {
  TestServer server([](const Seen&) { return Answer(200, "hello", "X-Test: yes\r\n"); });
  Client client({});
  // Dot segments, an escaped slash and an escaped letter are each something a normalising client
  // would rewrite; the target must arrive unchanged.
  auto resp = client.Get(base::Background(), server.URL("/a/../b%2f/./c?x=%41&y"));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "hello");
  EXPECT_FALSE(resp->body_truncated);
  EXPECT_EQ(resp->headers.Get("x-test"), "yes");
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/a/../b%2f/./c?x=%41&y");
  EXPECT_FALSE(seen[0].headers.Has("Accept"));
  EXPECT_FALSE(seen[0].headers.Has("User-Agent"));
  EXPECT_FALSE(seen[0].headers.Has("Expect"));
}

// Checks both sides of the limit: with max_body 10 a body of 100000 bytes is cut to 10, while one
// of exactly 10 is whole and not marked as cut.
TEST(Client, CapsTheBodyAndReportsTheCut) {
  std::string big(100000, 'x');
  TestServer server([&](const Seen& r) { return Answer(200, r.target == "/big" ? big : std::string(10, 'y')); });
  Options opts;
  opts.max_body = 10;
  Client client(opts);
  auto cut = client.Get(base::Background(), server.URL("/big"));
  ASSERT_TRUE(cut) << cut.error().message();
  EXPECT_TRUE(cut->body_truncated);
  EXPECT_EQ(cut->body, std::string(10, 'x'));
  auto exact = client.Get(base::Background(), server.URL("/exact"));
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_FALSE(exact->body_truncated);
  EXPECT_EQ(exact->body, std::string(10, 'y'));

  // A streamed body sees the head first, then every piece.
  Request req;
  req.url = server.URL("/big");
  size_t total = 0;
  int status = 0;
  req.on_body = [&](const Response& head, std::string_view chunk) {
    status = head.status;
    total += chunk.size();
    return base::Ok();
  };
  auto streamed = client.Do(base::Background(), std::move(req));
  ASSERT_TRUE(streamed) << streamed.error().message();
  EXPECT_EQ(status, 200);
  // The same client with its limit of 10 delivers all 100000 bytes, since the limit does not apply
  // to a sink.
  EXPECT_EQ(total, big.size());
  EXPECT_TRUE(streamed->body.empty());
}

TEST(Client, SizedAndChunkedUploads) {
  TestServer server([](const Seen& r) { return Answer(200, std::to_string(r.body.size())); });
  Client client({});
  std::string payload(200000, 'p');
  // A repeating alphabet instead of one letter, so that a piece sent twice or out of place shows
  // up in the comparison of bodies.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);

  // Known length from a reader.
  auto reader = [&payload](size_t* pos) {
    return [&payload, pos](char* buf, size_t n) -> base::Result<size_t> {
      // Giving at most 7000 bytes a call, whatever room is offered, spreads the 200000 bytes over
      // 29 calls or more, so short reads are covered. At the end k is 0, which finishes the body.
      size_t k = std::min<size_t>({n, payload.size() - *pos, 7000});
      std::memcpy(buf, payload.data() + *pos, k);
      *pos += k;
      return k;
    };
  };
  size_t pos1 = 0;
  Request sized;
  sized.method = "POST";
  sized.url = server.URL("/sized");
  sized.headers.Add("Content-Type", "application/ipp");
  sized.body_reader = reader(&pos1);
  sized.body_length = payload.size();
  ASSERT_TRUE(client.Do(base::Background(), std::move(sized)));

  size_t pos2 = 0;
  Request chunked;
  chunked.method = "POST";
  chunked.url = server.URL("/chunked");
  chunked.body_reader = reader(&pos2);
  ASSERT_TRUE(client.Do(base::Background(), std::move(chunked)));

  Request bytes;
  bytes.method = "PUT";
  bytes.url = server.URL("/bytes");
  bytes.body = "abc";
  ASSERT_TRUE(client.Do(base::Background(), std::move(bytes)));

  Request empty;
  empty.method = "POST";
  empty.url = server.URL("/empty");
  ASSERT_TRUE(client.Do(base::Background(), std::move(empty)));

  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].headers.Get("Content-Length"), std::to_string(payload.size()));
  // A length known in advance must give Content-Length alone; the chunked upload below must show
  // the reverse.
  EXPECT_FALSE(seen[0].headers.Has("Transfer-Encoding"));
  EXPECT_EQ(seen[0].headers.Get("Content-Type"), "application/ipp");
  EXPECT_EQ(seen[0].body, payload);
  EXPECT_EQ(seen[1].headers.Get("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(seen[1].headers.Has("Content-Length"));
  EXPECT_EQ(seen[1].body, payload);
  EXPECT_EQ(seen[2].method, "PUT");
  EXPECT_EQ(seen[2].body, "abc");
  // A POST without a body has to state the length 0 rather than leave the header out.
  EXPECT_EQ(seen[3].headers.Get("Content-Length"), "0");
  for (const auto& s : seen) EXPECT_FALSE(s.headers.Has("Expect")) << s.target;

  // A reader's failure ends the request with that error.
  Request failing;
  failing.method = "POST";
  failing.url = server.URL("/fail");
  // Fails on its first call. The text must survive the way through libcurl, which knows nothing
  // but that the read was aborted.
  failing.body_reader = [](char*, size_t) -> base::Result<size_t> { return base::Error::New("disk gone"); };
  auto r = client.Do(base::Background(), std::move(failing));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("disk gone"), std::string::npos) << r.error().message();
}

TEST(Client, RedirectsAreReturnedOrCheckedHopByHop) {
  std::string port;  // set once the server listens, before any request
  // The handler captures port by reference because the port is known only after the server has
  // been built, and the handler is an argument to that.
  TestServer server([&port](const Seen& r) -> std::optional<std::string> {
    if (r.target == "/start") return Answer(302, "", "Location: /next?a=1\r\n");
    if (r.target == "/next?a=1") return Answer(301, "", "Location: http://other.test:" + port + "/final\r\n");
    return Answer(200, "final " + r.method + " " + r.headers.Get("Host"));
  });
  port = server.Port();
  // No check: the 3xx is the answer.
  Client plain({});
  auto first = plain.Get(base::Background(), server.URL("/start"));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->status, 302);
  EXPECT_EQ(first->headers.Get("Location"), "/next?a=1");
  // One recorded request proves that the Location was not fetched.
  EXPECT_EQ(server.seen().size(), 1u);

  // With a check: each target and the count so far.
  auto resolver = std::make_shared<net::StaticResolver>();
  // The second hop goes to a new host name that is still this server, so the test covers a change
  // of host without a second listener.
  resolver->Add("other.test", {"127.0.0.1"});
  std::vector<std::pair<std::string, int>> hops;
  Options opts;
  opts.resolver = resolver;
  opts.check_redirect = [&](const net::URL& target, int so_far) {
    hops.emplace_back(target.String(), so_far);
    return base::Ok();
  };
  Client following(opts);
  Request req;
  req.method = "POST";
  req.url = server.URL("/start");
  req.body = "data";
  auto done = following.Do(base::Background(), std::move(req));
  ASSERT_TRUE(done) << done.error().message();
  // The chain is POST /start, 302 to /next?a=1, 301 to other.test, and then the final 200.
  EXPECT_EQ(done->status, 200);
  EXPECT_EQ(done->body, "final GET other.test:" + port);
  EXPECT_EQ(done->redirects, 2);
  EXPECT_EQ(done->url, "http://other.test:" + port + "/final");
  ASSERT_EQ(hops.size(), 2u);
  // The relative Location reaches the check already resolved, with count 0 for the first hop and 1
  // for the second.
  EXPECT_EQ(hops[0], std::make_pair(server.URL("/next?a=1"), 0));
  EXPECT_EQ(hops[1], std::make_pair("http://other.test:" + port + "/final", 1));
  // The 302 turned the POST into a GET without body.
  auto seen = server.seen();
  // One request came from the plain client and three from the following one, so index 1 is the
  // POST and index 2 the first hop after it.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].body, "data");
  EXPECT_EQ(seen[2].method, "GET");
  EXPECT_TRUE(seen[2].body.empty());

  // A check that refuses stops the request with its error.
  opts.check_redirect = [&](const net::URL& target, int) {
    return target.scheme == "https" ? base::Ok() : base::Status(base::Error::New("HTTPS required"));
  };
  Client strict(opts);
  auto refused = strict.Get(base::Background(), server.URL("/start"));
  ASSERT_FALSE(refused);
  // The error names the target that was refused, not the URL the caller asked for.
  EXPECT_EQ(refused.error().message(), "Get " + base::Quote(server.URL("/next?a=1")) + ": HTTPS required");
}

TEST(Client, IgnoresProxyEnvironmentUnlessAsked) {
  TestServer server([](const Seen&) { return Answer(200, "direct"); });
  // Listening and closing again yields a port on which nothing answers, so a request that goes
  // through this proxy is refused.
  std::string dead = [] {
    auto fd = net::ListenTCP("127.0.0.1:0");
    std::string port = net::SplitHostPort(net::SocketAddress(*fd))->second;
    ::close(*fd);
    return "http://127.0.0.1:" + port;
  }();
  ::setenv("http_proxy", dead.c_str(), 1);
  ::setenv("HTTP_PROXY", dead.c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  // Both requests run while the variables are set, and the results are checked only after they are
  // cleared; a failed assertion returns at once and would leave them behind for later tests.
  Client client({});
  auto resp = client.Get(base::Background(), server.URL("/"));
  Options opts;
  opts.proxy_from_environment = true;
  Client proxied(opts);
  auto via_proxy = proxied.Get(base::Background(), server.URL("/"));
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->body, "direct");
  ASSERT_FALSE(via_proxy);
  // The server itself is up, so a refusal can only come from the dead proxy and shows that it was
  // used.
  EXPECT_EQ(via_proxy.error().kind(), base::Kind::kRefused);
}

TEST(Client, ConnectionReuseAndFreshConnections) {
  TestServer server([](const Seen&) { return Answer(200, "ok"); });
  Client reusing({});
  ASSERT_TRUE(reusing.Get(base::Background(), server.URL("/1")));
  ASSERT_TRUE(reusing.Get(base::Background(), server.URL("/2")));
  // Two requests over one connection: the second took the pooled handle and its open connection.
  EXPECT_EQ(server.connections(), 1);
  Options opts;
  opts.no_reuse = true;
  Client fresh(opts);
  ASSERT_TRUE(fresh.Get(base::Background(), server.URL("/3")));
  ASSERT_TRUE(fresh.Get(base::Background(), server.URL("/4")));
  // The count goes on from 1, and each of the two fresh requests adds one.
  EXPECT_EQ(server.connections(), 3);
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_FALSE(seen[0].headers.Has("Connection"));
  EXPECT_EQ(seen[3].headers.Get("Connection"), "close");
}

TEST(Client, FailureKinds) {
  std::mutex mu;
  // Run by the handler when a silent request arrives. It does nothing for the timeout case and is
  // replaced by a cancel function for the last one; mu guards the swap, as the handler runs on a
  // server thread.
  std::function<void()> on_silent = [] {};
  TestServer server([&](const Seen& r) -> std::optional<std::string> {
    if (r.target == "/silent") {
      std::lock_guard lock(mu);
      on_silent();
      return std::nullopt;
    }
    return Answer(200, "ok");
  });
  Client client({});

  auto closed = [] {
    auto fd = net::ListenTCP("127.0.0.1:0");
    std::string port = net::SplitHostPort(net::SocketAddress(*fd))->second;
    ::close(*fd);
    return port;
  }();
  auto refused = client.Get(base::Background(), "http://127.0.0.1:" + closed + "/");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), base::Kind::kRefused) << refused.error().message();

  Options dns_opts;
  // A resolver without entries knows no name, so the lookup fails without touching the network.
  dns_opts.resolver = std::make_shared<net::StaticResolver>();
  auto dns = Client(dns_opts).Get(base::Background(), "http://printer.invalid/");
  ASSERT_FALSE(dns);
  EXPECT_EQ(dns.error().kind(), base::Kind::kDNS);
  EXPECT_EQ(dns.error().message(), "Get \"http://printer.invalid/\": lookup printer.invalid: no such host");

  Options timeout_opts;
  timeout_opts.timeout = 200ms;
  auto start = base::Clock::now();
  auto timed_out = Client(timeout_opts).Get(base::Background(), server.URL("/silent"));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind(), base::Kind::kTimeout) << timed_out.error().message();
  // The bound is far above the 200 ms limit, so a slow machine passes while a client that ignores
  // its limit does not.
  EXPECT_LT(base::Clock::now() - start, 20s);

  // Cancelled once the server holds the request: the client is waiting for
  // the answer.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  {
    // The inner block frees the lock before the request is sent; the handler needs it, and holding
    // it here would block the cancel.
    std::lock_guard lock(mu);
    on_silent = cancel;
  }
  start = base::Clock::now();
  auto canceled = client.Get(ctx, server.URL("/silent"));
  ASSERT_FALSE(canceled);
  EXPECT_EQ(canceled.error().kind(), base::Kind::kCanceled) << canceled.error().message();
  EXPECT_LT(base::Clock::now() - start, 20s);
}

// Every descriptor above the standard three that is open right now, and
// whether it is close-on-exec.
std::vector<std::pair<int, bool>> OpenDescriptors() {
  std::vector<std::pair<int, bool>> out;
  for (int fd = 3; fd < 1024; ++fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) out.emplace_back(fd, (flags & FD_CLOEXEC) != 0);
  }
  return out;
}

TEST(Client, SocketsAreCloseOnExec) {
  auto before = OpenDescriptors();
  std::vector<std::pair<int, bool>> during;
  TestServer server([&](const Seen&) {
    // Taken on the server's thread in the middle of the request, when the client's socket and
    // libcurl's wake-up sockets exist. Client and server share the process, so the server's own
    // descriptors are listed too.
    during = OpenDescriptors();  // the client's connection is open now
    return Answer(200, "ok");
  });
  Client client({});
  ASSERT_TRUE(client.Get(base::Background(), server.URL("/")));
  ASSERT_FALSE(during.empty());
  for (const auto& [fd, cloexec] : during) {
    // Descriptors that were open before the test with the same flag are not its concern; what is
    // left was opened by the server or the client.
    if (std::find(before.begin(), before.end(), std::pair{fd, cloexec}) != before.end()) continue;
    char link[256] = {};
    ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
    // The link text is there only to tell from a failure what kind of descriptor lacks the flag.
    EXPECT_TRUE(cloexec) << "descriptor " << fd << " " << link;
  }
}

TEST(Client, RefusesBadRequestsBeforeSending) {
  TestServer server([](const Seen&) { return Answer(200, "ok"); });
  Client client({});
  // A line break that would add a header, an embedded NUL, a space in a name and an empty name.
  // The explicit length 8 keeps the NUL and what follows it in the string.
  const std::pair<std::string, std::string> bad_headers[] = {
      {"X-Note", "a\r\nInjected: yes"}, {"X-Note", std::string("nul\0byte", 8)}, {"Bad Name", "v"}, {"", "v"}};
  for (const auto& [name, value] : bad_headers) {
    Request req;
    req.url = server.URL("/");
    req.headers.Add(name, value);
    EXPECT_FALSE(client.Do(base::Background(), std::move(req))) << name;
  }
  EXPECT_TRUE(ValidateHeader("X-Note", "tab\tis fine"));
  EXPECT_FALSE(client.Get(base::Background(), "ftp://127.0.0.1/"));
  EXPECT_FALSE(client.Get(base::Background(), "IPP://127.0.0.1/"));
  EXPECT_FALSE(client.Get(base::Background(), "http:///nohost"));
  Request bad_method;
  // The space would split the request line and slip in a target of its own; a method must be a
  // token.
  bad_method.method = "GET /x";
  bad_method.url = server.URL("/");
  EXPECT_FALSE(client.Do(base::Background(), std::move(bad_method)));
  // Each rejection above has to happen before any request is sent, so the server must have
  // recorded nothing.
  EXPECT_TRUE(server.seen().empty());
}

TEST(Client, UnixSocketTarget) {
  peers::TempDir dir;
  TestServer server([](const Seen& r) { return Answer(200, "unix " + r.headers.Get("Host")); }, nullptr,
                    dir.File("api.sock"));
  Options opts;
  opts.unix_socket = dir.File("api.sock");
  Client client(opts);
  // The host in the URL is not looked up here; it serves only as the Host header, which the
  // handler echoes.
  auto resp = client.Get(base::Background(), "http://localhost/api/status");
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->body, "unix localhost");
  EXPECT_EQ(server.seen().at(0).target, "/api/status");
}

// Gives each test a fresh authority and a server certificate for localhost, printer.test and
// 127.0.0.1. The resolver also knows other.test, which the certificate does not cover, so name
// checks can fail on a connection that otherwise works.
class ClientTLS : public ::testing::Test {
 protected:
  void SetUp() override {
    auto site = peers::NewCAAndCert(dir_.path(), "Zivudez Test CA", "server",
                                    peers::CertFor("localhost", {"printer.test"}, {"127.0.0.1"}));
    ASSERT_TRUE(site) << site.error().message();
    ca_ = std::move(site->ca);
    cert_ = site->cert;
    auto cfg = net::TLSServerConfig::Load(cert_.cert_file, cert_.key_file);
    ASSERT_TRUE(cfg) << cfg.error().message();
    config_ = *cfg;
    resolver_ = std::make_shared<net::StaticResolver>();
    resolver_->Add("printer.test", {"127.0.0.1"});
    resolver_->Add("other.test", {"127.0.0.1"});
  }
  // Trusts the test authority in addition to the system store; a test that wants a different trust
  // set changes the returned copy.
  Options TrustingOptions() {
    Options opts;
    opts.ca_files = {ca_->cert_file()};
    opts.resolver = resolver_;
    return opts;
  }

  peers::TempDir dir_;
  std::unique_ptr<peers::TestCA> ca_;
  peers::IssuedCert cert_;
  std::shared_ptr<const net::TLSServerConfig> config_;
  std::shared_ptr<net::StaticResolver> resolver_;
};

TEST_F(ClientTLS, VerifiesServerAndNames) {
  TestServer server([](const Seen&) { return Answer(200, "secure"); }, config_);
  Client trusting(TrustingOptions());
  auto ok = trusting.Get(base::Background(), server.URL("/", "printer.test"));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->body, "secure");
  auto by_ip = trusting.Get(base::Background(), server.URL("/", "127.0.0.1"));
  ASSERT_TRUE(by_ip) << by_ip.error().message();

  auto wrong_name = trusting.Get(base::Background(), server.URL("/", "other.test"));
  ASSERT_FALSE(wrong_name);
  // The chain is trusted and only the name differs, which is the case CurlKind recognises by the
  // verify result still being unset.
  EXPECT_EQ(wrong_name.error().kind(), base::Kind::kTLSName) << wrong_name.error().message();

  Options system_only;
  system_only.resolver = resolver_;
  auto unknown_ca = Client(system_only).Get(base::Background(), server.URL("/", "printer.test"));
  ASSERT_FALSE(unknown_ca);
  // The name is right this time, but the issuer is not in the system store, so the authority is
  // what gets blamed.
  EXPECT_EQ(unknown_ca.error().kind(), base::Kind::kTLSCA) << unknown_ca.error().message();

  Options missing_file = TrustingOptions();
  // The file does not exist, so the request fails while the trust store is loaded, before any
  // connection is made.
  missing_file.ca_files = {dir_.File("none.pem")};
  EXPECT_FALSE(Client(missing_file).Get(base::Background(), server.URL("/", "printer.test")));
}

TEST_F(ClientTLS, ExpiredCertificate) {
  peers::CertSpec spec;
  spec.dns_names = {"printer.test"};
  // Offsets in seconds: valid from two days ago until one day ago. Issuer and name are good, so
  // the dates are the only thing left to reject.
  spec.not_before = -2 * 86400;
  spec.not_after = -86400;
  auto cert = ca_->Issue("expired", spec);
  ASSERT_TRUE(cert);
  auto cfg = net::TLSServerConfig::Load(cert->cert_file, cert->key_file);
  ASSERT_TRUE(cfg);
  TestServer server([](const Seen&) { return Answer(200, "x"); }, *cfg);
  auto r = Client(TrustingOptions()).Get(base::Background(), server.URL("/", "printer.test"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), base::Kind::kTLSCertificate) << r.error().message();
}

TEST_F(ClientTLS, RefusesTLS11Server) {
  ZV_REQUIRE_PROGRAM("openssl");
  // Current OpenSSL refuses TLS 1.1 at its default security level, so the server needs level 0 to
  // offer it at all.
  auto server = peers::OpenSSLServer::Start(cert_.cert_file, cert_.key_file, {"-tls1_1", "-cipher", "ALL:@SECLEVEL=0"});
  ASSERT_TRUE(server) << server.error().message();
  auto r = Client(TrustingOptions()).Get(base::Background(), "https://printer.test:" + (*server)->port() + "/");
  ASSERT_FALSE(r);
  // The handshake breaks off before any certificate is judged, so the kind is protocol and not one
  // of the certificate kinds.
  EXPECT_EQ(r.error().kind(), base::Kind::kProtocol) << r.error().message();
  // The same server on TLS 1.2 answers.
  auto good = peers::OpenSSLServer::Start(cert_.cert_file, cert_.key_file, {"-tls1_2"});
  ASSERT_TRUE(good);
  auto ok = Client(TrustingOptions()).Get(base::Background(), "https://printer.test:" + (*good)->port() + "/");
  ASSERT_TRUE(ok) << ok.error().message();
  // Same certificate and same client options, so the refusal above was due to the protocol
  // version.
  EXPECT_EQ(ok->status, 200);
}

}  // namespace
}  // namespace zivudez::httpclient
