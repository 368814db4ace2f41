// Request bytes from the network up to the handler, through the server's
// own request loop with the main listener's settings: the parser, the head
// checks, 431 and 505, bodies (declared, chunked with trailers,
// 100-continue, read ahead or refused by the server against their route's
// limit, read by the handler or drained by the server), the router
// and the answers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/server/listeners.h"
#include "platform/http/request_head.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/net/bytes_stream.h"

namespace http = zivudez::http;
namespace net = zivudez::net;
namespace base = zivudez::base;

namespace {

http::ServerSettings* MakeSettings() {
  static http::Router* router = new http::Router();
  auto read = [](http::Request& req, http::ResponseWriter& w) {
    auto body = http::ReadAll(req.body(), 1 << 20);
    if (!body) return http::Error(w, body.error().message(), 400);
    (void)w.Write(req.PathValue("id") + req.PathValue("rest") + req.query().Get("q") + req.header.Get("Host") + *body);
  };
  // Answers without reading: the server drains or closes.
  auto ignore = [](http::Request& req, http::ResponseWriter& w) {
    w.header().Set("X-Path", req.path);
    (void)w.Write(std::string(5000, 'x'));  // past the short-answer buffer: chunked
  };
  for (const char* pattern : {"GET /{$}", "GET /assets/", "GET /device/{id}", "PUT /api/items/{id}",
                              "PUT /api/items/ftp", "HEAD /head"}) {
    (void)router->Handle(pattern, read);
  }
  // Routes of large bodies, which their handlers read themselves; the
  // others' bodies the server reads first, or refuses over 16 KiB.
  const http::BodyLimit large{1 << 20, "document exceeds size limit"};
  for (const char* pattern : {"POST /ipp/printers/{id}", "/inbox/{id}/{rest...}"}) (void)router->Handle(pattern, read, large);
  (void)router->Handle("/inbox/{id}", ignore, large);
  for (const char* pattern : {"/api/", "POST /ignore"}) (void)router->Handle(pattern, ignore);
  auto* settings = new http::ServerSettings(zivudez::server::MainListenerSettings());
  settings->handler = router->AsHandler();
  settings->body_limits = router->AsBodyLimits();
  return settings;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static http::ServerSettings* settings = MakeSettings();
  if (size == 0) return 0;
  // The first byte picks the read size: 1 to 128 bytes, or all at once.
  size_t piece = data[0] == 0 ? size : data[0] % 128 + 1;
  // The client's side of the connection; answers are swallowed.
  net::BytesStream stream(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), piece);
  http::internal::ServeStream(*settings, stream);
  return 0;
}
