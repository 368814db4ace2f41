#include "internal/watermark/stamp.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/watermark/testing.h"

namespace zivudez::watermark {
namespace {

// Poppler's tools and qpdf are the real peers here: they read the stamped
// files as a printer's filter chain would.
#define REQUIRE_TOOLS() ZV_REQUIRE_PDF_TOOLS()

class StampTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "watermark-stamp-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // Stamps `input` into a new file and returns its path.
  std::string Stamp(const std::string& input, const StampSettings& settings) {
    std::string output = Path("out-" + std::to_string(++outputs_) + ".pdf");
    std::ofstream(output).close();
    base::Status st = StampFile(input, output, settings);
    EXPECT_TRUE(st) << st.error().message();
    return output;
  }

  std::string dir_;
  int outputs_ = 0;
};

// The stamp's pixels on a rendered page: grey, lighter than the fixture's
// black corner square, away from the corners where that square may sit.
struct Ink {
  int count = 0;
  double min_x = 1e9, max_x = -1e9, min_y = 1e9, max_y = -1e9;
  double mean_x = 0, mean_y = 0, var_x = 0, var_y = 0, cov = 0;
  int darkest = 255;
  bool grey = true;  // every stamp pixel has equal red, green and blue
  double CenterX() const { return (min_x + max_x) / 2; }
  double CenterY() const { return (min_y + max_y) / 2; }
};

Ink FindInk(const testing::Image& image, int dpi) {
  const int corner = 45 * dpi / 72;
  std::vector<std::pair<int, int>> points;
  Ink ink;
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      bool near_x = x < corner || x >= image.width - corner;
      bool near_y = y < corner || y >= image.height - corner;
      if (near_x && near_y) continue;
      const uint8_t* p = image.At(x, y);
      if (p[0] > 250 && p[1] > 250 && p[2] > 250) continue;
      if (p[0] != p[1] || p[1] != p[2]) ink.grey = false;
      ink.darkest = std::min<int>(ink.darkest, p[0]);
      points.emplace_back(x, y);
    }
  }
  ink.count = static_cast<int>(points.size());
  if (points.empty()) return ink;
  for (auto [x, y] : points) {
    ink.min_x = std::min<double>(ink.min_x, x);
    ink.max_x = std::max<double>(ink.max_x, x);
    ink.min_y = std::min<double>(ink.min_y, y);
    ink.max_y = std::max<double>(ink.max_y, y);
    ink.mean_x += x;
    ink.mean_y += y;
  }
  ink.mean_x /= ink.count;
  ink.mean_y /= ink.count;
  for (auto [x, y] : points) {
    ink.var_x += (x - ink.mean_x) * (x - ink.mean_x);
    ink.var_y += (y - ink.mean_y) * (y - ink.mean_y);
    ink.cov += (x - ink.mean_x) * (y - ink.mean_y);
  }
  ink.var_x /= ink.count;
  ink.var_y /= ink.count;
  ink.cov /= ink.count;
  return ink;
}

std::string PageText(const std::string& pdf, int page) {
  auto text = testing::PageText(pdf, page);
  EXPECT_TRUE(text) << text.error().message();
  return text ? *text : "";
}

int ExpectedGrey(double opacity) { return static_cast<int>(std::lround(255 * (1 - opacity * (1 - 0.45)))); }

