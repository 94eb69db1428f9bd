// The lattice group of the module: the lattice geometry functions and the
// lattice-sum record and context, the lattice expansions and their context.
#pragma once

#include "py/registry.hpp"

namespace quorix_py::lattice {

extern const registry::ClassSpec* const kClasses[3];
extern PyMethodDef* const kFunctions[8];

// The lattice-sum record and context (lattice_sums.cpp).
extern const registry::ClassSpec kLatticeSumContextClass;
extern PyMethodDef kSumFunctionDefs[2];

// The lattice expansions and their context (lattice_expansion.cpp):
// cylindrical_lattice_expansion, lattice_expansion.
extern const registry::ClassSpec kLatticeExpansionContextClass;
extern PyMethodDef kExpansionFunctionDefs[2];

// The lattice expansion from tabulated sums and its context (lattice_table.cpp).
extern const registry::ClassSpec kLatticeExpansionFromTableContextClass;
extern PyMethodDef kTableFunctionDefs[1];

}  // namespace quorix_py::lattice
