#include "platform/base/heap.h"

#include <malloc.h>

#include <mutex>

namespace zivudez::base {

void TrimHeap() {
  // glibc sets up its heap on first use, marking it set up before it is.
  // Normally the first use is an allocation made long before any thread;
  // where another allocator serves the process (a sanitizer's), it is the
  // first trim, and a second trim begun meanwhile walks bins not yet made.
  // Concurrent trims gain nothing anyway: the second finds nothing left.
  static std::mutex mu;
  std::lock_guard lock(mu);
  ::malloc_trim(0);
}

}  // namespace zivudez::base
