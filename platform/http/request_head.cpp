/*
 * Turns a request head parsed by Beast into the server's own Request, or into an error status with
 * a problem text. CheckHead tests version, framing, Host and Expect before it builds the request,
 * and the first failed check decides the answer. The two functions that take a buffer work on raw
 * bytes instead, where no finished message is at hand.
 */
#include "platform/http/request_head.h"

#include <cctype>

#include "platform/base/strings.h"

namespace zivudez::http::internal {

namespace bhttp = boost::beast::http;

namespace {

// Bytes that may appear in a host: letters, digits and the punctuation of
// names, IPv6 literals, ports and percent escapes.
bool ValidHost(std::string_view host) {
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!$%&'()*+,-.:;=[]_~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

std::string_view View(boost::beast::string_view v) { return std::string_view(v.data(), v.size()); }

Head Refuse(int status, std::string problem) {
  Head head;
  head.status = status;
  head.problem = std::move(problem);
  return head;
}

}  // namespace

bool UnfinishedFieldTooLong(const boost::beast::flat_buffer& buffer, bool past_request_line) {
  constexpr size_t kMax = kMaxFieldBytes;
  auto data = buffer.data();
  std::string_view head(static_cast<const char*>(data.data()), data.size());
  // A buffer of at most kMax bytes cannot hold an overlong field, so short heads skip the search.
  if (head.size() <= kMax) return false;
  // Only the text after the last line end is unfinished. With no line end and no request line
  // taken yet, that text is the request line itself, not a field.
  size_t eol = head.rfind('\n');
  if (eol == std::string_view::npos && !past_request_line) return false;
  std::string_view line = eol == std::string_view::npos ? head : head.substr(eol + 1);
  size_t colon = line.find(':');
  // Without a colon, all of the line so far belongs to the name.
  if (colon == std::string_view::npos) return line.size() > kMax;
  if (colon > kMax) return true;
  return base::TrimSpace(line.substr(colon + 1)).size() > kMax;
}

Head CheckHead(const bhttp::request_header<>& msg) {
  int version = static_cast<int>(msg.version());
  if (version != 10 && version != 11) return Refuse(505, "unsupported protocol version");

  // Framing: chunked is the only transfer coding we take. (The parser has
  // already refused Transfer-Encoding beside Content-Length.)
  bool has_te = false;
  bool te_ok = true;
  for (const auto& field : msg) {
    if (field.name() != bhttp::field::transfer_encoding) continue;
    // A second Transfer-Encoding field fails even when both say chunked.
    if (has_te || !base::EqualFold(base::TrimSpace(View(field.value())), "chunked")) te_ok = false;
    has_te = true;
  }
  // Comes before the 501 below, so an HTTP/1.0 request gets 400 whatever coding it names.
  if (has_te && version == 10) return Refuse(400, "transfer coding in an HTTP/1.0 request");
  if (!te_ok) return Refuse(501, "unsupported transfer encoding");

  size_t host_count = msg.count(bhttp::field::host);
  if (host_count > 1) return Refuse(400, "too many Host headers");
  if (version == 11 && host_count == 0) return Refuse(400, "missing required Host header");
  std::string host_header = host_count ? std::string(View(msg[bhttp::field::host])) : "";

  bool expect_continue = false;
  if (msg.count(bhttp::field::expect)) {
    if (!base::EqualFold(base::TrimSpace(View(msg[bhttp::field::expect])), "100-continue")) return Refuse(417, "");
    // An HTTP/1.0 request may carry the field, but the flag stays false for it.
    expect_continue = version == 11;
  }

  std::string method(View(msg.method_string()));
  std::string_view target = View(msg.target());
  Head head;
  if (target == "*") {
    if (method != "OPTIONS") return Refuse(400, "request target * is only for OPTIONS");
    head.server_options = true;
    head.request.method = method;
    head.request.target = head.request.raw_path = head.request.path = "*";
  } else {
    auto parsed = Request::New(method, target);
    if (!parsed) return Refuse(400, parsed.error().message());
    head.request = std::move(*parsed);
  }
  Request& req = head.request;
  // The host of an absolute target wins; the Host header only fills in when the target named none.
  if (req.host.empty()) req.host = host_header;
  if (!ValidHost(req.host)) return Refuse(400, "malformed host");
  for (const auto& field : msg) req.header.Add(View(field.name_string()), View(field.value()));
  req.version = version;
  head.expect_continue = expect_continue;
  return head;
}

bool WellFormedVersion(const boost::beast::flat_buffer& buffer) {
  std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
  size_t eol = data.find("\r\n");
  // The nine bytes before the line end must be a space and the version, as in " HTTP/2.0". The
  // length test keeps eol - 9 from wrapping below zero.
  if (eol == std::string_view::npos || eol < 9) return false;
  std::string_view v = data.substr(eol - 9, 9);
  return v[0] == ' ' && v.substr(1, 5) == "HTTP/" && std::isdigit(static_cast<unsigned char>(v[6])) && v[7] == '.' &&
         std::isdigit(static_cast<unsigned char>(v[8]));
}

}  // namespace zivudez::http::internal
