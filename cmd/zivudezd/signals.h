// SIGHUP, SIGINT and SIGTERM are blocked in every thread (BlockSignals runs
// before any thread starts) and taken by one watcher thread, which hands
// them to the daemon's Events: the one place where the running daemon waits for a
// signal, a server's final result or the end of the delivery pool.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/base/context.h"
#include "platform/base/result.h"

namespace zivudez::daemon {

// Blocks SIGHUP, SIGINT and SIGTERM in the calling thread (and so in every
// thread it starts) and ignores SIGPIPE.
void BlockSignals();

class SignalWatcher {
 public:
  // `deliver` is called on the watcher thread with each signal taken.
  explicit SignalWatcher(std::function<void(int)> deliver);
  ~SignalWatcher() { Stop(); }
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;
  // Returns once the watcher thread has ended; no signal is taken after.
  void Stop();
  // Why the watcher could not start (it takes no signal then).
  const base::Status& status() const { return status_; }

 private:
  base::Status status_;
  int signal_fd_ = -1;
  int stop_fd_ = -1;
  std::function<void(int)> deliver_;
  std::jthread thread_;
};

// Everything the waits look at is changed under the one lock they wait
// on, so no wake-up can fall between a look and the wait.
class Events {
 public:
  // Room for two signals: the first starts the drain, the second cuts it
  // short; further ones are not awaited.
  void PutSignal(int sig);
  // Room for three results, one per server and the job store's stop, so
  // that none of them blocks here.
  void PutResult(base::Status st);
  void PoolDone();

  enum class Woke { kSignal, kResult, kPoolDone, kTimeout };
  // Waits for a signal, or for the oldest server result (into *result), at
  // most until `until`.
  Woke WaitSignalOrResult(base::Status* result, std::optional<base::TimePoint> until = std::nullopt);
  // Waits for the pool's end or a further signal, at most until `until`.
  Woke WaitPoolOrSignal(base::TimePoint until);
  // Waits for the pool's end; false when `until` came first.
  bool WaitPool(std::optional<base::TimePoint> until = std::nullopt);

 private:
  template <class Pred>
  bool WaitLocked(std::unique_lock<std::mutex>& lock, std::optional<base::TimePoint> until, Pred pred);

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<int> signals_;
  std::deque<base::Status> results_;
  bool pool_done_ = false;
};

}  // namespace zivudez::daemon
