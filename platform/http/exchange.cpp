#include "platform/http/exchange.h"

#include <fcntl.h>

#include <charconv>
#include <cstdlib>
#include <ctime>
#include <span>

#include "platform/base/log.h"
#include "platform/base/strings.h"
#include "platform/http/servefile.h"

namespace zivudez::http::internal {

const base::Error ErrBodyClosed = base::Error::Sentinel("http: invalid Read on closed Body");
const base::Error ErrClientTooSlow =
    base::Error::Sentinel("http: client too slow: below the minimum data rate", base::Kind::kTimeout);

namespace {

const base::Error ErrBodyNotAllowed =
    base::Error::Sentinel("http: request method or response status code does not allow body");
const base::Error ErrContentLength = base::Error::Sentinel("http: wrote more than the declared Content-Length");

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool ValidFieldName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), IsTokenChar);
}

// The text of the Date field for this second, cached per thread.
const std::string& HTTPDate() {
  thread_local std::time_t cached_second = 0;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    cached = FormatHTTPDate(now);
    cached_second = now;
  }
  return cached;
}

// The framing fields of a response are the server's: those a handler set
// are read (Connection: close, a declared Content-Length) and replaced.
constexpr std::string_view kFramingNames[] = {"Transfer-Encoding", "Connection", "Content-Length"};
constexpr std::span<const std::string_view> kFraming(kFramingNames);

bool BodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

// A field the server adds to the handler's header as it sends it.
struct ServerField {
  std::string_view name;
  std::string_view value;
};

// The status line, the header fields (but those named in `left_out`) and
// then `added`, in one allocation with room for `body_room` more bytes.
// Names that are no token are left out; values go on one line (CR and LF
// become spaces).
std::string SerializeHead(int status, const Header& header, std::span<const ServerField> added = {},
                          size_t body_room = 0, std::span<const std::string_view> left_out = {}) {
  std::string_view reason = StatusText(status);
  char code[16];
  auto [code_end, code_ec] = std::to_chars(code, code + sizeof code, status);
  (void)code_ec;
  std::string_view code_text(code, static_cast<size_t>(code_end - code));
  constexpr std::string_view kUnknown = "status code ";
  size_t size = 9 + code_text.size() + 1 + (reason.empty() ? kUnknown.size() + code_text.size() : reason.size()) + 4 +
                body_room;
  for (const auto& [name, value] : header.fields()) size += name.size() + 2 + value.size() + 2;
  for (const ServerField& f : added) size += f.name.size() + 2 + f.value.size() + 2;
  std::string out;
  out.reserve(size);
  out += "HTTP/1.1 ";
  out += code_text;
  out += ' ';
  if (reason.empty()) {
    out += kUnknown;
    out += code_text;
  } else {
    out += reason;
  }
  out += "\r\n";
  auto append = [&out](std::string_view name, std::string_view value) {
    out += name;
    out += ": ";
    size_t at = out.size();
    out += value;
    for (size_t i = at; i < out.size(); ++i)
      if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
    out += "\r\n";
  };
  for (const auto& [name, value] : header.fields()) {
    if (!ValidFieldName(name)) continue;
    if (std::any_of(left_out.begin(), left_out.end(), [&](std::string_view n) { return base::EqualFold(n, name); }))
      continue;
    append(name, base::TrimSpace(value));
  }
  for (const ServerField& f : added) append(f.name, f.value);
  out += "\r\n";
  return out;
}

// An answer that closes the connection, with the fields in `h` (plain
// text unless they say otherwise).
// SimpleAnswer: the status, its reason and an optional detail, with the
// fields the owner gives every answer of the server's own.
std::string PlainAnswer(Header h, int status, std::string_view body) {
  if (!h.Has("Content-Type")) h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("Connection", "close");
  h.Set("Content-Length", std::to_string(body.size()));
  h.Set("Date", HTTPDate());
  std::string out = SerializeHead(status, h, {}, body.size());
  out += body;
  return out;
}

}  // namespace

std::string SimpleAnswer(const Header& own, int status, std::string_view text) {
  std::string body = std::to_string(status) + " " + std::string(StatusText(status));
  if (!text.empty()) body += ": " + std::string(text);
  return PlainAnswer(own, status, body);
}

