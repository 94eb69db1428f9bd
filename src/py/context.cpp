/*
 * Turns core errors into Python exceptions (MemoryError for out of memory, ValueError otherwise),
 * formats shapes for error texts, and handles a thread being ended by a forced unwind while it
 * takes the interpreter lock back.
 */
#include "py/context.hpp"

#include <string_view>

#include "py/entry.hpp"

namespace quorix_py::context {

namespace {

// The "replace" handler puts a replacement character in place of invalid bytes, so decoding does
// not fail.
Ref make_text(std::string_view text) {
  // Core texts are ASCII; a stray byte must not turn a core error into a
  // decoding error.
  return check(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

std::string joined(std::span<const std::size_t> shape) {
  std::string out;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i != 0) out += ", ";
    out += std::to_string(shape[i]);
  }
  return out;
}

}  // namespace

Ref exception(quorix_core::Error&& error) {
  const bool memory = error.tag() == quorix_core::ErrorTag::OutOfMemory;
  // Moving into a local consumes the caller's error even if building the exception throws later.
  const quorix_core::Error consumed = std::move(error);
  PyObject* type = memory ? PyExc_MemoryError : PyExc_ValueError;
  // Out of memory uses only the message; every other error uses its full display text.
  Ref text = make_text(memory ? consumed.message() : consumed.display());
  return check(PyObject_CallOneArg(type, text.get()));
}

void set_error(quorix_core::Error&& error) noexcept {
  try {
    Ref exc = exception(std::move(error));
    // The instance's own type is passed, so the exception raised is exactly the object built
    // above.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
  } catch (const PythonError&) {
    ensure_exception_set();
  } catch (const std::bad_alloc& e) {
    set_out_of_memory(e);
  } catch (...) {
    raise_internal_failure("unknown native failure");
  }
}

void leave_python() {
  thread_leaving_python = true;
  // A bare throw rethrows the exception being handled, so this is valid only inside a catch block.
  throw;
}

void take_lock(PyThreadState* state) {
  try {
    PyEval_RestoreThread(state);
  } catch (abi::__forced_unwind&) {
    leave_python();
  }
}

void raise(quorix_core::Error&& error) {
  set_error(std::move(error));
  throw PythonError{};
}

std::string tuple_text(std::span<const std::size_t> shape) {
  // A one-element tuple needs the trailing comma, as in "(5,)".
  if (shape.size() == 1) return "(" + std::to_string(shape[0]) + ",)";
  return "(" + joined(shape) + ")";
}

std::string list_text(std::span<const std::size_t> shape) { return "[" + joined(shape) + "]"; }

void raise_cotangent_error(std::span<const std::size_t> shape) {
  const std::string text = "cotangent must be finite with shape " + tuple_text(shape);
  PyErr_SetString(PyExc_ValueError, text.c_str());
  throw PythonError{};
}

}  // namespace quorix_py::context
