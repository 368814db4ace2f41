// A peer that stalls every conversation and records the order in which
// the other side gives up: listeners that accept and never answer (so a
// client waits for a greeting, an HTTP answer or the rest of a TLS
// handshake), and client connections it opens and then only holds. Every
// socket sits in one epoll set, which reports sockets in the order they
// became readable, so the order of the recorded drops is the order in
// which the other side closed them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zivudez::peers {

class StallRecorder {
 public:
  StallRecorder();
  ~StallRecorder();
  StallRecorder(const StallRecorder&) = delete;
  StallRecorder& operator=(const StallRecorder&) = delete;

  // A listener on 127.0.0.1:`port` (0: one the system chooses) whose
  // accepted connections are labelled `label`; returns its port, or -1.
  int Listen(const std::string& label, int port = 0);
  // A client connection to 127.0.0.1:`port`, labelled `label`; whatever
  // the server sends is read and dropped. False when it cannot connect.
  bool Connect(const std::string& label, int port);

  // How many connections `label` has had so far (accepted or opened).
  int Connections(const std::string& label);
  // Waits until `label` has had at least `n` connections.
  bool WaitConnections(const std::string& label, int n, std::chrono::milliseconds timeout);
  // How many connections are open now.
  int Open();
  // Waits until no connection is open.
  bool WaitAllDropped(std::chrono::milliseconds timeout);

  // The labels of the dropped connections, in the order they were dropped.
  std::vector<std::string> Drops();
  // Closes every open connection from this side and forgets the counts and
  // drops; the listeners stay.
  void Reset();

 private:
  void loop();
  void add(int fd, const std::string& label, bool listener);

  int epoll_ = -1;
  int wake_ = -1;  // eventfd that ends the loop
  std::mutex mu_;
  std::condition_variable cv_;
  struct Socket {
    std::string label;
    bool listener = false;
  };
  std::map<int, Socket> sockets_;
  std::map<std::string, int> connections_;
  std::vector<std::string> drops_;
  std::thread thread_;
};

}  // namespace zivudez::peers
