#include "platform/http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <iterator>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <span>
#include <thread>
#include <vector>

#include "platform/base/files.h"
#include "platform/base/heap.h"
#include "platform/base/log.h"
#include "platform/base/strings.h"
#include "platform/http/beast_stream.h"
#include "platform/http/request_head.h"
#include "platform/http/servefile.h"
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

const base::Error ErrClientTooSlow =
    base::Error::Sentinel("http: client too slow: below the minimum data rate", base::Kind::kTimeout);

// Unread request body that has already come, which the server drops on the
// handler's thread after a response to keep the connection. When more is
// still on its way, the answer closes the connection and the rest is read
// and dropped on the event loop: up to kMaxDrainAfterAnswer of a body (the
// largest document the server takes), within the request's deadline, so a
// client that sends its whole body before it reads still gets the answer.
constexpr uint64_t kMaxDrain = 256 * 1024;
constexpr uint64_t kMaxDrainAfterAnswer = 104857600;
// What the loop drops of a body at a time before it lets the other
// connections have their turn.
constexpr size_t kDrainStep = 1 << 20;
// A body received on the loop stays in memory up to this size (or the
// start its route's screen asks for); beyond, it goes into a file.
constexpr uint64_t kBodyInMemory = 65536;
// What the loop receives of a body in one read.
constexpr size_t kReceiveStep = 65536;
// What the socket does not take of an answer while its handler runs is
// kept for the loop: in memory up to the first, in a file up to the
// second; beyond, the handler waits on the client itself.
constexpr size_t kBacklogInMemory = 65536;
constexpr uint64_t kBacklogInFile = uint64_t{128} << 20;
// One write of an answer on a TLS stream: a write that would block is
// retried with at least its bytes, which the backlog can always give.
constexpr size_t kTLSWriteStep = 16384;
// A response body this short that is complete when the handler returns is
// sent with Content-Length instead of chunked.
constexpr size_t kResponseBuffer = 4096;
// The most of a first body write that is copied to go out with the head.
constexpr size_t kJoinedFirstWrite = 65536;
// The end of a chunked body held back until the next write, so that the
// last chunk goes out with the terminator.
constexpr size_t kChunkTail = 4096;
// After answering a request whose body was not read, the server stops
// writing and keeps reading for this long before it closes, so the client
// can take the answer before a reset arrives.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr uint64_t kLingerBytes = 4 << 20;
// Closes after which the server gives freed memory back to the system, and
// how long it waits from there for the rest of the burst.
constexpr size_t kTrimAfterCloses = 256;
constexpr auto kTrimDelay = std::chrono::seconds(1);
constexpr auto kTrimQuiet = std::chrono::seconds(5);  // without a close: the spell is over
// Descriptor states a loop makes beyond its share of the connection
// budget before the first connection.
constexpr size_t kDescriptorSlack = 256;
// What the first read of a request asks for.
constexpr size_t kReadChunk = 16384;
// Room for body reads: the parser reads no more than its buffer's free
// capacity, which after a short head would stay at 512 bytes a read.
constexpr size_t kBodyReadRoom = 65536;

// A deadline already passed: stream operations return at once instead of
// waiting (ErrIOTimeout when they would block).
constexpr base::TimePoint kPassed{};

// An unnamed file in `dir` (the system's temporary directory when empty)
// for bytes that do not fit in memory. Where the file system makes no
// unnamed files, a named one is made and removed at once.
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

// A descriptor of a spill file, closed with its owner.
class SpillFd {
 public:
  SpillFd() = default;
  SpillFd(const SpillFd&) = delete;
  SpillFd& operator=(const SpillFd&) = delete;
  ~SpillFd() { Reset(); }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  base::Status Open(const std::string& dir) {
    ZV_ASSIGN(fd_, SpillFile(dir));
    return base::Ok();
  }
  bool open() const { return fd_ >= 0; }
  base::Status WriteAt(const char* p, size_t n, uint64_t at) {
    while (n > 0) {
      ssize_t put = ::pwrite(fd_, p, n, static_cast<off_t>(at));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return base::SysError("write", "spill file", put < 0 ? errno : ENOSPC);
      p += put;
      n -= static_cast<size_t>(put);
      at += static_cast<uint64_t>(put);
    }
    return base::Ok();
  }
  base::Result<size_t> ReadAt(char* p, size_t n, uint64_t at) {
    while (true) {
      ssize_t got = ::pread(fd_, p, n, static_cast<off_t>(at));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return base::SysError("read", "spill file", errno);
      return static_cast<size_t>(got);
    }
  }

 private:
  int fd_ = -1;
};

// What the socket did not take of an answer while its handler ran, in the
// order it was written, for the loop to send after the handler: in memory,
// and past kBacklogInMemory in a spill file.
class Backlog {
 public:
  bool Empty() const { return mem_pos_ == mem_.size() && file_read_ == file_size_; }

  // False (nothing kept) when the backlog would grow past its cap.
  base::Result<bool> Add(std::string_view data, const std::string& dir) {
    bool file_drained = file_read_ == file_size_;
    if (file_drained && mem_.size() - mem_pos_ + data.size() <= kBacklogInMemory) {
      Compact();
      mem_.append(data);
      return true;
    }
    if (file_drained) file_read_ = file_size_ = 0;
    if (file_size_ + data.size() > kBacklogInFile) return false;
    if (!file_.open()) ZV_TRY(file_.Open(dir));
    ZV_TRY(file_.WriteAt(data.data(), data.size(), file_size_));
    file_size_ += data.size();
    return true;
  }

  // The next bytes to send, at least `at_least` of them while there are so
  // many.
  base::Result<std::string_view> Next(size_t at_least) {
    at_least = std::max<size_t>(at_least, 1);
    while (mem_.size() - mem_pos_ < at_least && file_read_ < file_size_) {
      Compact();
      size_t take = static_cast<size_t>(std::min<uint64_t>(kReceiveStep, file_size_ - file_read_));
      size_t at = mem_.size();
      mem_.resize(at + take);
      ZV_ASSIGN(size_t got, file_.ReadAt(mem_.data() + at, take, file_read_));
      mem_.resize(at + got);
      if (got == 0) return base::Error::New("http: answer backlog cut short", base::Kind::kProtocol);
      file_read_ += got;
    }
    return std::string_view(mem_).substr(mem_pos_);
  }

  void Consume(size_t n) {
    mem_pos_ += n;
    if (mem_pos_ == mem_.size()) {
      mem_pos_ = 0;
      mem_.clear();
    }
  }

  // Forgets everything; the memory and the file go.
  void Clear() {
    std::string().swap(mem_);
    mem_pos_ = 0;
    file_.Reset();
    file_read_ = file_size_ = 0;
  }

  base::TimePoint deadline;  // the answer's write deadline

 private:
  void Compact() {
    if (mem_pos_ == 0) return;
    mem_.erase(0, mem_pos_);
    mem_pos_ = 0;
  }

  std::string mem_;
  size_t mem_pos_ = 0;
  SpillFd file_;
  uint64_t file_read_ = 0;
  uint64_t file_size_ = 0;
};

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

// The floor under a client's pace while a handler thread waits on it: in
// any `window` of waiting, at least `bytes` must pass. Only the time the
// thread spends blocked on the client counts, so a handler that works
// between its reads (or a loaded machine) costs the client nothing.
class Pace {
 public:
  Pace(size_t bytes, base::Duration window) : bytes_(bytes), window_(window) {}

  // How much longer the thread may wait now before the floor is broken.
  base::Duration Allowance() const {
    if (bytes_ == 0 || window_ <= base::Duration::zero()) return base::Duration::max();
    // Broken once the bytes moved since `now - window` fall short: the first
    // mark past `need` is the last whose bytes still count.
    int64_t need = static_cast<int64_t>(total_) - static_cast<int64_t>(bytes_);
    for (const Mark& m : marks_) {
      if (static_cast<int64_t>(m.total) > need) return std::max(waited_, m.at + window_) - waited_;
    }
    return base::Duration::zero();
  }
  bool Broken() const { return Allowance() <= base::Duration::zero(); }

  // After an operation: how long it waited and how much it moved.
  void Record(base::Duration waited, size_t moved) {
    waited_ += std::max(waited, base::Duration::zero());
    total_ += moved;
    if (moved > 0) {
      // Marks a second apart at most: a later mark taken for an earlier
      // one only ever counts bytes later than they came.
      if (marks_.size() > 1 && marks_.back().at + std::chrono::seconds(1) > waited_)
        marks_.back() = {waited_, total_};
      else
        marks_.push_back({waited_, total_});
    }
    while (marks_.size() > 1 && marks_[1].at <= waited_ - window_) marks_.pop_front();
  }

