// The special-function group of the module: Bessel, angular and Wigner D
// records with their context classes.
#pragma once

#include "py/registry.hpp"

namespace quorix_py::special {

extern const registry::ClassSpec* const kClasses[3];
extern PyMethodDef* const kFunctions[9];

}  // namespace quorix_py::special
