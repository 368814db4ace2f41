// Cross-check against the CUPS tools, which use another IPP implementation:
// ipptool posts Print-Job, Get-Printer-Attributes and Get-Jobs to a small
// loopback HTTP listener here; what it sends must decode as the attributes of
// its test file, and the answers this codec encodes must pass its checks.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/base/context.h"
#include "platform/base/strings.h"
#include "platform/ipp/ipp.h"
#include "platform/net/stream.h"
#include "platform/process/process.h"
#include "tests/support/skip.h"

namespace zivudez::ipp {
namespace {

using base::Result;

// The server side of HTTP/1.1, just enough for ipptool: requests with a
// Content-Length or a chunked body, "Expect: 100-continue" honoured.
class HttpConn {
 public:
  explicit HttpConn(net::Stream& s) : s_(s) {}

  // Serves bytes from buf_ and refills it only once it is used up, so a call may return fewer than
  // n bytes even though more are on the way. A return of 0 for a nonzero n means the peer closed
  // the connection.
  Result<size_t> Read(void* buf, size_t n) {
    if (off_ == buf_.size()) {
      // The buffer is widened to give the read room, then cut to what arrived, so that buf_.size()
      // again marks the end of the valid bytes.
      buf_.resize(4096);
      off_ = 0;
      auto got = s_.Read(buf_.data(), buf_.size());
      if (!got) return got.error();
      buf_.resize(*got);
      if (*got == 0) return size_t{0};
    }
    n = std::min(n, buf_.size() - off_);
    std::copy_n(buf_.data() + off_, n, static_cast<char*>(buf));
    off_ += n;
    return n;
  }

  // A line without its CRLF; nullopt at the end of the stream.
  Result<std::optional<std::string>> ReadLine() {
    std::string line;
    for (;;) {
      char c;
      // Taking one byte at a time goes through buf_, not a system call each, and leaves whatever
      // follows the newline in place for the body.
      ZV_ASSIGN(size_t got, Read(&c, 1));
      // A line cut off by the end of the stream is dropped, not returned, so callers never act on
      // half a header.
      if (got == 0) return std::optional<std::string>();
      if (c == '\n') break;
      line += c;
    }
    // The CR is optional, so a bare LF also ends a line.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return std::optional<std::string>(std::move(line));
  }

  net::Stream& stream() { return s_; }

 private:
  // Borrowed: the stream must outlive this object, which Serve ensures by declaring the stream
  // first.
  net::Stream& s_;
  std::string buf_;
  // Bytes of buf_ before off_ have been handed out; equal to buf_.size() means the buffer is
  // empty.
  size_t off_ = 0;
};

// A request body as a pull source.
class Body {
 public:
  // For a chunked body without a Content-Length, length is 0, which makes the first Read fetch a
  // chunk size. Otherwise it is the whole body.
  Body(HttpConn& c, bool chunked, size_t length) : c_(c), chunked_(chunked), left_(length) {}

  // left_ is what remains of the current chunk, or of the whole body when not chunked. For
  // "5\r\nhello\r\n0\r\n\r\n" the first call reads size 5 and can return "hello"; the next reads
  // the line end after the data, then size 0 and the empty trailer line, and returns 0. Further
  // calls keep returning 0 without touching the connection.
  Result<size_t> Read(void* buf, size_t n) {
    if (left_ == 0 && chunked_ && !done_) {
      // Each chunk's data is followed by a CRLF that is not part of it. Before the first chunk
      // there is none to skip.
      if (started_) {
        ZV_ASSIGN(auto crlf, c_.ReadLine());
        if (!crlf || !crlf->empty()) return base::Error::New("bad chunk end");
      }
      started_ = true;
      ZV_ASSIGN(auto size_line, c_.ReadLine());
      if (!size_line) return base::Error::New("body ends inside a chunk size");
      // Chunk sizes are hexadecimal, so "1a" is 26 bytes. Parsing stops at the first other
      // character, which skips a chunk extension after a semicolon.
      left_ = std::stoul(*size_line, nullptr, 16);
      if (left_ == 0) {
        // The trailer lines and the empty line that ends them belong to this body; left unread,
        // they would be taken for the next request line.
        for (;;) {  // trailers
          ZV_ASSIGN(auto t, c_.ReadLine());
          if (!t || t->empty()) break;
        }
        done_ = true;
      }
    }
    if (left_ == 0) return size_t{0};
    // The limit of left_ keeps a read from running into the next chunk header or the next request
    // on the same connection.
    ZV_ASSIGN(size_t got, c_.Read(buf, std::min(n, left_)));
    // left_ is above zero here, so the end of the stream means a cut-off body. Returning 0 would
    // make it look complete.
    if (got == 0) return base::Error::New("body ends early");
    left_ -= got;
    return got;
  }

