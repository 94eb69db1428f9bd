// Row 1 (E_phi) of a side-matrix column next to its layer's cutoff, where kz
// nears +-k and k_rho -> 0.
//
// With c = kz/k the plain row is s f' - c m f/x. At small x, f' -> m f/x for
// J_m and -m f/x for H1_m (m > 0), so for the regular wave of the helicity
// with s = sign c (the outgoing wave of the other) the two terms agree to
// O(x^2) while the column is O(x^2) of them: the plain row loses about
// 1/|1 - c^2| of its bits, up to all of them one ulp from the cutoff. With
// sigma = +-1 the nearer to c and e = sigma s (DLMF 10.6.2):
//   row 1 = s g + (sigma - c) m f/x,
//   g = f' - e m f/x = -f_(m+1) (e = 1) or f_(m-1) (e = -1),
//   sigma - c = sigma k_rho^2 / (k (k + sigma kz)),
// where g is the smaller neighbour of f, taken from its ratio to f
// (scaled::neighbour_ratio), and k_rho^2 the square of the side's own k_rho.
// Neither part cancels, and the pair is consistent with x = r k_rho: the
// block is analytic in a core's or shell's k_rho^2, so the rounding of
// k^2 - kz^2 moves it by no more than that rounding, whereas the plain row
// pairs the rounded k_rho with kz/k, off by u/|1 - c^2| of the column.
//
// Only columns whose plain row loses more than 2^kLossBits of the column take
// this form; every other column keeps the plain row's bits.
#pragma once

#include <complex>
#include <cstdint>

#include "core/result.hpp"

namespace quorix_core::coeffs::mie_cyl::cutoff {

using cplx = std::complex<double>;

// The plain row's terms s f' and c m f/x may exceed the larger of rows 0 and 1
// by 2^kLossBits (an error of 2^(kLossBits - 53) of the column) before the
// column takes the near-cutoff form.
inline constexpr int kLossBits = 6;

// Whether the plain row 1 = t1 - t2 (t1 = s f', t2 = c m f/x) of a column
// whose row 0 is r0 loses more than kLossBits to cancellation.
bool cancels(cplx r0, cplx t1, cplx t2, cplx r1) noexcept;

// Row 1 = s g + a f of the column of radial function f (regular J_m, or H1_m
// where `singular`) with a = (sigma - c) m/x.
struct Row {
  cplx g;              // f' - e m f/x
  cplx a;              // (sigma - c) m / x
  double sigma = 1.0;  // the sign of Re c
  double e = 1.0;      // sigma s
};

// The parts of row 1 of helicity sign s at x = r k_rho, from the value f of
// the stored triple (in any scale); an error where the neighbour's ratio
// fails.
Result<Row> row(bool singular, std::int32_t m, double s, cplx f, cplx k, cplx kr, cplx x, double kz);

}  // namespace quorix_core::coeffs::mie_cyl::cutoff
