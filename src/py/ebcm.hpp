// The EBCM group of the module: Q matrices of axisymmetric surfaces with
// their context class.
#pragma once

#include "py/registry.hpp"

namespace quorix_py::ebcm {

extern const registry::ClassSpec* const kClasses[1];
extern PyMethodDef* const kFunctions[1];

}  // namespace quorix_py::ebcm
