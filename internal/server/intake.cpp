/*
 * Guards sets of receipt keys with mutexes: a hold blocks until its key leaves busy_, then
 * occupies it until destruction.
 */
#include "internal/server/intake.h"

#include <utility>

#include "internal/queue/store.h"

namespace zivudez::server {

void releasedReceipts::release(queue::Store& store, const base::Context& ctx, const std::string& key,
                               const base::Json& cleared) {
  // Runs before mu_ is taken, so a slow store write never blocks contains or forget.
  if (store.SetSetting(ctx, key, cleared)) return;
  std::lock_guard lock(mu_);
  if (keys_.size() < kMaxKeys) keys_.insert(key);
}

bool releasedReceipts::contains(const std::string& key) const {
  std::lock_guard lock(mu_);
  return keys_.contains(key);
}

void releasedReceipts::forget(const std::string& key) {
  std::lock_guard lock(mu_);
  keys_.erase(key);
}

sambaIntake::hold::hold(sambaIntake& intake, std::string key) : intake_(intake), key_(std::move(key)) {
  std::unique_lock lock(intake_.mu_);
  intake_.free_.wait(lock, [&] { return !intake_.busy_.contains(key_); });
  intake_.busy_.insert(key_);
}

sambaIntake::hold::~hold() {
  {
    std::lock_guard lock(intake_.mu_);
    intake_.busy_.erase(key_);
  }
  // Waiters for different keys share free_, so notify_one could wake one whose key is still busy
  // and leave this key's waiter asleep.
  intake_.free_.notify_all();
}

}  // namespace zivudez::server