// The answer to plain HTTP sent to a TLS listener.
std::string PlainHTTPRefusal(const Header& own) {
  std::string out = "HTTP/1.0 400 Bad Request\r\n";
  for (const auto& [name, value] : own.fields()) out += name + ": " + value + "\r\n";
  out += "\r\nClient sent an HTTP request to an HTTPS server.\n";
  return out;
}

namespace {

std::string ChunkHead(size_t n) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n, 16);
  (void)ec;
  return std::string(buf, end) + "\r\n";
}

// The response of one request.
class ServerResponse final : public ResponseWriter {
 public:
  ServerResponse(net::Stream& stream, ServerBody& body, bool head, int version, bool keep_alive, const Header& own)
      : stream_(stream), body_(body), head_(head), version_(version), keep_alive_(keep_alive), own_(own) {}

  // Writes never wait on the client: what the socket does not take at once
  // goes to `backlog` (spilled into `dir`), which the loop sends after the
  // handler, up to its cap.
  void SetBacklog(Backlog* backlog, const std::string* dir) {
    backlog_ = backlog;
    backlog_dir_ = dir;
  }

  // Writes end at `deadline` and keep to the minimum rate.
  void SetLimits(base::TimePoint deadline, const ServerSettings& s) {
    write_deadline_ = deadline;
    pace_.emplace(s.min_rate_bytes, s.min_rate_window);
  }

  // After the status is set, a copy of the header taken with it, whose
  // changes do not count.
  Header& header() override {
    if (status_ != 0 && !copied_back_) {
      header_ = fields_;
      copied_back_ = true;
    }
    return header_;
  }

