// QR codes as PNG images: the text in 8-bit mode at error-correction level
// M, drawn black on white in a square of a given size with a quiet zone of
// at least four modules, as a 1-bit greyscale PNG.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace zivudez::qr {

// Fails when the text does not fit in a QR symbol or the square is too
// small for the symbol and its quiet zone.
base::Result<std::string> EncodePNG(std::string_view text, int pixels = 768);

}  // namespace zivudez::qr
