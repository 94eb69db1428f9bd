// The lattice group of the module: the lattice geometry functions and the
// lattice-sum record and context.
#pragma once

#include "py/registry.hpp"

namespace quorix_py::lattice {

extern const registry::ClassSpec* const kClasses[1];
extern PyMethodDef* const kFunctions[5];

// The lattice-sum record and context (lattice_sums.cpp).
extern const registry::ClassSpec kLatticeSumContextClass;
extern PyMethodDef kSumFunctionDefs[2];

}  // namespace quorix_py::lattice