  // The header is taken as it stands now; later changes do not count.
  void WriteHeader(int status) override {
    if (status_ != 0) return;
    if (status < 200 || status > 999) status = 500;
    status_ = status;
    // Moved rather than copied: most handlers never look at it again.
    fields_ = std::move(header_);
    header_ = Header();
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
      // A first piece of a declared length goes out with the head in one
      // send: head and body in two small segments would wait on the
      // peer's delayed acknowledgement of the first.
      if (pending_.size() + data.size() <= kJoinedFirstWrite) {
        pending_.append(data);
        return Commit(false);
      }
      ZV_TRY(Commit(false));
    }
    return WriteBody(data);
  }

  base::Status Flush() override {
    if (status_ == 0) WriteHeader(200);
    if (err_) return err_;
    if (!committed_) return Commit(false, true);
    if (held_.empty()) return base::Ok();
    std::string out;
    FrameChunks(out, {}, true);
    return Send(out);
  }

  // After the handler: sends what is left and ends the message.
  base::Status Finish() {
    if (status_ == 0) WriteHeader(200);
    if (err_) return err_;
    if (!committed_) return Commit(true);
    if (refused_) return base::Ok();
    if (chunked_) {
      // The held-back tail, the last chunk and the trailer in one send.
      std::string out;
      FrameChunks(out, {}, true);
      out += "0\r\n\r\n";
      return Send(out);
    }
    if (declared_ && written_ < *declared_ && !head_) close_ = true;
    return base::Ok();
  }

  bool committed() const { return committed_; }
  // Forgets everything the handler set, for an error answer in its place.
  void Reset() {
    header_ = Header();
    fields_ = Header();
    copied_back_ = false;
    status_ = 0;
    pending_.clear();
    held_.clear();
    written_ = 0;
  }
  // Whether the connection can carry another request after this answer.
  bool Reusable() const { return committed_ && !err_ && !close_; }
  void SetClose() { close_ = true; }

 private:
  // `flush`: nothing of the body is held back (see FrameChunks).
  base::Status Commit(bool final, bool flush = false) {
    committed_ = true;
    bool body_reusable = body_.DrainForResponse();
    if (int status = body_.Refusal()) return Refuse(status);
    // Our framing: handler-set framing headers are replaced.
    const Header& taken = fields_;
    if (base::EqualFold(base::TrimSpace(taken.Get("Connection")), "close")) close_ = true;
    std::string length = std::string(base::TrimSpace(taken.Get("Content-Length")));
    if (!length.empty()) {
      uint64_t v = 0;
      auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), v);
      if (ec == std::errc() && end == length.data() + length.size()) declared_ = v;
    }

    // The framing fields go out after the handler's own, in this order.
    std::optional<uint64_t> length_field;
    if (!BodyAllowed(status_)) {
      if (status_ == 304 && declared_) length_field = *declared_;
      declared_.reset();
    } else if (head_) {
      if (declared_)
        length_field = *declared_;
      else if (final && written_ > 0)
        length_field = written_;
    } else if (declared_) {
      length_field = *declared_;
    } else if (final) {
      length_field = pending_.size();
    } else if (version_ >= 11) {
      chunked_ = true;
    } else {
      close_ = true;  // HTTP/1.0 without a length: the body ends with the connection
    }

    if (!body_reusable) close_ = true;
    if (!keep_alive_) close_ = true;
    ServerField added[4];
    size_t n_added = 0;
    char length_text[24];
    if (length_field) {
      auto [end, ec] = std::to_chars(length_text, length_text + sizeof length_text, *length_field);
      (void)ec;
      added[n_added++] = {"Content-Length", std::string_view(length_text, static_cast<size_t>(end - length_text))};
    }
    if (chunked_) added[n_added++] = {"Transfer-Encoding", "chunked"};
    if (close_)
      added[n_added++] = {"Connection", "close"};
    else if (version_ < 11)
      added[n_added++] = {"Connection", "keep-alive"};
    if (!taken.Has("Date")) added[n_added++] = {"Date", HTTPDate()};

    // Head and a body that fits go out in one send; room for the chunk
    // framing (its size line and the last chunk).
    std::string& body = pending_;
    std::string out = SerializeHead(status_, taken, std::span(added, n_added), body.size() + 32, kFraming);
    if (!body.empty()) {
      written_ += body.size();
      if (declared_ && written_ > *declared_) {
        body.clear();
        return Fail(ErrContentLength);
      }
      if (chunked_) {
        FrameChunks(out, body, flush);
      } else {
        out += body;
      }
      body.clear();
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
    return Send(SimpleAnswer(own_, status, ""));
  }

  base::Status WriteBody(std::string_view data) {
    if (refused_) return ErrBodyClosed;
    written_ += data.size();
    if (declared_ && written_ > *declared_) return Fail(ErrContentLength);
    if (!chunked_) return Send(data);
    std::string frame;
    FrameChunks(frame, data, false);
    if (frame.empty()) return base::Ok();
    return Send(frame);
  }

  // Chunked bodies: `data` joins the bytes held back, and all but the last
  // kChunkTail of them are appended to `out` as one chunk (all of them when
  // `all`). The tail waits for the next write, a Flush or the end, so that
  // the last chunk and the terminator go out in one send: a terminator of
  // its own would be a short segment of its own (a record of its own over
  // TLS).
  void FrameChunks(std::string& out, std::string_view data, bool all) {
    size_t total = held_.size() + data.size();
    size_t send = all ? total : total - std::min(total, kChunkTail);
    if (send > 0) {
      size_t from_held = std::min(held_.size(), send);
      out.reserve(out.size() + send + 32);
      out += ChunkHead(send);
      out.append(held_, 0, from_held);
      out.append(data.substr(0, send - from_held));
      out += "\r\n";
      held_.erase(0, from_held);
      data.remove_prefix(send - from_held);
    }
    held_.append(data);
  }

  base::Status Send(std::string_view bytes) {
    if (backlog_) {
      // Older bytes first, then these, as far as the socket takes them now.
      const size_t step = stream_.TLS() ? kTLSWriteStep : SIZE_MAX;
      stream_.SetWriteDeadline(kPassed);
      bool full = false;
      while (!backlog_->Empty() && !full) {
        auto next = backlog_->Next(step == SIZE_MAX ? 0 : step);
        if (!next) return Fail(next.error());
        auto put = stream_.Write(next->data(), std::min(next->size(), step));
        if (!put && !put.error().Is(net::ErrIOTimeout)) return Fail(put.error());
        if (put) backlog_->Consume(*put);
        full = !put;
      }
      while (!full && !bytes.empty()) {
        auto put = stream_.Write(bytes.data(), std::min(bytes.size(), step));
        if (!put && !put.error().Is(net::ErrIOTimeout)) return Fail(put.error());
        if (put) bytes.remove_prefix(*put);
        full = !put;
      }
      if (bytes.empty()) return base::Ok();
      auto kept = backlog_->Add(bytes, *backlog_dir_);
      if (!kept) return Fail(kept.error());
      if (*kept) return base::Ok();
      // Past the backlog's cap: from here this thread waits on the client.
      while (!backlog_->Empty()) {
        auto next = backlog_->Next(step == SIZE_MAX ? 0 : step);
        if (!next) return Fail(next.error());
        size_t n = std::min(next->size(), step);
        ZV_TRY(SendWaiting(next->substr(0, n)));
        backlog_->Consume(n);
      }
    }
    return SendWaiting(bytes);
  }

  // Blocking writes under the write deadline and the minimum rate.
  base::Status SendWaiting(std::string_view bytes) {
    auto write = [&](base::TimePoint until) -> base::Result<size_t> {
      stream_.SetWriteDeadline(until);
      return stream_.Write(bytes.data(), bytes.size());
    };
    while (!bytes.empty()) {
      auto put = pace_ ? pace_->Run(write_deadline_, write) : write(write_deadline_);
      if (!put) return Fail(put.error());
      bytes.remove_prefix(*put);
    }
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
  const Header& own_;  // the fields of the server's own answers
  Header header_;
  Header fields_;  // the header as it stood when the status was set
  bool copied_back_ = false;
  int status_ = 0;
  bool committed_ = false;
  bool chunked_ = false;
  bool close_ = false;
  bool refused_ = false;
  std::optional<uint64_t> declared_;
  uint64_t written_ = 0;
  std::string pending_;
  std::string held_;  // the end of a chunked body not yet sent
  base::Error err_;
  base::TimePoint write_deadline_ = base::TimePoint::max();
  std::optional<Pace> pace_;
  Backlog* backlog_ = nullptr;
  const std::string* backlog_dir_ = nullptr;
};

}  // namespace

