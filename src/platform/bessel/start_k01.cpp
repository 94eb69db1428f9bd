// e^zeta K_0(zeta) and e^zeta K_1(zeta) for 2 < |zeta| < 64 in the fourth
// quadrant, without iteration: Taylor polynomials of degree 21 on 120 pieces
// of the quarter annulus (coefficients from scripts/bessel/k01_taylor_table.py).
// Error bound: on every piece, widened by 1% in log|zeta| and arg zeta, the
// polynomials with their coefficients rounded to double lie within 1.15e-16
// relative of the functions (measured at 40 digits on the boundaries, where
// the analytic error takes its maximum); the evaluation adds a few roundings,
// the terms' moduli summing to about |f|. Replaces Temme's recurrence of
// 28-85 dependent steps at |zeta| < 25 and Hankel's expansions at mu and
// mu + 1 up to |zeta| = 64.
#include <bit>
#include <cstdint>

#include "platform/bessel/detail.hpp"

namespace cbessel::detail {
namespace {

struct K01Piece {
  double c[2];      // centre
  double a[22][4];  // t^d: Re, Im of the K_0 coefficient, Re, Im of the K_1 one
};

#include "platform/bessel/k01_table.inc"

static_assert(k01_degree == 21, "the evaluation below splits 22 coefficients into even and odd");

}  // namespace

// The piece: the band from the exponent and first mantissa bit of
// u = |zeta|^2 (u in (4, 4096): exponents 2 .. 11), the sector from comparisons
// of -Im zeta with Re zeta tan(j pi/12). The polynomial p(t) = E(t^2) + t O(t^2)
// in t = zeta - c, with E and O by Horner's rule: four independent chains for
// the two orders, each half as long as one Horner chain.
void k01_taylor(complex zeta, complex& k0, complex& k1) {
  const double x = zeta.real(), y = -zeta.imag();  // both >= 0
  const double u = x * x + y * y;
  int band = static_cast<int>(std::bit_cast<std::uint64_t>(u) >> 51) - 2 * (1023 + 2);
  band = band < 0 ? 0 : (band >= k01_bands ? k01_bands - 1 : band);
  int sector = 0;
  for (int j = 0; j < k01_sectors - 1; ++j) sector += y > x * k01_tan[j] ? 1 : 0;
  const K01Piece& p = k01_pieces[band * k01_sectors + sector];
  const double tr = x - p.c[0], ti = zeta.imag() - p.c[1];
  const double sr = tr * tr - ti * ti, si = 2.0 * tr * ti;  // t^2
  // er/ei: even part of order 0 and 1 (index 0, 1); or/oi: odd part.
  double er[2], ei[2], orr[2], oi[2];
  for (int m = 0; m < 2; ++m) {
    er[m] = p.a[20][2 * m];
    ei[m] = p.a[20][2 * m + 1];
    orr[m] = p.a[21][2 * m];
    oi[m] = p.a[21][2 * m + 1];
  }
  for (int d = 18; d >= 0; d -= 2) {
    for (int m = 0; m < 2; ++m) {
      const double ner = er[m] * sr - ei[m] * si + p.a[d][2 * m];
      const double nei = er[m] * si + ei[m] * sr + p.a[d][2 * m + 1];
      const double nor = orr[m] * sr - oi[m] * si + p.a[d + 1][2 * m];
      const double noi = orr[m] * si + oi[m] * sr + p.a[d + 1][2 * m + 1];
      er[m] = ner;
      ei[m] = nei;
      orr[m] = nor;
      oi[m] = noi;
    }
  }
  k0 = {er[0] + (orr[0] * tr - oi[0] * ti), ei[0] + (orr[0] * ti + oi[0] * tr)};
  k1 = {er[1] + (orr[1] * tr - oi[1] * ti), ei[1] + (orr[1] * ti + oi[1] * tr)};
}

}  // namespace cbessel::detail