TEST_F(StampTest, EveryPageCarriesAnExtractableEmbeddedCyrillicStamp) {
  REQUIRE_TOOLS();
  ASSERT_TRUE(testing::WritePDF(Path("in.pdf"), {{595, 842}, {842, 595}, {300, 400}}));
  std::string out = Stamp(Path("in.pdf"), {"СЕКРЕТНО · иван", 24, 45, 0.15});

  auto check = testing::RunTool("qpdf", {"--check", out});
  ASSERT_TRUE(check) << check.error().message();
  EXPECT_NE(check->find("No syntax or stream encoding errors"), std::string::npos) << *check;

  for (int page = 1; page <= 3; ++page) {
    EXPECT_NE(PageText(out, page).find("СЕКРЕТНО·иван"), std::string::npos) << "page " << page;
  }

  // Every font is Roboto Regular, embedded as a subset ("ABCDEF+") with a
  // Unicode map.
  auto fonts = testing::RunTool("pdffonts", {out});
  ASSERT_TRUE(fonts) << fonts.error().message();
  std::vector<std::string> lines = [&] {
    std::vector<std::string> v;
    size_t start = 0;
    while (start < fonts->size()) {
      size_t end = fonts->find('\n', start);
      if (end == std::string::npos) end = fonts->size();
      v.push_back(fonts->substr(start, end - start));
      start = end + 1;
    }
    return v;
  }();
  ASSERT_GE(lines.size(), 3u) << *fonts;
  for (size_t i = 2; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.empty()) continue;
    EXPECT_EQ(line.find('+'), 6u) << line;
    EXPECT_NE(line.find("+Roboto-Regular "), std::string::npos) << line;
    EXPECT_NE(line.find(" yes yes yes "), std::string::npos) << line;
  }
}

TEST_F(StampTest, GreyAtTheCentreWithTheConfiguredOpacity) {
  REQUIRE_TOOLS();
  ASSERT_TRUE(testing::WritePDF(Path("in.pdf"), {{595, 842}}));
  for (double opacity : {0.15, 0.8}) {
    std::string out = Stamp(Path("in.pdf"), {"ЖЖЖЖЖ", 60, 0, opacity});
    auto image = testing::RenderPage(out, 1, 72);
    ASSERT_TRUE(image) << image.error().message();
    Ink ink = FindInk(*image, 72);
    ASSERT_GT(ink.count, 100);
    EXPECT_TRUE(ink.grey);
    // Inside a glyph's stroke the stamp's grey 0.45 is blended over white.
    EXPECT_NEAR(ink.darkest, ExpectedGrey(opacity), 2) << "opacity " << opacity;
    const uint8_t* centre = image->At(image->width / 2, image->height / 2);
    EXPECT_LT(centre[0], 250) << "no stamp at the page centre";
    EXPECT_NEAR(ink.CenterX(), image->width / 2.0, 3);
    EXPECT_NEAR(ink.CenterY(), image->height / 2.0, 8);
  }
}

TEST_F(StampTest, AngleIsCounterClockwiseAsThePageIsDisplayed) {
  REQUIRE_TOOLS();
  // Landscape media turned by /Rotate, and portrait media turned all ways:
  // the stamp must read the same as the page is shown.
  ASSERT_TRUE(testing::WritePDF(Path("in.pdf"), {{595, 842}, {842, 595}, {595, 842}, {842, 595}}));
  ASSERT_TRUE(testing::RewritePDF(Path("in.pdf"), Path("rotated.pdf"), {{0, 90, 180, 270}, {}, false, "", ""}));
  // Heavy glyphs first, light dots last: the ink's centre of mass lies
  // towards the start of the line, which tells the reading direction.
  const std::string text = "ЖЖЖЖЖЖЖЖ........";
  for (int angle : {45, -45, 0, 90, -90}) {
    std::string out = Stamp(Path("rotated.pdf"), {text, 32, static_cast<double>(angle), 0.5});
    double theta = angle * std::acos(-1.0) / 180;
    // The reading direction in image coordinates, whose y axis runs down.
    double dx = std::cos(theta), dy = -std::sin(theta);
    for (int page = 1; page <= 4; ++page) {
      SCOPED_TRACE("angle " + std::to_string(angle) + " page " + std::to_string(page));
      auto image = testing::RenderPage(out, page, 36);
      ASSERT_TRUE(image) << image.error().message();
      ASSERT_LT(image->width, image->height) << "every page is shown in portrait";
      Ink ink = FindInk(*image, 36);
      ASSERT_GT(ink.count, 50);
      // The line lies along the direction...
      double along = ink.var_x * dx * dx + 2 * ink.cov * dx * dy + ink.var_y * dy * dy;
      double across = ink.var_x * dy * dy - 2 * ink.cov * dx * dy + ink.var_y * dx * dx;
      EXPECT_GT(along, 10 * across);
      // ...starts at its far end...
      double start = (ink.mean_x - ink.CenterX()) * dx + (ink.mean_y - ink.CenterY()) * dy;
      EXPECT_LT(start, -2);
      // ...and is centred on the page (loosely: the line's ink is lopsided
      // on purpose).
      EXPECT_NEAR(ink.CenterX(), image->width / 2.0, 8);
      EXPECT_NEAR(ink.CenterY(), image->height / 2.0, 8);
    }
  }
}

