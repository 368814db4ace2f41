// Job store benchmark, run by hand:
//   queue_bench [directory] [jobs]
// Submits `jobs` documents of 1 MiB to a fresh SQLite store in `directory`
// (default: the current directory), then claims and finishes them, and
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

#include "internal/queue/store.h"

namespace {

std::atomic<long> g_syncs{0};

template <class F>
F Next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

// Every fsync and fdatasync of the process, SQLite's included, is counted.
extern "C" int fsync(int fd) {
  static auto real = Next<int (*)(int)>("fsync");
  g_syncs++;
  return real(fd);
}
extern "C" int fdatasync(int fd) {
  static auto real = Next<int (*)(int)>("fdatasync");
  g_syncs++;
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

  const std::string document(1 << 20, 'd');
  long syncs_before = g_syncs.load();
  auto start = Clock::now();
  for (int i = 0; i < jobs; ++i) {
    auto job = (*store)->SubmitOptions(base::Background(), printer->id, "bench", "bench", "application/pdf",
                                       queue::StringReader(document), {});
    if (!job) {
      std::fprintf(stderr, "submit: %s\n", job.error().message().c_str());
      return 1;
    }
  }
  const double submit_s = Seconds(Clock::now() - start);
  const double syncs_per_job = static_cast<double>(g_syncs.load() - syncs_before) / jobs;

  Clock::duration claiming{};
  syncs_before = g_syncs.load();
  start = Clock::now();
  for (int i = 0; i < jobs; ++i) {
    auto t0 = Clock::now();
    auto job = (*store)->Claim(base::Background());
    claiming += Clock::now() - t0;
    if (!job) {
      std::fprintf(stderr, "claim: %s\n", job.error().message().c_str());
      return 1;
    }
    if (!(*store)->Finish(base::Background(), job->id, {"submitted", "bench", ""})) return 1;
  }
  const double cycle_s = Seconds(Clock::now() - start);
  const double syncs_per_cycle = static_cast<double>(g_syncs.load() - syncs_before) / jobs;
  (void)(*store)->Close();
  std::filesystem::remove_all(dir);

  std::printf("raw fsync rate (4 KiB write + fsync): %.0f/s\n", raw);
  std::printf("submit, 1 MiB documents: %.1f jobs/s (%d jobs, %.2f fsyncs per job)\n", jobs / submit_s, jobs,
              syncs_per_job);
  std::printf("claim: %.1f claims/s; claim + finish: %.1f jobs/s (%.2f fsyncs per job)\n",
              jobs / Seconds(claiming), jobs / cycle_s, syncs_per_cycle);
  return 0;
}
