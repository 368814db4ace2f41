// The scanner check's reader of a capabilities answer, on any body a
// scanner may send, cut at the most the check reads: what it finds is one
// local name, without its namespace.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/server/server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data),
                        size < zivudez::server::kMaxScannerCapabilities ? size
                                                                          : zivudez::server::kMaxScannerCapabilities);
  auto root = zivudez::server::XMLRootElement(body);
  if (!root) return 0;
  if (root->empty() || root->find('\n') != std::string::npos) std::abort();
  return 0;
}