  // A blocking operation under the floor and the caller's own deadline:
  // `op` runs with the earlier of the two; a time-out that is the floor's
  // becomes ErrClientTooSlow.
  template <class Op>
  base::Result<size_t> Run(base::TimePoint deadline, Op op) {
    auto start = base::Clock::now();
    base::Duration allowance = Allowance();
    base::TimePoint until = allowance >= deadline - start ? deadline : start + allowance;
    base::Result<size_t> n = op(until);
    Record(base::Clock::now() - start, n ? *n : 0);
    if (!n && n.error().Is(net::ErrIOTimeout) && until < deadline && Broken()) return ErrClientTooSlow;
    return n;
  }

 private:
  struct Mark {
    base::Duration at;  // waiting time when it was taken
    uint64_t total;     // bytes moved by then
  };
  size_t bytes_;
  base::Duration window_;
  base::Duration waited_{0};
  uint64_t total_ = 0;
  std::deque<Mark> marks_{Mark{base::Duration::zero(), 0}};
};

// How a step of the event loop with a body went. kEnough: the start a
// screen asked for is in; kNoRoom: the body could not be stored.
enum class BodyStep { kDone, kWait, kMore, kEnough, kTooLarge, kFailed, kNoRoom };

// The request body of one request, read through the connection's parser:
// on the event loop without waiting (received whole before the handler,
// dropped after the answer), or, where the server knows no limit for it,
// by the handler with blocking reads.
class ServerBody final : public Body {
 public:
  ServerBody(net::Stream& stream, boost::beast::flat_buffer& buffer, Parser& parser, bool expect_continue)
      : io_(stream), buffer_(buffer), parser_(parser), expect_continue_(expect_continue) {
    if (auto len = parser_.content_length()) length_ = *len;
  }

  // The handler's blocking reads end at `deadline` and keep to `pace`.
  void SetLimits(base::TimePoint deadline, const ServerSettings& s) {
    deadline_ = deadline;
    pace_.emplace(s.min_rate_bytes, s.min_rate_window);
  }

  base::Result<size_t> Read(void* buf, size_t max) override {
    if (held_pos_ < held_.size()) {
      size_t n = std::min(max, held_.size() - held_pos_);
      std::memcpy(buf, held_.data() + held_pos_, n);
      held_pos_ += n;
      if (held_pos_ == held_.size()) {
        std::string().swap(held_);
        held_pos_ = 0;
      }
      return n;
    }
    if (spilled_ > spill_pos_ && max > 0) {
      if (closed_) return ErrBodyClosed;
      size_t want = static_cast<size_t>(std::min<uint64_t>(max, spilled_ - spill_pos_));
      auto got = spill_.ReadAt(static_cast<char*>(buf), want, spill_pos_);
      if (!got) return Fail(got.error());
      if (*got == 0) return Fail(base::Error::New("http: received body cut short", base::Kind::kProtocol));
      spill_pos_ += *got;
      return *got;
    }
    if (err_) return err_;
    if (Done() || max == 0) return size_t{0};
    if (closed_) return ErrBodyClosed;
    if (auto sent = SendContinue(); !sent) return Fail(sent.error());
    auto read = [&](base::TimePoint until) -> base::Result<size_t> {
      io_.stream().SetReadDeadline(until);
      Pulled got = Pull(buf, max);
      // Bytes that arrived before a failure are delivered first.
      if (got.n > 0 || !got.err) {
        if (got.err) err_ = got.err;
        return got.n;
      }
      return got.err;
    };
    base::Result<size_t> n = pace_ ? pace_->Run(deadline_, read) : read(deadline_);
    if (!n) return Fail(n.error());
    return n;
  }

  // Whether the whole body is in.
  bool Done() const { return direct_ ? consumed_ == *length_ : parser_.is_done(); }

  std::optional<uint64_t> Length() const override { return length_; }

  // On the loop, before the handler: receives what has come of the body,
  // for the handler to read from there (reads wait until `deadline`, by
  // default not at all). The body stays in memory up to kBodyInMemory or
  // `hold` bytes, whichever is more, and beyond goes into a spill file in
  // `dir`. kDone once it is whole; kEnough once `hold` bytes (more than 0)
  // are in memory; kTooLarge past `limit` bytes; kNoRoom when the file
  // fails; kFailed on a failure (Refusal tells the answer for a malformed
  // body).
  BodyStep Receive(uint64_t limit, size_t hold, const std::string& dir, base::TimePoint deadline = kPassed) {
    if (!SendContinue()) return BodyStep::kFailed;
    Checking checking(*this);
    thread_local std::unique_ptr<char[]> scratch = std::make_unique_for_overwrite<char[]>(kReceiveStep);
    const uint64_t in_memory = std::max<uint64_t>(kBodyInMemory, hold);
    // A screen looks again once it has what it asked for, or whatever has
    // come when the socket holds no more for now.
    auto enough = [&] {
      looked_ = held_.size();
      return BodyStep::kEnough;
    };
    while (!Done()) {
      if (hold > 0 && !spill_.open() && held_.size() >= hold) return enough();
      io_.stream().SetReadDeadline(deadline);
      Pulled got;
      if (spill_.open()) {
        got = Pull(scratch.get(), kReceiveStep);
        if (got.n > 0 && !spill_.WriteAt(scratch.get(), got.n, spilled_)) return BodyStep::kNoRoom;
        spilled_ += got.n;
      } else {
        size_t at = held_.size();
        size_t room = static_cast<size_t>(std::min<uint64_t>(kReceiveStep, in_memory + 1 - std::min(in_memory, at)));
        held_.resize(at + std::max<size_t>(room, 1));
        got = Pull(held_.data() + at, held_.size() - at);
        held_.resize(at + got.n);
        if (held_.size() > in_memory) {
          // Past what memory holds: the body so far goes into the file.
          if (!spill_.Open(dir) || !spill_.WriteAt(held_.data(), held_.size(), 0)) return BodyStep::kNoRoom;
          spilled_ = held_.size();
          std::string().swap(held_);
        }
      }
      if (consumed_ > limit) return BodyStep::kTooLarge;
      if (got.err) {
        if (got.err.Is(net::ErrIOTimeout)) {
          if (hold > 0 && !spill_.open() && held_.size() > looked_) return enough();
          return BodyStep::kWait;
        }
        err_ = got.err;
        return BodyStep::kFailed;
      }
    }
    return BodyStep::kDone;
  }

  // What has come of the body while it is all in memory.
  std::string_view Held() const { return std::string_view(held_).substr(held_pos_); }

  // Called before the response header goes out: drops the unread rest that
  // has already come, so that the connection can carry the next request.
  // False when the connection must close instead.
  bool DrainForResponse() {
    if (closed_) return reusable_;
    closed_ = true;
    held_pos_ = held_.size();
    spill_pos_ = spilled_;
    if (err_) return reusable_ = false;
    if (Done()) return reusable_ = true;
    // The client waits for 100 Continue before sending; it never came.
    if (expect_continue_ && !continue_sent_) return reusable_ = false;
    Checking checking(*this);
    char scratch[16384];
    uint64_t dropped = 0;
    while (!Done() && dropped <= kMaxDrain) {
      io_.stream().SetReadDeadline(kPassed);
      Pulled got = Pull(scratch, sizeof scratch);
      dropped += got.n;
      if (got.err) {
        if (!got.err.Is(net::ErrIOTimeout)) err_ = got.err;
        break;
      }
    }
    return reusable_ = !err_ && Done();
  }

  // Whether the rest of the body, after an answer that did not wait for it,
  // is read and dropped on the loop (DrainSome) before the connection closes.
  bool Drainable() const {
    if (err_ || Done() || (expect_continue_ && !continue_sent_)) return false;
    return !length_ || *length_ <= kMaxDrainAfterAnswer;
  }

  // On the loop: drops what has come of the rest, `step` bytes at most.
  BodyStep DrainSome(size_t step) {
    Checking checking(*this);
    char scratch[16384];
    size_t dropped = 0;
    while (!Done()) {
      if (dropped >= step) return BodyStep::kMore;
      if (consumed_ > kMaxDrainAfterAnswer) return BodyStep::kFailed;
      io_.stream().SetReadDeadline(kPassed);
      Pulled got = Pull(scratch, sizeof scratch);
      dropped += got.n;
      if (got.err) {
        if (got.err.Is(net::ErrIOTimeout)) return BodyStep::kWait;
        err_ = got.err;
        return BodyStep::kFailed;
      }
    }
    return BodyStep::kDone;
  }

