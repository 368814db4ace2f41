// zivudezctl: one REST call of the daemon per run, as the built-in
// administrator, its JSON answer re-indented on standard output.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zivudez::ctl {

// Reads one environment variable; nullopt when unset.
using Getenv = std::function<std::optional<std::string>(const std::string& name)>;

// One run: `args` without the program name. Returns the exit status: 0 on
// success (and after -version or -h), 1 on a failed run, 2 when the
// options are refused.
int Run(const std::vector<std::string>& args, const Getenv& getenv, std::FILE* out, std::FILE* err);

}  // namespace zivudez::ctl
