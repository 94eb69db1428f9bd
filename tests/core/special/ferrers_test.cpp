// Extended-range arithmetic, gamma pieces and the series of the Ferrers
// functions. Values against mpmath over all regions live in
// legendre_accuracy_test.cpp.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/special/ferrers/ferrers.hpp"
#include "core/special/ferrers/near_minus_one.hpp"

namespace qf = quorix_core::special::ferrers;
using qf::Scaled;

namespace {

// Relative error of a against b; b must be nonzero.
double rel(double a, double b) { return std::fabs(a - b) / std::fabs(b); }

}  // namespace

// normalized splits a value into a mantissa with magnitude in [0.5, 1) and a power-of-two
// exponent. For example, -3 = -0.75 * 2^2, and the subnormal 2^-1060 becomes 0.5 * 2^-1059.
TEST(FerrersScaled, NormalisesLikeFrexp) {
  const double sub = 0x1p-1060;
  struct Case {
    double in;
    double mantissa;
    std::int32_t exponent;
  } cases[] = {{1.0, 0.5, 1}, {-3.0, -0.75, 2}, {sub, 0.5, -1059}, {0x1p1023, 0.5, 1024}};
  for (const auto& c : cases) {
    const Scaled s = Scaled::normalized(c.in, 0);
    EXPECT_EQ(s.mantissa, c.mantissa) << c.in;
    EXPECT_EQ(s.exponent, c.exponent) << c.in;
  }
  // Zero, infinity and NaN keep their exponent.
  EXPECT_EQ(Scaled::normalized(0.0, 7).exponent, 7);
  EXPECT_EQ(Scaled::normalized(-std::numeric_limits<double>::infinity(), -3).exponent, -3);
  EXPECT_TRUE(std::isnan(Scaled::normalized(NAN, 5).mantissa));
  // The exponent sum 2147483000 + 1000 passes the int32 maximum of 2147483647, so mul throws
  // instead of wrapping.
  EXPECT_THROW(Scaled::mul({0.5, 2147483000}, {0.5, 1000}), quorix_core::InternalError);
}

TEST(FerrersScaled, ProductsAndSumsBeyondTheDoubleRange) {
  const Scaled big{0.75, 5000}, tiny{0.5, -5000};
  const Scaled p = Scaled::mul(big, tiny);
  // 0.75 * 2^5000 * 0.5 * 2^-5000 = 0.375, far outside the double range at each step.
  EXPECT_EQ(p.to_double(), 0.375);
  // A much smaller operand is flushed by the alignment, not by an overflow.
  EXPECT_EQ(Scaled::add(big, tiny).mantissa, 0.75);
  // Adding zero keeps tiny's exponent of -5000 rather than flushing it.
  EXPECT_EQ(Scaled::add(Scaled::of(0.0), tiny).exponent, -5000);
  const Scaled s = Scaled::add(Scaled::of(3.0), Scaled::of(-2.5));
  EXPECT_EQ(s.to_double(), 0.5);
  // 0.75 * 2^5000 * -2 = -0.75 * 2^5001.
  EXPECT_EQ(Scaled::scale(big, -2.0).exponent, 5001);
}

TEST(FerrersScaled, FinishRoundsOnceIntoTheSubnormalsAndFailsOnOverflow) {
  // 0.75 * 2^-1073 = 1.5 * 2^-1074 ties to the even subnormal 2 * 2^-1074.
  auto v = qf::finish(Scaled{0.75, -1073});
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 0x1p-1073);
  // 0.5 * 2^-1073 is exactly the smallest subnormal, 2^-1074.
  EXPECT_EQ(*qf::finish(Scaled{0.5, -1073}), 0x1p-1074);
  EXPECT_EQ(*qf::finish(Scaled{0.5, -3000}), 0.0);
  // An underflow to zero keeps the sign as -0.0.
  EXPECT_EQ(std::signbit(*qf::finish(Scaled{-0.5, -3000})), true);
  // 0.5 * 2^1025 = 2^1024 just overflows. It fails with the same message as NaN and infinity.
  for (Scaled bad : {Scaled{0.5, 1025}, Scaled{NAN, 0}, Scaled{INFINITY, 0}}) {
    auto r = qf::finish(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "special-function evaluation failed: non-finite real-degree Legendre result or derivative");
  }
  // Value and derivative: dP/dx = W / (1 - x^2); the value is tested first.
  auto vd = qf::finish(Scaled::of(2.0), Scaled::of(0.75), 0.5);
  ASSERT_TRUE(vd);
  EXPECT_EQ(vd->first, 2.0);
  EXPECT_EQ(vd->second, 1.0);
  // The value is fine, but the weighted part 0.5 * 2^2000 overflows, so the pair fails.
  EXPECT_FALSE(qf::finish(Scaled::of(1.0), Scaled{0.5, 2000}, 0.5));
}

