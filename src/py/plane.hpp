// The plane-wave group of the module: polarization vectors, weighted fields
// and their operator, phases of plane waves at points, expansions in
// multipole bases and axis permutations, classes and functions by name.
#pragma once

#include "py/registry.hpp"

namespace quorix_py::plane {

extern const registry::ClassSpec* const kClasses[4];
extern PyMethodDef* const kFunctions[6];

}  // namespace quorix_py::plane
