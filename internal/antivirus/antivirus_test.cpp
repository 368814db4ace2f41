/*
 * Exercises the antivirus service end to end: policies go through a real settings store, and
 * documents travel over loopback sockets to fake scanners. A test points the stored policy at a
 * Scripted scanner with Use, passes a file to Check and compares the refusal text, where "" means
 * passed. Scripted accepts on one thread and runs its script on another per connection, reading
 * through a Conn that remembers the bytes. Variables a script fills belong to its thread until
 * Join returns, and they must be declared before the scanner so that they outlive it.
 */
#include "internal/antivirus/antivirus.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "internal/queue/store.h"
#include "platform/net/dial.h"
#include "platform/net/stream.h"
#include "platform/net/url.h"
#include "tests/peers/tls_ca.h"

namespace zivudez::antivirus {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// Buffered reads of one connection, keeping every byte read.
class Conn {
 public:
  explicit Conn(net::Stream& s) : s_(s) {}
  // Adds one read of up to 64 KiB to the buffer. False stands for both a read error and the end of
  // the stream, so callers treat the two alike.
  bool Fill() {
    char buf[65536];
    auto n = s_.Read(buf, sizeof buf);
    if (!n || *n == 0) return false;
    buf_.append(buf, *n);
    return true;
  }
  // The next `n` bytes, or nullopt when the stream ends first.
  std::optional<std::string> Take(size_t n) {
    // Cannot wrap below zero, because pos_ only moves over bytes already in buf_. One read may
    // bring more than `n` bytes; the rest stays for the next call.
    while (buf_.size() - pos_ < n) {
      if (!Fill()) return std::nullopt;
    }
    std::string out = buf_.substr(pos_, n);
    pos_ += n;
    return out;
  }
  // Up to and including `delim`.
  std::optional<std::string> Until(const std::string& delim) {
    for (;;) {
      // The search starts again at pos_ after every Fill, so a delimiter split over two reads is
      // still found.
      if (size_t at = buf_.find(delim, pos_); at != std::string::npos) {
        std::string out = buf_.substr(pos_, at + delim.size() - pos_);
        pos_ = at + delim.size();
        return out;
      }
      if (!Fill()) return std::nullopt;
    }
  }
  // Includes bytes that were read but never taken, since Take and Until move pos_ and erase
  // nothing.
  const std::string& raw() const { return buf_; }
  net::Stream& stream() { return s_; }

