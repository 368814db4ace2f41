/*
 * Tests a server's branding: the rules for the accent colour and the logo, the filling of page
 * placeholders, and the HTTP routes that store and serve the result. MakePNG, MakeJPEG and kGIF
 * supply images built in memory, so no image files are needed. The plain tests call brandColor,
 * brandShade, normalizeBrandLogo and brandPage directly; the BrandingRoutes tests send requests
 * through the fixture's handler and read the outcome back from other routes. There the order of
 * requests matters, since a successful PUT replaces the branding that later requests see.
 */
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "internal/queue/store.h"
#include "internal/server/front_test_fixture.h"
#include "internal/server/server.h"
#include "platform/base/strings.h"
#include "platform/http/httptest.h"

namespace zivudez::server {
namespace {

// The encoder runs twice: without an output buffer it only reports the byte count in size, then it
// fills a string of that length. A row stride of 0 means rows packed without padding, as pixels is
// laid out: 64 × 32 takes 64 * 32 * 3 = 6144 bytes.
std::string MakePNG(uint32_t w, uint32_t h) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = w;
  img.height = h;
  img.format = PNG_FORMAT_RGB;
  std::string pixels(size_t(w) * h * 3, '\x40');
  png_alloc_size_t size = 0;
  png_image_write_get_memory_size(img, size, 0, pixels.data(), 0, nullptr);
  std::string out(size, '\0');
  png_image_write_to_memory(&img, out.data(), &size, 0, pixels.data(), 0, nullptr);
  out.resize(size);
  return out;
}

std::string MakeJPEG(uint32_t w, uint32_t h) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  // The error manager must be in place before jpeg_create_compress, which may already report
  // through it.
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  // With buf null, libjpeg allocates the output with malloc and enlarges it as needed. The caller
  // owns the result: jpeg_destroy_compress leaves it alone, hence the std::free below.
  jpeg_mem_dest(&c, &buf, &size);
  c.image_width = w;
  c.image_height = h;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  // Chooses its settings from in_color_space, so that field has to be set first.
  jpeg_set_defaults(&c);
  jpeg_start_compress(&c, TRUE);
  std::string row(size_t(w) * 3, '\x80');
  // jpeg_write_scanlines advances next_scanline, which ends the loop; one grey row serves for the
  // whole image.
  while (c.next_scanline < c.image_height) {
    JSAMPROW r = reinterpret_cast<JSAMPROW>(row.data());
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  // buf and size are final only once jpeg_finish_compress has flushed the last bytes, and the copy
  // must come before the free.
  std::string out(reinterpret_cast<char*>(buf), size);
  jpeg_destroy_compress(&c);
  std::free(buf);
  return out;
}

// The length is passed because the bytes contain NULs; a string made from the literal alone would
// end at the first one.
const std::string kGIF = std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00!\xf9\x04\x01\x00\x00"
                                     "\x00\x00,\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02D\x01\x00;",
                                     43);

TEST(Branding, ColourRule) {
  const std::string format = "Цвет должен иметь формат #RRGGBB";
  const std::string contrast = "Выберите более тёмный цвет: контраст с белым текстом должен быть не ниже 4,5:1";
  struct Case {
    std::string color, error;
  } cases[] = {
      {"#17654b", ""}, {"#17654B", ""},      {"#000000", ""},      {"#FFFFFF", contrast}, {"#777777", contrast},
      {"#767676", ""}, {"17654b", format},   {"#17654", format},   {"#17654g", format},   {"#17654bb", format},
      {"", format},    {"#+1+2+3", format},
  };
  // The two greys sit on either side of the 4.5:1 limit: white on #777777 has a contrast of about
  // 4.48, on #767676 about 4.54. "#+1+2+3" has the right length and prefix, and a number parser
  // that takes signs would read each pair, so the digits themselves must be checked.
  for (const Case& c : cases) {
    auto rgb = brandColor(c.color);
    EXPECT_EQ(rgb ? std::string() : rgb.error().message(), c.error) << c.color;
  }
  auto rgb = brandColor("#17654b");
  ASSERT_TRUE(rgb);
  // Channels are scaled and then truncated, not rounded: 0x65 is 101, 101 * 0.8 = 80.8, which
  // gives 80 or 0x50. Rounding would give 0x51.
  EXPECT_EQ(brandShade(*rgb, 0.8), "#12503c");
  EXPECT_EQ(brandShade(*rgb, 0.65), "#0e4130");
}

