// The angular functions of the vector spherical harmonics at a complex polar
// angle theta and azimuth phi:
//   Y = Y_l^m(theta, phi), orthonormal with the Condon-Shortley phase,
//   a = m Y / (sin(theta) sqrt(l (l + 1))),
//   b = (dY / dtheta) / sqrt(l (l + 1)),
// with a and b formed without dividing by sin(theta), so the poles give their
// finite limits. Generic over the scalar (complex values or jets).
//
// Method: the normalized associated Legendre function divided by sin^M(theta),
// P_i, by the upward recurrence in the degree from P_M (the sectoral start
// value) with P_(M-1) = 0:
//   P_i = A_i x P_(i-1) - B_i P_(i-2),  x = cos(theta),
//   A_i = sqrt((4 i^2 - 1) / (i^2 - M^2)),
//   B_i = sqrt((2i + 1) ((i - 1)^2 - M^2) / ((2i - 3) (i^2 - M^2))).
// Then Y = P_l E s^M with E = exp(i m phi) and, for M >= 1,
//   sin(theta) dY/dtheta = l x Y_l^m - c Y_(l-1)^m,  c = sqrt((l^2 - M^2)(2l + 1)/(2l - 1)),
// so b = E s^(M-1) (l x P_l - c P_(l-1)) / nl; for m = 0, dY/dtheta =
// -sin(theta) dY/dx with dP/dx carried along the recurrence.
//
// The sine is the root with a nonnegative real part (sin(theta) negated as a
// whole when its real part is negative), so real angles enter only through
// cos(theta) and |sin(theta)|; it is exactly zero at real multiples of pi
// (fmod(theta, pi) == 0 with pi the double).
//
// Near the poles at a high order sin^M(theta) leaves the double range (below
// 1e-308 from sin(theta) = 1.6e-5 on at M = 64) while Y, or a wave whose
// radial factor is past the range, need not: there the power is kept as
// mantissa and exponent (numerics/scaled.hpp) and the result carries it.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/numerics/scaled.hpp"
#include "core/vectorwaves/scalar.hpp"

