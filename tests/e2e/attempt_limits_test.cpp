// The daemon's attempt limiter against crowds over TLS: a flood of
// addresses that spend their attempts locks out no newcomer and frees no
// locked client, and the hosts of one IPv6 /64 (in a network namespace of
// their own) sign in without spending each other's attempts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/net/stream.h"
#include "platform/net/tls.h"
#include "tests/e2e/api_caller.h"
#include "tests/e2e/daemon_process.h"
#include "tests/peers/smbd.h"
#include "tests/peers/tls_ca.h"
#include "tests/support/build_paths.h"
#include "tests/support/skip.h"

namespace zivudez::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kBinary = std::string(ZIVUDEZ_BINARY_DIR) + "/bin/zivudezd";
const std::string kToken(32, 'a');

// A TCP connection from `source` to `server` (both IPv4 or both IPv6), or -1.
int Connect(const std::string& source, const std::string& server, int port) {
  const bool v6 = server.find(':') != std::string::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage from{}, to{};
  socklen_t size = 0;
  bool parsed = false;
  if (v6) {
    auto* f = reinterpret_cast<sockaddr_in6*>(&from);
    auto* t = reinterpret_cast<sockaddr_in6*>(&to);
    f->sin6_family = t->sin6_family = AF_INET6;
    t->sin6_port = htons(static_cast<uint16_t>(port));
    parsed = ::inet_pton(AF_INET6, source.c_str(), &f->sin6_addr) == 1 &&
             ::inet_pton(AF_INET6, server.c_str(), &t->sin6_addr) == 1;
    size = sizeof(sockaddr_in6);
  } else {
    auto* f = reinterpret_cast<sockaddr_in*>(&from);
    auto* t = reinterpret_cast<sockaddr_in*>(&to);
    f->sin_family = t->sin_family = AF_INET;
    t->sin_port = htons(static_cast<uint16_t>(port));
    parsed = ::inet_pton(AF_INET, source.c_str(), &f->sin_addr) == 1 &&
             ::inet_pton(AF_INET, server.c_str(), &t->sin_addr) == 1;
    size = sizeof(sockaddr_in);
  }
  if (fd < 0 || !parsed || ::bind(fd, reinterpret_cast<sockaddr*>(&from), size) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), size) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

std::vector<std::string> Env(std::vector<std::string> more) {
  more.insert(more.begin(), {"ZIVUDEZ_TOKEN=" + kToken, "PATH=/usr/sbin:/usr/bin:/sbin:/bin"});
  return more;
}

// A daemon over TLS on `host`, and sign-ins sent to it from other addresses.
class Site {
 public:
  explicit Site(const std::string& host, std::vector<std::string> env = {}) : host_(host) {
    auto site = peers::NewCAAndCert(certs_.path(), "limits CA", "daemon", peers::CertFor(host, {}, {host}));
    EXPECT_TRUE(site) << site.error().message();
    if (!site) return;
    site_ = std::move(*site);
    const std::string listen = host.find(':') != std::string::npos ? "[" + host + "]:0" : host + ":0";
    EXPECT_TRUE(process_.Start(kBinary,
                               {"-preload-ppds=false", "-listen", listen, "-data", dir_.path + "/data", "-tls-cert",
                                site_.cert.cert_file, "-tls-key", site_.cert.key_file},
                               Env(std::move(env))));
    EXPECT_TRUE(process_.WaitForOutput("Zivudez listening")) << process_.Output();
    port_ = ListeningPort(process_.Output());
  }
  ~Site() {
    process_.Signal(SIGTERM);
    EXPECT_EQ(process_.Wait(60s), 0) << process_.Output();
  }
  int port() const { return port_; }

