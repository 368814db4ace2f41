#include "internal/antivirus/antivirus.h"
#include "internal/antivirus/replies.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "internal/queue/store.h"
#include "platform/base/files.h"
#include "platform/base/strings.h"
#include "platform/net/dial.h"
#include "platform/net/stream.h"
#include "platform/net/tls.h"
#include "platform/net/url.h"

namespace zivudez::antivirus {

using base::Error;
using base::Result;
using base::Status;

const Error ErrInvalidConfig = Error::Sentinel("invalid antivirus settings");

namespace {

constexpr size_t kPiece = 32768;
constexpr size_t kPingReplyCap = 64;
constexpr size_t kOptionsLineCap = 4096;
constexpr const char* kDefaultICAPPort = "1344";

// The end of a time budget counted from now, or the caller's deadline when
// that comes first.
base::TimePoint Budget(const base::Context& ctx, base::Duration budget) {
  const base::TimePoint end = base::Clock::now() + budget;
  const std::optional<base::TimePoint> caller = ctx.Deadline();
  return caller && *caller < end ? *caller : end;
}

Error Invalid(const char* text) { return Error::WithCause(text, ErrInvalidConfig); }

// The endpoint with its scheme lowered, as every comparison sees it.
Result<net::URL> ParseEndpoint(const std::string& endpoint) {
  ZV_ASSIGN(net::URL url, net::ParseURL(endpoint));
  url.scheme = base::ToLower(url.scheme);
  return url;
}

// A failure text of the exchanges, keeping the underlying error (and its
// kind) as the cause without changing the text.
Error Fail(const char* text, const Error& cause) { return Error::WithCause(text, cause); }
Error Fail(const char* text) { return Error::New(text); }

// Closes the file when the check returns.
struct FileCloser {
  int fd;
  ~FileCloser() { ::close(fd); }
};

// Reads up to 32 KiB of the document; 0 at its end.
Result<size_t> ReadPiece(int fd, const std::string& path, char* buf) {
  for (;;) {
    const ssize_t n = ::read(fd, buf, kPiece);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return base::SysError("read", path, errno);
  }
}

// The bytes before the first `delim`, read from at most `cap` bytes. Fails
// when the stream ends, breaks or reaches the cap without it.
Result<std::string> ReadUntil(net::Stream& stream, char delim, size_t cap) {
  std::string got;
  char buf[1024];
  while (got.size() < cap) {
    ZV_ASSIGN(size_t n, stream.Read(buf, std::min(sizeof buf, cap - got.size())));
    if (n == 0) return Error::New("unexpected EOF", base::Kind::kProtocol);
    const size_t start = got.size();
    got.append(buf, n);
    if (const size_t at = got.find(delim, start); at != std::string::npos) {
      got.resize(at);
      return got;
    }
  }
  return Error::New("reply too long", base::Kind::kProtocol);
}

// --- ClamAV -------------------------------------------------------------

Status ClamVerdict(const std::string& reply) {
  if (reply == "stream: OK") return base::Ok();
  const Error said = Error::New("clamd replied " + base::Quote(reply));
  if (reply.size() >= 6 && base::HasSuffix(reply, " FOUND")) return Fail("malware detected", said);
  return Fail("ClamAV did not confirm a clean document", said);
}

// One INSTREAM exchange: the command, length-prefixed pieces, an empty
// piece, then clamd's NUL-terminated verdict.
Status Clam(net::Stream& stream, int fd, const std::string& path) {
  using namespace std::string_view_literals;
  if (auto st = stream.WriteAll("zINSTREAM\0"sv); !st) return Fail("ClamAV connection failed", st.error());

  // clamd stops reading and answers once a stream passes its size limit,
  // so a failed send is not the end: its reply, when one can be read, is
  // the finding (but never a clean one).
  Error send_error;
  std::string frame(4 + kPiece, '\0');
  for (;;) {
    ZV_ASSIGN(size_t n, ReadPiece(fd, path, frame.data() + 4));
    if (n == 0) break;
    frame[0] = static_cast<char>((n >> 24) & 0xff);
    frame[1] = static_cast<char>((n >> 16) & 0xff);
    frame[2] = static_cast<char>((n >> 8) & 0xff);
    frame[3] = static_cast<char>(n & 0xff);
    if (auto st = stream.WriteAll(std::string_view(frame.data(), 4 + n)); !st) {
      send_error = st.error();
      break;
    }
  }
  if (!send_error) {
    if (auto st = stream.WriteAll("\0\0\0\0"sv); !st) send_error = st.error();
  }

  return ReadClamVerdict(stream, send_error);
}

// --- ICAP ---------------------------------------------------------------

// Lines of an ICAP reply, through one byte cap for everything read.
class ReplyReader {
 public:
  ReplyReader(net::Stream& stream, size_t cap) : stream_(stream), left_(cap) {}

