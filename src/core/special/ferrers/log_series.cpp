// Order-zero Ferrers functions of both kinds at t in (0, 1) from the
// logarithmic expansion of F(-nu, nu + 1; 1; 1 - z) about z = 0 (DLMF 15.8.10):
//   P_nu(-t) = cos(pi nu) sum u_k - (sin(pi nu)/pi) sum u_k T_k,
//   u_k = (-nu)_k (nu + 1)_k / (k!)^2 z^k,
//   T_k = 2 psi(k + 1) - psi(nu + 1 + k) - ln z - psi(nu + 1 - k),
// so that sum u_k = P_nu(t) and -(1/pi) sum u_k T_k = -(2/pi) Q_nu(t) by the
// reflection P_nu(-t) = cos(pi nu) P_nu(t) - (2/pi) sin(pi nu) Q_nu(t).
#include <cmath>

#include "core/special/ferrers/convergence.hpp"
#include "core/special/ferrers/near_minus_one.hpp"

namespace quorix_core::special::ferrers {
namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoOverPi = 0.6366197723675814;
constexpr double kMinusTwoGamma = -1.1544313298030657;

double tail_ratio(int k, double m, double nu, double z) {
  const double kd = k;
  const double growth = (std::fabs(m - nu + kd) + 1.0) * (nu + m + kd + 1.0) / ((kd + m + 1.0) * (kd + 1.0));
  return (1.0 + 2.0 / (kd + 1.0)) * std::fmax(1.0, growth) * z;
}

template <OrderZeroKind kKind>
Result<OrderZero> log_series_impl(double nu, double t, double c_f) {
  constexpr bool kSecondDerivative = kKind != OrderZeroKind::Values;
  constexpr bool kFirstDerivative = kKind == OrderZeroKind::All;
  // A degree that is not finite has no crossing term (and its integer part
  // cannot be converted); the series would only run out of terms.
  if (!std::isfinite(nu)) return ferrers_failure();
  const double whole = std::trunc(nu);
  const double f = nu - whole;
  const double z = (1.0 - t) / 2.0;
  const auto last = static_cast<std::int64_t>(whole);  // the term before the crossing

  const double psi = digamma(nu + 1.0);
  double tau = kMinusTwoGamma - psi - std::log(z);  // 2 psi(k+1) - psi(nu+1+k) - ln z
  double eta = psi;                                 // psi(nu + 1 - k)
  double u = 1.0;        // u_k up to the crossing, then u_k / (-f)
  double u_cross = 0.0;  // u_{N+1} / (-f)
  double theta = 0.0;    // psi(k - nu) - tau_k after the crossing

  double sum_a = 0.0, sum_b = 0.0, sum_a1 = 0.0, sum_b1 = 0.0;
  Convergence values, second, first;
  second.done = !kSecondDerivative;
  first.done = !kFirstDerivative;

  int budget = kTermBudget;
  for (std::int64_t k = 0;; ++k) {
    if (--budget == 0) return ferrers_failure();
    const double kd = static_cast<double>(k);
    double a, b;
    if (k <= last) {
      a = u;
      b = u * (tau - eta);
    } else if (k == last + 1) {
      // u_{N+1} = -f u', T_{N+1} = tau - eta_N + 1/f: the 1/f cancels.
      a = -f * u_cross;
      b = ((eta - tau) * f - 1.0) * u_cross;
    } else {
      // T_k = pi cot(pi f) - theta_k with psi(nu + 1 - k) reflected.
      a = -f * u;
      b = (f * theta - c_f) * u;
    }
    const double rho = tail_ratio(static_cast<int>(k), 0.0, nu, z);
    if (!values.done) {
      sum_a += a;
      sum_b += b;
      values.take(std::fabs(a) + std::fabs(b), rho);
    }
    if (!second.done) {
      const double term = kd * b - a;
      sum_b1 += term;
      second.take(std::fabs(term), rho);
    }
    if (!first.done) {
      sum_a1 += kd * a;
      first.take(kd * std::fabs(a), rho);
    }
    if (values.done && second.done && first.done) break;

    const double next = kd + 1.0;
    if (k < last) {
      u = u * ((kd - nu) * (nu + next) * z / (next * next));
      tau = tau + 2.0 / next - 1.0 / (nu + next);
      eta -= 1.0 / (nu - kd);
    } else if (k == last) {
      u_cross = u * ((nu + next) * z / (next * next));  // the factor -f left out
      tau = tau + 2.0 / next - 1.0 / (nu + next);
    } else if (k == last + 1) {
      u = u_cross * ((kd - nu) * (nu + next) * z / (next * next));  // carried divided by -f
      tau = tau + 2.0 / next - 1.0 / (nu + next);
      // psi(2 - f) = psi(1 + f) + step, psi(1 + f) = eta_N.
      theta = eta + digamma_reflection_step(f, c_f) - tau;
    } else {
      u = u * ((kd - nu) * (nu + next) * z / (next * next));
      theta = theta + 1.0 / (kd - nu) - 2.0 / next + 1.0 / (nu + next);
    }
  }
  const OrderZero result{
      sum_a,
      kFirstDerivative ? -2.0 * (1.0 - z) * sum_a1 : 0.0,
      -sum_b / kPi,
      kSecondDerivative ? kTwoOverPi * (1.0 - z) * sum_b1 : 0.0,
  };
  return result;
}

Result<OrderZero> log_series_of_kind(double nu, double t, double c_f, OrderZeroKind kind) {
  switch (kind) {
    case OrderZeroKind::Values: return log_series_impl<OrderZeroKind::Values>(nu, t, c_f);
    case OrderZeroKind::ValuesAndSecondKindDerivative:
      return log_series_impl<OrderZeroKind::ValuesAndSecondKindDerivative>(nu, t, c_f);
    default: return log_series_impl<OrderZeroKind::All>(nu, t, c_f);
  }
}

}  // namespace

