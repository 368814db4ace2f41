// Private to the server: the bounded pool of threads that run handlers.
// Included only by .cpp files of this folder.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zivudez::http::internal {

// The bounded pool that runs handlers: threads start as work arrives, up
// to the limit, and stay until the server ends.
class Pool {
 public:
  explicit Pool(size_t limit)
      : limit_(std::max<size_t>(1, limit)), wake_(::eventfd(0, EFD_SEMAPHORE | EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~Pool() {
    Stop();
    if (wake_ >= 0) ::close(wake_);
  }

  void Submit(std::function<void()> task) {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
    // A thread more unless the idle ones (and those starting) take them all.
    if (idle_ + starting_ < tasks_.size() && threads_.size() < limit_) {
      ++starting_;
      threads_.emplace_back([this] { Work(); });
    }
    UpdateStarvedLocked();
    if (starved_.load(std::memory_order_relaxed) && wake_ >= 0) {
      // Every thread is busy: one that only waits for its connection's
      // next request is asked to give its thread up.
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
    }
    cv_.notify_one();
  }

  // Readable while a task waits for a thread; TakeWake claims one such
  // request to give a thread up (false: another thread took it).
  int WakeFd() const { return wake_; }
  bool TakeWake() {
    uint64_t n;
    return wake_ >= 0 && ::read(wake_, &n, sizeof n) == sizeof n;
  }

  // Whether a task waits that no idle or starting thread will take (a hint,
  // read without the lock). A task that an idle thread is about to take
  // does not count: the threads serving busy connections keep them.
  bool Starved() const { return starved_.load(std::memory_order_relaxed); }

  void Stop() {
    std::vector<std::jthread> threads;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      threads.swap(threads_);
      cv_.notify_all();
    }
    threads.clear();  // joins
  }

 private:
  void Work() {
    std::unique_lock lock(mu_);
    --starting_;
    while (true) {
      ++idle_;
      UpdateStarvedLocked();
      cv_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
      --idle_;
      if (tasks_.empty()) return;  // stopping
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      UpdateStarvedLocked();
      if (tasks_.empty()) {
        while (TakeWake()) {
        }
      }
      lock.unlock();
      task();
      lock.lock();
    }
  }

  void UpdateStarvedLocked() { starved_.store(tasks_.size() > idle_ + starting_, std::memory_order_relaxed); }

  const size_t limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::jthread> threads_;
  size_t idle_ = 0;
  int wake_;
  size_t starting_ = 0;  // threads made that have not yet begun to wait
  std::atomic<bool> starved_{false};
  bool stopping_ = false;
};

}  // namespace zivudez::http::internal
