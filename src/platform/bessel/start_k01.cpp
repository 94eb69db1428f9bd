// e^zeta K_0(zeta) and e^zeta K_1(zeta) for 2 < |zeta| < 64 in the fourth
// quadrant (for H1 at integer orders) and in the third (for H2, so J), without
// iteration: polynomials of degree 15 on 360 pieces of each quarter annulus
// (least-squares fits of the relative error on each piece's boundary;
// coefficients from scripts/bessel/k01_fit_table.py). Error bound: on every
// piece, widened by 1% in log|zeta| and arg zeta, the polynomials with their
// coefficients rounded to double lie within 1.07e-16 (fourth quadrant) and
// 1.09e-16 (third) relative of the functions (measured at 40 digits on the
// boundaries, where the relative error, analytic as K_0, K_1 have no zeros for
// |arg zeta| < pi nor on the continuation just past the negative real axis
// that the widened third-quadrant pieces reach, takes its maximum); the
// evaluation adds a few roundings, the terms' moduli summing to about |f|.
// Replaces Temme's recurrence of 28-85 dependent steps at |zeta| < 25 and
// Hankel's expansions at mu and mu + 1 up to |zeta| = 64.
#include <bit>
#include <cstdint>

#include "platform/bessel/detail.hpp"
#include "platform/bessel/v2.hpp"