base::Result<int> SpillFile(const std::string& dir) {
  std::string where = dir;
  if (where.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    where = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  }
  int fd = ::open(where.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return base::SysError("open", where, errno);
  std::string path = where + "/.body-XXXXXX";
  fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return base::SysError("create", path, errno);
  ::unlink(path.c_str());
  return fd;
}

bool WouldBlock(const BeastStream& io) { return io.error().Is(net::ErrIOTimeout); }

void LimitParser(Parser& parser, const ServerSettings& s) {
  parser.header_limit(static_cast<uint32_t>(std::min<size_t>(s.max_header_bytes, UINT32_MAX)));
  parser.body_limit(boost::none);  // handlers keep to their own limits
}

size_t BufferLimit(const ServerSettings& s) { return std::max<size_t>(s.max_header_bytes, kReadChunk) + 2 * 65536; }

std::string TooLarge(const ServerSettings& s) { return SimpleAnswer(s.own_answer_header, 431, ""); }

std::optional<std::string> HeadRefusal(const ServerSettings& s, const error_code& ec, const BeastStream& io,
                                       const boost::beast::flat_buffer& buffer) {
  const Header& own = s.own_answer_header;
  if (ec == bhttp::error::header_limit) return TooLarge(s);
  if (ec == bhttp::error::bad_version && WellFormedVersion(buffer))
    return SimpleAnswer(own, 505, "unsupported protocol version");
  if (!io.error() && ec != bhttp::error::partial_message && ec != bhttp::error::end_of_stream &&
      ec != boost::asio::error::eof) {
    return SimpleAnswer(own, 400, ec.message());
  }
  return std::nullopt;
}

std::optional<std::string> Begin(const ServerSettings& s, const Parser& parser, std::optional<Head>& head) {
  head.emplace(CheckHead(parser.get()));
  if (head->status != 0) return SimpleAnswer(s.own_answer_header, head->status, head->problem);
  return std::nullopt;
}

BodyPlan PlanBody(const ServerSettings& s, const Head& head, const Parser& parser) {
  if (parser.is_done() || !s.body_limits || head.server_options) return {};
  BodyLimit limit = s.body_limits(head.request);
  auto declared = parser.content_length();
  if (declared && *declared > limit.bytes) return {BodyPlan::kRefuse, std::move(limit)};
  return {BodyPlan::kReceive, std::move(limit)};
}

std::string EarlyAnswerText(const Header& own, const EarlyAnswer& a) {
  Header h = own;
  for (const auto& [name, value] : a.header.fields()) h.Set(name, value);
  return PlainAnswer(std::move(h), a.status, a.body);
}

std::string NoRoom(const ServerSettings& s, const base::Error& cause) {
  static base::log::Throttle unstored(base::log::Level::kWarn, "http: request body could not be stored");
  unstored.Log(cause, {{"dir", s.body_dir}});
  return SimpleAnswer(s.own_answer_header, 503, "request body could not be stored");
}

std::string BodyRefusal(const ServerSettings& s, const BodyLimit& limit) {
  Header h = s.own_answer_header;
  h.Set("X-Content-Type-Options", "nosniff");
  return PlainAnswer(std::move(h), 413, limit.refusal + "\n");
}

After ServeOne(const ServerSettings& s, const Exchange& x, const std::atomic<bool>& shutting_down) {
  net::Stream* stream = &x.stream;
  auto write_deadline = base::Clock::now() + s.write_timeout;
  stream->SetReadDeadline(x.request_start + s.read_timeout);
  stream->SetWriteDeadline(write_deadline);

  Request& req = x.head.request;
  req.remote_address = x.remote;
  req.tls = s.tls != nullptr;
  req.peer_uid = x.peer_uid;
  auto [req_ctx, end_request] = base::WithCancel(x.conn_ctx);
  req.context = req_ctx;

  ServerBody& body = x.body;
  body.SetLimits(x.request_start + s.read_timeout, s);
  req.SetBody(body);
  ServerResponse w(*stream, body, req.method == "HEAD", req.version, x.keep_alive, s.own_answer_header);
  w.SetLimits(write_deadline, s);
  if (x.backlog) {
    x.backlog->deadline = write_deadline;
    w.SetBacklog(x.backlog, &s.body_dir);
  }
  if (x.head.server_options) {
    w.header() = s.own_answer_header;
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
        w.header() = s.own_answer_header;
        Error(w, "Internal Server Error", 500);
      }
      w.SetClose();
    }
  }
  end_request();
  if (shutting_down.load()) w.SetClose();
  auto finished_ok = w.Finish();
  if (finished_ok && w.Reusable()) return After::kKeep;
  if (!finished_ok) return After::kClose;
  if (body.Drainable()) return After::kDrain;
  return body.Unfinished() ? After::kLinger : After::kClose;
}

