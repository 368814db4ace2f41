// A printer's print choices in IPP keywords (paper sizes, sides, colour),
// read from its PPD or fixed for a printer without one, and their
// translation back into PPD option settings for the filter chain.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/queue/types.h"
#include "platform/base/json.h"
#include "platform/base/result.h"

namespace zivudez::drivers {

// One paper size; width and height in hundredths of a millimetre, portrait.
struct Media {
  std::string key;    // IPP media keyword (PWG self-describing name)
  std::string label;  // "A4", "B5 (JIS)"
  int width = 0;
  int height = 0;
  std::string choice;  // the PPD PageSize choice; not serialised

  bool operator==(const Media&) const = default;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("key", self.key);
    v("label", self.label);
    v("width", self.width);
    v("height", self.height);
  }
};

struct Capabilities {
  queue::PrintOptions defaults;  // follow_me always false
  std::vector<Media> media;      // in the PPD's order
  std::vector<std::string> sides;
  std::vector<std::string> color;
  bool editable = false;  // read from a PPD
  // The raster resolutions in dots per inch, cross-feed by feed, the
  // default first; not serialised.
  struct Resolution {
    int cross_feed = 0;
    int feed = 0;
    bool operator==(const Resolution&) const = default;
  };
  std::vector<Resolution> resolutions;

  // PPD option names and choices behind the keywords; empty key: the
  // option is never sent.
  std::string side_key;
  std::map<std::string, std::string> side_choices;
  std::string color_key;
  std::map<std::string, std::string> color_choices;

  // Defaults, overridden by the non-empty fields of `base`, then of
  // `requested`; the merged values must be offered. The follow-me flag of
  // the result is false; the copies are the last layer's that asks more
  // than one.
  base::Result<queue::PrintOptions> Resolve(const queue::PrintOptions& base,
                                            const queue::PrintOptions& requested) const;
  // The job's options as "name=value" settings of the PPD's options.
  base::Result<std::vector<std::string>> CUPSOptions(const queue::PrintOptions& job) const;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("defaults", self.defaults);
    v("media", self.media);
    v("sides", self.sides);
    v("color", self.color);
    v("editable", self.editable);
  }
};

// The choices of a PPD.
base::Result<Capabilities> CapabilitiesFor(std::string_view ppd);
// The fixed choices of a printer without PPD: A4, one-sided, colour, and
// raster at 300 dpi.
Capabilities DirectCapabilities();

}  // namespace zivudez::drivers
