/*
 * Reads a PPD into print choices and turns a job's choices back into PPD settings. CapabilitiesFor
 * first collects the lines into a Table, from which the Read functions fill media, sides, colour
 * and resolutions, keeping for each keyword the PPD choice behind it. Resolve merges a job over
 * the defaults and refuses what is not offered; CUPSOptions resolves first and then looks up the
 * stored choices. Only reading the lines and the paper sizes can fail, as the other options have
 * fallbacks.
 */
#include "internal/drivers/capabilities.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_map>

#include "internal/drivers/ppd.h"
#include "platform/base/strings.h"

namespace zivudez::drivers {

namespace {

// PPD PageSize choice -> the size it stands for.
const std::unordered_map<std::string, Media>& MediaSizes() {
  // Looked up by the exact PPD spelling, so "a4" is not found. The last field, the PPD choice, is
  // empty here and filled in by ReadMedia on its copy of the row.
  static const std::unordered_map<std::string, Media> table = {
      {"A4", {"iso_a4_210x297mm", "A4", 21000, 29700, ""}},
      {"A3", {"iso_a3_297x420mm", "A3", 29700, 42000, ""}},
      {"A5", {"iso_a5_148x210mm", "A5", 14800, 21000, ""}},
      {"Letter", {"na_letter_8.5x11in", "Letter", 21590, 27940, ""}},
      {"Legal", {"na_legal_8.5x14in", "Legal", 21590, 35560, ""}},
      {"B5", {"iso_b5_176x250mm", "B5", 17600, 25000, ""}},
  };
  return table;
}

// The one size that replaces the B5 row when the PPD's dimension says JIS.
const Media kJISB5 = {"jis_b5_182x257mm", "B5 (JIS)", 18200, 25700, ""};

// The keyword/value table of a PPD and the choices listed per keyword.
struct Table {
  std::unordered_map<std::string, std::string> values;
  std::unordered_map<std::string, std::vector<std::string>> choices;

  const std::string& Value(const std::string& key) const {
    // Static, because the function returns a reference that must outlive the call.
    static const std::string empty;
    auto it = values.find(key);
    return it == values.end() ? empty : it->second;
  }
  bool HasValue(const std::string& key) const { return values.count(key) > 0; }
  const std::vector<std::string>& Choices(const std::string& keyword) const {
    static const std::vector<std::string> none;
    auto it = choices.find(keyword);
    return it == choices.end() ? none : it->second;
  }
};

base::Result<Table> ReadTable(std::string_view ppd) {
  Table t;
  ZV_TRY(ForEachLine(ppd, [&](std::string_view line) {
    // For "*PageSize A4/A4: ..." the key is cut at the slash to "*PageSize A4". The value is
    // stored under that whole key, and "A4" is added to the choices of "*PageSize". A repeated key
    // overwrites its value but adds its choice again.
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view key = line.substr(0, colon);
    key = key.substr(0, key.find('/'));
    t.values[std::string(key)] = std::string(TrimValue(line.substr(colon + 1)));
    size_t blank = key.find(' ');
    if (blank != std::string_view::npos)
      t.choices[std::string(key.substr(0, blank))].emplace_back(key.substr(blank + 1));
  }));
  return t;
}

// A decimal floating-point number; from_chars alone refuses the leading "+"
// that PPDs may carry ("+595").
bool ParseNumber(std::string_view s, double* out) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    // from_chars takes a minus sign itself, so without this check "+-420" would read as -420.
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) return false;
  }
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  // The whole text must be used up, so a number with anything behind it is refused.
  return ec == std::errc() && end == s.data() + s.size();
}

base::Status ReadMedia(const Table& t, Capabilities& caps) {
  const std::string& default_size = t.Value("*DefaultPageSize");
  bool have_default = false;
  for (const auto& choice : t.Choices("*PageSize")) {
    auto it = MediaSizes().find(choice);
    // Sizes outside the table are left out without an error, unless that leaves the default
    // missing.
    if (it == MediaSizes().end()) continue;
    Media row = it->second;
    auto dims = SplitFields(t.Value("*PaperDimension " + choice));
    // Anything but two fields counts as no dimension, and the table's size is then taken as it is,
    // except for B5.
    if (dims.size() == 2) {
      double w, h;
      if (!ParseNumber(dims[0], &w) || !ParseNumber(dims[1], &h)) continue;
      // Points, 72 to the inch, become hundredths of a millimetre, 2540 to the inch: 595 gives
      // about 20990, within 100 of A4's 21000.
      w = w * 2540 / 72;
      h = h * 2540 / 72;
      // "516 729" gives about 18203 by 25718, which is JIS B5. "499 709" gives about 17604 by
      // 25012 and stays with the ISO row.
      if (choice == "B5" && std::abs(w - kJISB5.width) < 100 && std::abs(h - kJISB5.height) < 100) row = kJISB5;
      // A size more than 1 mm off in either direction is not the paper its name promises, so it is
      // not offered.
      if (std::abs(w - row.width) > 100 || std::abs(h - row.height) > 100) continue;
    } else if (choice == "B5") {
      // Without a size ISO and JIS B5 cannot be told apart.
      continue;
    }
    row.choice = choice;
    // The default counts only if its size got this far; one skipped above leaves the PPD without a
    // default and fails the reading below.
    if (choice == default_size) {
      caps.defaults.media = row.key;
      have_default = true;
    }
    caps.media.push_back(std::move(row));
  }
  if (caps.media.empty() || !have_default)
    return base::Error::New("PPD не описывает поддерживаемый формат бумаги по умолчанию");
  return base::Ok();
}

