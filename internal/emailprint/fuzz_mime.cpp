// Hostile mail for the intake's two readers of outside bytes: the
// attachment extraction of a message body (at most 30 MiB, as the intake
// reads it) and the bare-address check of the sender header. The first
// byte chooses the reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/emailprint/emailprint.h"
#include "platform/mime/write.h"

using zivudez::emailprint::kMaxAttachments;
using zivudez::emailprint::kMaxDecodedTotal;
using zivudez::emailprint::kMaxMessage;
using zivudez::emailprint::kMaxName;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > kMaxMessage + 1) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    (void)zivudez::mime::IsBareAddress(input);
    return 0;
  }
  auto found = zivudez::emailprint::Parse(input);
  if (found) {
    size_t total = 0;
    for (const auto& a : *found) {
      if (a.Data.empty() || a.Name.empty() || a.Name.size() > kMaxName) __builtin_trap();
      total += a.Data.size();
    }
    if (found->empty() || found->size() > kMaxAttachments || total > kMaxDecodedTotal) __builtin_trap();
  }
  return 0;
}