  // When the body turned out to be malformed (a broken chunk, a trailer
  // field over the limits) while the server itself read it, before or after
  // the handler: the status the server answers with in place of the
  // handler's. 0 otherwise.
  int Refusal() const { return refusal_; }

  // Whether request bytes may still be on their way (a lingering close
  // then gives the client time to read the answer).
  bool Unfinished() const { return !Done(); }

 private:
  // While the server itself reads the body.
  struct Checking {
    explicit Checking(ServerBody& b) : body(b) { body.checking_ = true; }
    ~Checking() { body.checking_ = false; }
    ServerBody& body;
  };

  struct Pulled {
    size_t n = 0;
    base::Error err;  // empty, or why no more came (ErrIOTimeout: nothing at hand yet)
  };

  base::Error Fail(const base::Error& err) {
    err_ = err;
    return err;
  }

  base::Status SendContinue() {
    if (!expect_continue_ || continue_sent_) return base::Ok();
    continue_sent_ = true;
    return io_.stream().WriteAll("HTTP/1.1 100 Continue\r\n\r\n");
  }

  // One read of body bytes under the stream's read deadline. Once a body
  // of declared length has no bytes left in the buffer, the rest goes from
  // the stream straight into the caller's buffer, as much as it asks for at
  // a time, without passing the parser.
  Pulled Pull(void* buf, size_t max) {
    if (!direct_ && length_ && buffer_.size() == 0) direct_ = true;
    if (direct_) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(max, *length_ - consumed_));
      auto got = io_.stream().Read(buf, want);
      if (!got) return {0, got.error()};
      if (*got == 0) return {0, base::Error::New("http: unexpected EOF reading request body", base::Kind::kProtocol)};
      consumed_ += *got;
      if (Done()) buffer_.shrink_to_fit();
      return {*got, {}};
    }
    if (buffer_.capacity() - buffer_.size() < kBodyReadRoom) {
      buffer_.reserve(std::min(buffer_.max_size(), buffer_.size() + kBodyReadRoom));
    }
    while (true) {
      auto& body = parser_.get().body();
      body.data = buf;
      body.size = max;
      error_code ec;
      Guarded(ec, bhttp::error::bad_chunk, [&] { bhttp::read_some(io_, buffer_, parser_, ec); });
      size_t n = max - body.size;
      body.data = nullptr;
      consumed_ += n;
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) return {n, BodyError(ec)};
      // The room goes back once the body is in: idle connections keep
      // only a small buffer.
      if (parser_.is_done()) buffer_.shrink_to_fit();
      if (n > 0 || parser_.is_done()) return {n, {}};
    }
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
    if (checking_) refusal_ = status;
    return base::Error::New(text, base::Kind::kProtocol);
  }

  BeastStream io_;
  boost::beast::flat_buffer& buffer_;
  Parser& parser_;
  std::optional<uint64_t> length_;
  uint64_t consumed_ = 0;
  bool expect_continue_;
  bool continue_sent_ = false;
  bool closed_ = false;
  bool reusable_ = true;
  bool checking_ = false;  // the server reads, not the handler
  bool direct_ = false;
  int refusal_ = 0;
  base::Error err_;
  base::TimePoint deadline_ = base::TimePoint::max();
  std::optional<Pace> pace_;
  std::string held_;  // received for the handler
  size_t held_pos_ = 0;
  size_t looked_ = 0;  // held when a screen last looked
  SpillFd spill_;      // received for the handler beyond memory
  uint64_t spilled_ = 0;
  uint64_t spill_pos_ = 0;
};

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

// Where a connection is. The loop phases (handshake, head, body, write,
// drain, linger) belong to the connection's event loop; queued and active
// to the handler pool.
//   kBody: a body received whole before its handler;
//   kQueued: a whole request waiting for a thread, or for its client's
//     share of the pool;
//   kWrite: what the socket did not take of an answer, sent after it;
//   kDrain: the rest of a body dropped after an answer that did not wait.
enum class Phase { kHandshake, kHead, kBody, kQueued, kActive, kWrite, kDrain, kLinger, kClosed };

bool OnLoopPhase(Phase p) { return p != Phase::kQueued && p != Phase::kActive && p != Phase::kClosed; }

// How long of the keep-alive wait on a pool thread passes before the
// connection is listed among the waiting ones (which may be closed to make
// room).
constexpr auto kUnlistedWait = std::chrono::milliseconds(5);
// Requests served in a row on one pool thread while other requests wait
// for a thread.
constexpr int kServedInARow = 16;

// What a served request leaves the connection to do. kDrain: drop the rest
// of the body on the loop, then close; kDispatch: the next request's head
// has come, and the loop takes it from there.
enum class After { kKeep, kClose, kLinger, kDrain, kDispatch };

bool WouldBlock(const BeastStream& io) { return io.error().Is(net::ErrIOTimeout); }

void LimitParser(Parser& parser, const ServerSettings& s) {
  parser.header_limit(static_cast<uint32_t>(std::min<size_t>(s.max_header_bytes, UINT32_MAX)));
  parser.body_limit(boost::none);  // handlers keep to their own limits
}

// Bounded: headers stop at their own limit, and a chunk header or trailer
// that never ends fails instead of growing the buffer.
size_t BufferLimit(const ServerSettings& s) { return std::max<size_t>(s.max_header_bytes, kReadChunk) + 2 * 65536; }

// The answer to a request head over the limits.
std::string TooLarge(const ServerSettings& s) { return SimpleAnswer(s.own_answer_header, 431, ""); }

// What a failed read of a request head calls for: the answer to send
// before closing, or nothing when the client went away or was cut.
std::optional<std::string> HeadRefusal(const ServerSettings& s, const error_code& ec, const BeastStream& io,
                                       const boost::beast::flat_buffer& buffer) {
  const Header& own = s.own_answer_header;
  if (ec == bhttp::error::header_limit) return TooLarge(s);
  if (ec == bhttp::error::bad_version && internal::WellFormedVersion(buffer))
    return SimpleAnswer(own, 505, "unsupported protocol version");
  if (!io.error() && ec != bhttp::error::partial_message && ec != bhttp::error::end_of_stream &&
      ec != boost::asio::error::eof) {
    return SimpleAnswer(own, 400, ec.message());
  }
  return std::nullopt;
}

// Checks a request whose head has come: the answer that refuses it, or
// nothing when it is to be served.
std::optional<std::string> Begin(const ServerSettings& s, const Parser& parser, std::optional<internal::Head>& head) {
  head.emplace(internal::CheckHead(parser.get()));
  if (head->status != 0) return SimpleAnswer(s.own_answer_header, head->status, head->problem);
  return std::nullopt;
}

// What becomes of a request's body before its handler runs.
struct BodyPlan {
  enum What { kToHandler, kReceive, kRefuse } what = kToHandler;
  BodyLimit limit;
};

BodyPlan PlanBody(const ServerSettings& s, const internal::Head& head, const Parser& parser) {
  if (parser.is_done() || !s.body_limits || head.server_options) return {};
  BodyLimit limit = s.body_limits(head.request);
  auto declared = parser.content_length();
  if (declared && *declared > limit.bytes) return {BodyPlan::kRefuse, std::move(limit)};
  return {BodyPlan::kReceive, std::move(limit)};
}

// A route's screen over the start of a body being received: how much of
// it the receiving holds in memory for the next look (0 once it has
// passed), and the answer that refuses the request there.
class Screener {
 public:
  void Start(const BodyLimit& limit) { need_ = limit.screen ? 1 : 0; }
  bool active() const { return need_ > 0; }
  size_t need() const { return need_; }

  // After the receiving stopped at kEnough or kDone.
  std::optional<EarlyAnswer> Look(const BodyLimit& limit, const Request& req, const ServerBody& body) {
    Screening look = limit.screen(req, body.Held(), body.Done());
    if (look.answer) return std::move(look.answer);
    bool more = look.need > body.Held().size() && look.need <= kMaxScreenBytes && !body.Done();
    need_ = more ? look.need : 0;
    return std::nullopt;
  }

 private:
  size_t need_ = 0;
};

// An answer in place of a handler's that closes the connection.
std::string EarlyAnswerText(const Header& own, const EarlyAnswer& a) {
  Header h = own;
  for (const auto& [name, value] : a.header.fields()) h.Set(name, value);
  return PlainAnswer(std::move(h), a.status, a.body);
}

