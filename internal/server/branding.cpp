// The console's name, accent colour and logo: stored under one settings key,
// checked on update, written into every page and served to the sign-in page.
#include <cmath>
#include <cstdio>

#include <unicode/utf8.h>

#include "internal/queue/store.h"
#include "internal/server/answer.h"
#include "internal/server/image.h"
#include "internal/server/server.h"
#include "platform/base/casefold.h"
#include "platform/base/strings.h"
#include "platform/http/router.h"

namespace zivudez::server {

using base::Error;
using base::Result;

namespace {

constexpr const char* kDefaultName = "Zivudez";
constexpr const char* kDefaultColor = "#17654b";
constexpr const char* kLogoURL = "/assets/brand-logo";
constexpr const char* kAttribution = "Работает на Zivudez";
// Leaves room for the largest logo as base64: 262144 bytes become 349528 characters, with 43688
// bytes over for the other keys and JSON syntax.
constexpr size_t kUpdateLimit = 393216;
constexpr size_t kLogoFileLimit = 262144;
constexpr uint32_t kLogoSideLimit = 1024;
// Bounds the re-encoded PNG, which can be larger than the uploaded file, a tightly compressed JPEG
// for example.
constexpr size_t kLogoPNGLimit = 1048576;

// The settings value; the logo travels as base64 inside it.
struct BrandingConfig {
  // The defaults are what branding() returns when the server has no store.
  std::string name = kDefaultName;
  std::string color = kDefaultColor;
  std::string logo;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("name", self.name);
    v("color", self.color);
    v("logo", self.logo, base::kOmitEmpty);
  }
};

// What the API tells clients: the logo is given as a URL, not as bytes, and an empty logo_url
// means that none is set.
struct BrandingView {
  std::string name, color, logo_url, attribution;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("name", self.name);
    v("color", self.color);
    v("logo_url", self.logo_url);
    v("attribution", self.attribution);
  }
};

// The body of an update. Name and colour have no defaults here, so a null body leaves the name
// empty and ValidName refuses it.
struct BrandingUpdate {
  std::string name, color, logo_base64;
  bool remove_logo = false;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("name", self.name);
    v("color", self.color);
    v("logo_base64", self.logo_base64);
    v("remove_logo", self.remove_logo);
  }
};

BrandingView View(const Server::Branding& b) {
  return {b.name, b.color, b.logo.empty() ? "" : kLogoURL, kAttribution};
}

// 1 to 80 code points of valid UTF-8, none a control or format character
// or a line separator.
bool ValidName(std::string_view name) {
  if (!base::ValidUTF8(name) || base::HasControlOrFormatCharacter(name)) return false;
  int32_t i = 0, count = 0, length = static_cast<int32_t>(name.size());
  while (i < length) {
    UChar32 c;
    // Moves i past a whole code point and sets c negative on a malformed sequence. Counting code
    // points rather than bytes lets 80 Cyrillic letters, 160 bytes, pass.
    U8_NEXT(name.data(), i, length, c);
    if (c < 0) return false;
    if (++count > 80) return false;
  }
  return count >= 1;
}

// Undoes the sRGB gamma of one channel, giving linear light from 0 to 1 as the luminance sum in
// brandColor needs. For example, 0x65 is 101 / 255 = 0.396 and becomes about 0.130.
double Linear(uint8_t v) {
  double c = v / 255.0;
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

}  // namespace

Result<std::array<uint8_t, 3>> brandColor(std::string_view color) {
  static const Error kFormat = Error::New("Цвет должен иметь формат #RRGGBB");
  std::string bytes;
  if (color.size() != 7 || color[0] != '#' || !base::HexDecode(color.substr(1), &bytes)) return kFormat;
  std::array<uint8_t, 3> rgb{uint8_t(bytes[0]), uint8_t(bytes[1]), uint8_t(bytes[2])};
  double luminance = 0.2126 * Linear(rgb[0]) + 0.7152 * Linear(rgb[1]) + 0.0722 * Linear(rgb[2]);
  // The WCAG contrast ratio against white, whose luminance 1 plus 0.05 gives the 1.05. The default
  // #17654b has luminance of about 0.100 and a ratio of about 7.0, so it passes; #777777 reaches
  // about 4.48 and is refused.
  if (1.05 / (luminance + 0.05) < 4.5) {
    return Error::New("Выберите более тёмный цвет: контраст с белым текстом должен быть не ниже 4,5:1");
  }
  return rgb;
}