double digamma(double y) {
  double shift = 0.0;
  if (y < 10.0) {
    const int count = static_cast<int>(std::floor(10.0 - y)) + 1;
    // sum_{i<count} 1/(y + i) as one fraction, four terms per update.
    double num = 0.0, den = 1.0;
    int i = 0;
    for (; i + 4 <= count; i += 4) {
      const double a0 = y + i, a1 = y + (i + 1), a2 = y + (i + 2), a3 = y + (i + 3);
      const double p01 = a0 * a1, p23 = a2 * a3;
      const double n4 = (a0 + a1) * p23 + (a2 + a3) * p01;  // numerator of the four reciprocals
      const double d4 = p01 * p23;
      num = num * d4 + den * n4;
      den = den * d4;
    }
    for (; i < count; ++i) {
      const double a = y + i;
      num = num * a + den;
      den = den * a;
    }
    shift = num / den;
    y += count;
  }
  const double w = 1.0 / (y * y);
  const double series =
      w * (1.0 / 12 -
           w * (1.0 / 120 - w * (1.0 / 252 - w * (1.0 / 240 - w * (1.0 / 132 - w * (691.0 / 32760 - w / 12))))));
  return std::log(y) - 0.5 / y - series - shift;
}

double digamma_reflection_step(double f, double c_f) {
  if (f <= 0.5) return (c_f - 1.0) / f + 1.0 / (1.0 - f);
  return digamma(2.0 - f) - digamma(1.0 + f);
}

double pi_f_cot(double f, double sin_pi_nu, double cos_pi_nu) {
  const double pf = kPi * f;
  if (f < 1e-4) {
    if (pf < 1e-4) {
      const double p2 = pf * pf;
      return 1.0 - p2 / 3.0 - p2 * p2 / 45.0;
    }
    return pf / std::tan(pf);
  }
  return pf * cos_pi_nu / sin_pi_nu;
}

Result<OrderZero> log_series(double nu, double t, double c_f) {
  return log_series_impl<OrderZeroKind::All>(nu, t, c_f);
}

Result<OrderZero> order_zero(double nu, double t, double c_f, OrderZeroKind kind) {
  const double z = (1.0 - t) / 2.0;
  const double f = nu - std::trunc(nu);
  const double g = 3.0 / (2.0 * std::sqrt(z)) - 0.5;
  const double d = nu <= g ? nu : std::fmax(std::fmin(nu, f + 1.0), nu - std::ceil(nu - g));
  if (!(d < nu)) return log_series_of_kind(nu, t, c_f, kind);

  QX_TRY_ASSIGN(const OrderZero start, log_series(d, t, c_f));
  const auto [s_hi, s_lo] = one_minus_square(t);
  // Pairs (p, W/delta) at degree delta; DLMF 14.10.4/14.10.5 with mu = 0:
  //   P_{delta+1} = t P_delta - W_delta/(delta + 1),
  //   W_{delta+1}/(delta + 1) = t delta/(delta + 1) W_delta/delta + (1 - t^2) P_delta.
  double pa = start.a, wa = start.a_weighted / d;
  double pb = start.b, wb = start.b_weighted / d;
  double delta = d;
  const double steps = std::trunc(nu - d);
  for (double i = 0.0; i < steps; i += 1.0) {
    const double kappa = delta / (delta + 1.0);
    const double wa_next = t * kappa * wa + (pa * s_lo + s_hi * pa);
    const double wb_next = t * kappa * wb + (pb * s_lo + s_hi * pb);
    pa = t * pa - kappa * wa;
    pb = t * pb - kappa * wb;
    wa = wa_next;
    wb = wb_next;
    delta += 1.0;
  }
  return OrderZero{pa, nu * wa, pb, nu * wb};
}

SingularPart raise_singular(std::int32_t m, double nu, double t, double b, double b_weighted) {
  const auto [h, l] = one_minus_square(t);
  const double sum = h + l;
  const double err = (h - sum) + l;
  const double root = std::sqrt(sum);
  const double s = root + (err / 2.0) / root;  // sqrt(1 - t^2), one correction step

  double previous = b, current = -b_weighted / s;  // b_0, b_1 (P^1 = -s dP/dt)
  std::int64_t shift = 0;
  for (std::int32_t i = 1; i < m; ++i) {
    const double id = i;
    const double next = -2.0 * id * (t / s) * current - (nu + id) * (nu - id + 1.0) * previous;
    previous = current;
    current = next;
    if (std::fabs(current) > 0x1p512) {
      current *= 0x1p-512;
      previous *= 0x1p-512;
      shift += 512;
    }
  }
  const double md = m;
  const double weighted = md * t * current + (nu - md + 1.0) * (nu + md) * s * previous;
  return {Scaled::normalized(current, shift), Scaled::normalized(weighted, shift)};
}

}  // namespace quorix_core::special::ferrers
