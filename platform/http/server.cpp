#include "platform/http/server.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/base/log.h"
#include "platform/base/strings.h"
#include "platform/http/beast_stream.h"
#include "platform/http/request_head.h"
#include "platform/net/tls.h"

namespace zivudez::http {

namespace bhttp = boost::beast::http;
using boost::system::error_code;
using internal::BeastStream;

const base::Error ErrServerClosed = base::Error::Sentinel("http: Server closed");

namespace {

const base::Error ErrBodyNotAllowed =
    base::Error::Sentinel("http: request method or response status code does not allow body");
const base::Error ErrContentLength = base::Error::Sentinel("http: wrote more than the declared Content-Length");
const base::Error ErrBodyClosed = base::Error::Sentinel("http: invalid Read on closed Body");

// Unread request body the server reads and drops after a response to keep
// the connection; more closes it.
constexpr uint64_t kMaxDrain = 256 * 1024;
// A response body this short that is complete when the handler returns is
// sent with Content-Length instead of chunked.
constexpr size_t kResponseBuffer = 4096;
// After answering a request whose body was not read, the server stops
// writing and keeps reading for this long before it closes, so the client
// can take the answer before a reset arrives.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr uint64_t kLingerBytes = 4 << 20;
// What the first read of a request asks for.
constexpr size_t kReadChunk = 16384;

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool ValidFieldName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), IsTokenChar);
}

// Header values go out on one line: CR and LF become spaces.
std::string OneLine(std::string_view value) {
  std::string out(value);
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

std::string HTTPDate() {
  thread_local std::time_t cached_second = 0;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached = buf;
    cached_second = now;
  }
  return cached;
}

bool BodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

// The status line and header fields. Names that are no token are left
// out; values go on one line.
std::string SerializeHead(int status, const Header& header) {
  std::string_view reason = StatusText(status);
  std::string out = "HTTP/1.1 " + std::to_string(status) + " ";
  if (reason.empty())
    out += "status code " + std::to_string(status);
  else
    out += reason;
  out += "\r\n";
  for (const auto& [name, value] : header.fields()) {
    if (!ValidFieldName(name)) continue;
    out += name;
    out += ": ";
    out += OneLine(base::TrimSpace(value));
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

// A plain-text error answer that closes the connection: the status, its
// reason and an optional detail.
std::string SimpleAnswer(int status, std::string_view text) {
  Header h;
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("Connection", "close");
  std::string body = std::to_string(status) + " " + std::string(StatusText(status));
  if (!text.empty()) body += ": " + std::string(text);
  h.Set("Content-Length", std::to_string(body.size()));
  h.Set("Date", HTTPDate());
  return SerializeHead(status, h) + body;
}

std::string ChunkHead(size_t n) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n, 16);
  (void)ec;
  return std::string(buf, end) + "\r\n";
}

using Parser = internal::BoundedParser<bhttp::buffer_body>;

// Runs one call into Beast's parser: what it throws becomes an error code
// (a field too long for its store: header_limit; anything else: `other`).
template <class Op>
void Guarded(error_code& ec, bhttp::error other, Op op) {
  try {
    op();
  } catch (const std::length_error&) {
    ec = bhttp::error::header_limit;
  } catch (const std::exception&) {
    ec = other;
  }
}

// The request body of one request, read through the connection's parser.
class ServerBody final : public Body {
 public:
  ServerBody(BeastStream& io, boost::beast::flat_buffer& buffer, Parser& parser, bool expect_continue)
      : io_(io), buffer_(buffer), parser_(parser), expect_continue_(expect_continue) {
    if (auto len = parser_.content_length()) length_ = *len;
  }

