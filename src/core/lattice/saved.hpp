// The saved block of a Bloch lattice (BlochLattice::write_state / read_state).
#pragma once

#include "core/error.hpp"

namespace quorix_core::lattice::saved {

inline constexpr const char* kInvalidGeometry = "invalid saved lattice geometry";

// InvalidInput "invalid saved lattice geometry": a dimension outside 1..3, a
// volume that is not positive or a reduction flag above 1.
Error invalid();

}  // namespace quorix_core::lattice::saved
