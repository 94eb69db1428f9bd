// Spherical vector waves in Cartesian components from solid harmonics.
//
// With S = r^l P_l^m(cos theta) e^(i m phi) (a harmonic polynomial of degree
// l) and R_n = z_n(k r) / r^n, the product R_l S is z_l(k r) P_l^m e^(i m phi)
// and every derivative is a polynomial expression in x, y, z: no polar angle,
// nothing singular on the axis or, for regular waves, at the origin.
//
//   M part  V2 = R_l (p x grad S)
//   N part  V1 = ((l + 1) / k) R_l grad S - r^2 R_(l+1) grad S + l R_(l+1) S p
//
// using dR_n/dp_j = -k R_(n+1) p_j and dR_n/dk = (n / k) R_n - r^2 R_(n+1).
// The point is scaled by a length D (p' = p / D, k' = k D) so that r'^n and
// k'^n stay in range at high degrees; derivatives are converted back.
#pragma once

#include <array>
#include <complex>
#include <cstdint>

#include "core/basis/spherical.hpp"
#include "core/result.hpp"

namespace quorix_core::fields {

using cplx = std::complex<double>;
using Point = std::array<double, 3>;

// Field components (0..2), d F_i / d x_j at 3 + 3i + j, d F_i / dk at 12 + i.
using WaveTerms = std::array<cplx, 15>;

// The N part then the M part of one (l, m) at one point.
struct SphericalParts {
  WaveTerms n{};
  WaveTerms m{};
};

// Solid harmonic data: value, gradient, Hessian (row-major) at the scaled point.
using SolidData = std::array<cplx, 13>;

inline constexpr const char* kSingularAtOrigin = "outgoing spherical waves are singular at zero";
inline constexpr const char* kWaveInputs = "require a finite nonzero wavenumber and finite position";
inline constexpr double kHelicityWeight = 0.7071067811865476;

// i sqrt((2l + 1) / (4 pi l (l + 1))) sqrt((l - m)! / (l + m)!), l >= 1.
cplx normalization(std::int32_t l, std::int32_t m);

// z_l(k r) / r^l: j_l by a 12-term series below |k r| = 0.5, else through
// the Bessel kernel; h1_l (singular) fails at k r = 0.
Result<cplx> scaled_radial(std::uint32_t l, bool singular, cplx k, double r);

// The two raw parts from solid data and R_l, R_(l+1), R_(l+2) at the scaled
// point p (K = |p|^2, k = scaled wavenumber, D = scale length), written
// into out. Values only when Full is false (entries 0..2 of each part are
// written, radial[2] is unused).
template <bool Full>
void spherical_parts(std::int32_t l, const Point& p, const SolidData& solid, const std::array<cplx, 3>& radial,
                     cplx k, double K, double D, SphericalParts& out) noexcept;

// c (s N - t M) for the first count entries, into out.
void combine(const SphericalParts& parts, cplx c, double s, double t, cplx* out, int count = 15) noexcept;

// (s, t) of combine for a polarization in the helicity or parity basis.
inline std::array<double, 2> polarization_weights(std::uint8_t pol, bool helicity) noexcept {
  if (helicity) return {kHelicityWeight, (2.0 * pol - 1.0) * kHelicityWeight};
  return pol == 1 ? std::array<double, 2>{1.0, 0.0} : std::array<double, 2>{0.0, 1.0};
}

// One complete wave with derivatives at a position relative to its origin.
Result<WaveTerms> spherical_wave(const sw::Mode& mode, cplx k, const Point& position, bool helicity, bool singular);

}  // namespace quorix_core::fields