 private:
  net::Stream& s_;
  std::string buf_;
  // Start of the bytes not yet handed out; never greater than buf_.size().
  size_t pos_ = 0;
};

// The command and length-prefixed pieces of one INSTREAM request, up to
// and including the empty piece. Returns the piece sizes; -1 on a break.
std::vector<long> ReadInstream(Conn& c) {
  std::vector<long> sizes;
  // The command is ten bytes: "z", the eight letters of INSTREAM and the closing NUL, which the
  // `s` literal keeps. A stream that ends early gives nullopt, which also compares unequal.
  if (c.Take(10) != "zINSTREAM\0"s) return {-1};
  for (;;) {
    auto len = c.Take(4);
    if (!len) return {-1};
    const auto* b = reinterpret_cast<const unsigned char*>(len->data());
    // The length is four bytes, highest first: 00 00 80 00 gives 32768. The bytes are read as
    // unsigned so that 0x80 and above do not turn negative.
    const long n = (long{b[0]} << 24) | (long{b[1]} << 16) | (long{b[2]} << 8) | long{b[3]};
    sizes.push_back(n);
    // The zero is pushed before this return, so a complete request yields a list ending in 0.
    if (n == 0) return sizes;
    if (!c.Take(static_cast<size_t>(n))) return {-1};
  }
}

// An ICAP request with its chunked body; false on a break.
bool ReadRespmod(Conn& c, std::string* head, std::string* body) {
  auto icap = c.Until("\r\n\r\n");
  // Two header blocks follow each other, the ICAP one and the encapsulated HTTP one, and each ends
  // at its own blank line. `head` is written only when both have arrived.
  auto http = icap ? c.Until("\r\n\r\n") : std::nullopt;
  if (!http) return false;
  *head = *icap + *http;
  for (;;) {
    auto size_line = c.Until("\r\n");
    if (!size_line) return false;
    // The size is hexadecimal and stoul stops at the CR: "1c40\r\n" gives 7232.
    const size_t n = std::stoul(*size_line, nullptr, 16);
    // Takes the chunk and the CRLF behind it together. For the last chunk, size 0, those two bytes
    // are the blank line that ends the body.
    auto data = c.Take(n + 2);
    if (!data) return false;
    if (n == 0) return true;
    body->append(data->substr(0, n));
  }
}

// A scanner on loopback that plays a script on every connection, each on
// a thread of its own.
class Scripted {
 public:
  using Script = std::function<void(Conn&)>;
  explicit Scripted(Script script) : script_(std::move(script)) {
    // Port 0 lets the system pick a free port, so scanners alive at the same time do not collide;
    // Address reports the one chosen.
    auto fd = net::ListenTCP("127.0.0.1:0");
    // A constructor cannot use the fatal ASSERT macros, as they return from the function, so a
    // failed listen is recorded here and leaves fd_ at -1.
    EXPECT_TRUE(fd) << fd.error().message();
    fd_ = fd ? *fd : -1;
    std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
    acceptor_ = std::jthread([this] {
      for (;;) {
        auto s = net::Accept(fd_, ctx_);
        if (!s) return;
        // Shared, because the handler's closure must keep the stream alive after this loop
        // iteration ends.
        std::shared_ptr<net::Stream> stream(std::move(*s));
        stream->SetContext(ctx_);
        // Held across the count and the new thread: Join may move handlers_ away at the same
        // moment, and a handler needs the same lock to store its bytes.
        std::lock_guard lock(mu_);
        ++connections_;
        cv_.notify_all();
        handlers_.emplace_back([this, stream] {
          Conn c(*stream);
          script_(c);
          {
            std::lock_guard lock(mu_);
            // Runs once the script has returned, so the entry holds all that the connection read.
            // Entries follow the order of finishing, not of accepting.
            received_.push_back(c.raw());
          }
          stream->Close();
        });
      }
    });
  }
  // The order matters. Cancelling ends the accept loop, and joining it ensures that no handler is
  // added while the list is cleared. Clearing joins each handler, so a script that is still parked
  // would hold up the destructor. The lock is not taken, because finishing handlers need it.
  ~Scripted() {
    cancel_();
    acceptor_.join();
    handlers_.clear();
    if (fd_ >= 0) ::close(fd_);
  }
  std::string Address() const { return net::SocketAddress(fd_); }
  std::string Port() const { return net::SplitHostPort(Address())->second; }
  int Connections() {
    std::lock_guard lock(mu_);
    return connections_;
  }
  // Counts accepted connections, whose scripts may still be running. False after 60 seconds
  // without reaching `n`.
  bool WaitConnections(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return connections_ >= n; });
  }
  // What the first finished connection sent.
  std::string Received() {
    std::lock_guard lock(mu_);
    // An empty result means either that no connection has finished or that the first one sent
    // nothing.
    return received_.empty() ? "" : received_.front();
  }
  // Waits for every handler to finish.
  void Join() {
    std::unique_lock lock(mu_);
    // The threads are moved out under the lock and joined without it. Joining with the lock held
    // would deadlock, since each handler takes mu_ to store what it received. Connections accepted
    // after the move are not waited for.
    auto handlers = std::move(handlers_);
    lock.unlock();
    handlers.clear();
  }

 private:
  Script script_;
  int fd_ = -1;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  int connections_ = 0;
  std::vector<std::string> received_;
  std::vector<std::jthread> handlers_;
  std::jthread acceptor_;
};

