/*
 * Runs a pass, then waits for the next tick on a fixed grid, until the context ends.
 */
#include "platform/base/loop.h"

namespace zivudez::base {

void RunEvery(const Context& ctx, Duration period, const std::function<void()>& pass) {
  TimePoint next = Clock::now() + period;
  while (!ctx.Done()) {
    pass();
    const TimePoint now = Clock::now();
    // With period 40, a pass ending at 140 moves next from 40 to 160 and runs again at once.
    if (now >= next) {
      while (next <= now) next += period;
      continue;
    }
    if (ctx.WaitUntil(next)) return;
    next += period;
  }
}

}  // namespace zivudez::base