 private:
  HttpConn& c_;
  bool chunked_;
  size_t left_;
  bool started_ = false;
  // Set once the final chunk has been read, so that later calls do not look for another chunk
  // size.
  bool done_ = false;
};

// One request as the listener saw it. Either request is set or decode_error says why not; after a
// failed decode, document holds the body bytes the decoder left unread.
struct Exchange {
  std::string target;
  std::optional<Message> request;
  std::string decode_error;
  std::string document;  // what followed the message in the body
};

// Answers each IPP request with the message that `answer` builds.
class Listener {
 public:
  using AnswerFunc = std::function<Message(const Message&)>;

  explicit Listener(AnswerFunc answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the system picks a free one and parallel runs do not collide;
    // getsockname then tells which it was.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "listen on loopback failed";
      return;
    }
    port_ = ntohs(addr.sin_port);
    // Started last, because Serve uses fd_ as soon as it runs. After an early return above there
    // is no thread and the port stays 0.
    thread_ = std::jthread([this] { Serve(); });
  }

  ~Listener() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes accept
    {
      // Covers both states Serve can be in. If a connection is already recorded, shutting it down
      // ends a blocked read; if one was just accepted, Serve sees stopping_ under the same lock
      // and gives up.
      std::lock_guard lock(mu_);
      stopping_ = true;
      if (conn_ != nullptr) conn_->Shutdown();
    }
    // The thread is joined before the descriptor is closed, so Serve can't call accept on a number
    // that has been reused. It is not joinable when the constructor gave up early.
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }

  int port() const { return port_; }
  // Returns a copy made under the lock, so the test can look through it while the thread is still
  // running.
  std::vector<Exchange> exchanges() {
    std::lock_guard lock(mu_);
    return exchanges_;
  }

