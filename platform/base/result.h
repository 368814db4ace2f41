// Result<T>: a value or an Error, in the shape of std::expected.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/base/error.h"

namespace zivudez::base {

// The variant's index is the state: 0 holds the value, 1 the Error.
template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  // Implicit, so a function can simply return an Error. An empty one would make a failure without
  // a cause, which debug builds stop here.
  Result(Error err) : data_(std::in_place_index<1>, std::move(err)) {  // NOLINT: implicit
    assert(std::get<1>(data_) && "Result built from an empty Error");
  }
  // The exclusions leave Errors to the constructor above and Results to copy and move, even when T
  // could be built from either.
  template <class U = T>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::remove_cvref_t<U>, Error> &&
             !std::is_same_v<std::remove_cvref_t<U>, Result>)
  Result(U&& value) : data_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT: implicit

  bool has_value() const { return data_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  // Check has_value first: std::get throws std::bad_variant_access on a failed Result, and error()
  // does the same on a successful one.
  T& value() & { return std::get<0>(data_); }
  const T& value() const& { return std::get<0>(data_); }
  T&& value() && { return std::get<0>(std::move(data_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // Copies the held value, and the fallback argument is evaluated even when it is not needed.
  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

  const Error& error() const& { return std::get<1>(data_); }
  Error&& error() && { return std::get<1>(std::move(data_)); }

 private:
  std::variant<T, Error> data_;
};

// Success is an empty Error, so error() may be called on success here, and building from an empty
// Error gives success instead of an assertion.
template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;
  Result() = default;
  Result(Error err) : err_(std::move(err)) {}  // NOLINT: implicit

  bool has_value() const { return !err_; }
  explicit operator bool() const { return has_value(); }
  void value() const { assert(has_value()); }
  const Error& error() const& { return err_; }
  Error&& error() && { return std::move(err_); }

 private:
  Error err_;
};

using Status = Result<void>;

inline Status Ok() { return Status(); }

}  // namespace zivudez::base

// Operands of ## are not expanded, so the second level is needed to turn __LINE__ into its number
// first: zv_assign_42, say.
#define ZV_CONCAT_INNER(a, b) a##b
#define ZV_CONCAT(a, b) ZV_CONCAT_INNER(a, b)

// Returns the error of a failed Status or Result from the enclosing function.
#define ZV_TRY(expr)                                         \
  do {                                                       \
    auto&& zv_try_result_ = (expr);                          \
    if (!zv_try_result_) return std::move(zv_try_result_).error(); \
  } while (0)

// ZV_ASSIGN(auto x, Compute()); declares/assigns x from a Result or returns
// its error.
#define ZV_ASSIGN(lhs, expr) ZV_ASSIGN_IMPL(ZV_CONCAT(zv_assign_, __LINE__), lhs, expr)
// Expands to several statements in the caller's scope, so a variable declared in lhs stays
// visible. It therefore cannot be the unbraced body of an if, and two uses on one line would
// clash.
#define ZV_ASSIGN_IMPL(tmp, lhs, expr)          \
  auto tmp = (expr);                            \
  if (!tmp) return std::move(tmp).error();      \
  lhs = std::move(tmp).value()
