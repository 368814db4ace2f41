// Reads arbitrary bytes as a Katusha driver package and as a Sindoh
// archive, under the imports' own caps.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/drivers/catalog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)zivudez::drivers::debPPDs(bytes);
  (void)zivudez::drivers::sindohPPDs(bytes);
  return 0;
}
