// Which part of a lattice sum one evaluation returns.
#pragma once

#include <cstdint>

namespace quorix_core::lattice {

// 0 the whole Ewald sum, 1 its real-space part, 2 its reciprocal-space part
// with the self correction, 3 one shell of the direct sum, 4 the real-space
// part differentiated along the split (one-partial evaluations only).
enum class Part : std::uint64_t { Whole = 0, Real = 1, Reciprocal = 2, Shell = 3, SplitDerivative = 4 };

}  // namespace quorix_core::lattice
