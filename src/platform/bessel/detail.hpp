// Internals shared by the library's source files.
#pragma once

#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>

#include "platform/bessel/cbessel.hpp"

namespace cbessel::detail {

inline constexpr double pi = 3.141592653589793238462643383279502884;
inline constexpr double eps = 0x1p-52;

// sin(pi a) and cos(pi a), exact at every multiple of 1/2: reduce a mod 2
// exactly (fmod is exact), split off the nearest quarter turn and evaluate the
// remainder d in [-1/4, 1/4].
inline void sincospi(double a, double& s, double& c) {
  const double r = std::fmod(std::fabs(a), 2.0);
  const double q = std::nearbyint(2.0 * r);  // 0 .. 4 quarter turns
  const double d = r - 0.5 * q;              // exact (Sterbenz)
  double sd, cd;
  if (std::fabs(d) == 0.25) {  // odd multiples of 1/4: 2^{-1/2}, correctly rounded
    sd = std::copysign(0x1.6a09e667f3bcdp-1, d);
    cd = 0x1.6a09e667f3bcdp-1;
  } else {
    sd = std::sin(pi * d);
    cd = std::cos(pi * d);
  }
  switch (static_cast<int>(q) & 3) {
    case 0: s = sd; c = cd; break;
    case 1: s = cd; c = -sd; break;
    case 2: s = -sd; c = -cd; break;
    default: s = -cd; c = sd; break;
  }
  if (d == 0.0) {  // exact zeros, not -0 artefacts of the table
    if (s == 0.0) s = 0.0;
    if (c == 0.0) c = 0.0;
  }
  if (a < 0.0) s = -s;
}

// e^{i pi a} with exact quarter points.
inline complex expipi(double a) {
  double s, c;
  sincospi(a, s, c);
  return {c, s};
}

// The plain product (ac - bd, ad + bc), without the special-value recovery of
// the library operator (which tests every product for NaN); for finite
// operands the two agree bit for bit.
inline complex mul(complex a, complex b) {
  return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

// Larger and smaller of two numbers that are not NaN (std::fmax and fmin are
// calls into libm).
inline double max2(double a, double b) { return a > b ? a : b; }
inline double min2(double a, double b) { return a < b ? a : b; }

// 2^e for a normal power of two, built from its bits.
inline double pow2(int e) {
  return std::bit_cast<double>(static_cast<std::uint64_t>(e + 1023) << 52);
}

// Extended range: a value m * 2^e. A product with a normal power of two is
// rounded once, exactly as ldexp rounds.
inline complex unscale(complex m, int e) {
  if (e == 0) return m;
  if (e >= -1022 && e <= 1023) {
    const double s = pow2(e);
    return {m.real() * s, m.imag() * s};
  }
  return {std::ldexp(m.real(), e), std::ldexp(m.imag(), e)};
}

// e^t as m * 2^k with m in [1/2, 2), for any t (ln 2 split into a head exact
// for |k| < 2^20 and a tail).
inline double exp_split(double t, int& k) {
  constexpr double ln2_hi = 0x1.62e42fefa3800p-1, ln2_lo = 0x1.ef35793c7673p-45;
  if (std::fabs(t) < 600.0) {
    k = 0;
    return std::exp(t);
  }
  // Beyond |t| = 1e5 every value built on this factor is far outside the
  // double range; the clamp keeps the exponent an int.
  t = std::fmax(-1e5, std::fmin(1e5, t));
  const double kd = std::nearbyint(t / (ln2_hi + ln2_lo));
  k = static_cast<int>(kd);
  return std::exp((t - kd * ln2_hi) - kd * ln2_lo);
}

// Largest component magnitude, the cheap norm used for scaling decisions.
inline double cabs1(complex v) {
  const double a = std::fabs(v.real()), b = std::fabs(v.imag());
  return a > b ? a : b;  // a NaN part gives NaN or the other part; callers test finiteness
}

// |z|, from sqrt(x^2 + y^2) where the squares can neither overflow nor
// underflow (hypot spends much longer on the last half ulp, which no decision
// of the library depends on).
inline double modulus(complex z) {
  const double x = z.real(), y = z.imag();
  const double m = cabs1(z);
  if (m > 0x1p-480 && m < 0x1p480) return std::sqrt(x * x + y * y);
  return std::abs(z);
}

// 1/w without the library's general complex division: conj(w)/|w|^2 when
// |w|^2 can neither overflow nor underflow, the careful division otherwise.
inline complex recip(complex w) {
  const double a = w.real(), b = w.imag();
  const double m = max2(std::fabs(a), std::fabs(b));
  if (m > 0x1p-480 && m < 0x1p480) {
    const double inv = 1.0 / (a * a + b * b);
    return {a * inv, -b * inv};
  }
  return 1.0 / w;
}

// Rescales a mantissa pair (a, b) sharing exponent e so that the larger lies
// near 1.
inline void rebalance(complex& a, complex& b, int& e) {
  const double big = max2(cabs1(a), cabs1(b));
  if (big == 0.0 || !std::isfinite(big)) return;
  int k;
  std::frexp(big, &k);
  a = unscale(a, -k);
  b = unscale(b, -k);
  e += k;
}

// --- Starting values -------------------------------------------------------

// J_{mu+m}(z) and J_{mu+m+1}(z) by the power series (DLMF 10.2.2) as a 2^e and
// b 2^e (b may be null), 0 <= mu < 1, z != 0, |z| <= 2 or |z|^2/4 <= mu + m + 1.
void series_j2(double mu, std::int64_t m, complex z, complex& a, complex* b, int& e);

// Y_mu(z) and Y_{mu+1}(z) by Temme's series, |mu| <= 1/2, 0 < |z| <= 2; at
// mu = 0 also J_0 and J_1 into j01[0], j01[1] when j01 is not null.
Status temme_y(double mu, complex z, complex& y0, complex& y1, complex* j01 = nullptr);

// e^z K_mu(z) and e^z K_{mu+1}(z) by Temme's method (Miller's backward
// recurrence with the normalising sum), |mu| < 1/2, Re z >= 0, 2 < |z| <= 25.
Status temme_k(double mu, complex z, complex& k0, complex& k1);

// H1_0(z) and H1_1(z) as h0 2^e, h1 2^e, z in the closed first quadrant with
// 2 < |z| < 64, from polynomial fits of e^zeta K_0(zeta), e^zeta K_1(zeta)
// at zeta = -iz on pieces of the quarter annulus (no iteration).
void h1_integer_start(complex z, complex& h0, complex& h1, int& e);

// e^{-iz} H1 and e^{iz} H2 at orders 0 and 1 (the layout of
// hankel_expansions), z in the closed first quadrant with 2 < |z| < 64, from
// those pieces and their mirror images for K at -i conj z (third quadrant);
// the H1 values are those of h1_integer_start before its phase.
void hankel_integer_start(complex z, complex hk[4]);

// e^{-iz} H1_nu(z) and e^{iz} H2_nu(z) for nu = mu (and mu + 1 when orders
// is 2), in the order H1_mu, H2_mu, H1_{mu+1}, H2_{mu+1}, by Hankel's
// expansion (10.17.5-6); z in the closed first quadrant, |z| >= 25 and
// nu^2 <= 2|z|. Without `second` only the H1 slots are written.
Status hankel_expansions(double mu, complex z, int orders, complex out[4], bool second = true);

// H1_mu and H1_{mu+1} as h0 2^e, h1 2^e, 0 <= mu < 1, z != 0 in the closed
// first quadrant: closed form (mu = 1/2), Temme's series (small: |z| <= 2),
// Hankel's expansion (hk, the expansions at mu and mu + 1, given when
// |z| >= 25 and not mu = 0 with |z| < 64), else K at -iz: polynomial pieces at
// mu = 0 (2 < |z| < 64), Temme's method for K (2 < |z| < 25). eix = e^{i Re z}
// (not used by the polynomial pieces).
Status start_h1(complex z, double mu, bool small, const complex* hk, complex eix, complex& h0,
                complex& h1, int& e);

// --- Runs over consecutive orders ---------------------------------------------

// J and/or H1 of orders mu + n, n = first .. first + count - 1, for 0 <= mu < 1
// and z != 0 in the closed first quadrant, into j and h (count slots each;
// both buffers are always supplied, as J may be needed to finish H1).
Status first_quadrant_run(complex z, double mu, std::int64_t first, std::int64_t count,
                          bool need_j, bool need_h, complex* j, complex* h);

// H1_n(z) of one integer order n >= 0 for z in the first quadrant with
// Im z > 0 and 2 < |z| < 64, by
// the operations of first_quadrant_run; false (nothing written) elsewhere.
bool single_h1_integer(complex z, std::int64_t n, complex& h, Status& status);
// Two of them at once, the recurrence steps of the two elements side by side
// (each element's operations as alone); false (nothing written) unless both
// are served.
bool single_h1_integer_pair(const complex z[2], const std::int64_t n[2], complex h[2], Status status[2]);

// J_n(z) of one integer order n >= 0 for z in the closed first quadrant with
// |z|^2/4 > n + 1: for 2 < |z| < 25 Miller's run normalised by the Wronskian
// with the polynomial H1 start, likewise for 25 <= |z| < 64 and n > nu_f (H1
// run forward to the run's bottom above nu_f), for 25 <= |z| < 4096 and
// 2|z| < n^2 <= nu_f^2 forward from Hankel's expansions; by the operations of
// first_quadrant_run; false (nothing written) elsewhere.
bool single_j_integer(complex z, std::int64_t n, complex& j, Status& status);
// The path single_j_integer takes for J_n(z): 0 none, 1 forward from orders
// 0 and 1, 2 Miller's run.
int single_j_path(complex z, std::int64_t n);
// Two of them at once where both take the same path (forward, or Miller's
// run), the steps of the two elements side by side (each element's
// operations as alone); false (nothing written) unless both do, or when
// either probe reaches its cap.
bool single_j_integer_pair(const complex z[2], const std::int64_t n[2], complex j[2], Status status[2]);

// J and/or H1 of orders n + 1/2, n = first .. first + count - 1, count <= 2,
// for z in the closed first quadrant with |z| > 2, into j and h as for
// first_quadrant_run. False (nothing written) when the values leave the plain
// double range on the way, which the general run handles. With `spherical`,
// (pi/(2z))^{1/2} times those values (the spherical functions of orders
// first .. first + count - 1).
bool half_integer_run(complex z, std::int64_t first, std::int64_t count, bool need_j, bool need_h,
                      complex* j, complex* h, Status& status, bool spherical = false);

}  // namespace cbessel::detail
