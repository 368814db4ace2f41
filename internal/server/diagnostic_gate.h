// Admission of the console's connection tests.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace zivudez::server {

// One test at a time in the whole daemon, the same key (kind ":" id) at
// most every 10 s, keys remembered for 60 s and at most 1024 of them.
class diagnosticGate {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Admits the key and marks a test running, or refuses and changes
  // nothing.
  bool enter(const std::string& key);
  // Marks the running test finished.
  void leave();
  void set_clock(Clock clock) { clock_ = std::move(clock); }

 private:
  std::mutex mu_;
  bool busy_ = false;
  std::map<std::string, std::chrono::steady_clock::time_point> last_;
  Clock clock_ = [] { return std::chrono::steady_clock::now(); };
};

// Leaves the gate on every way out of an admitted test.
class gateLeave {
 public:
  explicit gateLeave(diagnosticGate& gate) : gate_(gate) {}
  ~gateLeave() { gate_.leave(); }
  gateLeave(const gateLeave&) = delete;
  gateLeave& operator=(const gateLeave&) = delete;

 private:
  diagnosticGate& gate_;
};

}  // namespace zivudez::server
