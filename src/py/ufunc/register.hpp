// Registration of the module's NumPy ufuncs: the last step of the execution slot.
#pragma once

#include "py/object.hpp"

namespace quorix_py::ufunc {

// Adds the ufuncs and the fast-path attributes to the module through
// registry::module_add. Throws PythonError.
void register_ufuncs(PyObject* module);

}  // namespace quorix_py::ufunc
