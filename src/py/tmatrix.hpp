// The T-matrix group of the module: T-matrices of layered cylinders and
// spheres with their context classes.
#pragma once

#include "py/registry.hpp"

namespace quorix_py::tmatrix {

extern const registry::ClassSpec* const kClasses[2];
extern PyMethodDef* const kFunctions[2];

// Defined beside their functions, gathered into the group in tmatrix.cpp.
extern const registry::ClassSpec kSphereClass;
extern PyMethodDef kSphereFunction;

}  // namespace quorix_py::tmatrix
