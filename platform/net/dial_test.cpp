#include "platform/net/dial.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "platform/net/url.h"
#include "tests/peers/tls_ca.h"
#include "tests/support/skip.h"

namespace zivudez::net {
namespace {

using namespace std::chrono_literals;

// A listening socket on loopback, closed with the object.
struct Listener {
  explicit Listener(const std::string& hostport = "127.0.0.1:0", int backlog = 16) {
    auto r = ListenTCP(hostport, backlog);
    EXPECT_TRUE(r) << r.error().message();
    fd = r ? *r : -1;
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
  std::string Address() const { return SocketAddress(fd); }
  std::string Port() const { return SplitHostPort(Address())->second; }
  int fd;
};

// A port on which nothing listens: bound, then closed.
std::string ClosedPort(const std::string& host = "127.0.0.1") {
  Listener l(host + ":0");
  return l.Port();
}

// A listener whose accept queue is full, so further connects hang in the
// SYN stage until their deadline.
struct StuckListener {
  StuckListener() : listener("127.0.0.1:0", 0) {
    for (int i = 0; i < 8 && !Hangs(); ++i) fillers.push_back(ConnectNoWait());
  }
  // True once a further connect does not complete at once.
  bool Hangs() {
    Dialer d;
    d.timeout = 100ms;
    auto s = d.DialTCP(base::Background(), listener.Address());
    if (s) {
      fillers.push_back(std::move(*s));
      return false;
    }
    return s.error().kind() == base::Kind::kTimeout;
  }
  std::unique_ptr<Stream> ConnectNoWait() {
    Dialer d;
    d.timeout = 100ms;
    auto s = d.DialTCP(base::Background(), listener.Address());
    return s ? std::move(*s) : nullptr;
  }
  Listener listener;
  std::vector<std::unique_ptr<Stream>> fillers;
};

TEST(Dial, RefusedPort) {
  Dialer d;
  std::string addr = "127.0.0.1:" + ClosedPort();
  auto s = d.DialTCP(base::Background(), addr);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), base::Kind::kRefused);
  EXPECT_EQ(s.error().message(), "dial tcp " + addr + ": connect: Connection refused");
}

TEST(Dial, InjectedResolverFailureIsDNS) {
  Dialer d;
  d.resolver = std::make_shared<StaticResolver>();
  auto s = d.DialTCP(base::Background(), "printer.example:631");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), base::Kind::kDNS);
  EXPECT_TRUE(s.error().Is(ErrNoSuchHost));
  EXPECT_EQ(s.error().message(), "dial tcp printer.example:631: lookup printer.example: no such host");
}

TEST(Dial, TriesEachAddressInTurn) {
  Listener live("127.0.0.3:0");
  auto resolver = std::make_shared<StaticResolver>();
  // 127.0.0.2 has nothing on that port: refused, then the next address.
  resolver->Add("prn.test", {"127.0.0.2", "127.0.0.3"});
  Dialer d;
  d.resolver = resolver;
  auto s = d.DialTCP(base::Background(), "prn.test:" + live.Port());
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ((*s)->RemoteAddress(), "127.0.0.3:" + live.Port());

  // All fail: the last attempt's error.
  resolver->Add("dead.test", {"127.0.0.2", "127.0.0.4"});
  std::string port = ClosedPort("127.0.0.4");
  auto dead = d.DialTCP(base::Background(), "dead.test:" + port);
  ASSERT_FALSE(dead);
  EXPECT_EQ(dead.error().kind(), base::Kind::kRefused);
  EXPECT_EQ(dead.error().message(), "dial tcp 127.0.0.4:" + port + ": connect: Connection refused");
}

TEST(Dial, BadAddresses) {
  Dialer d;
  auto no_port = d.DialTCP(base::Background(), "127.0.0.1");
  ASSERT_FALSE(no_port);
  EXPECT_EQ(no_port.error().message(), "dial tcp 127.0.0.1: address 127.0.0.1: missing port in address");
  EXPECT_FALSE(d.DialTCP(base::Background(), "127.0.0.1:70000"));
  EXPECT_FALSE(d.Dial(base::Background(), "sctp", "127.0.0.1:1"));
}