// The answer to a body the server could not store.
std::string NoRoom(const ServerSettings& s) {
  return SimpleAnswer(s.own_answer_header, 503, "request body could not be stored");
}

// The answer to a body over its route's limit: 413 with the route's text,
// as the handler would give it.
std::string BodyRefusal(const ServerSettings& s, const BodyLimit& limit) {
  Header h = s.own_answer_header;
  h.Set("X-Content-Type-Options", "nosniff");
  return PlainAnswer(std::move(h), 413, limit.refusal + "\n");
}

// One request's connection, as the request sees it.
struct Exchange {
  net::Stream& stream;
  internal::Head& head;  // checked
  ServerBody& body;
  bool keep_alive;  // as the client asked
  base::TimePoint request_start;
  const std::string& remote;
  std::optional<uint32_t> peer_uid;
  const base::Context& conn_ctx;
  Backlog* backlog;  // where writes go that the socket does not take; null: they wait
};

// One request, from its checked head to the end of its answer, with
// blocking reads and writes under the request's deadlines and the minimum
// rate.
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

// One event loop and its thread.
struct Loop {
  boost::asio::io_context io{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::jthread thread;
};

// The bounded pool that runs handlers: threads start as work arrives, up
// to the limit, and stay until the server ends.
class Pool {
 public:
  explicit Pool(size_t limit)
      : limit_(std::max<size_t>(1, limit)), wake_(::eventfd(0, EFD_SEMAPHORE | EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~Pool() {
    Stop();
    if (wake_ >= 0) ::close(wake_);
  }

  void Submit(std::function<void()> task) {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
    // A thread more unless the idle ones (and those starting) take them all.
    if (idle_ + starting_ < tasks_.size() && threads_.size() < limit_) {
      ++starting_;
      threads_.emplace_back([this] { Work(); });
    }
    UpdateStarvedLocked();
    if (starved_.load(std::memory_order_relaxed) && wake_ >= 0) {
      // Every thread is busy: one that only waits for its connection's
      // next request is asked to give its thread up.
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
    }
    cv_.notify_one();
  }

  // Readable while a task waits for a thread; TakeWake claims one such
  // request to give a thread up (false: another thread took it).
  int WakeFd() const { return wake_; }
  bool TakeWake() {
    uint64_t n;
    return wake_ >= 0 && ::read(wake_, &n, sizeof n) == sizeof n;
  }

  // Whether a task waits that no idle or starting thread will take (a hint,
  // read without the lock). A task that an idle thread is about to take
  // does not count: the threads serving busy connections keep them.
  bool Starved() const { return starved_.load(std::memory_order_relaxed); }

  void Stop() {
    std::vector<std::jthread> threads;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      threads.swap(threads_);
      cv_.notify_all();
    }
    threads.clear();  // joins
  }

 private:
  void Work() {
    std::unique_lock lock(mu_);
    --starting_;
    while (true) {
      ++idle_;
      UpdateStarvedLocked();
      cv_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
      --idle_;
      if (tasks_.empty()) return;  // stopping
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      UpdateStarvedLocked();
      if (tasks_.empty()) {
        while (TakeWake()) {
        }
      }
      lock.unlock();
      task();
      lock.lock();
    }
  }

  void UpdateStarvedLocked() { starved_.store(tasks_.size() > idle_ + starting_, std::memory_order_relaxed); }

  const size_t limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::jthread> threads_;
  size_t idle_ = 0;
  int wake_;
  size_t starting_ = 0;  // threads made that have not yet begun to wait
  std::atomic<bool> starved_{false};
  bool stopping_ = false;
};

// The client a connection counts for in the shares of the handler pool: its
// address, an IPv6 one by its /64 (a host there picks its own addresses);
// "" when there is none to tell.
std::string ShareKey(std::string_view remote) {
  size_t colon = remote.rfind(':');
  std::string host(colon == std::string_view::npos ? remote : remote.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (size_t zone = host.find('%'); zone != std::string::npos) host.resize(zone);
  in6_addr a6{};
  if (::inet_pton(AF_INET6, host.c_str(), &a6) != 1) return host;
  char text[INET6_ADDRSTRLEN];
  if (IN6_IS_ADDR_V4MAPPED(&a6)) return ::inet_ntop(AF_INET, &a6.s6_addr[12], text, sizeof text) ? text : host;
  std::memset(&a6.s6_addr[8], 0, 8);
  if (!::inet_ntop(AF_INET6, &a6, text, sizeof text)) return host;
  return std::string(text) + "/64";
}

size_t DefaultFdBudget() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return kMaxConnections;
  return ConnectionBudget(static_cast<size_t>(rl.rlim_cur));
}

}  // namespace

size_t ConnectionBudget(size_t soft_limit) {
  size_t reserve = std::max<size_t>(64, soft_limit / 4);
  size_t budget = soft_limit > reserve + 16 ? soft_limit - reserve : 16;
  return std::min(budget, kMaxConnections);
}

// ---- the server ----

struct Server::Impl {
  struct Conn {
    Conn(Loop& l, size_t buffer_limit) : loop(&l), desc(l.io), timer(l.io), buffer(buffer_limit) {}

    uint64_t id = 0;
    Loop* loop;
    // Touched only by the thread that holds the connection in its phase.
    Phase phase = Phase::kHead;
    std::unique_ptr<net::Stream> stream;
    std::unique_ptr<net::TLSServerAccept> handshake;
    boost::asio::posix::stream_descriptor desc;  // readiness on the loop
    boost::asio::steady_timer timer;
    uint64_t timer_generation = 0;
    bool expired = false;  // past its deadline: what it waits for is not waited for
    boost::beast::flat_buffer buffer;
    std::optional<Parser> parser;
    bool fresh = true;  // no request answered yet
    base::TimePoint accepted;
    base::TimePoint started;  // the loop's first read: the first head's deadline counts from here
    base::TimePoint answered;  // end of the previous answer
    std::optional<base::TimePoint> first_byte;
    uint64_t lingered = 0;
    bool unix_socket = false;
    std::optional<uint32_t> peer_uid;
    std::string remote;
    bool conn_ctx_made = false;
    base::Context conn_ctx;

    // The request between its head and its answer (and, after an answer
    // that did not wait for the body, while the rest is dropped).
    std::optional<internal::Head> head;
    std::optional<ServerBody> body;  // over stream, buffer and parser
    BodyLimit limit;                 // of a body received on the loop
    Screener screener;               // its route's look at its start
    base::TimePoint request_start;
    // What the socket did not take of the answer, and what follows once
    // the loop has sent it.
    Backlog backlog;
    After after_write = After::kClose;
    // The client's key for its share of the handler pool; "" for none.
    std::string share;

    base::Context cut_ctx;  // ends when the server cuts the connection
    base::CancelFunc cut;
    base::Context peer_ctx;  // also ends when the peer goes away
    base::CancelFunc peer_gone;

    // Set under Impl::mu; read without it where a late answer only costs
    // a moment.
    std::atomic<bool> close_requested{false};
    // Under Impl::mu.
    bool waiting = false;  // in Impl::waiting
    base::TimePoint waiting_since;
    std::list<Conn*>::iterator wait_pos;
    bool holds_share = false;  // counted in its client's share
    bool held = false;         // in its client's queue
  };
  using ConnPtr = std::shared_ptr<Conn>;

  // The handler threads one client holds, and its requests that wait for
  // one of them, the longest waiting first.
  struct Share {
    size_t active = 0;
    std::deque<ConnPtr> held;
  };

  explicit Impl(ServerSettings s)
      : settings(std::move(s)), pool(settings.handler_threads),
        fd_budget(settings.fd_budget ? settings.fd_budget : DefaultFdBudget()),
        share_limit(settings.client_threads ? settings.client_threads
                                            : std::max<size_t>(1, settings.handler_threads / 4)) {
    std::tie(base_ctx, cancel_base) = base::WithCancel(base::Background());
    size_t loop_count = std::max<size_t>(1, settings.event_loops);
    // Round-robin: each loop watches about its share of the budget.
    size_t per_loop = fd_budget / loop_count + kDescriptorSlack;
    for (size_t i = 0; i < loop_count; ++i) {
      auto loop = std::make_unique<Loop>();
      Loop* l = loop.get();
      l->thread = std::jthread([l, per_loop] {
        ReserveDescriptorStates(*l, per_loop);
        RunLoop(*l);
      });
      loops.push_back(std::move(loop));
    }
    StartWatcher();
  }

