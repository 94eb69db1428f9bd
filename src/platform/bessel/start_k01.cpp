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

// 1/n!, correctly rounded (n! is exact in double up to n = 22).
constexpr double inverse_factorial(int n) {
  double f = 1.0;
  for (int k = 2; k <= n; ++k) f *= k;
  return 1.0 / f;
}

// (cos x, sin x) for 0 <= x < 64, within about an ulp of 1 in each part (all
// that a phase factor needs), inline and without branches. x = k pi/2 + r
// with k the nearest integer to x 2/pi and |r| <= pi/4: pi/2 = p1 + p2 with p1
// of 33 bits, so k p1 is exact and x - k p1 too (Sterbenz: x within a factor
// 1 +- 1/(2k) of k p1); k p2 adds an error below 1e-24. Then Taylor
// polynomials in w = r^2: sin r = r + r w S(w) to r^17, cos r = 1 + w C(w) to
// r^16, truncation below 2e-18 on |r| <= pi/4, both in one two-lane Horner
// chain; the quadrant swaps the two and flips signs by bits.
inline v2 cos_sin(double x) {
  constexpr double two_over_pi = 0x1.45f306dc9c883p-1;
  constexpr double p1 = 0x1.921fb544p+0, p2 = 0x1.0b4611a626331p-34;
  constexpr double round = 0x1.8p52;  // adding and subtracting it rounds to an integer
  const double kd = (x * two_over_pi + round) - round;
  const double r = (x - kd * p1) - kd * p2;
  const double w = r * r;
  const v2 vw = {w, w};
  v2 acc = {inverse_factorial(17), inverse_factorial(16)};
  acc = acc * vw - v2{inverse_factorial(15), inverse_factorial(14)};
  acc = acc * vw + v2{inverse_factorial(13), inverse_factorial(12)};
  acc = acc * vw - v2{inverse_factorial(11), inverse_factorial(10)};
  acc = acc * vw + v2{inverse_factorial(9), inverse_factorial(8)};
  acc = acc * vw - v2{inverse_factorial(7), inverse_factorial(6)};
  acc = acc * vw + v2{inverse_factorial(5), inverse_factorial(4)};
  acc = acc * vw - v2{inverse_factorial(3), inverse_factorial(2)};
  acc = acc * vw;  // (w S(w), w C(w))
  const double sr = r + r * acc[0], cr = 1.0 + acc[1];
  // sin x = +-(sin r or cos r), cos x = +-(cos r or sin r) by k mod 4.
  const auto q = static_cast<std::uint64_t>(static_cast<std::int64_t>(kd));
  const std::uint64_t odd = 0 - (q & 1);  // all ones for odd k
  const std::uint64_t bs = std::bit_cast<std::uint64_t>(sr), bc = std::bit_cast<std::uint64_t>(cr);
  const std::uint64_t sin_bits = ((bs & ~odd) | (bc & odd)) ^ ((q & 2) << 62);
  const std::uint64_t cos_bits = ((bc & ~odd) | (bs & odd)) ^ (((q + 1) & 2) << 62);
  return v2{std::bit_cast<double>(cos_bits), std::bit_cast<double>(sin_bits)};
}

}  // namespace

// H1_0(z) = (2/(pi i)) K_0(-iz), H1_1(z) = -(2/pi) K_1(-iz) (10.27.8): zeta = -iz
// lies in the fourth quadrant, and e^{-iz} H1 times e^{iz} = e^{ix} e^{-y}
// (|y| < 64: no rescaling).
void h1_integer_start(complex z, complex& h0, complex& h1, int& e) {
  const double y = z.imag();
  complex k0, k1;
  k01_taylor(complex(y, -z.real()), k0, k1);
  constexpr double f = 2.0 / pi;
  const complex s0(f * k0.imag(), -f * k0.real());
  const complex s1(-f * k1.real(), -f * k1.imag());
  const double m = exp_split(-y, e);
  const complex phase = m * as_complex(cos_sin(z.real()));
  h0 = mul(s0, phase);
  h1 = mul(s1, phase);
}

}  // namespace cbessel::detail
