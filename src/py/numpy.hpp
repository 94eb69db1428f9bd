// The NumPy array C API, shared by every file of the extension through one
// table pointer (filled by numpy::import in the execution slot).
#pragma once

#include "py/object.hpp"

#ifndef NPY_NO_DEPRECATED_API
#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#endif
#define PY_ARRAY_UNIQUE_SYMBOL quorix_py_ARRAY_API
#ifndef QUORIX_PY_NUMPY_IMPORT
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

namespace quorix_py::numpy {

// Imports numpy._core.multiarray and reads its API table (once per process;
// cheap afterwards). Throws PythonError.
void import();

}  // namespace quorix_py::numpy
