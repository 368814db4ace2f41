// zivudezctl as administrators run it: against a recording HTTP server for
// the exact bytes it sends and the refusals in their order, and against
// the real daemon over HTTP and HTTPS (the test CA made the system's own
// trust store in a mount namespace of the tool's own), with a raw printer
// on loopback receiving what it submits.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/drivers/testing.h"
#include "platform/base/json.h"
#include "platform/base/strings.h"
#include "tests/e2e/api_caller.h"
#include "tests/e2e/daemon_process.h"
#include "tests/e2e/recording_printer.h"
#include "tests/e2e/trust_store.h"
#include "tests/peers/tls_ca.h"
#include "tests/support/build_paths.h"

namespace zivudez::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kCtl = std::string(ZIVUDEZ_BINARY_DIR) + "/bin/zivudezctl";
const std::string kDaemon = std::string(ZIVUDEZ_BINARY_DIR) + "/bin/zivudezd";
// Exactly the 32 bytes the tool asks for at least.
const std::string kToken(32, 'k');
// Must stay equal to kUsage in ctl.cpp, followed by a newline; the tests compare it byte by byte.
const std::string kUsageLine =
    "Usage: zivudezctl [flags] printers | add-printer NAME URI | jobs | job ID | events ID | submit PRINTER_ID FILE | "
    "cancel JOB_ID | pause PRINTER_ID | resume PRINTER_ID\n";

// A status of -1 means that the tool could not be run.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs the tool with exactly `env`, standard output and error apart; with
// `ca_bundle`, inside a mount namespace where that file is the system's
// trust store.
Outcome Ctl(const std::vector<std::string>& args, const std::vector<std::string>& env = {"ZIVUDEZ_TOKEN=" + kToken},
            const std::string& ca_bundle = "") {
  peers::TempDir dir;
  const std::string err_file = dir.File("err");
  // "env -i" clears the inherited environment, so proxy variables or a token of the machine cannot
  // reach the tool. ERR tells the shell below where to put the error stream.
  std::vector<std::string> argv = {"env", "-i", "ERR=" + err_file};
  argv.insert(argv.end(), env.begin(), env.end());
  // After the script, sh takes kCtl as $0 and the rest as "$@", so arguments with blanks or line
  // breaks pass unchanged. exec puts the tool in the shell's place, and the status is the tool's
  // own.
  argv.insert(argv.end(), {"sh", "-c", "exec \"$0\" \"$@\" 2>\"$ERR\"", kCtl});
  argv.insert(argv.end(), args.begin(), args.end());
  // Wraps the complete command, so that env, the shell and the tool all run inside the namespace.
  if (!ca_bundle.empty()) argv = TrustingCommand(ca_bundle, argv);
  auto run = peers::RunProgram(argv, "", 150s);
  Outcome o;
  EXPECT_TRUE(run) << run.error().message();
  if (!run) return o;
  o.status = run->status;
  o.out = run->output;
  std::ifstream in(err_file);
  o.err.assign(std::istreambuf_iterator<char>(in), {});
  return o;
}

