// HTTP Basic credentials from an Authorization header: scheme, base64 and
// the split at the first ':'.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/http/handler.h"

namespace http = zivudez::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  http::Request req;
  req.header.Set("Authorization", std::string(reinterpret_cast<const char*>(data), size));
  auto creds = req.BasicAuth();
  if (creds && creds->user.find(':') != std::string::npos) __builtin_trap();  // the split is at the first ':'
  return 0;
}