// Darkens a colour by scaling its channels and dropping the fraction: #17654b at 0.8 gives
// #12503c. The factor must lie between 0 and 1, since a channel above 255 would need a third digit
// and not fit the buffer.
std::string brandShade(const std::array<uint8_t, 3>& rgb, double factor) {
  char out[8];
  std::snprintf(out, sizeof out, "#%02x%02x%02x", unsigned(rgb[0] * factor), unsigned(rgb[1] * factor),
                unsigned(rgb[2] * factor));
  return out;
}

Result<std::string> normalizeBrandLogo(std::string_view base64) {
  std::string file;
  if (!base::Base64Decode(base64, &file) || file.size() > kLogoFileLimit) {
    return Error::New("Логотип: PNG или JPEG размером до 256 КиБ");
  }
  // The dimensions are checked from the header before decoding, so a small file that declares a
  // huge image is refused before its pixels are unpacked.
  std::optional<image::Info> info = image::ReadHeader(file);
  if (!info || info->width < 1 || info->height < 1 || info->width > kLogoSideLimit || info->height > kLogoSideLimit) {
    return Error::New("Логотип: PNG или JPEG, не более 1024 × 1024 пикселей");
  }
  std::optional<image::Pixels> pixels = image::Decode(file, *info);
  if (!pixels) return Error::New("Не удалось прочитать изображение логотипа");
  // Whatever format was uploaded, the stored logo is a fresh PNG, which is why the logo route can
  // send a fixed image/png type.
  std::optional<std::string> png = image::EncodePNG(*pixels);
  if (!png) return Error::New("logo: PNG encoding failed");
  if (png->size() > kLogoPNGLimit) return Error::New("Уменьшите разрешение или сложность логотипа");
  return std::move(*png);
}

std::string brandPage(std::string_view page, std::string_view name, std::string_view /*color*/,
                      std::string_view logo) {
  // The default name stands alone in the title; another, such as Acme, gives "Acme · Zivudez".
  std::string title = name == kDefaultName ? std::string(name) : std::string(name) + " · Zivudez";
  const std::string replacements[3][2] = {
      {"@@BRAND_TITLE@@", base::HTMLEscape(title)},
      {"@@BRAND_NAME@@", base::HTMLEscape(name)},
      {"@@BRAND_MARK@@", logo.empty() ? "<span class=\"brand-mark\">P</span>"
                                      : "<img class=\"brand-logo\" src=\"/assets/brand-logo\" alt=\"\">"},
  };
  // One pass from left to right: inserted text goes straight to the output and is not searched
  // again, so a name that itself contains a placeholder stays literal.
  std::string out;
  out.reserve(page.size() + 256);
  size_t i = 0;
  while (i < page.size()) {
    size_t at = page.find("@@BRAND_", i);
    if (at == std::string_view::npos) break;
    out.append(page.substr(i, at - i));
    bool replaced = false;
    for (const auto& r : replacements) {
      if (page.substr(at, r[0].size()) == r[0]) {
        out += r[1];
        i = at + r[0].size();
        replaced = true;
        break;
      }
    }
    // An unknown placeholder is kept as text. Copying one character and stepping past it also
    // guarantees that the loop moves forward.
    if (!replaced) {
      out.push_back(page[at]);
      i = at + 1;
    }
  }
  out.append(page.substr(std::min(i, page.size())));
  return out;
}

// Returns the logo as decoded bytes, while the settings value holds base64. Without a store it
// yields the default name and colour and no logo; a failed read or a logo that does not decode is
// an error.
Result<Server::Branding> Server::branding(const base::Context& ctx) const {
  BrandingConfig stored;
  if (Store != nullptr) ZV_TRY(Store->Setting(ctx, "branding", &stored));
  Branding out{stored.name, stored.color, {}};
  if (!stored.logo.empty() && !base::Base64Decode(stored.logo, &out.logo)) {
    return Error::New("branding: stored logo is not base64");
  }
  return out;
}

