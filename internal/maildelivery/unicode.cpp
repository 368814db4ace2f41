#include "internal/maildelivery/unicode.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "platform/base/strings.h"

namespace zivudez::maildelivery {

namespace {

// ICU takes 32-bit lengths; longer text is never a domain.
bool Convertible(std::string_view s) { return s.size() < (1u << 30) && base::ValidUTF8(s); }

icu::UnicodeString FromUTF8(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

}  // namespace

std::string LowerUnicode(std::string_view text) {
  if (!Convertible(text)) return std::string(text);
  icu::UnicodeString s = FromUTF8(text);
  s.toLower(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

bool EqualFoldUnicode(std::string_view a, std::string_view b) {
  if (a == b) return true;
  if (!Convertible(a) || !Convertible(b)) return false;
  return FromUTF8(a).caseCompare(FromUTF8(b), U_FOLD_CASE_DEFAULT) == 0;
}

}  // namespace zivudez::maildelivery