TEST_F(StampTest, CentredOnTheCropBoxAndImmuneToLeftoverPageState) {
  REQUIRE_TOOLS();
  ASSERT_TRUE(testing::WritePDF(Path("in.pdf"), {{595, 842}, {595, 842}}));
  // Page 1: an off-centre crop box. Page 2: a crop box reaching past the
  // media box, which viewers clip to the media box. Both pages end with a
  // stray Q and a scale left in force, which must not shrink, flip or move
  // the stamp.
  testing::Rewrite rewrite;
  rewrite.crop = {{100, 100, 400, 500}, {-200, 0, 595, 842}};
  rewrite.append_content = "\nQ\nq 0.3 0 0 0.3 0 0 cm\n";
  ASSERT_TRUE(testing::RewritePDF(Path("in.pdf"), Path("cropped.pdf"), rewrite));
  std::string out = Stamp(Path("cropped.pdf"), {"ЖЖЖЖ", 30, 0, 0.5});
  for (int page = 1; page <= 2; ++page) {
    auto image = testing::RenderPage(out, page, 72);
    ASSERT_TRUE(image) << image.error().message();
    Ink ink = FindInk(*image, 72);
    ASSERT_GT(ink.count, 50);
    EXPECT_NEAR(ink.CenterX(), image->width / 2.0, 3) << "page " << page;
    EXPECT_NEAR(ink.CenterY(), image->height / 2.0, 6) << "page " << page;
    // Four glyphs of 30 points: about 90 points wide at full size.
    EXPECT_GT(ink.max_x - ink.min_x, 70) << "page " << page;
  }
}

TEST_F(StampTest, LinesAreCentredOnEachOther) {
  REQUIRE_TOOLS();
  ASSERT_TRUE(testing::WritePDF(Path("in.pdf"), {{595, 842}}));
  std::string out = Stamp(Path("in.pdf"), {"ЖЖЖЖЖЖЖЖ\nЖЖ", 40, 0, 0.5});
  auto image = testing::RenderPage(out, 1, 72);
  ASSERT_TRUE(image) << image.error().message();
  Ink all = FindInk(*image, 72);
  ASSERT_GT(all.count, 50);
  // Split the ink at its vertical middle into the two lines.
  int split = static_cast<int>(all.CenterY());
  testing::Image top = *image, bottom = *image;
  for (int y = 0; y < image->height; ++y) {
    for (int x = 0; x < image->width; ++x) {
      uint8_t* p = (y < split ? bottom : top).rgb.data() + (static_cast<size_t>(y) * image->width + x) * 3;
      p[0] = p[1] = p[2] = 255;
    }
  }
  Ink first = FindInk(top, 72), second = FindInk(bottom, 72);
  ASSERT_GT(first.count, 0);
  ASSERT_GT(second.count, 0);
  EXPECT_GT(first.max_x - first.min_x, 3 * (second.max_x - second.min_x));
  EXPECT_NEAR(first.CenterX(), image->width / 2.0, 3);
  EXPECT_NEAR(second.CenterX(), image->width / 2.0, 3);
  EXPECT_LT(first.max_y, second.min_y);
}

