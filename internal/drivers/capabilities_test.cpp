/*
 * Runs small PPD texts through CapabilitiesFor and checks the keywords offered, the defaults and
 * the settings sent back. Most tests are tables of PPD lines with the result wanted. Those about
 * sides, colour and resolutions append their lines to kA4Only, because a PPD without a usable
 * default paper is refused before those options are read. The printer without a PPD is checked
 * through its JSON.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/drivers/capabilities.h"

namespace zivudez::drivers {
namespace {

using queue::PrintOptions;

// A PPD from lines; each test adds only what it is about.
std::string PPDOf(std::initializer_list<std::string_view> lines) {
  std::string s = "*PPD-Adobe: \"4.3\"\n";
  // Lines end in CR LF here, while the tables append theirs with LF alone, so both endings are
  // read, often in one text.
  for (auto l : lines) s.append(l).append("\r\n");
  return s;
}

// The least that CapabilitiesFor accepts: one paper size that is also the default. It says nothing
// of duplex, colour or resolution, so those come only from the lines a test adds.
const std::initializer_list<std::string_view> kA4Only = {
    "*OpenUI *PageSize/Media Size: PickOne", "*DefaultPageSize: A4",
    "*PageSize A4/A4: \"<</PageSize[595 842]>>setpagedevice\"", "*PaperDimension A4/A4: \"595 842\"",
    "*CloseUI: *PageSize"};

std::vector<std::string> Keys(const Capabilities& c) {
  // Keeps the order of the media, so comparing the result checks the PPD's order as well.
  std::vector<std::string> out;
  for (const auto& m : c.media) out.push_back(m.key);
  return out;
}

TEST(Capabilities, MediaTable) {
  struct Case {
    const char* name;
    std::vector<std::string_view> lines;
    std::vector<std::string> keys;  // empty: the default-paper error
  };
  // The dimensions are in points. A3 as "842 1200" comes to about 42333 in height where 42000 is
  // expected, 3.3 mm off, so it is dropped; A5 beside it has no dimension and is kept on its name
  // alone. In the failing cases the default is unknown, in the wrong case or not listed as a
  // choice.
  std::vector<Case> cases = {
      {"A4 in points rounds within tolerance, Letter exact",
       {"*DefaultPageSize: Letter", "*PageSize A4/A4: \"x\"", "*PageSize Letter/US Letter: \"x\"",
        "*PaperDimension A4/A4: \"595 842\"", "*PaperDimension Letter/US Letter: \"612 792\""},
       {"iso_a4_210x297mm", "na_letter_8.5x11in"}},
      {"JIS B5 by its dimension",
       {"*DefaultPageSize: B5", "*PageSize B5: \"x\"", "*PaperDimension B5: \"516 729\""},
       {"jis_b5_182x257mm"}},
      {"ISO B5 by its dimension",
       {"*DefaultPageSize: B5", "*PageSize B5: \"x\"", "*PaperDimension B5: \"499 709\""},
       {"iso_b5_176x250mm"}},
      {"B5 without dimension is not offered",
       {"*DefaultPageSize: A4", "*PageSize A4: \"x\"", "*PageSize B5: \"x\""},
       {"iso_a4_210x297mm"}},
      {"off by more than 1 mm is not offered; no dimension is",
       {"*DefaultPageSize: A5", "*PageSize A3: \"x\"", "*PaperDimension A3: \"842 1200\"", "*PageSize A5: \"x\""},
       {"iso_a5_148x210mm"}},
      {"a leading plus sign and an exponent are numbers too",
       {"*DefaultPageSize: A4", "*PageSize A4: \"x\"", "*PageSize A5: \"x\"", "*PaperDimension A4: \"+595 +8.42e2\"",
        "*PaperDimension A5: \"420 595\""},
       {"iso_a4_210x297mm", "iso_a5_148x210mm"}},
      {"a sign twice or a plus alone is not a number",
       {"*DefaultPageSize: A4", "*PageSize A4: \"x\"", "*PageSize A5: \"x\"", "*PageSize A3: \"x\"",
        "*PaperDimension A5: \"+-420 595\"", "*PaperDimension A3: \"+ 1191\""},
       {"iso_a4_210x297mm"}},
      {"unparseable dimension skips the size",
       {"*DefaultPageSize: A4", "*PageSize A4: \"x\"", "*PageSize A5: \"x\"", "*PaperDimension A5: \"420 wide\""},
       {"iso_a4_210x297mm"}},
      {"default not in the table", {"*DefaultPageSize: Tabloid", "*PageSize A4: \"x\"", "*PageSize Tabloid: \"x\""}, {}},
      {"default in the wrong case", {"*DefaultPageSize: a4", "*PageSize A4: \"x\""}, {}},
      {"no sizes at all", {"*DefaultPageSize: A4"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string ppd = "*PPD-Adobe: \"4.3\"\n";
    for (auto l : c.lines) ppd.append(l).append("\n");
    auto caps = CapabilitiesFor(ppd);
    // The failing cases end here, as there is no value to look into.
    if (c.keys.empty()) {
      ASSERT_FALSE(caps);
      EXPECT_EQ(caps.error().message(), "PPD не описывает поддерживаемый формат бумаги по умолчанию");
      continue;
    }
    ASSERT_TRUE(caps) << caps.error().message();
    EXPECT_EQ(Keys(*caps), c.keys);
    EXPECT_TRUE(caps->editable);
  }
}

TEST(Capabilities, JISB5RowKeepsItsChoice) {
  // 516 by 729 points is about 182 by 257 mm, so the JIS row replaces the ISO one.
  auto caps = CapabilitiesFor(PPDOf({"*DefaultPageSize: B5", "*PageSize B5: \"x\"", "*PaperDimension B5: \"516 729\""}));
  ASSERT_TRUE(caps);
  // The label and key change with the row, but the choice must remain the PPD's own name, since
  // that is what is sent to the filters.
  EXPECT_EQ(caps->media[0], (Media{"jis_b5_182x257mm", "B5 (JIS)", 18200, 25700, "B5"}));
  auto opts = caps->CUPSOptions({});
  ASSERT_TRUE(opts);
  // The empty job takes the default paper. There is no duplex or colour option in this PPD, so the
  // page size is the only setting.
  EXPECT_EQ(*opts, std::vector<std::string>{"PageSize=B5"});
}

// Sides and colour: offered keywords, the default and the PPD option used.
TEST(Capabilities, SidesAndColor) {
  enum Which { kSides, kColor };
  struct Case {
    const char* name;
    Which which;
    std::vector<std::string_view> lines;
    std::vector<std::string> offered;
    std::string def, key;
  };
  // An empty key at the end of a case means the option is never sent. In the ColorMode case, CMY
  // is no known colour choice, so ColorModel has a keyword from Gray but no default and is passed
  // over. "Duplex wins" offers one side only, although JCLDuplex could do more.
  std::vector<Case> cases = {
      {"Duplex with default", kSides,
       {"*DefaultDuplex: DuplexNoTumble", "*Duplex None: \"\"", "*Duplex DuplexNoTumble: \"\"", "*Duplex DuplexTumble: \"\""},
       {"one-sided", "two-sided-long-edge", "two-sided-short-edge"}, "two-sided-long-edge", "Duplex"},
      {"JCLDuplex without default takes the first", kSides, {"*JCLDuplex None: \"\"", "*JCLDuplex DuplexNoTumble: \"\""},
       {"one-sided", "two-sided-long-edge"}, "one-sided", "JCLDuplex"},
      {"Duplex wins over JCLDuplex", kSides, {"*Duplex Off: \"\"", "*JCLDuplex DuplexNoTumble: \"\""}, {"one-sided"},
       "one-sided", "Duplex"},
      {"unknown duplex choices only", kSides, {"*Duplex Maybe: \"\""}, {"one-sided"}, "one-sided", ""},
      {"no duplex option", kSides, {}, {"one-sided"}, "one-sided", ""},
      {"ColorModel Gray and RGB", kColor,
       {"*DefaultColorModel: RGB", "*ColorModel Gray/Grayscale: \"\"", "*ColorModel RGB/Color: \"\""},
       {"monochrome", "color"}, "color", "ColorModel"},
      {"unrecognised default falls to ColorMode", kColor,
       {"*DefaultColorModel: CMY", "*ColorModel Gray: \"\"", "*ColorModel CMY: \"\"", "*DefaultColorMode: Mono",
        "*ColorMode Mono: \"\"", "*ColorMode Colour: \"\""},
       {"monochrome", "color"}, "monochrome", "ColorMode"},
      {"no usable option, ColorDevice false in any case", kColor, {"*ColorDevice: fAlSe"}, {"monochrome"}, "monochrome", ""},
      {"DefaultColorSpace Gray", kColor, {"*DefaultColorSpace: Gray"}, {"monochrome"}, "monochrome", ""},
      {"DefaultColorSpace gray is not Gray", kColor, {"*DefaultColorSpace: gray"}, {"color"}, "color", ""},
      {"nothing said about colour", kColor, {}, {"color"}, "color", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The added lines follow a complete PPD, so a failure here can only come from them.
    std::string ppd = PPDOf(kA4Only);
    for (auto l : c.lines) ppd.append(l).append("\n");
    auto caps = CapabilitiesFor(ppd);
    ASSERT_TRUE(caps) << caps.error().message();
    if (c.which == kSides) {
      EXPECT_EQ(caps->sides, c.offered);
      EXPECT_EQ(caps->defaults.sides, c.def);
      EXPECT_EQ(caps->side_key, c.key);
    } else {
      EXPECT_EQ(caps->color, c.offered);
      EXPECT_EQ(caps->defaults.color, c.def);
      EXPECT_EQ(caps->color_key, c.key);
    }
  }
}

TEST(Capabilities, ResolveLayersAndRefuses) {
  // The sizes carry no dimension and are taken from the table. Short-edge duplex is left out on
  // purpose, to be refused further down.
  auto caps = CapabilitiesFor(PPDOf({"*DefaultPageSize: A4", "*PageSize A4: \"x\"", "*PageSize A5: \"x\"",
                                     "*DefaultDuplex: None", "*Duplex None: \"\"", "*Duplex DuplexNoTumble: \"\"",
                                     "*DefaultColorModel: RGB", "*ColorModel Gray: \"\"", "*ColorModel RGB: \"\""}));
  ASSERT_TRUE(caps);
  auto plain = caps->Resolve({}, {});
  ASSERT_TRUE(plain);
  // With two empty layers the result is the PPD's defaults.
  EXPECT_EQ(*plain, (PrintOptions{false, "iso_a4_210x297mm", "one-sided", "color"}));

  // The request wins over the base, the base over the defaults; an
  // unsupported base value that the request overrides does no harm.
  // Copies pass through as asked, the request's over the base's (a held
  // job released at another printer keeps them).
  auto layered = caps->Resolve({true, "iso_a3_297x420mm", "two-sided-long-edge", "", 4},
                               {true, "iso_a5_148x210mm", "", "monochrome", 3});
  ASSERT_TRUE(layered) << layered.error().message();
  // Both layers ask for follow-me, yet the result has it off. The sides come from the base because
  // the request leaves them empty.
  EXPECT_EQ(*layered, (PrintOptions{false, "iso_a5_148x210mm", "two-sided-long-edge", "monochrome", 3}));

  // One bad field at a time, the others empty and so valid by default. "Color" fails because
  // keywords are compared with case, unlike the PPD's own colour names.
  for (PrintOptions bad : {PrintOptions{false, "iso_a3_297x420mm", "", ""}, PrintOptions{false, "", "two-sided-short-edge", ""},
                           PrintOptions{false, "", "", "Color"}}) {
    auto r = caps->Resolve({}, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "бумага, дуплекс или цвет не поддерживаются выбранным PPD");
  }

  auto opts = caps->CUPSOptions({false, "iso_a5_148x210mm", "two-sided-long-edge", "monochrome"});
  ASSERT_TRUE(opts);
  // Each keyword goes back to the PPD's spelling, in a fixed order: paper, sides, colour.
  EXPECT_EQ(*opts, (std::vector<std::string>{"PageSize=A5", "Duplex=DuplexNoTumble", "ColorModel=Gray"}));
  // A3 is unsupported, and translating it must fail rather than fall back on the default paper.
  EXPECT_FALSE(caps->CUPSOptions({false, "iso_a3_297x420mm", "", ""}));
}

TEST(Capabilities, RepeatedChoiceAndJCLOptions) {
  // The two A4 lines differ only in value, so they are the same choice listed twice.
  auto caps = CapabilitiesFor(PPDOf({"*DefaultPageSize: A4", "*PageSize A4: \"x\"", "*PageSize A4: \"y\"",
                                     "*JCLDuplex None: \"\"", "*JCLDuplex DuplexNoTumble: \"\""}));
  ASSERT_TRUE(caps);
  auto opts = caps->CUPSOptions({false, "", "two-sided-long-edge", ""});
  ASSERT_TRUE(opts);
  // Media rows are not merged, hence PageSize twice; the duplex setting goes out under the name
  // the PPD uses for it.
  EXPECT_EQ(*opts, (std::vector<std::string>{"PageSize=A4", "PageSize=A4", "JCLDuplex=DuplexNoTumble"}));
}

TEST(Capabilities, DirectAndJSON) {
  Capabilities direct = DirectCapabilities();
  // Compared as exact text, which fixes the order of the fields too. The resolutions, the PPD
  // choices and the option keys must not appear.
  EXPECT_EQ(base::EncodeJSONCompact(base::ToJson(direct)),
            R"({"defaults":{"media":"iso_a4_210x297mm","sides":"one-sided","color":"color"},)"
            R"("media":[{"key":"iso_a4_210x297mm","label":"A4","width":21000,"height":29700}],)"
            R"("sides":["one-sided"],"color":["color"],"editable":false})");
  // Succeeds with an empty list: without a PPD there is no option to set.
  auto opts = direct.CUPSOptions({});
  ASSERT_TRUE(opts);
  EXPECT_TRUE(opts->empty());
}

// Raster resolutions: the default first, each once; forms that do not
// read are passed over; 300 dpi when none reads.
TEST(Capabilities, Resolutions) {
  using R = Capabilities::Resolution;
  // In the last case each form fails for its own reason: no "dpi" at the end, a value below 1 or
  // above 9600, no number before the "x", or an "x" left over after the second number. Only 360dpi
  // remains, and it becomes the first entry although the PPD's default was something else.
  const struct {
    std::string name;
    std::vector<std::string_view> lines;
    std::vector<R> want;
  } cases[] = {
      {"none", {}, {{300, 300}}},
      {"default among the choices",
       {"*DefaultResolution: 600dpi", "*Resolution 300dpi/300 DPI: \"\"", "*Resolution 600dpi/600 DPI: \"\"",
        "*Resolution 1200x600dpi/1200 x 600: \"\""},
       {{600, 600}, {300, 300}, {1200, 600}}},
      {"default alone", {"*DefaultResolution: 1200x600dpi"}, {{1200, 600}}},
      {"forms that do not read",
       {"*DefaultResolution: Normal", "*Resolution 600x600: \"\"", "*Resolution 0dpi: \"\"",
        "*Resolution 99999dpi: \"\"", "*Resolution x300dpi: \"\"", "*Resolution 300x600xdpi: \"\"",
        "*Resolution 360dpi: \"\""},
       {{360, 360}}},
  };
  for (const auto& c : cases) {
    // The "none" case adds no line at all, which shows the 300 dpi fallback.
    std::string ppd = PPDOf(kA4Only);
    for (std::string_view l : c.lines) ppd.append(l).append("\n");
    auto caps = CapabilitiesFor(ppd);
    ASSERT_TRUE(caps) << c.name << ": " << caps.error().message();
    EXPECT_EQ(caps->resolutions, c.want) << c.name;
  }
}

TEST(Capabilities, LongLineIsAnError) {
  // The junk value alone is one character over 4 MiB. The PPD before it is complete, so the error
  // shows that the whole text is refused, not just cut off at the long line.
  std::string ppd = PPDOf(kA4Only) + "*Junk: \"" + std::string((4 << 20) + 1, 'x') + "\"\n";
  auto caps = CapabilitiesFor(ppd);
  ASSERT_FALSE(caps);
  // The line reader's error comes out of CapabilitiesFor with its text unchanged.
  EXPECT_EQ(caps.error().message(), "PPD line too long");
}

}  // namespace
}  // namespace zivudez::drivers
