/*
 * Accepts HTTP connections on loopback one at a time and answers each request with the bytes its
 * script returns. The constructor listens before it starts the thread that runs Serve; Serve hands
 * each accepted connection to Answer and closes it afterwards. The recorded requests are shared
 * between that thread and the callers of Requests(), under mu_. A byte the destructor writes to
 * the stop pipe ends the polls in WaitFor, and with them the thread.
 */
#include "tests/peers/fake_printer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace zivudez::peers {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Waits until `fd` is ready for `events`; false when the printer stops or the
// peer hangs up first.
bool WaitFor(int fd, short events, int stop_fd) {
  // The stop byte is never read, so the pipe stays readable and later calls return false at once
  // too.
  pollfd fds[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
  while (true) {
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[1].revents != 0) return false;
    // Tested before the other bits, so that data which arrived ahead of a hang-up is still read.
    if (fds[0].revents & events) return true;
    if (fds[0].revents != 0) return false;
  }
}

}  // namespace

// Skips the request line, then takes the first matching header. For "POST / HTTP/1.1\r\nHost: x",
// pos is 15 and the line starts at 17; it has no CRLF after it, so it runs to the end of head and
// yields "x".
std::string CapturedRequest::Header(std::string_view name) const {
  size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos + 2 < head.size()) {
    const size_t start = pos + 2;
    const size_t end = head.find("\r\n", start);
    const std::string_view line(head.data() + start, (end == std::string::npos ? head.size() : end) - start);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && EqualFold(line.substr(0, colon), name)) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      return std::string(value);
    }
    pos = end;
  }
  return "";
}

FakePrinter::FakePrinter(Script script) : script_(std::move(script)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  // sa still has port 0 at bind, so the kernel picks a free port; getsockname writes it back into
  // sa.
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(listen_fd_, 16) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0 ||
      ::pipe2(stop_pipe_, O_CLOEXEC) != 0)
    std::abort();  // a test machine without loopback sockets cannot run these tests at all
  port_ = ntohs(sa.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

FakePrinter::~FakePrinter() {
  (void)!::write(stop_pipe_[1], "x", 1);
  // The thread polls these descriptors until it ends, so they are closed only after the join.
  thread_.join();
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

std::string FakePrinter::Uri(const std::string& path, const std::string& scheme) const {
  return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<CapturedRequest> FakePrinter::Requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakePrinter::Serve() {
  while (WaitFor(listen_fd_, POLLIN, stop_pipe_[0])) {
    const int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    Answer(conn);
    ::close(conn);
  }
}

void FakePrinter::Answer(int conn) {
  const int stop = stop_pipe_[0];
  CapturedRequest request;
  std::string data;
  char buf[65536];
  const auto read_more = [&] {
    if (!WaitFor(conn, POLLIN, stop)) return false;
    const ssize_t n = ::read(conn, buf, sizeof buf);
    if (n <= 0) return false;
    data.append(buf, static_cast<size_t>(n));
    return true;
  };
  size_t head_end;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (!read_more()) return;
  }
  request.head = data.substr(0, head_end);
  data.erase(0, head_end + 4);
  // Without a Content-Length, strtoull gets "" and returns 0, and no further body bytes are waited
  // for.
  const size_t length = std::strtoull(request.Header("Content-Length").c_str(), nullptr, 10);
  while (data.size() < length) {
    if (!read_more()) return;
  }
  request.body = std::move(data);
  // The script runs on the server thread without mu_, so it may call Requests(). The request is
  // recorded before its answer goes out: a client that has the answer will find it there.
  std::optional<std::string> answer = script_(request);
  {
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(request));
  }
  if (!answer) {
    // Silent: hold the connection until the client gives up.
    while (WaitFor(conn, POLLIN, stop) && ::read(conn, buf, sizeof buf) > 0) {
    }
    return;
  }
  size_t sent = 0;
  while (sent < answer->size() && WaitFor(conn, POLLOUT, stop)) {
    // Without MSG_NOSIGNAL, a client that has gone would raise SIGPIPE and end the whole test
    // process.
    const ssize_t n = ::send(conn, answer->data() + sent, answer->size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;  // the client stopped reading and went
    sent += static_cast<size_t>(n);
  }
}

std::string HTTPAnswer(int status, const std::string& body, const std::string& extra_headers,
                       const std::string& content_type) {
  // The blank line follows extra_headers directly, so each header line in it must end in CRLF.
  return "HTTP/1.1 " + std::to_string(status) + " Scripted\r\nContent-Type: " + content_type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" + extra_headers +
         "\r\n" + body;
}

}  // namespace zivudez::peers
