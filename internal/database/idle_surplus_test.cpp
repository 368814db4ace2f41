#include "internal/database/idle_surplus.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

namespace zivudez::database {
namespace {

using std::chrono::milliseconds;

// A pool of numbers whose trim records what it closes.
class Shelf : public std::enable_shared_from_this<Shelf> {
 public:
  Shelf(size_t keep, base::Duration surplus) : idle_(this, &Shelf::Trim, keep, surplus) {}

  void Put(int n, base::TimePoint since) {
    std::lock_guard lock(mu_);
    idle_.Put(n, since);
  }
  std::optional<int> Take() {
    std::lock_guard lock(mu_);
    if (idle_.empty()) return std::nullopt;
    return idle_.PopNewest();
  }
  // What has been closed once `n` have been, or after a minute.
  std::vector<int> WaitClosed(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::minutes(1), [&] { return closed_.size() >= n; });
    return closed_;
  }

 private:
  void Trim() {
    std::lock_guard lock(mu_);
    for (int n : idle_.Expired(base::Clock::now())) closed_.push_back(n);
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> closed_;
  IdleSurplus<int, Shelf> idle_;
};

// Two kept, two beyond them: the surplus goes the longest unused first, the
// second on a timer set again after the first (given back later, it is due
// later), and what stays is reused the most recent first.
TEST(IdleSurplusTest, ClosesTheSurplusLongestUnusedFirstAndReusesTheMostRecent) {
  auto shelf = std::make_shared<Shelf>(2, milliseconds(20));
  const auto t0 = base::Clock::now();
  for (int n = 1; n <= 4; ++n) shelf->Put(n, t0 + milliseconds(50) * (n - 1));
  EXPECT_EQ(shelf->WaitClosed(2), (std::vector<int>{1, 2}));
  EXPECT_EQ(shelf->Take(), 4);
  EXPECT_EQ(shelf->Take(), 3);
  EXPECT_EQ(shelf->Take(), std::nullopt);
  EXPECT_EQ(shelf->WaitClosed(2).size(), 2u);
}

}  // namespace
}  // namespace zivudez::database
