// The one rule for a test that cannot run on this machine: under CI
// (CI=true) it fails with its reason, so that a green run there means every
// test ran; elsewhere it is skipped with that reason. Each condition names
// only what it checks: a program missing, root missing, a peer that could
// not start (with the peer's own account of why).
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace zivudez::peers {

// True when tests run under CI (CI=true).
bool InCI();

// The path of the program `name`: the first on PATH, else in /usr/sbin or
// /sbin, which an ordinary user's PATH leaves out; "" when it is in none of
// them. A name with a slash is checked as it is.
std::string FindProgram(const std::string& name);

// True when the tests run as root.
bool IsRoot();

}  // namespace zivudez::peers

// In a GoogleTest body (or SetUp): ends the test, failed under CI and
// skipped elsewhere, with `why`.
#define ZV_CANNOT_RUN(why)                                     \
  do {                                                         \
    const std::string zivudez_cannot_run_why_ = (why);         \
    if (::zivudez::peers::InCI()) FAIL() << zivudez_cannot_run_why_; \
    GTEST_SKIP() << zivudez_cannot_run_why_;                   \
  } while (0)

// Ends the test by the rule above when `program` is nowhere to be found.
#define ZV_REQUIRE_PROGRAM(program)                                                       \
  do {                                                                                    \
    if (::zivudez::peers::FindProgram(program).empty())                                   \
      ZV_CANNOT_RUN(std::string(program) + " is not installed");                          \
  } while (0)

// Ends the test by the rule above when it does not run as root; `what` is
// what needs it ("a network namespace"), the reason "<what> needs root".
#define ZV_REQUIRE_ROOT(what)                                                             \
  do {                                                                                    \
    if (!::zivudez::peers::IsRoot()) ZV_CANNOT_RUN(std::string(what) + " needs root");    \
  } while (0)
