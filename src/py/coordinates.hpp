// The coordinates group of the module: point and vector-component transforms
// in record / context form with their context classes.
#pragma once

#include "py/registry.hpp"

namespace quorix_py::coordinates {

extern const registry::ClassSpec* const kClasses[2];
extern PyMethodDef* const kFunctions[4];

}  // namespace quorix_py::coordinates
