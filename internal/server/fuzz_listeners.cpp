// Both of the daemon's HTTP listeners over one hostile connection each,
// with the settings they serve with: the main server's request-head limit
// and deadlines in front of the front door's handler, and the Samba
// gateway's smaller head limit in front of its submission handler (for a
// peer whose user id is mapped, so requests pass the credentials check).
// The first byte picks the listener (bit 7) and the read size (1 to 128
// bytes, or all at once for 0 and 0x80).
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "internal/sambaprint/sambaprint.h"
#include "internal/server/fuzz_request.h"
#include "internal/server/listeners.h"
#include "internal/server/server.h"
#include "platform/http/request_head.h"
#include "platform/net/bytes_stream.h"

using namespace zivudez;

namespace {

const http::ServerSettings& Main() {
  static const http::ServerSettings* settings = [] {
    auto* s = new http::ServerSettings(server::MainListenerSettings());
    s->handler = *server::fuzzing::BareFront().Handler();
    s->body_limits = server::fuzzing::BareFront().RouteBodyLimits;
    return s;
  }();
  return *settings;
}

const http::ServerSettings& Gateway() {
  static const http::ServerSettings* settings = [] {
    auto* s = new http::ServerSettings(server::GatewayListenerSettings());
    http::Handler submit = server::fuzzing::BareFront().SambaHandler({{"1000", "alice@EXAMPLE.TEST"}});
    s->handler = [submit](http::Request& req, http::ResponseWriter& w) {
      req.context = sambaprint::WithUID(req.context, 1000);
      submit(req, w);
    };
    return s;
  }();
  return *settings;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool gateway = (data[0] & 0x80) != 0;
  const size_t low = data[0] & 0x7f;
  const size_t piece = low == 0 ? size : low % 128 + 1;
  net::BytesStream stream(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), piece);
  http::internal::ServeStream(gateway ? Gateway() : Main(), stream);
  return 0;
}
