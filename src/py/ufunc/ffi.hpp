// The module's side of NumPy's ufunc C API: the table taken from NumPy's ufunc
// module, the creation of ufuncs from loop records, and the loop guard that
// every inner-loop function runs its body in.
#pragma once

#include <atomic>
#include <optional>
#include <span>
#include <string_view>

#include "core/error.hpp"
#include "platform/memory/thread_storage.hpp"
#include "py/object.hpp"
#include "py/ufunc/drive.hpp"
#include "py/ufunc/guard.hpp"
#include "py/ufunc/loop_record.hpp"

namespace quorix_py::ufunc::ffi {

// NumPy's ufunc API table and its floating-point status clearing function, with
// the capsule that keeps both alive. Filled once per process by the ufunc
// registration, never emptied; read by loop guards on any thread.
struct FpClear {
  PyObject* capsule;  // strong reference, held for the life of the process
  void (*clear)();    // PyUFunc_clearfperr
  void* const* api;   // the table the capsule points to
};

// The once-set cell: null until filled (release store, acquire loads).
extern std::atomic<const FpClear*> FP_CLEAR;

// Fills FP_CLEAR from the _UFUNC_API capsule and the table it points to,
// unless it is filled already (then the capsule reference is dropped). A table
// without the entries used here is an internal failure.
void fill_fp_clear(Ref capsule, void* const* api);

// Clears NumPy's floating-point status; nothing while FP_CLEAR is empty.
void clear_fp_status() noexcept;

// Sets the error as the current Python exception of the calling thread, taking
// the interpreter lock for it (the loop may run without it). Taking the lock
// during finalisation ends the thread (a forced unwind passes through).
void raise_error(quorix_core::Error&& error);

// Whether an error that a loop raised on this thread is still pending. NumPy
// calls a loop once per outer index of the broadcast and looks for an error
// only after the last call, so a failure leaves the later calls to run with
// the error set. Costs one thread-local read unless this thread raised since
// it last found no error pending; then it takes the lock to look.
bool error_pending();

// Sets MemoryError for the room that the calling thread's storage in the
// runtimes needs (memory::take_thread_storage), touching no thread-local data
// of this module: the thread has none yet. Takes the lock as raise_error does.
void raise_without_thread_storage();

// The whole content of an inner-loop function: the calling thread first takes
// its storage in the runtimes (MemoryError when there is no room for it); the
// body runs with flush-to-zero and denormals-are-zero cleared; anything it
// throws becomes an error; NumPy's floating-point status is cleared after a
// failure, and after success when `clear_after_success`; a failure becomes the
// Python exception of the call.
// Once an earlier call of the same ufunc call failed, nothing runs: the first
// failure (the lowest failing element) is the one reported.
template <class Body>
void guard(bool clear_after_success, Body&& body) {
  if (!quorix_platform::memory::take_thread_storage()) {
    raise_without_thread_storage();
    return;
  }
  if (error_pending()) return;
  guard_with(clear_after_success, body, clear_fp_status, raise_error);
}

// A new ufunc from its loop records (nin inputs, one output, no identity) or a
// Python exception (PythonError): ValueError for inconsistent loops, a NUL byte
// in a text or sizes beyond C int, else what NumPy raised. `doc` is static and
// handed over by pointer. Needs FP_CLEAR filled.
Ref create(std::string_view name, std::span<const LoopSpec> loops, std::optional<std::string_view> signature,
           const char* doc);

}  // namespace quorix_py::ufunc::ffi
