#include "internal/buildinfo/buildinfo.h"

#include <fmt/format.h>

#ifndef ZIVUDEZ_VERSION
#define ZIVUDEZ_VERSION "dev"
#endif
#ifndef ZIVUDEZ_COMMIT
#define ZIVUDEZ_COMMIT "unknown"
#endif
#ifndef ZIVUDEZ_BUILD_DATE
#define ZIVUDEZ_BUILD_DATE "unknown"
#endif

namespace zivudez::buildinfo {

const char* const kVersion = ZIVUDEZ_VERSION;
const char* const kCommit = ZIVUDEZ_COMMIT;
const char* const kDate = ZIVUDEZ_BUILD_DATE;

std::string Text() { return fmt::format("Zivudez {} ({}, {})", kVersion, kCommit, kDate); }

}  // namespace zivudez::buildinfo
