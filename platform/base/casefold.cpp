/*
 * Lowers, folds and compares UTF-8 text through ICU and looks for control and format characters.
 * Conversions go through ICU's UTF-16 strings and back. Equality compares folded copies without
 * normalizing them, so a precomposed letter and its decomposed form stay different.
 */
#include "platform/base/casefold.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "platform/base/strings.h"

namespace zivudez::base {

std::string LowerUnicode(std::string_view utf8) {
  // ICU takes 32-bit lengths.
  if (utf8.size() >= (1u << 30) || !ValidUTF8(utf8)) return std::string(utf8);
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  s.toLower(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

std::string FoldCase(std::string_view utf8) {
  if (!ValidUTF8(utf8)) return std::string(utf8);
  bool ascii = true;
  for (unsigned char c : utf8) ascii = ascii && c < 0x80;
  // For ASCII, folding is plain lowercasing, so ICU is not needed.
  if (ascii) return ToLower(utf8);
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  text.foldCase(U_FOLD_CASE_DEFAULT);
  std::string out;
  text.toUTF8String(out);
  return out;
}

bool UnicodeEqualFold(std::string_view a, std::string_view b) {
  if (a == b) return true;
  if (!ValidUTF8(a) || !ValidUTF8(b)) return false;
  return FoldCase(a) == FoldCase(b);
}

bool HasControlOrFormatCharacter(std::string_view utf8) {
  for (size_t i = 0; i < utf8.size();) {
    // DecodeRune moves i forward; the loop has no step of its own.
    const int32_t c = DecodeRune(utf8, i);
    if (c < 0) continue;
    // These two have general categories of their own, which the test below would miss.
    if (c == 0x2028 || c == 0x2029) return true;
    const int8_t type = u_charType(c);
    if (type == U_CONTROL_CHAR || type == U_FORMAT_CHAR) return true;
  }
  return false;
}

}  // namespace zivudez::base
