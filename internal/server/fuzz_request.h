// The request of a fuzz input: a head ("METHOD TARGET", header lines, a
// blank line) and the body after it. Shared by the front end's fuzz targets.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/server/server.h"
#include "platform/base/strings.h"
#include "platform/http/handler.h"

namespace zivudez::server::fuzzing {

inline std::optional<http::Request> RequestFromText(std::string_view in) {
  size_t head_end = in.find("\n\n");
  std::string_view head = in.substr(0, head_end);
  std::string_view body = head_end == std::string_view::npos ? std::string_view() : in.substr(head_end + 2);
  size_t line_end = head.find('\n');
  std::string_view first = head.substr(0, line_end);
  size_t space = first.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  auto req = http::Request::New(std::string(first.substr(0, space)), first.substr(space + 1));
  if (!req) return std::nullopt;
  while (line_end != std::string_view::npos) {
    head = head.substr(line_end + 1);
    line_end = head.find('\n');
    std::string_view line = head.substr(0, line_end);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    req->header.Add(line.substr(0, colon), base::TrimSpace(line.substr(colon + 1)));
  }
  req->tls = in.size() % 2 == 1;
  req->SetBody(std::make_unique<http::StringBody>(std::string(body)));
  return std::move(*req);
}

// A front end with nothing but its token, made once per process: the
// routes that need a service answer that it is unavailable.
inline server::Server& BareFront() {
  static server::Server* front = [] {
    auto* s = new server::Server;
    s->Token = std::string(40, 't');
    return s;
  }();
  return *front;
}

}  // namespace zivudez::server::fuzzing