TEST(FerrersGamma, RatioIsAccurateWhereAFactorNearlyVanishes) {
  // Gamma(nu + 4)/Gamma(nu - 2) = prod_{t=1..3} (nu + t)(nu - t + 1) with nu - 2 tiny.
  const double nu = 2.0 + 0x1p-40;
  // nu - 2 is exactly 2^-40, so the long double product keeps the tiny factor exact.
  const long double e = nu - 2.0;  // exact
  long double want = 1.0L;
  for (int t = 1; t <= 3; ++t) want *= ((long double)nu + t) * (t == 3 ? e : ((long double)nu - t + 1));
  EXPECT_LT(rel(qf::gamma_ratio(3, nu).to_double(), static_cast<double>(want)), 4e-16);
  // m = 0 gives the empty product, 1.
  EXPECT_EQ(qf::gamma_ratio(0, 7.5).to_double(), 1.0);
  // Large products stay in range: Gamma(258.5)/Gamma(2.5) ~ 1e507.
  const Scaled g = qf::gamma_ratio(128, 129.5);
  int s;
  const double log_want = lgamma_r(129.5 + 129.0, &s) - lgamma_r(129.5 - 127.0, &s);
  // The result is compared in logarithms because it does not fit in a double.
  EXPECT_NEAR((std::log(g.mantissa) + g.exponent * std::log(2.0)) / log_want, 1.0, 1e-14);
  const Scaled q = qf::sine_over_gamma_ratio(2, 3.5, -1.0);
  // The expected value is the third argument, -1, divided by 2.5 * 3.5 * 4.5 * 5.5, which is
  // Gamma(6.5) / Gamma(2.5).
  EXPECT_LT(rel(q.to_double(), -1.0 / (4.5 * 3.5 * 5.5 * 2.5)), 4e-16);
}

TEST(FerrersGamma, ReciprocalGamma) {
  // At the poles of Gamma the reciprocal is exactly zero.
  for (double pole : {0.0, -1.0, -2.0, -7.0}) EXPECT_EQ(qf::rgamma(pole), 0.0) << pole;
  for (double x : {0.5, 1.0, 1.5, 1.999, 2.0, 3.25, 9.5, 17.0, -0.5, -3.7, -9.25, 1e-8}) {
    EXPECT_LT(rel(qf::rgamma(x), 1.0 / std::tgamma(x)), 6e-15) << x;
  }
}

TEST(FerrersGamma, SinePowerKeepsHighOrdersRepresentable) {
  const Scaled one = qf::sine_power(0, 0.3, 0.0);
  // Order 0 gives 1, stored as 0.5 * 2^1.
  EXPECT_EQ(one.mantissa, 0.5);
  EXPECT_EQ(one.exponent, 1);
  for (double x : {0.1, 0.6, 0.93, 1.0 - 1e-15}) {
    // one_minus_square returns 1 - x^2 as a hi/lo pair, which sine_power takes as two arguments.
    const auto s = qf::one_minus_square(x);
    const long double w = 1.0L - (long double)x * x;
    for (int m : {1, 2, 3, 4, 5, 7, 64, 130}) {
      const Scaled p = qf::sine_power(m, s.hi, s.lo);
      const double log_got = std::log(std::fabs(p.mantissa)) + p.exponent * std::log(2.0);
      // The expected value is (1 - x^2)^(m/2). It is compared in logarithms since high orders
      // leave the double range.
      const double log_want = 0.5 * m * std::log((double)w);
      // The tolerance is relative to the log, with a small absolute floor for logs near zero.
      EXPECT_NEAR(log_got, log_want, 2e-15 * std::fabs(log_want) + 4e-16) << x << " " << m;
    }
  }
}

TEST(FerrersDigamma, ValuesAndReflectionStep) {
  // Euler's constant: psi(1) = -gamma and psi(1/2) = -gamma - 2 ln 2.
  const double gamma = 0.5772156649015329;
  EXPECT_NEAR(qf::digamma(1.0), -gamma, 1e-15);
  EXPECT_NEAR(qf::digamma(0.5), -gamma - 2 * std::log(2.0), 4e-16);
  EXPECT_NEAR(qf::digamma(10.5), 2.3030010342976864, 1e-15);
  EXPECT_NEAR(qf::digamma(100.25), 4.6026712432747126, 2e-15);
  // psi(2 - f) - psi(1 + f) is continuous where the two formulas meet.
  for (double f : {0.5 - 1e-12, 0.5, 0.5 + 1e-12, 0.3, 1e-3, 0.999}) {
    const double cf = qf::pi_f_cot(f, std::sin(M_PI * f), std::cos(M_PI * f));
    // Sampling on both sides of f = 0.5 and near 0 and 1 checks every branch against the plain
    // digamma difference.
    EXPECT_NEAR(qf::digamma_reflection_step(f, cf), qf::digamma(2 - f) - qf::digamma(1 + f), 1e-12) << f;
  }
  // Below 1e-4 c_f rounds to 1 and the step to 1/(1 - f); the callers multiply it by f.
  const double tiny = 1e-9;
  // Multiplying by f, as the callers do, must give back f to within 1e-17.
  EXPECT_NEAR(tiny * qf::digamma_reflection_step(tiny, qf::pi_f_cot(tiny, std::sin(M_PI * tiny), 1.0)), tiny,
              1e-17);
}