  ~Impl() {
    // Every connection has ended (Close ran): let the loops run out of work.
    boost::asio::post(loops[0]->io, [this] {
      boost::system::error_code ec;
      if (watch_desc) watch_desc->close(ec);
      watch_desc.reset();
    });
    for (auto& l : loops) {
      l->work.reset();
      l->thread.join();
    }
    if (epoll_fd >= 0) ::close(epoll_fd);
    pool.Stop();
  }

  ServerSettings settings;
  base::Context base_ctx;
  base::CancelFunc cancel_base;
  std::vector<std::unique_ptr<Loop>> loops;
  size_t next_loop = 0;
  Pool pool;
  const size_t fd_budget;
  const size_t share_limit;

  // The lock and condition shared with context callbacks, which may run
  // after a wait has ended.
  struct Sync {
    std::mutex mu;
    std::condition_variable cv;
  };
  std::shared_ptr<Sync> sync = std::make_shared<Sync>();
  std::mutex& mu = sync->mu;
  std::condition_variable& cv = sync->cv;
  std::atomic<bool> shutting_down{false};
  bool closing = false;
  std::set<Listener*> listeners;
  int serving = 0;  // Serve calls that have not yet closed their listener
  std::map<uint64_t, ConnPtr> conns;
  // Connections waiting on a loop (handshake, head, idle, linger), the one
  // waiting longest first: the first to close when descriptors run short.
  std::list<Conn*> waiting;
  size_t close_pending = 0;  // asked to close, not yet closed
  uint64_t next_id = 1;
  std::map<std::string, Share, std::less<>> shares;  // by client key

  // Watches active connections for the peer's hang-up, so request contexts
  // end when the client goes away while a handler runs.
  int epoll_fd = -1;
  std::unique_ptr<boost::asio::posix::stream_descriptor> watch_desc;

  // Gives the memory of closed connections back to the system: after a
  // burst of closes (a flood cut, idle clients timed out) or once closes
  // stop (the end of a busy spell) the allocator would keep it for good.
  // Last, so that it ends first.
  std::mutex trim_mu;
  std::condition_variable_any trim_cv;
  size_t closes_since_trim = 0;  // under trim_mu
  std::jthread trimmer{[this](std::stop_token stop) { TrimAfterCloses(stop); }};

  void CountClose() {
    std::lock_guard lock(trim_mu);
    ++closes_since_trim;
    trim_cv.notify_one();
  }

  void TrimAfterCloses(std::stop_token stop) {
    std::unique_lock lock(trim_mu);
    while (trim_cv.wait(lock, stop, [&] { return closes_since_trim > 0; })) {
      // Wait for the burst to gather or for the closes to stop.
      size_t seen = 0;
      while (closes_since_trim < kTrimAfterCloses && closes_since_trim != seen) {
        seen = closes_since_trim;
        trim_cv.wait_for(lock, stop, kTrimQuiet, [&] { return closes_since_trim >= kTrimAfterCloses; });
        if (stop.stop_requested()) return;
      }
      // One trim for the whole burst: the closes that follow within the
      // moment are counted in.
      if (trim_cv.wait_for(lock, stop, kTrimDelay, [] { return false; }) || stop.stop_requested()) return;
      closes_since_trim = 0;
      lock.unlock();
      base::TrimHeap();
      lock.lock();
    }
  }

  // ---- the loops ----

  // The loop's reactor keeps the small state it makes for each descriptor
  // it watches and hands it to the next descriptor, never back to the
  // allocator. Made one by one as connections come, these blocks would lie
  // among the connections' own allocations and, kept for good, hold those
  // pages resident after a flood has gone. Made here at once, for as many
  // descriptors as the loop is likely to watch, they lie together.
  static void ReserveDescriptorStates(Loop& l, size_t count) {
    // Descriptors of this kind are not put into the epoll set, so one
    // serves for every state.
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    std::vector<boost::asio::posix::stream_descriptor> held;
    held.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      boost::system::error_code ec;
      held.emplace_back(l.io).assign(fd, ec);
      if (ec) break;
    }
    for (auto& d : held) {
      if (d.is_open()) d.release();
    }
    held.clear();
    ::close(fd);
  }

  static void RunLoop(Loop& l) {
    while (true) {
      try {
        l.io.run();
        return;
      } catch (const std::exception& e) {
        base::log::Error("http: event loop", {{"error", std::string(e.what())}});
      } catch (...) {
        base::log::Error("http: event loop", {{"error", std::string("unknown exception")}});
      }
    }
  }

