// zivudezd as a whole program against clients that try to end or starve
// it: header and trailer fields too long for the HTTP parser, IPP requests
// trickled from several addresses, and clients that send a whole refused
// upload before they read.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/json.h"
#include "platform/httpclient/client.h"
#include "platform/net/stream.h"
#include "platform/net/tls.h"
#include "platform/process/process.h"
#include "tests/e2e/api_caller.h"
#include "tests/e2e/daemon_process.h"
#include "tests/peers/tls_ca.h"
#include "tests/support/build_paths.h"
#include "tests/support/connect_from.h"

namespace zivudez::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kBinary = std::string(ZIVUDEZ_BINARY_DIR) + "/bin/zivudezd";

// Sends `request` on a fresh connection and returns everything the daemon
// answers until it closes the connection (or 10 s pass).
std::string Exchange(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    size_t sent = 0;
    while (sent < request.size()) {
      ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer;
}

TEST(HostileClients, FieldsTooLongForTheParserAreRefusedAndTheDaemonServesOn) {
  TempDir dir;
  ChildProcess p;
  // Started with a low soft open-file limit, which it raises to the hard one.
  rlimit ours{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &ours), 0);
  rlimit low = ours;
  low.rlim_cur = std::min<rlim_t>(ours.rlim_max, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  bool started = p.Start(kBinary, {"-preload-ppds=false", "-listen", "127.0.0.1:0", "-data", dir.path + "/data"},
                         {"ZIVUDEZ_TOKEN=" + std::string(32, 't'), "PATH=/usr/sbin:/usr/bin:/sbin:/bin"});
  ::setrlimit(RLIMIT_NOFILE, &ours);
  ASSERT_TRUE(started);
  ASSERT_TRUE(p.WaitForOutput("Zivudez listening")) << p.Output();
  std::ifstream limits("/proc/" + std::to_string(p.pid()) + "/limits");
  std::string line, soft, hard;
  while (std::getline(limits, line)) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(14));
    fields >> soft >> hard;
  }
  EXPECT_EQ(soft, std::to_string(ours.rlim_max));
  EXPECT_EQ(hard, std::to_string(ours.rlim_max));
  int port = ListeningPort(p.Output());
  ASSERT_GT(port, 0) << p.Output();

  const std::string big(65534, 'a');
  const std::string forms[] = {
      "GET / HTTP/1.1\r\nHost: x\r\n" + big + ": v\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nX-Long: " + big + "\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX-Trailer: " + big + "\r\n\r\n",
  };
  for (const auto& request : forms) {
    std::string answer = Exchange(port, request);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 431 ") || answer.starts_with("HTTP/1.1 400 "))
        << request.substr(0, 80) << " -> " << answer.substr(0, 200) << "\n" << p.Output();
    // Still serving: an ordinary request gets an ordinary answer.
    std::string next = Exchange(port, "GET /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(next.starts_with("HTTP/1.1 404 ")) << next.substr(0, 200) << "\n" << p.Output();
  }
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(60s), 0) << p.Output();
}

const std::string kToken(32, 't');

// Starts the daemon over TLS with the certificate and key of these files;
// its port, or -1.
int StartTLS(ChildProcess& p, const TempDir& dir, const std::string& cert_file, const std::string& key_file) {
  if (!p.Start(kBinary,
               {"-preload-ppds=false", "-listen", "127.0.0.1:0", "-data", dir.path + "/data", "-tls-cert", cert_file,
                "-tls-key", key_file},
               {"ZIVUDEZ_TOKEN=" + kToken, "PATH=/usr/sbin:/usr/bin:/sbin:/bin"}) ||
      !p.WaitForOutput("Zivudez listening"))
    return -1;
  return ListeningPort(p.Output());
}
int StartTLS(ChildProcess& p, const TempDir& dir, const peers::CAAndCert& site) {
  return StartTLS(p, dir, site.cert.cert_file, site.cert.key_file);
}

