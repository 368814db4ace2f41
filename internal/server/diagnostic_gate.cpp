/*
 * Under one mutex, admits a single holder at a time and keeps each key's last admission time; an
 * admitted caller must call leave, or enter refuses from then on.
 */
#include "internal/server/diagnostic_gate.h"

#include <cstddef>

namespace zivudez::server {

namespace {
constexpr auto kCooldown = std::chrono::seconds(10);
constexpr auto kRemember = std::chrono::seconds(60);
constexpr size_t kMaxKeys = 1024;
}  // namespace

bool diagnosticGate::enter(const std::string& key) {
  const auto now = clock_();
  std::lock_guard lock(mu_);
  if (busy_) return false;
  if (auto it = last_.find(key); it != last_.end() && now - it->second < kCooldown) return false;
  // Entries this old are well past kCooldown, so dropping them lets no key in early.
  std::erase_if(last_, [&](const auto& entry) { return now - entry.second > kRemember; });
  if (last_.size() >= kMaxKeys) return false;
  last_[key] = now;
  busy_ = true;
  return true;
}

void diagnosticGate::leave() {
  std::lock_guard lock(mu_);
  busy_ = false;
}

}  // namespace zivudez::server
