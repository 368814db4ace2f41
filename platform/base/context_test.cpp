/*
 * Exercises contexts through their public calls: cancellation spreading down a chain, deadlines,
 * stored values, deferred callbacks and waits ended by another thread. Time is real here, so
 * limits of 30 and 60 seconds are ceilings that turn a hang into a failure, not expected run
 * times. The structured bindings keep a context and its cancel function alive until their scope
 * ends.
 */
#include "platform/base/context.h"

#include <poll.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace zivudez::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_gc] = WithTimeout(child, 1h);
  // Cancelling the middle of the chain must end the grandchild with ErrCanceled, although its own
  // limit is an hour away.
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(grandchild.Err().Is(ErrCanceled));
  EXPECT_FALSE(parent.Done());
  cancel_parent();
  EXPECT_TRUE(parent.Err().Is(ErrCanceled));
  // A child of a done context is done at once.
  auto [late, cancel_late] = WithCancel(parent);
  EXPECT_TRUE(late.Done());
}

TEST(Context, DeadlineEndsWaitsAndPollableFd) {
  auto [ctx, cancel] = WithTimeout(Background(), 50ms);
  EXPECT_FALSE(ctx.Done());
  int fd = ctx.DoneFd();
  ASSERT_GE(fd, 0);
  struct pollfd p {fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 60000), 1) << "done fd must become readable";
  EXPECT_TRUE(ctx.Err().Is(ErrDeadlineExceeded));
  EXPECT_EQ(ctx.Err().kind(), Kind::kTimeout);
  // An inherited earlier deadline wins over a later own one.
  auto [outer, c1] = WithTimeout(Background(), 30ms);
  auto [inner, c2] = WithTimeout(outer, 1h);
  EXPECT_TRUE(inner.WaitFor(60s));
  EXPECT_LE(*inner.Deadline(), *outer.Deadline());
}

TEST(Context, WithoutCancelKeepsValuesAndIgnoresCancel) {
  static const int key = 0;
  auto [ctx, cancel] = WithCancel(WithValue(Background(), &key, std::make_shared<int>(42)));
  Context detached = WithoutCancel(ctx);
  cancel();
  EXPECT_FALSE(detached.Done());
  EXPECT_EQ(detached.DoneFd(), -1);
  ASSERT_TRUE(detached.ValueAs<int>(&key));
  EXPECT_EQ(*detached.ValueAs<int>(&key), 42);
}

TEST(Context, AfterFuncRunsOnceOrStops) {
  std::atomic<int> runs{0};
  auto [ctx, cancel] = WithCancel(Background());
  auto stop_never = AfterFunc(ctx, [&] { runs++; });
  auto [ctx2, cancel2] = WithCancel(Background());
  auto stop = AfterFunc(ctx2, [&] { runs += 100; });
  EXPECT_TRUE(stop());
  cancel2();
  cancel();
  cancel();
  // The callback runs on another thread, so its effect is polled for. A total of 1 shows that the
  // second cancel() ran nothing more and that the stopped callback did not add its 100.
  for (auto deadline = Clock::now() + 30s; runs.load() == 0 && Clock::now() < deadline;) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(runs.load(), 1);
  EXPECT_FALSE(stop_never());
}

TEST(Context, TimersComeAndGoWhileTheServiceWaits) {
  // The earliest timer is dropped while the timer thread waits on it.
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 2000; ++i) {
        // Timeouts run from 50 to 249 microseconds and every third pass waits at most 100, so some
        // timers expire while others are dropped still pending.
        auto [ctx, cancel] = WithTimeout(Background(), std::chrono::microseconds(50 + i % 200));
        if (i % 3 == 0) ctx.WaitFor(100us);
      }
    });
  // Clearing the vector joins the threads, so the last timeout is tried only after all 8000
  // contexts have come and gone.
  threads.clear();
  auto [ctx, cancel] = WithTimeout(Background(), 20ms);
  EXPECT_TRUE(ctx.WaitFor(60s));
}

TEST(Context, CancelFromAnotherThreadWakesWaiter) {
  auto [ctx, cancel] = WithCancel(Background());
  std::jthread t([c = cancel] { c(); });
  EXPECT_TRUE(ctx.WaitFor(60s));
  EXPECT_FALSE(SleepFor(ctx, 1h).ok());
}

}  // namespace
}  // namespace zivudez::base
