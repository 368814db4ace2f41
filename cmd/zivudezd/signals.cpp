#include "cmd/zivudezd/signals.h"

#include <signal.h>

#include <cerrno>
#include <ctime>

namespace zivudez::daemon {

namespace {

sigset_t Watched() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void BlockSignals() {
  sigset_t set = Watched();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

SignalWatcher::SignalWatcher(std::function<void()> notify) : notify_(std::move(notify)) {
  thread_ = std::jthread([this](std::stop_token stop) {
    sigset_t set = Watched();
    const timespec tick{0, 100 * 1000 * 1000};
    while (!stop.stop_requested()) {
      int sig = sigtimedwait(&set, nullptr, &tick);
      if (sig <= 0) continue;  // time-out or EINTR: look at the stop request again
      {
        std::lock_guard lock(mu_);
        // Room for two: the first starts the drain, the second cuts it short.
        if (queue_.size() < 2) queue_.push_back(sig);
      }
      notify_();
    }
  });
}

void SignalWatcher::Stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

int SignalWatcher::Take() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) return 0;
  int sig = queue_.front();
  queue_.pop_front();
  return sig;
}

}  // namespace zivudez::daemon
