// Private to the server: the checks a parsed request head must pass before
// a handler sees it, and the Request made from it. Included only by .cpp
// files of this folder (and the fuzz target).
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <string>

#include "platform/http/handler.h"

namespace zivudez::http::internal {

struct Head {
  // 0 when the request is to be served; otherwise the status of the error
  // answer, with `problem` as its detail.
  int status = 0;
  std::string problem;
  Request request;
  bool expect_continue = false;
  // "OPTIONS *": answered by the server itself.
  bool server_options = false;
};

// Version, framing (only chunked), Host (exactly one for HTTP/1.1, valid
// bytes), Expect (only 100-continue) and the request target.
Head CheckHead(const boost::beast::http::request_header<>& msg);

// Whether the request line in `buffer` ends in a well-formed "HTTP/d.d", so
// a version the parser refuses is one we do not speak (505) rather than
// garbage (400).
bool WellFormedVersion(const boost::beast::flat_buffer& buffer);

}  // namespace zivudez::http::internal
