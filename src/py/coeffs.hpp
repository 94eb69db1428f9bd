// The Mie-coefficient group of the module: per-degree Mie blocks of layered
// spheres and cylinders with their context classes.
#pragma once

#include "py/registry.hpp"

namespace quorix_py::coeffs {

extern const registry::ClassSpec* const kClasses[2];
extern PyMethodDef* const kFunctions[2];

}  // namespace quorix_py::coeffs
