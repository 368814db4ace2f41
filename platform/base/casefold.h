// Unicode caseless comparison (ICU's default full case folding), for names
// that directories and mail systems compare without regard to case in any
// script: "Печать" and "ПЕЧАТЬ", "Straße" and "STRASSE"; and, on the same
// character data, the characters that no name or label given by people may
// hold.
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

// True when the UTF-8 text holds a character that a name or label given by
// people must not: a C0 or C1 control or DEL, a format character (the
// bidirectional marks and overrides, zero-width spaces and joiners, the
// soft hyphen: what would let one name show as another) or the line and
// paragraph separators. Bytes that are not well-formed UTF-8 are passed
// over here.
bool HasControlOrFormatCharacter(std::string_view utf8);

}  // namespace zivudez::base