// A TLS connection to the daemon from `source`, an address of the loopback
// range: each address is another client to it. Null when it fails.
std::unique_ptr<net::Stream> DialTLS(const std::string& source, int port, const std::string& ca_file) {
  int fd = peers::ConnectFrom(source, "127.0.0.1", port);
  if (fd < 0) return nullptr;
  net::TLSClientConfig config;
  config.server_name = "127.0.0.1";
  config.ca_files = {ca_file};
  config.no_system_store = true;
  auto tls = net::TLSClientHandshake(config, net::NewFdStream(fd), base::Background(), base::Clock::now() + 20s);
  return tls ? std::move(*tls) : nullptr;
}

// The status of the answer to `request` on a fresh connection from
// `source`, or 0 when none came within 20 s.
int FreshRequest(const std::string& source, int port, const std::string& ca_file, const std::string& request) {
  auto stream = DialTLS(source, port, ca_file);
  if (!stream) return 0;
  stream->SetDeadline(base::Clock::now() + 20s);
  if (!stream->WriteAll(request)) return 0;
  std::string answer;
  char buf[4096];
  while (answer.find("\r\n") == std::string::npos) {
    auto n = stream->Read(buf, sizeof buf);
    if (!n || *n == 0) return 0;
    answer.append(buf, *n);
  }
  return answer.starts_with("HTTP/1.1 ") ? std::atoi(answer.c_str() + 9) : 0;
}

// One IPP attribute: its tag, name and value, each length first.
std::string IPPAttribute(char tag, std::string_view name, std::string_view value) {
  std::string out(1, tag);
  out += static_cast<char>(name.size() >> 8);
  out += static_cast<char>(name.size() & 0xff);
  out += name;
  out += static_cast<char>(value.size() >> 8);
  out += static_cast<char>(value.size() & 0xff);
  out += value;
  return out;
}

// The message header and operation attributes of an IPP request for
// `printer`, up to (not including) the end of its attributes.
std::string IPPStart(int port, const std::string& printer, uint16_t operation) {
  std::string uri = "ipp://127.0.0.1:" + std::to_string(port) + "/ipp/printers/" + printer;
  std::string out = {'\x02', '\x00', static_cast<char>(operation >> 8), static_cast<char>(operation & 0xff),
                     '\x00', '\x00', '\x00', '\x01', '\x01'};
  return out + IPPAttribute('\x47', "attributes-charset", "utf-8") +
         IPPAttribute('\x48', "attributes-natural-language", "en") + IPPAttribute('\x45', "printer-uri", uri);
}

// The HTTP head of an IPP request for `printer` declaring `length` bytes.
std::string IPPHead(int port, const std::string& printer, size_t length) {
  return "POST /ipp/printers/" + printer + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: application/ipp\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// A whole IPP Get-Printer-Attributes request for `printer`.
std::string IPPRequest(int port, const std::string& printer) {
  std::string body = IPPStart(port, printer, 0x000b) + "\x03";
  return IPPHead(port, printer, body.size()) + body;
}

struct Latencies {
  std::vector<double> ms;
  int unanswered = 0;
  double Percentile(double p) const {
    if (ms.empty()) return 0;
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    return sorted[std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size())))];
  }
};

// Fresh requests from `source` one after another, the console's public
// call and an IPP query alternating, until `give_up` went unanswered.
Latencies Measure(const std::string& source, int port, const std::string& ca_file, const std::string& printer,
                  int count, int give_up = 1) {
  Latencies out;
  const std::string options = "GET /api/auth/options HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nConnection: close\r\n\r\n";
  for (int i = 0; i < count; ++i) {
    auto start = base::Clock::now();
    int status = FreshRequest(source, port, ca_file, i % 2 ? IPPRequest(port, printer) : options);
    double ms = std::chrono::duration<double, std::milli>(base::Clock::now() - start).count();
    if (status == 200) {
      out.ms.push_back(ms);
    } else if (++out.unanswered == give_up) {
      break;
    }
  }
  return out;
}

// The status line of what comes on `stream` within `within`, or "".
std::string StatusLine(net::Stream& stream, base::Duration within) {
  stream.SetReadDeadline(base::Clock::now() + within);
  std::string answer;
  char buf[4096];
  while (answer.find("\r\n\r\n") == std::string::npos) {
    auto n = stream.Read(buf, sizeof buf);
    if (!n || *n == 0) return "";
    answer.append(buf, *n);
  }
  return answer.substr(0, answer.find("\r\n"));
}

