// Scripted syslog collectors on 127.0.0.1 for what a real collector will
// not do on demand: accept and close at once, reset the connection after
// part of a batch, read everything and never close, or stall behind a tiny
// receive buffer; and a plain one that reads to the end and then closes.
// Every connection's bytes are kept. Stopped, with its connections, when
// the object goes.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zivudez::peers {

class ScriptedCollector {
 public:
  enum Mode {
    kReadAll,         // reads until the client ends, then closes
    kAcceptAndClose,  // closes each connection as soon as it is accepted
    kResetAfter,      // reads `reset_after` bytes, then resets the connection
    kNeverClose,      // reads everything, never closes
    kStall,           // a tiny receive buffer, never read
  };
  explicit ScriptedCollector(Mode mode, size_t reset_after = 0);
  ~ScriptedCollector();
  ScriptedCollector(const ScriptedCollector&) = delete;
  ScriptedCollector& operator=(const ScriptedCollector&) = delete;

  int port() const { return port_; }
  std::string Endpoint() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
  int Accepted() const;
  // The bytes of each connection, in order of acceptance.
  std::vector<std::string> Received() const;
  // Waits up to `limit` for `n` connections to have ended (kReadAll).
  bool WaitEnded(int n, std::chrono::milliseconds limit) const;

 private:
  void Serve(int fd, size_t index);
  Mode mode_;
  size_t reset_after_;
  int listen_fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int accepted_ = 0;
  int ended_ = 0;
  std::vector<std::string> received_;
  std::vector<int> open_;
  std::thread acceptor_;
  std::vector<std::thread> sessions_;
};

}  // namespace zivudez::peers