namespace cbessel::detail {
namespace {

struct alignas(16) K01Piece {
  double c[2];      // centre
  double a[16][4];  // t^d: Re, Im of the K_0 coefficient, Re, Im of the K_1 one
};

#include "platform/bessel/k01_table.inc"

// v t + a for t = s1 + i s2 given as the vectors (Re t, Re t) and (-Im t, Im t).
inline v2 step(v2 v, v2 s1, v2 s2, v2 a) { return (v * s1 + swap(v) * s2) + a; }

static_assert(k01_degree == 15, "the evaluation below splits 16 coefficients by the power mod 4");

// The quadrants of zeta that the table covers, its first index.
enum K01Quadrant : int { k01_fourth = 0, k01_third = 1 };

// e^zeta K_0(zeta), e^zeta K_1(zeta) for 2 < |zeta| < 64, Im zeta <= 0 and
// Re zeta >= 0 (fourth quadrant) or Re zeta <= 0 (third; -0 on the negative
// real axis: the limit from below). With zeta = +-X - iY, X, Y >= 0, the
// piece: the band from the exponent and first three mantissa bits of
// u = |zeta|^2 (u in (4, 4096): exponents 2 .. 11, three bands each), the
// sector from comparisons of Y with X tan(j pi/24). The
// polynomial in t = zeta - c as p(t) = (P0(q) + s P2(q)) + t (P1(q) + s P3(q)),
// s = t^2, q = t^4, where Pj holds the coefficients of the powers j mod 4:
// eight Horner chains of three steps for the two orders (the latency of a step
// is about that of four independent ones), joined by three more products.
template <K01Quadrant quadrant>
[[gnu::always_inline]] inline void k01_poly(complex zeta, complex& k0, complex& k1) {
  const double x = quadrant == k01_fourth ? zeta.real() : -zeta.real(), y = -zeta.imag();  // X, Y
  const double u = x * x + y * y;
  constexpr int slots = sizeof k01_band_of;
  int slot = static_cast<int>(std::bit_cast<std::uint64_t>(u) >> 49) - 8 * (1023 + 2);
  slot = slot < 0 ? 0 : (slot >= slots ? slots - 1 : slot);
  int sector = 0;
#pragma GCC unroll 16
  for (int j = 0; j < k01_sectors - 1; ++j) sector += y > x * k01_tan[j] ? 1 : 0;
  const K01Piece& p = k01_pieces[quadrant][k01_band_of[slot] * k01_sectors + sector];
  const double tr = zeta.real() - p.c[0], ti = zeta.imag() - p.c[1];
  const double sr = tr * tr - ti * ti, si = 2.0 * tr * ti;  // t^2
  const double qr = sr * sr - si * si, qi = 2.0 * sr * si;  // t^4
  // Each chain holds (Re, Im) in one vector: v (qr, qr) + swap(v) (-qi, qi) + a
  // rounds exactly as the scalar (Re v qr - Im v qi) + Re a, (Re v qi + Im v qr) + Im a.
  const v2 q1 = {qr, qr}, q2 = {-qi, qi};
  // Chain j of order nu: c[j][nu], from the top coefficient of the powers j mod 4.
  v2 c00 = load(p.a[12]), c01 = load(p.a[12] + 2), c10 = load(p.a[13]), c11 = load(p.a[13] + 2);
  v2 c20 = load(p.a[14]), c21 = load(p.a[14] + 2), c30 = load(p.a[15]), c31 = load(p.a[15] + 2);
#pragma GCC unroll 4
  for (int d = 8; d >= 0; d -= 4) {
    c00 = step(c00, q1, q2, load(p.a[d]));
    c01 = step(c01, q1, q2, load(p.a[d] + 2));
    c10 = step(c10, q1, q2, load(p.a[d + 1]));
    c11 = step(c11, q1, q2, load(p.a[d + 1] + 2));
    c20 = step(c20, q1, q2, load(p.a[d + 2]));
    c21 = step(c21, q1, q2, load(p.a[d + 2] + 2));
    c30 = step(c30, q1, q2, load(p.a[d + 3]));
    c31 = step(c31, q1, q2, load(p.a[d + 3] + 2));
  }
  // (P0 + s P2) + t (P1 + s P3)
  const v2 s1 = {sr, sr}, s2 = {-si, si}, t1 = {tr, tr}, t2 = {-ti, ti};
  const v2 r0 = step(step(c30, s1, s2, c10), t1, t2, step(c20, s1, s2, c00));
  const v2 r1 = step(step(c31, s1, s2, c11), t1, t2, step(c21, s1, s2, c01));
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

// e^t for -64 < t <= 0, within about an ulp, inline: t = k ln 2 + r with k the
// nearest integer to t/ln 2 and |r| <= ln 2 / 2 (k ln2_hi exact, t - k ln2_hi
// exact by Sterbenz, as for the sine), then e^r = 1 + (r^2 E(r^2) + r O(r^2))
// with the Taylor parts of e^r - 1 to r^14 and r^13 (truncation below 5e-18)
// in one two-lane Horner chain, and the exact product with 2^k.
inline double exp_small(double t) {
  constexpr double inv_ln2 = 0x1.71547652b82fep0;
  constexpr double ln2_hi = 0x1.62e42fefa3800p-1, ln2_lo = 0x1.ef35793c7673p-45;
  constexpr double round = 0x1.8p52;
  const double kd = (t * inv_ln2 + round) - round;
  const double r = (t - kd * ln2_hi) - kd * ln2_lo;
  const double w = r * r;
  const v2 vw = {w, w};
  v2 acc = {inverse_factorial(14), inverse_factorial(13)};
  acc = acc * vw + v2{inverse_factorial(12), inverse_factorial(11)};
  acc = acc * vw + v2{inverse_factorial(10), inverse_factorial(9)};
  acc = acc * vw + v2{inverse_factorial(8), inverse_factorial(7)};
  acc = acc * vw + v2{inverse_factorial(6), inverse_factorial(5)};
  acc = acc * vw + v2{inverse_factorial(4), inverse_factorial(3)};
  acc = acc * vw + v2{inverse_factorial(2), 1.0};
  return (1.0 + (w * acc[0] + r * acc[1])) * pow2(static_cast<int>(kd));
}

}  // namespace

// H1_0(z) = (2/(pi i)) K_0(-iz), H1_1(z) = -(2/pi) K_1(-iz) (10.27.8): zeta = -iz
// lies in the fourth quadrant, and e^{-iz} H1 times e^{iz} = e^{ix} e^{-y}
// (0 <= y < 64: no rescaling, e = 0).
void h1_integer_start(complex z, complex& h0, complex& h1, int& e) {
  const double y = z.imag();
  complex k0, k1;
  k01_poly<k01_fourth>(complex(y, -z.real()), k0, k1);
  constexpr double f = 2.0 / pi;
  const complex s0(f * k0.imag(), -f * k0.real());
  const complex s1(-f * k1.real(), -f * k1.imag());
  e = 0;
  const complex phase = exp_small(-y) * as_complex(cos_sin(z.real()));
  h0 = mul(s0, phase);
  h1 = mul(s1, phase);
}

// With zeta = -iz (fourth quadrant) and zeta' = -i conj(z) = -y - ix (third):
//   e^{-iz} H1_0(z) = (2/(pi i)) f_0(zeta),  e^{-iz} H1_1(z) = -(2/pi) f_1(zeta)     (10.27.8)
//   e^{iz} H2_0(z) = (2i/pi) conj f_0(zeta'),  e^{iz} H2_1(z) = -(2/pi) conj f_1(zeta')
// from H2_nu(z) = conj H1_nu(conj z), f_nu = e^zeta K_nu. The H1 values are
// those of h1_integer_start before its phase, bit for bit.
void hankel_integer_start(complex z, complex hk[4]) {
  const double x = z.real(), y = z.imag();
  complex k0, k1, l0, l1;
  k01_poly<k01_fourth>(complex(y, -x), k0, k1);
  k01_poly<k01_third>(complex(-y, -x), l0, l1);
  constexpr double f = 2.0 / pi;
  hk[0] = complex(f * k0.imag(), -f * k0.real());
  hk[1] = complex(f * l0.imag(), f * l0.real());
  hk[2] = complex(-f * k1.real(), -f * k1.imag());
  hk[3] = complex(-f * l1.real(), f * l1.imag());
}

}  // namespace cbessel::detail
