// The lattice group of the module: the lattice geometry functions.
#pragma once

#include "py/registry.hpp"

namespace quorix_py::lattice {

extern PyMethodDef* const kFunctions[3];

}  // namespace quorix_py::lattice
