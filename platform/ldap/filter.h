// Search filters: the string form (RFC 4515) and its BER encoding.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace zivudez::ldap {

// The value escaped for use inside a filter: NUL, "(", ")", "*", "\" and
// every byte outside ASCII become "\XX" (lower-case hex), so no value can
// change the structure of the filter it is put into.
std::string EscapeFilter(std::string_view value);

// The BER encoding of a filter in string form: and, or, not, equality,
// substrings, presence, >=, <=, ~= and extensible matches
// ("attr:dn:1.2.3:=value", ":1.2.3:=value"). Nesting is limited to 32
// levels. Errors read "ldap: filter: <reason>".
base::Result<std::string> CompileFilter(std::string_view filter);

}  // namespace zivudez::ldap