// An HTTP server on loopback that keeps each request's bytes as they came
// (head and body, chunked or not) and answers each with the next scripted
// reply, then closes the connection.
class Recorder {
 public:
  Recorder() {
    fd_ = ListenLoopback(&port_, 8);
    // Started in the constructor's body, when the listening socket and the members declared after
    // thread_ already exist. Connections are served one at a time.
    thread_ = std::thread([this] {
      while (true) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // The destructor's shutdown makes accept fail, which is how the thread ends.
        if (c < 0) return;
        std::string raw = ReadRequest(c);
        std::string reply;
        {
          // Guards only the record and the copy of the reply; sending happens without the lock, so
          // a slow client does not block Reply or Take.
          std::lock_guard lock(mu_);
          requests_.push_back(raw);
          reply = reply_;
        }
        // send may take only part of a long reply, so the rest is offered again. MSG_NOSIGNAL
        // turns a vanished client into an error instead of a signal that would end the test
        // program.
        for (std::string_view rest = reply; !rest.empty();) {
          ssize_t n = ::send(c, rest.data(), rest.size(), MSG_NOSIGNAL);
          if (n <= 0) break;
          rest.remove_prefix(static_cast<size_t>(n));
        }
        ::shutdown(c, SHUT_WR);
        // The write side is closed first and the input drained until the client closes: closing a
        // socket with unread input can reset the connection and lose the reply.
        char sink[4096];
        while (::recv(c, sink, sizeof sink, 0) > 0) {
        }
        ::close(c);
      }
    });
  }
  ~Recorder() {
    ::shutdown(fd_, SHUT_RDWR);
    // The descriptor is closed only after the join, so its number cannot be reused while the
    // thread may still call accept on it.
    thread_.join();
    ::close(fd_);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  // The reply stays in force for every later request until the next call. Each line in `extra`
  // must bring its own "\r\n".
  void Reply(int status, const std::string& body, const std::string& extra = "") {
    std::lock_guard lock(mu_);
    reply_ = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\nConnection: close\r\n" + extra + "\r\n" + body;
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    // Takes the requests out as well, so the next Take shows only what came after this one.
    return std::exchange(requests_, {});
  }

 private:
  static std::string ReadRequest(int c) {
    // A client that stalls for 30 s ends the read, and the test sees the partial request instead
    // of hanging.
    timeval tv{30, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string raw;
    char buf[65536];
    auto complete = [&] {
      // The position of the blank line that ends the head; the body begins 4 bytes later.
      size_t end = raw.find("\r\n\r\n");
      if (end == std::string::npos) return false;
      std::string head = base::ToLower(raw.substr(0, end));
      if (head.find("transfer-encoding: chunked") != std::string::npos) {
        // The closing chunk either comes right after the head, for an empty body, or follows the
        // line end of an earlier chunk. The 9 is the 4 bytes of the blank line plus the 5 of
        // "0\r\n\r\n".
        return raw.size() >= end + 9 && (raw.compare(end + 4, 5, "0\r\n\r\n") == 0 ||
                                         raw.find("\r\n0\r\n\r\n", end) != std::string::npos);
      }
      // The name with its colon and blank is 16 characters long, so the number starts at cl + 16.
      // Without the header the length is 0 and the request is complete at the blank line.
      size_t cl = head.find("content-length: ");
      size_t length = cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 16));
      return raw.size() >= end + 4 + length;
    };
    while (!complete()) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      raw.append(buf, static_cast<size_t>(n));
    }
    return raw;
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  // The answer before any call of Reply: an empty list, 3 bytes with its newline.
  std::string reply_ = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\n[]\n";
  std::vector<std::string> requests_;
};

