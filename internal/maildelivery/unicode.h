// Lower-casing of mail domains by Unicode rules (ICU), so domains in any
// script are stored as typed, in lower case. Comparison ignoring case is
// base::UnicodeEqualFold.
#pragma once

#include <string>
#include <string_view>

namespace zivudez::maildelivery {

// The text in lower case by the root locale's rules; text that is not
// UTF-8 comes back as it is.
std::string LowerUnicode(std::string_view text);

}  // namespace zivudez::maildelivery
