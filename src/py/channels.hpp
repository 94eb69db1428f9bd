// The channels group of the module: channel arrays of periodic sphere and
// cylinder arrays with their context classes.
#pragma once

#include "py/registry.hpp"

namespace quorix_py::channels {

extern const registry::ClassSpec* const kClasses[2];
extern PyMethodDef* const kFunctions[2];

}  // namespace quorix_py::channels
