// The job address check on any Location a scanner may answer: what it
// accepts lies on the scanner's own origin, under its ScanJobs, with no
// query, fragment, user or dot segment, and reads back as the same URL.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/scanning/scanning.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const zivudez::net::URL scanner = *zivudez::net::ParseURL("http://192.0.2.7:8080/dev/eSCL");
  std::string_view location(reinterpret_cast<const char*>(data), size);
  auto job = zivudez::scanning::jobAddress(scanner, location);
  if (!job) return 0;
  const std::string_view prefix = "/dev/eSCL/ScanJobs/";
  if (job->host != scanner.host || job->user || !job->raw_query.empty() || !job->fragment.empty()) std::abort();
  if (job->path.size() <= prefix.size() || job->path.compare(0, prefix.size(), prefix) != 0) std::abort();
  if (job->path.back() == '/' || job->path.find("/../") != std::string::npos ||
      job->path.find("/./") != std::string::npos || job->path.find("//") != std::string::npos)
    std::abort();
  auto again = zivudez::net::ParseURL(job->String());
  if (!again || again->path != job->path || again->host != job->host) std::abort();
  return 0;
}
