// The Mie-coefficient group of the module: per-degree Mie blocks of layered
// spheres with their context class.
#pragma once

#include "py/registry.hpp"

namespace quorix_py::coeffs {

extern const registry::ClassSpec* const kClasses[1];
extern PyMethodDef* const kFunctions[1];

}  // namespace quorix_py::coeffs