  // A sign-in request, with the right token or a wrong one.
  std::string SignIn(bool right, bool last = true) const {
    const std::string body = R"({"token":")" + (right ? kToken : std::string("wrong")) + R"("})";
    return "POST /api/session HTTP/1.1\r\nHost: " + host_ + "\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n" + (last ? "Connection: close\r\n" : "") + "\r\n" + body;
  }
  // The statuses of the answers to `requests`, sent at once on one TLS
  // connection from `source`, in order; empty when it could not connect.
  std::vector<int> Send(const std::string& source, const std::string& requests) const {
    int fd = Connect(source, host_, port_);
    if (fd < 0) return {};
    net::TLSClientConfig config;
    config.server_name = host_;
    config.ca_files = {site_.ca->cert_file()};
    config.no_system_store = true;
    auto tls = net::TLSClientHandshake(config, net::NewFdStream(fd), base::Background(), base::Clock::now() + 30s);
    if (!tls) return {};
    (*tls)->SetDeadline(base::Clock::now() + 30s);
    if (!(*tls)->WriteAll(requests)) return {};
    std::string answers;
    char buf[16384];
    for (;;) {
      auto n = (*tls)->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      answers.append(buf, *n);
    }
    std::vector<int> statuses;
    for (size_t at = 0; (at = answers.find("HTTP/1.1 ", at)) != std::string::npos; at += 9)
      statuses.push_back(std::atoi(answers.c_str() + at + 9));
    return statuses;
  }
  int SignInOnce(const std::string& source, bool right) const {
    std::vector<int> statuses = Send(source, SignIn(right));
    return statuses.size() == 1 ? statuses[0] : 0;
  }

 private:
  std::string host_;
  peers::TempDir certs_;
  peers::CAAndCert site_;
  TempDir dir_;
  ChildProcess process_;
  int port_ = -1;
};

// 4,200 addresses make wrong sign-ins, one in ten its 21, far more windows
// than the limiter keeps. Newcomers with the right token are let in at once,
// the flood's addresses stay refused, a locked address stays locked, and one
// that spent 19 of its 20 attempts before the flood still has one left.
//
// The limiter folds only a full table, so the flood must open its windows
// within one window's minute. The daemon's clocks run at a fifth of the
// pace (libfaketime, monotonic one included), so its minute is five: the
// flood takes about 6 s on an idle machine and 75 s beside a second suite,
// and needs 14 addresses a second where it was given 68 (a run with a
// single client thread and its minute's flood of 80 s still folds).
TEST(AttemptLimits, AFloodOfSpentAddressesLocksOutNoNewcomer) {
  ZV_REQUIRE_PROGRAM("faketime");
  const std::string faketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";
  if (::access(faketime.c_str(), R_OK) != 0) ZV_CANNOT_RUN(faketime + " is missing");
  Site site("127.0.0.1", {"LD_PRELOAD=" + faketime, "FAKETIME=+0 x0.2", "ASAN_OPTIONS=verify_asan_link_order=0"});
  ASSERT_GT(site.port(), 0);
  std::string wrong21;
  for (int i = 0; i < 20; ++i) wrong21 += site.SignIn(false, false);
  wrong21 += site.SignIn(false);
  std::string wrong19;
  for (int i = 0; i < 18; ++i) wrong19 += site.SignIn(false, false);
  wrong19 += site.SignIn(false);
  ASSERT_EQ(site.Send("127.5.0.1", wrong21).back(), 429);
  ASSERT_EQ(site.Send("127.6.0.1", wrong19), std::vector<int>(19, 401));

  // One address in ten spends its 20 and is refused; the others open their
  // windows with one wrong sign-in each, about three sign-ins an address.
  // The folded window keeps the highest count of those it replaces, a
  // spent one, so the flood is refused from then on.
  constexpr int kAddresses = 4200, kThreads = 32, kSpentEvery = 10;
  const std::string wrong1 = site.SignIn(false);
  std::atomic<int> next{0}, refused_whole{0}, bad{0}, sign_ins{0};
  const auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i; (i = next++) < kAddresses;) {
          const std::string source = "127.1." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250);
          const bool spends = i % kSpentEvery == 0;
          const size_t want = spends ? 21 : 1;
          std::vector<int> statuses = site.Send(source, spends ? wrong21 : wrong1);
          sign_ins += static_cast<int>(want);
          const auto refused = std::count(statuses.begin(), statuses.end(), 429);
          if (statuses.size() != want || refused + std::count(statuses.begin(), statuses.end(), 401) != want ||
              (spends && refused == 0))
            ++bad;
          if (static_cast<size_t>(refused) == want) ++refused_whole;
        }
      });
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%d addresses, %d wrong sign-ins in %.1f s (%.0f requests/s, %.0f addresses/s); "
              "%d of them refused from the first\n",
              kAddresses, sign_ins.load(), seconds, sign_ins / seconds, kAddresses / seconds, refused_whole.load());
  EXPECT_EQ(bad.load(), 0) << "each address is refused past its 20";
  EXPECT_GT(refused_whole.load(), 0) << "the flood's own network shares one window once folded"
                                     << (seconds >= 300 ? "; the flood outlasted a window, so the table never filled" : "");
  // The flood goes on, one address at a time, when every window it left
  // has its attempts spent.
  for (int n = 1; n <= 5; ++n)
    EXPECT_EQ(site.Send("127.1.17." + std::to_string(n), wrong21), std::vector<int>(21, 429)) << n;

  for (int n = 1; n <= 5; ++n) EXPECT_EQ(site.SignInOnce("127.7.0." + std::to_string(n), true), 200) << n;
  EXPECT_EQ(site.SignInOnce("127.1.200.1", true), 429) << "a newcomer of the flood's network";
  EXPECT_EQ(site.SignInOnce("127.5.0.1", true), 429) << "locked before the flood";
  EXPECT_EQ(site.SignInOnce("127.6.0.1", true), 200) << "its 20th attempt";
  EXPECT_EQ(site.SignInOnce("127.6.0.1", true), 429) << "its 21st";
}

