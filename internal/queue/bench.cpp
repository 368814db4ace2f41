// Job store benchmark, run by hand:
//   queue_bench [directory] [jobs] [threads]
// Submits `jobs` documents of 1 MiB to a fresh SQLite store in `directory`
// (default: the current directory) from `threads` threads at once
// (default 1), then claims and finishes them, and
// prints jobs per second, claims per second and fsyncs per job beside the
// raw fsync rate of the same disk.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/queue/store.h"

namespace {

// Running total for the whole process, atomic because the wrappers below add to it from whichever
// thread syncs. It is never reset: main reads it before and after a phase and subtracts, so the
// syncs of the raw probe and of opening the store stay out of the per-job figures.
std::atomic<long> g_syncs{0};
// By what was synced: documents, the spool's directories, the write-ahead log,
// anything else.
std::atomic<long> g_by_kind[4];

template <class F>
F Next(const char* name) {
  // RTLD_NEXT searches the objects loaded after this one, so it finds the C library's function. A
  // plain call by name would reach the wrapper defined here and recurse without end.
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

void Count(int fd) {
  g_syncs++;
  char link[64], path[512];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  // readlink adds no terminating null, so the length comes from its result. A failed call gives an
  // empty path, which counts as kind 3.
  ssize_t n = ::readlink(link, path, sizeof path - 1);
  std::string p(path, n > 0 ? static_cast<size_t>(n) : 0);
  int kind = 3;
  auto ends_with = [&](std::string_view tail) { return std::string_view(p).ends_with(tail); };
  // The directories must be tested before the documents: "/q/spool/.uploads" also contains
  // "/spool/" and would otherwise count as kind 0, as "/q/spool/a.data" rightly does.
  if (ends_with("/spool") || ends_with("/spool/.uploads")) {
    kind = 1;
  } else if (p.find("/spool/") != std::string::npos) {
    kind = 0;
  } else if (p.size() >= 4 && p.compare(p.size() - 4, 4, "-wal") == 0) {
    kind = 2;
  }
  g_by_kind[kind]++;
}

}  // namespace

// Every fsync and fdatasync of the process, SQLite's included, is counted.
extern "C" int fsync(int fd) {
  // Looked up at the first call only; the initialisation of a local static is thread-safe.
  static auto real = Next<int (*)(int)>("fsync");
  Count(fd);
  return real(fd);
}
extern "C" int fdatasync(int fd) {
  static auto real = Next<int (*)(int)>("fdatasync");
  Count(fd);
  return real(fd);
}

namespace {

using namespace zivudez;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double RawFsyncRate(const std::string& dir, int n) {
  const std::string path = dir + "/fsync-probe";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  char block[4096];
  std::memset(block, 'f', sizeof block);
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    // Each block goes past the last, so the file grows with every write (i = 3 starts at byte
    // 12288) and each fsync has new data and a new size to store.
    if (::pwrite(fd, block, sizeof block, static_cast<off_t>(i) * 4096) != 4096) break;
    ::fsync(fd);
  }
  double s = Seconds(Clock::now() - start);
  ::close(fd);
  ::unlink(path.c_str());
  return n / s;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string parent = argc > 1 ? argv[1] : ".";
  const int jobs = argc > 2 ? std::atoi(argv[2]) : 200;
  const std::string dir = parent + "/queue-bench-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);

  // Measured inside the store's own directory, and before the store is open, so that both use the
  // same file system and do not compete.
  const double raw = RawFsyncRate(dir, 200);
  auto store = queue::OpenDatabase(dir + "/data", "");
  if (!store) {
    std::fprintf(stderr, "open: %s\n", store.error().message().c_str());
    return 1;
  }
  queue::Printer p;
  p.name = "bench";
  p.uri = "socket://127.0.0.1:9100";
  p.formats = {"application/pdf"};
  auto printer = (*store)->AddPrinter(base::Background(), p);
  if (!printer) return 1;

  const int threads = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;
  const std::string document(1 << 20, 'd');
  long syncs_before = g_syncs.load();
  long kinds_before[4];
  for (int k = 0; k < 4; ++k) kinds_before[k] = g_by_kind[k].load();
  std::atomic<int> next{0};
  std::atomic<bool> failed{false};
  auto start = Clock::now();
  {
    // Leaving this block joins the threads, so the failure flag, the clock and the counters are
    // read only after the last submission.
    std::vector<std::jthread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&] {
        // Each index is handed out once: with 200 jobs, 0 to 199 are submitted and a thread that
        // draws 200 or more stops, whatever the number of threads.
        while (next.fetch_add(1) < jobs) {
          auto job = (*store)->SubmitOptions(base::Background(), printer->id, "bench", "bench", "application/pdf",
                                             queue::StringReader(document), {});
          if (!job) {
            std::fprintf(stderr, "submit: %s\n", job.error().message().c_str());
            failed = true;
            return;
          }
        }
      });
    }
  }
  if (failed) return 1;
  const double submit_s = Seconds(Clock::now() - start);
  const double syncs_per_job = static_cast<double>(g_syncs.load() - syncs_before) / jobs;
  double per_kind[4];
  for (int k = 0; k < 4; ++k) per_kind[k] = static_cast<double>(g_by_kind[k].load() - kinds_before[k]) / jobs;

  Clock::duration claiming{};
  syncs_before = g_syncs.load();
  start = Clock::now();
  // Claim passes over a printer that has a job in processing, and all jobs here share one printer,
  // so each must be finished before the next can be claimed.
  for (int i = 0; i < jobs; ++i) {
    auto t0 = Clock::now();
    auto job = (*store)->Claim(base::Background());
    claiming += Clock::now() - t0;
    if (!job) {
      std::fprintf(stderr, "claim: %s\n", job.error().message().c_str());
      return 1;
    }
    // A result of "queued" would instead put the job back with a wait.
    if (!(*store)->Finish(base::Background(), job->id, {"submitted", "bench", ""})) return 1;
  }
  const double cycle_s = Seconds(Clock::now() - start);
  const double syncs_per_cycle = static_cast<double>(g_syncs.load() - syncs_before) / jobs;
  (void)(*store)->Close();
  std::filesystem::remove_all(dir);

  std::printf("raw fsync rate (4 KiB write + fsync): %.0f/s\n", raw);
  std::printf("submit, 1 MiB documents, %d threads: %.1f jobs/s (%d jobs, %.2f fsyncs per job)\n", threads,
              jobs / submit_s, jobs, syncs_per_job);
  std::printf("  per job: %.2f document, %.2f spool directories, %.2f log, %.2f other\n", per_kind[0], per_kind[1],
              per_kind[2], per_kind[3]);
  std::printf("claim: %.1f claims/s; claim + finish: %.1f jobs/s (%.2f fsyncs per job)\n",
              jobs / Seconds(claiming), jobs / cycle_s, syncs_per_cycle);
  return 0;
}
