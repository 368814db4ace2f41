// Helpers shared by the probe tests.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "internal/monitoring/probe_internal.h"
#include "internal/queue/types.h"
#include "tests/peers/snmpd.h"

namespace zivudez::monitoring {

inline queue::Printer PrinterAt(const std::string& uri) {
  queue::Printer p;
  p.id = "p1";
  p.name = "Office";
  p.uri = uri;
  return p;
}

// PrinterAgent gives these to the agent, so a version 3 probe has to be configured with the same
// three values.
inline constexpr const char* kUser = "monitor";
inline constexpr const char* kAuth = "auth-phrase-1";
inline constexpr const char* kPriv = "priv-phrase-1";

// The Printer-MIB rows of a small printer: one marker, three supplies.
inline peers::SnmpdOptions PrinterAgent() {
  const std::string m = ".1.3.6.1.2.1.43.10.2.1.";
  const std::string s = ".1.3.6.1.2.1.43.11.1.1.";
  peers::SnmpdOptions o;
  o.user = kUser;
  o.auth_passphrase = kAuth;
  o.priv_passphrase = kPriv;
  // Through parseSNMP, row 1.1 reads 80 percent directly from unit 19, and row 1.2 reads 50 of 200
  // as 25. Row 1.10 has no name, so it becomes "Supply 1.10"; its class 4 marks it filled and its
  // level of -3 leaves the percentage unset. The two-digit index also exercises numeric OID order.
  o.objects = {
      {m + "3.1.1", "integer", "7"},
      {m + "4.1.1", "counter", "12345"},
      {s + "4.1.1", "integer", "3"},  {s + "5.1.1", "integer", "3"},  {s + "6.1.1", "octet_str", "\"Black Toner\""},
      {s + "7.1.1", "integer", "19"}, {s + "8.1.1", "integer", "100"}, {s + "9.1.1", "integer", "80"},
      {s + "4.1.2", "integer", "3"},  {s + "5.1.2", "integer", "3"},  {s + "6.1.2", "octet_str", "\"Cyan Toner\""},
      {s + "7.1.2", "integer", "7"},  {s + "8.1.2", "integer", "200"}, {s + "9.1.2", "integer", "50"},
      {s + "4.1.10", "integer", "4"}, {s + "5.1.10", "integer", "20"}, {s + "7.1.10", "integer", "19"},
      {s + "9.1.10", "integer", "-3"},
      {".1.3.6.1.2.1.43.5.1.1.17.1", "octet_str", "\"SN-12345\""},
  };
  return o;
}

// A UDP socket on 127.0.0.1 that counts datagrams and answers none.
struct SilentAgent {
  // Being bound, the port accepts datagrams, so a sender waits for its timeout and gets no
  // port-unreachable error.
  SilentAgent() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in);
    // The port was left at zero for the kernel to choose; getsockname reads back which one it
    // gave.
    socklen_t len = sizeof in;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &len);
    port = ntohs(in.sin_port);
  }
  ~SilentAgent() { ::close(fd); }
  // Drains the queue without blocking, so a second call counts only datagrams that arrived since
  // the first. An empty datagram counts too, as recv then returns 0.
  int Received() {
    int n = 0;
    char buf[65536];
    while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) >= 0) ++n;
    return n;
  }
  int fd = -1;
  int port = 0;
};

}  // namespace zivudez::monitoring