 private:
  // Handles connections one after another on a single thread, so exchanges_ is in the order in
  // which the requests were served. Further clients wait in the listen backlog.
  void Serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // Shutting the listening socket down in the destructor makes accept fail, which is the
      // normal way out of this loop.
      if (c < 0) return;
      auto stream = net::NewFdStream(c);
      // One fixed point in time for the whole connection, not renewed per request: all requests on
      // a connection that stays open share these thirty seconds.
      stream->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(30));
      {
        std::lock_guard lock(mu_);
        // Without this check a connection accepted just after the destructor's locked block would
        // be served with nobody left to shut it down, and the join would wait for it.
        if (stopping_) {
          stream->Close();
          return;
        }
        conn_ = stream.get();
      }
      // One HttpConn for the whole connection, because its buffer may already hold the start of
      // the next request when one is finished.
      HttpConn conn(*stream);
      while (ServeOne(conn)) {
      }
      {
        // conn_ is cleared before the stream is closed and destroyed, so the destructor can't
        // reach a stream that is gone.
        std::lock_guard lock(mu_);
        conn_ = nullptr;
      }
      stream->Close();
    }
  }

  // Reads one request and answers it. False ends the connection: the peer closed it, a header
  // could not be read, or a write failed. A message that does not decode still gets an answer and
  // keeps the connection.
  bool ServeOne(HttpConn& conn) {
    auto request_line = conn.ReadLine();
    if (!request_line || !*request_line) return false;
    Exchange ex;
    ex.target = **request_line;
    bool chunked = false, expect_continue = false;
    size_t length = 0;
    for (;;) {
      auto line = conn.ReadLine();
      if (!line || !*line) return false;
      if ((*line)->empty()) break;
      // Lowering the whole line makes header names match in any case; only the body length and two
      // flags are taken from it.
      std::string h = base::ToLower(**line);
      if (h.starts_with("transfer-encoding:") && h.find("chunked") != std::string::npos) chunked = true;
      if (h.starts_with("expect:") && h.find("100-continue") != std::string::npos) expect_continue = true;
      // The prefix "content-length:" is 15 characters long; stoul skips the space that follows.
      if (h.starts_with("content-length:")) length = std::stoul(h.substr(15));
    }
    // Must come before the body is read: a client that asked for this may hold the body back until
    // it arrives, and both sides would wait.
    if (expect_continue && !conn.stream().WriteAll("HTTP/1.1 100 Continue\r\n\r\n")) return false;

    Body body(conn, chunked, length);
    // Captures the one Body by reference, so the loop below goes on exactly where DecodeStream
    // stopped.
    auto read = [&body](void* buf, size_t n) { return body.Read(buf, n); };
    auto request = DecodeStream(read);
    char chunk[4096];
    // Collects the document and also empties the body. Unread bytes would be parsed as the next
    // request line on this connection.
    for (;;) {
      auto got = body.Read(chunk, sizeof chunk);
      if (!got || *got == 0) break;
      ex.document.append(chunk, *got);
    }
    std::string answer;
    if (request) {
      ex.request = *request;
      auto bytes = Encode(answer_(*request));
      if (!bytes) ADD_FAILURE() << bytes.error().message();
      // A message that fails to encode leaves answer empty, just like a failed decode, and the
      // empty string selects the 400 response below.
      answer = bytes.value_or("");
    } else {
      ex.decode_error = request.error().message();
    }
    {
      // Recorded before the response is written, so once ipptool has its last answer and exits,
      // the test finds all the exchanges.
      std::lock_guard lock(mu_);
      exchanges_.push_back(std::move(ex));
    }
    std::string head = answer.empty() ? "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"
                                      : "HTTP/1.1 200 OK\r\nContent-Type: application/ipp\r\nContent-Length: " +
                                            std::to_string(answer.size()) + "\r\n\r\n";
    return static_cast<bool>(conn.stream().WriteAll(head + answer));
  }

  AnswerFunc answer_;
  int fd_ = -1;
  int port_ = 0;
  // Guards stopping_, conn_ and exchanges_, which the test's thread and the serving thread share.
  std::mutex mu_;
  bool stopping_ = false;
  // Not owned: points at the stream held by Serve while a connection is being served, and is null
  // otherwise.
  net::Stream* conn_ = nullptr;
  std::vector<Exchange> exchanges_;
  std::jthread thread_;
};

