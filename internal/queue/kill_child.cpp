// Test helper: submits jobs to the job store in `data_dir` (on PostgreSQL
// when a DSN is given) for one printer, forever, and after each accepted
// job writes "<job id> <size>\n" to standard output. The kill test ends it
// with SIGKILL. A submission that fails ends it: its error goes to standard
// output as "failed <text>", then that of one more submission as "then
// <text>" (or the job as above), and a stop of the store as "stopped
// <cause>" to standard error.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/queue/store.h"

int main(int argc, char** argv) {
  using namespace zivudez;
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s data_dir printer_id [dsn]\n", argv[0]);
    return 2;
  }
  auto store = queue::OpenDatabase(argv[1], argc == 4 ? argv[3] : "");
  if (!store) {
    std::fprintf(stderr, "open: %s\n", store.error().message().c_str());
    return 1;
  }
  (*store)->db().OnStop(
      [](const base::Error& cause) { std::fprintf(stderr, "stopped %s\n", cause.message().c_str()); });
  std::string line;
  bool failed = false;
  for (int64_t i = 1;; ++i) {
    const int64_t size = 1 + (i * 7919) % (256 * 1024);
    auto left = std::make_shared<int64_t>(size);
    queue::Reader body = [left, i](void* buf, size_t n) -> base::Result<size_t> {
      size_t take = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), *left));
      for (size_t k = 0; k < take; ++k) static_cast<char*>(buf)[k] = static_cast<char>('a' + (i + k) % 26);
      *left -= static_cast<int64_t>(take);
      return take;
    };
    auto job = (*store)->SubmitOptions(base::Background(), argv[2], "kill@corp.example", "loop", "application/pdf",
                                       body, {});
    if (failed) {
      line = "then " + (job ? job->id + " " + std::to_string(job->size) : job.error().message()) + "\n";
      return ::write(1, line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 1 : 2;
    }
    if (!job) {
      failed = true;
      line = "failed " + job.error().message() + "\n";
    } else {
      line = job->id + " " + std::to_string(job->size) + "\n";
    }
    if (::write(1, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
  }
}
