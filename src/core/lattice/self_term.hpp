// The Ewald self correction: the reciprocal-space part at a shift that is a
// lattice point includes the Gaussian-smoothed term of the left-out point
// r + R = 0, which this removes. With w = -1/(2 eta^2) and the winding n of
// the path of k^2 eta^2 / 2 around the origin,
//   cylindrical  (i s / pi) ((k/2)(x +- i y))^|m| [Gamma(-|m|, w) - 2 pi i n (-1)^m / |m|!],
//   spherical    2^(-l-1) / sqrt(pi) N_lm k^l R_l^m(r) G, G = Gamma(-l - 1/2, w)
//                (2 Gamma(-l - 1/2) - G for odd n).
#pragma once

#include <complex>

#include "core/lattice/inputs.hpp"
#include "core/lattice/mode.hpp"

namespace quorix_core::lattice::ewald {

template <std::size_t N>
numerics::jet::Jet<N> self_term(const Mode& mode, const numerics::jet::Jet<N>& k, std::complex<double> eta,
                                const inputs::Vec3<N>& r);

}  // namespace quorix_core::lattice::ewald
