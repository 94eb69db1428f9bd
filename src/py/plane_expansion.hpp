// Plane-wave expansions of the plane-wave group: plane_expansion,
// cylindrical_plane_expansion and PlaneExpansionContext.
#pragma once

#include "core/numerics/memory.hpp"
#include "core/pw/expand.hpp"
#include "py/registry.hpp"

namespace quorix_py::plane {

extern const registry::ClassSpec kPlaneExpansionContextClass;
extern PyMethodDef kCylindricalPlaneExpansionDef;
extern PyMethodDef kPlaneExpansionDef;

// The pair (coefficient array of shape (modes, plane waves) in Fortran order
// over the core's buffer, new PlaneExpansionContext).
Ref finish_plane_expansion(quorix_core::numerics::memory::Matrix&& values,
                           quorix_core::pw::expand::ExpansionResidual&& residual);

}  // namespace quorix_py::plane
