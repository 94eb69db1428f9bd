// The cluster group of the module: the interaction factor of I - T C and the
// context of its illuminations.
#pragma once

#include "py/registry.hpp"

namespace quorix_py::cluster {

extern const registry::ClassSpec* const kClasses[2];

}  // namespace quorix_py::cluster
