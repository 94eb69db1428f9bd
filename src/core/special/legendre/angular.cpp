/*
 * Evaluates P_v^m, pi_lm and tau_lm and their argument derivatives after one shared validation.
 * check_angular sorts each request into a zero result, an integer path that runs the factor-pair
 * kernels on a complex number (values) or a one-direction jet (derivatives), or a non-integer
 * Legendre path on real x in (-1, 1] through the Ferrers routines. On that real path, negative x
 * outside the central region goes to the reflected routines; elsewhere the central series or the
 * regular routine gives P_v^-|m|, which to_positive_order turns into P_v^m for m > 0.
 */
#include "core/special/legendre/angular.hpp"

#include <cmath>

#include "core/special/ferrers/ferrers.hpp"
#include "core/special/legendre/factor_pair.hpp"

namespace quorix_core::special::legendre {

namespace detail {

Result<Checked> check_angular(AngularFunction function, double degree, double order, cplx x) {
  if (!std::isfinite(degree) || !std::isfinite(x.real()) || !std::isfinite(x.imag()) || !std::isfinite(order) ||
      std::trunc(order) != order || degree < 0.0 || degree > 128.0) {
    return Error::invalid_input(kAngularDomain);
  }
  Checked c{};
  if (std::trunc(degree) == degree) {
    c.integer = true;
    c.zero = std::fabs(order) > degree;
    if (!c.zero) {
      // The casts cannot overflow: when zero is false, |order| <= degree <= 128.
      c.l = static_cast<std::int32_t>(degree);
      c.m = static_cast<std::int32_t>(order);
    }
    return c;
  }
  // A non-integer degree is served only for Legendre on the real axis; |order| > degree is
  // answered with zero before x is range-checked, so degree 0.5 with order 1 gives 0 even at x =
  // 3.
  if (function != AngularFunction::Legendre || x.imag() != 0.0) return Error::invalid_input(kRealDegreeArgument);
  c.integer = false;
  c.zero = std::fabs(order) > degree;
  if (c.zero) return c;
  if (x.real() <= -1.0 || x.real() > 1.0) return Error::invalid_input(kRealDegreeDomain);
  c.m = static_cast<std::int32_t>(order);
  c.degree = degree;
  c.x = x.real();
  return c;
}

}  // namespace detail

namespace {

// The central series serves |x| <= 0.25 (x > 0) or 0.5 (x <= 0) at moderate
// degree and order, where it needs few terms.
bool central_region(double nu, std::int32_t order, double x) {
  const double ax = std::fabs(x);
  // Example: nu = 3, x = -0.4 passes, since 0.4 <= 0.5 and 3.5 * 0.4 = 1.4 <= 2.5; x = +0.4 fails
  // the 0.25 bound.
  return (x > 0.0 ? ax <= 0.25 : ax <= 0.5) && nu < 16.0 && order < 21 && (nu + 0.5) * ax <= 2.5;
}

// (-1)^m Gamma(v + m + 1) / Gamma(v - m + 1) turns P_v^-m into P_v^m.
ferrers::Pair to_positive_order(ferrers::Pair p, std::int32_t m, double nu) {
  // The sign (-1)^m rides on the scaled gamma ratio, and both the value and the weighted member
  // are multiplied, so the derivative path is converted as well.
  const ferrers::Scaled g = ferrers::Scaled::scale(ferrers::gamma_ratio(m, nu), m % 2 != 0 ? -1.0 : 1.0);
  return {ferrers::Scaled::mul(p.value, g), ferrers::Scaled::mul(p.weighted, g)};
}

Result<double> real_degree_value(std::int32_t m, double nu, double x) {
  const std::int32_t order = m < 0 ? -m : m;
  // The reflected routine takes the signed m and |x| and returns a finished double, so the order
  // conversion below is not applied to it.
  if (x < 0.0 && !central_region(nu, order, x)) return ferrers::reflected(m, nu, -x);
  auto pair = central_region(nu, order, x) ? ferrers::central(order, nu, x, ferrers::Want::Value)
                                           : ferrers::regular(order, nu, x);
  if (!pair) return std::move(pair).error();
  ferrers::Pair p = *pair;
  if (m > 0) p = to_positive_order(p, m, nu);
  return ferrers::finish(p.value);
}

Result<std::pair<double, double>> real_degree_derivative(std::int32_t m, double nu, double x) {
  const std::int32_t order = m < 0 ? -m : m;
  if (x < 0.0 && !central_region(nu, order, x)) return ferrers::reflected_with_derivative(m, nu, -x);
  auto pair = central_region(nu, order, x) ? ferrers::central(order, nu, x, ferrers::Want::ValueAndDerivative)
                                           : ferrers::regular(order, nu, x);
  if (!pair) return std::move(pair).error();
  ferrers::Pair p = *pair;
  if (m > 0) p = to_positive_order(p, m, nu);
  return ferrers::finish(p.value, p.weighted, std::fabs(x));
}

// dP_v^m/dx at x = 1: finite only for orders 0 and +-2 (and 0 beyond).
Result<double> real_degree_endpoint_derivative(std::int32_t m, double nu) {
  switch (m) {
    // Order 0 gives v(v + 1)/2; for v = 2 that is 3.
    case 0: return (nu + 1.0) * (0.5 * nu);
    case -2: return -0.25;
    case 2: {
      const ferrers::Scaled g = ferrers::gamma_ratio(2, nu);
      return -0.25 * std::ldexp(g.mantissa, g.exponent);
    }
    case 1:
    // Orders +-1 have no finite endpoint derivative and are reported as a failure.
    case -1: return ferrers::ferrers_failure();
    default: return 0.0;
  }
}

}  // namespace

namespace detail {

Result<cplx> angular_derivative(AngularFunction function, double degree, double order, cplx x) {
  QX_TRY_ASSIGN(const Checked c, check_angular(function, degree, order, x));
  if (c.zero) return cplx{0.0, 0.0};
  if (!c.integer) {
    double d;
    if (c.x == 1.0) {
      QX_TRY_ASSIGN(d, real_degree_endpoint_derivative(c.m, c.degree));
    } else {
      QX_TRY_ASSIGN(const auto pair, real_degree_derivative(c.m, c.degree, c.x));
      d = pair.second;
    }
    // The imaginary part d * 0 + 0 is +0 for finite d and NaN for an infinite or NaN d, so a
    // non-finite derivative shows in both parts.
    return cplx{d, d * 0.0 + 0.0};
  }
  using J = numerics::jet::Jet<1>;
  // A jet seeded at x carries df/dx through the same kernels as the value path; derivatives[0] is
  // the result.
  const J xj = J::variable(x, 0);
  const std::int32_t l = c.l, m = c.m;
  const std::uint32_t a = static_cast<std::uint32_t>(m < 0 ? -m : m);
  J f;
  if (function == AngularFunction::Legendre) {
    f = angular_legendre(l, m, a, xj);
  } else if (function == AngularFunction::Pi) {
    // Order 0 is split off (pi is 0, tau is P_l^1) before a - 1 is formed, because a is unsigned
    // and would wrap at 0.
    f = m == 0 ? J::zero() : scalar::scaled(angular_legendre(l, m, a - 1, xj), m);
  } else if (m == 0) {
    f = angular_legendre(l, 1, 1, xj);
  } else {
    f = times_sine_power(tau_factor(l, m, legendre_factor_pair(l, m, xj), xj), a - 1, xj);
  }
  if (!f.finite()) return Error::special_function(kUndefinedDerivative);
  return f.derivatives[0];
}

}  // namespace detail

Result<cplx> angular_value(AngularFunction function, double degree, double order, cplx x) {
  QX_TRY_ASSIGN(const detail::Checked c, detail::check_angular(function, degree, order, x));
  if (c.zero) return cplx{0.0, 0.0};
  if (!c.integer) {
    // At x = 1 the Ferrers value is 1 for order 0 and 0 otherwise, so no series is run.
    if (c.x == 1.0) return cplx{c.m == 0 ? 1.0 : 0.0, 0.0};
    QX_TRY_ASSIGN(const double v, real_degree_value(c.m, c.degree, c.x));
    return cplx{v, 0.0};
  }
  const std::int32_t l = c.l, m = c.m;
  const std::uint32_t a = static_cast<std::uint32_t>(m < 0 ? -m : m);
  cplx value;
  if (function == AngularFunction::Legendre) {
    value = angular_legendre(l, m, a, x);
  } else if (function == AngularFunction::Pi) {
    value = m == 0 ? cplx{0.0, 0.0} : scalar::scaled(angular_legendre(l, m, a - 1, x), m);
  } else if (m == 0) {
    value = angular_legendre(l, 1, 1, x);
  } else {
    value = times_sine_power(tau_factor(l, m, legendre_factor_pair(l, m, x), x), a - 1, x);
  }
  if (!numerics::is_finite(value)) return Error::special_function(kNonFiniteAngular);
  return value;
}

Result<double> lpmv_real(double degree, double order, double x) {
  QX_TRY_ASSIGN(const cplx value, angular_value(AngularFunction::Legendre, degree, order, cplx{x, 0.0}));
  if (!(value.imag() == 0.0)) return Error::invalid_input(kRealLpmv);
  return value.real();
}

std::pair<numerics::jet::Jet<3>, numerics::jet::Jet<3>> polar_trig(const numerics::jet::Jet<3>& theta) {
  using J = numerics::jet::Jet<3>;
  constexpr double kPi = 3.141592653589793;
  const double a = theta.value.real(), b = theta.value.imag();
  const double sa = std::sin(a), ca = std::cos(a);
  const double chb = std::cosh(b), shb = std::sinh(b);
  // cos(a + ib) = cos a cosh b - i sin a sinh b and sin(a + ib) = sin a cosh b + i cos a sinh b;
  // by the chain rule d cos = -sin dtheta and d sin = cos dtheta, formed before the sign choice
  // below.
  J cosine{{ca * chb, -sa * shb}, {}};
  J sine{{sa * chb, ca * shb}, {}};
  const cplx minus_sine = -sine.value;
  for (std::size_t k = 0; k < 3; ++k) {
    cosine.derivatives[k] = numerics::mul(minus_sine, theta.derivatives[k]);
    sine.derivatives[k] = numerics::mul(cosine.value, theta.derivatives[k]);
  }
  if (sine.value.real() < 0.0) sine = -sine;  // the root with non-negative real part
  // fmod is exactly 0 only at integer multiples of kPi (and at -0), where sin leaves a residue
  // such as 1.2e-16 or a -0; both become +0.
  if (b == 0.0 && std::fmod(a, kPi) == 0.0) sine.value = cplx{0.0, 0.0};
  return {cosine, sine};
}

cplx polarized_angular(std::int32_t l, std::int32_t m, std::pair<cplx, cplx> trig,
                       std::pair<std::uint8_t, std::uint8_t> pols, bool helicity) {
  return polarized_angular_factor(l, m, trig.first, trig.second, pols, helicity);
}

}  // namespace quorix_core::special::legendre
