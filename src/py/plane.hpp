// The plane-wave group of the module: polarization vectors, expansions in
// multipole bases and axis permutations, classes and functions by name.
#pragma once

#include "py/registry.hpp"

namespace quorix_py::plane {

extern const registry::ClassSpec* const kClasses[2];
extern PyMethodDef* const kFunctions[4];

}  // namespace quorix_py::plane