// Builds the reply whose values the EXPECT lines of kTestFile check, so the two must be changed
// together.
Message Answer(const Message& request, const std::string& printer_uri) {
  Message m;
  // The version and request id are echoed from the request, which lets the client match the answer
  // to it.
  m.version_major = request.version_major;
  m.version_minor = request.version_minor;
  m.code = kSuccessfulOk;
  m.request_id = request.request_id;
  m.AddOperationGroup();
  // Adds one job group per call, so Get-Jobs gets two groups with the same tag, while Print-Job
  // gets one.
  auto job = [&](int id, int state, const char* reason) {
    Group& g = m.AddGroup(GroupTag::kJob);
    g.Add("job-id", Value::Integer(id));
    g.Add("job-uri", Value::Uri(printer_uri + "/jobs/" + std::to_string(id)));
    g.Add("job-printer-uri", Value::Uri(printer_uri));
    g.Add("job-name", Value::Name("Quarterly report"));
    g.Add("job-state", Value::Enum(state));
    g.Add("job-state-reasons", Value::Keyword(reason));
    g.Add("job-state-message", Value::Text(""));
  };
  switch (request.code) {
    case kPrintJob:
      job(42, 3, "job-queued");
      break;
    case kGetJobs:
      // Two jobs, so that the encoder has to keep neighbouring groups with the same tag apart.
      job(42, 3, "job-queued");
      job(43, 5, "job-printing");
      break;
    case kGetPrinterAttributes: {
      Group& p = m.AddGroup(GroupTag::kPrinter);
      p.Add("printer-uri-supported", Value::Uri(printer_uri));
      p.Add("uri-authentication-supported", Value::Keyword("none"));
      p.Add("uri-security-supported", Value::Keyword("none"));
      // The printer attributes are chosen to cover the value syntaxes, not to describe a real
      // printer: strings with and without a language, an empty text, ranges, resolutions, a date,
      // nested collections, octets and an out-of-band value.
      p.Add("printer-name", Value::NameWithLanguage("en", "Zivudez test"));
      p.Add("printer-info", Value::TextWithLanguage("ru", "Тестовый принтер"));
      p.Add("printer-location", Value::Text(""));
      p.Add("printer-make-and-model", Value::Text("Zivudez PDF Queue"));
      p.Add("printer-state", Value::Enum(3));
      p.Add("printer-state-reasons", Value::Keyword("none"));
      p.Add("printer-is-accepting-jobs", Value::Boolean(true));
      p.Add("color-supported", Value::Boolean(false));
      p.Add("ipp-versions-supported", {Value::Keyword("1.1"), Value::Keyword("2.0")});
      std::vector<Value> ops;
      // The same numbers as the Operation enumerators, from Print-Job (2) to
      // Get-Printer-Attributes (11). There are eight, as the test file's COUNT 8 demands.
      for (int op : {2, 4, 5, 6, 8, 9, 10, 11}) ops.push_back(Value::Enum(op));
      p.Add("operations-supported", ops);
      p.Add("copies-supported", Value::Range(1, 1));
      p.Add("printer-resolution-supported", {Value::Of(Resolution{600, 600, Resolution::kDotsPerInch}),
                                             Value::Of(Resolution{300, 600, Resolution::kDotsPerCentimeter})});
      p.Add("printer-current-time", Value::Of(DateTime{2026, 12, 15, 8, 9, 10, 0, '+', 3, 0}));
      p.Add("printer-up-time", Value::Integer(1));
      p.Add("charset-configured", Value::Charset("utf-8"));
      p.Add("charset-supported", Value::Charset("utf-8"));
      p.Add("natural-language-configured", Value::NaturalLanguage("en"));
      p.Add("generated-natural-language-supported", Value::NaturalLanguage("en"));
      p.Add("document-format-supported",
            {Value::MimeMediaType("application/pdf"), Value::MimeMediaType("image/pwg-raster")});
      p.Add("reference-uri-schemes-supported", {Value::UriScheme("http"), Value::UriScheme("ipp")});
      // Builds a collection inside a collection: media-col holds media-size, which holds the two
      // dimensions.
      auto media = [](int x, int y) {
        Collection size;
        size.Add("x-dimension", Value::Integer(x));
        size.Add("y-dimension", Value::Integer(y));
        Collection col;
        col.Add("media-size", Value::Of(size));
        return Value::Of(col);
      };
      p.Add("media-col-default", media(21000, 29700));
      p.Add("media-col-database", {media(21000, 29700), media(14800, 21000)});
      // One attribute whose values have different tags, a keyword and a name; the test file
      // accepts it with "keyword|name".
      p.Add("job-hold-until-supported", {Value::Keyword("no-hold"), Value::Name("custom-hold")});
      p.Add("printer-supply", Value::OctetString("type=tonerCartridge;maxcapacity=100;level=50;"));
      p.Add("printer-geo-location", Value::OutOfBand(ValueTag::kUnknown));
      break;
    }
    default:
      // Replaces the success code set above; the answer then carries only the operation group.
      m.code = kServerErrorOperationNotSupported;
  }
  return m;
}