// Holds scripts until the test opens it.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    // The predicate covers spurious wake-ups and a gate that was opened before the script arrived.
    cv_.wait(lock, [&] { return open_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    // Never reset, so scripts that come after Open pass straight through.
    open_ = true;
    cv_.notify_all();
  }
  // Opens the gate when it goes, so that no script is left parked.
  struct Opener {
    Gate& gate;
    ~Opener() { gate.Open(); }
  };

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A failed write is ignored, because the client may hang up before it has taken the whole reply;
// the tests judge the outcome on the client's side.
void Reply(Conn& c, std::string_view bytes) { (void)c.stream().WriteAll(bytes); }

// Every text along an error's chain of causes.
std::string Causes(const base::Error& err) {
  std::string out;
  // Starts with the error itself and stops at the first empty cause. Tests search this text for
  // details that the top message leaves out.
  for (base::Error e = err; e; e = e.cause()) out += e.message() + " | ";
  return out;
}

std::string WriteFile(const peers::TempDir& dir, const std::string& name, const std::string& content) {
  const std::string path = dir.File(name);
  // The unnamed stream is closed at the end of the statement, so the content is written out before
  // the path is returned. An existing file of that name is replaced.
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

// Gives each test its own directory, store and service. A test that changes options_ builds
// service_ again over the same store before it relies on the change.
class AntivirusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = queue::OpenDatabase(dir_.File("data"), "");
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
    // The 2 is the number of checks that may run at once; the third-check test depends on it.
    service_ = New(store_.get(), 2, options_);
  }
  void TearDown() override {
    // The service goes first because it was built on a raw pointer to the store.
    service_.reset();
    // store_ is null when SetUp failed to open the database, as TearDown runs even then.
    if (store_) (void)store_->Close();
  }
  // A failed assertion here returns from Use only; the calling test goes on and is reported as
  // failed.
  void Use(const std::string& engine, const std::string& endpoint, bool enabled = true) {
    auto stored = service_->Configure(ctx_, Config{enabled, engine, endpoint});
    ASSERT_TRUE(stored) << stored.error().message();
  }
  // The text of Check's refusal, "" when it passed.
  std::string CheckText(const std::string& path) {
    auto st = service_->Check(ctx_, path);
    return st ? "" : st.error().message();
  }
  std::string TestText() {
    auto st = service_->Test(ctx_);
    return st ? "" : st.error().message();
  }

  base::Context ctx_;
  peers::TempDir dir_;
  Options options_;
  std::unique_ptr<queue::Store> store_;
  std::unique_ptr<Service> service_;
};

// --- settings -----------------------------------------------------------

TEST_F(AntivirusTest, ConfigureValidatesAndStores) {
  struct Case {
    Config config;
    std::string error;  // "" when stored
  };
  const std::vector<Case> cases = {
      {{false, "", ""}, ""},
      {{false, "whatever", ""}, ""},
      {{true, "clamav", "unix:///run/clamav/clamd.ctl"}, ""},
      {{true, "clamav", "tcp://av:3310"}, ""},
      {{true, "clamav", "TCP://av:3310"}, ""},
      {{true, "icap", "icap://av/avscan"}, ""},
      {{true, "icap", "ICAPS://av:11344/srv_clamav"}, ""},
      {{true, "icap", "icap://[::1]:1344/avscan"}, ""},
      {{true, "ClamAV", "tcp://av:3310"}, "choose ClamAV or ICAP"},
      {{true, "", "tcp://av:3310"}, "choose ClamAV or ICAP"},
      {{true, "icap", "icap://av/"}, "ICAP: icap(s)://host:1344/service"},
      {{true, "icap", "icap://av"}, "ICAP: icap(s)://host:1344/service"},
      {{true, "icap", "http://av/avscan"}, "ICAP: icap(s)://host:1344/service"},
      {{true, "icap", "icap:///avscan"}, "ICAP: icap(s)://host:1344/service"},
      {{true, "icap", ""}, "ICAP: icap(s)://host:1344/service"},
      {{true, "clamav", "tcp://av"}, "ClamAV: unix:///path/clamd.sock or tcp://host:3310"},
      {{true, "clamav", "tcp://av:3310/scan"}, "ClamAV: unix:///path/clamd.sock or tcp://host:3310"},
      {{true, "clamav", "unix://host/run/clamd.sock"}, "ClamAV: unix:///path/clamd.sock or tcp://host:3310"},
      {{true, "clamav", "unix://"}, "ClamAV: unix:///path/clamd.sock or tcp://host:3310"},
      {{true, "clamav", "icap://av/avscan"}, "ClamAV: unix:///path/clamd.sock or tcp://host:3310"},
      // A disabled policy with an endpoint is validated fully.
      {{false, "clamav", "tcp://av"}, "ClamAV: unix:///path/clamd.sock or tcp://host:3310"},
      {{true, "icap", "icap://user@av/avscan"}, "invalid antivirus endpoint"},
      {{true, "icap", "icap://av/avscan?x=1"}, "invalid antivirus endpoint"},
      {{true, "icap", "icap://av/avscan#frag"}, "invalid antivirus endpoint"},
      {{true, "icap", "icap://av/avs\r\ncan"}, "invalid antivirus endpoint"},
      {{true, "clamav", "tcp://av:33a"}, "invalid antivirus endpoint"},
  };
  // A known good policy is in place before each case, so a refused one can be shown to have left
  // the stored value alone.
  const Config kept{true, "clamav", "tcp://kept:3310"};
  ASSERT_TRUE(service_->Configure(ctx_, kept));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config.engine + " " + c.config.endpoint);
    auto got = service_->Configure(ctx_, c.config);
    auto now = service_->Config(ctx_);
    ASSERT_TRUE(now) << now.error().message();
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.config);
      EXPECT_EQ(*now, c.config);
      // Puts the known policy back, since the accepted case has just replaced it.
      ASSERT_TRUE(service_->Configure(ctx_, kept));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      EXPECT_TRUE(base::Is(got.error(), ErrInvalidConfig));
      EXPECT_EQ(*now, kept) << "a refused policy must not be stored";
    }
  }
}