TEST(Branding, LogoNormalisation) {
  const std::string size_text = "Логотип: PNG или JPEG размером до 256 КиБ";
  const std::string format_text = "Логотип: PNG или JPEG, не более 1024 × 1024 пикселей";
  const std::string decode_text = "Не удалось прочитать изображение логотипа";
  std::string png = MakePNG(64, 32);
  std::string jpeg = MakeJPEG(40, 20);
  // The closing IEND chunk takes 12 bytes, so cutting 30 also reaches into the chunk before it.
  // The header stays whole, which is why this case passes the format check and fails only in
  // decoding.
  std::string truncated = png.substr(0, png.size() - 30);
  // A PNG signature in front of JPEG data: the header decides nothing alone.
  std::string mislabelled = png.substr(0, 8) + jpeg;
  struct Case {
    std::string name, base64, error;
  } cases[] = {
      {"png", base::Base64Encode(png), ""},
      {"jpeg", base::Base64Encode(jpeg), ""},
      {"1024 wide", base::Base64Encode(MakePNG(1024, 1)), ""},
      {"1025 wide", base::Base64Encode(MakePNG(1025, 1)), format_text},
      {"gif", base::Base64Encode(kGIF), format_text},
      {"text", base::Base64Encode("hello"), format_text},
      {"mislabelled", base::Base64Encode(mislabelled), format_text},
      {"truncated", base::Base64Encode(truncated), decode_text},
      {"not base64", "****", size_text},
      {"over 256 KiB", base::Base64Encode(std::string(262145, 'x')), size_text},
  };
  // Size is judged before format, and format before decoding. Text that is not base64 shares the
  // size message; 262145 bytes is one more than 256 * 1024.
  for (const Case& c : cases) {
    auto out = normalizeBrandLogo(c.base64);
    EXPECT_EQ(out ? std::string() : out.error().message(), c.error) << c.name;
    if (out) {
      auto header = std::string_view(*out).substr(0, 8);
      // An accepted logo comes out as PNG whatever went in; the "jpeg" case is the one that proves
      // a conversion.
      EXPECT_EQ(header, std::string_view("\x89PNG\r\n\x1a\n", 8)) << c.name;
    }
  }
}

TEST(Branding, PageFilling) {
  std::string page = "<title>@@BRAND_TITLE@@</title>@@BRAND_MARK@@<b>@@BRAND_NAME@@</b>@@BRAND_OTHER@@";
  // The default name stands alone in the title, where another name gets " · Zivudez" after it. A
  // placeholder that brandPage does not know is left in the page as it is.
  EXPECT_EQ(brandPage(page, "Zivudez", "#17654b", ""),
            "<title>Zivudez</title><span class=\"brand-mark\">P</span><b>Zivudez</b>@@BRAND_OTHER@@");
  // The logo argument is not a real image: a non-empty value is enough to replace the text mark
  // with an img tag, which points at the route and does not embed the bytes.
  EXPECT_EQ(brandPage(page, "Office", "#17654b", "png"),
            "<title>Office · Zivudez</title><img class=\"brand-logo\" src=\"/assets/brand-logo\" alt=\"\">"
            "<b>Office</b>@@BRAND_OTHER@@");
  // Filled in one pass: a name that looks like a placeholder stays text.
  EXPECT_EQ(brandPage("@@BRAND_NAME@@ @@BRAND_TITLE@@", "@@BRAND_TITLE@@ & <x>", "", ""),
            "@@BRAND_TITLE@@ &amp; &lt;x&gt; @@BRAND_TITLE@@ &amp; &lt;x&gt; · Zivudez");
}

class BrandingRoutes : public FrontEndTest {
 protected:
  std::pair<int, std::string> Put(const std::string& body) {
    auto r = Request("PUT", "/api/branding", body);
    return {r.status(), r.body()};
  }
  // Calls the handler directly, with no socket, and authorises itself with the server's own token.
  http::ResponseRecorder Request(const std::string& method, const std::string& target, const std::string& body = "") {
    auto req = http::Request::New(method, target);
    req->header.Set("Host", "zivudez.test");
    req->header.Set("Authorization", "Bearer " + server_.Token);
    req->SetBody(std::make_unique<http::StringBody>(body));
    http::ResponseRecorder w;
    handler_(*req, w);
    return w;
  }

};

TEST_F(BrandingRoutes, DefaultsAndStyleSheet) {
  auto view = Request("GET", "/api/branding");
  EXPECT_EQ(view.body(),
            "{\"name\":\"Zivudez\",\"color\":\"#17654b\",\"logo_url\":\"\",\"attribution\":\"Работает на Zivudez\"}\n");
  auto css = Request("GET", "/assets/branding.css");
  EXPECT_EQ(css.sent_header().Get("Content-Type"), "text/css; charset=utf-8");
  // The two darker shades are the ones ColourRule expects from brandShade at 0.8 and 0.65.
  EXPECT_EQ(css.body(), ":root{--accent:#17654b;--brand-hover:#12503c;--brand-story:#0e4130}");
  EXPECT_EQ(Request("GET", "/assets/brand-logo").status(), 404);
}

