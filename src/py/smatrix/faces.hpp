// The smatrix group of the module: the S-matrix functions and their context
// classes, each defined in the file of its face.
#pragma once

#include "py/registry.hpp"

namespace quorix_py::smatrix {

extern const registry::ClassSpec kChiralityDensityContextClass;
extern const registry::ClassSpec kOrientedChiralityContextClass;

extern PyMethodDef kChiralityDensityDef;
extern PyMethodDef kOrientedChiralityDef;

// Classes by name, then functions by name.
extern const registry::ClassSpec* const kClasses[2];
extern PyMethodDef* const kFunctions[2];

}  // namespace quorix_py::smatrix
