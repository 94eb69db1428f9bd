// The expansion group of the module: expansion matrices between spherical and
// cylindrical bases and of z-periodic spherical waves in cylindrical waves,
// with their context classes.
#pragma once

#include "py/registry.hpp"

namespace quorix_py::expansion {

extern const registry::ClassSpec* const kClasses[2];
extern PyMethodDef* const kFunctions[4];

}  // namespace quorix_py::expansion
