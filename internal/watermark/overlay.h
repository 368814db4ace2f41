// The qpdf half of the stamping engine. qpdf's headers do not compile as
// C++20 with clang and libstdc++ (a vector of a type still incomplete meets
// C++20's constexpr destructors), so this part is built as C++17 and keeps
// to the standard library in its interface.
#pragma once

#include <string>

namespace zivudez::watermark {

// Places page 1 of `stamp_pdf` (a PDF in memory) over every page of `input`,
// over its printing annotations and form fields too (made page content
// first), and writes the result to `output`: centred on each page's visible area,
// turned `angle` degrees counter-clockwise as the page is displayed, at
// `opacity`. Returns the empty string, or the failure's text.
std::string OverlayStamp(const std::string& input, const std::string& output, const std::string& stamp_pdf,
                         double angle, double opacity);

}  // namespace zivudez::watermark
