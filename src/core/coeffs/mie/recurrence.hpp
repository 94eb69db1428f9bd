// j_l and h_l (first kind) of one degree with both derivatives by the
// classical recurrences, where they are accurate and much cheaper than the
// general radial functions:
//   j: Miller's downward recurrence f_(k-1) = (2k+1)/z f_k - f_(k+1) from
//      order max(l, |z|) + 10 |z|^(1/3) + 20 (enough also for Im z up to 20), normalised by j_0 = sin z / z or
//      j_1 = sin z / z^2 - cos z / z, whichever computed value is larger;
//   h: upward from h_0 = -i e^(iz) / z and h_1 = -(z + i) e^(iz) / z^2
//      (DLMF 10.49.6), stable since h grows with the order beyond |z| and
//      keeps its size below (for Im z well below 0 the decaying h_l^(2)
//      contaminates it near l = |z|: excluded).
// Region: 0.5 <= |z| <= 40, -1 <= Im z <= 20, l <= 128, values away from
// under- and overflow (beyond |z| = 40 the recurrences' rounding grows
// past that of the general functions); elsewhere the caller uses the general radial functions.
#pragma once

#include <complex>
#include <cstdint>
#include <optional>
#include <utility>

#include "core/special/bessel/kind.hpp"

namespace quorix_core::coeffs::mie {

// (regular, outgoing) triples, or nothing outside the region.
std::optional<std::pair<special::bessel::RadialTriple, special::bessel::RadialTriple>> recurrence_pair(
    std::uint32_t l, std::complex<double> z);

}  // namespace quorix_core::coeffs::mie
