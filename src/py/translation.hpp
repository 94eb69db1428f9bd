// The translation group of the module: translation coefficients of spherical
// mode pairs and cylindrical orders over broadcast arguments, with their
// context classes.
#pragma once

#include "py/registry.hpp"

namespace quorix_py::translation {

extern const registry::ClassSpec* const kClasses[2];
extern PyMethodDef* const kFunctions[4];

}  // namespace quorix_py::translation