TEST_F(StampTest, EncryptedDocumentWithoutUserPasswordIsStampedAndDecrypted) {
  REQUIRE_TOOLS();
  ASSERT_TRUE(testing::WritePDF(Path("in.pdf"), {{595, 842}, {595, 842}}));
  ASSERT_TRUE(testing::RewritePDF(Path("in.pdf"), Path("encrypted.pdf"), {{}, {}, true, "", ""}));
  auto shown = testing::RunTool("qpdf", {"--show-encryption", Path("encrypted.pdf")});
  ASSERT_TRUE(shown);
  ASSERT_EQ(shown->find("not encrypted"), std::string::npos) << "fixture must be encrypted";

  std::string out = Stamp(Path("encrypted.pdf"), {"СЕКРЕТНО", 30, 45, 0.2});
  shown = testing::RunTool("qpdf", {"--show-encryption", out});
  ASSERT_TRUE(shown);
  EXPECT_NE(shown->find("File is not encrypted"), std::string::npos) << *shown;
  EXPECT_NE(PageText(out, 2).find("СЕКРЕТНО"), std::string::npos);
}

TEST_F(StampTest, RefusesWhatIsNotAReadablePDF) {
  const std::string output = Path("out.pdf");
  std::ofstream(output).close();
  struct Case {
    const char* name;
    std::string content;
  };
  ASSERT_TRUE(testing::WritePDF(Path("good.pdf"), {{595, 842}}));
  ASSERT_TRUE(testing::RewritePDF(Path("good.pdf"), Path("locked.pdf"), {{}, {}, true, "", ""}));
  std::string good;
  {
    std::ifstream in(Path("good.pdf"), std::ios::binary);
    good.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const Case cases[] = {
      {"text", "just some text, no PDF at all\n"},
      {"empty", ""},
      {"header only", "%PDF-1.7\n%%EOF\n"},
      {"first bytes of a PDF", good.substr(0, 200)},
  };
  for (const Case& tc : cases) {
    std::string input = Path(std::string(tc.name) + ".in");
    std::ofstream(input, std::ios::binary) << tc.content;
    EXPECT_FALSE(StampFile(input, output, {"x", 20, 0, 0.5})) << tc.name;
  }
  EXPECT_FALSE(StampFile(Path("missing.pdf"), output, {"x", 20, 0, 0.5}));

  // A document that needs a user password cannot be opened.
  if (!testing::Tool("qpdf")) ZV_CANNOT_RUN("qpdf is not installed");
  std::string input = Path("password.pdf");
  auto pdf = testing::RunTool("qpdf", {"--encrypt", "user-secret", "owner-secret", "256", "--", Path("good.pdf"),
                                       input});
  ASSERT_TRUE(pdf) << pdf.error().message();
  EXPECT_FALSE(StampFile(input, output, {"x", 20, 0, 0.5}));
}

// A long document comes out with every one of its pages, each stamped.
TEST_F(StampTest, EveryPageOfALongDocumentIsStamped) {
  REQUIRE_TOOLS();
  constexpr int kPages = 400;
  ASSERT_TRUE(testing::WritePDF(Path("in.pdf"), std::vector<testing::PageSize>(kPages)));
  const std::string out = Stamp(Path("in.pdf"), {"КОНФИДЕНЦИАЛЬНО · ivan", 32, 45, 0.15});
  auto text = testing::RunTool("pdftotext", {"-raw", out, "-"});
  ASSERT_TRUE(text) << text.error().message();
  // pdftotext ends each page with a form feed; the stamp at an angle comes
  // out one glyph per line.
  int pages = 0;
  int stamped = 0;
  std::string page;
  for (char c : *text) {
    if (c == '\f') {
      ++pages;
      if (page.find("КОНФИДЕНЦИАЛЬНО·ivan") != std::string::npos) ++stamped;
      page.clear();
    } else if (c != ' ' && c != '\n' && c != '\r') {
      page += c;
    }
  }
  EXPECT_EQ(pages, kPages);
  EXPECT_EQ(stamped, kPages);
}

}  // namespace
}  // namespace zivudez::watermark
