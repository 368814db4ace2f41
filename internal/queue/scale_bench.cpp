// Job store benchmark, run by hand (internal/server/bench/store.sh runs it):
//   queue_scale_bench data_dir [dsn_file [user [job_id]]]
// Opens the store of a stopped daemon and prints the median time, in
// milliseconds, of the reads a request or a claim makes: the 200 newest
// jobs, one user's 200 newest, the counts by state that go with either
// list, one job's history and an idle claim.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "internal/database/database.h"
#include "internal/queue/store.h"

namespace {

using namespace zivudez;

double MedianMs(int runs, const std::function<bool()>& op) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    if (!op()) return -1;
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s data_dir [dsn_file [user [job_id]]]\n", argv[0]);
    return 2;
  }
  auto dsn = database::ReadDSN(argc > 2 ? argv[2] : "");
  if (!dsn) {
    std::fprintf(stderr, "dsn: %s\n", dsn.error().message().c_str());
    return 1;
  }
  auto store = queue::OpenDatabase(argv[1], *dsn);
  if (!store) {
    std::fprintf(stderr, "open: %s\n", store.error().message().c_str());
    return 1;
  }
  const std::string user = argc > 3 ? argv[3] : "user01@corp.example";
  const base::Context ctx = base::Background();
  queue::Store& s = **store;
  std::string job_id = argc > 4 ? argv[4] : "";
  if (job_id.empty()) {
    auto jobs = s.Jobs(ctx);
    if (jobs && !jobs->empty()) job_id = jobs->back().id;
  }
  const int runs = 101;
  double all = MedianMs(runs, [&] { return s.Jobs(ctx).has_value(); });
  double mine = MedianMs(runs, [&] { return s.JobsFor(ctx, user, false).has_value(); });
  // The job list's header: the waiting and failed jobs of all, or of one user.
  double counts = MedianMs(runs, [&] { return s.CountsFor(ctx, "", true).has_value(); });
  double user_counts = MedianMs(runs, [&] { return s.CountsFor(ctx, user, false).has_value(); });
  double history = MedianMs(runs, [&] { return s.Events(ctx, job_id).has_value(); });
  // An idle worker's claim: the bench's queued jobs are all on a paused
  // printer, so it finds none and changes nothing.
  double claim = MedianMs(runs, [&] {
    auto claimed = s.Claim(ctx);
    return !claimed && claimed.error().Is(queue::ErrNotFound);
  });
  std::printf("store_jobs_ms %.3f\nstore_user_jobs_ms %.3f\nstore_counts_ms %.3f\nstore_user_counts_ms %.3f\n"
              "store_history_ms %.3f\nstore_claim_ms %.3f\n",
              all, mine, counts, user_counts, history, claim);
  return 0;
}
