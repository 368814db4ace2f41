// Attachment extraction speed: reads one message file, parses it `runs`
// times and prints the best rate in MiB/s, the attachments found and the
// process's peak resident memory beside the message and attachment sizes.
//
//   emailprint_bench_parse MESSAGE [runs]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/emailprint/emailprint.h"
#include "platform/base/files.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s MESSAGE [runs]\n", argv[0]);
    return 2;
  }
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  auto message = zivudez::base::ReadFile(argv[1], size_t{64} << 20);
  if (!message) {
    std::fprintf(stderr, "%s\n", message.error().message().c_str());
    return 1;
  }
  double best = 1e9;
  size_t found = 0, decoded = 0;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto got = zivudez::emailprint::Parse(*message);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!got) {
      std::fprintf(stderr, "parse: %s\n", got.error().message().c_str());
      return 1;
    }
    found = got->size();
    decoded = 0;
    for (const auto& a : *got) decoded += a.Data.size();
    if (seconds < best) best = seconds;
  }
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const double mib = 1024.0 * 1024.0;
  std::printf("ours: %.1f MiB/s (best of %d, %.3f s), %zu attachments, message %.1f MiB, attachments %.1f MiB, "
              "peak RSS %.1f MiB\n",
              message->size() / mib / best, runs, best, found, message->size() / mib, decoded / mib,
              usage.ru_maxrss / 1024.0);
  return 0;
}