base::Status Server::brandingRoutes(http::Router& public_routes, ApiRouter& api) {
  // The handlers keep this pointer, so the server must outlive the routers it registers with.
  const Server* self = this;

  ZV_TRY(public_routes.Handle("GET /api/branding", [self](http::Request& req, http::ResponseWriter& w) {
    Result<Branding> b = self->branding(req.context);
    if (!b) return respond(w, b.error());
    respond(w, base::ToJson(View(*b)));
  }));

  ZV_TRY(public_routes.Handle("GET /assets/brand-logo", [self](http::Request& req, http::ResponseWriter& w) {
    Result<Branding> b = self->branding(req.context);
    if (!b) return http::Error(w, "branding unavailable", 500);
    if (b->logo.empty()) return http::Error(w, "404 page not found", 404);
    w.header().Set("Content-Type", "image/png");
    (void)w.Write(b->logo);
  }));

  ZV_TRY(public_routes.Handle("GET /assets/branding.css", [self](http::Request& req, http::ResponseWriter& w) {
    Result<Branding> b = self->branding(req.context);
    if (!b) return http::Error(w, "branding unavailable", 500);
    // Parses the stored colour again, both to get the channels for the two darker shades and to
    // check its form before it is written into the stylesheet. A stored colour that fails gives
    // 500.
    Result<std::array<uint8_t, 3>> rgb = brandColor(b->color);
    if (!rgb) return http::Error(w, "branding unavailable", 500);
    w.header().Set("Content-Type", "text/css; charset=utf-8");
    (void)w.Write(":root{--accent:" + b->color + ";--brand-hover:" + brandShade(*rgb, 0.8) +
                  ";--brand-story:" + brandShade(*rgb, 0.65) + "}");
  }));

  ZV_TRY(api.Handle("PUT /api/branding", Access::kAdministrators, [self](http::Request& req, http::ResponseWriter& w) {
    // 1. One object of known keys within the logo-sized limit.
    base::Json json;
    // One byte over the limit is read so that ReadOneJSON can tell an oversized body from one that
    // just fits.
    Result<std::string> body = ReadUpTo(req.body(), kUpdateLimit + 1);
    if (!body) return http::Error(w, "invalid branding JSON", 400);
    Result<base::Json> value = base::ReadOneJSON(*body, kUpdateLimit);
    if (!value) {
      bool trailing = base::Is(value.error(), base::ErrNotOneJSON);
      return http::Error(w, trailing ? "expected one JSON object" : "invalid branding JSON", 400);
    }
    BrandingUpdate update;
    if (!value->is_null() && (!value->is_object() || !base::FromJson(*value, update, true))) {
      return http::Error(w, "invalid branding JSON", 400);
    }
    // 2-4. Name, colour, and not both a new logo and its removal.
    std::string name(base::TrimUnicodeSpace(update.name));
    if (!ValidName(name)) return http::Error(w, "Название: от 1 до 80 символов без управляющих и скрытых знаков", 400);
    if (Result<std::array<uint8_t, 3>> rgb = brandColor(update.color); !rgb) {
      return http::Error(w, rgb.error().message(), 400);
    }
    if (update.remove_logo && !update.logo_base64.empty()) {
      return http::Error(w, "Выберите загрузку или удаление логотипа", 400);
    }
    // 5-7. Over the current value, then stored whole.
    if (self->Store == nullptr) return http::Error(w, "branding unavailable", 500);
    // The current value is needed for its logo: an update with neither logo_base64 nor remove_logo
    // changes the name and colour and keeps the image.
    Result<Branding> current = self->branding(req.context);
    if (!current) return http::Error(w, "branding unavailable", 500);
    Branding next{name, base::ToLower(update.color), update.remove_logo ? std::string() : current->logo};
    if (!update.logo_base64.empty()) {
      Result<std::string> png = normalizeBrandLogo(update.logo_base64);
      // Returning here comes before SetSetting, so a refused logo leaves the stored name and
      // colour unchanged too.
      if (!png) return http::Error(w, png.error().message(), 400);
      next.logo = std::move(*png);
    }
    // Name, colour and logo are written together under one key, with the PNG bytes turned back
    // into base64 for the JSON value.
    BrandingConfig stored{next.name, next.color, next.logo.empty() ? "" : base::Base64Encode(next.logo)};
    if (base::Status st = self->Store->SetSetting(req.context, "branding", stored); !st) return respond(w, st.error());
    respond(w, base::ToJson(View(next)));
  }, http::BodyLimit{kUpdateLimit, "invalid branding JSON"}));
  return base::Ok();
}

}  // namespace zivudez::server