TEST(FerrersCentral, ValueAtZeroAndBothMembersAgree) {
  // P_nu^-m(0) = 2^-m sqrt(pi) / (Gamma((nu + m)/2 + 1) Gamma((1 - nu + m)/2))  (DLMF 14.5.1)
  const double nu = 3.3;
  for (int m : {0, 1, 2}) {
    // At x = 0 each m is checked against the closed form.
    auto p = qf::central(m, nu, 0.0, qf::Want::ValueAndDerivative);
    ASSERT_TRUE(p);
    const double want =
        std::ldexp(std::sqrt(M_PI), -m) / (std::tgamma((nu + m) / 2 + 1) * std::tgamma((1 - nu + m) / 2));
    EXPECT_LT(rel(p->value.to_double(), want), 1e-15);
  }
  for (double x : {-0.5, -0.2, 0.0, 0.1, 0.25}) {
    for (int m : {0, 3, 20}) {
      auto v = qf::central(m, 14.9, x, qf::Want::Value);
      auto d = qf::central(m, 14.9, x, qf::Want::ValueAndDerivative);
      ASSERT_TRUE(v && d);
      // With Want::Value the weighted (derivative) part stays zero.
      EXPECT_EQ(v->weighted.mantissa, 0.0);
      // Both requests must give the same value.
      EXPECT_LT(rel(v->value.to_double(), d->value.to_double()), 1e-15) << x << " " << m;
    }
  }
}

TEST(FerrersRegular, OrdersUpTo130NearOneStayFiniteOrFail) {
  for (double x : {0.999999999999, 1.0 - 0x1p-52}) {
    // Order 130 is the largest accepted; order 131 fails below.
    auto p = qf::regular(130, 130.5, x);
    ASSERT_TRUE(p);
    EXPECT_TRUE(std::isfinite(p->value.mantissa));
    EXPECT_LT(p->value.exponent, -1000);  // (1 - x^2)^65 / 130! far below the double range
    auto v = qf::finish(p->value);
    ASSERT_TRUE(v);
    // finish rounds the tiny value to zero instead of failing.
    EXPECT_EQ(*v, 0.0);
  }
  // Order 131 is rejected.
  EXPECT_FALSE(qf::regular(131, 140.5, 0.5));
  for (int m : {130, -130}) {
    auto r = qf::reflected(m, 130.5, 1.0 - 1e-12);
    // Reflected orders may fail here, so each is checked for finiteness only when it succeeds.
    if (r) {
      EXPECT_TRUE(std::isfinite(*r));
    }
    auto rd = qf::reflected_with_derivative(m, 130.5, 1.0 - 1e-12);
    if (rd) {
      EXPECT_TRUE(std::isfinite(rd->first) && std::isfinite(rd->second));
    }
  }
}