namespace quorix_core::vectorwaves {

using numerics::cplx;
using numerics::jet::Jet;

// y, a and b, or in the scaled form their mantissas of 2^exponent;
// `outside` marks a sine power sin^M(theta) past the normal range (near the
// poles at a high order), which only the scaled form keeps.
template <class S>
struct Harmonics {
  S y, a, b;
  std::int64_t exponent = 0;
  bool outside = false;
};

namespace detail {

inline constexpr double kPi = 3.141592653589793;
inline constexpr double kY00 = 0.28209479177387814;  // 1 / sqrt(4 pi)

// cos(theta) and the sine with nonnegative real part; the pole rule zeroes
// only the value of the sine (its derivative stays cos(theta) dtheta).
// Whether a real angle is an exact multiple of the double pi. Below 1e10 a
// multiple n pi has |sin| <= n |pi - kPi| < 1e-6, which skips fmod for every
// other angle.
inline bool on_pole(double tr, double sr) noexcept {
  return (std::fabs(tr) >= 1e10 || std::fabs(sr) < 1e-6) && std::fmod(tr, kPi) == 0.0;
}

inline std::pair<cplx, cplx> polar_trig(cplx theta) noexcept {
  const double tr = theta.real(), ti = theta.imag();
  double sr, cr;
  ::sincos(tr, &sr, &cr);
  // cosh(+-0) = 1 and sinh(+-0) = +-0 exactly: real angles skip both calls.
  const double ch = ti == 0.0 ? 1.0 : std::cosh(ti), sh = ti == 0.0 ? ti : std::sinh(ti);
  const cplx c{cr * ch, -(sr * sh)};
  cplx s{sr * ch, cr * sh};
  if (s.real() < 0.0) s = -s;
  if (ti == 0.0 && on_pole(tr, sr)) s = cplx{0.0, 0.0};
  return {c, s};
}

template <std::size_t K>
std::pair<Jet<K>, Jet<K>> polar_trig(const Jet<K>& theta) noexcept {
  const double tr = theta.value.real(), ti = theta.value.imag();
  double sr, cr;
  ::sincos(tr, &sr, &cr);
  const double ch = std::cosh(ti), sh = std::sinh(ti);
  const cplx c{cr * ch, -(sr * sh)};
  const cplx s{sr * ch, cr * sh};
  Jet<K> cj = theta.chain(c, -s);
  Jet<K> sj = theta.chain(s, c);
  if (sj.value.real() < 0.0) sj = -sj;
  if (ti == 0.0 && on_pole(tr, sr)) sj.value = cplx{0.0, 0.0};
  return {cj, sj};
}

// The start values P_M (M = 0..128) and the recurrence coefficients
// (A_i, B_i) for i = M + 1..128, computed once: the recurrence itself then
// costs one complex product per degree.
struct RecurrenceTable {
  static constexpr std::uint32_t kMax = 128;
  double start[kMax + 1];
  std::uint32_t offset[kMax + 2];
  std::vector<double> pairs;
  const double* row(std::uint32_t M) const noexcept { return pairs.data() + offset[M]; }
};

const RecurrenceTable& recurrence_table();

}  // namespace detail

// No result when |m| > l. Callers keep l <= 128 and |m| <= 128. The scaled
// form (ScaledForm) differs from the plain one only where the sine power is
// outside.
template <class S, bool ScaledForm = false>
std::optional<Harmonics<S>> harmonics(std::uint32_t l, std::int32_t m, bool derivatives, const S& theta,
                                      const S& phi) {
  using scalar::prod;
  using scalar::scale;
  const std::uint32_t M = static_cast<std::uint32_t>(m < 0 ? -static_cast<std::int64_t>(m) : m);
  if (M > l) return std::nullopt;
  const auto [x, s] = detail::polar_trig(theta);

  const detail::RecurrenceTable& table = detail::recurrence_table();
  double start = table.start[M];
  if (m < 0 && (M & 1u)) start = -start;

  const S zero = scalar::constant_like(x, cplx{});
  S p = scalar::constant_like(x, cplx{start, 0.0}), p_prev = zero;
  S q = zero, q_prev = zero;
  const bool slope = m == 0 && derivatives;
  const double m2 = static_cast<double>(M) * M;
  const double* coefficients = table.row(M);
  for (std::uint32_t i = M + 1; i <= l; ++i) {
    const double a_i = coefficients[2 * (i - M - 1)], b_i = coefficients[2 * (i - M - 1) + 1];
    const S next = scale(prod(x, p), a_i) - scale(p_prev, b_i);
    if (slope) {
      const S q_next = scale(prod(x, q) + p, a_i) - scale(q_prev, b_i);
      q_prev = q;
      q = q_next;
    }
    p_prev = p;
    p = next;
  }

  const S e = scalar::exp(scalar::times_i(scale(phi, static_cast<double>(m))));
  const S one = scalar::constant_like(x, cplx{1.0, 0.0});
  S s_below = M >= 2 ? scalar::powi(s, static_cast<std::int32_t>(M - 1)) : one;
  S s_power = M >= 1 ? prod(s, s_below) : one;
  std::int64_t exponent = 0;
  // sin^(M-1) lies between sin^M and 1 (|sin| <= 1) or between 1 and sin^M:
  // it is in range where sin^M is
  const bool outside =
      M >= 2 && !numerics::surely_normal_size(scalar::value(s_power)) && !numerics::is_zero(scalar::value(s));
  if (ScaledForm && outside) {
    const numerics::Scaled<S> below = numerics::scaled_power(numerics::normalized(s), M - 1);
    s_below = below.mantissa;
    s_power = prod(s, s_below);
    exponent = below.exponent;
  }

  Harmonics<S> h{prod(prod(p, e), s_power), zero, zero, exponent, outside};
  if (!derivatives || l == 0) return h;
  const double dl = l;
  const double nl = std::sqrt(dl * (dl + 1.0));
  if (M >= 1) {
    const S common = prod(e, s_below);
    h.a = scale(prod(common, p), static_cast<double>(m) / nl);
    const double c = std::sqrt((dl * dl - m2) * (2.0 * dl + 1.0) / (2.0 * dl - 1.0));
    h.b = scale(prod(common, scale(prod(x, p), dl) - scale(p_prev, c)), 1.0 / nl);
  } else {
    h.b = scale(prod(prod(s, e), q), -1.0 / nl);
  }
  return h;
}

}  // namespace quorix_core::vectorwaves