TEST_F(BrandingRoutes, UpdateChecks) {
  const std::string name_text = "Название: от 1 до 80 символов без управляющих и скрытых знаков";
  std::string cyr80;
  // Each "ж" takes two bytes in UTF-8, so this name is 160 bytes long. It is accepted while one
  // letter more is refused, which shows that the limit counts characters.
  for (int i = 0; i < 80; ++i) cyr80 += "ж";
  struct Case {
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {R"({"name":"  Office  ","color":"#17654B"})", 200, ""},
      {R"({"name":")" + cyr80 + R"(","color":"#17654b"})", 200, ""},
      {R"({"name":")" + cyr80 + R"(ж","color":"#17654b"})", 400, name_text},
      {R"({"name":"   ","color":"#17654b"})", 400, name_text},
      {R"({"name":"a\tb","color":"#17654b"})", 400, name_text},
      {R"({"name":"a\u200bb","color":"#17654b"})", 400, name_text},
      {R"({"name":"a\u2028b","color":"#17654b"})", 400, name_text},
      {R"({"name":"Office","color":"#ffffff"})", 400, "Выберите более тёмный цвет: контраст с белым текстом должен быть не ниже 4,5:1"},
      {R"({"name":"Office","color":"#17654b","remove_logo":true,"logo_base64":"AAAA"})", 400,
       "Выберите загрузку или удаление логотипа"},
      {R"({"name":"Office","color":"#17654b","extra":1})", 400, "invalid branding JSON"},
      {R"({"name":1})", 400, "invalid branding JSON"},
      {R"({"name":"Office","color":"#17654b"} {})", 400, "expected one JSON object"},
      {R"({"name":"Office","color":"#17654b","logo_base64":")" + std::string(400000, 'A') + R"("})", 400,
       "invalid branding JSON"},
  };
  // An empty answer means that the body is not compared. The 400000 base64 characters would decode
  // to 300000 bytes, over the logo limit, yet the answer is the JSON error: the request is refused
  // before the logo is looked at.
  for (const Case& c : cases) {
    auto [status, body] = Put(c.body);
    EXPECT_EQ(status, c.status) << c.body.substr(0, 60);
    if (!c.answer.empty()) {
      EXPECT_EQ(body, c.answer + "\n") << c.body.substr(0, 60);
    }
  }
  auto [status, body] = Put(R"({"name":"  Office & Co  ","color":"#17654B"})");
  ASSERT_EQ(status, 200) << body;
  EXPECT_EQ(body, "{\"name\":\"Office \\u0026 Co\",\"color\":\"#17654b\",\"logo_url\":\"\",\"attribution\":\"Работает на Zivudez\"}\n");
  auto page = Request("GET", "/print");
  EXPECT_NE(page.body().find("<title>Office &amp; Co · Zivudez</title>"), std::string::npos);
}

TEST_F(BrandingRoutes, LogoUploadKeepAndRemove) {
  std::string jpeg = base::Base64Encode(MakeJPEG(30, 30));
  auto [status, body] = Put(R"({"name":"Office","color":"#17654b","logo_base64":")" + jpeg + R"("})");
  ASSERT_EQ(status, 200) << body;
  EXPECT_NE(body.find("\"logo_url\":\"/assets/brand-logo\""), std::string::npos);
  auto logo = Request("GET", "/assets/brand-logo");
  EXPECT_EQ(logo.status(), 200);
  EXPECT_EQ(logo.sent_header().Get("Content-Type"), "image/png");
  EXPECT_EQ(logo.body().substr(0, 4), "\x89PNG");
  EXPECT_NE(Request("GET", "/print").body().find("src=\"/assets/brand-logo\""), std::string::npos);

  // Neither a new logo nor removal keeps it; removal alone drops it.
  ASSERT_EQ(Put(R"({"name":"Office 2","color":"#17654b"})").first, 200);
  EXPECT_EQ(Request("GET", "/assets/brand-logo").status(), 200);
  ASSERT_EQ(Put(R"({"name":"Office","color":"#17654b","remove_logo":true})").first, 200);
  EXPECT_EQ(Request("GET", "/assets/brand-logo").status(), 404);

  // A refused logo stores nothing.
  auto [gif_status, gif_body] = Put(R"({"name":"Gif","color":"#17654b","logo_base64":")" + base::Base64Encode(kGIF) + R"("})");
  EXPECT_EQ(gif_status, 400);
  // The name sent along with the refused GIF is not stored either: an update is taken whole or not
  // at all.
  EXPECT_NE(Request("GET", "/api/branding").body().find("\"name\":\"Office\""), std::string::npos);
}

}  // namespace
}  // namespace zivudez::server
