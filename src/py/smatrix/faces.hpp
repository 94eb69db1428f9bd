// The smatrix group of the module: the S-matrix functions and their context
// classes, each defined in the file of its face.
#pragma once

#include "py/registry.hpp"

namespace quorix_py::smatrix {

extern const registry::ClassSpec kSMatrixAddContextClass;

extern PyMethodDef kSmatrixAddDef;

extern const registry::ClassSpec* const kClasses[1];
extern PyMethodDef* const kFunctions[1];

}  // namespace quorix_py::smatrix
