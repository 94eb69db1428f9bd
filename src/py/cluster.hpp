// The cluster group of the module: the interaction factor of I - T C and the
// context of its illuminations.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "core/cluster/interaction.hpp"
#include "py/object.hpp"
#include "py/registry.hpp"

namespace quorix_py::cluster {

extern const registry::ClassSpec* const kClasses[5];
extern PyMethodDef* const kFunctions[5];

extern const registry::ClassSpec kInteractionContextClass;
extern const registry::ClassSpec kParticleClusterContextClass;
extern const registry::ClassSpec kSphereClusterClass;
extern PyMethodDef kCylindricalParticleClusterFunction;
extern PyMethodDef kInteractionFunction;
extern PyMethodDef kParticleClusterFunction;
extern PyMethodDef kSphereClusterFunction;
extern PyMethodDef kSphereClusterFactorFunction;

// The complex128 two-dimensional arrays of a sequence (TypeError otherwise).
std::vector<Ref> local_list(PyObject* obj);
// The dense local and coupling matrices of a cluster: values checked in
// place, then the core's dimension test, then the copies. Consumes both.
std::pair<Eigen::MatrixXcd, Eigen::MatrixXcd> dense_pair(Ref& local_array, Ref& coupling_array);
// A finite (rows, cols) tangent copied into a matrix.
Eigen::MatrixXcd matrix_tangent(Ref& array, std::size_t rows, std::size_t cols);
// One owned tangent per recorded block, each of its block's shape.
quorix_core::cluster::interaction::Blocks block_tangents(std::vector<Ref>& tangents,
                                                          const quorix_core::cluster::interaction::Blocks& blocks);

// A new InteractionFactor object owning a factor of block-diagonal T.
Ref wrap_interaction_factor(quorix_core::cluster::interaction::InteractionFactor&& factor);

}  // namespace quorix_py::cluster
