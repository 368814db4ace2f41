// The idle connections of a pool and the timer that closes their surplus,
// for both back ends' pools.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "platform/base/context.h"

namespace zivudez::database {

// The idle entries of a pool, the most recently given back last. Up to
// `keep` of them stay for good; one beyond them stays until it has gone
// unused for `surplus`, so that a busy spell keeps reusing what it opened
// and a quiet pool is back to `keep` after that time. Once the longest
// unused is due, a timer calls the owner's `trim`, which takes the owner's
// lock, takes out what Expired gives it and closes that.
//
// Every call is made under the owner's lock. The timer holds the owner
// (an enable_shared_from_this) only weakly, so it never reaches one that is
// gone; Clear stops it for good.
template <class T, class Owner>
class IdleSurplus {
 public:
  IdleSurplus(Owner* owner, void (Owner::*trim)(), size_t keep, base::Duration surplus)
      : owner_(owner), trim_(trim), keep_(keep), surplus_(surplus) {}

  bool empty() const { return idle_.empty(); }
  size_t size() const { return idle_.size(); }

  // Takes back an entry, unused from `now` on.
  void Put(T item, base::TimePoint now) {
    idle_.push_back({std::move(item), now});
    if (idle_.size() > keep_) Schedule();
  }

  // The most recently given back, so that the surplus ages at the front.
  // Not on an empty list.
  T PopNewest() {
    T item = std::move(idle_.back().item);
    idle_.pop_back();
    return item;
  }

  // For `trim`: takes out the entries beyond `keep` that have gone unused
  // for the surplus time at `now`, the longest unused first, and sets the
  // timer again for the surplus left.
  std::vector<T> Expired(base::TimePoint now) {
    pending_ = false;
    std::vector<T> expired;
    while (idle_.size() > keep_ && now - idle_.front().since >= surplus_) {
      expired.push_back(std::move(idle_.front().item));
      idle_.pop_front();
    }
    if (idle_.size() > keep_) Schedule();
    return expired;
  }

  // At close: takes out every entry and stops the timer for good.
  std::vector<T> Clear() {
    stopped_ = true;
    timer_ = base::Context();
    std::vector<T> all;
    for (auto& entry : idle_) all.push_back(std::move(entry.item));
    idle_.clear();
    return all;
  }

 private:
  struct Entry {
    T item;
    base::TimePoint since;
  };

  void Schedule() {
    if (pending_ || stopped_) return;
    pending_ = true;
    auto [ctx, cancel] = base::WithDeadline(base::Background(), idle_.front().since + surplus_);
    // The timer lives as long as its context.
    timer_ = ctx;
    base::AfterFunc(ctx, [weak = owner_->weak_from_this(), trim = trim_] {
      if (auto self = weak.lock()) ((*self).*trim)();
    });
  }

  Owner* const owner_;
  void (Owner::*const trim_)();
  const size_t keep_;
  const base::Duration surplus_;
  std::deque<Entry> idle_;
  bool pending_ = false;
  bool stopped_ = false;
  base::Context timer_;
};

}  // namespace zivudez::database
