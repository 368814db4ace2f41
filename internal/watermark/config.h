// The watermark policy (stored in the settings store under "watermark") and
// the stamp text's placeholders.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/json.h"
#include "platform/base/result.h"
#include "platform/base/timefmt.h"

namespace zivudez::watermark {

struct Config {
  bool enabled = false;
  std::string text;      // may hold {{user}}, {{job}} and {{date}}
  double opacity = 0;
  int angle = 0;         // degrees, counter-clockwise
  int font_size = 0;     // points
  std::string version;   // set each time the policy is saved

  bool operator==(const Config&) const = default;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("enabled", self.enabled);
    v("text", self.text);
    v("opacity", self.opacity);
    v("angle", self.angle);
    v("font_size", self.font_size);
    v("version", self.version, base::kOmitEmpty);
  }
};

// The policy in force when none is stored: disabled,
// "КОНФИДЕНЦИАЛЬНО · {{user}}", opacity 0.15, angle 45, font size 32.
Config Default();

// Checks text, opacity, angle and font size, in this order, and returns the
// first failure with its Russian message. Enabled and version are not
// looked at: a disabled policy must be valid all the same.
base::Status Validate(const Config& config);

// The stamp text for one job: "{{user}}" becomes the owner, "{{job}}" the
// job id and "{{date}}" `now` in UTC as 2026-12-15T06:09:40Z, in one
// left-to-right pass (what a replacement brings in is not replaced again).
std::string ExpandText(std::string_view text, std::string_view owner, std::string_view job_id, base::SysTime now);

}  // namespace zivudez::watermark