TEST(FerrersNearMinusOne, OrderZeroAtLoweredWorkingDegree) {
  // mpmath: P_nu(t), (1 - t^2) P_nu'(t), -(2/pi) Q_nu(t), (1 - t^2) d/dt of it. For nu above
  // 3/(2 sqrt z) - 1/2 order_zero starts lower and recurs upward; the plain series loses digits.
  struct Case {
    double nu, t, a, a_weighted, b, b_weighted;
  } cases[] = {
      {6.3, 0.2, -0.19146965637409914928, 1.5986396067165257173, 0.24212722860285108328, 1.3033166695143982155},
      {6.3, 0.6, 0.2435314111480216432, -1.2343647087778075551, -0.23924798879752272351, -1.4014639702572250212},
      {6.3, 0.9, -0.28765648554866811844, 0.95297868764179474316, 0.35964568914406075643, 1.0216529446589638263},
      {9.7, 0.2, 0.20616056019594013592, 1.4747398096129715171, 0.14532511149483583826, -2.048418207189270045},
      {9.7, 0.6, -0.20210077128271984347, 1.5127022367026832567, 0.1924269679444725186, 1.7097167188575019771},
      {9.7, 0.9, -0.30062320254770460872, -1.1533233614280350856, -0.22795594500441463238, 1.2431271187668312601},
      {25.45, 0.2, -0.15528164015048698259, -0.78737766830546284339, -0.030351428017132448172,
       3.9458736728431505218},
      {25.45, 0.6, -0.049671582404530095685, -3.5014527247247687757, -0.16789744913602851865,
       0.98114030712762941492},
      {25.45, 0.9, -0.020540413339398387875, -2.6839032282202446158, -0.23623138109719712081,
       0.1264631821651160984},
  };
  for (const auto& c : cases) {
    // f is the fractional part of nu; for 6.3 that is about 0.3.
    const double f = c.nu - std::trunc(c.nu);
    const double cf = qf::pi_f_cot(f, std::sin(M_PI * c.nu), std::cos(M_PI * c.nu));
    auto q = qf::order_zero(c.nu, c.t, cf, qf::OrderZeroKind::All);
    ASSERT_TRUE(q);
    // Each pair is checked against the sum of magnitudes of both members, so a member near a zero
    // is not held to a tighter relative bound.
    const double scale = std::fabs(c.a) + std::fabs(c.b), scale_w = std::fabs(c.a_weighted) + std::fabs(c.b_weighted);
    EXPECT_NEAR(q->a, c.a, 2e-15 * scale) << c.nu << " " << c.t;
    EXPECT_NEAR(q->b, c.b, 2e-15 * scale) << c.nu << " " << c.t;
    EXPECT_NEAR(q->a_weighted, c.a_weighted, 4e-15 * scale_w) << c.nu << " " << c.t;
    EXPECT_NEAR(q->b_weighted, c.b_weighted, 4e-15 * scale_w) << c.nu << " " << c.t;
    // The reduced kinds return the same accurate members and zeros elsewhere.
    auto k0 = qf::order_zero(c.nu, c.t, cf, qf::OrderZeroKind::Values);
    auto k1 = qf::order_zero(c.nu, c.t, cf, qf::OrderZeroKind::ValuesAndSecondKindDerivative);
    ASSERT_TRUE(k0 && k1);
    EXPECT_NEAR(k0->b, c.b, 2e-15 * scale);
    EXPECT_NEAR(k1->b_weighted, c.b_weighted, 4e-15 * scale_w);
  }
}

TEST(FerrersNearMinusOne, OrderZeroGrowsLogarithmically) {
  // P_nu(x) ~ (sin(pi nu)/pi) ln((1 + x)/2) + const as x -> -1 (DLMF 14.8.3 with 14.9.10).
  const double nu = 2.25;
  const double slope = std::sin(M_PI * nu) / M_PI;
  double previous = NAN;
  for (int k = 24; k <= 52; ++k) {
    // Each step halves 1 - t, so the logarithmic term changes by slope * ln(0.5). The 1e-6
    // tolerance covers the terms that vanish as t goes to 1.
    const double t = 1.0 - std::ldexp(1.0, -k);  // exact, so 1 - t halves each step
    auto v = qf::reflected(0, nu, t);
    ASSERT_TRUE(v) << k;
    if (k > 24) {
      EXPECT_NEAR(*v - previous, slope * std::log(0.5), 1e-6) << k;
    }
    previous = *v;
  }
}

TEST(FerrersSeries, NanArgumentsEndInTheErrorAndTinyDegreesGiveOne) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(qf::central(1, 2.5, nan, qf::Want::ValueAndDerivative));
  EXPECT_FALSE(qf::regular(1, 2.5, nan));
  EXPECT_FALSE(qf::reflected(1, 2.5, nan));
  // A NaN degree also fails, not only a NaN argument.
  EXPECT_FALSE(qf::reflected_with_derivative(0, nan, 0.5));
  // Degrees that are not finite reach the logarithmic series as an error too.
  const double inf = std::numeric_limits<double>::infinity();
  for (double nu : {nan, inf}) {
    for (double t : {0.5, 0.999}) {
      EXPECT_FALSE(qf::reflected(0, nu, t)) << nu << " " << t;
      EXPECT_FALSE(qf::reflected_with_derivative(0, nu, t)) << nu << " " << t;
    }
  }
  // P_nu(x) -> 1 as nu -> 0, in all three regions.
  const double nu = 1e-300;
  for (double x : {0.1, 0.7}) {
    auto c = qf::central(0, nu, x, qf::Want::Value);
    auto r = qf::regular(0, nu, x);
    ASSERT_TRUE(c && r);
    EXPECT_NEAR(c->value.to_double(), 1.0, 1e-15);
    EXPECT_NEAR(r->value.to_double(), 1.0, 1e-15);
  }
  for (double t : {0.7, 0.999999}) {
    auto v = qf::reflected(0, nu, t);
    ASSERT_TRUE(v);
    EXPECT_NEAR(*v, 1.0, 1e-15);
  }
}
