// The rotation group of the module: rotation matrices of spherical and
// cylindrical bases with their context class.
#pragma once

#include "py/registry.hpp"

namespace quorix_py::rotation {

extern const registry::ClassSpec* const kClasses[1];
extern PyMethodDef* const kFunctions[2];

}  // namespace quorix_py::rotation
