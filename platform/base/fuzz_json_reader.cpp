// Fuzzes the strict JSON request reader, the settings overlay and the
// re-indenter of JSON replies, whose output must read as the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/base/json.h"

namespace {

struct Nested {
  std::string name;
  std::vector<int64_t> values;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("name", self.name);
    v("values", self.values);
  }
};

// Between them the fields reach the string, boolean, integer, map, optional, record and, through
// Nested, list branches of the decoder.
struct Target {
  std::string text;
  bool flag = false;
  int64_t number = 0;
  std::map<std::string, std::string> map;
  std::optional<Nested> nested;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("text", self.text);
    v("flag", self.flag);
    v("number", self.number);
    v("map", self.map);
    v("nested", self.nested);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  Target t;
  // Inputs over 1024 bytes exercise the limit handling; what decodes is also encoded again.
  if (zivudez::base::DecodeStrict(body, 1024, t)) {
    (void)zivudez::base::EncodeJSON(zivudez::base::ToJson(t));
  }
  // A new target, since a failed strict decode may have filled part of t. Overlay has no size
  // limit.
  Target o;
  (void)zivudez::base::Overlay(body, o);
  if (auto indented = zivudez::base::IndentJSON(body)) {
    auto before = zivudez::base::ParseJSON(body);
    auto after = zivudez::base::ParseJSON(*indented);
    // Objects here keep their key order, so a reordering counts as a difference too. Aborting is
    // how the fuzzer learns of a failure.
    if (!before || !after || *before != *after) std::abort();
  }
  return 0;
}