  base::Result<size_t> Read(void* buf, size_t max) override {
    if (err_) return err_;
    if (parser_.is_done() || max == 0) return size_t{0};
    if (closed_) return ErrBodyClosed;
    if (expect_continue_ && !continue_sent_) {
      continue_sent_ = true;
      auto sent = io_.stream().WriteAll("HTTP/1.1 100 Continue\r\n\r\n");
      if (!sent) return Fail(sent.error());
    }
    while (true) {
      auto& body = parser_.get().body();
      body.data = buf;
      body.size = max;
      error_code ec;
      ReadSome(ec);
      size_t n = max - body.size;
      body.data = nullptr;
      consumed_ += n;
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        base::Error err = BodyError(ec);
        // Bytes that arrived before the failure are delivered first.
        if (n > 0) {
          err_ = err;
          return n;
        }
        return Fail(err);
      }
      if (n > 0 || parser_.is_done()) return n;
    }
  }

  std::optional<uint64_t> Length() const override { return length_; }

  // Called before the response header goes out: reads and drops a small
  // unread rest so that the connection can carry the next request. False
  // when the connection must close instead.
  bool DrainForResponse() {
    if (closed_) return reusable_;
    closed_ = true;
    draining_ = true;
    if (err_) return reusable_ = false;
    if (parser_.is_done()) return reusable_ = true;
    // The client waits for 100 Continue before sending; it never came.
    if (expect_continue_ && !continue_sent_) return reusable_ = false;
    if (length_ && *length_ - consumed_ > kMaxDrain) return reusable_ = false;
    closed_ = false;
    char scratch[16384];
    uint64_t dropped = 0;
    while (dropped <= kMaxDrain) {
      auto n = Read(scratch, sizeof scratch);
      if (!n) break;
      if (*n == 0) break;
      dropped += *n;
    }
    closed_ = true;
    draining_ = false;
    return reusable_ = !err_ && parser_.is_done();
  }

  // When the rest of the body, read by DrainForResponse, turned out to be
  // malformed (a broken chunk, a trailer field over the limits): the
  // status the server answers in place of the handler's, which never saw
  // the fault. 0 otherwise.
  int Refusal() const { return refusal_; }

  // Whether request bytes may still be on their way (a lingering close
  // then gives the client time to read the answer).
  bool Unfinished() const { return !parser_.is_done(); }

 private:
  base::Error Fail(const base::Error& err) {
    err_ = err;
    return err;
  }

  void ReadSome(error_code& ec) {
    Guarded(ec, bhttp::error::bad_chunk, [&] { bhttp::read_some(io_, buffer_, parser_, ec); });
  }

  base::Error BodyError(const error_code& ec) {
    if (io_.error()) return io_.error();
    if (ec == bhttp::error::partial_message || ec == boost::asio::error::eof)
      return base::Error::New("http: unexpected EOF reading request body", base::Kind::kProtocol);
    int status = 400;
    std::string text = "http: malformed request body: " + ec.message();
    if (ec == bhttp::error::header_limit) {
      status = 431;
      text = "http: request trailer fields too large";
    }
    if (draining_) refusal_ = status;
    return base::Error::New(text, base::Kind::kProtocol);
  }

  BeastStream& io_;
  boost::beast::flat_buffer& buffer_;
  Parser& parser_;
  std::optional<uint64_t> length_;
  uint64_t consumed_ = 0;
  bool expect_continue_;
  bool continue_sent_ = false;
  bool closed_ = false;
  bool reusable_ = true;
  bool draining_ = false;
  int refusal_ = 0;
  base::Error err_;
};

// The response of one request.
class ServerResponse final : public ResponseWriter {
 public:
  ServerResponse(net::Stream& stream, ServerBody& body, bool head, int version, bool keep_alive)
      : stream_(stream), body_(body), head_(head), version_(version), keep_alive_(keep_alive) {}

  Header& header() override { return header_; }

  // The header is taken as it stands now; later changes do not count.
  void WriteHeader(int status) override {
    if (status_ != 0) return;
    if (status < 200 || status > 999) status = 500;
    status_ = status;
    fields_ = header_;
  }

  base::Status Write(std::string_view data) override {
    if (status_ == 0) WriteHeader(200);
    if (err_) return err_;
    if (!BodyAllowed(status_)) return ErrBodyNotAllowed;
    if (data.empty()) return base::Ok();
    if (head_) {
      written_ += data.size();
      return base::Ok();
    }
    if (!committed_) {
      if (!fields_.Has("Content-Length") && pending_.size() + data.size() <= kResponseBuffer) {
        pending_.append(data);
        return base::Ok();
      }
      ZV_TRY(Commit(false));
    }
    return WriteBody(data);
  }

  base::Status Flush() override {
    if (status_ == 0) WriteHeader(200);
    if (err_) return err_;
    if (!committed_) return Commit(false);
    return base::Ok();
  }

  // After the handler: sends what is left and ends the message.
  base::Status Finish() {
    if (status_ == 0) WriteHeader(200);
    if (err_) return err_;
    if (!committed_) return Commit(true);
    if (refused_) return base::Ok();
    if (chunked_) return Send("0\r\n\r\n");
    if (declared_ && written_ < *declared_ && !head_) close_ = true;
    return base::Ok();
  }

