// Context: the carrier of cancellation, deadlines and request-scoped values.
//
// A Context is a cheap, copyable handle. Cancelling a context cancels every
// context derived from it. Blocking code waits on Done() through WaitUntil(),
// or polls DoneFd() beside its own descriptors.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "platform/base/error.h"

namespace zivudez::base {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;
using TimePoint = Clock::time_point;

class Context;
using CancelFunc = std::function<void()>;

class Context {
 public:
  // The background context: never done, no deadline, no values.
  Context() = default;

  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once done; an empty error before.
  Error Err() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<TimePoint> Deadline() const;
  // Time left until the deadline (zero when passed), or `fallback` when the
  // context has none.
  Duration Remaining(Duration fallback) const;

  // Block until the context is done or `until` passes. True when done.
  bool WaitUntil(TimePoint until) const;
  bool WaitFor(Duration d) const { return WaitUntil(Clock::now() + d); }
  // Block until done. Never returns for a context that cannot end.
  void Wait() const;

  // A descriptor that becomes readable once the context is done, for poll();
  // -1 for a context that can never end (poll() ignores negative entries).
  // The descriptor stays owned by the context.
  int DoneFd() const;

  // The value stored under `key` by WithValue here or in an ancestor.
  std::shared_ptr<const void> Value(const void* key) const;
  template <class T>
  std::shared_ptr<const T> ValueAs(const void* key) const {
    return std::static_pointer_cast<const T>(Value(key));
  }

  struct CancelNode;
  struct ValueNode;

 private:
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, TimePoint);
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend Context WithoutCancel(const Context&);
  friend Context WithValue(const Context&, const void*, std::shared_ptr<const void>);
  friend std::function<bool()> AfterFunc(const Context&, std::function<void()>);

  std::shared_ptr<CancelNode> cancel_;  // null: can never end
  std::shared_ptr<const ValueNode> values_;
};

inline Context Background() { return Context(); }

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);
// Keeps the parent's values but is never cancelled by it.
Context WithoutCancel(const Context& parent);
Context WithValue(const Context& parent, const void* key, std::shared_ptr<const void> value);

// Runs `f` once, on the context service thread, after `ctx` is done. The
// returned function stops that from happening; it returns true when it did.
std::function<bool()> AfterFunc(const Context& ctx, std::function<void()> f);

// Sleep for `d` unless the context ends first; returns the context's error
// when it ended.
Error SleepFor(const Context& ctx, Duration d);

}  // namespace zivudez::base
