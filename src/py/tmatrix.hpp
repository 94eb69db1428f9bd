// The T-matrix group of the module: T-matrices of layered cylinders and
// spheres and the helicity metrics of T-matrices, with their context classes.
#pragma once

#include "py/registry.hpp"

namespace quorix_py::tmatrix {

extern const registry::ClassSpec* const kClasses[3];
extern PyMethodDef* const kFunctions[3];

// Defined beside their functions, gathered into the group in tmatrix.cpp.
extern const registry::ClassSpec kSphereClass;
extern PyMethodDef kSphereFunction;
extern const registry::ClassSpec kMetricClass;
extern PyMethodDef kMetricFunction;

}  // namespace quorix_py::tmatrix
