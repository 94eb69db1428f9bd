// The testing hooks: jets of core kernels with all their first derivatives,
// the build profile, a run under flush-to-zero and the default-pool probe.
// Nothing in the engine calls them.
#pragma once

#include "py/object.hpp"

namespace quorix_py::testing {

// Method records of the "testing" group, in the group's order (alphabetical,
// a leading underscore ignored).
extern PyMethodDef* const kFunctions[7];

}  // namespace quorix_py::testing
