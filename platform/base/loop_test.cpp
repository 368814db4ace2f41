#include "platform/base/loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace zivudez::base {
namespace {

using namespace std::chrono_literals;

TEST(RunEvery, FirstPassAtOnceAndTheStopEndsTheWait) {
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<int> passes = 0;
  auto [ran, ran_done] = WithCancel(Background());
  std::jthread loop([&, c = ctx, signal = ran_done] {
    RunEvery(c, 1h, [&] {
      ++passes;
      signal();
    });
  });
  ASSERT_TRUE(ran.WaitFor(60s));
  cancel();
  loop.join();
  EXPECT_EQ(passes.load(), 1);
}

// A pass that overruns three periods is followed at once by one more pass,
// not by one for every tick it missed; the ticks after keep the phase.
TEST(RunEvery, AnOverrunDropsTheMissedTicks) {
  constexpr auto kPeriod = 40ms;
  auto [ctx, cancel] = WithCancel(Background());
  std::vector<TimePoint> starts;
  const TimePoint begin = Clock::now();
  RunEvery(ctx, kPeriod, [&, stop = cancel] {
    starts.push_back(Clock::now());
    if (starts.size() == 1) std::this_thread::sleep_for(3 * kPeriod + kPeriod / 2);
    if (starts.size() == 4) stop();
  });
  ASSERT_EQ(starts.size(), 4u);
  // Passes at 0 and 3.5 periods (at once), then on the ticks at 4 and 5.
  EXPECT_GE(starts[3] - begin, 5 * kPeriod);
}

}  // namespace
}  // namespace zivudez::base
