/*
 * Builds PDF fixtures and turns the output of PDF tools into values a test can compare. Drawing is
 * done with cairo, while rewriting is handed to the qpdf_fixtures functions, whose failure texts
 * become errors here. Inspection takes one path: Tool finds the program, RunTool runs it under a
 * deadline and returns its standard output, and the page functions clean or parse that. Files on
 * disk are the only link between steps.
 */
#include "internal/watermark/testing.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <fmt/format.h>

#include <cctype>
#include <cstdlib>

#include "platform/base/context.h"
#include "platform/process/process.h"

namespace zivudez::watermark::testing {

using base::Error;
using base::Result;
using base::Status;

Status WritePDF(const std::string& path, const std::vector<PageSize>& pages) {
  // The surface is created with the size of pages[0], so an empty list has to stop here.
  if (pages.empty()) return Error::New("no pages");
  cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), pages[0].width, pages[0].height);
  cairo_t* cr = cairo_create(surface);
  for (const PageSize& page : pages) {
    cairo_pdf_surface_set_size(surface, page.width, page.height);
    // On a page 842 high the square runs from y 812 to 832, which is 10 to 30 points above the
    // lower edge.
    cairo_set_source_rgb(cr, 0, 0, 0);
    // cairo's y axis runs down: the lower-left corner of the page.
    cairo_rectangle(cr, 10, page.height - 30, 20, 20);
    cairo_fill(cr);
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  // Finishing writes out the rest of the file, so the status is read after it to include write
  // failures, and before the surface is released.
  cairo_surface_finish(surface);
  cairo_status_t status = cairo_surface_status(surface);
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) return Error::New(cairo_status_to_string(status));
  return base::Ok();
}

Status RewritePDF(const std::string& input, const std::string& output, const Rewrite& rewrite) {
  std::string failure = qpdf_fixtures::RewritePDF(input, output, rewrite);
  if (!failure.empty()) return Error::New(failure);
  return base::Ok();
}

Status WriteLargePDF(const std::string& path, int pages, size_t image_bytes) {
  std::string failure = qpdf_fixtures::WriteLargePDF(path, pages, image_bytes);
  if (!failure.empty()) return Error::New(failure);
  return base::Ok();
}

Result<std::string> Tool(const std::string& name) {
  std::string path = peers::FindProgram(name);
  if (path.empty()) return Error::New(name + " is not installed");
  return path;
}

Result<std::string> RunTool(const std::string& name, const std::vector<std::string>& args) {
  ZV_ASSIGN(std::string path, Tool(name));
  process::Spec spec;
  spec.path = path;
  spec.argv.push_back(name);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
  spec.stdout_cap = 256u << 20;
  spec.stderr_cap = 64u << 10;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(120));
  auto outcome = process::Run(ctx, spec);
  cancel();
  if (!outcome) return outcome.error();
  // A program that ran but failed is reported apart from a failed run, with its standard error in
  // the text.
  if (!outcome->Success()) {
    return Error::New(fmt::format("{}: {}: {}", name, outcome->Describe(), outcome->captured_stderr));
  }
  return std::move(outcome->captured_stdout);
}

std::string MissingTool(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (!Tool(name)) return name;
  }
  return "";
}

Result<std::string> PageText(const std::string& pdf, int page) {
  ZV_ASSIGN(std::string text,
            RunTool("pdftotext", {"-raw", "-f", std::to_string(page), "-l", std::to_string(page), pdf, "-"}));
  std::string out;
  for (char c : text) {
    // Dropping single bytes cannot split a character, as all bytes of a multi-byte UTF-8 sequence
    // are 0x80 or above. A text stamped as "A · B" is found as "A·B".
    if (c != ' ' && c != '\n' && c != '\f' && c != '\r') out += c;
  }
  return out;
}

namespace {

// A binary PPM (P6, 8 bits per sample) as pdftoppm and Ghostscript write
// it: "P6", width, height and 255, separated by white space and comments
// from '#' to the end of the line, then one white space and the samples.
Result<Image> ParsePPM(const std::string& ppm, const std::string& tool) {
  size_t pos = 0;
  auto field = [&]() -> std::string {
    while (pos < ppm.size()) {
      if (ppm[pos] == '#') {
        while (pos < ppm.size() && ppm[pos] != '\n') ++pos;
      } else if (std::isspace(static_cast<unsigned char>(ppm[pos]))) {
        ++pos;
      } else {
        break;
      }
    }
    size_t start = pos;
    while (pos < ppm.size() && !std::isspace(static_cast<unsigned char>(ppm[pos]))) ++pos;
    return ppm.substr(start, pos - start);
  };
  Image image;
  std::string magic = field();
  std::string width = field(), height = field(), maxval = field();
  // atoi gives 0 for an empty or non-numeric field, which the check below rejects.
  image.width = std::atoi(width.c_str());
  image.height = std::atoi(height.c_str());
  if (magic != "P6" || maxval != "255" || image.width <= 0 || image.height <= 0) {
    return Error::New(tool + ": unexpected output");
  }
  // The last field leaves pos on the white space after it. Just that one byte is skipped, since a
  // sample may itself look like white space. The header "P6 2 1 255 " leaves pos at 10, so the 6
  // sample bytes start at 11 and 17 bytes are needed.
  size_t offset = pos + 1;
  size_t size = static_cast<size_t>(image.width) * image.height * 3;
  if (ppm.size() < offset + size) return Error::New(tool + ": short image");
  image.rgb.assign(ppm.begin() + static_cast<std::ptrdiff_t>(offset),
                   ppm.begin() + static_cast<std::ptrdiff_t>(offset + size));
  return image;
}

}  // namespace

Result<Image> RenderPage(const std::string& pdf, int page, int dpi) {
  ZV_ASSIGN(std::string ppm, RunTool("pdftoppm", {"-cropbox", "-r", std::to_string(dpi), "-f", std::to_string(page), "-l",
                                                  std::to_string(page), "-singlefile", pdf}));
  return ParsePPM(ppm, "pdftoppm");
}

Result<Image> RenderPrinted(const std::string& pdf, int page, int dpi) {
  // Image and messages share standard output, so -q is needed: a message before "P6" would fail
  // the parse.
  ZV_ASSIGN(std::string ppm,
            RunTool("gs", {"-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-dPrinted", "-sDEVICE=ppmraw",
                           "-r" + std::to_string(dpi), "-dFirstPage=" + std::to_string(page),
                           "-dLastPage=" + std::to_string(page), "-sOutputFile=-", pdf}));
  return ParsePPM(ppm, "gs");
}

}  // namespace zivudez::watermark::testing
