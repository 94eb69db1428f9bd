// The boundary between Python and native code. Nothing thrown in C++ crosses
// an extern "C" function: every module function, method and slot runs its body
// through `guarded`. It first makes sure that the calling thread has its
// storage in the runtimes (memory::take_thread_storage), raising MemoryError
// without running the body when there is no room for it; then it turns
//   PythonError          -> the Python exception already set,
//   std::bad_alloc       -> MemoryError "cannot allocate N bytes" (the size of
//                           the refused request, see allocation.cpp),
//   anything else        -> InternalFailure, a BaseException subclass whose
//                           message begins with the failure's text,
// except the forced unwind by which the interpreter ends a thread at
// finalisation (pthread_exit while taking the lock back): that one must go on
// to the thread's start, so `guarded` is not noexcept and rethrows it.
#pragma once

#include <cxxabi.h>

#include <cstdint>
#include <new>
#include <string>
#include <type_traits>

#include "core/error.hpp"
#include "platform/memory/thread_storage.hpp"
#include "py/object.hpp"

namespace quorix_py {

// The exception class of unexpected internal failures (created once per
// process; not a module attribute).
PyObject* internal_failure_type() noexcept;
// Sets InternalFailure with the given text; never fails (falls back to
// SystemError when the class itself cannot be made).
void raise_internal_failure(const char* text) noexcept;

// Holds the current exception while other C-API calls run, and puts it back.
// Below 3.12 an exception is a (type, value, traceback) triple.
class PendingException {
 public:
  // Takes the current exception (normalised); empty when none is set.
  static PendingException fetch() noexcept;
  PendingException(PendingException&&) noexcept = default;
  PendingException& operator=(PendingException&&) noexcept = default;
  bool empty() const noexcept { return !value_; }
  PyObject* value() const noexcept { return value_.get(); }
  // Makes it the current exception again (a no-op when empty).
  void restore() noexcept;

 private:
  PendingException() = default;
#if PY_VERSION_HEX < 0x030C0000
  Ref type_, traceback_;
#endif
  Ref value_;
};

// Adds `note` to the current exception through its add_note method; a
// failure to add the note is ignored and the original exception stays set.
void add_note_to_current(const char* note) noexcept;

// Sets MemoryError "cannot allocate N bytes" for a refused allocation (the
// size that the failure or this thread's refusal note records), or "cannot
// allocate memory" when no size is known.
void set_out_of_memory(const std::bad_alloc& failure) noexcept;
// The same for a refusal of `bytes` known by the caller.
void set_out_of_memory(std::uint64_t bytes) noexcept;

// Makes sure an exception is set after a C-API failure: SystemError
// "attempted to fetch exception but none was set" otherwise.
void ensure_exception_set() noexcept;

// Runs the body of a Python-facing function. `body` returns what the C
// function returns (a new reference, or an int status); `failure` is the
// C function's failure value.
template <class F, class R = std::invoke_result_t<F>>
R guarded(F&& body, R failure) {
  if (!quorix_platform::memory::take_thread_storage()) {
    set_out_of_memory(quorix_platform::memory::kThreadStorageRoom);
    return failure;
  }
  try {
    return body();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const PythonError&) {
    ensure_exception_set();
  } catch (const std::bad_alloc& e) {
    set_out_of_memory(e);
  } catch (const std::exception& e) {
    raise_internal_failure(e.what());
  } catch (...) {
    raise_internal_failure("unknown native failure");
  }
  return failure;
}

template <class F>
PyObject* guarded(F&& body) {
  return guarded(std::forward<F>(body), static_cast<PyObject*>(nullptr));
}

}  // namespace quorix_py
