// Fixtures for the watermark tests: PDFs made at test time with cairo and
// qpdf, and the poppler tools that inspect the stamped result.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/watermark/testing_qpdf.h"
#include "platform/base/result.h"
#include "tests/support/skip.h"

namespace zivudez::watermark::testing {

struct PageSize {
  double width = 595;  // A4 in points
  double height = 842;
};

// A PDF with one page per entry; each page carries a small black square in
// its lower-left corner and nothing else.
base::Status WritePDF(const std::string& path, const std::vector<PageSize>& pages);

// Copies `input` to `output` with the changes of `rewrite`.
base::Status RewritePDF(const std::string& input, const std::string& output, const Rewrite& rewrite);

// A large PDF: `pages` pages, each showing its own uncompressed grey image
// of `image_bytes` bytes of noise.
base::Status WriteLargePDF(const std::string& path, int pages, size_t image_bytes);

// A rendered page (pdftoppm), 8-bit RGB.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;
  const uint8_t* At(int x, int y) const { return &rgb[(static_cast<size_t>(y) * width + x) * 3]; }
};

// The absolute path of a poppler or qpdf tool, or an error when it is not
// installed.
base::Result<std::string> Tool(const std::string& name);
// Runs a tool with the given arguments; its standard output, or an error
// naming the exit status and standard error.
base::Result<std::string> RunTool(const std::string& name, const std::vector<std::string>& args);

// The first of `names` that is not installed, or "" when all are.
std::string MissingTool(const std::vector<std::string>& names);

// In a GoogleTest body or SetUp: ends the test by the skip rule when one of
// the PDF tools the tests read stamped files with is not installed.
#define ZV_REQUIRE_PDF_TOOLS()                                                                          \
  do {                                                                                                  \
    const std::string zv_missing_ =                                                                     \
        ::zivudez::watermark::testing::MissingTool({"pdftoppm", "pdftotext", "pdffonts", "qpdf"});      \
    if (!zv_missing_.empty()) ZV_CANNOT_RUN(zv_missing_ + " is not installed");                         \
  } while (0)

// The text of page `page` (1-based) as pdftotext -raw gives it, with white
// space removed: a stamp at an angle comes out one glyph per line.
base::Result<std::string> PageText(const std::string& pdf, int page);

// Page `page` (1-based) of `pdf` rendered at `dpi`: its crop box, as
// viewers show it.
base::Result<Image> RenderPage(const std::string& pdf, int page, int dpi);
// Page `page` of `pdf` as Ghostscript prints it (-dPrinted: the annotations
// flagged to print are drawn, after the page's content), at `dpi`.
base::Result<Image> RenderPrinted(const std::string& pdf, int page, int dpi);

}  // namespace zivudez::watermark::testing
