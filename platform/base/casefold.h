// Unicode caseless comparison (ICU's default full case folding), for names
// that directories and mail systems compare without regard to case in any
// script: "Печать" and "ПЕЧАТЬ", "Straße" and "STRASSE".
#pragma once

#include <string>
#include <string_view>

namespace zivudez::base {

// The text in lower case by the root locale's rules (ICU); text that is
// not well-formed UTF-8 comes back unchanged.
std::string LowerUnicode(std::string_view utf8);

// The UTF-8 text with Unicode default full case folding applied. Text that
// is not well-formed UTF-8 comes back unchanged.
std::string FoldCase(std::string_view utf8);

// True when the two texts are equal after folding. Text that is not
// well-formed UTF-8 equals only itself, byte for byte.
bool UnicodeEqualFold(std::string_view a, std::string_view b);

}  // namespace zivudez::base
