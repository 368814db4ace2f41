// Timestamps: UTC, RFC 3339 with up to nine fractional digits, trailing
// zeros (and a bare point) dropped: 2026-12-15T06:09:40.12Z.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace zivudez::base {

using SysTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

SysTime Now();
std::string FormatTime(SysTime t);
// RFC 3339 with any offset ("Z" or ±hh:mm) and 0 to 9 fractional digits.
Result<SysTime> ParseTime(std::string_view text);
// Millisecond precision, always three digits: for log lines.
std::string FormatLogTime(std::chrono::system_clock::time_point t);

}  // namespace zivudez::base
