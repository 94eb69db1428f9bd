// P_nu^m(x) for -1 < x < 0, t = -x, z = (1 - t)/2 = (1 + x)/2.
//
// Direct branch (1 <= |m| <= floor(nu), nu <= 3/(2 sqrt z) - 1/2): the
// hypergeometric function F(m' - nu, m' + nu + 1; m' + 1; 1 - z) has
// c - a - b = -m', so about z = 0 it is a finite sum of m' terms in z^-m' plus
// a logarithmic series with digamma terms (DLMF 15.8.10). The term where
// a + k = -f vanishes meets the pole of psi(1 - a - k) and is combined
// analytically.
//
// Reflection branch (otherwise): P_nu^mu(-t) = cos((nu + mu) pi) P_nu^mu(t)
// - (2/pi) sin((nu + mu) pi) Q_nu^mu(t) (DLMF 14.9.10), with P_nu, Q_nu of
// order zero from the logarithmic series, Q raised to order m' by the
// recurrence in order and P_nu^-m'(t) from the series about t = 1.
#include <cmath>

#include "core/special/ferrers/convergence.hpp"
#include "core/special/ferrers/ferrers.hpp"
#include "core/special/ferrers/near_minus_one.hpp"

namespace quorix_core::special::ferrers {
namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kEulerGamma = 0.5772156649015329;

struct Common {
  std::int32_t order;  // |m|
  double sigma;        // (-1)^|m|
  double whole, f;     // nu = whole + f
  double sin_pi_nu, cos_pi_nu, c_f;
  double z;
  DoubleDouble one_minus_t2;
};

Common derive(std::int32_t m, double nu, double t) {
  Common c;
  c.order = m < 0 ? -m : m;
  c.sigma = c.order % 2 == 0 ? 1.0 : -1.0;
  c.whole = std::trunc(nu);
  c.f = nu - c.whole;
  // sin and cos of pi nu from the reduced angle pi (nu - n), n = round(nu).
  const double n = std::round(nu);
  double s = std::sin(kPi * (nu - n)), co = std::cos(kPi * (nu - n));
  if (std::fmod(n, 2.0) != 0.0) {
    s = -s;
    co = -co;
  }
  c.sin_pi_nu = s;
  c.cos_pi_nu = co;
  c.c_f = pi_f_cot(c.f, s, co);
  c.z = (1.0 - t) / 2.0;
  c.one_minus_t2 = one_minus_square(t);
  return c;
}

// sqrt(1 - t^2) from its double-double with one correction step.
double sine_of(DoubleDouble s) {
  const double sum = s.hi + s.lo;
  const double err = (s.hi - sum) + s.lo;
  const double root = std::sqrt(sum);
  return root + (err / 2.0) / root;
}

Scaled scaled_product(Scaled a, Scaled b, double f) { return Scaled::scale(Scaled::mul(a, b), f); }

// sum_{i=1..count} 1/(base + i) as one fraction.
double reciprocal_sum(double base, int count) {
  double num = 0.0, den = 1.0;
  for (int i = 1; i <= count; ++i) {
    const double a = base + i;
    num = num * a + den;
    den = den * a;
  }
  return num / den;
}

template <bool kDerivative>
struct Finished;
template <>
struct Finished<false> {
  using type = double;
};
template <>
struct Finished<true> {
  using type = std::pair<double, double>;
};

template <bool kDerivative>
Result<typename Finished<kDerivative>::type> conclude(Scaled value, Scaled weighted, double t) {
  if constexpr (kDerivative) {
    return finish(value, weighted, t);
  } else {
    (void)weighted;
    (void)t;
    return finish(value);
  }
}

template <bool kDerivative>
Result<typename Finished<kDerivative>::type> direct(std::int32_t m, double nu, double t, const Common& c) {
  if (c.order > kInverseFactorialCount - 1) return ferrers_failure();
  const std::int32_t mp = c.order;
  const double md = mp, z = c.z, f = c.f;
  const double a = md - nu, b = md + nu + 1.0;
  const auto k0 = static_cast<std::int64_t>(c.whole) - mp;

  // Finite part: s_k = (a - m')_k (b - m')_k / ((1 - m')_k k!) z^k, k < m',
  // with a - m' = -nu and b - m' = nu + 1 (DLMF 15.8.10).
  double finite = 0.0, finite_k = 0.0, s = 1.0;
  for (std::int32_t k = 0; k < mp; ++k) {
    const double kd = k;
    finite += s;
    finite_k += kd * s;
    if (k + 1 < mp) s = s * ((kd - nu) * (nu + kd + 1.0) * z / ((kd + 1.0 - md) * (kd + 1.0)));
  }

  const double psi_low = digamma(nu + 1.0 - md);  // psi(1 - a)
  double psi_high, psi_order;
  if (mp < 5) {
    psi_high = psi_low + reciprocal_sum(nu - md, 2 * mp);
    psi_order = reciprocal_sum(0.0, mp) - kEulerGamma;
  } else {
    psi_high = digamma(nu + md + 1.0);
    psi_order = digamma(md + 1.0);
  }
  // T_k = psi(1 - a - k) + psi(b + k) + ln z - psi(k + 1) - psi(m' + 1 + k)
  double bracket = psi_low + psi_high + std::log(z) + kEulerGamma - psi_order;
  double u = 1.0;
  double u_cross = 0.0, bracket_cross = 0.0;
  double sum_u = 0.0, sum_ut = 0.0, sum_ku = 0.0, sum_kut = 0.0;
  Convergence values, derivatives;
  derivatives.done = !kDerivative;

  int budget = kTermBudget;
  for (std::int64_t k = 0;; ++k) {
    if (--budget == 0) return ferrers_failure();
    const double kd = static_cast<double>(k);
    double ak, bk;
    if (k <= k0) {
      ak = u;
      bk = u * bracket;
    } else if (k == k0 + 1) {
      ak = -f * u_cross;
      bk = (1.0 - f * bracket_cross) * u_cross;
    } else {
      ak = -f * u;
      bk = (c.c_f - f * bracket) * u;
    }
    const double growth = (std::fabs(md - nu + kd) + 1.0) * (nu + md + kd + 1.0) / ((kd + md + 1.0) * (kd + 1.0));
    const double rho = (1.0 + 2.0 / (kd + 1.0)) * std::fmax(1.0, growth) * z;
    if (!values.done) {
      sum_u += ak;
      sum_ut += bk;
      values.take(std::fabs(ak) + std::fabs(bk), rho);
    }
    if (kDerivative && !derivatives.done) {
      sum_ku += kd * ak;
      sum_kut += kd * bk + ak;
      derivatives.take(kd * std::fabs(ak) + std::fabs(kd * bk + ak), rho);
    }
    if (values.done && derivatives.done) break;

    const double step = (b + kd) * z / ((kd + 1.0) * (md + 1.0 + kd));
    // The bracket advances term by term, left to right.
    const auto advance = [&](double from) {
      return from + 1.0 / (b + kd) - 1.0 / (kd + 1.0) - 1.0 / (md + 1.0 + kd);
    };
    if (k < k0) {
      u = u * ((a + kd) * step);
      bracket = advance(bracket) + 1.0 / (a + kd);
    } else if (k == k0) {
      // a + k0 = -f: the factor is left out and 1/(a + k0) = -1/f cancels.
      u_cross = u * step;
      bracket_cross = advance(bracket);
    } else if (k == k0 + 1) {
      u = u_cross * ((a + kd) * step);  // carried divided by -f
      bracket = advance(bracket_cross + digamma_reflection_step(f, c.c_f));
    } else {
      u = u * ((a + kd) * step);
      bracket = advance(bracket) + 1.0 / (a + kd);
    }
  }

  const Scaled power = sine_power(mp, c.one_minus_t2.hi, c.one_minus_t2.lo);
  const Scaled x1 = Scaled::normalized(power.mantissa * inverse_factorials[mp], std::int64_t{power.exponent} - mp);
  const Scaled x2 = Scaled::normalized(c.sigma * x1.mantissa / kPi, x1.exponent);
  int z_exponent = 0;
  const double z_mantissa = std::frexp(z, &z_exponent);
  const Scaled z_power = Scaled::normalized(std::pow(z_mantissa, -md), -std::int64_t{z_exponent} * mp);
  Scaled x5 = Scaled::mul(Scaled::scale(power, -c.sigma / inverse_factorials[mp - 1]), z_power);
  x5 = Scaled::normalized(x5.mantissa / kPi, std::int64_t{x5.exponent} - mp);
  const Scaled r = gamma_ratio(mp, nu);

  Scaled c1, c2, c3;  // coefficients of sum u, sum u T and the finite sum
  if (m < 0) {
    c1 = Scaled::scale(x1, c.sigma * c.cos_pi_nu);
    c2 = Scaled::scale(x2, c.sin_pi_nu);
    c3 = Scaled::scale(x5, c.sin_pi_nu);
    c3 = Scaled::normalized(c3.mantissa / r.mantissa, std::int64_t{c3.exponent} - r.exponent);
  } else {
    c1 = scaled_product(r, x1, c.cos_pi_nu);
    c2 = scaled_product(r, x2, c.sigma * c.sin_pi_nu);
    c3 = Scaled::scale(x5, c.sigma * c.sin_pi_nu);
  }
  const Scaled value = Scaled::add(Scaled::add(Scaled::scale(c1, sum_u), Scaled::scale(c2, sum_ut)),
                                   Scaled::scale(c3, finite));
  Scaled weighted;
  if constexpr (kDerivative) {
    // W = 2 z (1 - z) dP/dz, each term z^k differentiated; the algebraic
    // factors (1 - t^2)^(m'/2) and z^-m' give the m' terms.
    const double edge = md * (1.0 - 2.0 * z), inner = 2.0 * (1.0 - z);
    weighted = Scaled::add(Scaled::add(Scaled::scale(c1, edge * sum_u + inner * sum_ku),
                                       Scaled::scale(c2, edge * sum_ut + inner * sum_kut)),
                           Scaled::scale(c3, inner * finite_k - md * finite));
  }
  return conclude<kDerivative>(value, weighted, t);
}

template <bool kDerivative>
Result<typename Finished<kDerivative>::type> reflection(std::int32_t m, double nu, double t, const Common& c) {
  OrderZeroKind kind = OrderZeroKind::All;
  if (!kDerivative) {
    kind = c.order == 0   ? OrderZeroKind::Values
           : c.order == 1 ? OrderZeroKind::All
                          : OrderZeroKind::ValuesAndSecondKindDerivative;
  }
  QX_TRY_ASSIGN(const OrderZero q0, order_zero(nu, t, c.c_f, kind));
  if (c.order == 0) {
    const Scaled value = Scaled::add(Scaled::of(c.cos_pi_nu * q0.a), Scaled::of(c.sin_pi_nu * q0.b));
    const Scaled weighted =
        Scaled::add(Scaled::of(c.cos_pi_nu * q0.a_weighted), Scaled::of(c.sin_pi_nu * q0.b_weighted));
    return conclude<kDerivative>(value, Scaled::scale(weighted, -1.0), t);
  }
  if (c.order > kInverseFactorialCount - 1) return ferrers_failure();

  Pair p;  // P_nu^-m'(t) and its weighted derivative in t
  if (c.order == 1) {
    const double s = sine_of(c.one_minus_t2);
    const double v = q0.a_weighted / (nu * (nu + 1.0) * s);  // P^-1 = -P^1/(nu(nu+1)), P^1 = -s dP/dt
    p = {Scaled::of(v), Scaled::of(t * v - s * q0.a)};
  } else {
    QX_TRY_ASSIGN(p, regular(c.order, nu, t));
  }
  const SingularPart q = raise_singular(c.order, nu, t, q0.b, q0.b_weighted);

  Scaled cp, cq;  // coefficients of the regular and the singular part
  if (m > 0) {
    cp = Scaled::scale(gamma_ratio(c.order, nu), c.cos_pi_nu);
    cq = Scaled::of(c.sigma * c.sin_pi_nu);
  } else {
    cp = Scaled::of(c.sigma * c.cos_pi_nu);
    cq = sine_over_gamma_ratio(c.order, nu, c.sin_pi_nu);
  }
  const Scaled value = Scaled::add(Scaled::mul(cp, p.value), Scaled::mul(cq, q.value));
  Scaled weighted;
  if constexpr (kDerivative) {
    // dx = -dt
    weighted = Scaled::scale(Scaled::add(Scaled::mul(cp, p.weighted), Scaled::mul(cq, q.weighted)), -1.0);
  }
  return conclude<kDerivative>(value, weighted, t);
}

template <bool kDerivative>
Result<typename Finished<kDerivative>::type> reflected_impl(std::int32_t m, double nu, double t) {
  const Common c = derive(m, nu, t);
  const bool direct_branch =
      c.order >= 1 && c.order <= c.whole && nu <= 3.0 / (2.0 * std::sqrt(c.z)) - 0.5;
  if (direct_branch) return direct<kDerivative>(m, nu, t, c);
  return reflection<kDerivative>(m, nu, t, c);
}

}  // namespace

Result<double> reflected(std::int32_t m, double nu, double t) { return reflected_impl<false>(m, nu, t); }

Result<std::pair<double, double>> reflected_with_derivative(std::int32_t m, double nu, double t) {
  return reflected_impl<true>(m, nu, t);
}

}  // namespace quorix_core::special::ferrers
