// The linalg group of the module: solve, eig, eigvals and svdvals with their
// context classes.
#pragma once

#include "py/registry.hpp"

namespace quorix_py::linalg {

extern const registry::ClassSpec* const kClasses[4];
extern PyMethodDef* const kFunctions[4];

}  // namespace quorix_py::linalg
