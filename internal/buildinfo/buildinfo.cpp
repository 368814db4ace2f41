#include "internal/buildinfo/buildinfo.h"

#include <fmt/format.h>

// ZIVUDEZ_COMMIT and ZIVUDEZ_BUILD_DATE, written when the build is configured.
#include "internal/buildinfo/stamp.h"

#ifndef ZIVUDEZ_VERSION
#define ZIVUDEZ_VERSION "dev"
#endif

namespace zivudez::buildinfo {

const char* const kVersion = ZIVUDEZ_VERSION;
const char* const kCommit = ZIVUDEZ_COMMIT;
const char* const kDate = ZIVUDEZ_BUILD_DATE;

std::string Text() { return fmt::format("Zivudez {} ({}, {})", kVersion, kCommit, kDate); }

}  // namespace zivudez::buildinfo
