// A raw (socket://) printer on loopback for whole-program tests: it keeps
// every document it is sent, one per connection, in the order they ended.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/daemon_process.h"

namespace zivudez::e2e {

class RecordingPrinter {
 public:
  RecordingPrinter() {
    fd_ = ListenLoopback(&port_, 8);
    thread_ = std::thread([this] {
      while (true) {
        const int c = AcceptBefore(fd_, kNoDeadline, stop_.fd());
        if (c < 0) return;
        std::optional<std::string> doc = ReadToEnd(c, kNoDeadline, stop_.fd());
        ::close(c);
        if (!doc) return;
        std::lock_guard lock(mu_);
        documents_.push_back(std::move(*doc));
        cv_.notify_all();
      }
    });
  }
  // Ends at once, also while a client holds a connection open.
  ~RecordingPrinter() {
    stop_.Raise();
    thread_.join();
    ::close(fd_);
  }
  RecordingPrinter(const RecordingPrinter&) = delete;
  RecordingPrinter& operator=(const RecordingPrinter&) = delete;

  std::string uri() const { return "socket://127.0.0.1:" + std::to_string(port_); }
  // The first document, once its connection has ended.
  std::optional<std::string> First(std::chrono::seconds timeout) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return !documents_.empty(); })) return std::nullopt;
    return documents_[0];
  }
  // Every document so far, once there are at least `count`; nullopt after
  // the time-out.
  std::optional<std::vector<std::string>> AtLeast(size_t count, std::chrono::seconds timeout) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return documents_.size() >= count; })) return std::nullopt;
    return documents_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  StopPipe stop_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> documents_;
};

}  // namespace zivudez::e2e
