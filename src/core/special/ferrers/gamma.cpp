#include "core/special/ferrers/gamma.hpp"

#include <cmath>

namespace quorix_core::special::ferrers {

Scaled gamma_ratio(std::int32_t m, double nu) {
  // nu^2 + nu = h + lo exactly enough: the product error and the sum error.
  const auto [sq, sq_err] = two_product(nu, nu);
  const auto [h, h_err] = two_sum(sq, nu);
  const double lo = h_err + sq_err;
  double p = 1.0;
  std::int64_t exponent = 0;
  for (std::int32_t t = 1; t <= m; ++t) {
    const double td = t;
    // (nu + t)(nu - t + 1) = (nu^2 + nu) - t(t - 1); t(t - 1) is exact.
    const auto [fh, fe] = two_sum(h, -(td * (td - 1.0)));
    p = (fe + lo) * p + fh * p;
    if (t % 32 == 0) {
      const Scaled n = Scaled::normalized(p, exponent);
      p = n.mantissa;
      exponent = n.exponent;
    }
  }
  return Scaled::normalized(p, exponent);
}

Scaled sine_over_gamma_ratio(std::int32_t m, double nu, double sine) {
  const Scaled g = gamma_ratio(m, nu);
  return Scaled::normalized(sine / g.mantissa, -std::int64_t{g.exponent});
}

namespace {

// R(y) ~ 1/Gamma(1.5 + y) on -0.5 <= y < 0.5; r_0 = 2/sqrt(pi).
constexpr double kRgamma[21] = {
    1.1283791670955126,      -0.0411745264452831,     -0.5266544355255445,    0.17510202604393457,
    0.050966860247706074,    -0.042155169368535604,   0.006612897826824127,   0.002120731442572938,
    -0.0011107302545948906,  0.00015235762076747688,  2.5355204923814165e-05, -1.3896805717913756e-05,
    2.1562032905141724e-06,  5.7942640540526726e-08,  -8.913551118311116e-08, 1.7103469415915374e-08,
    -9.313686445241901e-10,  -2.6804741033496623e-10, 7.458932233316326e-11,  -8.012807061414718e-12,
    -8.382343033451855e-14,
};

double rgamma_core(double y) {
  // Estrin grouping: pairs, then quads, then eights.
  const double y2 = y * y, y4 = y2 * y2, y8 = y4 * y4, y16 = y8 * y8;
  double q[11];
  for (int i = 0; i < 10; ++i) q[i] = kRgamma[2 * i] + kRgamma[2 * i + 1] * y;
  q[10] = kRgamma[20];
  const double o0 = q[0] + q[1] * y2, o1 = q[2] + q[3] * y2, o2 = q[4] + q[5] * y2, o3 = q[6] + q[7] * y2;
  const double o4 = q[8] + q[9] * y2;
  const double e0 = o0 + o1 * y4, e1 = o2 + o3 * y4;
  const double s0 = e0 + e1 * y8;
  return s0 + (o4 + q[10] * y4) * y16;
}

}  // namespace

double rgamma(double x) {
  double n = std::trunc(x);
  if (n > x) n -= 1.0;
  double p = 1.0, q = 1.0;
  if (n <= 0.0) {
    // 1/Gamma(x) = x (x + 1) ... (x - n) / Gamma(x + 1 - n)
    for (double i = 0.0; i <= -n; i += 1.0) p *= x + i;
    x += 1.0 - n;
  } else if (n >= 2.0) {
    // Gamma(x) = (x - 1) ... (x - n + 1) Gamma(x - n + 1)
    for (double i = 1.0; i <= n - 1.0; i += 1.0) q *= x - i;
    x -= n - 1.0;
  }
  return rgamma_core(x - 1.5) * p / q;
}

Scaled sine_power(std::int32_t m, double s_hi, double s_lo) {
  const double half = 0.5 * m;
  const double k = 1.0 + (s_lo / s_hi) * half;  // first-order correction for s_lo
  switch (m) {
    case 0: return {0.5, 1};
    case 1: return Scaled::of(std::sqrt(s_hi) * k);
    case 2: return Scaled::of(s_hi + s_lo);
    case 3: return Scaled::of(std::sqrt(s_hi) * s_hi * k);
    case 4: return Scaled::of(s_hi * s_hi * k);
    default: break;
  }
  if (s_hi > 0.75) return Scaled::of(std::exp(std::log1p((s_hi - 1.0) + s_lo) * half));
  // s_hi = f 2^e with e made even, so the power of two stays exact.
  int e = 0;
  double f = std::frexp(s_hi, &e);
  if (e % 2 != 0) f *= 2.0;
  return Scaled::normalized(std::pow(f, half) * k, std::int64_t{m} * (e >> 1));
}

}  // namespace quorix_core::special::ferrers
