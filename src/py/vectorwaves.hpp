// The vector-waves group of the module: vector harmonics and vector waves in
// record / context form with their context class.
#pragma once

#include "py/registry.hpp"

namespace quorix_py::vectorwaves {

extern const registry::ClassSpec* const kClasses[1];
extern PyMethodDef* const kFunctions[2];

}  // namespace quorix_py::vectorwaves
