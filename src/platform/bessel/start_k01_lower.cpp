// e^zeta K_0(zeta) and e^zeta K_1(zeta) for 2 < |zeta| < 64 in the third
// quadrant: Taylor polynomials of degree 21 on 120 pieces mirrored through
// the origin (two bands per octave of |zeta|^2, six sectors)
// (coefficients from scripts/bessel/k01_taylor_table_lower.py, same error
// measure and bound argument: K_0, K_1 have no zeros in |arg zeta| < pi); with
// the fourth quadrant they give H1 and H2, so J, at orders 0 and 1 without
// iteration.
#include <bit>
#include <cstdint>

#include "platform/bessel/detail.hpp"
#include "platform/bessel/v2.hpp"

namespace cbessel::detail {
namespace {

struct alignas(16) K01Piece {
  double c[2];      // centre
  double a[22][4];  // t^d: Re, Im of the K_0 coefficient, Re, Im of the K_1 one
};

#include "platform/bessel/k01_table_lower.inc"

inline v2 step(v2 v, v2 s1, v2 s2, v2 a) { return (v * s1 + swap(v) * s2) + a; }

static_assert(k01l_degree == 21, "the evaluation below splits 22 coefficients into even and odd");

// e^zeta K_0(zeta), e^zeta K_1(zeta) for 2 < |zeta| < 64, Re zeta <= 0,
// Im zeta <= 0 (-0 on the negative real axis: the limit from below). The piece
// as in start_k01.cpp for -zeta = X + iY: the band of u = |zeta|^2, the sector
// from comparisons of Y with X tan(j pi/12).
void k01_taylor_lower(complex zeta, complex& k0, complex& k1) {
  const double x = -zeta.real(), y = -zeta.imag();  // both >= 0
  const double u = x * x + y * y;
  int band = static_cast<int>(std::bit_cast<std::uint64_t>(u) >> 51) - 2 * (1023 + 2);
  band = band < 0 ? 0 : (band >= k01l_bands ? k01l_bands - 1 : band);
  int sector = 0;
  for (int j = 0; j < k01l_sectors - 1; ++j) sector += y > x * k01l_tan[j] ? 1 : 0;
  const K01Piece& p = k01l_pieces[band * k01l_sectors + sector];
  const double tr = zeta.real() - p.c[0], ti = zeta.imag() - p.c[1];
  const double sr = tr * tr - ti * ti, si = 2.0 * tr * ti;  // t^2
  const v2 s1 = {sr, sr}, s2 = {-si, si};
  v2 e0 = load(p.a[20]), e1 = load(p.a[20] + 2), o0 = load(p.a[21]), o1 = load(p.a[21] + 2);
  for (int d = 18; d >= 0; d -= 2) {
    e0 = step(e0, s1, s2, load(p.a[d]));
    e1 = step(e1, s1, s2, load(p.a[d] + 2));
    o0 = step(o0, s1, s2, load(p.a[d + 1]));
    o1 = step(o1, s1, s2, load(p.a[d + 1] + 2));
  }
  const v2 t1 = {tr, tr}, t2 = {-ti, ti};
  const v2 r0 = e0 + (o0 * t1 + swap(o0) * t2), r1 = e1 + (o1 * t1 + swap(o1) * t2);
  k0 = {r0[0], r0[1]};
  k1 = {r1[0], r1[1]};
}

}  // namespace

// With zeta = -iz (fourth quadrant) and zeta' = -i conj(z) = -y - ix (third):
//   e^{-iz} H1_0(z) = (2/(pi i)) f_0(zeta),  e^{-iz} H1_1(z) = -(2/pi) f_1(zeta)     (10.27.8)
//   e^{iz} H2_0(z) = (2i/pi) conj f_0(zeta'),  e^{iz} H2_1(z) = -(2/pi) conj f_1(zeta')
// from H2_nu(z) = conj H1_nu(conj z), f_nu = e^zeta K_nu. The H1 values are
// those of h1_integer_start before its phase, bit for bit.
void hankel_integer_start(complex z, complex hk[4]) {
  const double x = z.real(), y = z.imag();
  complex k0, k1, l0, l1;
  k01_poly_fourth(complex(y, -x), k0, k1);
  k01_taylor_lower(complex(-y, -x), l0, l1);
  constexpr double f = 2.0 / pi;
  hk[0] = complex(f * k0.imag(), -f * k0.real());
  hk[1] = complex(f * l0.imag(), f * l0.real());
  hk[2] = complex(-f * k1.real(), -f * k1.imag());
  hk[3] = complex(-f * l1.real(), f * l1.imag());
}

}  // namespace cbessel::detail
