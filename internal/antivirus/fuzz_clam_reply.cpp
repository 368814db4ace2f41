// clamd's answer reader on arbitrary bytes, delivered in pieces whose size
// the first byte picks (its top bit says the upload before it was cut). It
// must never read past its 4 KiB cap, and it may call a document clean only
// when the upload was whole and the answer was exactly "stream: OK".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/antivirus/fuzz_bytes_stream.h"
#include "internal/antivirus/replies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool cut = (data[0] & 0x80) != 0;
  zivudez::antivirus::BytesStream stream(in, size_t{data[0] & 0x7fu} + 1);
  const zivudez::base::Error send_error =
      cut ? zivudez::base::Error::New("write: Broken pipe") : zivudez::base::Error();
  const zivudez::base::Status verdict = zivudez::antivirus::ReadClamVerdict(stream, send_error);
  if (stream.consumed() > zivudez::antivirus::kClamReplyCap) std::abort();
  if (verdict) {
    using namespace std::string_view_literals;
    if (cut || in.substr(0, 11) != "stream: OK\0"sv) std::abort();
  }
  return 0;
}
