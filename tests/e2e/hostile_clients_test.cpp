// zivudezd as a whole program against clients that try to end or starve
// it: header and trailer fields too long for the HTTP parser.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/e2e/api_caller.h"
#include "tests/e2e/daemon_process.h"
#include "tests/support/build_paths.h"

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
  EXPECT_EQ(p.Wait(10s), 0) << p.Output();
}

}  // namespace
}  // namespace zivudez::e2e
