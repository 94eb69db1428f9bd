// Kambe integrals at z = 0 by the series in -v and, for odd orders, the
// recurrence from e^v - 1: their values against the closed form of order -3
// and against kambe_with_bound where its series holds, each within the bound
// it reports.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>

#include "core/special/integrals/kambe.hpp"
#include "core/special/integrals/kambe_origin.hpp"

namespace kb = quorix_core::special::integrals::kambe;
using cplx = std::complex<double>;

namespace {

constexpr double kUnit = 0x1p-52;

cplx half_inverse_square(cplx eta) { return 1.0 / (2.0 * eta * eta); }

}  // namespace

TEST(KambeOrigin, OrderMinusThreeIsItsClosedForm) {
  // Re v from -50 to 50, |v| up to 200, on and off the axes.
  for (const cplx eta : {cplx{0.0, 0.1}, cplx{0.1, 0.0}, std::polar(0.08, 2.2), std::polar(0.05, 0.7),
                         cplx{0.05349976572491747, -0.1927116370834386}, cplx{1.5, 0.3}}) {
    const cplx v = half_inverse_square(eta);
    const cplx exact = std::exp(v) - 1.0;
    const kb::BoundedKambe got = kb::kambe_origin(-3, eta);
    EXPECT_LE(std::abs(got.value - exact), 1e-14 * (1.0 + std::abs(v)) * std::abs(exact)) << eta << ": " << got.value;
    EXPECT_LE(std::abs(got.value - exact), 4.0 * kUnit * got.bound + 1e-15 * std::abs(exact)) << eta;
  }
}

TEST(KambeOrigin, AgreesWithTheGammaSeriesWhereThatHolds) {
  // Real splits: the series in v has terms of one sign and loses nothing.
  for (const double eta : {0.3, 0.7, 1.6}) {
    for (const std::int32_t n : {-2, -3, -4, -7, -40, -41, -129, -260}) {
      const kb::BoundedKambe series = kb::kambe_with_bound(n, {0.0, 0.0}, {eta, 0.0});
      const kb::BoundedKambe got = kb::kambe_origin(n, {eta, 0.0});
      ASSERT_LE(series.bound, 64.0 * std::abs(series.value)) << n << " " << eta;
      // (The series' bound leaves out the rounding of eta^(n+1), about |n| units.)
      const double power = std::fabs(static_cast<double>(n)) * kUnit * std::abs(series.value);
      EXPECT_LE(std::abs(got.value - series.value), 4.0 * kUnit * (got.bound + series.bound) + power)
          << n << " " << eta << ": " << got.value << " vs " << series.value;
    }
  }
}

TEST(KambeOrigin, TheFunctionTakesItWhereTheSeriesCancels) {
  // Re v = -10.7, |v| = 12.5: the series in v loses e^(|v| - Re v), the
  // recurrence (p + 1)/|v| a step; both within their bounds, which show it.
  const cplx eta{0.05349976572491747, -0.1927116370834386};
  for (const std::int32_t n : {-129, -260}) {
    const kb::BoundedKambe old = kb::kambe_with_bound(n, {0.0, 0.0}, eta);
    const kb::BoundedKambe got = kb::kambe_origin(n, eta);
    EXPECT_GT(old.bound, 1e7 * std::abs(old.value)) << n;
    EXPECT_LT(got.bound, 1e3 * std::abs(got.value)) << n;
    EXPECT_EQ(kb::kambe_or_path(n, {0.0, 0.0}, eta), got.value) << n;
    EXPECT_LE(std::abs(got.value - old.value), 4.0 * kUnit * old.bound) << n;
  }
}

TEST(KambeOrigin, ClosedFormInGammaOfTheOrder) {
  // 2^(a-1) e^(-i pi a (2k+1)) (Gamma(a) - Gamma(a, -v)), a = -(n+1)/2: at
  // a = 1 the closed form e^v - 1 itself; elsewhere the series and
  // recurrence where they hold, each within both bounds.
  int compared = 0;
  for (const cplx eta : {cplx{0.0, 0.1}, std::polar(0.08, 2.2), std::polar(0.05, 0.9), std::polar(0.3, -1.3),
                         cplx{0.05349976572491747, -0.1927116370834386}}) {
    const cplx v = half_inverse_square(eta);
    double relative = 0.0;
    const kb::BoundedKambe g = kb::kambe_origin_gamma(-3, eta, &relative);
    const cplx exact = std::exp(v) - 1.0;
    EXPECT_LE(std::abs(g.value - exact), kUnit * g.bound + 1e-15 * std::abs(exact)) << eta << ": " << g.value;
    for (const std::int32_t n : {-2, -4, -5, -40, -129, -260}) {
      const kb::BoundedKambe o = kb::kambe_origin(n, eta);
      const kb::BoundedKambe c = kb::kambe_origin_gamma(n, eta, &relative);
      const bool finite = std::isfinite(std::abs(o.value)) && std::isfinite(std::abs(c.value));
      if (!finite || !(o.bound <= 1e6 * std::abs(o.value)) || !(relative <= 1e6)) continue;
      ++compared;
      EXPECT_LE(std::abs(c.value - o.value), kUnit * (c.bound + o.bound)) << n << " " << eta << ": " << c.value
                                                                          << " vs " << o.value;
    }
  }
  EXPECT_GE(compared, 10);
  // On the cut (eta real, v > 0) it claims nothing.
  const kb::BoundedKambe on_cut = kb::kambe_origin_gamma(-4, {0.5, 0.0});
  EXPECT_TRUE(std::isnan(on_cut.value.real()) && std::isinf(on_cut.bound));
}
