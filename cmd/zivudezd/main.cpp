// zivudezd: the print-management daemon.
#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/zivudezd/daemon.h"
#include "cmd/zivudezd/signals.h"
#include "internal/watermark/watermark.h"
#include "platform/base/log.h"

int main(int argc, char** argv) {
  using namespace zivudez;
  // The lone argument --watermark-worker: stamp one document and exit,
  // without any of the daemon's start-up and without a log line.
  if (argc == 2 && argv[1] == watermark::kWorkerArgument) {
    return watermark::RunWorker(std::cin, std::cout) ? 0 : 1;
  }
  // Before any thread exists: take the token out of the environment and
  // block the stop signals (the signal watcher takes them).
  daemon::Token token = daemon::TakeToken();
  daemon::BlockSignals();
  // The allocator gives each thread that meets contention an arena of its
  // own, up to eight per core: with the handler pool's 64 threads a busy
  // spell leaves dozens of arenas, each kept resident by the few blocks
  // still live in it. No more arenas than the cores the daemon may run on.
  if (cpu_set_t cpus; ::sched_getaffinity(0, sizeof(cpus), &cpus) == 0) {
    ::mallopt(M_ARENA_MAX, std::max(2, CPU_COUNT(&cpus)));
  }
  // Every waiting client holds a descriptor: take all the system allows.
  if (rlimit rl{}; ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }

  std::vector<std::string> args(argv + 1, argv + argc);
  base::Status st = daemon::Run(args, token, "/proc/self/exe");
  if (!st) {
    base::log::Error("zivudezd stopped", {{"error", st.error().message()}});
    return 1;
  }
  return 0;
}