// Requests on one stream, one after another, with blocking reads and
// writes (for the fuzz targets).
void ServeStream(const ServerSettings& settings, net::Stream& stream) {
  boost::beast::flat_buffer buffer(BufferLimit(settings));
  const std::string remote;
  const std::atomic<bool> shutting_down{false};
  while (true) {
    Parser parser;
    LimitParser(parser, settings);
    BeastStream io(stream);
    error_code ec;
    Guarded(ec, bhttp::error::bad_field, [&] { bhttp::read_header(io, buffer, parser, ec); });
    if (ec) {
      if (auto answer = HeadRefusal(settings, ec, io, buffer)) (void)stream.WriteAll(*answer);
      return;
    }
    auto start = base::Clock::now();
    std::optional<internal::Head> head;
    if (auto refusal = Begin(settings, parser, head)) {
      (void)stream.WriteAll(*refusal);
      return;
    }
    ServerBody body(stream, buffer, parser, head->expect_continue);
    BodyPlan plan = PlanBody(settings, *head, parser);
    if (plan.what == BodyPlan::kReceive) {
      // Reads that wait: the body is whole (its screen passed), refused,
      // too large or failed.
      Screener screener;
      screener.Start(plan.limit);
      while (true) {
        BodyStep step = body.Receive(plan.limit.bytes, screener.need(), settings.body_dir, start + settings.read_timeout);
        if (step == BodyStep::kTooLarge) {
          plan.what = BodyPlan::kRefuse;
          break;
        }
        if (step == BodyStep::kNoRoom) {
          (void)stream.WriteAll(NoRoom(settings, body.failure()));
          return;
        }
        if (step != BodyStep::kDone && step != BodyStep::kEnough) {
          if (int status = body.Refusal()) (void)stream.WriteAll(SimpleAnswer(settings.own_answer_header, status, ""));
          return;
        }
        if (screener.active()) {
          if (auto answer = screener.Look(plan.limit, head->request, body)) {
            (void)stream.WriteAll(EarlyAnswerText(settings.own_answer_header, *answer));
            return;
          }
        }
        if (step == BodyStep::kDone && !screener.active()) break;
      }
    }
    if (plan.what == BodyPlan::kRefuse) {
      (void)stream.WriteAll(BodyRefusal(settings, plan.limit));
      return;
    }
    base::Context background;
    Exchange x{stream, *head, body, parser.get().keep_alive(), start, remote, std::nullopt, background, nullptr};
    if (ServeOne(settings, x, shutting_down) != After::kKeep) return;
  }
}


}  // namespace zivudez::http::internal
