// The 4 x 4 matrix of one spherical interface and its directional derivative.
//
// Coefficients of one (l, m) in a layer, indexed 0 to 3: regular helicity 0,
// regular helicity 1, outgoing helicity 0, outgoing helicity 1. The matrix
// maps the inner layer's coefficients (columns t + 2c: inner helicity t, kind
// c) to the outer layer's (rows s regular, s + 2 outgoing). Continuity of the
// tangential fields of helicity waves gives, with sigma = +1 for s = t and -1
// otherwise, rho = Z_out / Z_in and F = z_out,s^2 (-i/2)(rho + sigma):
//   M[s][t + 2c]     =  F (hd_out,s f - sigma h_out,s fd)
//   M[s + 2][t + 2c] = -F (jd_out,s f - sigma j_out,s fd)
// where (f, fd) = (j, jd) of the inner helicity-t values for c = 0 and (h, hd)
// for c = 1: the Wronskian j h' - j' h = i/z^2 of the outer layer inverts its
// own regular/outgoing pair.
//
// At the innermost interface (`core`) the inner layer holds regular waves
// only: columns 2 and 3 multiply exact zeros and are set to zero, so that an
// outgoing value that overflows there (h_l(z_in) h_l(z_out) beyond 1e308 at
// high degree and small size) cannot turn the product into NaN.
#pragma once

#include <array>
#include <utility>

#include "core/coeffs/mie/riccati.hpp"
#include "core/coeffs/small_matrix.hpp"

namespace quorix_core::coeffs::mie {

// Inner helicity 0, inner helicity 1, outer helicity 0, outer helicity 1.
using RiccatiSet = std::array<Riccati, 4>;
// z_in,0, z_in,1, z_out,0, z_out,1.
using Arguments = std::array<cplx, 4>;
// Z_in, Z_out.
using Impedances = std::array<cplx, 2>;

small::Mat4 interface_matrix(const RiccatiSet& riccati, const Arguments& z, const Impedances& impedances,
                             bool core) noexcept;

// (M, dM) along the tangents dz of the arguments and dZ of the impedances.
std::pair<small::Mat4, small::Mat4> interface(const RiccatiSet& riccati, const Arguments& z,
                                              const Impedances& impedances, const Arguments& dz,
                                              const Impedances& dimpedances, bool core) noexcept;

}  // namespace quorix_core::coeffs::mie
