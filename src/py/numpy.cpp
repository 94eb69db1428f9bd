/*
 * Defines the shared NumPy API table and loads it once.
 */
#define QUORIX_PY_NUMPY_IMPORT
#include "py/numpy.hpp"

namespace quorix_py::numpy {

void import() {
  if (PyArray_API != nullptr) return;
  if (_import_array() < 0) throw_python_error();
}

}  // namespace quorix_py::numpy
