// The front door over arbitrary requests: the security wrapper, the origin
// checks, the gate with its cookie and token parsing, the console pages and
// the branding update with its logo decoding. The input is a request head
// ("METHOD TARGET", header lines, a blank line) and its body.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/server/fuzz_request.h"
#include "internal/server/server.h"
#include "platform/base/strings.h"
#include "platform/http/httptest.h"

using namespace zivudez;

namespace {

server::Server& Front() { return server::fuzzing::BareFront(); }

const http::Handler& Handler() {
  static const http::Handler handler = *Front().Handler();
  return handler;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Logos get the decoder on their own as well, without the JSON around them.
  if (!in.empty() && in[0] == '\x89') (void)server::normalizeBrandLogo(base::Base64Encode(in));

  auto req = server::fuzzing::RequestFromText(in);
  if (!req) return 0;
  http::ResponseRecorder w;
  Handler()(*req, w);
  return 0;
}