// A CONNECT proxy that knows one name: the tunnel to `name`:`port` goes
// to 127.0.0.1:`port`; every CONNECT line is kept.
class ConnectProxy {
 public:
  ConnectProxy(std::string name, int port) : name_(std::move(name)), port_(port) {
    fd_ = ListenLoopback(&listen_port_, 8);
    thread_ = std::thread([this] {
      while (true) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        // Runs on the accepting thread, so a second tunnel waits until the first has ended.
        Tunnel(c);
        ::close(c);
      }
    });
  }
  ~ConnectProxy() {
    ::shutdown(fd_, SHUT_RDWR);
    // A tunnel in progress is waited for; it ends when one side closes or after 30 s of silence.
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(listen_port_); }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  void Tunnel(int c) {
    std::string head;
    char buf[65536];
    // Reads up to the blank line and keeps nothing beyond it for the tunnel: the client starts its
    // TLS handshake only after the 200 below.
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    std::string line = head.substr(0, head.find("\r\n"));
    {
      std::lock_guard lock(mu_);
      // Recorded before the name is checked, so refused tunnels show up in Lines too.
      lines_.push_back(line);
    }
    // The whole line has to match, port included; anything else gets 403 and no tunnel.
    if (line != "CONNECT " + name_ + ":" + std::to_string(port_) + " HTTP/1.1") {
      (void)::send(c, "HTTP/1.1 403 Forbidden\r\n\r\n", 28, MSG_NOSIGNAL);
      return;
    }
    // The name is never looked up: the tunnel leads to this machine, whatever the client called
    // the host.
    int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port_));
    if (::connect(up, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(up);
      return;
    }
    const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    (void)::send(c, ok.data(), ok.size(), MSG_NOSIGNAL);
    pollfd fds[2] = {{c, POLLIN, 0}, {up, POLLIN, 0}};
    while (::poll(fds, 2, 30000) > 0) {
      bool done = false;
      // Whatever arrives on one socket goes to the other, with 1 - i as the opposite end. A closed
      // side, an error or an incomplete send ends the tunnel.
      for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (n <= 0 || ::send(fds[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) done = true;
      }
      if (done) break;
    }
    ::close(up);
  }

  std::string name_;
  int port_;
  int fd_ = -1;
  int listen_port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Expects a complete chunked body. With "5\r\nhello\r\n0\r\n\r\n", eol is 1 and the size 5;
// "hello" is taken from offset 3, 1 + 2 + 5 + 2 = 10 bytes are dropped, and the chunk of size 0
// then ends the loop.
std::string Dechunk(std::string_view body) {
  std::string out;
  while (true) {
    size_t eol = body.find("\r\n");
    // Chunk sizes are hexadecimal, hence base 16.
    size_t size = std::stoul(std::string(body.substr(0, eol)), nullptr, 16);
    if (size == 0) return out;
    out.append(body.substr(eol + 2, size));
    body.remove_prefix(eol + 2 + size + 2);
  }
}

TEST(Ctl, RefusalsInTheirOrder) {
  Recorder fake;
  // Points at the recorder, so a request sent in spite of a refusal would be noticed.
  const std::string addr = "-addr=" + fake.base();
  // Several cases carry two faults at once, and the expected message shows which check comes
  // first: "nonsense" without a token is refused for the token, and "nonsense" with a query in the
  // address for the address.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::string err;  // after the usage where the tool shows it
    bool usage;
  } cases[] = {
      {{addr}, {}, 1, "zivudezctl: command required\n", true},
      {{addr, "printers"}, {"ZIVUDEZ_TOKEN=" + std::string(31, 'k')}, 1,
       "zivudezctl: ZIVUDEZ_TOKEN must contain at least 32 bytes\n", false},
      {{addr, "nonsense"}, {}, 1, "zivudezctl: ZIVUDEZ_TOKEN must contain at least 32 bytes\n", false},
      {{"-addr", "http://u:p@127.0.0.1:1", "printers"}, {"ZIVUDEZ_TOKEN=" + kToken}, 1,
       "zivudezctl: invalid server URL\n", false},
      {{"-addr", fake.base() + "?q=1", "nonsense"}, {"ZIVUDEZ_TOKEN=" + kToken}, 1, "zivudezctl: invalid server URL\n",
       false},
      {{"-addr", fake.base() + "#f", "printers"}, {"ZIVUDEZ_TOKEN=" + kToken}, 1, "zivudezctl: invalid server URL\n",
       false},
      {{"-addr", "ftp://127.0.0.1", "nonsense"}, {"ZIVUDEZ_TOKEN=" + kToken}, 1,
       "zivudezctl: server URL must use HTTP or HTTPS\n", false},
      // The token never leaves this machine in clear.
      {{"-addr", "http://192.0.2.1:8631", "printers"}, {"ZIVUDEZ_TOKEN=" + kToken}, 1,
       "zivudezctl: plain HTTP only to this machine (a loopback address or localhost); use HTTPS\n", false},
      {{addr, "printers", "x"}, {"ZIVUDEZ_TOKEN=" + kToken}, 1, "zivudezctl: invalid command or argument count\n",
       true},
      {{addr, "job"}, {"ZIVUDEZ_TOKEN=" + kToken}, 1, "zivudezctl: invalid command or argument count\n", true},
      {{addr, "PRINTERS"}, {"ZIVUDEZ_TOKEN=" + kToken}, 1, "zivudezctl: invalid command or argument count\n", true},
      {{addr, "submit", "p", "/nonexistent/doc.pdf"}, {"ZIVUDEZ_TOKEN=" + kToken}, 1,
       "zivudezctl: open /nonexistent/doc.pdf: No such file or directory\n", false},
      {{addr, "-format=a/b\r\nX-Injected: 1", "submit", "p", "/etc/hostname"}, {"ZIVUDEZ_TOKEN=" + kToken}, 1,
       "zivudezctl: -format must not contain control characters\n", false},
      {{addr, "printers"}, {"ZIVUDEZ_TOKEN=" + kToken + "\nX-Injected: 1"}, 1,
       "zivudezctl: ZIVUDEZ_TOKEN must not contain control characters\n", false},
  };
  for (const Case& c : cases) {
    Outcome o = Ctl(c.args, c.env);
    std::string what;
    for (const std::string& a : c.args) what += a + " ";
    EXPECT_EQ(o.status, c.status) << what;
    EXPECT_EQ(o.out, "") << what;
    // The flag descriptions stand between the usage line and the message, so only the two ends are
    // compared.
    if (c.usage) {
      EXPECT_TRUE(base::HasPrefix(o.err, kUsageLine)) << what << ": " << o.err;
      EXPECT_TRUE(base::HasSuffix(o.err, c.err)) << what << ": " << o.err;
    } else {
      EXPECT_EQ(o.err, c.err) << what;
    }
  }
  EXPECT_TRUE(fake.Take().empty());

  // The option parser's own answers.
  Outcome bad = Ctl({"-bogus"});
  // Refused options give 2, while the refusals in the table above give 1.
  EXPECT_EQ(bad.status, 2);
  EXPECT_TRUE(base::HasPrefix(bad.err, "flag provided but not defined: -bogus\n" + kUsageLine)) << bad.err;
  Outcome help = Ctl({"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(base::HasPrefix(help.err, kUsageLine));
  EXPECT_NE(help.err.find("catalog PPD ID for add-printer (enables automatic filtering)"), std::string::npos);
  // No token is set and a command is given, yet only the version is printed and nothing is sent.
  Outcome version = Ctl({"-version", addr, "printers"}, {});
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(base::HasPrefix(version.out, "Zivudez ")) << version.out;
  EXPECT_EQ(version.err, "");
  EXPECT_TRUE(fake.Take().empty());
}

TEST(Ctl, BytesOnTheWireAndReplies) {
  Recorder fake;
  peers::TempDir dir;
  // Two blanks and 30 letters make just 32 bytes; a tool that trimmed the token would refuse it as
  // too short.
  const std::string token = "  " + std::string(30, 't');  // blanks count and are sent

  // A path prefix, trailing slashes, an escaped "/" in an id.
  fake.Reply(200, "{\"id\":\"a/b\",\"n\":1.50}\n");
  Outcome job = Ctl({"-addr", fake.base() + "/prefix//", "job", "a/b?%"}, {"ZIVUDEZ_TOKEN=" + token});
  EXPECT_EQ(job.status, 0) << job.err;
  // 1.50 keeps its last zero, so numbers are passed on as written. The two newlines at the end are
  // the reply's own and the one the tool adds.
  EXPECT_EQ(job.out, "{\n  \"id\": \"a/b\",\n  \"n\": 1.50\n}\n\n");
  auto requests = fake.Take();
  ASSERT_EQ(requests.size(), 1u);
  // Both trailing slashes are dropped before "/api" is appended, while the prefix stays.
  EXPECT_TRUE(base::HasPrefix(requests[0], "GET /prefix/api/jobs/a%2Fb%3F%25 HTTP/1.1\r\n")) << requests[0];
  EXPECT_NE(requests[0].find("\r\nAuthorization: Bearer " + token + "\r\n"), std::string::npos) << requests[0];
  EXPECT_NE(requests[0].find("\r\nContent-Type: application/json\r\n"), std::string::npos);

  // add-printer without -ppd: the keys in order, ppd_id empty.
  fake.Reply(200, "{}");
  ASSERT_EQ(Ctl({"-addr", fake.base(), "add-printer", "Hall <2>", "socket://10.0.0.5:9100"}).status, 0);
  requests = fake.Take();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(base::HasPrefix(requests[0], "POST /api/printers HTTP/1.1\r\n"));
  EXPECT_TRUE(base::HasSuffix(
      requests[0],
      "\r\n\r\n{\"formats\":[\"application/pdf\"],\"name\":\"Hall \\u003c2\\u003e\",\"ppd_id\":\"\",\"uri\":\"socket://10.0.0.5:9100\"}"))
      << requests[0];

  // pause and resume.
  for (auto [word, body] : {std::pair{"pause", "{\"paused\":true}"}, std::pair{"resume", "{\"paused\":false}"}}) {
    ASSERT_EQ(Ctl({"-addr", fake.base(), word, "p 1"}).status, 0);
    requests = fake.Take();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(base::HasPrefix(requests[0], "PUT /api/printers/p%201/paused HTTP/1.1\r\n")) << requests[0];
    EXPECT_TRUE(base::HasSuffix(requests[0], std::string("\r\n\r\n") + body));
  }

  // submit: the query in order, the title the file's last element, the
  // body streamed chunked with the -format type.
  ::mkdir(dir.File("отчёты").c_str(), 0700);
  // Blanks and Cyrillic letters in both directory and file name: only the file name may appear in
  // the title, as percent-encoded UTF-8 with "+" for the blank.
  const std::string file = dir.File("отчёты/годовой отчёт.ps");
  std::string document;
  // As 7 is odd, the low byte of i * 7 runs through all 256 values, NUL and line breaks included.
  // 300000 bytes also outgrow a single 64 KiB buffer.
  for (int i = 0; i < 300000; ++i) document += static_cast<char>(i * 7);
  std::ofstream(file, std::ios::binary) << document;
  fake.Reply(201, "{\"id\":\"j\"}");
  Outcome submitted = Ctl({"-addr", fake.base(), "-format", "application/postscript", "submit", "p/1", file});
  EXPECT_EQ(submitted.status, 0) << submitted.err;
  EXPECT_EQ(submitted.out, "{\n  \"id\": \"j\"\n}\n");
  requests = fake.Take();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& up = requests[0];
  EXPECT_TRUE(base::HasPrefix(
      up, "POST /api/jobs?printer=p%2F1&title=%D0%B3%D0%BE%D0%B4%D0%BE%D0%B2%D0%BE%D0%B9+%D0%BE%D1%82%D1%87%D1%91%D1%82.ps "
          "HTTP/1.1\r\n"))
      << up.substr(0, 200);
  size_t end = up.find("\r\n\r\n");
  std::string head = up.substr(0, end);
  EXPECT_NE(head.find("\r\nTransfer-Encoding: chunked"), std::string::npos) << head;
  // A length beside the chunked encoding would contradict it, so there must be none.
  EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nContent-Type: application/postscript"), std::string::npos) << head;
  // Compared inside EXPECT_TRUE so that a mismatch does not print 300000 bytes.
  EXPECT_TRUE(Dechunk(std::string_view(up).substr(end + 4)) == document);

  // Replies: an error status with its trimmed text; a redirect is the
  // answer; a body is cut at 4 MiB; a success that is not JSON fails.
  fake.Reply(404, "\n printer not found\n");
  Outcome missing = Ctl({"-addr", fake.base(), "printers"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "zivudezctl: HTTP 404: printer not found\n");
  fake.Reply(302, "moved", "Location: " + fake.base() + "/elsewhere\r\n");
  Outcome moved = Ctl({"-addr", fake.base(), "printers"});
  EXPECT_EQ(moved.err, "zivudezctl: HTTP 302: moved\n");
  // One request for the 404 and one for the 302; following the redirect would have made a third.
  EXPECT_EQ(fake.Take().size(), 2u);
  // With its two quotes the string is exactly 4194304 bytes long. The megabyte of blanks after it
  // falls to the cut; a limit one byte lower would lose the closing quote and the reply would no
  // longer be JSON.
  std::string value = "\"" + std::string(4194304 - 2, 'v') + "\"";
  fake.Reply(200, value + std::string(1 << 20, ' '));
  Outcome long_body = Ctl({"-addr", fake.base(), "jobs"});
  EXPECT_EQ(long_body.status, 0) << long_body.err;
  EXPECT_TRUE(long_body.out == value + "\n") << long_body.out.size();
  // A success that is not JSON fails with the parser's reason.
  struct NotJSON {
    std::string body, err;
  } not_json[] = {
      {"", "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; expected "
           "'[', '{', or a literal"},
      {"{\"a\":1,}", "parse error at line 1, column 8: syntax error while parsing object key - unexpected '}'; "
                     "expected string literal"},
  };
  for (const NotJSON& c : not_json) {
    fake.Reply(200, c.body);
    Outcome o = Ctl({"-addr", fake.base(), "jobs"});
    EXPECT_EQ(o.status, 1) << c.body;
    EXPECT_EQ(o.err, "zivudezctl: " + c.err + "\n") << c.body;
  }

  // The scheme is checked and used in lower case.
  fake.Take();
  fake.Reply(200, "[]");
  // An upper-case scheme must pass the check and still reach the server.
  Outcome upper = Ctl({"-addr", "HTTP://127.0.0.1:" + std::to_string(fake.port()), "printers"});
  EXPECT_EQ(upper.status, 0) << upper.err;
  EXPECT_EQ(upper.out, "[]\n");
  EXPECT_EQ(fake.Take().size(), 1u);

  // With proxy variables set, the loopback address is still reached
  // directly; the proxy sees nothing.
  Recorder proxy;
  fake.Take();
  fake.Reply(200, "[]");
  Outcome direct = Ctl({"-addr", fake.base(), "printers"},
                       {"ZIVUDEZ_TOKEN=" + kToken, "http_proxy=" + proxy.base(), "HTTP_PROXY=" + proxy.base(),
                        "https_proxy=" + proxy.base(), "ALL_PROXY=" + proxy.base()});
  EXPECT_EQ(direct.status, 0) << direct.err;
  EXPECT_EQ(fake.Take().size(), 1u);
  EXPECT_TRUE(proxy.Take().empty());
}

// One daemon with a catalogue holding one PPD, over HTTP or HTTPS.
class CtlDaemon {
 public:
  // `tls` holds the options for certificate and key; left empty, the daemon speaks plain HTTP.
  explicit CtlDaemon(const std::vector<std::string>& tls = {}) {
    // Imported before the daemon starts, so the catalogue is in its data directory from the
    // beginning.
    auto ppd = drivers::testing::ImportPPD(dir_.File("data/ppds"), drivers::testing::PPDText("Acme", "Laser 9"));
    EXPECT_TRUE(ppd);
    ppd_ = ppd ? *ppd : "";
    // With preloading off the imported PPD is the only one. Port 0 lets the system choose a free
    // port, so several daemons can run side by side.
    std::vector<std::string> args = {"-preload-ppds=false", "-listen", "127.0.0.1:0", "-data", dir_.File("data")};
    args.insert(args.end(), tls.begin(), tls.end());
    EXPECT_TRUE(process_.Start(kDaemon, args, {"ZIVUDEZ_TOKEN=" + kToken, "PATH=/usr/sbin:/usr/bin:/sbin:/bin"}));
    // The port is read from the daemon's output, so the line that announces it has to be there
    // first.
    EXPECT_TRUE(process_.WaitForOutput("Zivudez listening")) << process_.Output();
    port_ = ListeningPort(process_.Output());
  }
  ~CtlDaemon() {
    process_.Signal(SIGTERM);
    // Every test with a daemon thus also checks that it ends with status 0 after SIGTERM.
    EXPECT_EQ(process_.Wait(60s), 0) << process_.Output();
  }
  int port() const { return port_; }
  const std::string& ppd() const { return ppd_; }

 private:
  peers::TempDir dir_;
  ChildProcess process_;
  int port_ = -1;
  std::string ppd_;
};

// The commands against the daemon at `addr`, the tool trusting `bundle`.
void Commands(const std::string& addr, const std::string& ppd, const std::string& bundle) {
  RecordingPrinter sink;
  peers::TempDir dir;
  auto ctl = [&](std::vector<std::string> args) {
    // Put first, because options have to come before the command word.
    args.insert(args.begin(), "-addr=" + addr);
    return Ctl(args, {"ZIVUDEZ_TOKEN=" + kToken}, bundle);
  };
  // Also expects the run to have succeeded; output that does not parse gives a null value, which
  // the checks that follow then report.
  auto json = [](const Outcome& o) {
    EXPECT_EQ(o.status, 0) << o.err;
    auto parsed = base::ParseJSON(o.out);
    return parsed ? *parsed : base::Json();
  };
  base::Json direct = json(ctl({"add-printer", "Direct", sink.uri()}));
  EXPECT_EQ(direct.value("ppd_id", ""), "");
  EXPECT_EQ(direct["formats"], base::Json::array({"application/pdf"}));
  // Nothing needs to listen at this address: the printer is paused before it gets its only job.
  base::Json laser = json(ctl({"-ppd", ppd, "add-printer", "Laser", "socket://127.0.0.1:9"}));
  EXPECT_EQ(laser["ppd_id"], ppd);
  EXPECT_EQ(laser["input_formats"].size(), 6u) << laser.dump();  // text/plain among them, made PDF first
  Outcome printers = ctl({"printers"});
  EXPECT_EQ(json(printers).size(), 2u);
  EXPECT_TRUE(base::HasPrefix(printers.out, "[\n  {\n    \"id\": ")) << printers.out;

  ::mkdir(dir.File("в печать").c_str(), 0700);
  // "<", "&", "№" and Cyrillic letters have to survive the query, the daemon and the JSON reply
  // unchanged.
  const std::string file = dir.File("в печать/счёт <№1> & копия.pdf");
  const std::string document = "%PDF-1.4\n" + std::string(100000, '\x01') + "\n%%EOF\n";
  std::ofstream(file, std::ios::binary) << document;
  base::Json job = json(ctl({"submit", direct["id"], file}));
  EXPECT_EQ(job["title"], "счёт <№1> & копия.pdf");
  const std::string id = job["id"];
  auto received = sink.First(120s);
  ASSERT_TRUE(received);
  // A printer without a PPD gets the document byte for byte.
  EXPECT_TRUE(*received == document);
  EXPECT_EQ(json(ctl({"jobs"}))[0]["id"], id);
  auto deadline = std::chrono::steady_clock::now() + 60s;
  // The printer may have the bytes before the daemon has recorded the new state, so the state is
  // polled. If the deadline passes, the check of the last event below reports it.
  while (json(ctl({"job", id}))["state"] != "submitted" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  base::Json events = json(ctl({"events", id}));
  EXPECT_EQ(events.back()["state"], "submitted");

  // A job held on a paused printer is cancelled once.
  EXPECT_EQ(ctl({"pause", laser["id"]}).out, "{\n  \"paused\": true\n}\n\n");
  base::Json waiting = json(ctl({"submit", laser["id"], file}));
  EXPECT_EQ(json(ctl({"cancel", waiting["id"]}))["state"], "canceled");
  // The same cancel again is a conflict: the daemon's 409 becomes status 1 with its text in the
  // message.
  Outcome again = ctl({"cancel", waiting["id"]});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "zivudezctl: HTTP 409: operation conflicts with current state\n");
  EXPECT_EQ(json(ctl({"resume", laser["id"]}))["paused"], false);
}

TEST(Ctl, AgainstTheDaemonOverHTTP) {
  CtlDaemon daemon;
  // The empty bundle makes Ctl run the tool without a mount namespace.
  Commands("http://127.0.0.1:" + std::to_string(daemon.port()), daemon.ppd(), "");
}

TEST(Ctl, AgainstTheDaemonOverHTTPS) {
  ZV_REQUIRE_PROGRAM("unshare");
  ZIVUDEZ_REQUIRE_MOUNT_NAMESPACE();
  peers::TempDir dir;
  auto site = peers::NewCAAndCert(dir.path(), "ctl CA", "daemon",
                                  peers::CertFor("127.0.0.1", {}, {"127.0.0.1"}));
  ASSERT_TRUE(site) << site.error().message();
  // A reference into `site`, which therefore has to live as long as the CA is used.
  peers::TestCA& ca = *site->ca;
  CtlDaemon daemon({"-tls-cert", site->cert.cert_file, "-tls-key", site->cert.key_file});
  const std::string addr = "https://127.0.0.1:" + std::to_string(daemon.port());
  Commands(addr, daemon.ppd(), ca.cert_file());

  // Not trusted: the system store without the test CA; a certificate for
  // another name.
  Outcome untrusted = Ctl({"-addr", addr, "printers"});
  EXPECT_EQ(untrusted.status, 1);
  EXPECT_TRUE(base::HasPrefix(untrusted.err, "zivudezctl: ")) << untrusted.err;
  // Signed by the same CA, so once the tool trusts that CA only the name can make it fail.
  auto wrong = ca.Issue("wrong", peers::CertFor("print.corp.example", {"print.corp.example"}));
  ASSERT_TRUE(wrong);
  CtlDaemon misnamed({"-tls-cert", wrong->cert_file, "-tls-key", wrong->key_file});

  // Through the environment's proxy: a name only the proxy knows goes
  // through it; a loopback address never does.
  auto named_cert = ca.Issue("named", peers::CertFor("ctl.test", {"ctl.test"}));
  ASSERT_TRUE(named_cert);
  CtlDaemon behind({"-tls-cert", named_cert->cert_file, "-tls-key", named_cert->key_file});
  // Knows "ctl.test" and the port of `behind` only, so a tunnel to another daemon would be
  // refused.
  ConnectProxy proxy("ctl.test", behind.port());
  const std::vector<std::string> proxied = {"ZIVUDEZ_TOKEN=" + kToken, "https_proxy=" + proxy.url(),
                                            "HTTPS_PROXY=" + proxy.url(), "ALL_PROXY=" + proxy.url()};
  // Names under .test are reserved and do not exist in public DNS, so success means that the proxy
  // resolved the name.
  Outcome via = Ctl({"-addr", "https://ctl.test:" + std::to_string(behind.port()), "printers"}, proxied,
                    ca.cert_file());
  EXPECT_EQ(via.status, 0) << via.err;
  // This daemon has had no printer added, so the list is empty.
  EXPECT_EQ(via.out, "[]\n\n");
  // Same proxy variables, but a loopback address: the request has to bypass the proxy.
  Outcome local = Ctl({"-addr", addr, "printers"}, proxied, ca.cert_file());
  EXPECT_EQ(local.status, 0) << local.err;
  // One line for the two runs: the named host went through the proxy and the loopback address did
  // not.
  EXPECT_EQ(proxy.Lines(), std::vector<std::string>{"CONNECT ctl.test:" + std::to_string(behind.port()) + " HTTP/1.1"});
  Outcome name = Ctl({"-addr", "https://127.0.0.1:" + std::to_string(misnamed.port()), "printers"},
                     {"ZIVUDEZ_TOKEN=" + kToken}, ca.cert_file());
  EXPECT_EQ(name.status, 1);
  EXPECT_EQ(name.out, "");
  // The message has to name the address that the certificate does not cover.
  EXPECT_NE(name.err.find("127.0.0.1"), std::string::npos) << name.err;
  // The token must not show up in an error message, which may end up in logs.
  EXPECT_EQ(name.err.find(kToken), std::string::npos);
}

}  // namespace
}  // namespace zivudez::e2e
