/*
 * Hands out the console's embedded page, script and style sheet as views over byte arrays defined
 * elsewhere, without copying them.
 */
#include "internal/server/web.h"

#include <cstddef>

namespace zivudez::server::web {

// A const at namespace scope has internal linkage by default; extern makes these names refer to
// the arrays of another translation unit.
extern const unsigned char kIndexHTML[];
extern const std::size_t kIndexHTML_size;
extern const unsigned char kAppJS[];
extern const std::size_t kAppJS_size;
extern const unsigned char kAppCSS[];
extern const std::size_t kAppCSS_size;

namespace {

std::string_view View(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace

std::string_view Page() { return View(kIndexHTML, kIndexHTML_size); }

const File* Asset(std::string_view name) {
  // Static, because callers get a pointer that must outlive the call.
  static const File app_js{"text/javascript; charset=utf-8", View(kAppJS, kAppJS_size)};
  static const File app_css{"text/css; charset=utf-8", View(kAppCSS, kAppCSS_size)};
  if (name == "app.js") return &app_js;
  if (name == "app.css") return &app_css;
  return nullptr;
}

}  // namespace zivudez::server::web
