// SIGINT and SIGTERM are blocked in every thread (BlockSignals runs before
// any thread starts) and taken by one watcher thread, which hands them on
// through a small queue.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace zivudez::daemon {

// Blocks SIGINT and SIGTERM in the calling thread (and so in every thread
// it starts) and ignores SIGPIPE.
void BlockSignals();

class SignalWatcher {
 public:
  // `notify` is called (from the watcher thread) after each signal is queued.
  explicit SignalWatcher(std::function<void()> notify);
  ~SignalWatcher() { Stop(); }
  void Stop();
  // Takes the oldest queued signal; 0 when none.
  int Take();

 private:
  std::mutex mu_;
  std::deque<int> queue_;
  std::function<void()> notify_;
  std::jthread thread_;
};

}  // namespace zivudez::daemon
