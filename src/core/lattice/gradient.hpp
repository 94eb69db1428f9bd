// Every first derivative of a lattice sum in one evaluation: the jet width is
// chosen by the lattice dimension (6, 10 or 16 partials), the split derivative
// of the Ewald parts comes from the one-partial evaluation along the split.
#pragma once

#include <complex>
#include <cstdint>
#include <span>
#include <vector>

#include "core/lattice/cell.hpp"
#include "core/lattice/inputs.hpp"
#include "core/lattice/mode.hpp"
#include "core/lattice/part.hpp"
#include "core/result.hpp"

namespace quorix_core::lattice {

inline constexpr const char* kExplicitSplit = "component adjoints require an explicit nonzero Ewald split";
inline constexpr std::uint64_t kMaxDegree = 128;

// Parts 0 to 3; parts 1 and 2 need an explicit split and carry d/deta.
Result<SumGradient> derivatives_part(const Mode& mode, const cell::BlochLattice& lattice, const Vector3& shift,
                                     Part part, std::uint64_t shell, std::complex<double> k,
                                     std::complex<double> eta);

// The whole sums of degree l for each order of `orders`, sharing one cache.
Result<std::vector<SumGradient>> spherical_degree_derivatives(std::uint64_t l, std::span<const std::int32_t> orders,
                                                              const cell::BlochLattice& lattice,
                                                              const Vector3& shift, std::complex<double> k,
                                                              std::complex<double> eta);

}  // namespace quorix_core::lattice