// Four client addresses, sixteen TLS connections each, send unauthenticated
// IPP Print-Jobs whose attribute sections trickle at about 1,500 B/s
// (above the minimum rate a handler thread waiting on a client allows),
// and start again whenever the daemon cuts one. Fresh requests from a
// fifth address are all answered meanwhile, and an unauthenticated
// Print-Job from it is challenged as soon as its attributes are in, before
// any of its document is sent.
TEST(HostileClients, TricklingPrintJobsFromFourAddressesStarveNoOtherClient) {
  peers::TempDir certs;
  auto site = peers::NewCAAndCert(certs.path(), "hostile CA", "daemon", peers::CertFor("127.0.0.1", {}, {"127.0.0.1"}));
  ASSERT_TRUE(site) << site.error().message();
  const std::string ca = site->ca->cert_file();
  TempDir dir;
  ChildProcess p;
  int port = StartTLS(p, dir, *site);
  ASSERT_GT(port, 0) << p.Output();
  httpclient::Options options;
  options.ca_files = {ca};
  httpclient::Client api(options);
  auto added = CallAPI(api, "https://127.0.0.1:" + std::to_string(port) + "/api/printers", "POST", "Bearer " + kToken,
                       R"({"name":"Office","uri":"socket://127.0.0.1:9","formats":["application/pdf"],"paused":true})",
                       "application/json");
  ASSERT_EQ(added.status, 200) << added.body;
  auto printer = base::ParseJSON(added.body);
  ASSERT_TRUE(printer && printer->contains("id"));
  const std::string id = (*printer)["id"].get<std::string>();
  // Public: its attributes are answered without credentials.
  ASSERT_EQ(CallAPI(api, "https://127.0.0.1:" + std::to_string(port) + "/api/printers/" + id + "/access", "PUT",
                    "Bearer " + kToken, R"({"public":true})", "application/json")
                .status,
            200);

  Latencies quiet = Measure("127.0.0.5", port, ca, id, 20);

  // Each attack connection: a Print-Job of a 1 MiB attribute section and a
  // document, the attributes sent 150 bytes every 100 ms.
  const std::string junk = IPPAttribute('\x44', "x-padding", std::string(120, 'p'));
  std::string attributes = IPPStart(port, id, 0x0002);
  while (attributes.size() < (1 << 20) - junk.size()) attributes += junk;
  const std::string head = IPPHead(port, id, attributes.size() + 1 + 1000000);
  struct Attacker {
    std::string source;
    std::unique_ptr<net::Stream> stream;
    size_t sent = 0;
  };
  std::vector<Attacker> attackers;
  for (int a = 1; a <= 4; ++a)
    for (int i = 0; i < 16; ++i) attackers.push_back({"127.0.0." + std::to_string(a), nullptr, 0});
  std::atomic<bool> done{false};
  std::atomic<int> started{0};
  std::jthread trickle([&] {
    while (!done.load()) {
      for (Attacker& a : attackers) {
        if (done.load()) break;
        if (!a.stream) {
          a.stream = DialTLS(a.source, port, ca);
          if (!a.stream) continue;
          a.stream->SetWriteDeadline(base::Clock::now() + 1s);
          a.sent = 0;
          if (!a.stream->WriteAll(head)) a.stream.reset();
          ++started;
          continue;
        }
        a.stream->SetWriteDeadline(base::Clock::now() + 1s);
        std::string_view piece = std::string_view(attributes).substr(a.sent % attributes.size(), 150);
        if (!a.stream->WriteAll(piece)) {
          a.stream.reset();  // cut: once more from the start
          continue;
        }
        a.sent += piece.size();
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  for (auto until = base::Clock::now() + 60s; started.load() < 64 && base::Clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  ASSERT_GE(started.load(), 64);
  std::this_thread::sleep_for(2s);  // the attack settles on the server

  // An unauthenticated Print-Job from the fifth address: the challenge
  // comes with its attributes, its document unsent.
  auto print = DialTLS("127.0.0.5", port, ca);
  ASSERT_TRUE(print);
  print->SetWriteDeadline(base::Clock::now() + 20s);
  const std::string job = IPPStart(port, id, 0x0002) + "\x03";
  ASSERT_TRUE(print->WriteAll(IPPHead(port, id, job.size() + 1000000) + job));
  std::string challenged = StatusLine(*print, 20s);

  Latencies attacked = Measure("127.0.0.5", port, ca, id, 40, 3);
  done = true;
  trickle.join();

  EXPECT_EQ(challenged, "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(quiet.unanswered, 0);
  EXPECT_EQ(attacked.unanswered, 0);
  std::printf("fresh requests from a fifth address, ms: without the attack p50 %.1f p99 %.1f; "
              "under 4 x 16 trickled Print-Jobs p50 %.1f p99 %.1f (%d unanswered)\n",
              quiet.Percentile(0.5), quiet.Percentile(0.99), attacked.Percentile(0.5), attacked.Percentile(0.99),
              attacked.unanswered);
  attackers.clear();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(30s), 0) << p.Output();
}

// A burst of TLS connects whose handshakes (RSA-4096, as costly as they
// come) queue on the daemon's loops. The daemon is stopped while the
// clients connect, then, as soon as it has accepted them all, stopped again
// for longer than the head deadline: whatever the machine's speed,
// connections are held up accepted and not yet read, and mid-handshake with
// their request unread in the socket. Each client sends its request a
// second after its handshake ends, well within the deadline as counted
// from the daemon's first read of it (not from the accept), and all of them
// are answered; a client that never sends (a bare TCP connection, a TLS one
// after its handshake) is still closed.
TEST(HostileClients, ABurstOfTLSConnectsHeldUpPastTheHeadDeadlineIsAnsweredWhole) {
  TempDir dir;
  const std::string cert = dir.path + "/cert.pem", key = dir.path + "/key.pem";
  process::Spec keygen;
  keygen.path = "/usr/bin/openssl";
  keygen.argv = {"openssl", "req", "-x509", "-newkey", "rsa:4096", "-nodes", "-keyout", key, "-out", cert,
                 "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"};
  keygen.env = {"PATH=/usr/bin:/bin"};
  keygen.stderr_cap = 1 << 16;
  auto made = process::Run(base::Background(), keygen);
  ASSERT_TRUE(made && made->Success()) << (made ? made->captured_stderr : made.error().message());
  ChildProcess p;
  int port = StartTLS(p, dir, cert, key);
  ASSERT_GT(port, 0) << p.Output();
  const char* script = R"(
import asyncio, os, signal, socket, ssl, sys, time
port, cafile, pid, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
ctx = ssl.create_default_context(cafile=cafile)
request = b'GET /api/auth/options HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n' % port

def stop():
    os.kill(pid, signal.SIGSTOP)
    while open('/proc/%d/stat' % pid).read().rsplit(')', 1)[1].split()[0] != 'T':
        pass

def open_fds():
    return len(os.listdir('/proc/%d/fd' % pid))

def connected():
    s = socket.create_connection(('127.0.0.1', port))
    s.setblocking(False)
    return s

async def client(sock):
    try:
        r, w = await asyncio.open_connection(sock=sock, ssl=ctx, server_hostname='127.0.0.1',
                                             ssl_handshake_timeout=180)
        await asyncio.sleep(1)  # as a phone on a slow link might
        w.write(request)
        line = await asyncio.wait_for(r.readline(), 180)
        w.close()
        return line.decode(errors='replace').strip() or 'closed unanswered'
    except Exception as e:
        return 'failed: %r' % e

async def silent_tls(sock):
    try:
        r, w = await asyncio.open_connection(sock=sock, ssl=ctx, server_hostname='127.0.0.1',
                                             ssl_handshake_timeout=180)
        return await asyncio.wait_for(r.read(), 180) == b''
    except (ConnectionError, ssl.SSLError):
        return True
    except Exception:
        return False

async def silent_tcp(sock):
    try:
        return await asyncio.wait_for(asyncio.get_running_loop().sock_recv(sock, 1), 180) == b''
    except ConnectionError:
        return True
    except Exception:
        return False

async def main():
    # Connected while the daemon is stopped: the kernel holds them in the
    # listen queue, and their ClientHellos wait in their sockets.
    stop()
    before = open_fds()
    socks = [connected() for _ in range(count + 2)]
    clients = [asyncio.create_task(client(s)) for s in socks[:count]]
    silent = [asyncio.create_task(silent_tls(socks[count])), asyncio.create_task(silent_tcp(socks[count + 1]))]
    await asyncio.sleep(0.5)  # the ClientHellos go out
    os.kill(pid, signal.SIGCONT)
    # Stopped again once all are accepted, long before its loops have read
    # them all, until their deadlines have passed.
    ceiling = time.monotonic() + 120
    while open_fds() - before < count and time.monotonic() < ceiling:
        pass
    stop()
    await asyncio.sleep(7)  # past the 5 s head deadline
    os.kill(pid, signal.SIGCONT)
    answers = await asyncio.gather(*clients)
    closed = await asyncio.gather(*silent)
    ok = sum(a.startswith('HTTP/1.1 200 ') for a in answers)
    print('answered %d of %d; silent closed: tls %s, tcp %s' % (ok, count, closed[0], closed[1]))
    for a in sorted(set(a for a in answers if not a.startswith('HTTP/1.1 200 '))):
        print('  %d: %s' % (answers.count(a), a))

asyncio.run(main())
)";
  constexpr int kClients = 400;
  process::Spec spec;
  spec.path = "/usr/bin/python3";
  spec.argv = {"python3", "-c", script, std::to_string(port), cert, std::to_string(p.pid()), std::to_string(kClients)};
  spec.env = {"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"};
  spec.stdout_cap = 1 << 16;
  spec.stderr_cap = 1 << 16;
  auto out = process::Run(base::Background(), spec);
  ::kill(p.pid(), SIGCONT);  // whatever became of the script
  ASSERT_TRUE(out) << out.error().message();
  std::printf("%s", out->captured_stdout.c_str());
  EXPECT_TRUE(out->captured_stdout.starts_with("answered " + std::to_string(kClients) + " of " +
                                               std::to_string(kClients) + "; silent closed: tls True, tcp True\n"))
      << out->captured_stdout << out->captured_stderr;
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(30s), 0) << p.Output();
}

// Clients that write the whole body of an upload before they read the
// answer (Python's http.client) get the daemon's early refusal of a 20 MB
// upload with its text, over TLS, instead of a broken connection.
TEST(HostileClients, AnEarlyRefusalOfALargeUploadReachesAClientThatSendsAllFirst) {
  peers::TempDir certs;
  auto site = peers::NewCAAndCert(certs.path(), "upload CA", "daemon", peers::CertFor("127.0.0.1", {}, {"127.0.0.1"}));
  ASSERT_TRUE(site) << site.error().message();
  TempDir dir;
  ChildProcess p;
  int port = StartTLS(p, dir, *site);
  ASSERT_GT(port, 0) << p.Output();
  const char* script = R"(
import http.client, ssl, sys
ctx = ssl.create_default_context(cafile=sys.argv[2])
c = http.client.HTTPSConnection('127.0.0.1', int(sys.argv[1]), context=ctx, timeout=120)
headers = {'Content-Type': sys.argv[4]}
if sys.argv[3]:
    headers['Authorization'] = 'Bearer ' + sys.argv[3]
c.request('POST', '/api/jobs?printer=none&title=big', body=b'%' * (20 * 1000 * 1000), headers=headers)
r = c.getresponse()
print(r.status, r.read().decode(), end='')
)";
  struct Case {
    std::string auth, type, answer;
  } cases[] = {
      {"", "application/pdf", "401 unauthorized\n"},
      {kToken, "nothing", "400 valid Content-Type required\n"},
  };
  for (const Case& c : cases) {
    process::Spec spec;
    spec.path = "/usr/bin/python3";
    spec.argv = {"python3", "-c", script, std::to_string(port), site->ca->cert_file(), c.auth, c.type};
    spec.env = {"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"};
    spec.stdout_cap = 1 << 16;
    spec.stderr_cap = 1 << 16;
    auto out = process::Run(base::Background(), spec);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->captured_stdout, c.answer) << out->captured_stderr;
  }
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(30s), 0) << p.Output();
}

}  // namespace
}  // namespace zivudez::e2e
