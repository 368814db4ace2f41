// The server against real clients: raw sockets for exact protocol bytes,
// curl, python3 and openssl s_client for everything a real client does.
#include "platform/http/server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/base/ids.h"
#include "platform/base/strings.h"
#include "platform/http/request_head.h"
#include "platform/http/router.h"
#include "platform/net/bytes_stream.h"
#include "platform/net/dial.h"
#include "platform/net/tls.h"
#include "platform/process/process.h"
#include "tests/support/connect_from.h"
#include "tests/support/skip.h"

namespace zivudez::http {
namespace {

using namespace std::chrono_literals;

// How long a test client waits for what the server surely does: long
// enough that a loaded machine never runs it out.
constexpr base::Duration kPatience = 60s;

// Deadlines no loaded machine meets and the idle close beyond the clients'
// patience, so that a close a test waits for is the one its rule makes;
// each test sets short what it measures.
ServerSettings FastSettings(Handler handler) {
  ServerSettings s;
  s.handler = std::move(handler);
  s.read_header_timeout = kPatience;
  s.read_timeout = kPatience;
  s.write_timeout = kPatience;
  s.idle_timeout = 2 * kPatience;
  s.max_header_bytes = 8192;
  return s;
}

// A server serving one listener on a thread of its own.
class Serving {
 public:
  explicit Serving(ServerSettings settings, std::unique_ptr<Listener> listener = nullptr)
      : server_(std::move(settings)) {
    if (!listener) {
      auto tcp = ListenTCP("127.0.0.1:0");
      EXPECT_TRUE(tcp) << tcp.error().message();
      listener = std::move(*tcp);
    }
    address_ = listener->Address();
    thread_ = std::jthread([this, l = std::move(listener)]() mutable { result_ = server_.Serve(std::move(l)); });
  }
  ~Serving() { server_.Close(); }

  Server& server() { return server_; }
  const std::string& address() const { return address_; }
  // What Serve returned, once it has.
  base::Status Result() {
    thread_.join();
    return result_;
  }

 private:
  Server server_;
  std::string address_;
  base::Status result_;
  std::jthread thread_;
};

struct Response {
  int status = 0;
  Header header;
  std::string body;
};

// A client on a raw connection, reading answers byte for byte.
class Client {
 public:
  static std::unique_ptr<Client> Dial(const std::string& address, bool unix_socket = false) {
    net::Dialer dialer;
    dialer.timeout = kPatience;
    auto stream = unix_socket ? dialer.DialUnix(base::Background(), address)
                              : dialer.DialTCP(base::Background(), address);
    EXPECT_TRUE(stream) << stream.error().message();
    if (!stream) return nullptr;
    auto c = std::make_unique<Client>();
    c->stream_ = std::move(*stream);
    return c;
  }

  // Over TLS, trusting the certificate in `ca_file`.
  static std::unique_ptr<Client> DialTLS(const std::string& address, const std::string& ca_file) {
    auto c = Dial(address);
    if (!c) return nullptr;
    net::TLSClientConfig config;
    config.server_name = "127.0.0.1";
    config.ca_files = {ca_file};
    config.no_system_store = true;
    auto tls = net::TLSClientHandshake(config, std::move(c->stream_), base::Background(), base::Clock::now() + kPatience);
    EXPECT_TRUE(tls) << tls.error().message();
    if (!tls) return nullptr;
    c->stream_ = std::move(*tls);
    return c;
  }

  bool Send(std::string_view data) {
    stream_->SetWriteDeadline(base::Clock::now() + kPatience);
    return stream_->WriteAll(data).has_value();
  }

  // Sends the request and reads its answer.
  std::optional<Response> RoundTrip(std::string_view request, bool head = false) {
    if (!Send(request)) return std::nullopt;
    return Read(head);
  }

  // One answer; nullopt when the connection ends or stalls first.
  std::optional<Response> Read(bool head = false, base::Duration within = kPatience) {
    deadline_ = base::Clock::now() + within;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return std::nullopt;
    }
    Response r;
    std::string head_text = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    auto lines = base::Split(head_text, '\n');
    if (lines.empty() || lines[0].size() < 12) return std::nullopt;
    r.status = std::stoi(lines[0].substr(9, 3));
    for (size_t i = 1; i < lines.size(); ++i) {
      std::string_view line = base::TrimSpace(lines[i]);
      size_t colon = line.find(':');
      if (colon != std::string_view::npos) r.header.Add(line.substr(0, colon), base::TrimSpace(line.substr(colon + 1)));
    }
    if (head || r.status < 200 || r.status == 204 || r.status == 304) return r;
    if (base::EqualFold(r.header.Get("Transfer-Encoding"), "chunked")) {
      while (true) {
        size_t eol;
        while ((eol = buf_.find("\r\n")) == std::string::npos) {
          if (!Fill()) return std::nullopt;
        }
        size_t size = std::stoul(buf_.substr(0, eol), nullptr, 16);
        buf_.erase(0, eol + 2);
        while (buf_.size() < size + 2) {
          if (!Fill()) return std::nullopt;
        }
        r.body += buf_.substr(0, size);
        buf_.erase(0, size + 2);
        if (size == 0) return r;
      }
    }
    if (r.header.Has("Content-Length")) {
      size_t size = std::stoul(r.header.Get("Content-Length"));
      while (buf_.size() < size) {
        if (!Fill()) return std::nullopt;
      }
      r.body = buf_.substr(0, size);
      buf_.erase(0, size);
      return r;
    }
    while (Fill()) {
    }
    r.body = std::move(buf_);
    buf_.clear();
    return r;
  }

  // Whether the server ends the connection (end of stream or reset) before
  // `within` passes; any bytes that arrive meanwhile are kept.
  bool ClosedWithin(base::Duration within) {
    deadline_ = base::Clock::now() + within;
    while (true) {
      stream_->SetReadDeadline(deadline_);
      char chunk[4096];
      auto n = stream_->Read(chunk, sizeof chunk);
      if (!n) return !n.error().Is(net::ErrIOTimeout);
      if (*n == 0) return true;
      buf_.append(chunk, *n);
    }
  }

  // A connection from another address of the loopback range (127.0.0.2):
  // another client to the server.
  static std::unique_ptr<Client> DialFrom(const std::string& source, const std::string& address) {
    size_t colon = address.rfind(':');
    int fd = peers::ConnectFrom(source, address.substr(0, colon), std::stoi(address.substr(colon + 1)));
    if (fd < 0) {
      ADD_FAILURE() << "connect from " << source << ": " << std::strerror(errno);
      return nullptr;
    }
    auto c = std::make_unique<Client>();
    c->stream_ = net::NewFdStream(fd);
    return c;
  }

  const std::string& pending() const { return buf_; }
  net::Stream& stream() { return *stream_; }

 private:
  bool Fill() {
    stream_->SetReadDeadline(deadline_);
    char chunk[65536];
    auto n = stream_->Read(chunk, sizeof chunk);
    if (!n || *n == 0) return false;
    buf_.append(chunk, *n);
    return true;
  }

