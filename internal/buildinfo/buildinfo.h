// Version, commit and build date, set by the build.
#pragma once

#include <string>

namespace zivudez::buildinfo {

extern const char* const kVersion;
extern const char* const kCommit;
extern const char* const kDate;

// "Zivudez <version> (<commit>, <date>)"
std::string Text();

}  // namespace zivudez::buildinfo
