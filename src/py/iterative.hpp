// The iterative group of the module: `IterativeSphereCluster`, a matrix-free
// sphere cluster solved by GMRES, and `IterativeContext`, the derivative
// record of one of its solves.
#pragma once

#include "py/object.hpp"
#include "py/registry.hpp"

namespace quorix_py::iterative {

extern const registry::ClassSpec* const kClasses[2];

}  // namespace quorix_py::iterative
