// Decodes arbitrary bytes as an IPP message, from a buffer and from a stream
// that hands them out in uneven pieces. Both must agree, neither may read
// past the message or the cap, and whatever decodes must encode and decode
// again to the same message.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/ipp/ipp.h"

using zivudez::ipp::Decode;
using zivudez::ipp::DecodeStream;
using zivudez::ipp::Encode;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // A small cap, so inputs also reach the size limit.
  const size_t cap = size > 0 && data[0] % 4 == 0 ? size / 2 : zivudez::ipp::kMaxMessageBytes;

  size_t used = 0;
  auto from_buffer = Decode(input, cap, &used);

  size_t pos = 0;
  size_t step = 0;
  auto from_stream = DecodeStream(
      [&](void* buf, size_t n) -> zivudez::base::Result<size_t> {
        n = std::min({n, input.size() - pos, size_t{1} + (step++ * 7) % 13});
        std::memcpy(buf, input.data() + pos, n);
        pos += n;
        return n;
      },
      cap);

  if (static_cast<bool>(from_buffer) != static_cast<bool>(from_stream)) std::abort();
  if (pos > cap) std::abort();
  if (!from_buffer) return 0;
  if (used > cap || used != pos || !(*from_buffer == *from_stream)) std::abort();

  auto encoded = Encode(*from_buffer);
  if (!encoded) std::abort();
  auto again = Decode(*encoded);
  if (!again || !(*again == *from_buffer)) std::abort();
  return 0;
}
