// A file served with the Range and If-Modified-Since headers a client
// chose: the answer's body is always the span its status and
// Content-Range name.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/http/httptest.h"
#include "platform/http/servefile.h"

namespace http = zivudez::http;

namespace {

const std::string kContent = "0123456789abcdefghijklmnopqrstuvwxyz";

// The served file, removed when the process ends.
struct TempFile {
  std::string path;
  TempFile() {
    char tmpl[] = "/tmp/zivudez-fuzz-serve-XXXXXX";
    int fd = ::mkstemp(tmpl);
    (void)!::write(fd, kContent.data(), kContent.size());
    ::close(fd);
    // mkstemp fills in the X's of tmpl in place, so the name is copied only after the call.
    path = tmpl;
  }
  ~TempFile() { ::unlink(path.c_str()); }
};

// The file is created on the first call and reused for every input, so its content and path stay
// the same throughout the run.
const std::string& FilePath() {
  static const TempFile file;
  return file.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  // Text before the first line feed is the Range value and the rest is If-Modified-Since. Without
  // a line feed the whole input is the Range and the second header stays unset.
  size_t split = input.find('\n');
  auto req = http::Request::New("GET", "/file");
  if (!req) __builtin_trap();
  req->header.Set("Range", input.substr(0, split));
  if (split != std::string::npos) req->header.Set("If-Modified-Since", input.substr(split + 1));
  http::ResponseRecorder w;
  http::ServeFile(*req, w, FilePath());
  if (w.status() == 200 && w.body() != kContent) __builtin_trap();
  if (w.status() == 206) {
    std::string range = w.sent_header().Get("Content-Range");
    unsigned long first = 0, last = 0, total = 0;
    if (std::sscanf(range.c_str(), "bytes %lu-%lu/%lu", &first, &last, &total) != 3) __builtin_trap();
    // Both ends are inclusive: "bytes 0-9/36" must come with the ten bytes "0123456789". These
    // bounds also keep the substr below within kContent.
    if (total != kContent.size() || first > last || last >= total) __builtin_trap();
    if (w.body() != kContent.substr(first, last - first + 1)) __builtin_trap();
  }
  // No header value may lead to another status, since the file exists and the method is GET.
  if (w.status() != 200 && w.status() != 206 && w.status() != 304 && w.status() != 416) __builtin_trap();
  return 0;
}
