/*
 * Implements the error-reporting helpers of the Python boundary. They set MemoryError with a byte
 * count, or SystemError when a C-API call failed without setting anything, and raise a
 * process-wide InternalFailure class. PendingException takes the current exception out and puts it
 * back, using the single exception object from 3.12 on and the (type, value, traceback) triple
 * below that. add_note_to_current puts these together: fetch, call add_note, then restore, so the
 * original exception ends up current again.
 */
#include "py/entry.hpp"

#include <cstdio>
#include <mutex>

#include "platform/memory/refusal.hpp"

namespace quorix_py {

// The exception is made sure first, so the PythonError thrown next always has something set for
// `guarded` to report.
void throw_python_error() {
  ensure_exception_set();
  throw PythonError{};
}

void set_out_of_memory(std::uint64_t bytes) noexcept {
  PyErr_Format(PyExc_MemoryError, "cannot allocate %llu bytes", static_cast<unsigned long long>(bytes));
}

// The 64-byte buffer holds the longest text: 16 fixed characters plus at most 20 digits for a
// 64-bit count.
void set_out_of_memory(const std::bad_alloc& failure) noexcept {
  // Formatted in place: no allocation on the way to reporting a failed one.
  char text[64] = "cannot allocate memory";
  // Without a recorded size the generic "cannot allocate memory" text is kept.
  if (const auto bytes = quorix_platform::memory::refused_bytes(failure)) {
    std::snprintf(text, sizeof text, "cannot allocate %llu bytes", static_cast<unsigned long long>(*bytes));
  }
  PyErr_SetString(PyExc_MemoryError, text);
}

void ensure_exception_set() noexcept {
  if (!PyErr_Occurred()) {
    PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
  }
}

PyObject* internal_failure_type() noexcept {
  // Created under the interpreter lock, once per process, and kept forever
  // (shared by every module object of the process).
  static PyObject* type = nullptr;
  // If creation fails, `type` stays null and a later call tries again; raise_internal_failure
  // handles the null result.
  if (type == nullptr) {
    type = PyErr_NewExceptionWithDoc(
        "quorixfast._native.InternalFailure",
        "An unexpected failure inside the native engine (a broken internal invariant).",
        PyExc_BaseException, nullptr);
  }
  return type;
}

void raise_internal_failure(const char* text) noexcept {
  PyObject* type = internal_failure_type();
  if (type == nullptr) {
    // The error left by the failed class creation is cleared so that only the SystemError carrying
    // `text` remains.
    PyErr_Clear();
    PyErr_SetString(PyExc_SystemError, text);
    return;
  }
  PyErr_SetString(type, text);
}

PendingException PendingException::fetch() noexcept {
  PendingException pending;
#if PY_VERSION_HEX >= 0x030C0000
  pending.value_ = Ref::steal(PyErr_GetRaisedException());
#else
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type != nullptr) {
    // Normalising turns `value` into an exception instance, and the traceback is attached to it,
    // which makes the triple match the single object that 3.12 returns.
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
  }
  pending.type_ = Ref::steal(type);
  pending.value_ = Ref::steal(value);
  pending.traceback_ = Ref::steal(traceback);
#endif
  return pending;
}

void PendingException::restore() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
  // Ownership passes to the interpreter, so after this call the holder is empty.
  if (value_) PyErr_SetRaisedException(value_.release());
#else
  if (type_) PyErr_Restore(type_.release(), value_.release(), traceback_.release());
#endif
}

void add_note_to_current(const char* note) noexcept {
  PendingException pending = PendingException::fetch();
  if (pending.empty()) return;
  // add_note exists on exceptions from Python 3.11 on; where the call fails, its failure is
  // dropped below.
  PyObject* result = PyObject_CallMethod(pending.value(), "add_note", "s", note);
  if (result == nullptr) {
    // The add_note failure is cleared so that restoring brings back the original exception, not
    // this one.
    PyErr_Clear();
  } else {
    Py_DECREF(result);
  }
  pending.restore();
}

}  // namespace quorix_py
