// Owning references to Python objects, and the one C++ exception that says
// "a Python exception is set". Every function of the extension runs with the
// interpreter lock held unless it says otherwise.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace quorix_py {

// Set on a thread that the interpreter ends while it takes the lock back
// during finalisation (a forced unwind, see context::take_lock). The frames
// that unwind then run without the lock, so references are left unreleased.
inline thread_local constinit bool thread_leaving_python = false;

// Thrown after a Python exception has been set (by us or by a C-API call).
// Entry points turn it back into a null result; it carries nothing itself so
// that the exception state stays where CPython keeps it.
struct PythonError {};

// Throws PythonError, first setting SystemError when a C-API call reported
// failure without setting an exception.
[[noreturn]] void throw_python_error();

// A strong reference: released on destruction, moved, never copied implicitly.
class Ref {
 public:
  Ref() noexcept = default;
  // Adopts a new reference (may be null).
  static Ref steal(PyObject* p) noexcept { return Ref(p); }
  // Takes a new reference to a borrowed object.
  static Ref borrow(PyObject* p) noexcept {
    Py_XINCREF(p);
    return Ref(p);
  }
  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      PyObject* old = std::exchange(p_, std::exchange(other.p_, nullptr));
      Py_XDECREF(old);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() {
    if (p_ != nullptr && !thread_leaving_python) Py_DECREF(p_);
  }

  PyObject* get() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  // Hands the reference over (to a C-API call that steals, or as a result).
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  Ref copy() const noexcept { return borrow(p_); }

 private:
  explicit Ref(PyObject* p) noexcept : p_(p) {}
  PyObject* p_ = nullptr;
};

// The result of a C-API call that returns a new reference or null with an
// exception set.
inline Ref check(PyObject* p) {
  if (p == nullptr) throw_python_error();
  return Ref::steal(p);
}

// For C-API calls that return -1 (or another negative value) on failure.
inline int check_status(int status) {
  if (status < 0) throw_python_error();
  return status;
}

}  // namespace quorix_py
