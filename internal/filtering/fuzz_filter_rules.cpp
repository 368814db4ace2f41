// Arbitrary bytes as a PPD's filter rules and as cupsfilter's filter list.
// What either parser accepts stays within its limits: at most 64 rules or
// names, names that may appear in messages and job histories, and a media
// type for the converted document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/filtering/engine.h"

namespace zf = zivudez::filtering;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto rules = zf::FilterRules::Parse(text);
  if (rules) {
    if (rules->rules().size() > 64) std::abort();
    const std::string required = rules->required();
    if (!required.empty() && required.rfind(" (требуется: ", 0) != 0) std::abort();
    const std::string format = rules->outputFormat();
    if (format.find('/') == std::string::npos || format.find_first_of(" \t\r\n;") != std::string::npos) std::abort();
  }

  auto chain = zf::parseChain(text);
  if (chain) {
    if (chain->size() > 64) std::abort();
    for (const auto& name : *chain)
      if (!zf::safeName(name)) std::abort();
  }
  return 0;
}