  void StartWatcher() {
    epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd < 0) return;
    watch_desc = std::make_unique<boost::asio::posix::stream_descriptor>(loops[0]->io);
    int fd = epoll_fd;
    boost::asio::post(loops[0]->io, [this, fd] {
      boost::system::error_code ec;
      watch_desc->assign(::dup(fd), ec);  // the loop owns its copy
      if (!ec) ArmWatcher();
    });
  }

  void ArmWatcher() {
    watch_desc->async_wait(boost::asio::posix::stream_descriptor::wait_read, [this](const error_code& ec) {
      if (ec || !watch_desc) return;
      epoll_event events[64];
      int n = ::epoll_wait(epoll_fd, events, 64, 0);
      for (int i = 0; i < n; ++i) {
        std::lock_guard lock(mu);
        auto it = conns.find(events[i].data.u64);
        if (it != conns.end()) it->second->peer_gone();
      }
      ArmWatcher();
    });
  }

  void Watch(Conn& c) {
    if (epoll_fd < 0) return;
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = c.id;
    ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, c.stream->fd(), &ev);
  }
  void Unwatch(Conn& c) {
    if (epoll_fd >= 0) ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, c.stream->fd(), nullptr);
  }

  // Runs `f` on the connection's loop; what it throws ends the connection.
  template <class F>
  void OnLoop(const ConnPtr& c, F f) {
    boost::asio::post(c->loop->io, [this, c, f = std::move(f)]() mutable { Guard(c, f); });
  }
  template <class F>
  void Guard(const ConnPtr& c, F& f) {
    try {
      f();
    } catch (const std::exception& e) {
      base::log::Error("http: connection failed", {{"error", std::string(e.what())}});
      CloseConn(c, false);
    } catch (...) {
      base::log::Error("http: connection failed", {{"error", std::string("unknown exception")}});
      CloseConn(c, false);
    }
  }

  void WaitFor(const ConnPtr& c, boost::asio::posix::stream_descriptor::wait_type type, Phase phase,
               void (Impl::*next)(const ConnPtr&)) {
    if (c->expired) return CloseConn(c, false);  // its last look found too little
    c->desc.async_wait(type, [this, c, phase, next](const error_code& ec) {
      if (ec || c->phase != phase) return;
      auto step = [&] { (this->*next)(c); };
      Guard(c, step);
    });
  }

  // The connection's one deadline on the loop; arming it again replaces it.
  void ArmTimer(const ConnPtr& c, base::TimePoint deadline) {
    uint64_t generation = ++c->timer_generation;
    c->expired = false;
    c->timer.expires_at(deadline);
    c->timer.async_wait([this, c, generation](const error_code& ec) {
      if (ec || generation != c->timer_generation || !OnLoopPhase(c->phase)) return;
      // A loop held up past the deadline may not have read yet what came in
      // time (one wake of the reactor sees only so many sockets, and its
      // timer may come first): a handshake, head or small body gets one look
      // at what the socket holds now, and closes if that is not enough.
      void (Impl::*step)(const ConnPtr&) = c->phase == Phase::kHandshake ? &Impl::Handshake
                                           : c->phase == Phase::kHead    ? &Impl::Head
                                           : c->phase == Phase::kBody    ? &Impl::Receive
                                                                         : nullptr;
      if (!step) return CloseConn(c, false);  // too slow: no answer
      c->expired = true;
      c->desc.cancel();  // its pending wait ends unrun
      auto look = [&] { (this->*step)(c); };
      Guard(c, look);
    });
  }
  void DisarmTimer(const ConnPtr& c) {
    c->expired = false;
    ++c->timer_generation;
    c->timer.cancel();
  }

  // Adds a connection to the waiting list, unless it is to close.
  // The list stays in the order of `since` (when the connection began to
  // wait: its accept, or the end of its last answer).
  bool EnterWaiting(Conn& c, base::TimePoint since) {
    std::lock_guard lock(mu);
    return EnterWaitingLocked(c, since);
  }
  bool EnterWaitingLocked(Conn& c, base::TimePoint since) {
    if (c.close_requested) return false;
    if (!c.waiting) {
      c.waiting = true;
      c.waiting_since = since;
      auto pos = waiting.end();
      while (pos != waiting.begin() && (*std::prev(pos))->waiting_since > since) --pos;
      c.wait_pos = waiting.insert(pos, &c);
    }
    return true;
  }
  void LeaveWaitingLocked(Conn& c) {
    if (!c.waiting) return;
    waiting.erase(c.wait_pos);
    c.waiting = false;
  }

  // A fresh connection, on its loop.
  void Start(const ConnPtr& c) {
    int fd = c->stream->fd();
    c->remote = c->stream->RemoteAddress();
    if (c->unix_socket) {
      if (auto uid = PeerUID(fd)) c->peer_uid = *uid;
    } else {
      c->share = ShareKey(c->remote);
    }
    c->desc.assign(fd);
    if (!EnterWaiting(*c, c->accepted)) return CloseConn(c, false);
    // Counted from here, not from the accept: a connection that waited for
    // its loop behind a burst of handshakes has lost none of its time.
    c->started = base::Clock::now();
    ArmTimer(c, c->started + settings.read_header_timeout);
    if (settings.tls) {
      c->phase = Phase::kHandshake;
      c->handshake = std::make_unique<net::TLSServerAccept>(settings.tls, std::move(c->stream));
      return Handshake(c);
    }
    c->phase = Phase::kHead;
    Head(c);
  }

  void Handshake(const ConnPtr& c) {
    auto want = c->handshake->Step();
    if (!want) {
      if (want.error().Is(net::ErrPlainHTTP)) {
        c->stream = c->handshake->Take();
        c->handshake.reset();
        return AnswerAndLinger(c, PlainHTTPRefusal(settings.own_answer_header));
      }
      base::log::Debug("http: TLS handshake failed", {{"error", want.error()}});
      return CloseConn(c, false);
    }
    using Want = net::TLSServerAccept::Want;
    if (*want == Want::kDone) {
      c->stream = c->handshake->Take();
      c->handshake.reset();
      c->phase = Phase::kHead;
      return Head(c);
    }
    WaitFor(c, *want == Want::kRead ? boost::asio::posix::stream_descriptor::wait_read
                                    : boost::asio::posix::stream_descriptor::wait_write,
            Phase::kHandshake, &Impl::Handshake);
  }

  // Reads what has come of a request head without waiting; hands a
  // complete head to the pool.
  void Head(const ConnPtr& c) {
    const ServerSettings& s = settings;
    if (!c->parser) {
      c->parser.emplace();
      LimitParser(*c->parser, s);
    }
    c->stream->SetDeadline(kPassed);
    BeastStream io(*c->stream);
    error_code ec;
    Guarded(ec, bhttp::error::bad_field, [&] { bhttp::read_header(io, c->buffer, *c->parser, ec); });
    if (!c->first_byte && (c->buffer.size() > 0 || !ec)) c->first_byte = base::Clock::now();
    if (!ec) return Dispatch(c);
    if (WouldBlock(io)) {
      if (internal::UnfinishedFieldTooLong(c->buffer, *c->parser)) return AnswerAndLinger(c, TooLarge(s));
      if (c->buffer.size() == 0) c->buffer.shrink_to_fit();  // idle: hold no buffer
      return WaitFor(c, boost::asio::posix::stream_descriptor::wait_read, Phase::kHead, &Impl::Head);
    }
    if (auto answer = HeadRefusal(settings, ec, io, c->buffer)) return AnswerAndLinger(c, *answer);
    CloseConn(c, false);  // gone, or reset
  }

  // On the loop: a request whose head has come. Its body, when it has one,
  // is refused over its route's limit and otherwise received whole, its
  // start screened by its route, before the handler runs.
  void Dispatch(const ConnPtr& c) {
    if (c->close_requested) return CloseConn(c, false);
    c->request_start = c->fresh ? c->started : c->first_byte.value_or(base::Clock::now());
    if (auto refusal = Begin(settings, *c->parser, c->head)) return AnswerAndLinger(c, *refusal);
    c->body.emplace(*c->stream, c->buffer, *c->parser, c->head->expect_continue);
    BodyPlan plan = PlanBody(settings, *c->head, *c->parser);
    if (plan.what == BodyPlan::kRefuse) return RefuseBody(c, plan.limit);
    if (plan.what == BodyPlan::kReceive) {
      c->limit = std::move(plan.limit);
      c->screener.Start(c->limit);
      c->phase = Phase::kBody;
      // The start a screen waits for comes within the head's deadline.
      auto deadline = c->request_start + settings.read_timeout;
      if (c->screener.active()) deadline = std::min(deadline, c->request_start + settings.read_header_timeout);
      ArmTimer(c, deadline);
      return Receive(c);
    }
    ToPool(c);
  }

  void Receive(const ConnPtr& c) {
    while (true) {
      BodyStep step = c->body->Receive(c->limit.bytes, c->screener.need(), settings.body_dir);
      switch (step) {
        case BodyStep::kWait:
          return WaitFor(c, boost::asio::posix::stream_descriptor::wait_read, Phase::kBody, &Impl::Receive);
        case BodyStep::kTooLarge: return RefuseBody(c, c->limit);
        case BodyStep::kNoRoom:
          base::log::Warn("http: request body could not be stored", {{"dir", settings.body_dir}});
          return AnswerAndLinger(c, NoRoom(settings));
        case BodyStep::kDone:
        case BodyStep::kEnough:
          break;
        default:
          if (int status = c->body->Refusal())
            return AnswerAndLinger(c, SimpleAnswer(settings.own_answer_header, status, ""));
          return CloseConn(c, false);
      }
      if (c->screener.active()) {
        if (auto answer = c->screener.Look(c->limit, c->head->request, *c->body)) {
          return RefuseWith(c, EarlyAnswerText(settings.own_answer_header, *answer));
        }
        // Passed: the rest has the whole request's time.
        if (!c->screener.active()) ArmTimer(c, c->request_start + settings.read_timeout);
      }
      if (step == BodyStep::kDone && !c->screener.active()) return ToPool(c);
    }
  }

  // A body over its route's limit: refused, and what the client sends of it
  // dropped before the connection closes.
  void RefuseBody(const ConnPtr& c, const BodyLimit& limit) { RefuseWith(c, BodyRefusal(settings, limit)); }
  void RefuseWith(const ConnPtr& c, const std::string& answer) {
    c->stream->SetWriteDeadline(kPassed);
    (void)c->stream->WriteAll(answer);
    if (c->body->Drainable()) return Drain(c);
    Linger(c);
  }

  // To the pool, or, when the client holds its share of it already, to
  // the client's queue, from which the thread that ends one of its requests
  // takes it. Either way the connection leaves the loop.
  void ToPool(const ConnPtr& c) {
    {
      std::lock_guard lock(mu);
      LeaveWaitingLocked(*c);
    }
    DisarmTimer(c);
    c->phase = Phase::kQueued;
    // Off the loop's epoll set while on the pool, so that the bytes of the
    // requests served there do not wake the loop too.
    c->desc.release();
    if (!c->conn_ctx_made) {
      c->conn_ctx_made = true;
      c->conn_ctx = settings.conn_context ? settings.conn_context(c->peer_ctx, *c->stream) : c->peer_ctx;
    }
    {
      std::lock_guard lock(mu);
      if (!c->share.empty()) {
        Share& share = shares[c->share];
        if (share.active >= share_limit && !c->close_requested) {
          share.held.push_back(c);
          c->held = true;
          return;
        }
        ++share.active;
        c->holds_share = true;
      }
    }
    pool.Submit([this, c] { Serve(c); });
  }

  // Under mu: the connection's place in its client's share goes to that
  // client's request that has waited longest, which is returned for the
  // caller to serve.
  ConnPtr ReleaseShareLocked(Conn& c) {
    if (!c.holds_share) return nullptr;
    c.holds_share = false;
    auto it = shares.find(c.share);
    Share& share = it->second;
    --share.active;
    ConnPtr next;
    if (!share.held.empty()) {
      next = std::move(share.held.front());
      share.held.pop_front();
      next->held = false;
      next->holds_share = true;
      ++share.active;
    }
    if (share.active == 0 && share.held.empty()) shares.erase(it);
    return next;
  }

  // Under mu: a held request leaves its client's queue.
  void LeaveHeldLocked(const ConnPtr& c) {
    if (!c->held) return;
    c->held = false;
    auto it = shares.find(c->share);
    auto& held = it->second.held;
    held.erase(std::find(held.begin(), held.end(), c));
    if (it->second.active == 0 && held.empty()) shares.erase(it);
  }

  // Whether requests of the connection's client wait for its share.
  bool ShareWanted(const Conn& c) {
    if (c.share.empty()) return false;
    std::lock_guard lock(mu);
    auto it = shares.find(c.share);
    return it != shares.end() && !it->second.held.empty();
  }

  // On the pool: a connection's request, and then, as long as the requests
  // it ends were the turn of their client's held ones, those.
  void Serve(ConnPtr c) {
    while (c) c = ServeConn(c);
  }

  // One connection's requests, from one that has come whole; returns the
  // held request of its client that takes its place in the share.
  ConnPtr ServeConn(const ConnPtr& c) {
    bool cut = c->close_requested.load();
    After after = After::kClose;
    std::optional<std::string> refusal;
    if (!cut) {
      c->phase = Phase::kActive;
      auto [io_ctx, end_io] = base::WithCancel(c->cut_ctx);
      c->stream->SetContext(io_ctx);
      Watch(*c);
      int served_here = 0;
      try {
        while (true) {
          after = ServeRequest(*c);
          // The rest of a body to drop keeps its parser for the loop.
          if (after != After::kDrain) {
            c->body.reset();
            c->head.reset();
            c->parser.reset();
          }
          c->answered = base::Clock::now();
          c->fresh = false;
          c->first_byte.reset();
          // Others waiting for a thread get one after a few requests here
          // (not a request that an idle thread is about to take: giving
          // up a busy connection then only costs two hand-overs), and so
          // do the client's own requests waiting for its share.
          if (after != After::kKeep || !c->backlog.Empty() || (++served_here > kServedInARow && pool.Starved()) ||
              ShareWanted(*c) || !NextHeadHere(*c, &after, &refusal, io_ctx))
            break;
          // A body the server reads or refuses before the handler: the
          // loop takes the request.
          if (!c->parser->is_done() && settings.body_limits) {
            after = After::kDispatch;
            break;
          }
          c->request_start = c->first_byte.value_or(base::Clock::now());
          if ((refusal = Begin(settings, *c->parser, c->head))) {
            after = After::kClose;
            break;
          }
          c->body.emplace(*c->stream, c->buffer, *c->parser, c->head->expect_continue);
        }
      } catch (const std::exception& e) {
        base::log::Error("http: connection failed", {{"error", std::string(e.what())}});
        after = After::kClose;
      } catch (...) {
        base::log::Error("http: connection failed", {{"error", std::string("unknown exception")}});
        after = After::kClose;
      }
      Unwatch(*c);
      // The requests' context (and its descriptor) ends with them.
      c->stream->SetContext(base::Background());
      end_io();
    }
    ConnPtr next;
    {
      std::lock_guard lock(mu);
      next = ReleaseShareLocked(*c);
    }
    OnLoop(c, [this, c, after, refusal] {
      bool backlog = !c->backlog.Empty();
      if (after != After::kClose || refusal || backlog) c->desc.assign(c->stream->fd());
      if (refusal) return AnswerAndLinger(c, *refusal);
      if (backlog) {
        c->after_write = after;
        c->phase = Phase::kWrite;
        if (!EnterWaiting(*c, base::Clock::now())) return CloseConn(c, false);
        ArmTimer(c, c->backlog.deadline);
        return WriteOut(c);
      }
      Continue(c, after);
    });
    return next;
  }

  // On the loop, once an answer is out: what the request left to do.
  void Continue(const ConnPtr& c, After after) {
    if (after == After::kKeep) return Resume(c);
    if (after == After::kLinger) return Linger(c);
    if (after == After::kDrain) return Drain(c);
    if (after == After::kDispatch) {
      c->phase = Phase::kHead;
      if (!EnterWaiting(*c, c->answered)) return CloseConn(c, false);
      return Dispatch(c);
    }
    CloseConn(c, true);
  }

  // Sends what the socket did not take of an answer while its handler ran,
  // as the client reads it, within the answer's write deadline.
  void WriteOut(const ConnPtr& c) {
    const size_t step = c->stream->TLS() ? kTLSWriteStep : SIZE_MAX;
    c->stream->SetWriteDeadline(kPassed);
    while (!c->backlog.Empty()) {
      auto next = c->backlog.Next(step == SIZE_MAX ? 0 : step);
      if (!next) return CloseConn(c, false);
      auto put = c->stream->Write(next->data(), std::min(next->size(), step));
      if (!put) {
        if (!put.error().Is(net::ErrIOTimeout)) return CloseConn(c, false);
        return WaitFor(c, boost::asio::posix::stream_descriptor::wait_write, Phase::kWrite, &Impl::WriteOut);
      }
      c->backlog.Consume(*put);
    }
    c->backlog.Clear();
    DisarmTimer(c);
    {
      std::lock_guard lock(mu);
      LeaveWaitingLocked(*c);
    }
    Continue(c, c->after_write);
  }

  // After an answer on a busy connection the next request head is awaited
  // here for a moment, which spares a busy client two hand-overs between
  // the pool and the loop. True
  // when it has come and is to be served here; otherwise *after and
  // *refusal tell the loop what to do (a partial head stays in the
  // connection's buffer and parser).
  bool NextHeadHere(Conn& c, After* after, std::optional<std::string>* refusal, const base::Context& io_ctx) {
    if (shutting_down.load() || c.close_requested.load()) return false;
    c.parser.emplace();
    LimitParser(*c.parser, settings);
    const auto until = std::min(c.answered + settings.keep_alive_wait, c.answered + settings.idle_timeout);
    // While it waits here the connection is idle like one on a loop, and as
    // such may be closed to make room.
    struct Leave {
      Impl* m;
      Conn& c;
      ~Leave() {
        std::lock_guard lock(m->mu);
        m->LeaveWaitingLocked(c);
      }
    };
    std::optional<Leave> leave;
    // A busy client's next request is seldom there the moment the answer
    // has gone: unless bytes are already at hand, the socket is waited for
    // first, which spares a read that would find nothing.
    bool read_now = c.buffer.size() > 0 || !c.stream->Unbuffered();
    c.stream->SetDeadline(kPassed);
    while (true) {
      if (read_now) {
        BeastStream io(*c.stream);
        error_code ec;
        Guarded(ec, bhttp::error::bad_field, [&] { bhttp::read_header(io, c.buffer, *c.parser, ec); });
        if (!ec) {
          c.first_byte = base::Clock::now();
          return true;
        }
        if (!WouldBlock(io) || internal::UnfinishedFieldTooLong(c.buffer, *c.parser)) {
          *refusal = WouldBlock(io) ? TooLarge(settings) : HeadRefusal(settings, ec, io, c.buffer);
          *after = After::kClose;
          return false;
        }
      }
      // Wait for the socket, unless the moment is over, the connection is
      // cut, or a request that has come elsewhere needs this thread.
      // (A busy client's next request mostly comes within the first
      // moment, before the wait is worth a word to the rest of the server.)
      auto now = base::Clock::now();
      if (now >= until || c.close_requested.load()) return false;
      if (!leave && now - c.answered >= kUnlistedWait) {
        if (!EnterWaiting(c, c.answered)) return false;
        leave.emplace(Leave{this, c});
      }
      auto wake = leave ? until : std::min(until, c.answered + kUnlistedWait);
      int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wake - now).count());
      // The pool's call for a thread is heard once listed: until then a
      // request that waits for a thread waits that first moment at most.
      pollfd fds[3] = {{c.stream->fd(), POLLIN, 0}, {io_ctx.DoneFd(), POLLIN, 0}, {leave ? pool.WakeFd() : -1, POLLIN, 0}};
      int ready = ::poll(fds, 3, ms);
      if (ready < 0 && errno != EINTR) return false;
      if (fds[1].revents) return false;
      if (fds[2].revents && pool.TakeWake()) return false;
      read_now = ready > 0 && fds[0].revents != 0;
    }
  }

  After ServeRequest(Conn& c);

  // Back from the pool: wait for the next request on the loop.
  void Resume(const ConnPtr& c) {
    c->phase = Phase::kHead;
    c->fresh = false;
    c->first_byte.reset();
    if (shutting_down.load() || !EnterWaiting(*c, c->answered)) return CloseConn(c, true);
    ArmTimer(c, c->answered + settings.idle_timeout);
    Head(c);
  }

  // Answers a bad request on the loop: what fits into the socket now.
  void AnswerAndLinger(const ConnPtr& c, const std::string& answer) {
    c->stream->SetWriteDeadline(kPassed);
    (void)c->stream->WriteAll(answer);
    Linger(c);
  }

  // After an answer that did not wait for the request's body: drops the
  // rest of it as it comes, within the request's deadline, then closes.
  void Drain(const ConnPtr& c) {
    c->phase = Phase::kDrain;
    if (shutting_down.load() || !EnterWaiting(*c, base::Clock::now())) return CloseConn(c, false);
    ArmTimer(c, c->request_start + settings.read_timeout);
    DrainRest(c);
  }

  void DrainRest(const ConnPtr& c) {
    switch (c->body->DrainSome(kDrainStep)) {
      case BodyStep::kDone: return Linger(c);
      case BodyStep::kWait:
        return WaitFor(c, boost::asio::posix::stream_descriptor::wait_read, Phase::kDrain, &Impl::DrainRest);
      case BodyStep::kMore:
        // The other connections of the loop have their turn first.
        return OnLoop(c, [this, c] {
          if (c->phase == Phase::kDrain) DrainRest(c);
        });
      default: return CloseConn(c, false);
    }
  }

  // Ends our side, then reads and drops what the client still sends for a
  // moment, so that it can read our answer before the close resets the
  // connection.
  void Linger(const ConnPtr& c) {
    c->phase = Phase::kLinger;
    c->stream->SetWriteDeadline(kPassed);
    if (!c->stream->CloseWrite()) return CloseConn(c, false);
    if (!EnterWaiting(*c, base::Clock::now())) return CloseConn(c, false);
    c->lingered = 0;
    ArmTimer(c, base::Clock::now() + kLingerTime);
    LingerRead(c);
  }

  // The bytes are dropped unread, so they are taken from the socket itself:
  // over TLS no record is decrypted only to be dropped, and the session,
  // which has sent its close_notify, has no say in how long the wait lasts.
  void LingerRead(const ConnPtr& c) {
    char scratch[16384];
    while (c->lingered < kLingerBytes) {
      ssize_t n = ::recv(c->stream->fd(), scratch, sizeof scratch, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return WaitFor(c, boost::asio::posix::stream_descriptor::wait_read, Phase::kLinger, &Impl::LingerRead);
      if (n <= 0) break;
      c->lingered += static_cast<uint64_t>(n);
    }
    CloseConn(c, false);
  }

  // On the loop: the end of a connection. `goodbye` ends our side cleanly
  // first (a TLS client expects close_notify).
  void CloseConn(const ConnPtr& c, bool goodbye) {
    if (c->phase == Phase::kClosed) return;
    c->phase = Phase::kClosed;
    bool cut;
    ConnPtr next;
    {
      std::lock_guard lock(mu);
      cut = c->close_requested;
      LeaveWaitingLocked(*c);
      LeaveHeldLocked(c);
      next = ReleaseShareLocked(*c);
    }
    if (next) pool.Submit([this, next] { Serve(next); });
    DisarmTimer(c);
    if (c->desc.is_open()) c->desc.release();
    c->body.reset();  // it reads through the stream, buffer and parser
    c->head.reset();
    c->backlog.Clear();
    if (c->stream) {
      if (goodbye && !cut) {
        c->stream->SetWriteDeadline(kPassed);
        (void)c->stream->CloseWrite();
      }
      c->stream->Close();
    }
    c->stream.reset();
    c->handshake.reset();  // closes a socket still in the handshake
    c->parser.reset();
    c->buffer.clear();
    c->buffer.shrink_to_fit();
    c->cut();
    {
      std::lock_guard lock(mu);
      if (c->close_requested) --close_pending;
      conns.erase(c->id);
      cv.notify_all();
    }
    CountClose();
  }

  // From any thread, under mu: asks the connection to close. One on a loop
  // closes at once; one on the pool closes after its handler.
  void RequestCloseLocked(const ConnPtr& c) {
    if (c->close_requested) return;
    c->close_requested = true;
    ++close_pending;
    LeaveWaitingLocked(*c);
    c->cut();
    OnLoop(c, [this, c] {
      if (OnLoopPhase(c->phase)) CloseConn(c, false);
    });
  }

  // Under mu: closes the connections that have waited longest while the
  // connections hold more descriptors than the budget allows (and `at_least`
  // of them in any case). How many were asked to close.
  size_t EvictLocked(size_t at_least) {
    size_t evicted = 0;
    while (!waiting.empty() && (conns.size() - close_pending > fd_budget || evicted < at_least)) {
      Conn* oldest = waiting.front();
      RequestCloseLocked(conns.at(oldest->id));
      ++evicted;
    }
    return evicted;
  }

  // Under mu, before the next accept: while the connections hold more than
  // the budget, waits for those asked to close to be gone (a loop busy with
  // handshakes may take a while to get to them) and asks the longest
  // waiting to close in their place when more come to wait. The closed
  // ones count until their descriptors are closed, so the descriptors never
  // pile up past the budget; connections not yet accepted wait in the
  // listen queue meanwhile.
  void AwaitRoomLocked(std::unique_lock<std::mutex>& lock) {
    while (conns.size() > fd_budget && !closing && !shutting_down.load()) {
      EvictLocked(0);
      cv.wait_for(lock, std::chrono::milliseconds(50));
    }
  }

  // Waits until every connection has ended and every Serve has let go of
  // its listener, or until `ctx` ends first.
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
    return all_ended;
  }

  void StopListenersLocked() {
    for (Listener* l : listeners) l->Shutdown();
    cv.notify_all();
  }

  void CutAll() {
    std::lock_guard lock(mu);
    for (auto& [id, c] : conns) RequestCloseLocked(c);
  }

};

