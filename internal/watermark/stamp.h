// The stamping engine: draws a text once into a one-page PDF and places that
// page as a form over every page of a document. Runs only in the worker
// process; callers hold the process-wide stamping lock.
#pragma once

#include <string>

#include "platform/base/result.h"

namespace zivudez::watermark {

struct StampSettings {
  std::string text;       // UTF-8; line feeds separate lines
  double font_size = 32;  // points of the page's user space, not scaled to the page
  double angle = 45;      // degrees, counter-clockwise as the page is displayed
  double opacity = 0.15;  // fill and stroke alpha, written with three decimals
};

// The stamp alone: a one-page PDF whose page is the text's box, the text in
// Roboto Regular (embedded subset with a Unicode map), filled grey 0.45.
base::Result<std::string> RenderStamp(const StampSettings& settings);

// Writes `input` with the stamp over every page to `output` (an existing file
// that is overwritten). Any failure of the PDF libraries is an error whose
// text names the cause; the caller decides what the user sees.
base::Status StampFile(const std::string& input, const std::string& output, const StampSettings& settings);

}  // namespace zivudez::watermark
