// Reads arbitrary bytes as a PPD: catalogue parsing and capabilities.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/drivers/capabilities.h"
#include "internal/drivers/catalog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view ppd(reinterpret_cast<const char*>(data), size);
  (void)zivudez::drivers::Parse(ppd);
  auto caps = zivudez::drivers::CapabilitiesFor(ppd);
  if (caps) {
    // Each advertised choice is fed back alone, with the other options empty, so option building
    // runs on keys taken from the input itself. Results are dropped: the target only looks for
    // crashes and sanitizer reports.
    for (const auto& m : caps->media) (void)caps->CUPSOptions({false, m.key, "", ""});
    for (const auto& s : caps->sides) (void)caps->CUPSOptions({false, "", s, ""});
    for (const auto& c : caps->color) (void)caps->CUPSOptions({true, "", "", c});
  }
  return 0;
}