TEST_F(AntivirusTest, NoStoredSettingsIsTheZeroValue) {
  auto config = service_->Config(ctx_);
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(*config, Config{});
}

TEST_F(AntivirusTest, UnreadableSettingsBlockEveryDocument) {
  // Written straight to the store, because Configure takes a Config and could not produce a value
  // of this shape.
  ASSERT_TRUE(store_->SetSetting(ctx_, kSettingKey, base::Json("not an object")));
  EXPECT_FALSE(service_->Config(ctx_));
  EXPECT_EQ(CheckText(WriteFile(dir_, "doc", "hello")), "antivirus policy unavailable; document blocked");
  EXPECT_FALSE(service_->Test(ctx_));
}

TEST_F(AntivirusTest, StoredInvalidSettingsBlockWithTheRuleText) {
  // Bypasses Configure, which would refuse this engine name. The rule's own text comes back
  // instead of a connection error, so the policy is validated again when it is used.
  ASSERT_TRUE(store_->SetSetting(ctx_, kSettingKey, Config{true, "ClamAV", "tcp://127.0.0.1:1"}));
  EXPECT_EQ(CheckText(WriteFile(dir_, "doc", "hello")), "choose ClamAV or ICAP");
  EXPECT_EQ(TestText(), "choose ClamAV or ICAP");
}

// --- Check --------------------------------------------------------------

TEST_F(AntivirusTest, DisabledPolicyPassesWithoutConnecting) {
  Scripted scanner([](Conn& c) { Reply(c, "stream: OK\0"s); });
  Use("clamav", "tcp://" + scanner.Address(), /*enabled=*/false);
  // The missing file passes too: with the policy off, the path is not even required to exist.
  EXPECT_EQ(CheckText(dir_.File("does-not-exist")), "");
  EXPECT_EQ(CheckText(WriteFile(dir_, "doc", "hello")), "");
  EXPECT_EQ(scanner.Connections(), 0);
}

