// Radial functions of one degree in scaled form, value = mantissa * 2^e, for
// arguments where the plain values leave the double range: high degrees at
// small |z| (h ~ (2l-1)!!/z^(l+1), j ~ z^l/(2l+1)!!) and large |Im z|
// (j ~ e^|Im z|, h ~ e^-Im z).
//
// The outgoing function comes from the upward recurrence, started from
// closed forms (spherical: h_0, h_1 of DLMF 10.49.6) or from Hankel's
// expansion for |z| >= 30 (cylindrical, DLMF 10.17.5) with the factor
// e^(iz) taken out, rescaled by powers of two as it grows. The regular
// function comes from the Wronskian with the ratio r = f_(n+1)/f_n of the
// regular solution (Miller's backward recurrence of the ratio, which never
// over- or underflows):
//   spherical    j_l h_(l+1) - j_(l+1) h_l = -i/z^2,
//   cylindrical  J_n H_(n+1) - J_(n+1) H_n = -2i/(pi z),
// so j_l = -i / (z^2 (h_(l+1) - r h_l)) with the outgoing exponent negated;
// j h ~ 1/z^2 keeps both terms of the denominator of one size (no
// cancellation). Upward h is stable for Im z >= 0 (passive media).
//
// Callers use the plain functions wherever those stay in range, so that
// their values are kept bit for bit.
#pragma once

#include <cstdint>

#include "core/result.hpp"
#include "core/special/bessel/kind.hpp"

namespace quorix_core::coeffs::scaled {

using cplx = std::complex<double>;
using special::bessel::RadialTriple;

// (f, f', f'') = triple * 2^exponent.
struct ScaledTriple {
  RadialTriple triple;
  int exponent = 0;
};

struct ScaledPair {
  ScaledTriple regular;
  ScaledTriple outgoing;
};

// j_l and h_l (first kind) with derivatives, l <= 256, finite nonzero z.
Result<ScaledPair> spherical(std::uint32_t l, cplx z);

// J_m and H1_m with derivatives, |m| <= 256, finite nonzero z.
Result<ScaledPair> cylindrical(std::int32_t m, cplx z);

// C_(m+step)(z) / C_m(z), step = +1 or -1, of J_m (regular) or H1_m
// (singular), |m| <= 256, finite nonzero z; from ratios alone, so it stays
// finite where the values leave the double range. The regular ratio comes
// from Miller's backward recurrence; the outgoing one from the upward
// recurrence of t_k = H_(k-1)/H_k, t_(k+1) = 1 / (2k/z - t_k) (DLMF 10.6.1),
// started at t_1 = H_0/H_1 and stable for Im z >= 0. Neither form subtracts
// terms of one size where the neighbour is the smaller function (J_(|m|+1),
// H_(|m|-1) at small z), which the derivative forms f' -+ m f/z lose.
Result<cplx> neighbour_ratio(bool singular, std::int32_t m, int step, cplx z);

// floor(log2) of the largest part of z (a very negative value for 0).
int log2_size(cplx z) noexcept;

// z * 2^e, exact unless it leaves the normal range.
cplx scale2(cplx z, int e) noexcept;

}  // namespace quorix_core::coeffs::scaled