  bool committed() const { return committed_; }
  // Forgets everything the handler set, for an error answer in its place.
  void Reset() {
    header_ = Header();
    status_ = 0;
    pending_.clear();
    written_ = 0;
  }
  // Whether the connection can carry another request after this answer.
  bool Reusable() const { return committed_ && !err_ && !close_; }
  void SetClose() { close_ = true; }

 private:
  base::Status Commit(bool final) {
    committed_ = true;
    bool body_reusable = body_.DrainForResponse();
    if (int status = body_.Refusal()) return Refuse(status);
    // Our framing: handler-set framing headers are replaced.
    fields_.Del("Transfer-Encoding");
    if (base::EqualFold(base::TrimSpace(fields_.Get("Connection")), "close")) close_ = true;
    fields_.Del("Connection");
    std::string length = std::string(base::TrimSpace(fields_.Get("Content-Length")));
    fields_.Del("Content-Length");
    if (!length.empty()) {
      uint64_t v = 0;
      auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), v);
      if (ec == std::errc() && end == length.data() + length.size()) declared_ = v;
    }

    if (!BodyAllowed(status_)) {
      if (status_ == 304 && declared_) fields_.Set("Content-Length", std::to_string(*declared_));
      declared_.reset();
    } else if (head_) {
      if (declared_)
        fields_.Set("Content-Length", std::to_string(*declared_));
      else if (final && written_ > 0)
        fields_.Set("Content-Length", std::to_string(written_));
    } else if (declared_) {
      fields_.Set("Content-Length", std::to_string(*declared_));
    } else if (final) {
      fields_.Set("Content-Length", std::to_string(pending_.size()));
    } else if (version_ >= 11) {
      fields_.Set("Transfer-Encoding", "chunked");
      chunked_ = true;
    } else {
      close_ = true;  // HTTP/1.0 without a length: the body ends with the connection
    }

    if (!body_reusable) close_ = true;
    if (!keep_alive_) close_ = true;
    if (close_)
      fields_.Set("Connection", "close");
    else if (version_ < 11)
      fields_.Set("Connection", "keep-alive");
    if (!fields_.Has("Date")) fields_.Set("Date", HTTPDate());

    std::string out = SerializeHead(status_, fields_);
    std::string body = std::move(pending_);
    pending_.clear();
    if (!body.empty()) {
      written_ += body.size();
      if (declared_ && written_ > *declared_) return Fail(ErrContentLength);
      if (chunked_) {
        out += ChunkHead(body.size());
        out += body;
        out += "\r\n";
      } else {
        out += body;
      }
    }
    if (final && chunked_) out += "0\r\n\r\n";
    return Send(out);
  }

  // The request turned out malformed before anything was sent: a plain
  // error answer goes out instead of the handler's, whose further writes
  // are dropped, and the connection closes after it.
  base::Status Refuse(int status) {
    refused_ = true;
    close_ = true;
    pending_.clear();
    return Send(SimpleAnswer(status, ""));
  }

  base::Status WriteBody(std::string_view data) {
    if (refused_) return ErrBodyClosed;
    written_ += data.size();
    if (declared_ && written_ > *declared_) return Fail(ErrContentLength);
    if (!chunked_) return Send(data);
    std::string frame = ChunkHead(data.size());
    frame.append(data);
    frame.append("\r\n");
    return Send(frame);
  }

  base::Status Send(std::string_view bytes) {
    auto sent = stream_.WriteAll(bytes);
    if (!sent) return Fail(sent.error());
    return base::Ok();
  }

  base::Status Fail(const base::Error& err) {
    err_ = err;
    close_ = true;
    return err;
  }

  net::Stream& stream_;
  ServerBody& body_;
  bool head_;
  int version_;
  bool keep_alive_;
  Header header_;
  Header fields_;  // the header as sent
  int status_ = 0;
  bool committed_ = false;
  bool chunked_ = false;
  bool close_ = false;
  bool refused_ = false;
  std::optional<uint64_t> declared_;
  uint64_t written_ = 0;
  std::string pending_;
  base::Error err_;
};

enum ConnState { kIdle, kActive, kClosed };

}  // namespace

// ---- the server ----

