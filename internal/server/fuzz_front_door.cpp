// The front door over arbitrary requests: the security wrapper, the origin
// checks, the gate with its cookie and token parsing, the console pages and
// the branding update with its logo decoding. The input is a request head
// ("METHOD TARGET", header lines, a blank line) and its body.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/server/server.h"
#include "platform/base/strings.h"
#include "platform/http/httptest.h"

using namespace zivudez;

namespace {

server::Server& Front() {
  static server::Server* front = [] {
    auto* s = new server::Server;
    s->Token = std::string(40, 't');
    return s;
  }();
  return *front;
}

const http::Handler& Handler() {
  static const http::Handler handler = *Front().Handler();
  return handler;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Logos get the decoder on their own as well, without the JSON around them.
  if (!in.empty() && in[0] == '\x89') (void)server::normalizeBrandLogo(base::Base64Encode(in));

  size_t head_end = in.find("\n\n");
  std::string_view head = in.substr(0, head_end);
  std::string_view body = head_end == std::string_view::npos ? std::string_view() : in.substr(head_end + 2);
  size_t line_end = head.find('\n');
  std::string_view first = head.substr(0, line_end);
  size_t space = first.find(' ');
  if (space == std::string_view::npos) return 0;
  auto req = http::Request::New(std::string(first.substr(0, space)), first.substr(space + 1));
  if (!req) return 0;
  while (line_end != std::string_view::npos) {
    head = head.substr(line_end + 1);
    line_end = head.find('\n');
    std::string_view line = head.substr(0, line_end);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    req->header.Add(line.substr(0, colon), base::TrimSpace(line.substr(colon + 1)));
  }
  req->tls = size % 2 == 1;
  req->SetBody(std::make_unique<http::StringBody>(std::string(body)));
  http::ResponseRecorder w;
  Handler()(*req, w);
  return 0;
}
