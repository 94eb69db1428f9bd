// Core errors become Python exceptions here, and only here; core work runs
// with the interpreter lock released through `detached`.
#pragma once

#include <cxxabi.h>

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

// Takes the interpreter lock back after PyEval_SaveThread. While the
// interpreter finalises, this ends the calling thread by a forced unwind
// (pthread_exit); that unwind passes on to the thread's start, with the thread
// marked as no longer holding Python objects. So the lock is never re-taken
// from a destructor (implicitly noexcept) or swallowed by a catch-all.
void take_lock(PyThreadState* state);

// Called in a handler of abi::__forced_unwind on a thread that does not hold
// the lock: marks the thread (see thread_leaving_python) and rethrows.
[[noreturn]] void leave_python();

// Runs core work (a callable returning Result<T>) with the lock released and
// returns its value, or raises the mapped core error after the lock is held
// again. The lock is held again on every exit, also when the work throws.
// The work owns or borrows native data only: no Python object may be touched
// (not even a reference count) while it runs. Callers hold the floating-point
// guard around it.
template <class F>
auto detached(F&& work) {
  using R = std::invoke_result_t<F>;
  std::optional<R> result;
  PyThreadState* const state = PyEval_SaveThread();
  try {
    result.emplace(std::forward<F>(work)());
  } catch (abi::__forced_unwind&) {
    leave_python();  // cancelled without the lock
  } catch (...) {
    take_lock(state);
    throw;
  }
  take_lock(state);
  if (!result->ok()) raise(std::move(*result).error());
  if constexpr (!std::is_same_v<R, quorix_core::Status>) {
    return std::move(*result).value();
  }
}

// `detached` without releasing the lock: for work of a few microseconds,
// where handing the lock over and taking it back costs a good part of the call.
template <class F>
auto held(F&& work) {
  using R = std::invoke_result_t<F>;
  R result = std::forward<F>(work)();
  if (!result.ok()) raise(std::move(result).error());
  if constexpr (!std::is_same_v<R, quorix_core::Status>) {
    return std::move(result).value();
  }
}

}  // namespace quorix_py::context
