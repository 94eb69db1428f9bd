// One shell of the direct lattice sum: the outgoing wave of the mode at the
// image point -(r + R) of every lattice point R of the shell (the points of
// largest integer coordinate i), weighted by the Bloch phase e^(i kpar . R):
//   spherical    h_l^(1)(k |r + R|) Y_lm(-(r + R)) e^(i kpar . R),
//   cylindrical  H_m^(1)(k |r + R|) e^(i m phi) e^(i kpar . R),
// phi the azimuth of -(r + R); the point with r + R = 0 adds nothing. Callers
// add shells 0, 1, 2, ... themselves. Plain summation, no error bound.
//
// A one-dimensional lattice whose shift lies on the line at exactly half a
// pitch has every lattice point at distance (i + 1/2) |a| from another one:
// the value instance then groups shell i as the pair i s, -(i + 1) s; the jet
// instances refuse, since the grouping changes discontinuously there.
#pragma once

#include <cstdint>

#include "core/lattice/inputs.hpp"
#include "core/lattice/mode.hpp"
#include "core/result.hpp"

namespace quorix_core::lattice::direct {

inline constexpr const char* kHalfCell =
    "direct half-cell shell grouping changes discontinuously; use the Ewald sum for adjoints";
inline constexpr const char* kNonFiniteTerm = "non-finite direct lattice term";
inline constexpr const char* kInvalidDegree = "invalid degree";

// Widths 0, 1, 6, 10 and 16. `pitch` (a00 as the caller passes it) serves the
// half-cell test only.
template <std::size_t N>
Result<numerics::jet::Jet<N>> direct_shell(const Mode& mode, const inputs::Inputs<N>& in, std::int64_t i,
                                           double pitch);

}  // namespace quorix_core::lattice::direct
