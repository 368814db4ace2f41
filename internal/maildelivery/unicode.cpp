#include "internal/maildelivery/unicode.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "platform/base/strings.h"

namespace zivudez::maildelivery {

std::string LowerUnicode(std::string_view text) {
  // ICU takes 32-bit lengths; longer text is never a domain.
  if (text.size() >= (1u << 30) || !base::ValidUTF8(text)) return std::string(text);
  icu::UnicodeString s =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  s.toLower(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

}  // namespace zivudez::maildelivery
