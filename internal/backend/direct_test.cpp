// The direct delivery against loopback peers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/backend/backend.h"

namespace zivudez::backend {
namespace {

using namespace std::chrono_literals;

struct TempFile {
  std::string path;
  explicit TempFile(const std::string& data) {
    char tmpl[] = "/tmp/zivudez-direct-XXXXXX";
    int fd = ::mkstemp(tmpl);
    path = tmpl;
    (void)!::write(fd, data.data(), data.size());
    ::close(fd);
  }
  ~TempFile() { ::unlink(path.c_str()); }
};

// A loopback TCP listener; the port is chosen by the system.
struct Listener {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port = 0;
  Listener() {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd, 4);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  ~Listener() { ::close(fd); }
  std::string uri() const { return "socket://127.0.0.1:" + std::to_string(port); }
};

queue::Printer SocketPrinter(const std::string& uri) {
  queue::Printer p;
  p.id = "p";
  p.name = "raw";
  p.uri = uri;
  p.formats = {"application/octet-stream"};
  return p;
}

queue::Job JobOf(size_t size) {
  queue::Job j;
  j.id = "j";
  j.owner = "alice@example.com";
  j.title = "report";
  j.format = "application/octet-stream";
  j.size = static_cast<int64_t>(size);
  return j;
}

TEST(DirectSocket, DeliversTheExactBytes) {
  std::string data(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + 7);
  TempFile doc(data);
  Listener printer;
  std::string received;
  std::thread peer([&] {
    int c = ::accept(printer.fd, nullptr, nullptr);
    char buf[65536];
    ssize_t n;
    while ((n = ::read(c, buf, sizeof buf)) > 0) received.append(buf, static_cast<size_t>(n));
    ::close(c);
  });
  auto r = Deliver(base::Background(), SocketPrinter(printer.uri()), JobOf(data.size()), doc.path);
  peer.join();
  EXPECT_EQ(r.state, "submitted");
  EXPECT_EQ(r.detail, "document transferred; physical printing is not confirmed");
  EXPECT_TRUE(r.remote_id.empty());
  EXPECT_TRUE(received == data) << "received " << received.size() << " of " << data.size() << " bytes";
}

TEST(DirectSocket, PrinterThatStopsReadingIsCutOff) {
  TempFile doc(std::string(64 * 1024 * 1024, 'x'));  // far more than the socket buffers hold
  Listener printer;
  int accepted = -1;
  std::thread peer([&] { accepted = ::accept(printer.fd, nullptr, nullptr); });
  DirectOptions options;
  options.socket_io_timeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto r = Deliver(base::Background(), SocketPrinter(printer.uri()), JobOf(64 << 20), doc.path, options);
  peer.join();
  ::close(accepted);
  EXPECT_EQ(r.state, "unknown");
  EXPECT_EQ(r.detail, "delivery interrupted; verify printer before resubmitting");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  // The caller's context cuts it the same way, earlier than the I/O limit.
  Listener second;
  std::thread peer2([&] { accepted = ::accept(second.fd, nullptr, nullptr); });
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 200ms);
  r = Deliver(ctx, SocketPrinter(second.uri()), JobOf(64 << 20), doc.path);
  peer2.join();
  ::close(accepted);
  EXPECT_EQ(r.state, "unknown");
}

TEST(DirectSocket, FailuresBeforeAnythingIsSent) {
  TempFile doc("data");
  int closed_port;
  {
    Listener gone;
    closed_port = gone.port;
  }
  auto r = Deliver(base::Background(), SocketPrinter("socket://127.0.0.1:" + std::to_string(closed_port)), JobOf(4),
                   doc.path);
  EXPECT_EQ(r.state, "failed");
  EXPECT_EQ(r.detail, "cannot connect to printer");

  r = Deliver(base::Background(), SocketPrinter("socket://127.0.0.1:9100"), JobOf(4), "/nonexistent/spool.data");
  EXPECT_EQ(r.state, "failed");
  EXPECT_EQ(r.detail, "cannot open spool document");

  r = Deliver(base::Background(), SocketPrinter("lpd://127.0.0.1/q"), JobOf(4), doc.path);
  EXPECT_EQ(r.state, "failed");
  EXPECT_EQ(r.detail, "delivery backend unavailable");
}

}  // namespace
}  // namespace zivudez::backend
