// Routing by method and path pattern.
//
// A pattern is "[METHOD ]PATH":
//   "GET /printers/{id}"   one method; a GET pattern also serves HEAD
//   "/inbox/{scanner}"     every method
//   "/assets/"             a trailing slash: the path and everything below it
//   "/files/{rest...}"     a trailing wildcard: the rest of the path (may be empty)
//   "/{$}"                 {$} at the end: exactly this path with its slash
// A `{name}` is a whole segment and matches one non-empty segment. Matching
// works segment by segment on the path as sent, each segment decoded on its
// own, so "%2F" inside a segment does not split it; values reach the handler
// decoded through Request::PathValue.
//
// When several patterns match, the most specific wins: the one whose
// requests are a strict subset of the other's (a literal segment beats a
// wildcard, a method beats none, HEAD beats GET). Two patterns that can match
// the same request without one being more specific conflict, and the second
// registration is refused.
//
// Requests that match no pattern get 404 "404 page not found"; those whose
// path matches only under other methods get 405 with an `Allow` header
// listing them, sorted. A path that is not clean ("//", ".", ".." segments)
// is redirected (301) to its clean form, query kept, and a path that matches
// only with a trailing slash added is redirected to that.
//
// Register every route before serving: dispatch does not lock.
#pragma once

#include <memory>
#include <string_view>

#include "platform/base/result.h"
#include "platform/http/handler.h"

namespace zivudez::http {

class Router {
 public:
  Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;
  ~Router();

  // Fails on a malformed pattern, a pattern registered twice, or one that
  // conflicts with an earlier one (the error names both).
  // The route reads at most `limit` of a request body (see BodyLimit).
  base::Status Handle(std::string_view pattern, Handler handler, BodyLimit limit = {});
  // A route whose handler serves another router: `limits` tells the limit
  // of the route the request reaches there.
  base::Status Handle(std::string_view pattern, Handler handler, BodyLimits limits);

  void Serve(Request& req, ResponseWriter& w) const;
  // A handler bound to this router, which must outlive it.
  Handler AsHandler() const;
  // The body limit of the route that serves `req`; the default one when no
  // route does (a redirect or a refusal reads nothing).
  BodyLimit Limit(const Request& req) const;
  // Whether a route serves `req` as it stands: not redirected, and matched
  // by a pattern with its method (a GET pattern matches HEAD as well).
  bool Serves(const Request& req) const;
  // Limit bound to this router, which must outlive it.
  BodyLimits AsBodyLimits() const;

 private:
  base::Status Add(std::string_view pattern, Handler handler, BodyLimit limit, BodyLimits inner_limits);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The clean form of an URL path: one leading slash, no empty, "." or ".."
// segments, a trailing slash kept.
std::string CleanPath(std::string_view path);

}  // namespace zivudez::http
