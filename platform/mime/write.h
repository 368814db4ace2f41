// Writing mail: the bare-address test, header encoding, base64 bodies and
// the message date. Everything here produces text for the wire; nothing
// reads a message.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/timefmt.h"

namespace zivudez::mime {

// True when `text` is one bare address and nothing else: a dot-atom local
// part, "@", and a dot-atom domain or a domain literal, UTF-8 allowed in the
// atoms. Display names, angle brackets, comments, quoted local parts, white
// space anywhere and CR, LF or NUL fail. Letter case is not judged.
bool IsBareAddress(std::string_view text);

// The Subject header line with its CRLF. Printable ASCII and tabs are
// written as they are; anything else as RFC 2047 encoded words
// ("=?UTF-8?q?...?="), each at most 75 characters, never dividing a
// character, separated by a space. A line that would pass 998 octets is
// written as encoded words folded with CRLF and a space.
std::string SubjectField(std::string_view subject);

// RFC 2047 Q-encoded words for `text`, each at most 75 characters and
// never dividing a UTF-8 sequence; empty text gives none.
std::string QEncodeWords(std::string_view text, std::string_view separator = " ");

// Standard base64 with padding in lines of 76 characters, each followed by
// CRLF; empty input gives "".
std::string Base64Lines(std::string_view bytes);

// "Tue, 15 Dec 2026 06:09:40 +0000": the RFC 5322 date in UTC, with English
// names whatever the locale.
std::string FormatDate(base::SysTime t);

}  // namespace zivudez::mime
