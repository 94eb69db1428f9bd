// Registration of the module's NumPy ufuncs: the last step of the execution slot.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>

#include "py/object.hpp"

namespace quorix_py::ufunc {

// Adds the ufuncs and the fast-path attributes to the module through
// registry::module_add. Throws PythonError.
void register_ufuncs(PyObject* module);

// The point ufunc and the vector ufunc of the coordinate transform at `kind`
// (an index of COORDINATE_KINDS), or nothing while one of their loops does not
// exist. A failure to create the vector ufunc releases the point ufunc.
// Throws PythonError.
std::optional<std::pair<Ref, Ref>> coordinate_ufuncs(std::size_t kind);

}  // namespace quorix_py::ufunc
