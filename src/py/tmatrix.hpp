// The T-matrix group of the module: T-matrices of layered cylinders and
// spheres and the helicity metrics of T-matrices, with their context classes.
#pragma once

#include <cstddef>
#include <vector>

#include "core/coeffs/small_matrix.hpp"
#include "py/object.hpp"
#include "py/registry.hpp"

namespace quorix_py::tmatrix {

extern const registry::ClassSpec* const kClasses[3];
extern PyMethodDef* const kFunctions[3];

// The 2 x 2 diagonal blocks of a (2 count, 2 count) cotangent (column-major
// G00, G10, G01, G11 each): the whole array is checked finite ("cotangent must
// be finite with shape (..)") and only the blocks are copied, with the lock
// held; the reference is dropped before returning, so the caller may release
// the lock at once.
std::vector<quorix_core::coeffs::small::Mat2> diagonal_blocks(Ref& cotangent, std::size_t count);

// Defined beside their functions, gathered into the group in tmatrix.cpp.
extern const registry::ClassSpec kSphereClass;
extern PyMethodDef kSphereFunction;
extern const registry::ClassSpec kMetricClass;
extern PyMethodDef kMetricFunction;

}  // namespace quorix_py::tmatrix
