// A scripted HTTP printer on 127.0.0.1 for what a real IPP printer will not
// produce on demand: any status, a malformed or oversized answer, a
// redirect, or no answer at all. It reads each request whole (head and a
// Content-Length body), keeps it, and writes back the bytes its script
// returns. Stopped, with its connections, when the object goes.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zivudez::peers {

struct CapturedRequest {
  std::string head;  // request line and header lines, up to the blank line
  std::string body;

  // The value of header `name` (case-insensitive), "" when absent.
  std::string Header(std::string_view name) const;
};

class FakePrinter {
 public:
  // The whole answer to send for a request; nullopt: say nothing and keep
  // the connection open until the client goes or the printer stops; an
  // empty string: close the connection without an answer.
  using Script = std::function<std::optional<std::string>(const CapturedRequest&)>;

  // Listens on 127.0.0.1 with a port of the system's choice.
  explicit FakePrinter(Script script);
  ~FakePrinter();
  FakePrinter(const FakePrinter&) = delete;
  FakePrinter& operator=(const FakePrinter&) = delete;

  int port() const { return port_; }
  // "<scheme>://127.0.0.1:<port><path>"
  std::string Uri(const std::string& path = "/ipp/print", const std::string& scheme = "ipp") const;
  std::vector<CapturedRequest> Requests();

 private:
  void Serve();
  void Answer(int conn);

  Script script_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  std::mutex mu_;
  std::vector<CapturedRequest> requests_;
  std::thread thread_;
};

// An HTTP/1.1 answer with `body` and its Content-Length.
std::string HTTPAnswer(int status, const std::string& body, const std::string& extra_headers = "",
                       const std::string& content_type = "application/ipp");

}  // namespace zivudez::peers
