// zivudezctl: the administrator's REST client of zivudezd.
#include <signal.h>

#include <cstdlib>

#include "cmd/zivudezctl/ctl.h"

// Ignores SIGPIPE so that a write to a closed pipe fails instead of killing the process, then
// exits with Run's result.
int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  auto getenv = [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    // An unset variable gives nullopt, a set but empty one an empty string.
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  return zivudez::ctl::Run(args, getenv, stdout, stderr);
}
