// The loop every background service runs its passes in.
#pragma once

#include <functional>

#include "platform/base/context.h"

namespace zivudez::base {

// `pass` at once, then once a `period` until the context ends. A pass that
// outlasts its period is followed at once by the next, the ticks it overran
// are dropped, and the ticks keep the phase of the start.
void RunEvery(const Context& ctx, Duration period, const std::function<void()>& pass);

}  // namespace zivudez::base
