// The qpdf half of the test fixtures, built as C++17 like overlay.cpp (see
// there) and keeping to the standard library in its interface.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace zivudez::watermark::testing {

// Changes applied by RewritePDF, page by page (missing entries change
// nothing on that page).
struct Rewrite {
  std::vector<int> rotate;                    // /Rotate
  std::vector<std::array<double, 4>> crop;    // /CropBox; an empty box leaves it out
  bool encrypt = false;  // AES-256 with an empty user password, no extraction or change allowed
  // Appended to every page's content: a page that leaves its graphics state
  // changed ("0.3 0 0 0.3 0 0 cm" without a closing Q).
  std::string append_content;
  // Covers every page with one annotation of this subtype ("/Square",
  // "/Stamp", or "/Widget" for a text field of the document's form) that
  // prints and whose appearance is an opaque blue fill; empty adds none.
  // A widget's form asks the reader to make field appearances.
  std::string cover;
};

namespace qpdf_fixtures {

// These return the empty string, or the failure's text.
std::string RewritePDF(const std::string& input, const std::string& output, const Rewrite& rewrite);
std::string WriteLargePDF(const std::string& path, int pages, size_t image_bytes);

}  // namespace qpdf_fixtures
}  // namespace zivudez::watermark::testing
