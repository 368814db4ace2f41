/*
 * Admit drops expired entries, evicts one if the cache is still full, and records the newcomer in
 * four containers that forget later clears together. The sets order themselves through pointers to
 * the maps' keys, which rehashing does not move, so a key must outlive its set elements.
 */
#include "internal/auth/replay_cache.h"

namespace zivudez::auth {

size_t ReplayCache::Held(const std::string& client) const {
  auto it = held_.find(client);
  return it == held_.end() ? 0 : it->second.size();
}

void ReplayCache::forget(Ref ref) {
  auto entry = seen_.find(*ref.tag);
  auto holder = held_.find(*entry->second.client);
  // The count is part of the sort key, so the rank goes before the count changes.
  ranking_.erase(Rank{holder->second.size(), &holder->first});
  holder->second.erase(ref);
  by_time_.erase(ref);
  if (holder->second.empty()) {
    held_.erase(holder);
  } else {
    ranking_.insert(Rank{holder->second.size(), &holder->first});
  }
  // Erased last, because ref.tag points at this key.
  seen_.erase(entry);
}

bool ReplayCache::Admit(const std::string& tag, const std::string& client, int64_t now, int64_t forget_after) {
  while (!by_time_.empty() && by_time_.begin()->forget_after < now) forget(*by_time_.begin());
  if (seen_.contains(tag) || capacity_ == 0) return false;
  if (seen_.size() >= capacity_) {
    const Rank top = *ranking_.rbegin();
    if (Held(client) >= top.held) return false;
    forget(*held_.find(*top.client)->second.begin());
  }
  auto holder = held_.try_emplace(client).first;
  if (!holder->second.empty()) ranking_.erase(Rank{holder->second.size(), &holder->first});
  auto entry = seen_.emplace(tag, Entry{forget_after, &holder->first}).first;
  const Ref ref{forget_after, &entry->first};
  by_time_.insert(ref);
  holder->second.insert(ref);
  ranking_.insert(Rank{holder->second.size(), &holder->first});
  return true;
}

}  // namespace zivudez::auth
