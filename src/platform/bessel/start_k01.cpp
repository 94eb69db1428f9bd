// e^zeta K_0(zeta) and e^zeta K_1(zeta) for 2 < |zeta| < 64 in the fourth
// quadrant, without iteration: Taylor polynomials of degree 21 on 120 pieces
// of the quarter annulus (coefficients from scripts/bessel/k01_taylor_table.py).
// Error bound: on every piece, widened by 1% in log|zeta| and arg zeta, the
// polynomials with their coefficients rounded to double lie within 1.15e-16
// relative of the functions (measured at 40 digits on the boundaries, where
// the relative error, analytic as K has no zeros for Re zeta >= 0, takes its
// maximum); the evaluation adds a few roundings, the terms' moduli summing to
// about |f|. Replaces Temme's recurrence of
// 28-85 dependent steps at |zeta| < 25 and Hankel's expansions at mu and
// mu + 1 up to |zeta| = 64.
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

#include "platform/bessel/k01_table.inc"

// v t + a for t = s1 + i s2 given as the vectors (Re t, Re t) and (-Im t, Im t).
inline v2 step(v2 v, v2 s1, v2 s2, v2 a) { return (v * s1 + swap(v) * s2) + a; }

static_assert(k01_degree == 21, "the evaluation below splits 22 coefficients into even and odd");

// e^zeta K_0(zeta), e^zeta K_1(zeta) for 2 < |zeta| < 64, Re zeta >= 0,
// Im zeta <= 0. The piece: the band from the exponent and first mantissa bit of
// u = |zeta|^2 (u in (4, 4096): exponents 2 .. 11), the sector from comparisons
// of -Im zeta with Re zeta tan(j pi/12). The polynomial p(t) = E(t^2) + t O(t^2)
// in t = zeta - c, with E and O by Horner's rule: four independent chains for
// the two orders, each half as long as one Horner chain.
[[gnu::always_inline]] inline void k01_taylor(complex zeta, complex& k0, complex& k1) {
  const double x = zeta.real(), y = -zeta.imag();  // both >= 0
  const double u = x * x + y * y;
  int band = static_cast<int>(std::bit_cast<std::uint64_t>(u) >> 51) - 2 * (1023 + 2);
  band = band < 0 ? 0 : (band >= k01_bands ? k01_bands - 1 : band);
  int sector = 0;
  for (int j = 0; j < k01_sectors - 1; ++j) sector += y > x * k01_tan[j] ? 1 : 0;
  const K01Piece& p = k01_pieces[band * k01_sectors + sector];
  const double tr = x - p.c[0], ti = zeta.imag() - p.c[1];
  const double sr = tr * tr - ti * ti, si = 2.0 * tr * ti;  // t^2
  // Each chain holds (Re, Im) in one vector: v (sr, sr) + swap(v) (-si, si) + a
  // rounds exactly as the scalar (Re v sr - Im v si) + Re a, (Re v si + Im v sr) + Im a.
  const v2 s1 = {sr, sr}, s2 = {-si, si};
  v2 e0 = load(p.a[20]), e1 = load(p.a[20] + 2), o0 = load(p.a[21]), o1 = load(p.a[21] + 2);
  for (int d = 18; d >= 0; d -= 2) {
    e0 = step(e0, s1, s2, load(p.a[d]));
    e1 = step(e1, s1, s2, load(p.a[d] + 2));
    o0 = step(o0, s1, s2, load(p.a[d + 1]));
    o1 = step(o1, s1, s2, load(p.a[d + 1] + 2));
  }
  // E + t O
  const v2 t1 = {tr, tr}, t2 = {-ti, ti};
  const v2 r0 = e0 + (o0 * t1 + swap(o0) * t2), r1 = e1 + (o1 * t1 + swap(o1) * t2);
  k0 = {r0[0], r0[1]};
  k1 = {r1[0], r1[1]};
}

}  // namespace

// H1_0(z) = (2/(pi i)) K_0(-iz), H1_1(z) = -(2/pi) K_1(-iz) (10.27.8): zeta = -iz
// lies in the fourth quadrant, and e^{-iz} H1 times e^{iz} = e^{ix} e^{-y}
// (|y| < 64: no rescaling).
void h1_integer_start(complex z, complex eix, complex& h0, complex& h1, int& e) {
  const double y = z.imag();
  complex k0, k1;
  k01_taylor(complex(y, -z.real()), k0, k1);
  constexpr double f = 2.0 / pi;
  const complex s0(f * k0.imag(), -f * k0.real());
  const complex s1(-f * k1.real(), -f * k1.imag());
  const double m = exp_split(-y, e);
  const complex phase = m * eix;
  h0 = mul(s0, phase);
  h1 = mul(s1, phase);
}

}  // namespace cbessel::detail

namespace cbessel::detail {

// The polynomial pieces for the other uses of the library (out of line:
// h1_integer_start keeps its own copy inlined).
void k01_taylor_fourth(complex zeta, complex& k0, complex& k1) { k01_taylor(zeta, k0, k1); }

}  // namespace cbessel::detail
