// The cluster group of the module: the interaction factor of I - T C and the
// context of its illuminations.
#pragma once

#include "core/cluster/interaction.hpp"
#include "py/object.hpp"
#include "py/registry.hpp"

namespace quorix_py::cluster {

extern const registry::ClassSpec* const kClasses[3];
extern PyMethodDef* const kFunctions[2];

extern const registry::ClassSpec kSphereClusterClass;
extern PyMethodDef kSphereClusterFunction;
extern PyMethodDef kSphereClusterFactorFunction;

// A new InteractionFactor object owning a factor of block-diagonal T.
Ref wrap_interaction_factor(quorix_core::cluster::interaction::InteractionFactor&& factor);

}  // namespace quorix_py::cluster