// One request on the pool.
After Server::Impl::ServeRequest(Conn& c) {
  return ServeOne(settings,
                  {*c.stream, *c.head, *c.body, c.parser->get().keep_alive(), c.request_start, c.remote, c.peer_uid,
                   c.conn_ctx, &c.backlog},
                  shutting_down);
}

namespace internal {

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
          (void)stream.WriteAll(NoRoom(settings));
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

}  // namespace internal

Server::Server(ServerSettings settings) : impl_(std::make_unique<Impl>(std::move(settings))) {}

Server::~Server() { Close(); }

base::Status Server::Serve(std::unique_ptr<Listener> listener) {
  Impl& m = *impl_;
  {
    std::lock_guard lock(m.mu);
    if (m.shutting_down.load() || m.closing) return ErrServerClosed;
    m.listeners.insert(listener.get());
    ++m.serving;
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
    auto accepted = listener->Accept();
    if (!accepted) {
      std::unique_lock lock(m.mu);
      if (m.shutting_down.load() || m.closing) break;
      int code = accepted.error().code();
      if (code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM) {
        // Out of descriptors: the connections idle longest make room; with
        // none to close, wait and try again.
        if (m.EvictLocked(8) > 0) {
          m.cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return m.close_pending == 0 || m.closing; });
          continue;
        }
        backoff = backoff == std::chrono::milliseconds(0) ? std::chrono::milliseconds(5)
                                                          : std::min(backoff * 2, std::chrono::milliseconds(1000));
        base::log::Warn("http: accept failed; retrying",
                        {{"error", accepted.error()}, {"delay_ms", static_cast<int64_t>(backoff.count())}});
        m.cv.wait_for(lock, backoff, [&] { return m.shutting_down.load() || m.closing; });
        continue;
      }
      lock.unlock();
      stop_serving();
      return accepted.error();
    }
    backoff = std::chrono::milliseconds(0);
    std::unique_lock lock(m.mu);
    if (m.shutting_down.load() || m.closing) break;
    Loop& loop = *m.loops[m.next_loop++ % m.loops.size()];
    auto conn = std::make_shared<Impl::Conn>(loop, BufferLimit(m.settings));
    conn->id = m.next_id++;
    conn->unix_socket = unix_socket;
    conn->accepted = base::Clock::now();
    conn->stream = std::move(*accepted);
    std::tie(conn->cut_ctx, conn->cut) = base::WithCancel(m.base_ctx);
    std::tie(conn->peer_ctx, conn->peer_gone) = base::WithCancel(conn->cut_ctx);
    m.conns[conn->id] = conn;
    m.EvictLocked(0);
    m.OnLoop(conn, [&m, conn] { m.Start(conn); });
    m.AwaitRoomLocked(lock);
  }
  stop_serving();
  return ErrServerClosed;
}

base::Status Server::Shutdown(const base::Context& ctx) {
  Impl& m = *impl_;
  {
    std::lock_guard lock(m.mu);
    m.shutting_down.store(true);
    m.StopListenersLocked();
    // Waiting connections (no request begun) close now; the others after
    // their current answer.
    while (!m.waiting.empty()) m.RequestCloseLocked(m.conns.at(m.waiting.front()->id));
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
    m.StopListenersLocked();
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
