// Unicode case rules for mail domains (ICU): lower-casing as typed and
// comparison ignoring case, so Cyrillic domains match in any case.
#pragma once

#include <string>
#include <string_view>

namespace zivudez::maildelivery {

// The text in lower case by the root locale's rules; text that is not
// UTF-8 comes back as it is.
std::string LowerUnicode(std::string_view text);

// Equal after Unicode default case folding; text that is not UTF-8 only
// equals itself byte for byte.
bool EqualFoldUnicode(std::string_view a, std::string_view b);

}  // namespace zivudez::maildelivery