  // The next line without its line feed (and a carriage return before it);
  // fails at the cap or when the stream ends or breaks first.
  Result<std::string> Line() {
    for (;;) {
      if (const size_t at = buf_.find('\n', pos_); at != std::string::npos) {
        std::string line = buf_.substr(pos_, at - pos_);
        pos_ = at + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (left_ == 0) return Error::New("reply too long", base::Kind::kProtocol);
      buf_.erase(0, pos_);
      pos_ = 0;
      char chunk[2048];
      ZV_ASSIGN(size_t n, stream_.Read(chunk, std::min(sizeof chunk, left_)));
      if (n == 0) return Error::New("unexpected EOF", base::Kind::kProtocol);
      left_ -= n;
      buf_.append(chunk, n);
    }
  }

 private:
  net::Stream& stream_;
  size_t left_;
  std::string buf_;
  size_t pos_ = 0;
};

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

// One "Name: value" line of a MIME header block.
bool ValidHeaderLine(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  for (unsigned char c : line.substr(0, colon)) {
    if (!IsTokenChar(c)) return false;
  }
  for (unsigned char c : line.substr(colon + 1)) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// Reads the header lines up to the empty line; continuation lines (leading
// space or tab) extend the header before them.
Status ReadHeaders(ReplyReader& reader) {
  bool first = true;
  for (;;) {
    Result<std::string> line = reader.Line();
    if (!line) return Fail("invalid ICAP headers", line.error());
    if (line->empty()) return base::Ok();
    const char lead = (*line)[0];
    if (lead == ' ' || lead == '\t') {
      if (first) return Fail("invalid ICAP headers");
      for (unsigned char c : *line) {
        if ((c < 0x20 && c != '\t') || c == 0x7f) return Fail("invalid ICAP headers");
      }
    } else if (!ValidHeaderLine(*line)) {
      return Fail("invalid ICAP headers");
    }
    first = false;
  }
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; };
  while (i < s.size()) {
    while (i < s.size() && space(s[i])) ++i;
    const size_t start = i;
    while (i < s.size() && !space(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// A status line and its headers; the status code.
Result<int> ReadStatus(ReplyReader& reader) {
  Result<std::string> line = reader.Line();
  if (!line) return Fail("ICAP response incomplete", line.error());
  const std::vector<std::string_view> fields = Fields(*line);
  if (fields.size() < 2 || fields[0] != "ICAP/1.0") return Fail("invalid ICAP response");
  const std::string_view code = fields[1];
  if (code.empty() || code.size() > 9) return Fail("invalid ICAP status");
  int status = 0;
  for (char c : code) {
    if (c < '0' || c > '9') return Fail("invalid ICAP status");
    status = status * 10 + (c - '0');
  }
  ZV_TRY(ReadHeaders(reader));
  return status;
}

// One RESPMOD exchange without preview: the document as the body of an
// encapsulated HTTP response, sent chunked; 204 is the clean verdict.
Status ICAP(net::Stream& stream, int fd, const std::string& path, int64_t size, const net::URL& endpoint) {
  const std::string http = fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: {}\r\n\r\n", size);
  net::URL target = endpoint;
  target.scheme = "icap";
  const std::string request =
      fmt::format("RESPMOD {} ICAP/1.0\r\nHost: {}\r\nAllow: 204\r\nEncapsulated: res-hdr=0, res-body={}\r\n\r\n{}",
                  target.String(), endpoint.host, http.size(), http);
  if (auto st = stream.WriteAll(request); !st) return Fail("ICAP connection failed", st.error());

  std::string piece(kPiece, '\0');
  std::string frame;
  frame.reserve(kPiece + 16);
  for (;;) {
    ZV_ASSIGN(size_t n, ReadPiece(fd, path, piece.data()));
    if (n == 0) break;
    frame = fmt::format("{:x}\r\n", n);
    frame.append(piece.data(), n).append("\r\n");
    if (auto st = stream.WriteAll(frame); !st) return Fail("ICAP transfer failed", st.error());
  }
  if (auto st = stream.WriteAll("0\r\n\r\n"); !st) return Fail("ICAP transfer failed", st.error());

  return ReadICAPVerdict(stream);
}

}  // namespace

Status ReadClamVerdict(net::Stream& stream, const Error& send_error) {
  Result<std::string> reply = ReadUntil(stream, '\0', kClamReplyCap);
  if (!reply) {
    if (send_error) return Fail("ClamAV transfer failed", send_error);
    return Fail("ClamAV response incomplete", reply.error());
  }
  if (send_error && *reply == "stream: OK") return Fail("ClamAV transfer failed", send_error);
  return ClamVerdict(*reply);
}

Status ReadICAPVerdict(net::Stream& stream) {
  ReplyReader reader(stream, kICAPReplyCap);
  ZV_ASSIGN(int status, ReadStatus(reader));
  if (status == 100) {
    ZV_ASSIGN(status, ReadStatus(reader));
    if (status == 100) return Fail("ICAP response incomplete");
  }
  if (status == 204) return base::Ok();
  if (status == 200) return Fail("ICAP returned a blocking or modified response");
  return Fail("ICAP did not confirm a clean document", Error::New(fmt::format("ICAP status {}", status)));
}

// --- settings -----------------------------------------------------------

Status Validate(const Config& config) {
  if (!config.enabled && config.endpoint.empty()) return base::Ok();
  Result<net::URL> parsed = ParseEndpoint(config.endpoint);
  if (!parsed || parsed->user || !parsed->raw_query.empty() || !parsed->fragment.empty()) {
    return Invalid("invalid antivirus endpoint");
  }
  const net::URL& url = *parsed;
  if (config.engine == "icap") {
    if ((url.scheme != "icap" && url.scheme != "icaps") || url.Hostname().empty() || url.path.empty() ||
        url.path == "/") {
      return Invalid("ICAP: icap(s)://host:1344/service");
    }
    return base::Ok();
  }
  if (config.engine == "clamav") {
    const bool unix_socket = url.scheme == "unix" && !url.path.empty() && url.host.empty();
    const bool tcp = url.scheme == "tcp" && !url.Hostname().empty() && !url.Port().empty() && url.path.empty();
    if (!unix_socket && !tcp) return Invalid("ClamAV: unix:///path/clamd.sock or tcp://host:3310");
    return base::Ok();
  }
  return Invalid("choose ClamAV or ICAP");
}

// --- slots --------------------------------------------------------------

struct Service::Slots {
  std::mutex mu;
  std::condition_variable cv;
  int free = 0;

  // Takes a slot, waiting until one is free, the context ends or the
  // deadline passes.
  static Status Acquire(const std::shared_ptr<Slots>& self, const base::Context& ctx, base::TimePoint deadline) {
    // The context's end wakes the waiters; the callback holds the state so
    // that it may run late without harm.
    const std::function<bool()> stop = base::AfterFunc(ctx, [self] {
      std::lock_guard lock(self->mu);
      self->cv.notify_all();
    });
    std::unique_lock lock(self->mu);
    self->cv.wait_until(lock, deadline, [&] { return self->free > 0 || ctx.Done(); });
    const bool got = !ctx.Done() && self->free > 0;
    if (got) --self->free;
    lock.unlock();
    stop();
    if (got) return base::Ok();
    return ctx.Done() ? ctx.Err() : base::ErrDeadlineExceeded;
  }

  void Release() {
    std::lock_guard lock(mu);
    ++free;
    // Every waiter looks: one whose context has ended leaves without taking.
    cv.notify_all();
  }
};

Service::Service(queue::Store* store, int slots, Options options)
    : store_(store), slots_(std::make_shared<Slots>()), options_(std::move(options)) {
  slots_->free = slots > 0 ? slots : 1;
}

Service::~Service() = default;

std::unique_ptr<Service> New(queue::Store* store, int slots, Options options) {
  return std::make_unique<Service>(store, slots, std::move(options));
}

Result<Config> Service::Config(const base::Context& ctx) {
  antivirus::Config config;
  ZV_TRY(store_->Setting(ctx, kSettingKey, &config));
  return config;
}

Result<Config> Service::Configure(const base::Context& ctx, const antivirus::Config& config) {
  ZV_TRY(Validate(config));
  ZV_TRY(store_->SetSetting(ctx, kSettingKey, config));
  return config;
}

// --- connections --------------------------------------------------------

Result<std::unique_ptr<net::Stream>> Service::connect(const base::Context& ctx, const std::string& endpoint,
                                                      base::TimePoint deadline) const {
  ZV_ASSIGN(const net::URL url, ParseEndpoint(endpoint));
  const base::Duration left = deadline - base::Clock::now();
  if (left <= base::Duration::zero()) return base::ErrDeadlineExceeded;
  net::Dialer dialer;
  dialer.timeout = std::min<base::Duration>(left, options_.connect_timeout);
  dialer.resolver = options_.resolver;
  Result<std::unique_ptr<net::Stream>> dialed = url.scheme == "unix"
      ? dialer.DialUnix(ctx, url.path)
      : dialer.DialTCP(ctx, net::JoinHostPort(url.Hostname(), url.Port().empty() ? kDefaultICAPPort : url.Port()));
  // A scanner not reached is unavailable; one reached that fails its
  // handshake is not.
  if (!dialed)
    return Error::WithCause(dialed.error().message(), printing::ErrValidatorUnavailable).WithKind(dialed.error().kind());
  std::unique_ptr<net::Stream> stream = std::move(*dialed);
  if (url.scheme == "icaps") {
    net::TLSClientConfig tls;
    tls.server_name = url.Hostname();
    tls.ca_files = options_.ca_files;
    ZV_ASSIGN(stream, net::TLSClientHandshake(tls, std::move(stream), ctx, deadline));
  }
  // Every read and write ends at the deadline, or sooner when the context
  // ends.
  stream->SetDeadline(deadline);
  stream->SetContext(ctx);
  return stream;
}

// --- the check ----------------------------------------------------------

Status Service::Check(const base::Context& ctx, const std::string& path) {
  Result<antivirus::Config> config = Config(ctx);
  if (!config) return Fail("antivirus policy unavailable; document blocked", config.error());
  if (!config->enabled) return base::Ok();
  ZV_TRY(Validate(*config));

  const base::TimePoint deadline = Budget(ctx, options_.check_timeout);
  if (auto st = Slots::Acquire(slots_, ctx, deadline); !st) return Fail("antivirus timeout; document blocked", st.error());
  struct Release {
    Slots& slots;
    ~Release() { slots.Release(); }
  } release_at_exit{*slots_};

  // O_NONBLOCK: a FIFO in place of the document must not hang the open; it
  // is refused below as not a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return base::SysError("open", path, errno);
  FileCloser closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > kMaxDocument) {
    return Fail("antivirus document size/type rejected");
  }

  Result<std::unique_ptr<net::Stream>> stream = connect(ctx, config->endpoint, deadline);
  if (!stream) return Fail("antivirus unavailable; document blocked", stream.error());
  struct CloseStream {
    net::Stream& s;
    ~CloseStream() { s.Close(); }
  } close_at_exit{**stream};

  Status verdict;
  if (config->engine == "clamav") {
    verdict = Clam(**stream, fd, path);
  } else {
    ZV_ASSIGN(const net::URL url, ParseEndpoint(config->endpoint));
    verdict = ICAP(**stream, fd, path, info.st_size, url);
  }
  if (!verdict) return Error::Wrap("antivirus blocked document", verdict.error());
  return base::Ok();
}

// --- the connection test ------------------------------------------------

Status Service::Test(const base::Context& ctx) {
  ZV_ASSIGN(const antivirus::Config config, Config(ctx));
  ZV_TRY(Validate(config));
  if (config.endpoint.empty()) return Fail("configure antivirus endpoint");

  Result<std::unique_ptr<net::Stream>> stream = connect(ctx, config.endpoint, Budget(ctx, options_.test_timeout));
  if (!stream) return Fail("antivirus connection failed", stream.error());
  struct CloseStream {
    net::Stream& s;
    ~CloseStream() { s.Close(); }
  } close_at_exit{**stream};

  if (config.engine == "clamav") {
    using namespace std::string_view_literals;
    ZV_TRY((*stream)->WriteAll("zPING\0"sv));
    Result<std::string> reply = ReadUntil(**stream, '\0', kPingReplyCap);
    if (!reply) return Fail("ClamAV PING failed", reply.error());
    if (*reply != "PONG") return Fail("ClamAV PING failed");
    return base::Ok();
  }
  ZV_ASSIGN(const net::URL url, ParseEndpoint(config.endpoint));
  ZV_TRY((*stream)->WriteAll(fmt::format("OPTIONS {} ICAP/1.0\r\nHost: {}\r\n\r\n", config.endpoint, url.host)));
  Result<std::string> line = ReadUntil(**stream, '\n', kOptionsLineCap);
  if (!line) return Fail("ICAP OPTIONS failed", line.error());
  if (!base::HasPrefix(*line, "ICAP/1.0 200 ")) return Fail("ICAP OPTIONS failed");
  return base::Ok();
}

}  // namespace zivudez::antivirus
