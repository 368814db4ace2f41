// Small text helpers shared by every component.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zivudez::base {

// The value as a double-quoted string with backslash escapes (the %q of the
// system's message formats): \" \\ \n \r \t, other control bytes and
// invalid UTF-8 as \xNN, valid non-ASCII kept.
std::string Quote(std::string_view s);

// Lower-case hex of the bytes.
std::string HexEncode(std::string_view bytes);
// Decodes hex (either case); false on odd length or a non-hex digit.
bool HexDecode(std::string_view hex, std::string* out);

std::string ToLower(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);  // ASCII case-insensitive
std::string_view TrimSpace(std::string_view s);          // ASCII white space
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
std::vector<std::string> Split(std::string_view s, char sep);
// Standard base64 with padding. Decoding is strict: whole quads, padding
// only at the end and, unless `allow_stray_bits`, no bits set after the
// last byte; false otherwise.
std::string Base64Encode(std::string_view bytes);
bool Base64Decode(std::string_view text, std::string* out, bool allow_stray_bits = false);
// The URL-safe alphabet ('-' and '_') without padding; decoding refuses
// padding and characters of the standard alphabet.
std::string Base64URLEncode(std::string_view bytes);
bool Base64URLDecode(std::string_view text, std::string* out);

// Removes Unicode white space at both ends: ASCII white space, U+0085,
// U+00A0, U+1680, U+2000–U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
std::string_view TrimUnicodeSpace(std::string_view s);

// The five HTML-special characters & < > " ' as entities.
std::string HTMLEscape(std::string_view s);

// True when `s` holds a CR, an LF or a NUL: what a header, a protocol
// argument or a one-line name must not.
bool HasLineBreakOrNul(std::string_view s);
// True when `s` holds a C0 control character (0x00 to 0x1F, so also CR, LF,
// TAB and ESC) or DEL: what a name or label that people give, a header
// value or a URL must not.
bool HasControlCharacter(std::string_view s);

// True when the bytes are well-formed UTF-8.
bool ValidUTF8(std::string_view s);

// The code point of the UTF-8 sequence at s[i] (i < s.size()), with i moved
// past it. A byte that does not start a well-formed sequence (overlong, a
// surrogate, above U+10FFFF, cut short) gives -1 and i moves past that
// byte alone.
int32_t DecodeRune(std::string_view s, size_t& i);

}  // namespace zivudez::base
