// The process's heap.
#pragma once

namespace zivudez::base {

// Gives the allocator's free memory back to the system. Safe to call from
// any thread; trims run one at a time.
void TrimHeap();

}  // namespace zivudez::base
