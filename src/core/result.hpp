// Result<T>: a value or a quorix_core::Error. Errors are values in the core;
// only broken invariants throw (InternalError).
#pragma once

#include <type_traits>
#include <utility>
#include <optional>
#include <variant>

#include "core/error.hpp"

namespace quorix_core {

// Holds exactly one of a value (variant index 0) or an Error (index 1).
template <class T>
class [[nodiscard]] Result {
 public:
  // Both constructors are implicit, so a function can return a T or an Error directly; the QX_TRY
  // macros rely on this.
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  // Calling value() on an error result makes std::get throw std::bad_variant_access.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  // The rvalue overloads move the value or error out of a temporary Result.
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  Error& error() & { return std::get<1>(v_); }
  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  // A default-constructed Status means success.
  Result() = default;
  Result(Error error) : e_(std::in_place, std::move(error)) {}

  bool ok() const noexcept { return !e_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  Error& error() & { return *e_; }
  const Error& error() const& { return *e_; }
  Error&& error() && { return std::move(*e_); }

 private:
  std::optional<Error> e_;
};

using Status = Result<void>;

}  // namespace quorix_core

// The two-level macro expands __LINE__ before pasting, which gives each temporary a name like
// qx_try_r_42.
#define QX_CONCAT_INNER(a, b) a##b
#define QX_CONCAT(a, b) QX_CONCAT_INNER(a, b)

// Propagates the error of a Status-returning expression.
#define QX_TRY(expr)                                   \
  do {                                                 \
    auto&& qx_try_status_ = (expr);                    \
    if (!qx_try_status_) return std::move(qx_try_status_).error(); \
  } while (0)

// Binds the value of a Result-returning expression or propagates its error:
//   QX_TRY_ASSIGN(auto x, compute());
#define QX_TRY_ASSIGN(decl, expr) QX_TRY_ASSIGN_IMPL(QX_CONCAT(qx_try_r_, __LINE__), decl, expr)
// The temporary is named after the line, so only one QX_TRY_ASSIGN fits per line. There is no
// do/while wrapper because decl may declare a variable that must stay in the enclosing scope.
#define QX_TRY_ASSIGN_IMPL(tmp, decl, expr)       \
  auto tmp = (expr);                              \
  if (!tmp) return std::move(tmp).error();        \
  decl = std::move(tmp).value()