// 250 hosts of one /64 sign in once each; one of them then fails 25 times
// and is refused, even with the right token, while its neighbours still
// sign in.
TEST(AttemptLimits, HostsOfOneIPv6NetworkSpendNoOneElsesAttempts) {
  ZV_REQUIRE_PROGRAM("ip");
  ZV_REQUIRE_ROOT("a network namespace");
  auto ns = peers::NetNamespace::Create();
  ASSERT_TRUE(ns) << ns.error().message();
  const auto host = [](int n) { return "2001:db8:1:2::" + std::to_string(1000 + n); };
  std::string batch;
  for (int n = 0; n <= 250; ++n) batch += "addr add " + host(n) + "/64 dev lo nodad\n";
  auto added = peers::RunProgram({"ip", "-n", (*ns)->name(), "-b", "-"}, batch, 30s);
  ASSERT_TRUE(added && added->status == 0) << (added ? added->output : added.error().message());
  auto inside = (*ns)->Enter();
  ASSERT_TRUE(inside) << inside.error().message();
  Site site(host(0));
  ASSERT_GT(site.port(), 0);

  const auto start = std::chrono::steady_clock::now();
  for (int n = 1; n <= 250; ++n) ASSERT_EQ(site.SignInOnce(host(n), true), 200) << host(n);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s) << "not all within one window";
  std::string wrong25;
  for (int i = 0; i < 24; ++i) wrong25 += site.SignIn(false, false);
  wrong25 += site.SignIn(false);
  std::vector<int> statuses = site.Send(host(1), wrong25);
  std::vector<int> expected(19, 401);
  expected.resize(25, 429);
  EXPECT_EQ(statuses, expected);
  EXPECT_EQ(site.SignInOnce(host(1), true), 429);
  for (int n = 2; n <= 6; ++n) EXPECT_EQ(site.SignInOnce(host(n), true), 200) << host(n);
}

}  // namespace
}  // namespace zivudez::e2e
