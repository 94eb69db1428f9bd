// The boundary between NumPy and a loop body: a known floating-point control
// state inside, no C++ exception outside, one reported error. Python-free; the
// loop guard of ffi.hpp supplies NumPy's status clearing and the raise under
// the interpreter lock.
#pragma once

#include <cxxabi.h>

#include <new>
#include <utility>

#include "core/error.hpp"
#include "core/fpenv/restore.hpp"
#include "core/numerics/reserve.hpp"
#include "core/result.hpp"

namespace quorix_py::ufunc::ffi {

inline constexpr const char* kLoopPanicked = "native special-function loop panicked";
inline constexpr const char* kLoopOutOfMemory = "cannot allocate memory";

// Runs the body and turns anything it throws (also what the pool carried back
// from a worker) into an error: allocation failure into OutOfMemory, any other
// internal failure into the one special-function error of a broken loop. A
// forced unwind (the thread being ended) passes on.
template <class Body>
quorix_core::Status run_body(Body& body) {
  try {
    return body();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::bad_alloc& e) {
    return quorix_core::numerics::memory::refused(e, kLoopOutOfMemory);
  } catch (...) {
    return quorix_core::Error::special_function(kLoopPanicked);
  }
}

// Clears flush-to-zero and denormals-are-zero for the body and restores the
// caller's bits afterwards (also after a failure); clears the floating-point
// status after a failure, and after success when asked, so that a failed call
// has the raised exception as its only report; then raises the failure.
// Raising takes the interpreter lock, which at finalisation ends the thread
// by a forced unwind: nothing here is noexcept, so that unwind passes.
template <class Body, class Clear, class Raise>
void guard_with(bool clear_after_success, Body&& body, Clear&& clear, Raise&& raise) {
  const quorix_core::fpenv::Restore fp;
  quorix_core::Status status = run_body(body);
  if (!status || clear_after_success) clear();
  if (!status) raise(std::move(status).error());
}

}  // namespace quorix_py::ufunc::ffi
