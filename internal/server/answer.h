// The answer kit every route answers through: JSON answers and errors by
// kind, the strict body decoder, the bounded body read, the caller's origin
// and the identity a request carries.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "internal/auth/identity.h"
#include "platform/base/context.h"
#include "platform/base/json.h"
#include "platform/base/result.h"
#include "platform/http/handler.h"

namespace zivudez::server {

// The answer to a caller whose request needs a store that cannot be read
// now.
inline constexpr std::string_view kStoreUnavailable = "service unavailable";

// The request-context key under which an endpoint that authenticated its
// caller itself places an auth::Identity.
extern const char identityKey;
// A request context carrying `who` for identity() to find first.
base::Context WithIdentity(const base::Context& parent, auth::Identity who);

// "https" over TLS, else "http", then "://" and the Host header as sent.
std::string requestOrigin(const http::Request& req);

// The JSON answer: the value with the system's escaping and a newline,
// status 200 unless the handler wrote one before.
void respond(http::ResponseWriter& w, const base::Json& value);
// The JSON answer with another status.
void respond(http::ResponseWriter& w, const base::Json& value, int status);
// An error answer: not found 404, conflict 409, too large 413, each with the
// whole error text; a store that cannot be reached now 503 (Unavailable);
// anything else 500 "internal server error".
void respond(http::ResponseWriter& w, const base::Error& err);
// A passing outage of what the request needs: a database server away, the
// instance lock lost, a store stopped after a failed disk write, a
// directory that did not answer. Worth trying again later; it says
// nothing of the caller, its credentials or the record it asked for.
bool Unavailable(const base::Error& err);
// 503 with `text` and Retry-After, so that clients and gateways try again.
void respondUnavailable(http::ResponseWriter& w, std::string_view text);
template <class T>
void respond(http::ResponseWriter& w, const base::Result<T>& result) {
  if (!result) return respond(w, result.error());
  respond(w, base::ToJson(*result));
}

// Reads the body (at most 16384 bytes) as exactly one JSON value into
// `target`: a record (an object, keys matched ignoring case and unknown
// keys refused) or a list of them. A null body leaves `target` its empty
// value, which for a std::optional target tells null apart. On failure it
// has answered 400 "invalid JSON" or "expected one JSON object" and
// returns false.
bool decodeJSON(http::ResponseWriter& w, http::Request& req, base::Json* out, size_t limit = 16384);
template <class T>
bool decode(http::ResponseWriter& w, http::Request& req, T* target) {
  base::Json value;
  if (!decodeJSON(w, req, &value)) return false;
  if (value.is_null()) {
    *target = T{};
    return true;
  }
  T decoded{};
  if (!base::FromJson(value, decoded, true)) {
    http::Error(w, base::ErrInvalidJSON.message(), 400);
    return false;
  }
  *target = std::move(decoded);
  return true;
}

// Reads at most `limit` bytes of the body, whatever it declares.
base::Result<std::string> ReadUpTo(http::Body& body, size_t limit);

}  // namespace zivudez::server
