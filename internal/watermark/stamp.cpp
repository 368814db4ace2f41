#include "internal/watermark/stamp.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cairo-ft.h>
#include <cairo-pdf.h>
#include <cairo.h>
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/watermark/overlay.h"
#include "platform/base/strings.h"

namespace zivudez::watermark {

// The bytes of Roboto-Regular.ttf, built into the program (font_data.cpp is
// generated from the system's TrueType file) so that the worker needs no font
// configuration at all.
extern const unsigned char kRobotoRegular[];
extern const std::size_t kRobotoRegular_size;

namespace {

using base::Error;
using base::Result;
using base::Status;

constexpr double kGrey = 0.45;

// The one font face of the process. cairo may keep a face cached beyond its
// last reference, so the FreeType library and face are made once and live as
// long as the process.
Result<cairo_font_face_t*> RobotoFace() {
  static std::once_flag once;
  static cairo_font_face_t* face = nullptr;
  static std::string failure;
  std::call_once(once, [] {
    FT_Library library = nullptr;
    if (FT_Init_FreeType(&library) != 0) {
      failure = "freetype: initialisation failed";
      return;
    }
    FT_Face ft_face = nullptr;
    if (FT_New_Memory_Face(library, kRobotoRegular, static_cast<FT_Long>(kRobotoRegular_size), 0, &ft_face) != 0) {
      failure = "freetype: cannot load the built-in font";
      return;
    }
    cairo_font_face_t* cairo_face = cairo_ft_font_face_create_for_ft_face(ft_face, 0);
    if (cairo_font_face_status(cairo_face) != CAIRO_STATUS_SUCCESS) {
      failure = fmt::format("cairo: {}", cairo_status_to_string(cairo_font_face_status(cairo_face)));
      return;
    }
    face = cairo_face;
  });
  if (!face) return Error::New(failure);
  return face;
}

cairo_status_t AppendTo(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

struct SurfaceDeleter {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct ContextDeleter {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};
struct OptionsDeleter {
  void operator()(cairo_font_options_t* o) const { cairo_font_options_destroy(o); }
};

Error CairoError(cairo_status_t status) { return Error::New(fmt::format("cairo: {}", cairo_status_to_string(status))); }

}  // namespace

Result<std::string> RenderStamp(const StampSettings& settings) {
  ZV_ASSIGN(cairo_font_face_t * face, RobotoFace());
  std::string pdf;
  std::unique_ptr<cairo_surface_t, SurfaceDeleter> surface(cairo_pdf_surface_create_for_stream(AppendTo, &pdf, 1, 1));
  if (auto st = cairo_surface_status(surface.get()); st != CAIRO_STATUS_SUCCESS) return CairoError(st);
  std::unique_ptr<cairo_t, ContextDeleter> cr(cairo_create(surface.get()));
  cairo_set_font_face(cr.get(), face);
  cairo_set_font_size(cr.get(), settings.font_size);
  // Unhinted metrics: the stamp is vector output, so glyph advances must be
  // the font's own, not rounded to a device grid.
  std::unique_ptr<cairo_font_options_t, OptionsDeleter> options(cairo_font_options_create());
  cairo_font_options_set_hint_metrics(options.get(), CAIRO_HINT_METRICS_OFF);
  cairo_font_options_set_hint_style(options.get(), CAIRO_HINT_STYLE_NONE);
  cairo_set_font_options(cr.get(), options.get());

  // Lines are centred on the widest one by their ink, and stacked at the
  // font's line height; the box's centre is what lands on the page centre.
  std::vector<std::string> lines = base::Split(settings.text, '\n');
  cairo_font_extents_t font;
  cairo_font_extents(cr.get(), &font);
  std::vector<cairo_text_extents_t> ink(lines.size());
  double width = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    cairo_text_extents(cr.get(), lines[i].c_str(), &ink[i]);
    width = std::max(width, ink[i].width);
  }
  if (auto st = cairo_status(cr.get()); st != CAIRO_STATUS_SUCCESS) return CairoError(st);
  double height = font.ascent + font.descent + static_cast<double>(lines.size() - 1) * font.height;
  // A margin all round keeps accents and descenders that reach past the
  // font's nominal ascent and descent inside the form's box.
  double margin = settings.font_size / 2;
  cairo_pdf_surface_set_size(surface.get(), width + 2 * margin, height + 2 * margin);

  cairo_set_source_rgb(cr.get(), kGrey, kGrey, kGrey);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (ink[i].width <= 0) continue;
    double x = margin + (width - ink[i].width) / 2 - ink[i].x_bearing;
    double y = margin + font.ascent + static_cast<double>(i) * font.height;
    cairo_move_to(cr.get(), x, y);
    cairo_show_text(cr.get(), lines[i].c_str());
  }
  if (auto st = cairo_status(cr.get()); st != CAIRO_STATUS_SUCCESS) return CairoError(st);
  cr.reset();
  cairo_surface_finish(surface.get());
  if (auto st = cairo_surface_status(surface.get()); st != CAIRO_STATUS_SUCCESS) return CairoError(st);
  return pdf;
}

Status StampFile(const std::string& input, const std::string& output, const StampSettings& settings) {
  ZV_ASSIGN(std::string stamp, RenderStamp(settings));
  std::string failure = OverlayStamp(input, output, stamp, settings.angle, settings.opacity);
  if (!failure.empty()) return Error::New(failure);
  return base::Ok();
}

}  // namespace zivudez::watermark
