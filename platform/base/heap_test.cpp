#include "platform/base/heap.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <barrier>
#include <thread>
#include <vector>

namespace zivudez::base {
namespace {

// The first trims of a process, begun at once on many threads, as the
// daemon's servers and stores do after their first closes. Each child
// process is a fresh first time; under a sanitizer's allocator, one in five
// of them crashed when the trims could overlap.
TEST(Heap, FirstTrimsBegunAtOnceOnManyThreads) {
  constexpr int kProcesses = 40, kThreads = 16;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::barrier start(kThreads);
      {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) threads.emplace_back([&] {
          start.arrive_and_wait();
          TrimHeap();
        });
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  int crashed = 0;
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++crashed;
  }
  EXPECT_EQ(crashed, 0) << "of " << kProcesses;
}

}  // namespace
}  // namespace zivudez::base
