// The T-matrix group of the module: T-matrices of layered cylinders with their
// context class.
#pragma once

#include "py/registry.hpp"

namespace quorix_py::tmatrix {

extern const registry::ClassSpec* const kClasses[1];
extern PyMethodDef* const kFunctions[1];

}  // namespace quorix_py::tmatrix