TEST_F(AntivirusTest, ClamAVStreamsLengthPrefixedPieces) {
  struct Case {
    size_t size;
    std::vector<long> pieces;
  };
  // Pieces hold at most 32768 bytes: 70000 is 32768 + 32768 + 4464. An exact multiple gets no
  // short piece, and an empty document sends only the terminating zero.
  for (const Case& c : {Case{70000, {32768, 32768, 4464, 0}}, Case{0, {0}}, Case{32768, {32768, 0}}}) {
    SCOPED_TRACE(c.size);
    std::vector<long> seen;
    Scripted scanner([&](Conn& conn) {
      seen = ReadInstream(conn);
      Reply(conn, "stream: OK\0"s);
    });
    Use("clamav", "tcp://" + scanner.Address());
    std::string content(c.size, '\0');
    // Neighbouring bytes differ, so data shifted by one would show, which a run of equal bytes
    // would hide.
    for (size_t i = 0; i < c.size; ++i) content[i] = static_cast<char>(i * 7);
    EXPECT_EQ(CheckText(WriteFile(dir_, "doc", content)), "");
    // Waits for the handler thread, which writes `seen` and stores the received bytes; both are
    // read below.
    scanner.Join();
    EXPECT_EQ(seen, c.pieces);
    // The pieces carry the document itself, in order.
    std::string wire = scanner.Received();
    std::string data;
    // Starts behind the ten-byte command and steps over the length and the data. For 70000 bytes
    // `at` goes 10, 32782, 65554, 70022 and ends at 70026, the length of the wire data.
    for (size_t at = 10; at + 4 <= wire.size();) {
      const auto* b = reinterpret_cast<const unsigned char*>(wire.data() + at);
      const size_t n = (size_t{b[0]} << 24) | (size_t{b[1]} << 16) | (size_t{b[2]} << 8) | b[3];
      data += wire.substr(at + 4, n);
      at += 4 + n;
    }
    EXPECT_EQ(data, content);
  }
}

TEST_F(AntivirusTest, ClamAVReplies) {
  struct Case {
    std::string reply;
    std::string error;
  };
  // Only the exact "stream: OK" with its NUL passes; one trailing space is enough to block. A
  // detection needs " FOUND" with the leading space. The cap is 4096 bytes including the NUL: 4095
  // letters still form a complete, unconfirmed answer, while 4096 letters leave the NUL outside
  // and count as incomplete.
  const std::vector<Case> cases = {
      {"stream: OK\0"s, ""},
      {"stream: Zivudez.Test.Marker.UNOFFICIAL FOUND\0"s, "antivirus blocked document: malware detected"},
      {" FOUND\0"s, "antivirus blocked document: malware detected"},
      {"FOUND\0"s, "antivirus blocked document: ClamAV did not confirm a clean document"},
      {"INSTREAM size limit exceeded. ERROR\0"s, "antivirus blocked document: ClamAV did not confirm a clean document"},
      {"stream: OK \0"s, "antivirus blocked document: ClamAV did not confirm a clean document"},
      {"stream: OK"s, "antivirus blocked document: ClamAV response incomplete"},
      {""s, "antivirus blocked document: ClamAV response incomplete"},
      {std::string(4096, 'x') + "\0"s, "antivirus blocked document: ClamAV response incomplete"},
      {std::string(4095, 'x') + "\0"s, "antivirus blocked document: ClamAV did not confirm a clean document"},
  };
  const std::string doc = WriteFile(dir_, "doc", "hello");
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Quote(c.reply.substr(0, 60)));
    Scripted scanner([&](Conn& conn) {
      // Reads the whole upload before answering, so each case tests the reply alone and not a
      // broken transfer.
      ReadInstream(conn);
      Reply(conn, c.reply);
    });
    Use("clamav", "tcp://" + scanner.Address());
    EXPECT_EQ(CheckText(doc), c.error);
  }
}

// clamd answers and hangs up once a stream passes its limit; the check
// reports that answer rather than the broken upload.
TEST_F(AntivirusTest, ClamAVReplyAfterCutUploadIsTheFinding) {
  Scripted scanner([](Conn& conn) {
    // The command, one length field and 1000 bytes of the first piece; the rest of the upload is
    // left unread at this point.
    conn.Take(10 + 4 + 1000);
    Reply(conn, "INSTREAM size limit exceeded. ERROR\0"s);
    (void)conn.stream().CloseWrite();
    // Drain until the client gives up, as clamd does before it closes.
    while (conn.Fill()) {
    }
  });
  Use("clamav", "tcp://" + scanner.Address());
  // At 16 MiB, the client still has data to send when the scanner stops reading.
  const std::string big = WriteFile(dir_, "big", std::string(16 << 20, 'b'));
  auto st = service_->Check(ctx_, big);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "antivirus blocked document: ClamAV did not confirm a clean document");
  // The user sees the general message; clamd's own words are kept in the chain of causes.
  EXPECT_NE(Causes(st.error()).find("clamd replied \"INSTREAM size limit exceeded. ERROR\""), std::string::npos)
      << Causes(st.error());
}