// A datagram socket on 127.0.0.1 that echoes what it gets, or stays silent.
struct UDPPeer {
  UDPPeer() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
  }
  ~UDPPeer() { ::close(fd); }
  std::string Port() const { return SplitHostPort(SocketAddress(fd))->second; }
  // Takes one datagram and sends it back to its sender.
  void EchoOne() {
    char buf[2048];
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    ASSERT_GT(n, 0);
    ::sendto(fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
  int fd;
};

TEST(Dial, UDPDatagrams) {
  UDPPeer peer;
  auto resolver = std::make_shared<StaticResolver>();
  resolver->Add("agent.test", {"127.0.0.1"});
  Dialer d;
  d.resolver = resolver;
  auto s = d.Dial(base::Background(), "udp", "agent.test:" + peer.Port());
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ((*s)->RemoteAddress(), "127.0.0.1:" + peer.Port());
  ASSERT_TRUE((*s)->WriteAll("ping"));
  std::thread echo([&] { peer.EchoOne(); });
  char buf[64];
  (*s)->SetReadDeadline(base::Clock::now() + 60s);
  auto n = (*s)->Read(buf, sizeof buf);
  echo.join();
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(std::string(buf, *n), "ping");

  // Silence: the read deadline.
  (*s)->SetReadDeadline(base::Clock::now() + 50ms);
  auto silent = (*s)->Read(buf, sizeof buf);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().kind(), base::Kind::kTimeout);

  // A closed port answers with ICMP unreachable: refused.
  std::string closed;
  {
    UDPPeer gone;
    closed = gone.Port();
  }
  auto c = d.Dial(base::Background(), "udp4", "127.0.0.1:" + closed);
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE((*c)->WriteAll("ping"));
  (*c)->SetReadDeadline(base::Clock::now() + 60s);
  auto refused = (*c)->Read(buf, sizeof buf);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), base::Kind::kRefused);

  auto unknown = d.Dial(base::Background(), "udp", "nowhere.test:161");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), base::Kind::kDNS);
}

TEST(Dial, ConnectHitsDeadlineAsTimeout) {
  StuckListener stuck;
  ASSERT_TRUE(stuck.Hangs()) << "could not fill the accept queue";
  Dialer d;
  d.timeout = 200ms;
  auto start = base::Clock::now();
  auto s = d.DialTCP(base::Background(), stuck.listener.Address());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), base::Kind::kTimeout);
  EXPECT_LT(base::Clock::now() - start, 20s);

  // The caller's deadline counts the same.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 100ms);
  auto s2 = Dialer{}.DialTCP(ctx, stuck.listener.Address());
  ctx.Wait();  // let the context's own timer end it before it goes
  cancel();
  ASSERT_FALSE(s2);
  EXPECT_EQ(s2.error().kind(), base::Kind::kTimeout);
}

TEST(Dial, CancelEndsBlockedConnect) {
  StuckListener stuck;
  ASSERT_TRUE(stuck.Hangs()) << "could not fill the accept queue";
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(50ms);  // lets the dial start; the assertion is on its end
    cancel();
  });
  Dialer d;
  d.timeout = 30s;
  auto start = base::Clock::now();
  auto s = d.DialTCP(ctx, stuck.listener.Address());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), base::Kind::kCanceled);
  EXPECT_TRUE(s.error().Is(base::ErrCanceled));
  EXPECT_LT(base::Clock::now() - start, 20s);
}

TEST(Stream, CancelEndsBlockedRead) {
  Listener l;
  auto client = Dialer{}.DialTCP(base::Background(), l.Address());
  ASSERT_TRUE(client);
  auto server = Accept(l.fd, base::Background());
  ASSERT_TRUE(server);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  (*client)->SetContext(ctx);
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  char buf[16];
  auto start = base::Clock::now();
  auto n = (*client)->Read(buf, sizeof buf);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind(), base::Kind::kCanceled);
  EXPECT_LT(base::Clock::now() - start, 20s);

  // A read deadline gives kind timeout.
  (*client)->SetContext(base::Background());
  (*client)->SetReadDeadline(base::Clock::now() + 50ms);
  auto t = (*client)->Read(buf, sizeof buf);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind(), base::Kind::kTimeout);
}

