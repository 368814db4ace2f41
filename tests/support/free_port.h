// A loopback port for a server a test starts later. The port is taken
// below the range the system hands out as the local ports of outgoing
// connections, so that the connections of other programs on a busy
// machine cannot take it meanwhile, nor leave it in TIME_WAIT while the
// server is stopped for a test's outage; only one that binds ports on
// purpose can, and a caller that must listen there tries another when one
// did.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <random>

namespace zivudez::peers {

// A port nothing is bound to now on any of `addresses` (IPv4 literals).
inline int FreeLoopbackPort(std::initializer_list<const char*> addresses = {"127.0.0.1"}) {
  int low = 32768;  // the kernel's default start of the outgoing range
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  thread_local std::mt19937 pick(std::random_device{}());
  const bool below = low > 4096;
  std::uniform_int_distribution<int> port(low / 2, low - 1);
  while (true) {
    // With no range to pick below, the kernel picks on the first address.
    int chosen = below ? port(pick) : 0;
    bool bound = true;
    for (const char* address : addresses) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      ::inet_pton(AF_INET, address, &sa.sin_addr);
      sa.sin_port = htons(static_cast<uint16_t>(chosen));
      bound = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
      socklen_t len = sizeof sa;
      if (bound && chosen == 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
        chosen = ntohs(sa.sin_port);
      ::close(fd);
      if (!bound) break;
    }
    if (bound) return chosen;
  }
}

}  // namespace zivudez::peers