// Input for ipptool, with three tests run in this order, which the test relies on when it indexes
// the exchanges. ATTR lines make up the request and are checked below after decoding; STATUS and
// EXPECT lines are ipptool's own checks of what Answer built. $uri stands for the printer URI from
// the command line.
constexpr const char* kTestFile = R"({
  NAME "Print-Job"
  OPERATION Print-Job
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR naturalLanguage attributes-natural-language en
  ATTR uri printer-uri $uri
  ATTR name requesting-user-name alice
  ATTR name job-name "Quarterly report"
  ATTR mimeMediaType document-format application/pdf
  GROUP job-attributes-tag
  ATTR integer copies 1
  ATTR keyword sides two-sided-long-edge
  ATTR rangeOfInteger page-ranges 1-3
  ATTR resolution printer-resolution 600dpi
  ATTR collection media-col {
    MEMBER collection media-size {
      MEMBER integer x-dimension 21000
      MEMBER integer y-dimension 29700
    }
    MEMBER keyword media-source tray-1
  }
  FILE document.pdf
  STATUS successful-ok
  EXPECT job-id OF-TYPE integer WITH-VALUE 42
  EXPECT job-uri OF-TYPE uri
  EXPECT job-state OF-TYPE enum WITH-VALUE 3
  EXPECT job-state-reasons OF-TYPE keyword WITH-VALUE job-queued
}
{
  NAME "Get-Printer-Attributes"
  OPERATION Get-Printer-Attributes
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR naturalLanguage attributes-natural-language en
  ATTR uri printer-uri $uri
  ATTR keyword requested-attributes printer-make-and-model,printer-state,printer-state-reasons
  ATTR textWithLanguage job-message-to-operator "Привет"
  ATTR nameWithLanguage job-name "Отчёт"
  ATTR octetString job-password "secret"
  ATTR dateTime job-hold-until-time 2026-12-15T08:09:10Z
  ATTR text job-message ""
  ATTR no-value job-sheets
  ATTR uriScheme uri-scheme ipps
  ATTR boolean last-document true
  ATTR enum job-state 3
  STATUS successful-ok
  EXPECT printer-uri-supported OF-TYPE uri COUNT 1
  EXPECT printer-name OF-TYPE nameWithLanguage WITH-VALUE "Zivudez test"
  EXPECT printer-info OF-TYPE textWithLanguage
  EXPECT printer-location OF-TYPE text
  EXPECT printer-make-and-model OF-TYPE text WITH-VALUE "Zivudez PDF Queue"
  EXPECT printer-state OF-TYPE enum WITH-VALUE 3
  EXPECT printer-state-reasons OF-TYPE keyword WITH-VALUE none
  EXPECT printer-is-accepting-jobs OF-TYPE boolean WITH-VALUE true
  EXPECT color-supported OF-TYPE boolean WITH-VALUE false
  EXPECT operations-supported OF-TYPE enum COUNT 8
  EXPECT copies-supported OF-TYPE rangeOfInteger
  EXPECT printer-resolution-supported OF-TYPE resolution COUNT 2
  EXPECT printer-current-time OF-TYPE dateTime
  EXPECT charset-configured OF-TYPE charset WITH-VALUE utf-8
  EXPECT natural-language-configured OF-TYPE naturalLanguage WITH-VALUE en
  EXPECT document-format-supported OF-TYPE mimeMediaType COUNT 2
  EXPECT reference-uri-schemes-supported OF-TYPE uriScheme COUNT 2
  EXPECT media-col-default OF-TYPE collection COUNT 1
  EXPECT media-col-database OF-TYPE collection COUNT 2
  EXPECT job-hold-until-supported OF-TYPE keyword|name COUNT 2
  EXPECT printer-supply OF-TYPE octetString
  EXPECT printer-geo-location OF-TYPE unknown
}
{
  NAME "Get-Jobs"
  OPERATION Get-Jobs
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR naturalLanguage attributes-natural-language en
  ATTR uri printer-uri $uri
  ATTR keyword which-jobs all
  STATUS successful-ok
  EXPECT job-id OF-TYPE integer IN-GROUP job-attributes-tag
  DISPLAY job-id
  DISPLAY job-state
}
)";

// Accepts a null group, so the result of FindGroup can be passed straight in. Null also comes back
// when the attribute is missing or holds several values.
const Value* Single(const Group* g, std::string_view name) {
  if (g == nullptr) return nullptr;
  return g->FindSingle(name);
}

