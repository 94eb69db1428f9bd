// Core errors become Python exceptions here, and only here; core work runs
// with the interpreter lock released through `detached`.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

#include "core/error.hpp"
#include "core/result.hpp"
#include "py/object.hpp"

namespace quorix_py::context {

// The exception instance for a core error: MemoryError for OutOfMemory,
// ValueError for every other variant, with the error's display text as its
// one argument. Consumes the error.
Ref exception(quorix_core::Error&& error);
// Sets that exception as the current one (never fails: if the exception
// cannot be made, the failure to make it is what stays set).
void set_error(quorix_core::Error&& error) noexcept;
// Sets it and throws PythonError.
[[noreturn]] void raise(quorix_core::Error&& error);

// A shape as Python prints a tuple: "()", "(5,)", "(2, 3)".
std::string tuple_text(std::span<const std::size_t> shape);
// A shape as a bracketed list: "[]", "[5]", "[2, 3]".
std::string list_text(std::span<const std::size_t> shape);
// ValueError "cotangent must be finite with shape (..)".
[[noreturn]] void raise_cotangent_error(std::span<const std::size_t> shape);

// Releases the interpreter lock for the lifetime of the object and takes it
// back on every exit, also when the work throws. No Python object may be
// touched (not even a reference count) while it is alive.
class ReleasedLock {
 public:
  ReleasedLock() noexcept : state_(PyEval_SaveThread()) {}
  ~ReleasedLock() { PyEval_RestoreThread(state_); }
  ReleasedLock(const ReleasedLock&) = delete;
  ReleasedLock& operator=(const ReleasedLock&) = delete;

 private:
  PyThreadState* state_;
};

// Runs core work (a callable returning Result<T>) with the lock released and
// returns its value, or raises the mapped core error after the lock is held
// again. The work owns or borrows native data only. Callers hold the
// floating-point guard around it.
template <class F>
auto detached(F&& work) {
  using R = std::invoke_result_t<F>;
  std::optional<R> result;
  {
    ReleasedLock unlocked;
    result.emplace(std::forward<F>(work)());
  }
  if (!result->ok()) raise(std::move(*result).error());
  if constexpr (!std::is_same_v<R, quorix_core::Status>) {
    return std::move(*result).value();
  }
}

}  // namespace quorix_py::context