// Accepted TCP sockets send at once (no Nagle wait on a short last
// segment), over IPv4 and IPv6 alike.
TEST(Accept, TCPConnectionsHaveNoDelay) {
  for (std::string host : {"127.0.0.1", "[::1]"}) {
    auto lfd = ListenTCP(host + ":0");
    // The IPv4 half has passed by then; the IPv6 half is not passed over.
    if (!lfd && host != "127.0.0.1") ZV_CANNOT_RUN("no IPv6 loopback: " + lfd.error().message());
    ASSERT_TRUE(lfd) << lfd.error().message();
    auto client = Dialer{}.DialTCP(base::Background(), SocketAddress(*lfd));
    ASSERT_TRUE(client) << client.error().message();
    auto server = Accept(*lfd, base::Background());
    ASSERT_TRUE(server) << server.error().message();
    int on = 0;
    socklen_t len = sizeof on;
    ASSERT_EQ(::getsockopt((*server)->fd(), IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
    EXPECT_NE(on, 0) << host;
    ::close(*lfd);
  }
}

TEST(Dial, UnixSocket) {
  peers::TempDir dir;
  std::string path = dir.File("s.sock");
  auto lfd = ListenUnix(path);
  ASSERT_TRUE(lfd) << lfd.error().message();
  auto client = Dialer{}.DialUnix(base::Background(), path);
  ASSERT_TRUE(client) << client.error().message();
  auto server = Accept(*lfd, base::Background());
  ASSERT_TRUE(server);
  ASSERT_TRUE((*client)->WriteAll("ping"));
  char buf[4];
  ASSERT_TRUE((*server)->ReadFull(buf, 4));
  EXPECT_EQ(std::string(buf, 4), "ping");
  ::close(*lfd);

  auto missing = Dialer{}.DialUnix(base::Background(), dir.File("none.sock"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "dial unix " + dir.File("none.sock") + ": connect: No such file or directory");
}

TEST(Resolver, SystemResolverReadsHostsFile) {
  // "localhost" comes from /etc/hosts: no DNS server is asked.
  auto addrs = SystemResolver()->LookupHost(base::Background(), "localhost");
  ASSERT_TRUE(addrs) << addrs.error().message();
  bool loopback = false;
  for (const auto& a : *addrs) loopback |= IsLoopbackIP(a);
  EXPECT_TRUE(loopback);
  auto literal = SystemResolver()->LookupHost(base::Background(), "::1");
  ASSERT_TRUE(literal);
  EXPECT_EQ(*literal, std::vector<std::string>{"::1"});
  // A lookup past its deadline is a DNS failure that timed out.
  auto late = ResolveHost(*SystemResolver(), base::Background(), "localhost", base::Clock::now());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind(), base::Kind::kDNS);
  EXPECT_TRUE(late.error().Is(ErrIOTimeout));
  EXPECT_EQ(late.error().message(), "lookup localhost: i/o timeout");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto canceled = SystemResolver()->LookupHost(ctx, "localhost");
  ASSERT_FALSE(canceled);
  EXPECT_EQ(canceled.error().kind(), base::Kind::kCanceled);
}

// The child of the test below, in namespaces of its own: the lookups are
// given up at their deadlines, and the process then ends as any program
// does (the resolver's end runs with the other globals').
constexpr const char* kStandInChild = "ZIVUDEZ_DNS_STAND_IN_CHILD";

void AbandonLookupsAndExit() {
  int code = 0;
  for (int i = 0; i < 6; ++i) {
    auto r = ResolveHost(*SystemResolver(), base::Background(), "never-answered" + std::to_string(i) + ".zivtest.lan",
                         base::Clock::now() + 100ms);
    // Anything but a DNS time-out: the stand-in was not the one asked.
    if (r || r.error().kind() != base::Kind::kDNS || !r.error().Is(ErrIOTimeout)) code = 3;
  }
  std::exit(code);
}

// Between fork and exec (async-signal-safe calls only): a user, mount and
// network namespace whose resolv.conf names a DNS server on the
// namespace's loopback that takes every query and never answers. Exit 77:
// the system allows no such namespaces.
[[noreturn]] void EnterStandInNamespace(const char* resolv_conf, const char* uid_map, const char* gid_map,
                                        char* const argv[], char* const envp[]) {
  auto put = [](const char* path, const char* text) {
    int fd = ::open(path, O_WRONLY);
    if (fd < 0) return false;
    bool ok = ::write(fd, text, std::strlen(text)) == static_cast<ssize_t>(std::strlen(text));
    ::close(fd);
    return ok;
  };
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) != 0) ::_exit(77);
  if (!put("/proc/self/setgroups", "deny") || !put("/proc/self/uid_map", uid_map) ||
      !put("/proc/self/gid_map", gid_map))
    ::_exit(77);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount(resolv_conf, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
    ::_exit(77);
  int ctl = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, "lo", 3);
  if (ctl < 0 || ::ioctl(ctl, SIOCGIFFLAGS, &ifr) != 0) ::_exit(77);
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  if (::ioctl(ctl, SIOCSIFFLAGS, &ifr) != 0) ::_exit(77);
  // The stand-in: bound, so queries are taken rather than refused, and
  // never read. It stays open across the exec.
  int dns = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(53);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (dns < 0 || ::bind(dns, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) ::_exit(77);
  ::execve("/proc/self/exe", argv, envp);
  ::_exit(78);
}

// A DNS server that never answers holds up no exit: lookups that their
// callers gave up are not waited for when the process ends, however long
// getaddrinfo would still wait (here 30 s a try, five tries).
TEST(Resolver, ExitDoesNotWaitForLookupsGivenUp) {
  if (std::getenv(kStandInChild)) AbandonLookupsAndExit();
  peers::TempDir dir;
  const std::string resolv = dir.File("resolv.conf");
  std::ofstream(resolv) << "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n";
  const std::string uid_map = "0 " + std::to_string(::getuid()) + " 1\n";
  const std::string gid_map = "0 " + std::to_string(::getgid()) + " 1\n";
  std::string filter = "--gtest_filter=Resolver.ExitDoesNotWaitForLookupsGivenUp";
  std::string self = "net_test";
  char* argv[] = {self.data(), filter.data(), nullptr};
  std::string child_env = std::string(kStandInChild) + "=1";
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  envp.push_back(child_env.data());
  envp.push_back(nullptr);

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) EnterStandInNamespace(resolv.c_str(), uid_map.c_str(), gid_map.c_str(), argv, envp.data());
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  ASSERT_GE(pidfd, 0);
  pollfd ended{pidfd, POLLIN, 0};
  bool exited = ::poll(&ended, 1, 60000) == 1;
  ::close(pidfd);
  if (!exited) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(exited) << "the process still waited for its lookups a minute after giving them up";
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == 77) ZV_CANNOT_RUN("no user, mount and network namespaces for the DNS stand-in");
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: a lookup ended otherwise than by its deadline";
}

}  // namespace
}  // namespace zivudez::net