struct Server::Impl {
  struct Conn {
    uint64_t id = 0;
    std::atomic<int> state{kIdle};
    base::Context cut_ctx;      // ends when the server cuts the connection
    base::CancelFunc cut;
    base::Context peer_ctx;     // also ends when the peer goes away
    base::CancelFunc peer_gone;
    int fd = -1;
    bool unix_socket = false;
  };
  struct Entry {
    std::shared_ptr<Conn> conn;
    std::jthread thread;
  };

  // The lock and condition shared with context callbacks, which may run
  // after a wait has ended.
  struct Sync {
    std::mutex mu;
    std::condition_variable cv;
  };

  explicit Impl(ServerSettings s) : settings(std::move(s)) {
    std::tie(base_ctx, cancel_base) = base::WithCancel(base::Background());
  }

  ServerSettings settings;
  base::Context base_ctx;
  base::CancelFunc cancel_base;

  std::shared_ptr<Sync> sync = std::make_shared<Sync>();
  std::mutex& mu = sync->mu;
  std::condition_variable& cv = sync->cv;
  std::atomic<bool> shutting_down{false};
  bool closing = false;
  std::set<Listener*> listeners;
  int serving = 0;  // Serve calls that have not yet closed their listener
  std::map<uint64_t, Entry> conns;
  std::vector<std::jthread> finished;
  uint64_t next_id = 1;

  // Watches every connection for the peer's hang-up, so request contexts
  // end when the client goes away while a handler runs.
  int epoll_fd = -1;
  int watcher_wake = -1;
  std::jthread watcher;

  void StartWatcher() {  // under mu
    if (watcher.joinable()) return;
    epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    watcher_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, watcher_wake, &ev);
    watcher = std::jthread([this] { WatchLoop(); });
  }

  void WatchLoop() {
    epoll_event events[64];
    while (true) {
      int n = ::epoll_wait(epoll_fd, events, 64, -1);
      if (n < 0 && errno != EINTR) return;
      for (int i = 0; i < n; ++i) {
        uint64_t id = events[i].data.u64;
        if (id == 0) return;
        std::lock_guard lock(mu);
        auto it = conns.find(id);
        if (it != conns.end()) it->second.conn->peer_gone();
      }
    }
  }

  void StopWatcher() {
    if (!watcher.joinable()) return;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(watcher_wake, &one, sizeof one);
    watcher.join();
    ::close(epoll_fd);
    ::close(watcher_wake);
  }

  void Watch(Conn& c) {
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = c.id;
    ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, c.fd, &ev);
  }
  void Unwatch(Conn& c) { ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, c.fd, nullptr); }

  void ReapFinished() {
    std::vector<std::jthread> done;
    {
      std::lock_guard lock(mu);
      done.swap(finished);
    }
    for (auto& t : done) t.join();
  }

  // Waits until every connection thread has ended and every Serve has let
  // go of its listener, or until `ctx` ends first.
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
    ReapFinished();
    return all_ended;
  }

  void StopListeners() {  // under mu
    for (Listener* l : listeners) l->Shutdown();
    cv.notify_all();
  }

  void CutAll() {
    std::lock_guard lock(mu);
    for (auto& [id, e] : conns) {
      e.conn->state.store(kClosed);
      e.conn->cut();
    }
  }

  void ServeConn(const std::shared_ptr<Conn>& c, std::unique_ptr<net::Stream> raw);
  void ServeRequests(Conn& c, net::Stream& stream);
  void Finish(uint64_t id) {
    std::lock_guard lock(mu);
    auto it = conns.find(id);
    if (it == conns.end()) return;
    finished.push_back(std::move(it->second.thread));
    conns.erase(it);
    cv.notify_all();
  }

  // A protocol error answered before any handler: plain text, then close.
  static void WriteSimple(net::Stream& stream, int status, std::string_view text) {
    (void)stream.WriteAll(SimpleAnswer(status, text));
  }

  // Ends our side, then reads what the client still sends for a moment so
  // that it can read our answer before the close resets the connection.
  static void LingeringClose(net::Stream& stream) {
    if (!stream.CloseWrite()) return;
    stream.SetReadDeadline(base::Clock::now() + kLingerTime);
    char scratch[16384];
    uint64_t total = 0;
    while (total < kLingerBytes) {
      auto n = stream.Read(scratch, sizeof scratch);
      if (!n || *n == 0) break;
      total += *n;
    }
  }
};

namespace {

base::Error HeaderError(const error_code& ec) {
  return base::Error::New(ec.message(), base::Kind::kProtocol);
}

}  // namespace