  std::unique_ptr<net::Stream> stream_;
  std::string buf_;
  base::TimePoint deadline_;
};

// A one-shot signal between a handler and the test.
class Latch {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool WaitFor(base::Duration d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return open_; });
  }
  bool IsOpen() {
    std::lock_guard lock(mu_);
    return open_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Polls `cond` until it holds or `within` passes.
template <class Cond>
bool WaitUntil(Cond cond, base::Duration within) {
  auto deadline = base::Clock::now() + within;
  while (!cond()) {
    if (base::Clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

const char* kPath = "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";

// A client program, or the test ended by the skip rule when it is missing.
#define REQUIRE_PROGRAM(var, name) \
  ZV_REQUIRE_PROGRAM(name);        \
  const std::string var = ::zivudez::peers::FindProgram(name)

process::Outcome RunProgram(const std::string& path, std::vector<std::string> argv, std::string input = "") {
  process::Spec spec;
  spec.path = path;
  spec.argv = std::move(argv);
  spec.env = {std::string("PATH=") + kPath, "HOME=/tmp", "LC_ALL=C"};
  spec.stdin_bytes = std::move(input);
  spec.stdout_cap = 1 << 20;
  spec.stderr_cap = 1 << 16;
  // The test's own time limit bounds a client that hangs.
  auto outcome = process::Run(base::Background(), spec);
  EXPECT_TRUE(outcome) << outcome.error().message();
  return outcome ? *outcome : process::Outcome{};
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/http-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A self-signed certificate for 127.0.0.1 in `dir` (cert.pem, key.pem) and
// the server configuration made from it; null on failure.
std::shared_ptr<const net::TLSServerConfig> MakeTLS(const std::string& openssl, const TempDir& dir) {
  auto made = RunProgram(openssl, {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                   "ec_paramgen_curve:P-256", "-nodes", "-days", "1", "-subj", "/CN=localhost",
                                   "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout",
                                   dir.File("key.pem"), "-out", dir.File("cert.pem")});
  EXPECT_TRUE(made.Success()) << made.captured_stderr;
  auto tls = net::TLSServerConfig::Load(dir.File("cert.pem"), dir.File("key.pem"));
  EXPECT_TRUE(tls) << tls.error().message();
  return tls ? *tls : nullptr;
}

// Threads of this process.
size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

std::string Echo(Request& req) {
  std::string out;
  out += "method=" + req.method + "\n";
  out += "target=" + req.target + "\n";
  out += "path=" + req.path + "\n";
  out += "raw_path=" + req.raw_path + "\n";
  out += "raw_query=" + req.raw_query + "\n";
  out += "a=";
  for (const auto& [k, v] : req.query().items())
    if (k == "a") out += v + ",";
  out += "\nb=" + req.query().Get("b") + "\n";
  out += "multi=";
  for (const auto& v : req.header.Values("x-multi")) out += v + "|";
  out += "\nhost=" + req.host + "\n";
  out += "remote=" + req.remote_address + "\n";
  out += std::string("tls=") + (req.tls ? "true" : "false") + "\n";
  return out;
}

TEST(Server, HandsTheRequestToTheHandler) {
  Serving s(FastSettings([](Request& req, ResponseWriter& w) { (void)w.Write(Echo(req)); }));
  EXPECT_NE(s.address(), "127.0.0.1:0");  // the chosen port is reported
  auto c = Client::Dial(s.address());
  ASSERT_TRUE(c->Send("GET /p%20q/r?a=1&b=x+y&a=2 HTTP/1.1\r\nHost: example.test:81\r\n"
                      "X-Multi: one\r\nx-multi: two\r\n\r\n"));
  auto r = c->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  std::string want = "method=GET\ntarget=/p%20q/r?a=1&b=x+y&a=2\npath=/p q/r\nraw_path=/p%20q/r\n"
                     "raw_query=a=1&b=x+y&a=2\na=1,2,\nb=x y\nmulti=one|two|\nhost=example.test:81\n";
  EXPECT_EQ(r->body.substr(0, want.size()), want);
  std::string local_port = s.address().substr(s.address().rfind(':'));
  EXPECT_NE(r->body.find("remote=127.0.0.1:"), std::string::npos) << r->body;
  EXPECT_NE(r->body.find("tls=false"), std::string::npos);

  // An absolute target names the host itself; any method token is served.
  r = c->RoundTrip("PROPFIND http://other.test/x HTTP/1.1\r\nHost: ignored.test\r\nDepth: 1\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find("method=PROPFIND\n"), std::string::npos);
  EXPECT_NE(r->body.find("path=/x\n"), std::string::npos);
  EXPECT_NE(r->body.find("host=other.test\n"), std::string::npos);

  auto v6 = ListenTCP("[::1]:0");
  if (!v6) ZV_CANNOT_RUN("no IPv6 loopback: " + v6.error().message());
  Serving s6(FastSettings([](Request& req, ResponseWriter& w) { (void)w.Write(req.remote_address); }),
             std::move(*v6));
  auto c6 = Client::Dial(s6.address());
  r = c6->RoundTrip("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->body.starts_with("[::1]:")) << r->body;
}

TEST(Server, FramesResponsesAndKeepsConnectionsAlive) {
  Router router;
  ASSERT_TRUE(router.Handle("GET /small", [](Request&, ResponseWriter& w) {
    w.header().Set("Content-Type", "text/plain");
    (void)w.Write("hello");
  }));
  ASSERT_TRUE(router.Handle("GET /large", [](Request&, ResponseWriter& w) {
    for (int i = 0; i < 100; ++i) (void)w.Write(std::string(100, static_cast<char>('a' + i % 26)));
  }));
  ASSERT_TRUE(router.Handle("GET /declared", [](Request&, ResponseWriter& w) {
    w.header().Set("Content-Length", "10");
    (void)w.Write("0123456789");
  }));
  ASSERT_TRUE(router.Handle("DELETE /gone", [](Request&, ResponseWriter& w) { w.WriteHeader(204); }));
  ASSERT_TRUE(router.Handle("GET /throws", [](Request&, ResponseWriter& w) {
    w.header().Set("X-Half", "done");
    throw std::runtime_error("handler bug");
  }));
  Serving s(FastSettings(router.AsHandler()));
  auto c = Client::Dial(s.address());

  auto r = c->RoundTrip("GET /small HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
  EXPECT_EQ(r->header.Get("Content-Length"), "5");
  EXPECT_FALSE(r->header.Get("Date").empty());

  r = c->RoundTrip("GET /large HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.Get("Transfer-Encoding"), "chunked");
  EXPECT_EQ(r->body.size(), 10000u);
  EXPECT_EQ(r->body.substr(100, 3), "bbb");

  // HEAD: the GET route's headers, no body (the next answer would be
  // garbled if one were sent).
  r = c->RoundTrip("HEAD /small HTTP/1.1\r\nHost: x\r\n\r\n", true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header.Get("Content-Length"), "5");
  r = c->RoundTrip("HEAD /large HTTP/1.1\r\nHost: x\r\n\r\n", true);
  ASSERT_TRUE(r);

  // Two requests in one write are answered in order.
  r = c->RoundTrip("GET /declared HTTP/1.1\r\nHost: x\r\n\r\nDELETE /gone HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "0123456789");
  r = c->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  EXPECT_FALSE(r->header.Has("Content-Length"));
  EXPECT_EQ(c->pending(), "");

  // A handler that throws: 500 without its headers, then the connection ends.
  r = c->RoundTrip("GET /throws HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_FALSE(r->header.Has("X-Half"));
  EXPECT_EQ(r->header.Get("Connection"), "close");
  EXPECT_TRUE(c->ClosedWithin(kPatience));

  // HTTP/1.0 without keep-alive: the answer ends the connection.
  c = Client::Dial(s.address());
  r = c->RoundTrip("GET /large HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.size(), 10000u);
  EXPECT_EQ(r->header.Get("Connection"), "close");
  EXPECT_TRUE(c->ClosedWithin(kPatience));

  REQUIRE_PROGRAM(curl, "curl");
  auto out = RunProgram(curl, {"curl", "-sS", "http://" + s.address() + "/large"});
  EXPECT_TRUE(out.Success()) << out.captured_stderr;
  EXPECT_EQ(out.captured_stdout.size(), 10000u);
}

// The header goes out as it stood when the status was set; the framing
// fields are the server's, whatever case or values the handler gave them.
TEST(Server, SendsTheHeaderTakenWithTheStatusAndFramesTheAnswerItself) {
  Router router;
  ASSERT_TRUE(router.Handle("GET /framing", [](Request&, ResponseWriter& w) {
    Header& h = w.header();
    h.Set("transfer-encoding", "gzip");
    h.Add("connection", "close");
    h.Set("content-length", "3");
    h.Set("Date", "Mon, 01 Jan 2024 00:00:00 GMT");
    h.Set("X-Lines", " a\r\nInjected: yes ");
    h.Set("Bad Name", "x");
    w.WriteHeader(201);
    h.Set("X-Late", "1");  // after the status: does not count
    // What the handler asks for now is the header it set, and changes to
    // it do not count either.
    EXPECT_EQ(w.header().Get("Content-Length"), "3");
    EXPECT_EQ(w.header().Get("Connection"), "close");
    w.header().Set("X-Later", "1");
    (void)w.Write("abc");
  }));
  ASSERT_TRUE(router.Handle("GET /streamed", [](Request&, ResponseWriter& w) {
    w.header().Set("Transfer-Encoding", "gzip");
    w.header().Set("Connection", "keep-alive, Upgrade");
    (void)w.Write(std::string(5000, 'x'));
  }));
  Serving s(FastSettings(router.AsHandler()));

  auto c = Client::Dial(s.address());
  auto r = c->RoundTrip("GET /framing HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "abc");
  EXPECT_EQ(r->header.Values("Content-Length"), std::vector<std::string>{"3"});
  EXPECT_EQ(r->header.Values("Connection"), std::vector<std::string>{"close"});
  EXPECT_FALSE(r->header.Has("Transfer-Encoding"));
  EXPECT_EQ(r->header.Values("Date"), std::vector<std::string>{"Mon, 01 Jan 2024 00:00:00 GMT"});
  EXPECT_EQ(r->header.Get("X-Lines"), "a  Injected: yes");
  for (const char* name : {"Injected", "Bad Name", "X-Late", "X-Later"}) EXPECT_FALSE(r->header.Has(name)) << name;
  EXPECT_TRUE(c->ClosedWithin(kPatience));  // the handler's "Connection: close" holds

  // A body without a length: our chunked coding in place of the handler's
  // coding, and the connection kept.
  c = Client::Dial(s.address());
  r = c->RoundTrip("GET /streamed HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.Values("Transfer-Encoding"), std::vector<std::string>{"chunked"});
  EXPECT_FALSE(r->header.Has("Connection"));
  EXPECT_EQ(r->body, std::string(5000, 'x'));
  r = c->RoundTrip("GET /framing HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "abc");
}

// The chunks of a chunked body (no trailer) put together; nullopt when the
// framing is broken or does not end.
std::optional<std::string> Dechunk(std::string_view framed) {
  std::string body;
  while (true) {
    size_t eol = framed.find("\r\n");
    if (eol == std::string_view::npos) return std::nullopt;
    size_t n = std::stoul(std::string(framed.substr(0, eol)), nullptr, 16);
    framed.remove_prefix(eol + 2);
    if (n == 0) return framed == "\r\n" ? std::optional(body) : std::nullopt;
    if (framed.size() < n + 2 || framed.substr(n, 2) != "\r\n") return std::nullopt;
    body.append(framed.substr(0, n));
    framed.remove_prefix(n + 2);
  }
}

// A chunked answer's head goes out with its first chunk and its
// terminator in the same send as its last chunk, however the handler cut
// its writes (a first write of 70,000 bytes as well), and a Flush sends
// everything written so far.
TEST(Server, SendsTheLastChunkWithTheTerminator) {
  struct Case {
    std::vector<size_t> writes;
    bool flush_each = false;
  };
  for (const Case& c : {Case{{5000}}, Case{{10, 3000, 3000}}, Case{{70000}}, Case{{30000, 30000, 30000}},
                        Case{{4096, 1, 4096}}, Case{{9000, 9000}, true}}) {
    std::string label = "writes";
    for (size_t n : c.writes) label += " " + std::to_string(n);
    std::string expected;
    const std::string request = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    net::BytesStream stream(request, request.size());
    std::vector<std::string> sends;
    stream.writes = &sends;
    auto settings = FastSettings([&](Request&, ResponseWriter& w) {
      char fill = 'a';
      for (size_t n : c.writes) {
        std::string piece(n, fill++);
        expected += piece;
        ASSERT_TRUE(w.Write(piece));
        if (c.flush_each) {
          ASSERT_TRUE(w.Flush());
          std::string sent;
          for (const auto& wr : sends) sent += wr;
          size_t at = sent.find("\r\n\r\n");
          ASSERT_NE(at, std::string::npos);
          std::string framed = sent.substr(at + 4) + "0\r\n\r\n";
          EXPECT_EQ(Dechunk(framed), expected) << label << ": flushed";
        }
      }
    });
    internal::ServeStream(settings, stream);
    ASSERT_FALSE(sends.empty()) << label;
    std::string sent;
    for (const auto& wr : sends) sent += wr;
    size_t at = sent.find("\r\n\r\n");
    ASSERT_NE(at, std::string::npos) << label;
    EXPECT_NE(sent.substr(0, at).find("Transfer-Encoding: chunked"), std::string::npos) << label;
    EXPECT_EQ(Dechunk(std::string_view(sent).substr(at + 4)), expected) << label;
    // The head leaves with the body's first bytes, not in a send of its own.
    EXPECT_GT(sends.front().size(), sends.front().find("\r\n\r\n") + 4) << label << ": the head went alone";
    if (c.flush_each) continue;  // everything went out with the flushes
    const std::string& last = sends.back();
    EXPECT_TRUE(last.ends_with("\r\n0\r\n\r\n") && last.size() > 7) << label << ": last send " << last.size()
                                                                        << " bytes";
  }
}

TEST(Server, AnswersProtocolErrorsWithoutCallingTheHandler) {
  std::atomic<int> calls{0};
  Serving s(FastSettings([&](Request&, ResponseWriter& w) {
    ++calls;
    (void)w.Write("ok");
  }));
  struct Case {
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n\r\n", 400},  // no Host
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", 400},
      {"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"GET relative HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"GET * HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello", 400},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
      {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: x\r\nExpect: tea\r\n\r\n", 417},
      {"GET / HTTP/2.0\r\nHost: x\r\n\r\n", 505},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    auto client = Client::Dial(s.address());
    auto r = client->RoundTrip(c.request);
    ASSERT_TRUE(r) << c.request;
    EXPECT_EQ(r->status, c.status) << c.request;
    EXPECT_EQ(r->header.Get("Connection"), "close") << c.request;
    EXPECT_TRUE(client->ClosedWithin(kPatience)) << c.request;
  }
  EXPECT_EQ(calls.load(), 0);

  // Headers just under the limit pass; OPTIONS * is the server's own.
  auto client = Client::Dial(s.address());
  auto r = client->RoundTrip("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(7900, 'a') + "\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  r = client->RoundTrip("OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header.Get("Content-Length"), "0");
  EXPECT_EQ(calls.load(), 1);
}

// Fields too long for Beast's field store, well inside the daemon's header
// limit: in the head (name or value) and in a chunked body's trailer, read
// by the handler or left for the server to drain.
TEST(Server, AnswersFieldsTooLongForTheParserWith431) {
  Router router;
  ASSERT_TRUE(router.Handle("POST /read", [](Request& req, ResponseWriter& w) {
    auto body = ReadAll(req.body(), 1 << 20);
    if (!body) return Error(w, body.error().message(), 400);
    (void)w.Write("read");
  }));
  ASSERT_TRUE(router.Handle("POST /ignore", [](Request&, ResponseWriter& w) { Error(w, "not found", 404); }));
  auto settings = FastSettings(router.AsHandler());
  settings.max_header_bytes = 262144;
  Serving s(std::move(settings));
  const std::string big(65534, 'n');
  const std::string just_fits(65533, 'n');
  auto chunked = [](const std::string& path, const std::string& trailer) {
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n" + trailer +
           "\r\n\r\n";
  };
  struct Case {
    std::string request;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n" + big + ": v\r\n\r\n", 431, ""},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n", 431, ""},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "0\r\n\r\n", 431, ""},
      {chunked("/ignore", "X-Trailer: " + big), 431, ""},
      {chunked("/ignore", big + ": v"), 431, ""},
      {chunked("/read", "X-Trailer: " + big), 400, "http: request trailer fields too large\n"},
  };
  for (const auto& c : cases) {
    auto client = Client::Dial(s.address());
    auto r = client->RoundTrip(c.request);
    ASSERT_TRUE(r) << c.request.substr(0, 60);
    EXPECT_EQ(r->status, c.status) << c.request.substr(0, 60);
    if (!c.body.empty()) {
      EXPECT_EQ(r->body, c.body);
    }
    EXPECT_EQ(r->header.Get("Connection"), "close");
    EXPECT_TRUE(client->ClosedWithin(kPatience));
  }
  // One byte less fits, in the head and in the trailer; the server lives.
  auto client = Client::Dial(s.address());
  auto r = client->RoundTrip("POST /read HTTP/1.1\r\nHost: x\r\nX-Big: " + just_fits + "\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  r = client->RoundTrip(chunked("/read", "X-Trailer: " + just_fits));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "read");
}

TEST(Server, CutsAClientThatSendsItsHeadersSlowly) {
  REQUIRE_PROGRAM(python, "python3");
  auto settings = FastSettings([](Request&, ResponseWriter& w) { (void)w.Write("ok"); });
  settings.read_header_timeout = 500ms;
  Serving s(std::move(settings));
  // Sends one header line every 50 ms; reports when the server let go and
  // how many answer bytes it saw.
  const char* script = R"(
import socket, sys, time
host, port = sys.argv[1].rsplit(':', 1)
s = socket.create_connection((host, int(port)))
start = time.monotonic()
s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n")
s.settimeout(0.05)
got = b""
while time.monotonic() - start < 60:
    try:
        s.sendall(b"X-Slow: y\r\n")
        chunk = s.recv(4096)
        if not chunk:
            break
        got += chunk
    except socket.timeout:
        pass
    except OSError:
        break
print("%.3f %d" % (time.monotonic() - start, len(got)))
)";
  auto out = RunProgram(python, {"python3", "-c", script, s.address()});
  ASSERT_TRUE(out.Success()) << out.captured_stderr;
  double elapsed = std::stod(out.captured_stdout);
  EXPECT_GE(elapsed, 0.45) << out.captured_stdout;
  EXPECT_LT(elapsed, 30.0) << "never cut: " << out.captured_stdout;
  EXPECT_NE(out.captured_stdout.find(" 0"), std::string::npos) << "no answer expected: " << out.captured_stdout;
}

TEST(Server, ClosesAnIdleKeepAliveConnection) {
  auto settings = FastSettings([](Request&, ResponseWriter& w) { (void)w.Write("ok"); });
  settings.idle_timeout = 300ms;
  Serving s(std::move(settings));
  auto c = Client::Dial(s.address());
  // The server's idle time begins once it has answered, which is after the
  // request was sent and may be well before the client reads the answer.
  auto sent = base::Clock::now();
  ASSERT_TRUE(c->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(c->Read());
  EXPECT_TRUE(c->ClosedWithin(kPatience));
  EXPECT_GE(base::Clock::now() - sent, 250ms);
  EXPECT_EQ(c->pending(), "");
}

// What a handler saw of a streamed body.
std::string DescribeBody(Request& req, size_t max) {
  std::string data;
  size_t reads = 0, largest = 0;
  std::vector<char> buf(max);
  while (true) {
    auto n = req.body().Read(buf.data(), buf.size());
    if (!n) return "error: " + n.error().message();
    if (*n == 0) break;
    ++reads;
    largest = std::max(largest, *n);
    data.append(buf.data(), *n);
  }
  auto declared = req.body().Length();
  return "size=" + std::to_string(data.size()) + " sha256=" + base::SHA256Hex(data) +
         " declared=" + (declared ? std::to_string(*declared) : "none") + " reads>1=" + (reads > 1 ? "yes" : "no") +
         " largest<=max=" + (largest <= max ? "yes" : "no");
}

TEST(Server, StreamsAnUploadToTheHandler) {
  REQUIRE_PROGRAM(curl, "curl");
  Serving s(FastSettings([](Request& req, ResponseWriter& w) { (void)w.Write(DescribeBody(req, 256 << 10)); }));
  TempDir dir;
  auto data = base::RandomBytes(5 << 20);
  ASSERT_TRUE(data);
  {
    std::ofstream f(dir.File("upload.bin"), std::ios::binary);
    f << *data;
  }
  const std::string sum = "size=" + std::to_string(5 << 20) + " sha256=" + base::SHA256Hex(*data);
  struct Case {
    std::vector<std::string> headers;
    std::string declared;
  };
  for (const Case& c : {Case{{"-H", "Transfer-Encoding: chunked"}, "none"},
                        Case{{}, std::to_string(5 << 20)}}) {
    std::vector<std::string> args = {"curl", "-sS", "-T", dir.File("upload.bin")};
    args.insert(args.end(), c.headers.begin(), c.headers.end());
    args.push_back("http://" + s.address() + "/upload");
    auto out = RunProgram(curl, args);
    ASSERT_TRUE(out.Success()) << out.captured_stderr;
    EXPECT_EQ(out.captured_stdout, sum + " declared=" + c.declared + " reads>1=yes largest<=max=yes");
  }

  // A declared body read partly from what came with the head and partly
  // straight from the socket ends at its last byte: the request sent in
  // the same write after it is the next one served.
  Router router;
  ASSERT_TRUE(router.Handle("POST /upload", [](Request& req, ResponseWriter& w) {
    (void)w.Write(DescribeBody(req, 100000));
  }));
  ASSERT_TRUE(router.Handle("GET /next", [](Request&, ResponseWriter& w) { (void)w.Write("next"); }));
  Serving pipelined(FastSettings(router.AsHandler()));
  auto client = Client::Dial(pipelined.address());
  std::string body = data->substr(0, 300000);
  auto r = client->RoundTrip("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 300000\r\n\r\n" + body +
                             "GET /next HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "size=300000 sha256=" + base::SHA256Hex(body) + " declared=300000 reads>1=yes largest<=max=yes");
  r = client->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "next");
}

TEST(Server, AnswersContinueOnTheFirstReadOnly) {
  Router router;
  ASSERT_TRUE(router.Handle("POST /read", [](Request& req, ResponseWriter& w) {
    auto body = ReadAll(req.body(), 100);
    (void)w.Write(body ? *body : body.error().message());
  }));
  ASSERT_TRUE(router.Handle("POST /ignore", [](Request&, ResponseWriter& w) { Error(w, "refused", 413); }));
  Serving s(FastSettings(router.AsHandler()));

  auto c = Client::Dial(s.address());
  auto r = c->RoundTrip("POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 100);
  r = c->RoundTrip("hello");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello");

  // A handler that answers without reading: no 100, and the connection
  // closes, since the client never sent its body.
  r = c->RoundTrip("POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->body, "refused\n");
  EXPECT_EQ(r->header.Get("Connection"), "close");
  EXPECT_TRUE(c->ClosedWithin(kPatience));
}

// A body the handler did not read: what has come of it is dropped to keep
// the connection; a rest still on its way is read and dropped after the
// answer, which closes the connection, so a client that writes its whole
// body before it reads gets the answer rather than a reset.
TEST(Server, DropsTheUnreadRestOfABodyAfterTheAnswer) {
  Serving s(FastSettings([](Request&, ResponseWriter& w) { (void)w.Write("ignored"); }));
  auto c = Client::Dial(s.address());
  auto r = c->RoundTrip("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'x'));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->header.Has("Connection"));
  r = c->RoundTrip("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->header.Has("Connection"));

  r = c->RoundTrip("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\n" + std::string(1000, 'x'));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ignored");
  EXPECT_EQ(r->header.Get("Connection"), "close");
  // The rest, far more than any socket holds, is taken; then the close.
  EXPECT_TRUE(c->Send(std::string(10000000 - 1000, 'x')));
  EXPECT_TRUE(c->ClosedWithin(kPatience));

  // More than the largest document is not waited for.
  c = Client::Dial(s.address());
  r = c->RoundTrip("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 104857601\r\n\r\nxyz");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.Get("Connection"), "close");
  EXPECT_TRUE(c->ClosedWithin(kPatience));
}

// Python's http.client sends the whole body before it reads: a 20 MB
// upload refused at once still reaches it as the answer, over TLS too.
TEST(Server, AnEarlyRefusalReachesAClientThatSendsItsWholeBodyFirst) {
  REQUIRE_PROGRAM(python, "python3");
  REQUIRE_PROGRAM(openssl, "openssl");
  TempDir dir;
  auto settings = FastSettings([](Request&, ResponseWriter& w) { Error(w, "document could not be accepted", 400); });
  settings.read_timeout = 60s;
  Serving plain(settings);
  settings.tls = MakeTLS(openssl, dir);
  ASSERT_TRUE(settings.tls);
  Serving secure(settings);
  const char* script = R"(
import http.client, ssl, sys
host, port = sys.argv[1].rsplit(':', 1)
if sys.argv[2] == 'tls':
    ctx = ssl.create_default_context(cafile=sys.argv[3])
    c = http.client.HTTPSConnection(host, int(port), context=ctx, timeout=60)
else:
    c = http.client.HTTPConnection(host, int(port), timeout=60)
c.request('POST', '/api/jobs', body=b'%' * (20 * 1000 * 1000), headers={'Content-Type': 'application/pdf'})
r = c.getresponse()
print(r.status, r.read().decode(), end='')
)";
  for (bool tls : {false, true}) {
    auto out = RunProgram(python, {"python3", "-c", script, tls ? secure.address() : plain.address(),
                                   tls ? "tls" : "plain", dir.File("cert.pem")});
    EXPECT_TRUE(out.Success()) << out.captured_stderr;
    EXPECT_EQ(out.captured_stdout, "400 document could not be accepted\n") << (tls ? "tls" : "plain");
  }
}

// Bodies checked against the limit of the route they are for, before any
// handler runs: one declared (or, chunked, found) longer is refused with
// the route's text, one within a small limit is read whole first.
TEST(Server, RefusesABodyOverItsRoutesLimitBeforeTheHandler) {
  std::atomic<int> calls{0};
  Router router;
  auto echo = [&](Request& req, ResponseWriter& w) {
    ++calls;
    auto body = ReadAll(req.body(), 1 << 20);
    (void)w.Write(body ? "size=" + std::to_string(body->size()) : body.error().message());
  };
  ASSERT_TRUE(router.Handle("POST /small", echo, BodyLimit{100, "small body too large"}));
  ASSERT_TRUE(router.Handle("PUT /big", echo, BodyLimit{1 << 20, "document exceeds size limit"}));
  ASSERT_TRUE(router.Handle("GET /plain", echo));
  auto settings = FastSettings(router.AsHandler());
  settings.body_limits = router.AsBodyLimits();
  settings.own_answer_header.Set("X-Own", "yes");
  Serving s(std::move(settings));

  auto chunked = [](size_t n) {
    std::string out = "Transfer-Encoding: chunked\r\n\r\n";
    for (size_t i = 0; i < n; i += 10) out += "a\r\n" + std::string(10, 'c') + "\r\n";
    return out + "0\r\n\r\n";
  };
  struct Case {
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      {"POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 1099511627776\r\n\r\n", 413, "small body too large\n"},
      {"GET /plain HTTP/1.1\r\nHost: x\r\nContent-Length: 16385\r\n\r\n", 413, "request body too large\n"},
      {"GET /missing HTTP/1.1\r\nHost: x\r\nContent-Length: 16385\r\n\r\n", 413, "request body too large\n"},
      {"PUT /big HTTP/1.1\r\nHost: x\r\nContent-Length: 1048577\r\nExpect: 100-continue\r\n\r\n", 413,
       "document exceeds size limit\n"},
      {"POST /small HTTP/1.1\r\nHost: x\r\n" + chunked(110), 413, "small body too large\n"},
      {"POST /small HTTP/1.1\r\nHost: x\r\n" + chunked(100), 200, "size=100"},
      {"POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'b'), 200, "size=100"},
      {"POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n", 100, ""},
      {"PUT /big HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n" + std::string(1 << 20, 'b'), 200,
       "size=1048576"},
      {"POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400, ""},
  };
  for (const Case& c : cases) {
    std::string label = c.request.substr(0, c.request.find("\r\n\r\n"));
    int before = calls.load();
    auto client = Client::Dial(s.address());
    auto r = client->RoundTrip(c.request);
    ASSERT_TRUE(r) << label;
    EXPECT_EQ(r->status, c.status) << label;
    if (c.status == 100) {
      // Continue comes before the body, which is read before the handler.
      r = client->RoundTrip("hello");
      ASSERT_TRUE(r) << label;
      EXPECT_EQ(r->body, "size=5") << label;
      continue;
    }
    if (c.status == 200) {
      EXPECT_EQ(r->body, c.body) << label;
      EXPECT_EQ(calls.load(), before + 1) << label;
      // The connection carries the next request.
      r = client->RoundTrip("GET /plain HTTP/1.1\r\nHost: x\r\n\r\n");
      ASSERT_TRUE(r) << label;
      EXPECT_EQ(r->body, "size=0") << label;
      continue;
    }
    if (!c.body.empty()) {
      EXPECT_EQ(r->body, c.body) << label;
    }
    EXPECT_EQ(r->header.Get("Connection"), "close") << label;
    EXPECT_EQ(r->header.Get("X-Own"), "yes") << label;
    EXPECT_EQ(calls.load(), before) << label << ": the handler ran";
  }
}

// Connections whose bodies for small routes come slowly, or not at all,
// wait on the loop: with both handler threads' worth of them and more, a
// fresh request is served at once, and a slow body once whole reaches its
// handler.
TEST(Server, SlowBodiesOfSmallRoutesHoldNoHandlerThread) {
  std::atomic<int> calls{0};
  Router router;
  ASSERT_TRUE(router.Handle("POST /small", [&](Request& req, ResponseWriter& w) {
    ++calls;
    auto body = ReadAll(req.body(), 1000);
    (void)w.Write(body ? *body : body.error().message());
  }));
  auto settings = FastSettings(router.AsHandler());
  settings.body_limits = router.AsBodyLimits();
  settings.handler_threads = 2;
  settings.read_timeout = 30s;
  Serving s(std::move(settings));
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 20; ++i) {
    auto c = Client::Dial(s.address());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send("POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nhello"));
    slow.push_back(std::move(c));
  }
  ASSERT_TRUE(WaitUntil([&] { return s.server().ActiveConnections() == 20; }, kPatience));
  for (int i = 0; i < 3; ++i) {
    auto fresh = Client::Dial(s.address());
    auto r = fresh->RoundTrip("POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nok");
    ASSERT_TRUE(r) << "fresh request " << i;
    EXPECT_EQ(r->body, "ok");
  }
  EXPECT_EQ(calls.load(), 3);
  auto r = slow[7]->RoundTrip("world");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "helloworld");
}

// Bodies of large routes come whole to their handlers: the loop receives
// them at the client's pace, past memory into an unnamed file, while the
// one handler thread serves others, and the handler reads every byte of
// them, declared or chunked.
TEST(Server, LargeBodiesAreReceivedOnTheLoopBeforeTheirHandler) {
  TempDir dir;
  std::atomic<int> calls{0};
  Router router;
  ASSERT_TRUE(router.Handle("POST /upload", [&](Request& req, ResponseWriter& w) {
    ++calls;
    auto body = ReadAll(req.body(), 8 << 20);
    (void)w.Write(body ? std::to_string(body->size()) + " " + std::to_string(std::hash<std::string>{}(*body))
                       : body.error().message());
  }, BodyLimit{8 << 20, "too large"}));
  auto settings = FastSettings(router.AsHandler());
  settings.body_limits = router.AsBodyLimits();
  settings.body_dir = dir.path();
  settings.handler_threads = 1;
  Serving s(std::move(settings));

  std::string body(3 << 20, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 4096);
  const std::string expected = std::to_string(body.size()) + " " + std::to_string(std::hash<std::string>{}(body));
  std::string chunked;
  for (size_t at = 0; at < body.size(); at += 100000) {
    std::string piece = body.substr(at, 100000);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    chunked += size + piece + "\r\n";
  }
  chunked += "0\r\n\r\n";
  struct Case {
    const char* label;
    std::string head, sent;
  } cases[] = {
      {"declared", "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n",
       body},
      {"chunked", "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", chunked},
  };
  for (const Case& c : cases) {
    int before = calls.load();
    auto slow = Client::Dial(s.address());
    ASSERT_TRUE(slow->Send(c.head + c.sent.substr(0, 1 << 20))) << c.label;
    // The first MiB is in (a fresh request behind it on the same loop
    // proves it), yet no handler runs and the one thread serves others.
    auto fresh = Client::Dial(s.address());
    auto r = fresh->RoundTrip("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nok");
    ASSERT_TRUE(r) << c.label;
    EXPECT_EQ(r->body, "2 " + std::to_string(std::hash<std::string>{}("ok"))) << c.label;
    EXPECT_EQ(calls.load(), before + 1) << c.label;
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << c.label << ": the file has a name";
    r = slow->RoundTrip(c.sent.substr(1 << 20));
    ASSERT_TRUE(r) << c.label;
    EXPECT_EQ(r->body, expected) << c.label;
  }
}

// What the socket does not take of an answer is sent by the loop after the
// handler has returned, over plain TCP and TLS: a client that does not read
// holds no thread, and gets every byte once it reads, with the connection
// kept for its next request.
TEST(Server, AnswersTheClientDoesNotReadAreSentByTheLoop) {
  REQUIRE_PROGRAM(openssl, "openssl");
  TempDir dir;
  auto tls = MakeTLS(openssl, dir);
  ASSERT_TRUE(tls);
  std::string big(16 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13 + i / 65536);
  for (bool over_tls : {false, true}) {
    const char* label = over_tls ? "tls" : "plain";
    Latch returned;
    Router router;
    ASSERT_TRUE(router.Handle("GET /big", [&](Request&, ResponseWriter& w) {
      w.header().Set("Content-Length", std::to_string(big.size()));
      for (size_t at = 0; at < big.size(); at += 100000) {
        if (!w.Write(std::string_view(big).substr(at, 100000))) break;
      }
      returned.Open();
    }));
    ASSERT_TRUE(router.Handle("GET /small", [](Request&, ResponseWriter& w) { (void)w.Write("small"); }));
    auto settings = FastSettings(router.AsHandler());
    settings.handler_threads = 1;
    settings.body_dir = dir.path();
    if (over_tls) settings.tls = tls;
    Serving s(std::move(settings));
    auto dial = [&] { return over_tls ? Client::DialTLS(s.address(), dir.File("cert.pem")) : Client::Dial(s.address()); };
    auto deaf = dial();
    ASSERT_TRUE(deaf);
    ASSERT_TRUE(deaf->Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(returned.WaitFor(kPatience)) << label << ": the handler waits on the client";
    auto fresh = dial();
    ASSERT_TRUE(fresh);
    auto r = fresh->RoundTrip("GET /small HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(r) << label;
    EXPECT_EQ(r->body, "small") << label;
    r = deaf->Read();
    ASSERT_TRUE(r) << label;
    EXPECT_TRUE(r->body == big) << label << ": " << r->body.size() << " bytes";
    r = deaf->RoundTrip("GET /small HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(r) << label << ": the connection did not carry the next request";
    EXPECT_EQ(r->body, "small") << label;
  }
}

// A graceful shutdown lets an answer the loop is still sending finish:
// the client that reads late gets all of it, and then the shutdown ends.
TEST(Server, GracefulShutdownLetsTheLoopFinishAnAnswer) {
  TempDir dir;
  const std::string big(48 << 20, 'b');  // more than the sockets hold
  Latch returned;
  auto settings = FastSettings([&](Request&, ResponseWriter& w) {
    w.header().Set("Content-Length", std::to_string(big.size()));
    (void)w.Write(big);
    returned.Open();
  });
  settings.body_dir = dir.path();
  Serving s(std::move(settings));
  auto c = Client::Dial(s.address());
  ASSERT_TRUE(c->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(returned.WaitFor(kPatience));
  base::Status down;
  std::jthread shutdown([&] {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kPatience);
    down = s.server().Shutdown(ctx);
    cancel();
  });
  auto r = c->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.size(), big.size());
  EXPECT_TRUE(c->ClosedWithin(kPatience));
  shutdown.join();
  EXPECT_TRUE(down) << down.error().message();
}

// A route's screen looks at the start of a body on the loop: its answer
// goes out before the rest is sent, without the handler; a body it passes
// reaches the handler, the rest having the whole request's time; a start
// that does not come within the head's deadline closes the connection.
TEST(Server, AScreenAnswersFromTheStartOfABodyBeforeTheRestComes) {
  std::atomic<int> calls{0};
  Router router;
  BodyScreen screen = [](const Request& req, std::string_view start, bool whole) -> Screening {
    if (start.size() < 4 && !whole) return {4, std::nullopt};
    if (!start.starts_with("DENY")) return {};
    EarlyAnswer a;
    a.status = 403;
    a.header.Set("X-Why", "denied " + req.path);
    a.body = "no\n";
    return {0, std::move(a)};
  };
  ASSERT_TRUE(router.Handle("POST /screened", [&](Request& req, ResponseWriter& w) {
    ++calls;
    auto body = ReadAll(req.body(), 1 << 20);
    (void)w.Write(body ? std::to_string(body->size()) : body.error().message());
  }, BodyLimit{1 << 20, "too large", screen}));
  auto settings = FastSettings(router.AsHandler());
  settings.body_limits = router.AsBodyLimits();
  settings.read_header_timeout = 2s;
  settings.own_answer_header.Set("X-Own", "yes");
  Serving s(std::move(settings));
  const std::string head = "POST /screened HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\n\r\n";

  auto denied = Client::Dial(s.address());
  ASSERT_TRUE(denied->Send(head + "DE"));
  ASSERT_FALSE(denied->Read(false, 200ms)) << "answered before the screen had its four bytes";
  auto r = denied->RoundTrip("NY");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(r->body, "no\n");
  EXPECT_EQ(r->header.Get("X-Why"), "denied /screened");
  EXPECT_EQ(r->header.Get("X-Own"), "yes");
  EXPECT_EQ(r->header.Get("Connection"), "close");

  // Passed, then the rest after the head's deadline.
  auto passed = Client::Dial(s.address());
  ASSERT_TRUE(passed->Send(head + "PASS"));
  std::this_thread::sleep_for(2500ms);
  r = passed->RoundTrip(std::string(200000 - 4, 'x'));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "200000");

  auto stalled = Client::Dial(s.address());
  ASSERT_TRUE(stalled->Send(head + "PA"));
  EXPECT_TRUE(stalled->ClosedWithin(kPatience));
  EXPECT_EQ(stalled->pending(), "");
  EXPECT_EQ(calls.load(), 1);
}

// A keep-alive client's next request whose small body comes with its head
// is received, screened and served on the thread that answered the one
// before, without the loop: here the one loop is held up in another
// client's screen, and the busy client's requests still get their answers.
TEST(Server, ABodyThatComesWithItsHeadIsTakenWhereTheHeadWasRead) {
  Latch release;
  std::atomic<bool> loop_held{false};
  Router router;
  BodyScreen screen = [&](const Request&, std::string_view start, bool whole) -> Screening {
    if (!whole) return {start.size() + 1, std::nullopt};
    if (start == "hold") {
      loop_held = true;
      release.WaitFor(kPatience);
    }
    if (start != "deny") return {};
    EarlyAnswer a;
    a.status = 403;
    a.body = "no\n";
    return {0, std::move(a)};
  };
  ASSERT_TRUE(router.Handle("POST /screened", [&](Request& req, ResponseWriter& w) {
    auto body = ReadAll(req.body(), 1 << 20);
    (void)w.Write(body ? *body : body.error().message());
  }, BodyLimit{1 << 20, "too large", screen}));
  auto settings = FastSettings(router.AsHandler());
  settings.body_limits = router.AsBodyLimits();
  settings.event_loops = 1;
  settings.handler_threads = 4;
  settings.client_threads = 4;
  settings.keep_alive_wait = 2 * kPatience;  // the busy client keeps its thread
  Serving s(std::move(settings));
  auto post = [](std::string_view body) {
    return "POST /screened HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           std::string(body);
  };
  auto busy = Client::Dial(s.address());
  ASSERT_TRUE(busy);
  auto r = busy->RoundTrip(post("first"));  // through the loop, which hands it to a thread
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "first");

  auto holder = Client::Dial(s.address());
  ASSERT_TRUE(holder && holder->Send(post("hold")));
  ASSERT_TRUE(WaitUntil([&] { return loop_held.load(); }, kPatience));
  for (std::string_view body : {"second", "third"}) {
    ASSERT_TRUE(busy->Send(post(body)));
    r = busy->Read(false, 20s);
    bool answered = r.has_value();
    if (!answered) release.Open();  // the loop took it: let the test end
    ASSERT_TRUE(answered) << body << " waited for the loop";
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, body);
  }
  release.Open();
  r = holder->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hold");

  // A screen's answer given there goes out, and the connection closes.
  r = busy->RoundTrip(post("deny"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(r->body, "no\n");
  EXPECT_TRUE(busy->ClosedWithin(kPatience));
}

// One client address holds at most its share of the handler threads; its
// further requests wait for one of its own to end, while another client's
// request is served beside them.
TEST(Server, OneClientHoldsAtMostItsShareOfTheHandlerThreads) {
  Latch release;
  std::mutex mu;
  std::map<std::string, int> inside;  // by client host
  auto settings = FastSettings([&](Request& req, ResponseWriter& w) {
    std::string host = req.remote_address.substr(0, req.remote_address.rfind(':'));
    {
      std::lock_guard lock(mu);
      ++inside[host];
    }
    release.WaitFor(kPatience);
    (void)w.Write("served " + host);
  });
  settings.handler_threads = 8;  // a share of two
  settings.read_timeout = 30s;
  settings.write_timeout = 30s;
  Serving s(std::move(settings));
  auto count = [&](const std::string& host) {
    std::lock_guard lock(mu);
    return inside[host];
  };
  std::vector<std::unique_ptr<Client>> one;
  for (int i = 0; i < 5; ++i) {
    one.push_back(Client::DialFrom("127.0.0.1", s.address()));
    ASSERT_TRUE(one.back());
    ASSERT_TRUE(one.back()->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  auto other = Client::DialFrom("127.0.0.2", s.address());
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(WaitUntil([&] { return count("127.0.0.1") == 2 && count("127.0.0.2") == 1; }, kPatience));
  // Threads are free, yet the first client's other three wait.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(count("127.0.0.1"), 2);
  release.Open();
  for (auto& c : one) {
    auto r = c->Read(false, kPatience);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "served 127.0.0.1");
  }
  auto r = other->Read(false, kPatience);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "served 127.0.0.2");
  EXPECT_EQ(count("127.0.0.1"), 5);
}

// While a handler thread waits on a client, the client must keep up a
// minimum rate, reading the answer as sending the body; what the handler
// does between its reads does not count against the client.
TEST(Server, CutsAClientBelowTheMinimumRateWhileAThreadWaitsOnIt) {
  auto settings = FastSettings(nullptr);
  Router router;
  ASSERT_TRUE(router.Handle("POST /upload", [](Request& req, ResponseWriter& w) {
    auto body = ReadAll(req.body(), 1 << 20);
    (void)w.Write(body ? "read " + std::to_string(body->size()) : body.error().message());
  }));
  ASSERT_TRUE(router.Handle("POST /pause", [](Request& req, ResponseWriter& w) {
    // Half the body, a pause of more than the window, the rest.
    std::string half(32768, 0);
    auto first = req.body().Read(half.data(), half.size());
    std::this_thread::sleep_for(2500ms);
    auto rest = ReadAll(req.body(), 1 << 20);
    (void)w.Write(first && rest ? "read " + std::to_string(*first + rest->size()) : "failed");
  }));
  auto failure = std::make_shared<std::string>();
  Latch answered;
  ASSERT_TRUE(router.Handle("GET /answer", [failure, &answered](Request&, ResponseWriter& w) {
    std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 256; ++i) {
      if (auto wrote = w.Write(chunk); !wrote) {
        *failure = wrote.error().message();
        break;
      }
    }
    answered.Open();
  }));
  settings.handler = router.AsHandler();
  settings.min_rate_bytes = 1024;
  settings.min_rate_window = 2s;
  settings.read_timeout = 60s;
  settings.write_timeout = 60s;
  Serving s(std::move(settings));

  // Stalled after a few bytes: cut by the rate, long before the deadline.
  auto stalled = Client::Dial(s.address());
  auto r = stalled->RoundTrip("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nabc");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "http: client too slow: below the minimum data rate");
  EXPECT_EQ(r->header.Get("Connection"), "close");

  // Slow but steady: 2000 bytes every 100 ms.
  auto steady = Client::Dial(s.address());
  ASSERT_TRUE(steady->Send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 40000\r\n\r\n"));
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(steady->Send(std::string(2000, 's')));
  }
  r = steady->Read(false, kPatience);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "read 40000");

  // The whole body sent at once, the handler pausing between its reads.
  auto paused = Client::Dial(s.address());
  r = paused->RoundTrip("POST /pause HTTP/1.1\r\nHost: x\r\nContent-Length: 65536\r\n\r\n" +
                        std::string(65536, 'p'));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "read 65536");

  // An answer the client never reads.
  auto deaf = Client::Dial(s.address());
  ASSERT_TRUE(deaf->Send("GET /answer HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(answered.WaitFor(30s));
  EXPECT_EQ(*failure, "http: client too slow: below the minimum data rate");
}

// The head deadline of a new connection counts from the loop's first read
// of it: a connection accepted while its loop was held up still has its
// whole time for the TLS handshake and the head.
TEST(Server, HeadDeadlineCountsFromTheLoopsFirstRead) {
  REQUIRE_PROGRAM(openssl, "openssl");
  TempDir dir;
  Latch stalling;
  std::atomic<bool> first{true};
  auto settings = FastSettings([](Request&, ResponseWriter& w) { (void)w.Write("ok"); });
  settings.tls = MakeTLS(openssl, dir);
  ASSERT_TRUE(settings.tls);
  settings.event_loops = 1;
  settings.read_header_timeout = 4s;
  // The first request's connection hook holds the one loop up for twice
  // the head deadline; the late client then has the whole 4 s for its
  // handshake and head.
  settings.conn_context = [&](const base::Context& ctx, const net::Stream&) {
    if (first.exchange(false)) {
      stalling.Open();
      std::this_thread::sleep_for(8s);
    }
    return ctx;
  };
  Serving s(std::move(settings));
  auto holder = Client::DialTLS(s.address(), dir.File("cert.pem"));
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(stalling.WaitFor(kPatience));
  auto late = Client::DialTLS(s.address(), dir.File("cert.pem"));
  ASSERT_TRUE(late);
  auto r = late->RoundTrip("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
}

// Heads that came in time are served even when the loop, held up past
// their deadline, learns of their sockets only after its timer: one wake of
// the reactor reports only so many sockets (128), and a timer that fired
// before the heads came (a silent connection's, here) has that wake collect
// every deadline passed by then.
//
// The order the test needs is checked, not hoped for: the silent
// connection's deadline must fall within the hold-up and the heads must be
// sent before their own deadlines, which a long deadline and a short gap
// between the two dials allow however long a loaded machine takes for the
// handshakes.
TEST(Server, HeadsThatCameInTimeAreServedWhenTheLoopGetsToThemLate) {
  REQUIRE_PROGRAM(openssl, "openssl");
  constexpr base::Duration kHeadDeadline = 60s;
  constexpr int kClients = 200;
  TempDir dir;
  Latch stalling, release;
  std::atomic<bool> stall{false};
  auto settings = FastSettings([](Request&, ResponseWriter& w) { (void)w.Write("ok"); });
  settings.tls = MakeTLS(openssl, dir);
  ASSERT_TRUE(settings.tls);
  settings.event_loops = 1;
  settings.read_header_timeout = kHeadDeadline;
  settings.read_timeout = 3 * kHeadDeadline;  // the requests held for their client's share wait out the hold-up
  settings.conn_context = [&](const base::Context& ctx, const net::Stream&) {
    if (stall.exchange(false)) {
      stalling.Open();
      release.WaitFor(5 * kHeadDeadline);
    }
    return ctx;
  };
  Serving s(std::move(settings));
  const auto idle_dial = base::Clock::now();
  auto idle = Client::DialTLS(s.address(), dir.File("cert.pem"));
  ASSERT_TRUE(idle);
  const auto idle_deadline = base::Clock::now() + kHeadDeadline;  // at the latest
  std::this_thread::sleep_for(3s);  // the 200 connections' deadlines fall after the silent one's

  // The handshakes, from a few threads at once so that a loaded machine's
  // round trips overlap.
  const auto first_dial = base::Clock::now();
  std::vector<std::unique_ptr<Client>> clients(kClients);
  {
    std::vector<std::jthread> dialers;
    for (int t = 0; t < 10; ++t) {
      dialers.emplace_back([&, t] {
        for (int i = t; i < kClients; i += 10) clients[i] = Client::DialTLS(s.address(), dir.File("cert.pem"));
      });
    }
  }
  for (const auto& c : clients) ASSERT_TRUE(c);
  const auto last_deadline = base::Clock::now() + kHeadDeadline;  // of the 200, at the latest
  auto holder = Client::DialTLS(s.address(), dir.File("cert.pem"));
  ASSERT_TRUE(holder);
  stall = true;
  ASSERT_TRUE(holder->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(stalling.WaitFor(kPatience));
  ASSERT_LT(base::Clock::now(), idle_dial + kHeadDeadline)
      << "the hold-up began after the silent connection's deadline: the handshakes took "
      << std::chrono::duration_cast<std::chrono::seconds>(last_deadline - kHeadDeadline - first_dial).count() << " s";
  // While the loop is held up the silent connection's timer fires, then the
  // heads come, within their own deadlines, and those pass too.
  std::this_thread::sleep_until(idle_deadline + 1s);
  for (auto& c : clients) ASSERT_TRUE(c->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_LT(base::Clock::now(), first_dial + kHeadDeadline) << "the heads were sent after their deadline";
  std::this_thread::sleep_until(last_deadline + 1s);
  release.Open();
  int answered = 0;
  for (auto& c : clients) {
    auto r = c->Read(false, kPatience);
    answered += r && r->body == "ok";
  }
  EXPECT_EQ(answered, kClients);
  EXPECT_TRUE(idle->ClosedWithin(kPatience));
  auto r = holder->Read(false, kPatience);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
}

TEST(Server, RefusesAChunkHeaderThatNeverEnds) {
  Serving s(FastSettings([](Request& req, ResponseWriter& w) {
    auto body = ReadAll(req.body(), 1 << 20);
    (void)w.Write(body ? "read" : base::KindName(body.error().kind()));
  }));
  auto c = Client::Dial(s.address());
  std::string extensions;
  for (int i = 0; i < 100000; ++i) extensions += ";a=b";
  auto r = c->RoundTrip("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5" + extensions);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "protocol");
  EXPECT_EQ(r->header.Get("Connection"), "close");
}

TEST(Server, WholeRequestDeadlineEndsASlowBody) {
  auto result = std::make_shared<std::string>();
  auto settings = FastSettings([result](Request& req, ResponseWriter& w) {
    auto body = ReadAll(req.body(), 1000);
    *result = body ? "read " + *body : std::string(base::KindName(body.error().kind()));
    (void)w.Write(*result);
  });
  settings.read_timeout = 400ms;
  Serving s(std::move(settings));
  auto c = Client::Dial(s.address());
  auto start = base::Clock::now();
  auto r = c->RoundTrip("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nonly ten..");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "timeout");
  EXPECT_GE(base::Clock::now() - start, 350ms);
  EXPECT_EQ(r->header.Get("Connection"), "close");
}

TEST(Server, WriteDeadlineEndsAnAnswerTheClientDoesNotRead) {
  auto failure = std::make_shared<std::string>();
  Latch done;
  auto settings = FastSettings([&, failure](Request&, ResponseWriter& w) {
    std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 256; ++i) {
      auto wrote = w.Write(chunk);
      if (!wrote) {
        *failure = base::KindName(wrote.error().kind());
        break;
      }
    }
    done.Open();
  });
  settings.write_timeout = 300ms;
  Serving s(std::move(settings));
  auto c = Client::Dial(s.address());
  auto start = base::Clock::now();
  ASSERT_TRUE(c->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));  // and never read
  ASSERT_TRUE(done.WaitFor(kPatience));
  EXPECT_EQ(*failure, "timeout");
  EXPECT_GE(base::Clock::now() - start, 250ms);
}

TEST(Server, RequestContextEndsWhenTheClientGoesAway) {
  TempDir dir;
  for (bool unix_socket : {false, true}) {
    Latch entered, saw_end;
    std::unique_ptr<Listener> listener;
    if (unix_socket) {
      auto l = ListenUnix(dir.File("ctx.sock"));
      ASSERT_TRUE(l) << l.error().message();
      listener = std::move(*l);
    }
    Serving s(FastSettings([&](Request& req, ResponseWriter& w) {
                entered.Open();
                if (req.context.WaitFor(kPatience)) saw_end.Open();
                (void)w.Write("late");
              }),
              std::move(listener));
    auto c = Client::Dial(s.address(), unix_socket);
    ASSERT_TRUE(c->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(entered.WaitFor(kPatience));
    c.reset();
    EXPECT_TRUE(saw_end.WaitFor(kPatience)) << (unix_socket ? "unix" : "tcp");
  }
}

// A handler for shutdown tests: "/quick" answers at once, "/slow" waits
// for the test (or, with wait_on_context, for its request context).
struct SlowHandler {
  Latch entered, release, saw_context_end;
  std::atomic<bool> running{false};
  bool wait_on_context = false;

  Handler Get() {
    return [this](Request& req, ResponseWriter& w) {
      if (req.path == "/slow") {
        running = true;
        entered.Open();
        if (wait_on_context) {
          if (req.context.WaitFor(kPatience)) saw_context_end.Open();
        } else {
          release.WaitFor(kPatience);
        }
        (void)w.Write("finished");
        running = false;
        return;
      }
      (void)w.Write("quick");
    };
  }
};

TEST(Server, GracefulShutdownWaitsForTheActiveRequest) {
  SlowHandler h;
  Serving s(FastSettings(h.Get()));
  auto idle = Client::Dial(s.address());
  ASSERT_TRUE(idle->Send("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(idle->Read());
  auto active = Client::Dial(s.address());
  ASSERT_TRUE(active->Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(h.entered.WaitFor(kPatience));

  base::Status result;
  std::atomic<bool> returned{false};
  std::atomic<bool> returned_while_running{false};
  std::jthread shutting([&] {
    result = s.server().Shutdown(base::Background());
    returned_while_running = h.running.load();
    returned = true;
  });
  // Accepting stops and the idle connection is closed at once.
  EXPECT_TRUE(idle->ClosedWithin(kPatience));
  auto served = s.Result();
  EXPECT_TRUE(served.error().Is(ErrServerClosed)) << served.error().message();
  EXPECT_FALSE(returned.load());
  h.release.Open();
  auto r = active->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "finished");
  EXPECT_EQ(r->header.Get("Connection"), "close");
  shutting.join();
  EXPECT_TRUE(result) << result.error().message();
  EXPECT_FALSE(returned_while_running.load());
  EXPECT_EQ(s.server().ActiveConnections(), 0u);
}

TEST(Server, ShutdownPastItsDeadlineCutsTheRequest) {
  SlowHandler h;
  h.wait_on_context = true;
  Serving s(FastSettings(h.Get()));
  auto active = Client::Dial(s.address());
  ASSERT_TRUE(active->Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(h.entered.WaitFor(kPatience));
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 300ms);
  auto result = s.server().Shutdown(ctx);
  cancel();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(base::ErrDeadlineExceeded)) << result.error().message();
  EXPECT_TRUE(h.saw_context_end.IsOpen());
  EXPECT_FALSE(h.running.load());
  EXPECT_TRUE(active->ClosedWithin(kPatience));
}

TEST(Server, CloseCutsEveryConnectionAtOnce) {
  Latch reading, read_failed;
  Serving s(FastSettings([&](Request& req, ResponseWriter& w) {
    reading.Open();
    char buf[100];
    auto n = req.body().Read(buf, sizeof buf);  // the client never sends it
    if (!n) read_failed.Open();
    (void)w.Write("x");
  }));
  auto idle = Client::Dial(s.address());
  auto active = Client::Dial(s.address());
  ASSERT_TRUE(active->Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 50\r\n\r\n"));
  ASSERT_TRUE(reading.WaitFor(kPatience));
  // The handler's read is cut at once, not at its deadline a minute away.
  Latch closed;
  std::jthread closer([&] {
    s.server().Close();
    closed.Open();
  });
  if (!closed.WaitFor(5s)) {
    active.reset();  // the end of the body lets the handler go
    ADD_FAILURE() << "Close waited for the handler's read";
    return;
  }
  EXPECT_TRUE(read_failed.IsOpen());
  EXPECT_EQ(s.server().ActiveConnections(), 0u);
  EXPECT_TRUE(s.Result().error().Is(ErrServerClosed));
  EXPECT_TRUE(idle->ClosedWithin(kPatience));
  EXPECT_TRUE(active->ClosedWithin(kPatience));
  // A closed server serves nothing more.
  auto again = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(again);
  EXPECT_TRUE(s.server().Serve(std::move(*again)).error().Is(ErrServerClosed));
}

// Thousands of connections that wait (idle, half a request head, half a
// TLS handshake) hold no thread each: a fresh request is still answered,
// and the process's threads stay near the handler pool's size.
TEST(Server, HoldsThousandsOfWaitingConnectionsWithoutAThreadEach) {
  REQUIRE_PROGRAM(openssl, "openssl");
  TempDir dir;
  for (bool tls : {false, true}) {
    size_t threads_before = ThreadCount();
    auto settings = FastSettings([](Request&, ResponseWriter& w) { (void)w.Write("fresh"); });
    settings.read_header_timeout = 30s;
    settings.idle_timeout = 30s;
    settings.handler_threads = 8;
    if (tls) {
      settings.tls = MakeTLS(openssl, dir);
      ASSERT_TRUE(settings.tls);
    }
    Serving s(std::move(settings));
    std::vector<std::unique_ptr<Client>> waiting;
    const int count = tls ? 1000 : 3000;
    for (int i = 0; i < count; ++i) {
      auto c = Client::Dial(s.address());
      ASSERT_TRUE(c);
      if (i % 3 == 1) {
        ASSERT_TRUE(c->Send(tls ? std::string("\x16\x03\x01\x02\x00\x01", 6) : "GET / HTTP/1.1\r\nHo"));
      }
      waiting.push_back(std::move(c));
    }
    ASSERT_TRUE(WaitUntil([&] { return s.server().ActiveConnections() == static_cast<size_t>(count); }, 30s));

    net::Dialer dialer;
    auto fresh = dialer.DialTCP(base::Background(), s.address());
    ASSERT_TRUE(fresh) << fresh.error().message();
    std::unique_ptr<net::Stream> stream = std::move(*fresh);
    if (tls) {
      net::TLSClientConfig client;
      client.server_name = "127.0.0.1";
      client.ca_files = {dir.File("cert.pem")};
      client.no_system_store = true;
      auto secured = net::TLSClientHandshake(client, std::move(stream), base::Background(), base::Clock::now() + 20s);
      ASSERT_TRUE(secured) << secured.error().message();
      stream = std::move(*secured);
    }
    stream->SetDeadline(base::Clock::now() + 20s);
    ASSERT_TRUE(stream->WriteAll("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    std::string answer;
    char buf[4096];
    while (true) {
      auto n = stream->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      answer.append(buf, *n);
    }
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer;
    EXPECT_TRUE(answer.ends_with("fresh")) << answer;
    EXPECT_LE(ThreadCount(), threads_before + 8 + 8) << (tls ? "tls" : "plain");
  }
}

// Busy keep-alive clients keep their handler threads only while no other
// request waits for one: with every thread held by a client that sends its
// next request the moment its answer is in, a new client is still served.
TEST(Server, BusyConnectionsGiveUpTheirThreadsToAWaitingRequest) {
  auto settings = FastSettings([](Request&, ResponseWriter& w) { (void)w.Write("ok"); });
  settings.handler_threads = 2;
  settings.keep_alive_wait = 10s;  // a busy client alone would keep its thread
  settings.idle_timeout = 10s;
  Serving s(std::move(settings));
  std::atomic<bool> stop{false};
  std::atomic<int> busy_answers{0};
  std::vector<std::jthread> busy;
  for (int i = 0; i < 2; ++i) {
    busy.emplace_back([&] {
      auto c = Client::Dial(s.address());
      if (!c) return;
      while (!stop.load()) {
        auto r = c->RoundTrip("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        if (!r) return;
        ++busy_answers;
      }
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return busy_answers.load() > 200; }, kPatience));
  auto c = Client::Dial(s.address());
  ASSERT_TRUE(c);
  for (int i = 0; i < 3; ++i) {
    auto r = c->RoundTrip("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(r) << "request " << i;
    EXPECT_EQ(r->body, "ok");
  }
  int before = busy_answers.load();
  EXPECT_TRUE(WaitUntil([&] { return busy_answers.load() > before + 100; }, kPatience));  // and they go on
  stop = true;
}

// The head of the first request must be complete within the header
// deadline counted from the accept, however the client paces it.
TEST(Server, HeaderDeadlineCountsFromTheAccept) {
  auto settings = FastSettings([](Request&, ResponseWriter& w) { (void)w.Write("ok"); });
  settings.read_header_timeout = 5s;
  Serving s(std::move(settings));
  auto start = base::Clock::now();
  auto c = Client::Dial(s.address());
  // Silent for most of the deadline, then a head that keeps coming. Counted
  // from the first byte the deadline would end at 9.5 s or later (a slow
  // machine only lengthens the silence); from the accept at 5 s, and a
  // loaded machine has 4 s to see it.
  std::this_thread::sleep_for(4500ms);
  ASSERT_TRUE(c->Send("GET / HTTP/1.1\r\n"));
  bool closed = false;
  while (!closed && base::Clock::now() - start < 30s) {
    if (!c->Send("X-Slow: y\r\n")) break;
    closed = c->ClosedWithin(50ms);
  }
  auto elapsed = base::Clock::now() - start;
  EXPECT_GE(elapsed, 4900ms);
  EXPECT_LT(elapsed, 9s) << "the deadline started at the first byte";
  EXPECT_EQ(c->pending(), "");
}

// With descriptors running short, the connections that have waited longest
// make room; a new connection is never refused.
TEST(Server, ClosesTheOldestWaitingConnectionsWhenDescriptorsRunShort) {
  auto settings = FastSettings([](Request&, ResponseWriter& w) { (void)w.Write("ok"); });
  settings.fd_budget = 10;
  settings.keep_alive_wait = base::Duration::zero();  // every idle connection on a loop at once
  settings.idle_timeout = 600s;                        // only the budget closes connections here
  // One handler thread and one loop make the order certain however slowly
  // the threads run: the thread stamps the end of a connection's answer and
  // queues its return to the loop before it takes the next request, and the
  // loop lists it as waiting before it reads the head of any connection
  // accepted after that. So when the new connections come, the first eight
  // at least are listed, in the order they were answered.
  settings.handler_threads = 1;
  settings.event_loops = 1;
  Serving s(std::move(settings));
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 10; ++i) {
    clients.push_back(Client::Dial(s.address()));
    // Served once, so later ones are idle keep-alive connections; in the
    // order they were answered.
    ASSERT_TRUE(clients.back()->RoundTrip("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  for (int i = 0; i < 4; ++i) {
    clients.push_back(Client::Dial(s.address()));
    ASSERT_TRUE(clients.back()->RoundTrip("GET / HTTP/1.1\r\nHost: x\r\n\r\n")) << "new connection " << i;
  }
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(clients[i]->ClosedWithin(60s)) << i;
  for (int i = 4; i < 14; ++i) {
    auto r = clients[i]->RoundTrip("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->body, "ok");
  }
  EXPECT_LE(s.server().ActiveConnections(), 10u);
}

// The default budget: the open-file limit less a quarter, never more than
// kMaxConnections however high the limit.
TEST(Server, ConnectionBudgetIsCappedWhateverTheLimit) {
  const std::pair<size_t, size_t> cases[] = {
      {64, 16}, {200, 136}, {1024, 768}, {20000, 15000}, {21845, 16384}, {524288, 16384}, {1 << 30, 16384},
  };
  for (const auto& [limit, budget] : cases) EXPECT_EQ(ConnectionBudget(limit), budget) << limit;
}

TEST(Server, UnixSocketRequestCarriesThePeerUserID) {
  REQUIRE_PROGRAM(curl, "curl");
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  std::string path = dir.File("http.sock");
  UnixListenOptions options;
  options.mode = 0666;
  if (::getuid() == 0) options.group = 65534;
  auto listener = ListenUnix(path, options);
  ASSERT_TRUE(listener) << listener.error().message();
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  if (options.group) {
    EXPECT_EQ(st.st_gid, *options.group);
  }
  static const int kConnKey = 0;
  auto settings = FastSettings([](Request& req, ResponseWriter& w) {
    auto tagged = req.context.ValueAs<std::string>(&kConnKey);
    (void)w.Write((req.peer_uid ? std::to_string(*req.peer_uid) : "none") + " " + (tagged ? *tagged : "untagged"));
  });
  // The connection hook sees the Unix stream and tags the connection.
  settings.conn_context = [](const base::Context& ctx, const net::Stream& stream) {
    auto uid = PeerUID(stream.fd());
    return base::WithValue(ctx, &kConnKey, std::make_shared<std::string>(uid ? "hooked" : "no uid"));
  };
  {
    Serving s(std::move(settings), std::move(*listener));
    EXPECT_EQ(s.address(), path);
    // As root, the request comes from another account, so the id is
    // the kernel's word and not our own.
    uint32_t want = ::getuid() == 0 ? 65534 : ::getuid();
    std::vector<std::string> argv = {"curl", "-sS", "--unix-socket", path, "http://local/uid"};
    std::string program = curl;
    if (::getuid() == 0) {
      auto setpriv = process::LookPath("setpriv", kPath);
      ASSERT_TRUE(setpriv);
      program = *setpriv;
      argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
    }
    auto out = RunProgram(program, argv);
    ASSERT_TRUE(out.Success()) << out.captured_stderr;
    EXPECT_EQ(out.captured_stdout, std::to_string(want) + " hooked");
    s.server().Close();
    (void)s.Result();
  }
  // Closing the listener removed its socket file.
  EXPECT_NE(::lstat(path.c_str(), &st), 0);
}

TEST(Server, UnixListenerReplacesOnlyAStaleSocket) {
  TempDir dir;
  std::string path = dir.File("s.sock");
  // A socket file left behind by a process that is gone.
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  EXPECT_FALSE(ListenUnix(path));
  UnixListenOptions options;
  options.remove_stale = true;
  auto live = ListenUnix(path, options);
  ASSERT_TRUE(live) << live.error().message();
  // A live socket and a file that is no socket are both left alone.
  EXPECT_FALSE(ListenUnix(path, options));
  std::string plain = dir.File("plain");
  std::ofstream(plain) << "data";
  EXPECT_FALSE(ListenUnix(plain, options));
  EXPECT_TRUE(std::filesystem::exists(plain));
  EXPECT_FALSE(ListenUnix(std::string(200, 'x')));
}

// The server's own answers (the refusals before any handler, the 500 in
// place of a handler that threw, "OPTIONS *") carry the fields its owner
// gives for them, over TLS as over plain TCP; a handler's answer carries
// its own only. A request head past the limit is answered 431 over both,
// as soon as a field is known to be too long.
TEST(Server, OwnAnswersCarryTheOwnersFieldsOverPlainAndTLS) {
  REQUIRE_PROGRAM(openssl, "openssl");
  REQUIRE_PROGRAM(curl, "curl");
  TempDir dir;
  auto tls = MakeTLS(openssl, dir);
  ASSERT_TRUE(tls);
  auto settings = FastSettings([](Request& req, ResponseWriter& w) {
    if (req.path == "/throw") throw std::runtime_error("handler failed");
    (void)w.Write("ok");
  });
  settings.max_header_bytes = 256 * 1024;
  settings.own_answer_header.Set("X-Own", "yes");
  settings.own_answer_header.Set("Cache-Control", "no-store");
  Serving plain(settings);
  settings.tls = tls;
  Serving secure(settings);

  std::string many_fields;
  for (int i = 0; i < 300; ++i) many_fields += "X-F" + std::to_string(i) + ": " + std::string(1000, 'b') + "\r\n";
  struct Case {
    std::string name;
    std::string request;
    int status;
  } cases[] = {
      {"one field of 128 KiB", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(128 * 1024, 'b') + "\r\n\r\n", 431},
      {"a head of 300 KB", "GET / HTTP/1.1\r\nHost: x\r\n" + many_fields + "\r\n", 431},
      // The rest never comes: the field is already past what the parser takes.
      {"an unfinished value of 70,000 bytes", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'b'), 431},
      {"an unfinished name of 70,000 bytes", "GET / HTTP/1.1\r\nHost: x\r\nX-" + std::string(70000, 'b'), 431},
      {"no Host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"malformed", "GET / HTTP/1.1\r\nHost: x\r\nBad Field\r\n\r\n", 400},
      {"gzip coding", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501},
      {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", 505},
      {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", 200},
      {"handler throws", "GET /throw HTTP/1.1\r\nHost: x\r\n\r\n", 500},
      {"handler answers", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 200},
  };
  for (bool over_tls : {false, true}) {
    for (const Case& c : cases) {
      std::string label = c.name + (over_tls ? " over TLS" : "");
      auto client = over_tls ? Client::DialTLS(secure.address(), dir.File("cert.pem")) : Client::Dial(plain.address());
      ASSERT_TRUE(client) << label;
      auto r = client->RoundTrip(c.request);
      ASSERT_TRUE(r) << label << ": no answer";
      EXPECT_EQ(r->status, c.status) << label;
      bool own = c.name != "handler answers";
      EXPECT_EQ(r->header.Get("X-Own"), own ? "yes" : "") << label;
      EXPECT_EQ(r->header.Get("Cache-Control"), own ? "no-store" : "") << label;
    }
  }
  // A finished field of 131,000 bytes (about the most one argument of a
  // program may hold) as curl sends it over TLS, the whole head at once.
  auto big = RunProgram(curl, {"curl", "-sS", "-o", "/dev/null", "-D", "-", "--cacert", dir.File("cert.pem"), "-H",
                               "X-Big: " + std::string(131000, 'b'), "https://" + secure.address() + "/"});
  ASSERT_TRUE(big.Success()) << big.captured_stderr;
  EXPECT_TRUE(big.captured_stdout.starts_with("HTTP/1.1 431 ")) << big.captured_stdout;
  EXPECT_NE(big.captured_stdout.find("\r\nX-Own: yes\r\n"), std::string::npos) << big.captured_stdout;
  // Plain HTTP on the TLS port.
  auto c = Client::Dial(secure.address());
  ASSERT_TRUE(c->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(c->ClosedWithin(kPatience));
  EXPECT_NE(c->pending().find("\r\nX-Own: yes\r\n"), std::string::npos) << c->pending();
}

TEST(Server, ServesTLSAndRefusesOldVersionsAndPlainHTTP) {
  REQUIRE_PROGRAM(openssl, "openssl");
  REQUIRE_PROGRAM(curl, "curl");
  TempDir dir;
  auto tls = MakeTLS(openssl, dir);
  ASSERT_TRUE(tls);
  auto settings = FastSettings([](Request& req, ResponseWriter& w) { (void)w.Write(Echo(req)); });
  settings.tls = tls;
  Serving s(std::move(settings));
  std::string url = "https://" + s.address() + "/secure";

  auto out = RunProgram(curl, {"curl", "-sS", "--cacert", dir.File("cert.pem"), url});
  ASSERT_TRUE(out.Success()) << out.captured_stderr;
  EXPECT_NE(out.captured_stdout.find("tls=true"), std::string::npos) << out.captured_stdout;
  EXPECT_NE(out.captured_stdout.find("path=/secure"), std::string::npos);

  out = RunProgram(curl, {"curl", "-sS", "--cacert", dir.File("cert.pem"), "--tls-max", "1.1", url});
  EXPECT_FALSE(out.Success());
  EXPECT_EQ(out.exit_code, 35) << out.captured_stderr;  // TLS handshake failed

  // openssl with every old protocol allowed on its side: the refusal is ours.
  std::string request = "GET /s HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  out = RunProgram(openssl, {"openssl", "s_client", "-connect", s.address(), "-tls1_1", "-cipher",
                             "DEFAULT:@SECLEVEL=0", "-quiet"},
                   request);
  EXPECT_FALSE(out.Success());
  EXPECT_EQ(out.captured_stdout.find("HTTP/1.1 200"), std::string::npos);
  out = RunProgram(openssl, {"openssl", "s_client", "-connect", s.address(), "-servername", "localhost", "-CAfile",
                             dir.File("cert.pem"), "-verify_return_error", "-tls1_2", "-quiet"},
                   request);
  EXPECT_TRUE(out.Success()) << out.captured_stderr;
  EXPECT_TRUE(out.captured_stdout.starts_with("HTTP/1.1 200 OK")) << out.captured_stdout;

  // Plain HTTP on the TLS port.
  auto c = Client::Dial(s.address());
  ASSERT_TRUE(c->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(c->ClosedWithin(kPatience));
  EXPECT_TRUE(c->pending().starts_with("HTTP/1.0 400 Bad Request\r\n")) << c->pending();
  EXPECT_NE(c->pending().find("Client sent an HTTP request to an HTTPS server."), std::string::npos);
}

}  // namespace
}  // namespace zivudez::http
