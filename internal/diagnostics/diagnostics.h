// The diagnostic report every connection check answers with: a status that
// only rises (ok → warning → error), the time the check started, and its
// steps, each with a stable code and Russian texts for the administrator.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/json.h"
#include "platform/base/timefmt.h"

namespace zivudez::diagnostics {

inline constexpr std::string_view kOK = "ok";
inline constexpr std::string_view kWarning = "warning";
inline constexpr std::string_view kError = "error";

struct Step {
  std::string code;
  std::string status;
  std::string message;
  std::string hint;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("code", self.code);
    v("status", self.status);
    v("message", self.message);
    v("hint", self.hint, base::kOmitEmpty);
  }
};

struct Report {
  std::string status = std::string(kOK);
  base::SysTime checked_at{};
  std::vector<Step> steps;

  void Add(Step step);
  // Appends an error step coded prefix + "_" + the failure's kind, with that
  // kind's message and hint. The error's own text is not kept.
  void Error(std::string_view prefix, const base::Error& err);

  base::Json ToJSON() const;
};

// A report started now: status "ok", no steps.
Report New();

// An HTTP status a device answered where 200 was expected: "HTTP 404".
base::Error HTTPStatus(int code);

// The kind of a failure, as Report::Error classifies it: "access", "path",
// "unavailable", "http_status", "canceled", "dns", "tls_ca", "tls_name",
// "tls_certificate", "tls_verify", "refused", "timeout" or "protocol".
std::string Classify(const base::Error& err);

}  // namespace zivudez::diagnostics
