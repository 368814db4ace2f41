// A loopback port for a server a test starts later. The port is taken
// below the range the system hands out as the local ports of outgoing
// connections, so that the connections of other programs on a busy
// machine cannot take it meanwhile; only one that binds ports on purpose
// can, and a caller that must listen there tries another when one did.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <random>

namespace zivudez::peers {

// A port nothing is bound to on 127.0.0.1 now.
inline int FreeLoopbackPort() {
  int low = 32768;  // the kernel's default start of the outgoing range
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  thread_local std::mt19937 pick(std::random_device{}());
  const bool below = low > 4096;
  std::uniform_int_distribution<int> port(low / 2, low - 1);
  while (true) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(below ? port(pick) : 0));
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    socklen_t len = sizeof sa;
    if (bound) ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    if (bound) return ntohs(sa.sin_port);
  }
}

}  // namespace zivudez::peers