// Keywords in order of first appearance, the first PPD choice per keyword,
// and the keyword of the PPD's default choice ("" when not recognised).
struct Mapped {
  std::vector<std::string> keywords;
  std::map<std::string, std::string> choices;
  std::string default_keyword;
};

template <class MapFn>
Mapped MapChoices(const Table& t, const std::string& option, MapFn map) {
  Mapped m;
  const std::string& default_choice = t.Value("*Default" + option);
  bool has_default = t.HasValue("*Default" + option);
  for (const auto& choice : t.Choices("*" + option)) {
    std::string keyword = map(choice);
    if (keyword.empty()) continue;
    // The first choice wins: with Gray and then Mono both meaning "monochrome", the keyword is
    // listed once and later sent as Gray.
    if (m.choices.emplace(keyword, choice).second) m.keywords.push_back(keyword);
    // Tested for repeated keywords too, so a default of Mono still makes "monochrome" the default
    // although Gray is what is sent.
    if (has_default && choice == default_choice) m.default_keyword = keyword;
  }
  return m;
}

void ReadSides(const Table& t, Capabilities& caps) {
  // Duplex is preferred as soon as it lists any choice, even an unknown one; JCLDuplex is not
  // consulted then.
  std::string key = t.Choices("*Duplex").empty() ? "JCLDuplex" : "Duplex";
  Mapped m = MapChoices(t, key, [](const std::string& c) -> std::string {
    if (c == "Off" || c == "None" || c == "False") return "one-sided";
    if (c == "DuplexTumble") return "two-sided-short-edge";
    if (c == "DuplexNoTumble") return "two-sided-long-edge";
    return "";
  });
  // side_key stays empty here, so CUPSOptions sends no duplex setting.
  if (m.keywords.empty()) {
    caps.sides = {"one-sided"};
    caps.defaults.sides = "one-sided";
    return;
  }
  caps.side_key = key;
  // Must come before the move below, which empties m.keywords.
  caps.defaults.sides = m.default_keyword.empty() ? m.keywords.front() : m.default_keyword;
  caps.sides = std::move(m.keywords);
  caps.side_choices = std::move(m.choices);
}

void ReadColor(const Table& t, Capabilities& caps) {
  for (std::string option : {"ColorModel", "ColorMode"}) {
    Mapped m = MapChoices(t, option, [](const std::string& c) -> std::string {
      std::string l = base::ToLower(c);
      if (l == "rgb" || l == "cmyk" || l == "color" || l == "colour") return "color";
      if (l == "gray" || l == "grey" || l == "mono" || l == "black" || l == "grayscale" || l == "monochrome")
        return "monochrome";
      return "";
    });
    // Colour has no "first choice" fallback: an option whose default is not recognised is passed
    // over whole, and the next one is tried.
    if (m.keywords.empty() || m.default_keyword.empty()) continue;
    caps.color_key = option;
    caps.color = std::move(m.keywords);
    caps.color_choices = std::move(m.choices);
    caps.defaults.color = m.default_keyword;
    return;
  }
  // With no usable option the PPD's general statements decide on a single colour value. color_key
  // stays empty, so nothing is sent for it.
  bool mono = base::EqualFold(t.Value("*ColorDevice"), "False") || t.Value("*DefaultColorSpace") == "Gray";
  caps.defaults.color = mono ? "monochrome" : "color";
  caps.color = {caps.defaults.color};
}

