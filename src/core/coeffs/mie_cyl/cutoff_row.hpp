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

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdint>

#include "core/result.hpp"
#include "core/special/bessel/kind.hpp"

namespace quorix_core::coeffs::mie_cyl::cutoff {

using cplx = std::complex<double>;

// The refusal of a layer at its cutoff, or too close to it for its columns
// to be formed.
inline Error refused() { return Error::invalid_input("cylindrical cutoff k_rho=0 is not supported"); }

// The plain row's terms s f' and c m f/x may exceed the larger of rows 0 and 1
// by 2^kLossBits (an error of 2^(kLossBits - 53) of the column) before the
// column takes the near-cutoff form.
inline constexpr int kLossBits = 10;

namespace detail {
// The largest part of z.
inline double size(cplx z) noexcept { return std::max(std::fabs(z.real()), std::fabs(z.imag())); }
inline constexpr double kLossFactor = static_cast<double>(1ULL << kLossBits);
}  // namespace detail

// Whether the plain row 1 = t1 - t2 (t1 = s f', t2 = c m f/x) of a column
// whose row 0 is r0 loses more than kLossBits to cancellation (inline: every
// column of every side asks).
inline bool cancels(cplx r0, cplx t1, cplx t2, cplx r1) noexcept {
  using detail::size;
  return std::max(size(t1), size(t2)) > detail::kLossFactor * std::max(size(r0), size(r1));
}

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

// Re (k^2 - kz^2) of k = a + ib: a a - b b - kz kz, or next to the cutoff,
// where a a - kz kz loses more than kLossBits and b b is as small,
// (a - kz)(a + kz) - b b, whose small factor is exact (Sterbenz): there the
// rounding of the squares would move k_rho^2 by u a^2, an error that the
// consistent row 1 turns into one of kz, and the embedding's outgoing waves
// into one of the block.
double transverse_square(double a, double b, double kz) noexcept;

// Derivatives next to the cutoff. Along a tangent, dk_rho/k_rho =
// (k dk - kz dkz)/k_rho^2 is of order 1/|1 - c^2|, and the columns of a core
// or shell grow like k_rho^P times a function analytic in k_rho^2 (P the
// power of the radial function at small x, +-1 for the row it dominates):
// their derivatives carry P dk_rho/k_rho times the column, which cancels
// between the two sides of the layer (and against the core's regular
// columns), losing u/|1 - c^2| of the block's derivative. The block is
// unchanged when all columns of a layer other than the embedding medium are
// multiplied by functions of that layer's k_rho alone (X_i = M_out^-1 M_in
// takes D_(i+1)^-1 X_i D_i, and T = B A^-1 takes no core scale), so each
// column's derivative may drop P dk_rho/k_rho times itself. What remains,
// with L = x d/dx and N the smaller neighbour of f, N = (x f' - p f)/x,
// p = |m| for J_m and -|m| for H1_m (DLMF 10.6.2):
//   f' - e m f/x = N (the cancelling column, P = p + 1) or
//                  B = f' + p f/x (the other, P = p - 1),
//   L row 0 - P row 0 = -x N k_rho/k           or -(x N + 2 f) k_rho/k,
//   L row 1 - P row 1 = s x N2 + a x N        or -s x f + a (2 f + x N),
// with N2 the neighbour of N and a = (sigma - c) m/x, so nothing cancels.
// H1_(+-1) carries (2i/pi) log(k_rho) J_(+-1) with the same P: its column
// also drops that multiple of the J_(+-1) column's derivative, leaving
// X = x H1_1 + (2i/pi) J_0 (by its series at small x, DLMF 10.8.1) and
// Y = x H1_0 - (2i/pi) J_1 in place of x N2 and x N.
//
// Columns take this form where |k_rho|^2 < 2^-kDerivativeBits |k|^2 in a
// core or shell (never in the embedding medium, whose columns the block
// depends on); elsewhere their derivatives keep their bits.
inline constexpr int kDerivativeBits = 16;

inline bool near(cplx k, cplx kr) noexcept {
  return static_cast<double>(1ULL << (kDerivativeBits / 2)) * detail::size(kr) < detail::size(k);
}

// A core or shell at a tiny x = r k_rho, |x| < 2^-kTinyBits (a near-lossless
// layer at kz = Re k, where k_rho^2 = 2i Re k Im k), has columns whose rows
// are x^2 of their values or of one another: all rows of the cancelling
// column, row 0 of the other. The layer scales keep them above
// 2^-kLowestRows (the cancelling column's, which the block takes, within
// the range; mie_cyl.cpp), below which they lose digits to underflow in the
// products that form the transfers; elsewhere rows never fall that far below
// the values. The derivatives, which drop each column's rescaling,
// need every row to its last bits: not where the rows of one column span
// more than 2^kSpread, past the normal range by 8 bits, where the transfers
// lose one column's small rows against another's large ones.
inline constexpr int kTinyBits = 100;
inline constexpr int kLowestRows = 960;
inline constexpr int kSpread = 1030;

inline bool tiny(cplx x) noexcept { return detail::size(x) < std::ldexp(1.0, -kTinyBits); }

using special::bessel::RadialTriple;

// One helicity's columns at one side: the regular triple, and the outgoing
// one (null for the core).
struct Columns {
  std::int32_t m = 0;
  double s = 1.0;
  cplx k, kr, x;
  double kz = 0.0, r = 0.0;
  const RadialTriple* regular = nullptr;
  const RadialTriple* outgoing = nullptr;
};

// What the derivatives take from the columns, whatever the tangent: the
// neighbours, and for H1_(+-1) of the cancelling row the log part's terms.
struct Prepared {
  enum class Form { small, large, logarithmic };  // row 1 = s N + a f, s B + a f, H1_(+-1)'s
  struct Kind {
    Form form = Form::large;
    double d = 1.0, p = 0.0;  // N = -d f_(m+d); f ~ x^p
    cplx n, rho2;             // N; f_(m+2d)/f_(m+d)
    cplx x_over, y, scale;    // X/x, Y, u f/H1_m
  };
  std::array<Kind, 2> kinds{};  // regular, outgoing
  double sigma = 1.0;
  cplx a;
};
// An error where a neighbour's ratio fails.
Result<Prepared> prepare(const Columns& c);

// d(row 0) and d(row 1) of each kind, less their layer's part, along
// (dk, dkz, dr).
struct RowTangent {
  cplx d0, d1;
};
std::array<RowTangent, 2> derivative(const Columns& c, const Prepared& p, cplx dk, cplx dkz, cplx dr) noexcept;

}  // namespace quorix_core::coeffs::mie_cyl::cutoff
