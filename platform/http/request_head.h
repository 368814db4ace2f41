// Private to the server: the checks a parsed request head must pass before
// a handler sees it, and the Request made from it. Included only by .cpp
// files of this folder (and the fuzz target).
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstdint>
#include <limits>
#include <string>

#include "platform/http/handler.h"
#include "platform/http/server.h"

namespace zivudez::http::internal {

// Beast's request parser, except that a header or trailer field too long for
// Beast's field store (a name or value of 65,534 bytes or more, which it
// would refuse by throwing std::length_error) fails the parse with
// header_limit, so the server answers 431 like any other oversized head.
// Beast keeps a field's offsets in 16 bits, with two bytes for ": ".
inline constexpr size_t kMaxFieldBytes = std::numeric_limits<uint16_t>::max() - 2;

template <class Body>
class BoundedParser : public boost::beast::http::request_parser<Body> {
 public:

 private:
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, boost::beast::error_code& ec) override {
    if (name_string.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
      ec = boost::beast::http::error::header_limit;
      return;
    }
    this->get().insert(name, name_string, value);
  }
};

// Whether the unfinished last line of an incomplete request head (past its
// request line) is already a field that BoundedParser will refuse: a name
// or a value (without the blanks around it) longer than kMaxFieldBytes. The
// answer, 431, need not wait for a line end that a client may never send.
// `past_request_line`: the parser has taken the request line (it takes
// each complete line out of the buffer).
bool UnfinishedFieldTooLong(const boost::beast::flat_buffer& buffer, bool past_request_line);
template <class Body>
bool UnfinishedFieldTooLong(const boost::beast::flat_buffer& buffer, const BoundedParser<Body>& parser) {
  return UnfinishedFieldTooLong(buffer, !parser.get().target().empty());
}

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

// Serves the requests on `stream` one after another as the server serves a
// connection (the same head checks, bodies, answers and limits), but with
// blocking reads, until the connection would close. For the fuzz target.
void ServeStream(const ServerSettings& settings, net::Stream& stream);

}  // namespace zivudez::http::internal
