// The plane-wave group of the module: polarization vectors, weighted fields
// and their operator, and phases of plane waves at points, the last two in
// record form with their context classes.
#pragma once

#include "py/registry.hpp"

namespace quorix_py::plane {

extern const registry::ClassSpec* const kClasses[2];
extern PyMethodDef* const kFunctions[3];

}  // namespace quorix_py::plane
