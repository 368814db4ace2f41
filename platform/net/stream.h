// A byte stream with deadlines and cancellation, over a socket or a TLS
// session. Every protocol client and server of the platform reads and writes
// through it, so time limits and cancellation behave the same everywhere.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/context.h"
#include "platform/base/result.h"

namespace zivudez::net {

// An operation that ran past its deadline: kind timeout, text "i/o timeout".
extern const base::Error ErrIOTimeout;
// An operation on a stream that was closed or shut down locally.
extern const base::Error ErrClosed;

struct TLSInfo;  // platform/net/tls.h

class Stream {
 public:
  virtual ~Stream() = default;

  // Reads up to `n` bytes; 0 means the peer ended the stream. Fails with
  // ErrIOTimeout past the read deadline, with the context's error when the
  // context ends, and with kind refused/protocol for transport failures.
  virtual base::Result<size_t> Read(void* buf, size_t n) = 0;
  // Writes some of the bytes (at least one unless failing).
  virtual base::Result<size_t> Write(const void* buf, size_t n) = 0;
  base::Status WriteAll(std::string_view data);
  // Reads exactly `n` bytes; a stream that ends first is a protocol error
  // "unexpected EOF".
  base::Status ReadFull(void* buf, size_t n);

  // Absolute deadlines; std::nullopt removes one.
  virtual void SetReadDeadline(std::optional<base::TimePoint> t) = 0;
  virtual void SetWriteDeadline(std::optional<base::TimePoint> t) = 0;
  void SetDeadline(std::optional<base::TimePoint> t) {
    SetReadDeadline(t);
    SetWriteDeadline(t);
  }
  // Blocking operations also end when this context ends.
  virtual void SetContext(base::Context ctx) = 0;

  // Ends our direction of the stream (TLS: close_notify, then shutdown of
  // the socket's write side).
  virtual base::Status CloseWrite() = 0;
  // Safe from any thread: wakes every blocked operation, which then fails
  // with ErrClosed. The descriptor stays open until Close().
  virtual void Shutdown() = 0;
  // Releases the descriptor. Only the owner calls it, when no other thread
  // can still be inside the stream.
  virtual void Close() = 0;

  virtual int fd() const = 0;
  // "ip:port" with IPv6 in brackets; "" for Unix sockets without a name.
  virtual std::string LocalAddress() const = 0;
  virtual std::string RemoteAddress() const = 0;
  // The established session of a TLS stream; null for a plain one.
  virtual const TLSInfo* TLS() const { return nullptr; }
  // True when every byte a Read could return is still in the socket, so
  // that a wait for the descriptor's readiness can come before the read.
  // False when the stream may hold bytes of its own (a TLS session's
  // decrypted records, bytes to replay).
  virtual bool Unbuffered() const { return false; }
};

// The stream over a connected socket descriptor, which it takes over (and
// switches to non-blocking mode).
std::unique_ptr<Stream> NewFdStream(int fd);

// Waits until `fd` is ready for `events` (POLLIN/POLLOUT), the deadline
// passes (ErrIOTimeout), the context ends (its error) or `wake_fd` becomes
// readable (ErrClosed). Shared by every stream implementation.
base::Status WaitReady(int fd, short events, std::optional<base::TimePoint> deadline, const base::Context& ctx,
                       int wake_fd);

// "ip:port" of a socket address; IPv6 in brackets.
std::string FormatSockaddr(const void* sockaddr, size_t len);

}  // namespace zivudez::net
