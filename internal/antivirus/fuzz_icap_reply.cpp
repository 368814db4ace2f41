// The ICAP answer reader on arbitrary bytes, delivered in pieces whose size
// the first byte picks. It must never read past its 16 KiB cap, and it may
// call an answer clean only when a 204 status line was sent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/antivirus/fuzz_bytes_stream.h"
#include "internal/antivirus/replies.h"

namespace {

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

// A line "ICAP/1.0 <digits> ..." whose code is 204 in any number of
// digits ("0204" too) among the first `size` bytes.
bool HasStatus204(std::string_view in) {
  for (size_t start = 0; start < in.size();) {
    size_t end = in.find('\n', start);
    if (end == std::string_view::npos) break;  // an unterminated line is never read as one
    std::string_view line = in.substr(start, end - start);
    start = end + 1;
    size_t i = 0;
    while (i < line.size() && Blank(line[i])) ++i;
    if (line.substr(i, 8) != "ICAP/1.0") continue;
    i += 8;
    if (i >= line.size() || !Blank(line[i])) continue;
    while (i < line.size() && Blank(line[i])) ++i;
    uint64_t code = 0;
    size_t digits = 0;
    for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i, ++digits) {
      code = code * 10 + static_cast<uint64_t>(line[i] - '0');
      if (code > 1000) break;
    }
    if (digits > 0 && code == 204) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  zivudez::antivirus::BytesStream stream(in, size_t{data[0]} + 1);
  const zivudez::base::Status verdict = zivudez::antivirus::ReadICAPVerdict(stream);
  if (stream.consumed() > zivudez::antivirus::kICAPReplyCap) std::abort();
  if (verdict && !HasStatus204(in.substr(0, stream.consumed()))) std::abort();
  return 0;
}
