/*
 * Answers a request with one regular file, read from disk in pieces. ServeFile opens the file,
 * checks it through the same descriptor, and then decides in a fixed order: 404, 304, 416, and at
 * last 200 or 206 with the content. Helpers turn the Range and date headers into numbers; a text
 * they cannot use makes the request count as one without that header.
 */
#include "platform/http/servefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include "platform/base/strings.h"

namespace zivudez::http {

namespace {

// Closes the descriptor on whichever return ServeFile takes; a failed open leaves -1, which is
// skipped.
struct FileCloser {
  int fd;
  ~FileCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// The one range of "bytes=a-b", "bytes=a-" or "bytes=-n" within `size`,
// as [first, last]. nullopt: no usable Range header (serve everything);
// a range with first > last: unsatisfiable.
std::optional<std::pair<int64_t, int64_t>> OneRange(std::string_view header, int64_t size) {
  constexpr std::string_view kUnit = "bytes=";
  if (!base::HasPrefix(header, kUnit)) return std::nullopt;
  std::string_view spec = header.substr(kUnit.size());
  if (spec.find(',') != std::string_view::npos) return std::nullopt;  // several ranges: the whole file
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view digits) -> std::optional<int64_t> {
    // Eighteen digits stay below the int64_t limit of about 9.2e18, so the sum cannot overflow.
    if (digits.empty() || digits.size() > 18) return std::nullopt;
    int64_t n = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    return n;
  };
  std::string_view a = spec.substr(0, dash), b = spec.substr(dash + 1);
  // With size 1000, "bytes=-200" gives [800, 999] and "bytes=-5000" the whole file as [0, 999]. A
  // zero suffix or an empty file gives {1, 0}, the pair with first > last that stands for an
  // unsatisfiable range.
  if (a.empty()) {
    std::optional<int64_t> suffix = number(b);
    if (!suffix) return std::nullopt;
    if (*suffix == 0 || size == 0) return std::pair<int64_t, int64_t>{1, 0};
    return std::pair<int64_t, int64_t>{*suffix >= size ? 0 : size - *suffix, size - 1};
  }
  std::optional<int64_t> first = number(a);
  if (!first) return std::nullopt;
  int64_t last = size - 1;
  if (!b.empty()) {
    std::optional<int64_t> end = number(b);
    // "bytes=5-2" counts as no range, not as an unsatisfiable one. An end past the file is cut:
    // with size 1000, "bytes=900-2000" gives [900, 999].
    if (!end || *end < *first) return std::nullopt;
    last = std::min(*end, size - 1);
  }
  // Past this check first <= last holds, since the end was compared with the start before it was
  // cut to the file.
  if (*first >= size) return std::pair<int64_t, int64_t>{1, 0};
  return std::pair<int64_t, int64_t>{*first, last};
}

}  // namespace

std::string ContentTypeByName(std::string_view name) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".deb", "application/vnd.debian.binary-package"},
      {".pdf", "application/pdf"},
      {".ppd", "application/vnd.cups-ppd"},
      {".gz", "application/gzip"},
      {".zip", "application/zip"},
      {".txt", "text/plain; charset=utf-8"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
  };
  for (const auto& [ext, type] : kTypes)
    if (base::HasSuffix(name, ext)) return std::string(type);
  return "application/octet-stream";
}

std::string FormatHTTPDate(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  ::gmtime_r(&t, &tm);
  // Fixed English names, since strftime would take them from the process's locale.
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7], tm.tm_mday,
                kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

int64_t ParseHTTPDate(std::string_view text) {
  std::string s(text);
  struct tm tm {};
  const char* end = ::strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return -1;
  // timegm reads the fields as UTC; mktime would shift them by the local time zone.
  return static_cast<int64_t>(::timegm(&tm));
}

void ServeFile(Request& req, ResponseWriter& w, const std::string& path) {
  FileCloser file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  struct stat st {};
  if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return Error(w, "404 page not found", 404);
  const int64_t size = st.st_size;
  // Whole seconds, as in an HTTP date: with the fraction kept, a file could seem newer than the
  // Last-Modified it was sent with and miss its 304.
  const int64_t modified = st.st_mtim.tv_sec;

  w.header().Set("Last-Modified", FormatHTTPDate(modified));
  w.header().Set("Accept-Ranges", "bytes");
  std::string since = req.header.Get("If-Modified-Since");
  if (!since.empty() && (req.method == "GET" || req.method == "HEAD")) {
    int64_t t = ParseHTTPDate(since);
    if (t >= 0 && modified <= t) return w.WriteHeader(304);
  }
  if (!w.header().Has("Content-Type")) w.header().Set("Content-Type", ContentTypeByName(path));

  int64_t first = 0, last = size - 1;
  int status = 200;
  if (std::optional<std::pair<int64_t, int64_t>> range = OneRange(req.header.Get("Range"), size)) {
    if (range->first > range->second) {
      w.header().Set("Content-Range", "bytes */" + std::to_string(size));
      return Error(w, "invalid range: failed to overlap", 416);
    }
    std::tie(first, last) = *range;
    status = 206;
    w.header().Set("Content-Range",
                   "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size));
  }
  // Both ends count, so 200-299 is 100 bytes. In an empty file last is -1.
  const int64_t length = size == 0 ? 0 : last - first + 1;
  w.header().Set("Content-Length", std::to_string(length));
  w.WriteHeader(status);
  char buf[65536];
  int64_t offset = first;
  // The end is fixed by the length already announced, so a file that grows meanwhile sends no more
  // than that. A short read only moves the offset on by what came.
  while (offset < first + length) {
    size_t want = static_cast<size_t>(std::min<int64_t>(sizeof buf, first + length - offset));
    ssize_t n = ::pread(file.fd, buf, want, offset);
    if (n <= 0) return;  // the file shrank or failed: the connection ends short
    if (!w.Write(std::string_view(buf, static_cast<size_t>(n)))) return;
    offset += n;
  }
}

}  // namespace zivudez::http
