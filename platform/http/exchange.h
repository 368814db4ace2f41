// Private to the server: the exchange of one request on a connection,
// from its checked head to the end of its answer. The body is received
// for the handler on the event loop (or, where no limit is known, read by
// the handler itself), the answer written as the socket takes it and the
// rest kept for the loop, and the server answers malformed requests
// itself. Included only by .cpp files of this folder.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/files.h"
#include "platform/http/beast_stream.h"
#include "platform/http/request_head.h"
#include "platform/http/server.h"

namespace zivudez::http::internal {

namespace bhttp = boost::beast::http;
using boost::system::error_code;

extern const base::Error ErrBodyClosed;
extern const base::Error ErrClientTooSlow;

// Unread request body that has already come, which the server drops on the
// handler's thread after a response to keep the connection. When more is
// still on its way, the answer closes the connection and the rest is read
// and dropped on the event loop: up to kMaxDrainAfterAnswer of a body (the
// largest document the server takes), within the request's deadline, so a
// client that sends its whole body before it reads still gets the answer.
inline constexpr uint64_t kMaxDrain = 256 * 1024;
inline constexpr uint64_t kMaxDrainAfterAnswer = 104857600;
// What the loop drops of a body at a time before it lets the other
// connections have their turn.
inline constexpr size_t kDrainStep = 1 << 20;
// A body received on the loop stays in memory up to this size (or the
// start its route's screen asks for); beyond, it goes into a file.
inline constexpr uint64_t kBodyInMemory = 65536;
// What the loop receives of a body in one read.
inline constexpr size_t kReceiveStep = 65536;
// What the socket does not take of an answer while its handler runs is
// kept for the loop: in memory up to the first, in a file up to the
// second; beyond, the handler waits on the client itself.
inline constexpr size_t kBacklogInMemory = 65536;
inline constexpr uint64_t kBacklogInFile = uint64_t{128} << 20;
// One write of an answer on a TLS stream: a write that would block is
// retried with at least its bytes, which the backlog can always give.
inline constexpr size_t kTLSWriteStep = 16384;
// A response body this short that is complete when the handler returns is
// sent with Content-Length instead of chunked.
inline constexpr size_t kResponseBuffer = 4096;
// The most of a first body write that is copied to go out with the head.
inline constexpr size_t kJoinedFirstWrite = 262144;
// The end of a chunked body held back until the next write, so that the
// last chunk goes out with the terminator.
inline constexpr size_t kChunkTail = 4096;
// After answering a request whose body was not read, the server stops
// writing and keeps reading for this long before it closes, so the client
// can take the answer before a reset arrives.
inline constexpr auto kLingerTime = std::chrono::milliseconds(500);
inline constexpr uint64_t kLingerBytes = 4 << 20;
// What the first read of a request asks for.
inline constexpr size_t kReadChunk = 16384;
// Room for body reads: the parser reads no more than its buffer's free
// capacity, which after a short head would stay at 512 bytes a read.
inline constexpr size_t kBodyReadRoom = 65536;

// A deadline already passed: stream operations return at once instead of
// waiting (ErrIOTimeout when they would block).
inline constexpr base::TimePoint kPassed{};

// An unnamed file in `dir` (the system's temporary directory when empty)
// for bytes that do not fit in memory. Where the file system makes no
// unnamed files, a named one is made and removed at once.
base::Result<int> SpillFile(const std::string& dir);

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

using Parser = BoundedParser<bhttp::buffer_body>;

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
        if (got.n > 0) {
          if (base::Status put = spill_.WriteAt(scratch.get(), got.n, spilled_); !put) return Unstored(put.error());
        }
        spilled_ += got.n;
      } else {
        size_t at = held_.size();
        size_t room = static_cast<size_t>(std::min<uint64_t>(kReceiveStep, in_memory + 1 - std::min(in_memory, at)));
        // A declared body takes no more room than its rest.
        if (length_ && *length_ > consumed_) room = static_cast<size_t>(std::min<uint64_t>(room, *length_ - consumed_));
        held_.resize(at + std::max<size_t>(room, 1));
        got = Pull(held_.data() + at, held_.size() - at);
        held_.resize(at + got.n);
        if (held_.size() > in_memory) {
          // Past what memory holds: the body so far goes into the file.
          base::Status put = spill_.Open(dir);
          if (put) put = spill_.WriteAt(held_.data(), held_.size(), 0);
          if (!put) return Unstored(put.error());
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

  // Why the body could not be stored, after kNoRoom.
  const base::Error& failure() const { return err_; }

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

  BodyStep Unstored(const base::Error& err) {
    err_ = err;
    return BodyStep::kNoRoom;
  }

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

// What a served request leaves the connection to do. kDrain: drop the rest
// of the body on the loop, then close; kDispatch: the next request's head
// has come, and the loop takes it from there.
enum class After { kKeep, kClose, kLinger, kDrain, kDispatch };

bool WouldBlock(const BeastStream& io);
void LimitParser(Parser& parser, const ServerSettings& s);
// Bounded: headers stop at their own limit, and a chunk header or trailer
// that never ends fails instead of growing the buffer.
size_t BufferLimit(const ServerSettings& s);

// The server's own answers, each closing the connection: the status, its
// reason and an optional detail; the refusal of plain HTTP on a TLS
// listener; a request head over the limits; an answer a route's screen
// gave; a body the server could not store.
std::string SimpleAnswer(const Header& own, int status, std::string_view text);
std::string PlainHTTPRefusal(const Header& own);
std::string TooLarge(const ServerSettings& s);
std::string EarlyAnswerText(const Header& own, const EarlyAnswer& a);
// The answer to a body that could not be stored; its cause goes into the
// log once a minute with the count of its repeats.
std::string NoRoom(const ServerSettings& s, const base::Error& cause);

// What a failed read of a request head calls for: the answer to send
// before closing, or nothing when the client went away or was cut.
std::optional<std::string> HeadRefusal(const ServerSettings& s, const error_code& ec, const BeastStream& io,
                                       const boost::beast::flat_buffer& buffer);
// Checks a request whose head has come: the answer that refuses it, or
// nothing when it is to be served.
std::optional<std::string> Begin(const ServerSettings& s, const Parser& parser, std::optional<Head>& head);

// What becomes of a request's body before its handler runs.
struct BodyPlan {
  enum What { kToHandler, kReceive, kRefuse } what = kToHandler;
  BodyLimit limit;
};

BodyPlan PlanBody(const ServerSettings& s, const Head& head, const Parser& parser);
// The answer to a body over its route's limit: 413 with the route's text,
// as the handler would give it.
std::string BodyRefusal(const ServerSettings& s, const BodyLimit& limit);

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

// One request's connection, as the request sees it.
struct Exchange {
  net::Stream& stream;
  Head& head;  // checked
  ServerBody& body;
  bool keep_alive;  // as the client asked
  base::TimePoint request_start;
  const std::string& remote;
  std::optional<uint32_t> peer_uid;
  const base::Context& conn_ctx;
  Backlog* backlog;  // where writes go that the socket does not take; null: they wait
};

// One request, from its checked head to the end of its answer, with the
// handler's blocking reads and writes under the request's deadlines and
// the minimum rate, or, with a backlog, writes that never wait.
After ServeOne(const ServerSettings& s, const Exchange& x, const std::atomic<bool>& shutting_down);

}  // namespace zivudez::http::internal