TEST(Ipptool, RequestsDecodeAndAnswersPass) {
  ZV_REQUIRE_PROGRAM("ipptool");
  const std::string ipptool = ::zivudez::peers::FindProgram("ipptool");

  // A writable array, because mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/zivudez-ipp-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  // Removes the directory however the test ends, including a failed ASSERT, which returns early.
  // It is declared before the listener and so runs after the listener has stopped.
  struct Cleanup {
    std::filesystem::path p;
    ~Cleanup() { std::filesystem::remove_all(p); }
  } cleanup{dir};
  // Contains the byte 0x03, the value of the end-of-attributes tag, so a decoder that looked for
  // the tag beyond the message would lose part of the document. The space after \x03 is needed: a
  // hex escape takes every hex digit that follows, and the "e" of "end" is one.
  const std::string document = "%PDF-1.4\n\x03 end tag inside the document\n%%EOF\n";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before ipptool opens it.
  std::ofstream(dir / "document.pdf", std::ios::binary) << document;
  std::ofstream(dir / "print.test") << kTestFile;

  // The port is known only once the listener exists, so the lambda captures this string by
  // reference and it is filled in afterwards, before ipptool sends anything. Declared before the
  // listener, it also outlives the serving thread.
  std::string printer_uri;
  Listener listener([&](const Message& request) { return Answer(request, printer_uri); });
  printer_uri = "ipp://127.0.0.1:" + std::to_string(listener.port()) + "/ipp/print";

  process::Spec spec;
  spec.path = ipptool;
  // -T bounds each of ipptool's requests, so a stuck exchange ends the run.
  spec.argv = {"ipptool", "-T", "20", "-tv", printer_uri, "print.test"};
  spec.env = {"PATH=/usr/bin:/bin", "HOME=" + dir.string(), "LANG=C.UTF-8"};
  spec.dir = dir.string();
  spec.stdout_cap = 1 << 20;
  spec.stderr_to_stdout = true;
  auto run = process::Run(base::Background(), spec);
  ASSERT_TRUE(run) << run.error().message();
  const std::string& out = run->captured_stdout;

  // ipptool's verdict on the answers.
  EXPECT_TRUE(run->Success()) << run->Describe() << "\n" << out;
  // The absence of "[FAIL]" alone would also hold for a test that never ran, so each name has to
  // appear in the output.
  for (const char* name : {"Print-Job", "Get-Printer-Attributes", "Get-Jobs"}) {
    EXPECT_NE(out.find(std::string(name) + " "), std::string::npos) << out;
  }
  EXPECT_EQ(out.find("[FAIL]"), std::string::npos) << out;
  // Checks the printed values as well as the types, in order and at both nesting levels, as built
  // by media() in Answer.
  EXPECT_NE(out.find("media-col-database (1setOf collection) = "
                     "{media-size={x-dimension=21000 y-dimension=29700}},"
                     "{media-size={x-dimension=14800 y-dimension=21000}}"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("43"), std::string::npos) << out;  // the second job group of Get-Jobs

  auto exchanges = listener.exchanges();
  // Stops here on any other count, because the code below indexes exchanges 0 to 2.
  ASSERT_EQ(exchanges.size(), 3u) << out;
  for (const auto& ex : exchanges) {
    ASSERT_TRUE(ex.request) << ex.target << ": " << ex.decode_error;
    EXPECT_EQ(ex.target, "POST /ipp/print HTTP/1.1");
  }

  // Print-Job: the attributes of the test file, and the document left in the
  // body after the end-of-attributes tag.
  const Message& print = *exchanges[0].request;
  EXPECT_EQ(print.code, kPrintJob);
  // The operation and job groups of the test file; the end-of-attributes tag is not stored as a
  // group.
  ASSERT_EQ(print.groups.size(), 2u);
  const Group* op = print.FindGroup(GroupTag::kOperation);
  ASSERT_NE(op, nullptr);
  ASSERT_EQ(op->attributes.size(), 6u);
  EXPECT_EQ(op->attributes[0].name, "attributes-charset");
  EXPECT_EQ(op->attributes[0].values[0].tag(), ValueTag::kCharset);
  EXPECT_EQ(Single(op, "attributes-natural-language")->tag(), ValueTag::kNaturalLanguage);
  // AsString returns an optional, which equals a plain value only when it holds one, so this also
  // fails for a value of another syntax.
  EXPECT_EQ(Single(op, "printer-uri")->AsString(), printer_uri);
  EXPECT_EQ(Single(op, "printer-uri")->tag(), ValueTag::kUri);
  EXPECT_EQ(Single(op, "requesting-user-name")->tag(), ValueTag::kNameWithoutLanguage);
  EXPECT_EQ(Single(op, "job-name")->AsString(), "Quarterly report");
  EXPECT_EQ(Single(op, "document-format")->tag(), ValueTag::kMimeMediaType);
  EXPECT_EQ(Single(op, "document-format")->AsString(), "application/pdf");
  const Group* job = print.FindGroup(GroupTag::kJob);
  EXPECT_EQ(Single(job, "copies")->AsInteger(), 1);
  EXPECT_EQ(Single(job, "sides")->tag(), ValueTag::kKeyword);
  // The extra parentheses keep the macro from taking the comma inside the braces as an argument
  // separator.
  EXPECT_EQ(Single(job, "page-ranges")->AsRange(), (RangeOfInteger{1, 3}));
  // ipptool sends the single figure 600dpi as both the cross-feed and the feed resolution.
  EXPECT_EQ(Single(job, "printer-resolution")->AsResolution(), (Resolution{600, 600, Resolution::kDotsPerInch}));
  const Value* media_col = Single(job, "media-col");
  ASSERT_NE(media_col, nullptr);
  ASSERT_NE(media_col->AsCollection(), nullptr);
  const Collection& col = *media_col->AsCollection();
  // Two direct members, media-size and media-source; the dimensions belong to the inner collection
  // and are not counted here.
  ASSERT_EQ(col.attributes.size(), 2u);
  ASSERT_NE(col.FindSingle("media-size"), nullptr);
  const Collection* size = col.FindSingle("media-size")->AsCollection();
  ASSERT_NE(size, nullptr);
  EXPECT_EQ(size->FindSingle("x-dimension")->AsInteger(), 21000);
  EXPECT_EQ(size->FindSingle("y-dimension")->AsInteger(), 29700);
  EXPECT_EQ(col.FindSingle("media-source")->AsString(), "tray-1");
  // Equal to the file byte for byte, so the decoder took nothing past its end tag and the body
  // reader lost nothing between the two uses.
  EXPECT_EQ(exchanges[0].document, document);
  // Decoding our own encoding of it gives it back.
  EXPECT_TRUE(*Decode(*Encode(print)) == print);

  // Get-Printer-Attributes: the value syntaxes ipptool can send.
  const Message& gpa = *exchanges[1].request;
  EXPECT_EQ(gpa.code, kGetPrinterAttributes);
  op = gpa.FindGroup(GroupTag::kOperation);
  ASSERT_NE(op, nullptr);
  auto requested = op->Values("requested-attributes");
  // The comma-separated list in the test file arrives as three values of one attribute, so
  // FindSingle would not return it.
  ASSERT_EQ(requested.size(), 3u);
  EXPECT_EQ(requested[2]->AsString(), "printer-state-reasons");
  ASSERT_NE(Single(op, "job-message-to-operator"), nullptr);
  EXPECT_EQ(Single(op, "job-message-to-operator")->AsStringWithLanguage()->text, "Привет");
  // The same attribute name came as a plain name in Print-Job; here the tag with a language must
  // survive, and AsString would be empty.
  EXPECT_EQ(Single(op, "job-name")->tag(), ValueTag::kNameWithLanguage);
  EXPECT_EQ(Single(op, "job-name")->AsStringWithLanguage()->text, "Отчёт");
  EXPECT_EQ(Single(op, "job-password")->AsOctets(), "secret");
  EXPECT_EQ(Single(op, "job-hold-until-time")->AsDateTime(), (DateTime{2026, 12, 15, 8, 9, 10, 0, '+', 0, 0}));
  // An empty text is still a value that holds a string, unlike the no-value attribute checked
  // next, which holds no data.
  EXPECT_EQ(Single(op, "job-message")->AsString(), "");
  EXPECT_EQ(Single(op, "job-sheets")->tag(), ValueTag::kNoValue);
  EXPECT_EQ(Single(op, "uri-scheme")->tag(), ValueTag::kUriScheme);
  EXPECT_EQ(Single(op, "last-document")->AsBoolean(), true);
  EXPECT_EQ(Single(op, "job-state")->tag(), ValueTag::kEnum);
  EXPECT_EQ(Single(op, "job-state")->AsInteger(), 3);
  // This test names no FILE, so nothing may follow the message in the body.
  EXPECT_TRUE(exchanges[1].document.empty());

  const Message& jobs = *exchanges[2].request;
  EXPECT_EQ(jobs.code, kGetJobs);
  EXPECT_EQ(Single(jobs.FindGroup(GroupTag::kOperation), "which-jobs")->AsString(), "all");
}

}  // namespace
}  // namespace zivudez::ipp
