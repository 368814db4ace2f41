/*
 * Turns results and failures into HTTP answers and reads request bodies under a bound. Errors go
 * through an ordered chain of kinds, ending in a 500 that hides the internal text. Bodies pass
 * from ReadUpTo through the strict parser in decodeJSON, which answers 400 itself on failure, so a
 * caller that gets false must return without writing again.
 */
#include "internal/server/answer.h"

#include <memory>

#include "internal/auth/domain.h"
#include "internal/database/database.h"
#include "internal/queue/types.h"

namespace zivudez::server {

using base::Error;
using base::Result;
using base::Status;

// Its address is the key, not its value; the extern declaration in the header gives all users one
// object and so one address.
const char identityKey = 0;

base::Context WithIdentity(const base::Context& parent, auth::Identity who) {
  return base::WithValue(parent, &identityKey, std::make_shared<const auth::Identity>(std::move(who)));
}

std::string requestOrigin(const http::Request& req) {
  return std::string(req.tls ? "https" : "http") + "://" + req.header.Get("Host");
}

void respond(http::ResponseWriter& w, const base::Json& value) {
  w.header().Set("Content-Type", "application/json");
  (void)w.Write(base::EncodeJSON(value));
}

void respond(http::ResponseWriter& w, const base::Json& value, int status) {
  w.header().Set("Content-Type", "application/json");
  // Headers must be set before this call, which sends them along with the status.
  w.WriteHeader(status);
  (void)w.Write(base::EncodeJSON(value));
}

void respond(http::ResponseWriter& w, const Error& err) {
  if (base::Is(err, queue::ErrNotFound)) return http::Error(w, err.message(), 404);
  if (base::Is(err, queue::ErrConflict)) return http::Error(w, err.message(), 409);
  if (base::Is(err, queue::ErrTooLarge)) return http::Error(w, err.message(), 413);
  // A database server that is away (restarting, say) is a passing outage.
  if (base::Is(err, database::ErrStopped) || base::Is(err, database::ErrDiskFailure))
    return respondUnavailable(w, database::ErrStopped.message());
  if (Unavailable(err)) return respondUnavailable(w, kStoreUnavailable);
  http::Error(w, "internal server error", 500);
}

bool Unavailable(const Error& err) {
  return base::Is(err, database::ErrUnreachable) || base::Is(err, database::ErrStopped) ||
         base::Is(err, database::ErrDiskFailure) || base::Is(err, database::ErrCommitUnknown) ||
         auth::DirectoryUnavailable(err);
}

void respondUnavailable(http::ResponseWriter& w, std::string_view text) {
  w.header().Set("Retry-After", "30");
  http::Error(w, text, 503);
}

Result<std::string> ReadUpTo(http::Body& body, size_t limit) {
  std::string out;
  char buf[16384];
  while (out.size() < limit) {
    // The read size is capped by what is left: for a limit of 16385, a full first read of 16384
    // leaves room for one byte.
    ZV_ASSIGN(size_t n, body.Read(buf, std::min(sizeof buf, limit - out.size())));
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

bool decodeJSON(http::ResponseWriter& w, http::Request& req, base::Json* out, size_t limit) {
  // One byte more than the limit tells a value that runs past it.
  Result<std::string> body = ReadUpTo(req.body(), limit + 1);
  if (!body) {
    http::Error(w, base::ErrInvalidJSON.message(), 400);
    return false;
  }
  Result<base::Json> value = base::ReadOneJSON(*body, limit);
  if (!value) {
    http::Error(w, base::Is(value.error(), base::ErrNotOneJSON) ? base::ErrNotOneJSON.message()
                                                                 : base::ErrInvalidJSON.message(),
                400);
    return false;
  }
  *out = std::move(*value);
  return true;
}

}  // namespace zivudez::server
