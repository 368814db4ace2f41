// Request bytes from the network up to the handler: the parser, the head
// checks, the router with a table of every pattern kind, and the body.
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <cstdint>

#include "platform/http/httptest.h"
#include "platform/http/request_head.h"
#include "platform/http/router.h"

namespace http = zivudez::http;
namespace bhttp = boost::beast::http;

namespace {

// One handler serves every pattern: PathValue gives "" for a name the matched pattern lacks. The
// patterns overlap on purpose, so /api/items/ftp competes with /api/items/{id} and with the /api/
// prefix.
http::Router* MakeRouter() {
  auto* router = new http::Router();
  auto answer = [](http::Request& req, http::ResponseWriter& w) {
    // A body over 4096 bytes makes ReadAll fail, and the answer then simply leaves it out.
    auto body = http::ReadAll(req.body(), 4096);
    (void)w.Write(req.PathValue("id") + req.PathValue("rest") + req.query().Get("q") + req.header.Get("Host") +
                  (body ? *body : std::string()));
  };
  for (const char* pattern : {"GET /{$}", "GET /assets/", "GET /device/{id}", "POST /ipp/printers/{id}",
                              "/inbox/{id}/{rest...}", "/inbox/{id}", "PUT /api/items/{id}", "PUT /api/items/ftp",
                              "/api/", "HEAD /head"}) {
    (void)router->Handle(pattern, answer);
  }
  return router;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built on the first input and shared by all later ones, so Serve must leave no state in it.
  static http::Router* router = MakeRouter();
  bhttp::request_parser<bhttp::empty_body> parser;
  parser.header_limit(8192);
  // Stops the parser at the end of the head, so that `used` marks where the body begins.
  parser.eager(false);
  boost::system::error_code ec;
  size_t used = 0;
  while (!parser.is_header_done() && used < size) {
    size_t n = parser.put(boost::asio::buffer(data + used, size - used), ec);
    // Input that ends inside the head sets an error here; the zero check keeps the loop from
    // spinning without progress.
    if (ec || n == 0) return 0;
    used += n;
  }
  if (!parser.is_header_done()) return 0;
  http::internal::Head head = http::internal::CheckHead(parser.get());
  if (head.status != 0 || head.server_options) return 0;
  // Everything after the head becomes the body, with its real size as declared length whatever
  // Content-Length the head carried.
  http::StringBody body(std::string(reinterpret_cast<const char*>(data) + used, size - used));
  head.request.SetBody(body);
  http::ResponseRecorder w;
  router->Serve(head.request, w);
  return 0;
}