// A PPD resolution choice: "600dpi" or "1200x600dpi"; false for another
// form or a value outside 1 to 9600.
bool ParseResolution(std::string_view choice, Capabilities::Resolution* out) {
  if (!base::HasSuffix(choice, "dpi")) return false;
  choice.remove_suffix(3);
  // Without an "x" cross is the whole text and feed repeats it: "600" gives 600 by 600, "1200x600"
  // gives 1200 by 600.
  std::string_view cross = choice.substr(0, choice.find('x'));
  std::string_view feed = cross.size() < choice.size() ? choice.substr(cross.size() + 1) : cross;
  auto number = [](std::string_view s, int* v) {
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *v);
    return !s.empty() && ec == std::errc() && end == s.data() + s.size() && *v >= 1 && *v <= 9600;
  };
  // On false, out may already hold a new cross_feed, so callers must use it only after true.
  return number(cross, &out->cross_feed) && number(feed, &out->feed);
}

// The Resolution choices, the default first; 300 dpi when the PPD names
// none that reads.
void ReadResolutions(const Table& t, Capabilities& caps) {
  Capabilities::Resolution r;
  // The default need not be among the listed choices; it is put first either way.
  if (ParseResolution(t.Value("*DefaultResolution"), &r)) caps.resolutions.push_back(r);
  for (const std::string& choice : t.Choices("*Resolution")) {
    // Compared by value, so "600dpi" and "600x600dpi" make one entry.
    if (ParseResolution(choice, &r) &&
        std::find(caps.resolutions.begin(), caps.resolutions.end(), r) == caps.resolutions.end()) {
      caps.resolutions.push_back(r);
    }
  }
  if (caps.resolutions.empty()) caps.resolutions.push_back({300, 300});
}

bool Contains(const std::vector<std::string>& list, const std::string& v) {
  for (const auto& e : list)
    if (e == v) return true;
  return false;
}

}  // namespace

base::Result<Capabilities> CapabilitiesFor(std::string_view ppd) {
  ZV_ASSIGN(Table t, ReadTable(ppd));
  Capabilities caps;
  ZV_TRY(ReadMedia(t, caps));
  ReadSides(t, caps);
  ReadColor(t, caps);
  ReadResolutions(t, caps);
  // Stays false in DirectCapabilities, which has no PPD behind it.
  caps.editable = true;
  return caps;
}

Capabilities DirectCapabilities() {
  Capabilities caps;
  // This row has no PPD choice and both option keys stay empty, so CUPSOptions gives an empty list
  // for such a printer.
  caps.media = {MediaSizes().at("A4")};
  caps.sides = {"one-sided"};
  caps.color = {"color"};
  caps.defaults.media = "iso_a4_210x297mm";
  caps.defaults.sides = "one-sided";
  caps.defaults.color = "color";
  caps.resolutions = {{300, 300}};
  return caps;
}

base::Result<queue::PrintOptions> Capabilities::Resolve(const queue::PrintOptions& base,
                                                        const queue::PrintOptions& requested) const {
  queue::PrintOptions out = defaults;
  out.follow_me = false;
  // The later layer wins field by field; an empty text or zero copies means "not set" and leaves
  // the earlier value.
  for (const auto* layer : {&base, &requested}) {
    if (!layer->media.empty()) out.media = layer->media;
    if (!layer->sides.empty()) out.sides = layer->sides;
    if (!layer->color.empty()) out.color = layer->color;
    // Copies are no choice of the driver's: they pass through as asked.
    if (layer->copies != 0) out.copies = layer->copies;
  }
  // Checked only after merging, so an unsupported value in base does no harm if requested replaces
  // it.
  bool media_ok = false;
  for (const auto& m : media) media_ok = media_ok || m.key == out.media;
  if (!media_ok || !Contains(sides, out.sides) || !Contains(color, out.color))
    return base::Error::New("бумага, дуплекс или цвет не поддерживаются выбранным PPD");
  return out;
}

base::Result<std::vector<std::string>> Capabilities::CUPSOptions(const queue::PrintOptions& job) const {
  // Fields the job leaves empty take the defaults, and an unsupported value is an error rather
  // than a setting left out.
  ZV_ASSIGN(queue::PrintOptions resolved, Resolve(queue::PrintOptions{}, job));
  std::vector<std::string> out;
  // Does not stop at the first match: a size the PPD lists twice gives its setting twice.
  for (const auto& m : media)
    if (m.key == resolved.media && !m.choice.empty()) out.push_back("PageSize=" + m.choice);
  auto choice = [](const std::map<std::string, std::string>& choices, const std::string& keyword) {
    auto it = choices.find(keyword);
    return it == choices.end() ? std::string() : it->second;
  };
  if (!side_key.empty()) out.push_back(side_key + "=" + choice(side_choices, resolved.sides));
  if (!color_key.empty()) out.push_back(color_key + "=" + choice(color_choices, resolved.color));
  return out;
}

}  // namespace zivudez::drivers
