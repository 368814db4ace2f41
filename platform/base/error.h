// Errors as values: a message, an optional wrapped cause, an optional
// sentinel identity and, for network failures, a kind.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace zivudez::base {

// The failure kinds every network client fills at the point of failure.
// Diagnostics read the kind and never parse message text.
enum class Kind {
  kNone,
  kDNS,
  kRefused,
  kTimeout,
  kCanceled,
  kTLSCA,
  kTLSName,
  kTLSCertificate,
  kTLSVerify,
  kProtocol,
  kAccess,
  kPath,
  kUnavailable,
  kHTTPStatus,
};

// "dns", "refused", "timeout", ...; "" for kNone.
std::string_view KindName(Kind kind);

class Error {
 public:
  // An empty error: no failure. Result<T> never holds one of these.
  Error() = default;

  // A new error with the given text.
  static Error New(std::string message, Kind kind = Kind::kNone);
  // A new error with a kind and a numeric code on the same layer (an HTTP
  // status for Kind::kHTTPStatus, an errno for a system call).
  static Error New(std::string message, Kind kind, int code);
  // A sentinel: an error with an identity that Is() finds through wrapping.
  // Sentinels are made once, at namespace scope, and compared by identity.
  static Error Sentinel(std::string message, Kind kind = Kind::kNone);

  // "context: cause". The kind, status code and sentinel identity of the
  // cause stay visible through the wrapper.
  static Error Wrap(std::string_view context, const Error& cause);
  // An error whose whole text is given by the caller (for formats where the
  // cause's text does not simply follow a prefix), still wrapping `cause`.
  static Error WithCause(std::string text, const Error& cause);
  // Same error text and cause chain, with a different kind.
  Error WithKind(Kind kind) const;
  // Attach a numeric code (an HTTP status for Kind::kHTTPStatus, say).
  Error WithCode(int code) const;

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The whole text, wrapping prefixes included.
  const std::string& message() const;
  // The first kind other than kNone found walking the chain outward-in.
  Kind kind() const;
  // The first non-zero code along the chain, 0 when none.
  int code() const;
  // True when any layer of the chain carries `kind`.
  bool HasKind(Kind kind) const;
  // The code of the outermost layer that carries `kind` (0 when none).
  int CodeOf(Kind kind) const;
  // The wrapped cause, or an empty error.
  Error cause() const;

  // True when this error or anything it wraps is `target` (same identity).
  bool Is(const Error& target) const;

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

// Shared sentinels of the platform.
extern const Error ErrCanceled;          // "context canceled", kind canceled
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded", kind timeout

}  // namespace zivudez::base
