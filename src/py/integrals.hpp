// The integrals group of the module: incomplete-gamma and Kambe records with
// their context classes.
#pragma once

#include "py/registry.hpp"

namespace quorix_py::integrals {

extern const registry::ClassSpec* const kClasses[2];
extern PyMethodDef* const kFunctions[6];

}  // namespace quorix_py::integrals