void Server::Impl::ServeConn(const std::shared_ptr<Conn>& c, std::unique_ptr<net::Stream> stream) {
  stream->SetContext(c->cut_ctx);
  if (settings.tls) {
    auto now = base::Clock::now();
    std::unique_ptr<net::Stream> plain;
    auto tls = net::TLSServerHandshake(*settings.tls, std::move(stream), c->cut_ctx, now + settings.read_header_timeout,
                                       &plain);
    if (!tls) {
      if (plain) {
        plain->SetContext(c->cut_ctx);
        plain->SetWriteDeadline(now + settings.write_timeout);
        (void)plain->WriteAll("HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n");
        LingeringClose(*plain);
        plain->Close();
      } else {
        base::log::Debug("http: TLS handshake failed", {{"error", tls.error()}});
      }
      return;
    }
    stream = std::move(*tls);
    stream->SetContext(c->cut_ctx);
  }
  c->fd = stream->fd();
  Watch(*c);
  ServeRequests(*c, *stream);
  Unwatch(*c);
  stream->Close();
}

void Server::Impl::ServeRequests(Conn& conn, net::Stream& stream_ref) {
  const ServerSettings& s = settings;
  Conn* c = &conn;
  net::Stream* stream = &stream_ref;

  std::optional<uint32_t> peer_uid;
  if (c->unix_socket) {
    if (auto uid = PeerUID(stream->fd())) peer_uid = *uid;
  }
  std::string remote = stream->RemoteAddress();
  base::Context conn_ctx = c->peer_ctx;
  if (s.conn_context) conn_ctx = s.conn_context(conn_ctx, *stream);

  BeastStream io(*stream);
  // Bounded: headers stop at their own limit, and a chunk header or trailer
  // that never ends fails here instead of growing the buffer.
  boost::beast::flat_buffer buffer(std::max<size_t>(s.max_header_bytes, kReadChunk) + 2 * 65536);
  bool first = true;
  bool linger = false;

  while (true) {
    c->state.store(kIdle);
    if (shutting_down.load()) break;
    auto now = base::Clock::now();
    if (buffer.size() == 0) {
      stream->SetReadDeadline(now + (first ? s.read_header_timeout : s.idle_timeout));
      error_code ec;
      size_t n = io.read_some(buffer.prepare(kReadChunk), ec);
      if (ec) break;  // closed, idle too long, or cut
      buffer.commit(n);
    }
    int expected = kIdle;
    if (!c->state.compare_exchange_strong(expected, kActive)) break;
    first = false;

    auto request_start = base::Clock::now();
    stream->SetReadDeadline(std::min(request_start + s.read_header_timeout, request_start + s.read_timeout));
    Parser parser;
    parser.header_limit(static_cast<uint32_t>(std::min<size_t>(s.max_header_bytes, UINT32_MAX)));
    parser.body_limit(boost::none);
    error_code ec;
    Guarded(ec, bhttp::error::bad_field, [&] { bhttp::read_header(io, buffer, parser, ec); });
    stream->SetWriteDeadline(base::Clock::now() + s.write_timeout);
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        WriteSimple(*stream, 431, "");
        linger = true;
      } else if (ec == bhttp::error::bad_version && internal::WellFormedVersion(buffer)) {
        WriteSimple(*stream, 505, "unsupported protocol version");
        linger = true;
      } else if (!io.error() && ec != bhttp::error::partial_message && ec != bhttp::error::end_of_stream &&
                 ec != boost::asio::error::eof) {
        WriteSimple(*stream, 400, HeaderError(ec).message());
        linger = true;
      }
      break;
    }
    stream->SetReadDeadline(request_start + s.read_timeout);

    const auto& msg = parser.get();
    internal::Head head = internal::CheckHead(msg);
    if (head.status != 0) {
      WriteSimple(*stream, head.status, head.problem);
      linger = true;
      break;
    }
    Request& req = head.request;
    req.remote_address = remote;
    req.tls = s.tls != nullptr;
    req.peer_uid = peer_uid;
    auto [req_ctx, end_request] = base::WithCancel(conn_ctx);
    req.context = req_ctx;

    ServerBody body(io, buffer, parser, head.expect_continue);
    req.SetBody(body);
    ServerResponse w(*stream, body, req.method == "HEAD", req.version, msg.keep_alive());
    if (head.server_options) {
      w.header().Set("Content-Length", "0");
    } else {
      // A handler that throws gets a 500 (if nothing was sent yet) and its
      // connection closed; the exception goes no further.
      std::optional<std::string> failure;
      try {
        s.handler(req, w);
      } catch (const std::exception& e) {
        failure = e.what();
      } catch (...) {
        failure = "unknown exception";
      }
      if (failure) {
        base::log::Error("http: handler failed", {{"error", *failure}, {"path", req.path}});
        if (!w.committed()) {
          w.Reset();
          Error(w, "Internal Server Error", 500);
        }
        w.SetClose();
      }
    }
    end_request();
    if (shutting_down.load()) w.SetClose();
    auto finished_ok = w.Finish();
    if (!finished_ok || !w.Reusable()) {
      linger = finished_ok.has_value() && body.Unfinished();
      break;
    }
  }

  if (c->state.load() == kClosed) return;  // cut: no goodbye
  stream->SetWriteDeadline(base::Clock::now() + kLingerTime);
  if (linger) {
    LingeringClose(*stream);
  } else {
    (void)stream->CloseWrite();  // a TLS client expects close_notify
  }
}

