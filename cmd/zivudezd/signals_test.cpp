#include "cmd/zivudezd/signals.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zivudez::daemon {
namespace {

using namespace std::chrono_literals;

// As in the daemon: blocked before any thread exists, so that every thread
// inherits the mask and only the watcher takes the signals.
const bool kBlocked = (BlockSignals(), true);

// A busy wait of a few microseconds: the moments to hit are far shorter
// than any sleep.
void Spin(std::chrono::nanoseconds d) {
  const auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
  }
}

// What wakes the daemon arrives at random moments around its three waits:
// the first signal right after the start, the second during the drain, then
// the pool's end. Both sides line up on a common start before each wait, so
// that a delivery falls, now and then, between the wait's look at the state
// and its sleep; a wake-up lost there leaves the wait to its time limit
// (nothing else comes to wake it). Half the rounds send real signals
// through the watcher, the other half hand them over directly, at a finer
// grain than the kernel's delivery allows.
TEST(Events, NoSignalOrPoolEndIsLostWhateverItsMoment) {
  ASSERT_TRUE(kBlocked);
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> nanos(0, 400);
  const auto limit = [] { return base::Clock::now() + 10s; };
  for (int round = 0; round < 1000; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const bool real = round % 2 == 0;
    Events events;
    std::atomic<int> taken{0};
    // Counted before it is handed on: the wait it wakes may be checked
    // before this thread runs again.
    SignalWatcher watcher([&](int sig) {
      ++taken;
      events.PutSignal(sig);
    });
    ASSERT_TRUE(watcher.status()) << watcher.status().error().message();
    auto send = [&](int sig) {
      if (real) {
        ::kill(::getpid(), sig);
      } else {
        ++taken;
        events.PutSignal(sig);
      }
    };
    std::atomic<int> phase{0};
    const std::chrono::nanoseconds delay[3] = {std::chrono::nanoseconds(nanos(rng)),
                                               std::chrono::nanoseconds(nanos(rng)),
                                               std::chrono::nanoseconds(nanos(rng))};
    std::jthread outside([&] {
      for (int p = 1; p <= 3; ++p) {
        while (phase < p) {
          if (phase < 0) return;
        }
        Spin(delay[p - 1]);
        if (p == 1) send(SIGTERM);
        if (p == 2) send(SIGINT);  // another kind, so it cannot merge into a pending SIGTERM
        if (p == 3) events.PoolDone();
      }
    });
    // The state is there once the limit has passed even when the wake-up
    // was lost; only the time tells.
    // A failed assertion leaves the round; the other side must not wait on.
    struct Abandon {
      std::atomic<int>& phase;
      ~Abandon() {
        if (phase < 3) phase = -1;
      }
    } abandon{phase};
    base::Status result;
    phase = 1;
    auto until = limit();
    ASSERT_EQ(events.WaitSignalOrResult(&result, until), Events::Woke::kSignal);
    ASSERT_LT(base::Clock::now(), until) << "the first signal did not wake the wait";
    phase = 2;
    until = limit();
    ASSERT_EQ(events.WaitPoolOrSignal(until), Events::Woke::kSignal);
    ASSERT_LT(base::Clock::now(), until) << "the second signal did not wake the drain";
    phase = 3;
    until = limit();
    ASSERT_TRUE(events.WaitPool(until));
    ASSERT_LT(base::Clock::now(), until) << "the pool's end did not wake the wait";
    outside.join();
    EXPECT_EQ(taken, 2);
    watcher.Stop();
  }
}

// Each signal that stops the daemon reaches the watcher, under its own
// number, and none takes the process down on the way: a terminal's hang-up
// is a stop in order like the others.
TEST(SignalWatcher, TakesEveryStopSignal) {
  ASSERT_TRUE(kBlocked);
  Events events;
  std::mutex mu;
  std::vector<int> taken;
  SignalWatcher watcher([&](int sig) {
    {
      std::lock_guard lock(mu);
      taken.push_back(sig);
    }
    events.PutSignal(sig);
  });
  ASSERT_TRUE(watcher.status()) << watcher.status().error().message();
  base::Status result;
  for (int sig : {SIGHUP, SIGINT, SIGTERM}) {
    SCOPED_TRACE(::strsignal(sig));
    ASSERT_EQ(::kill(::getpid(), sig), 0);
    const auto until = base::Clock::now() + 10s;
    ASSERT_EQ(events.WaitSignalOrResult(&result, until), Events::Woke::kSignal);
    std::lock_guard lock(mu);
    ASSERT_FALSE(taken.empty());
    EXPECT_EQ(taken.back(), sig);
  }
  watcher.Stop();
  EXPECT_EQ(taken.size(), 3u);
}

// Results keep room for three (the two servers and the job store's stop),
// signals for two.
TEST(Events, ResultsAndSignalsKeepTheirRoom) {
  Events events;
  events.PutResult(base::Error::New("first"));
  events.PutResult(base::Error::New("second"));
  events.PutResult(base::Error::New("third"));
  events.PutResult(base::Error::New("dropped"));
  base::Status result;
  for (const char* want : {"first", "second", "third"}) {
    ASSERT_EQ(events.WaitSignalOrResult(&result, base::Clock::now()), Events::Woke::kResult);
    EXPECT_EQ(result.error().message(), want);
  }
  EXPECT_EQ(events.WaitSignalOrResult(&result, base::Clock::now()), Events::Woke::kTimeout);

  for (int sig : {SIGTERM, SIGINT, SIGTERM}) events.PutSignal(sig);
  EXPECT_EQ(events.WaitSignalOrResult(&result, base::Clock::now()), Events::Woke::kSignal);
  EXPECT_EQ(events.WaitPoolOrSignal(base::Clock::now()), Events::Woke::kSignal);
  EXPECT_EQ(events.WaitPoolOrSignal(base::Clock::now()), Events::Woke::kTimeout);
  events.PoolDone();
  EXPECT_EQ(events.WaitPoolOrSignal(base::Clock::now()), Events::Woke::kPoolDone);
  EXPECT_TRUE(events.WaitPool(base::Clock::now()));
}

}  // namespace
}  // namespace zivudez::daemon
