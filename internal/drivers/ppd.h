// Reading PPD text: lines and "*Key: value" pairs, shared by the catalogue,
// the capabilities and the filter chain.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace zivudez::drivers {

// The longest line a PPD may have.
inline constexpr size_t kMaxPPDLine = size_t{4} << 20;

// The error of a line longer than kMaxPPDLine: "PPD line too long".
extern const base::Error ErrLineTooLong;

// Calls `fn` for each line (ended by LF or by the end of the data; a CR
// before the LF is dropped). A line over kMaxPPDLine stops the reading with
// ErrLineTooLong.
template <class F>
base::Status ForEachLine(std::string_view data, F&& fn) {
  while (!data.empty()) {
    size_t end = data.find('\n');
    std::string_view line = data.substr(0, end);
    data.remove_prefix(end == std::string_view::npos ? data.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxPPDLine) return ErrLineTooLong;
    fn(line);
  }
  return base::Ok();
}

// The value part of a PPD line: white space trimmed from both ends, then
// every leading and trailing double quote removed.
std::string_view TrimValue(std::string_view value);

// The white-space separated fields of a value.
std::vector<std::string_view> SplitFields(std::string_view s);

// Unicode lower case of UTF-8 text (bytes that are not UTF-8 kept).
std::string UnicodeLower(std::string_view s);
// Equality under Unicode simple case folding.
bool UnicodeEqualFold(std::string_view a, std::string_view b);

}  // namespace zivudez::drivers