TEST_F(AntivirusTest, ClamAVUploadCutWithoutReplyIsATransferFailure) {
  // The script ends without a reply and Scripted then closes the connection, so the upload error
  // is all there is to report.
  Scripted scanner([](Conn& conn) { conn.Take(10 + 4 + 1000); });
  Use("clamav", "tcp://" + scanner.Address());
  const std::string big = WriteFile(dir_, "big", std::string(16 << 20, 'b'));
  EXPECT_EQ(CheckText(big), "antivirus blocked document: ClamAV transfer failed");
}

// A scanner that stops reading part-way yet calls the stream clean has not
// seen the document: the check blocks it.
TEST_F(AntivirusTest, ClamAVCleanReplyAfterCutUploadIsATransferFailure) {
  Scripted scanner([](Conn& conn) {
    conn.Take(10 + 4 + 1000);
    Reply(conn, "stream: OK\0"s);
    (void)conn.stream().CloseWrite();
  });
  Use("clamav", "tcp://" + scanner.Address());
  const std::string big = WriteFile(dir_, "big", std::string(16 << 20, 'b'));
  auto st = service_->Check(ctx_, big);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "antivirus blocked document: ClamAV transfer failed");
}

TEST_F(AntivirusTest, ICAPRespmodOnTheWire) {
  std::string head, body;
  Scripted scanner([&](Conn& conn) {
    ReadRespmod(conn, &head, &body);
    Reply(conn, "ICAP/1.0 204 No Content\r\nISTag: \"x\"\r\n\r\n");
  });
  const std::string content(40000, 'p');
  const std::string endpoint = "icaps://localhost:" + scanner.Port() + "/avscan";
  // The mixed case is deliberate input: the request line below has the scheme in lower case but
  // keeps the host as typed.
  Use("icap", "ICAP://LocalHost:" + scanner.Port() + "/avscan");
  EXPECT_EQ(CheckText(WriteFile(dir_, "doc", content)), "");
  scanner.Join();
  const std::string http = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 40000\r\n\r\n";
  // res-body is the offset of the body within the encapsulated part, which is the length of the
  // HTTP header block, here 82 bytes.
  EXPECT_EQ(head, "RESPMOD icap://LocalHost:" + scanner.Port() +
                      "/avscan ICAP/1.0\r\nHost: LocalHost:" + scanner.Port() +
                      "\r\nAllow: 204\r\nEncapsulated: res-hdr=0, res-body=" + std::to_string(http.size()) +
                      "\r\n\r\n" + http);
  EXPECT_EQ(body, content);
  EXPECT_NE(scanner.Received().find("\r\n8000\r\n"), std::string::npos) << "chunk sizes are lower-case hex";
  // 40000 bytes travel as 0x8000 (32768) and 0x1c40 (7232), followed by the zero chunk and nothing
  // after it.
  EXPECT_TRUE(base::HasSuffix(scanner.Received(), "\r\n1c40\r\n" + std::string(0x1c40, 'p') + "\r\n0\r\n\r\n"));
}

