// Plane-wave permutations of the plane-wave group: plane_permutation and
// PlanePermutationContext.
#pragma once

#include "py/registry.hpp"

namespace quorix_py::plane {

extern const registry::ClassSpec kPlanePermutationContextClass;
extern PyMethodDef kPlanePermutationDef;

}  // namespace quorix_py::plane
