// The PPD of a desktop queue that prints to this server: a PDF queue that
// filters nothing on the client and offers the printer's paper sizes,
// duplex modes and colour modes, with given defaults.
#include <fmt/format.h>

#include <string>
#include <string_view>

#include "internal/server/server.h"

namespace zivudez::server {

namespace {

// The part that is the same for every printer. It ends in a newline, so clientPPD can append its
// own lines directly. The "-" in the cupsFilter2 lines tells CUPS to run no filter program.
constexpr std::string_view kHeader =
    "*PPD-Adobe: \"4.3\"\n"
    "*FormatVersion: \"4.3\"\n"
    "*FileVersion: \"1.0\"\n"
    "*LanguageVersion: English\n"
    "*LanguageEncoding: ISOLatin1\n"
    "*PCFileName: \"ZIVUDEZ.PPD\"\n"
    "*Manufacturer: \"Zivudez\"\n"
    "*Product: \"(Zivudez PDF Queue)\"\n"
    "*ModelName: \"Zivudez PDF Queue\"\n"
    "*NickName: \"Zivudez PDF Queue\"\n"
    "*ShortNickName: \"Zivudez PDF\"\n"
    "*cupsVersion: 2.4\n"
    "*cupsManualCopies: True\n"
    "*cupsFilter2: \"application/pdf application/pdf 0 -\"\n"
    "*cupsFilter2: \"application/vnd.cups-pdf application/pdf 0 -\"\n"
    "*LanguageLevel: \"3\"\n"
    "*PSVersion: \"(3010.000) 0\"\n"
    "*FileSystem: False\n"
    "*LandscapeOrientation: Plus90\n"
    "*TTRasterizer: Type42\n"
    "*DefaultFont: Courier\n"
    "*Font Courier: Standard \"(001.007)\" Standard ROM\n";

// Plain B5 is the JIS size in PPD naming, so the ISO one needs its own keyword. A size that
// printers can offer needs a row here: clientPPD writes the result unchecked, and an empty name
// would leave a line without its option keyword.
std::string_view sizeName(std::string_view media) {
  static constexpr std::pair<std::string_view, std::string_view> kSizes[] = {
      {"iso_a4_210x297mm", "A4"},     {"iso_a3_297x420mm", "A3"},       {"iso_a5_148x210mm", "A5"},
      {"na_letter_8.5x11in", "Letter"}, {"na_legal_8.5x14in", "Legal"}, {"iso_b5_176x250mm", "ISOB5"},
      {"jis_b5_182x257mm", "B5"},
  };
  for (const auto& [key, name] : kSizes) {
    if (key == media) return name;
  }
  return "";
}

std::string_view duplexName(std::string_view sides) {
  if (sides == "one-sided") return "None";
  if (sides == "two-sided-long-edge") return "DuplexNoTumble";
  if (sides == "two-sided-short-edge") return "DuplexTumble";
  return "";
}

// Anything but the two duplex values gives the single-sided code, unlike duplexName, which returns
// an empty name for a value it does not know.
std::string_view duplexCode(std::string_view sides) {
  if (sides == "two-sided-long-edge") return "<</Duplex true/Tumble false>>setpagedevice";
  if (sides == "two-sided-short-edge") return "<</Duplex true/Tumble true>>setpagedevice";
  return "<</Duplex false>>setpagedevice";
}

std::string_view colorName(std::string_view color) {
  if (color == "color") return "RGB";
  if (color == "monochrome") return "Gray";
  return "";
}

// Hundredths of a millimetre in points.
double points(int hundredths) { return static_cast<double>(hundredths) * 72 / 2540; }

}  // namespace

// What the printer offers comes from its capabilities, while defaults only fills the Default
// lines. Those values are not checked against the choices here, so the caller must pass options
// that the printer has.
base::Result<std::string> Server::clientPPD(const queue::PrintOptions& defaults, const queue::Printer& printer) const {
  ZV_ASSIGN(drivers::Capabilities caps, capabilities(printer));
  std::string out(kHeader);
  // fmt::runtime turns off the compile-time check, so placeholders and arguments must be matched
  // by hand; too few arguments throw when the line is written. Braces inside an argument, such as
  // a label, are plain text.
  auto line = [&out](fmt::string_view format, auto&&... args) {
    fmt::format_to(std::back_inserter(out), fmt::runtime(format), args...);
    out += '\n';
  };

  // This follows what the printer can do, not the chosen default: a colour printer with a
  // monochrome default gets DefaultColorSpace RGB and DefaultColorModel Gray.
  bool color = false;
  for (const std::string& c : caps.color) color = color || c == "color";
  line("*ColorDevice: {}", color ? "True" : "False");
  line("*DefaultColorSpace: {}", color ? "RGB" : "Gray");

  const std::string_view page = sizeName(defaults.media);
  // Both groups list the same sizes with the same code; only the opening line differs.
  for (std::string_view group : {"PageSize", "PageRegion"}) {
    line(group == "PageSize" ? "*OpenUI *PageSize/Paper: PickOne" : "*OpenUI *PageRegion: PickOne");
    line("*Default{}: {}", group, page);
    for (const drivers::Media& m : caps.media) {
      // A4 is 21000 by 29700 hundredths of a millimetre: 21000 * 72 / 2540 gives 595.276 and the
      // height 841.890.
      line("*{} {}/{}: \"<</PageSize[{:.3f} {:.3f}]>>setpagedevice\"", group, sizeName(m.key), m.label,
           points(m.width), points(m.height));
    }
    line("*CloseUI: *{}", group);
  }

  line("*DefaultImageableArea: {}", page);
  line("*DefaultPaperDimension: {}", page);
  for (const drivers::Media& m : caps.media) {
    // The margins are zero, so the printable area is the full sheet and repeats the paper
    // dimension.
    line("*ImageableArea {}: \"0 0 {:.3f} {:.3f}\"", sizeName(m.key), points(m.width), points(m.height));
    line("*PaperDimension {}: \"{:.3f} {:.3f}\"", sizeName(m.key), points(m.width), points(m.height));
  }

  line("*OpenUI *Duplex: PickOne");
  line("*DefaultDuplex: {}", duplexName(defaults.sides));
  for (const std::string& s : caps.sides) line("*Duplex {}: \"{}\"", duplexName(s), duplexCode(s));
  line("*CloseUI: *Duplex");

  line("*OpenUI *ColorModel: PickOne");
  line("*DefaultColorModel: {}", colorName(defaults.color));
  // The code is empty, so a choice carries nothing but its name. The group is written even when
  // there is a single mode.
  for (const std::string& c : caps.color) line("*ColorModel {}: \"\"", colorName(c));
  line("*CloseUI: *ColorModel");
  return out;
}

}  // namespace zivudez::server
