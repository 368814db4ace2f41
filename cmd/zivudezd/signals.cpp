/*
 * Turns blocked process signals into queued events that other threads can wait for. A watcher
 * thread polls a signalfd and an eventfd, passing each signal number to its callback until the
 * eventfd ends the loop. Separately, signals, results and the pool's end are stored under one
 * mutex, and the waits consume them by priority, not by arrival.
 */
#include "cmd/zivudezd/signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/base/files.h"

namespace zivudez::daemon {

namespace {

// The signals that stop the daemon in order. SIGHUP is one of them: the
// end of the terminal session a daemon was started from must not end it
// at once, with deliveries cut short and nothing logged.
sigset_t Watched() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void BlockSignals() {
  // A signalfd receives only signals left pending; unblocked, SIGTERM would take its default
  // action and kill the process.
  sigset_t set = Watched();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

SignalWatcher::SignalWatcher(std::function<void(int)> deliver) : deliver_(std::move(deliver)) {
  sigset_t set = Watched();
  signal_fd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (signal_fd_ < 0) {
    status_ = base::SysError("signalfd", "", errno);
    return;
  }
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (stop_fd_ < 0) {
    status_ = base::SysError("eventfd", "", errno);
    return;
  }
  thread_ = std::jthread([this] {
    for (;;) {
      pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Stop is checked first, so a signal arriving together with it stays unread.
      if (fds[1].revents != 0) return;
      signalfd_siginfo info;
      ssize_t n = ::read(signal_fd_, &info, sizeof info);
      if (n == static_cast<ssize_t>(sizeof info)) deliver_(static_cast<int>(info.ssi_signo));
    }
  });
}

void SignalWatcher::Stop() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stop_fd_, &one, sizeof one);
    // Joining before closing keeps the thread from polling a closed or reused descriptor. The
    // callback must therefore not call Stop, as a thread cannot join itself.
    thread_.join();
  }
  if (signal_fd_ >= 0) ::close(signal_fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
  // Makes a second call harmless, such as the destructor's after an explicit Stop.
  signal_fd_ = stop_fd_ = -1;
}

void Events::PutSignal(int sig) {
  std::lock_guard lock(mu_);
  // Only unconsumed signals count: with two queued a third is dropped, but taking one frees a
  // place.
  if (signals_.size() < 2) signals_.push_back(sig);
  cv_.notify_all();
}

void Events::PutResult(base::Status st) {
  std::lock_guard lock(mu_);
  if (results_.size() < 3) results_.push_back(std::move(st));
  cv_.notify_all();
}

void Events::PoolDone() {
  std::lock_guard lock(mu_);
  pool_done_ = true;
  cv_.notify_all();
}

template <class Pred>
bool Events::WaitLocked(std::unique_lock<std::mutex>& lock, std::optional<base::TimePoint> until, Pred pred) {
  if (!until) {
    cv_.wait(lock, pred);
    return true;
  }
  // With a deadline already past, this still returns true if the predicate holds.
  return cv_.wait_until(lock, *until, pred);
}

Events::Woke Events::WaitSignalOrResult(base::Status* result, std::optional<base::TimePoint> until) {
  std::unique_lock lock(mu_);
  WaitLocked(lock, until, [&] { return !signals_.empty() || !results_.empty(); });
  // A signal goes before a waiting result, which stays queued for the next call.
  if (!signals_.empty()) {
    signals_.pop_front();
    return Woke::kSignal;
  }
  if (results_.empty()) return Woke::kTimeout;
  *result = std::move(results_.front());
  results_.pop_front();
  return Woke::kResult;
}

Events::Woke Events::WaitPoolOrSignal(base::TimePoint until) {
  std::unique_lock lock(mu_);
  WaitLocked(lock, until, [&] { return pool_done_ || !signals_.empty(); });
  // The flag is never reset, so once set it hides queued signals here.
  if (pool_done_) return Woke::kPoolDone;
  if (signals_.empty()) return Woke::kTimeout;
  signals_.pop_front();
  return Woke::kSignal;
}

bool Events::WaitPool(std::optional<base::TimePoint> until) {
  std::unique_lock lock(mu_);
  return WaitLocked(lock, until, [&] { return pool_done_; });
}

}  // namespace zivudez::daemon
