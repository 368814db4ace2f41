// Files of the catalogue directory shared by the OpenPrinting and vendor
// imports.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace zivudez::drivers {

inline constexpr std::string_view kKatushaIndex = "vendor-katusha.json";
inline constexpr std::string_view kSindohIndex = "vendor-sindoh.json";

// dir/name.
inline std::string Join(std::string_view dir, std::string_view name) {
  std::string p(dir);
  if (!p.empty() && p.back() != '/') p += '/';
  p.append(name);
  return p;
}

// Stores a PPD as <id>.ppd. The file appears whole or not at all: a job
// reading it during an import sees the old bytes or the new ones. A file
// that already holds these bytes is left alone.
base::Status WritePPD(const std::string& dir, const std::string& id, std::string_view bytes);

}  // namespace zivudez::drivers
