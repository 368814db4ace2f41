#pragma once

// Where this build's sources and outputs lie, for tests that run the built
// programs or read checked-in data. The paths are defined in a source made
// at configure time rather than on each test's command line, so that no
// test source's compile command names the checkout: a compiler cache then
// serves a fresh clone in any folder.
namespace zivudez::testing {
extern const char kSourceDir[];
extern const char kBinaryDir[];
}  // namespace zivudez::testing

#define ZIVUDEZ_SOURCE_DIR ::zivudez::testing::kSourceDir
#define ZIVUDEZ_BINARY_DIR ::zivudez::testing::kBinaryDir
