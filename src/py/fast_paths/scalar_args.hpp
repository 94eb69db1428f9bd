// Argument readers of the one-element functions. Each converts one parameter
// the way the interpreter's own conversions do, with a shortcut for the exact
// built-in types that a loop over points passes, and names the parameter in a
// note on the exception it raises (TypeError for a wrong type, OverflowError
// for an integer out of range).
#pragma once

#include <complex>
#include <cstdint>
#include <string_view>

#include "core/error.hpp"
#include "core/result.hpp"
#include "py/object.hpp"

namespace quorix_py::ufunc::fast_paths::scalar_args {

using cplx = std::complex<double>;

// A float, or anything with a float or index conversion.
double real(PyObject* obj, const char* name);
// A complex, or anything with a complex, float or index conversion.
cplx complex(PyObject* obj, const char* name);
// An int, or anything with an index conversion (a float is refused).
std::int64_t int64(PyObject* obj, const char* name);
// As int64, then narrowed to 32 bits.
std::int32_t int32(PyObject* obj, const char* name);
// A Python bool or a NumPy boolean scalar; an int is refused.
bool flag(PyObject* obj, const char* name);
// A Python str.
std::string_view text(PyObject* obj, const char* name);

// The results: a new Python complex or float, or the core error raised as
// its Python exception.
PyObject* complex_result(quorix_core::Result<cplx>&& value);
PyObject* real_result(quorix_core::Result<double>&& value);

// ValueError with a fixed text (the checks the functions make themselves).
[[noreturn]] void value_error(const char* text);

}  // namespace quorix_py::ufunc::fast_paths::scalar_args
