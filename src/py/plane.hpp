// The plane-wave group of the module: plane-wave polarization vectors.
#pragma once

#include "py/registry.hpp"

namespace quorix_py::plane {

extern PyMethodDef* const kFunctions[1];

}  // namespace quorix_py::plane
