// One spherical translation coefficient at a Cartesian displacement, with
// its derivatives in the displacement and the wavenumber, straight from the
// pair's coupling terms (no plan).
//
// Each term multiplies V = z_p(k |r|) P_p^q(cos theta) e^(i q phi) =
// z_p(k n) A(u), where A is the solid harmonic of degree p at the unit
// vector u = r / n (a homogeneous polynomial of degree p in u). With
// du_i/dr_j = (delta_ij - u_i u_j) / n and Euler's relation u . grad A = p A:
//   dV/dr_j = (dA/du_j - p u_j A) z / n + u_j k z' A,   dV/dk = n z' A.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <optional>

#include "core/basis/spherical.hpp"
#include "core/result.hpp"
#include "core/special/bessel/kind.hpp"
#include "core/special/harmonics.hpp"
#include "core/sw/displacement.hpp"

namespace quorix_core::sw::cartesian {

using cplx = std::complex<double>;
using special::bessel::RadialTriple;

// V, dV/dx, dV/dy, dV/dz, dV/dk.
using HarmonicEntry = std::array<cplx, 5>;

// The entry of degree p from the solid harmonic A (value and gradient in u)
// at the unit vector of a nonzero displacement.
HarmonicEntry entry(std::int32_t p, const special::harmonics::SolidHarmonic& a, const RadialTriple& radial,
                    const Displacement& point, cplx k) noexcept;

// V of degree l and order m with its derivatives; without a point (zero
// displacement) the limits at the origin: only degrees 0 and 1 survive.
HarmonicEntry harmonic(std::int32_t l, std::int32_t m, const std::optional<Displacement>& point,
                       const RadialTriple& radial, cplx k) noexcept;

// T, dT/dx, dT/dy, dT/dz, dT/dk of one destination/source pair.
Result<HarmonicEntry> cartesian_translation(const Mode& destination, const Mode& source, const Point& displacement,
                                            bool helicity, bool singular, cplx k);

}  // namespace quorix_core::sw::cartesian
