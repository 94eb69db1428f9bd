// The reciprocal-space term of one reciprocal lattice vector, before the phase
// e^(-i q . r) that the caller multiplies in. Dispatch by wave kind and lattice
// dimension:
//   spherical, 3D    closed form: solid harmonic of q times the Gaussian
//                    kernel e^(-z)/(-z)
//   spherical, 2D    series over the half-integer orders 1/2 - n in k r_z
//   spherical, 1D    series over the even orders -2j in the off-axis shift,
//                    with its own rounding bound
//   cylindrical, 2D  closed form: (q_x +- i q_y)^|m| times the kernel
//   cylindrical, 1D  series over half-integer orders in r_y; at r_y = 0 the
//                    value instance sums incomplete gamma values by recurrence
// The reduced integrals take the sheet of each vector from the sign of
// D = k^2 - q.q relative to the argument of (k eta)^2 (SheetReference).
#pragma once

#include <complex>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/lattice/inputs.hpp"
#include "core/lattice/mode.hpp"
#include "core/lattice/reduced.hpp"
#include "core/lattice/rounding.hpp"
#include "core/result.hpp"

namespace quorix_core::lattice::reciprocal {

inline constexpr const char* kInvalidDimension = "invalid lattice dimension";

// One reciprocal vector: q on the lattice axes (Bloch component plus the
// reciprocal-lattice component), w = q.q / k^2 and the Gaussian exponent
// m = (w - 1) / (2 eta^2), a zero imaginary part stored as -0.
template <std::size_t N>
struct TermGeometry {
  inputs::Vec3<N> q;
  numerics::jet::Jet<N> w;
  numerics::jet::Jet<N> m;
};

// Per evaluation: theta = arg (k eta)^2; bounded when |theta| + 0.5 < pi/2,
// with tan_squared = tan(|theta| + 0.5)^2; k^2; the small-split flag.
struct SheetReference {
  bool bounded = false;
  double tan_squared = 0.0;
  std::complex<double> k_squared{};
  double theta = 0.0;
  bool small_split = false;
  // The closed form of a cylindrical line starts its incomplete-gamma
  // recurrence near order 1/2 - |z| (stable both ways) rather than at an end.
  bool centred_recurrence = false;

  static SheetReference make(std::complex<double> k, std::complex<double> eta) noexcept;
};

// The sheet of one vector's reduced integrals from D = k^2 - (sum of the
// squared q components on the lattice axes): code 0 (the lower sheet) when
// the reference is bounded and D lies within the sector it allows, else code
// 1 with the continuous angle arg D - pi - theta of the vector's exponent.
reduced::Sheet sheet_of(std::complex<double> d, const SheetReference& sheet) noexcept;

// What the terms of one sum share at every vector, filled by the first term
// that needs it: the factor of the 2D spherical series, which depends on the
// mode, k and the volume only, and the factorial factors of its series.
template <std::size_t N>
struct TermConstants {
  std::optional<numerics::jet::Jet<N>> plane_factor;
  std::vector<double> plane_coefficients;  // the factorial factors of the series
};

// `rounding` collects the rounding bound of the term before the phase (the
// 1D spherical branch); `cached` is the vector's plane cache (2D spherical,
// shift in the plane), or null. `mass`, when given, collects the rounding
// mass (units of 2^-52) of the pieces of the 1D series (both kinds) and of
// the 2D spherical series, before the phase: at a large split the pieces grow like (k eta)^n and cancel within
// the term and across the vectors, so their size, not the term's, bounds the
// rounding of the sum.
template <std::size_t N>
Result<numerics::jet::Jet<N>> reciprocal_term(const Mode& mode, std::uint64_t d, const numerics::jet::Jet<N>& k,
                                              const TermGeometry<N>& point, const inputs::Vec3<N>& r,
                                              std::complex<double> eta, const SheetReference& sheet,
                                              const numerics::jet::Jet<N>& volume, accuracy::Rounding<N>& rounding,
                                              reduced::PlaneCache* cached, TermConstants<N>* constants = nullptr,
                                              accuracy::Rounding<N>* mass = nullptr);

}  // namespace quorix_core::lattice::reciprocal
