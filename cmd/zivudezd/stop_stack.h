// Release actions registered as resources are acquired, run in reverse
// order of registration, after a failed start as after a shutdown.
#pragma once

#include <functional>
#include <vector>

namespace zivudez::daemon {

class StopStack {
 public:
  StopStack() = default;
  StopStack(const StopStack&) = delete;
  StopStack& operator=(const StopStack&) = delete;
  ~StopStack() { RunAll(); }

  void Push(std::function<void()> action) { actions_.push_back(std::move(action)); }

  void RunAll() {
    while (!actions_.empty()) {
      auto action = std::move(actions_.back());
      actions_.pop_back();
      action();
    }
  }

 private:
  std::vector<std::function<void()>> actions_;
};

}  // namespace zivudez::daemon
