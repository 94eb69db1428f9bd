/*
 * Reads one Python argument as a native scalar and turns native results back into Python numbers.
 * Each reader first tries a quick test on the exact built-in type. Anything else goes to the
 * records converter, called through bind::argument with the parameter's name. A Result that holds
 * an error is handed to context::raise. value_error sets ValueError and throws PythonError.
 */
#include "py/fast_paths/scalar_args.hpp"

#include "py/bind.hpp"
#include "py/context.hpp"
#include "py/records.hpp"

namespace quorix_py::ufunc::fast_paths::scalar_args {

double real(PyObject* obj, const char* name) {
  // Only an exact float takes the shortcut; subclasses go through records::real_number.
  if (PyFloat_CheckExact(obj)) return PyFloat_AS_DOUBLE(obj);
  return bind::argument(name, [&] { return records::real_number(obj); });
}

cplx complex(PyObject* obj, const char* name) {
  if (PyComplex_CheckExact(obj)) {
    const Py_complex v = PyComplex_AsCComplex(obj);
    return {v.real, v.imag};
  }
  if (PyFloat_CheckExact(obj)) return {PyFloat_AS_DOUBLE(obj), 0.0};
  return bind::argument(name, [&] { return records::complex_number(obj); });
}

std::int64_t int64(PyObject* obj, const char* name) {
  if (PyLong_CheckExact(obj)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
    // On overflow, for example 2**63, or on an error, the shortcut clears any pending error and
    // records::int64 gives the value or the error.
    if (overflow == 0 && !(v == -1 && PyErr_Occurred())) return static_cast<std::int64_t>(v);
    PyErr_Clear();
  }
  return bind::argument(name, [&] { return records::int64(obj); });
}

std::int32_t int32(PyObject* obj, const char* name) {
  if (PyLong_CheckExact(obj)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
    // The range check also sends values that fit a long long but not int32, such as 2**31, on to
    // records::int32.
    if (overflow == 0 && v >= INT32_MIN && v <= INT32_MAX) return static_cast<std::int32_t>(v);
    PyErr_Clear();
  }
  return bind::argument(name, [&] { return records::int32(obj); });
}

bool flag(PyObject* obj, const char* name) {
  // Identity with the two singletons; any other object, such as 1, goes through records::flag.
  if (obj == Py_True) return true;
  if (obj == Py_False) return false;
  return bind::argument(name, [&] { return records::flag(obj); });
}

std::string_view text(PyObject* obj, const char* name) {
  return bind::argument(name, [&] { return records::text(obj); });
}

PyObject* complex_result(quorix_core::Result<cplx>&& value) {
  // The success check comes first, so an error result is never read as a number.
  if (!value) context::raise(std::move(value).error());
  return check(PyComplex_FromDoubles(value->real(), value->imag())).release();
}

PyObject* real_result(quorix_core::Result<double>&& value) {
  if (!value) context::raise(std::move(value).error());
  return check(PyFloat_FromDouble(*value)).release();
}

void value_error(const char* text) {
  PyErr_SetString(PyExc_ValueError, text);
  // PythonError carries no data; the exception itself is the one set just before in the
  // interpreter.
  throw PythonError{};
}

}  // namespace quorix_py::ufunc::fast_paths::scalar_args