Server::Server(ServerSettings settings) : impl_(std::make_unique<Impl>(std::move(settings))) {}

Server::~Server() {
  Close();
  impl_->StopWatcher();
}

base::Status Server::Serve(std::unique_ptr<Listener> listener) {
  Impl& m = *impl_;
  {
    std::lock_guard lock(m.mu);
    if (m.shutting_down.load() || m.closing) return ErrServerClosed;
    m.listeners.insert(listener.get());
    ++m.serving;
    m.StartWatcher();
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
    m.ReapFinished();
    {
      std::unique_lock lock(m.mu);
      // Back-pressure: at the cap, stop accepting until a connection ends.
      m.cv.wait(lock, [&] {
        return m.shutting_down.load() || m.closing || m.conns.size() < m.settings.max_connections;
      });
      if (m.shutting_down.load() || m.closing) break;
    }
    auto accepted = listener->Accept();
    if (!accepted) {
      {
        std::lock_guard lock(m.mu);
        if (m.shutting_down.load() || m.closing) break;
      }
      int code = accepted.error().code();
      if (code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM) {
        backoff = backoff == std::chrono::milliseconds(0) ? std::chrono::milliseconds(5)
                                                          : std::min(backoff * 2, std::chrono::milliseconds(1000));
        base::log::Warn("http: accept failed; retrying",
                        {{"error", accepted.error()}, {"delay_ms", static_cast<int64_t>(backoff.count())}});
        std::unique_lock lock(m.mu);
        m.cv.wait_for(lock, backoff, [&] { return m.shutting_down.load() || m.closing; });
        continue;
      }
      stop_serving();
      return accepted.error();
    }
    backoff = std::chrono::milliseconds(0);
    std::unique_ptr<net::Stream> stream = std::move(*accepted);
    std::lock_guard lock(m.mu);
    if (m.shutting_down.load() || m.closing) break;
    auto conn = std::make_shared<Impl::Conn>();
    conn->id = m.next_id++;
    conn->unix_socket = unix_socket;
    std::tie(conn->cut_ctx, conn->cut) = base::WithCancel(m.base_ctx);
    std::tie(conn->peer_ctx, conn->peer_gone) = base::WithCancel(conn->cut_ctx);
    auto& entry = m.conns[conn->id];
    entry.conn = conn;
    entry.thread = std::jthread([&m, conn, s = std::move(stream)]() mutable {
      // Nothing a client sends may end the process: whatever escapes the
      // request loop (a parser's exception, an allocation failure) ends
      // this connection only.
      try {
        m.ServeConn(conn, std::move(s));
      } catch (const std::exception& e) {
        base::log::Error("http: connection failed", {{"error", std::string(e.what())}});
      } catch (...) {
        base::log::Error("http: connection failed", {{"error", std::string("unknown exception")}});
      }
      m.Finish(conn->id);
    });
  }
  stop_serving();
  return ErrServerClosed;
}

base::Status Server::Shutdown(const base::Context& ctx) {
  Impl& m = *impl_;
  {
    std::lock_guard lock(m.mu);
    m.shutting_down.store(true);
    m.StopListeners();
    // Idle connections (no request begun) are closed now; the others close
    // after their current response.
    for (auto& [id, e] : m.conns) {
      int expected = kIdle;
      if (e.conn->state.compare_exchange_strong(expected, kClosed)) e.conn->cut();
    }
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
    m.StopListeners();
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