TEST_F(AntivirusTest, ICAPReplies) {
  const std::string clean = "";
  const std::string prefix = "antivirus blocked document: ";
  struct Case {
    std::string reply;
    std::string error;
  };
  // Bare LF line ends are accepted, and an interim 100 is skipped in favour of the status after
  // it. A 204 alone is not enough: its headers must be well formed and end in a blank line. A
  // continuation line is valid only after a header. The 17000-byte cases overrun the 16 KiB reply
  // cap, once within the status line and once within the headers, which gives different errors.
  // "2O4" contains a letter O.
  const std::vector<Case> cases = {
      {"ICAP/1.0 204 No Content\r\n\r\n", clean},
      {"ICAP/1.0 204 No Content\nISTag: x\n\n", clean},
      {"ICAP/1.0 100 Continue\r\n\r\nICAP/1.0 204 No Content\r\n\r\n", clean},
      {"ICAP/1.0 200 OK\r\nEncapsulated: res-hdr=0\r\n\r\nHTTP/1.1 403 Forbidden\r\n",
       prefix + "ICAP returned a blocking or modified response"},
      {"ICAP/1.0 403 Forbidden\r\n\r\n", prefix + "ICAP did not confirm a clean document"},
      {"ICAP/1.0 500 Server Error\r\n\r\n", prefix + "ICAP did not confirm a clean document"},
      {"ICAP/1.0 100 Continue\r\n\r\nICAP/1.0 100 Continue\r\n\r\n", prefix + "ICAP response incomplete"},
      {"", prefix + "ICAP response incomplete"},
      {"ICAP/1.0 204 No Content", prefix + "ICAP response incomplete"},
      {"ICAP/1.0 " + std::string(17000, '4') + "\r\n\r\n", prefix + "ICAP response incomplete"},
      {"ICAP/1.0 204\r\nX: " + std::string(17000, 'h') + "\r\n\r\n", prefix + "invalid ICAP headers"},
      {"HTTP/1.1 204 No Content\r\n\r\n", prefix + "invalid ICAP response"},
      {"ICAP/1.0\r\n\r\n", prefix + "invalid ICAP response"},
      {"icap/1.0 204 No Content\r\n\r\n", prefix + "invalid ICAP response"},
      {"ICAP/1.0 2O4 No Content\r\n\r\n", prefix + "invalid ICAP status"},
      {"ICAP/1.0 +204 No Content\r\n\r\n", prefix + "invalid ICAP status"},
      {"ICAP/1.0 204 No Content\r\nNo colon here\r\n\r\n", prefix + "invalid ICAP headers"},
      {"ICAP/1.0 204 No Content\r\nBad Name: x\r\n\r\n", prefix + "invalid ICAP headers"},
      {"ICAP/1.0 204 No Content\r\n folded\r\n\r\n", prefix + "invalid ICAP headers"},
      {"ICAP/1.0 204 No Content\r\nISTag: x\r\n", prefix + "invalid ICAP headers"},
      {"ICAP/1.0 204 No Content\r\nA: 1\r\n  continued\r\n\r\n", clean},
  };
  const std::string doc = WriteFile(dir_, "doc", "hello");
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Quote(c.reply.substr(0, 80)));
    Scripted scanner([&](Conn& conn) {
      std::string head, body;
      // The request is read to its end first, so the client has finished sending when the reply
      // arrives.
      ReadRespmod(conn, &head, &body);
      Reply(conn, c.reply);
    });
    Use("icap", "icap://127.0.0.1:" + scanner.Port() + "/avscan");
    EXPECT_EQ(CheckText(doc), c.error);
  }
}

TEST_F(AntivirusTest, ICAPWithoutPortDialsTheDefault) {
  auto resolver = std::make_shared<net::StaticResolver>();
  resolver->Add("av", {"127.0.0.77"});
  options_.resolver = resolver;
  // The service is built again so that it uses the resolver just set.
  service_ = New(store_.get(), 2, options_);
  Use("icap", "icap://av/avscan");
  auto st = service_->Test(ctx_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "antivirus connection failed");
  // The test relies on nothing listening at this loopback address. The failed dial names its
  // target in a cause, which shows that 1344 was filled in.
  EXPECT_NE(Causes(st.error()).find("127.0.0.77:1344"), std::string::npos) << Causes(st.error());
}

TEST_F(AntivirusTest, UnreachableScanner) {
  std::string closed;
  {
    // Destroyed at the end of this block, which leaves an address that was valid a moment ago and
    // now has no listener.
    Scripted gone([](Conn&) {});
    closed = gone.Address();
  }
  // Not reached: unavailable, which a print job waits out.
  Use("clamav", "tcp://" + closed);
  auto st = service_->Check(ctx_, WriteFile(dir_, "doc", "x"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "antivirus unavailable; document blocked");
  EXPECT_TRUE(st.error().Is(printing::ErrValidatorUnavailable));
  EXPECT_EQ(st.error().kind(), base::Kind::kRefused);
  // Test words the same failure differently from Check, since there is no document to block.
  EXPECT_EQ(TestText(), "antivirus connection failed");
  Use("clamav", "unix://" + dir_.File("no.sock"));
  st = service_->Check(ctx_, WriteFile(dir_, "doc", "x"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "antivirus unavailable; document blocked");
  EXPECT_TRUE(st.error().Is(printing::ErrValidatorUnavailable));
  // Reached, then silent or refusing: a failure, never a wait.
  options_.check_timeout = 200ms;
  service_ = New(store_.get(), 2, options_);
  // Accepts and reads but never answers; the loop ends when the client hangs up.
  Scripted silent([](Conn& conn) { while (conn.Fill()) {} });
  Use("clamav", "tcp://" + silent.Address());
  st = service_->Check(ctx_, WriteFile(dir_, "doc", "x"));
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().Is(printing::ErrValidatorUnavailable)) << st.error().message();
}

TEST_F(AntivirusTest, DocumentOpenSizeAndType) {
  Scripted scanner([](Conn& conn) {
    ReadInstream(conn);
    Reply(conn, "stream: OK\0"s);
  });
  Use("clamav", "tcp://" + scanner.Address());

  EXPECT_EQ(CheckText(dir_.File("missing")), "open " + dir_.File("missing") + ": No such file or directory");
  EXPECT_EQ(CheckText(dir_.path()), "antivirus document size/type rejected");
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here, so
  // the case also shows that Check does not hang on one.
  const std::string fifo = dir_.File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(CheckText(fifo), "antivirus document size/type rejected");

  // Sparse files of exactly the limit and one byte more.
  const std::string at_limit = dir_.File("at-limit"), over = dir_.File("over");
  // The limit is inclusive: kMaxDocument bytes pass and one more is refused.
  for (const auto& [path, size] : {std::pair{at_limit, kMaxDocument}, std::pair{over, kMaxDocument + 1}}) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Sets the length without writing data, so the large files take up almost no disk space.
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  }
  EXPECT_EQ(CheckText(over), "antivirus document size/type rejected");
  // Must come before the at-limit check, which is the first one to connect.
  EXPECT_EQ(scanner.Connections(), 0) << "refusals come before the scanner is contacted";
  EXPECT_EQ(CheckText(at_limit), "");
  EXPECT_EQ(scanner.Connections(), 1);
}

TEST_F(AntivirusTest, TimeBudgetEndsASilentExchange) {
  options_.check_timeout = 200ms;
  service_ = New(store_.get(), 2, options_);
  Scripted scanner([](Conn& conn) { while (conn.Fill()) {} });
  Use("clamav", "tcp://" + scanner.Address());
  const auto start = std::chrono::steady_clock::now();
  // The upload goes through and the budget runs out while waiting for the answer, so the error
  // speaks of the response and not of the transfer.
  EXPECT_EQ(CheckText(WriteFile(dir_, "doc", "x")), "antivirus blocked document: ClamAV response incomplete");
  // Far above the 200 ms budget, to leave room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);  // the scanner is silent for good
}

TEST_F(AntivirusTest, ThirdCheckWaitsForASlotAndGivesUp) {
  Gate gate;
  Scripted scanner([&](Conn& conn) {
    ReadInstream(conn);
    // Parks after the upload, so the check on the other side stays in progress and keeps its slot.
    gate.Wait();
    Reply(conn, "stream: OK\0"s);
  });
  // Declared after the scanner and so destroyed before it: on an early return the gate opens
  // before the scanner's destructor joins its parked scripts.
  Gate::Opener open_at_exit{gate};
  Use("clamav", "tcp://" + scanner.Address());
  const std::string doc = WriteFile(dir_, "doc", "x");

  std::string first, second;
  std::jthread a([&] { first = CheckText(doc); });
  std::jthread b([&] { second = CheckText(doc); });
  // Two connections prove that both slots are taken. Without this wait the third check could get a
  // slot itself.
  ASSERT_TRUE(scanner.WaitConnections(2));

  // The caller's budget bounds the wait for a slot.
  auto [ctx, cancel] = base::WithTimeout(ctx_, 200ms);
  auto third = service_->Check(ctx, doc);
  cancel();
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message(), "antivirus timeout; document blocked");
  EXPECT_EQ(scanner.Connections(), 2) << "the third check never reached the scanner";

  // Must come before the joins, as both checks are waiting for replies held behind the gate. The
  // results are read only after the joins, and the gate stays open for the last check.
  gate.Open();
  a.join();
  b.join();
  EXPECT_EQ(first, "");
  EXPECT_EQ(second, "");
  // The slots are free again.
  EXPECT_EQ(CheckText(doc), "");
}

}  // namespace
}  // namespace zivudez::antivirus
