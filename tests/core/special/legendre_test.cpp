// Legendre kernels on complex numbers and jets, the validated angular value,
// polar trigonometry and the polarised angular factor.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/special/ferrers/ferrers.hpp"
#include "core/special/legendre/legendre.hpp"
#include "test_support.hpp"

namespace ql = quorix_core::special::legendre;
using ql::AngularFunction;
using ql::cplx;
using quorix_core::numerics::jet::Jet;
using quorix_test::error_text;
using quorix_test::same_bits;

namespace {

constexpr AngularFunction kL = AngularFunction::Legendre, kPi = AngularFunction::Pi, kTau = AngularFunction::Tau;
const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

cplx value(AngularFunction f, double l, double m, cplx x) {
  auto r = ql::angular_value(f, l, m, x);
  EXPECT_TRUE(r) << error_text(r) << " l=" << l << " m=" << m << " x=" << x;
  return r ? *r : cplx{kNan, kNan};
}

}  // namespace

TEST(AngularValue, RejectsInvalidArgumentsWithTheirTexts) {
  const std::string domain = ql::kAngularDomain, real = ql::kRealDegreeArgument, range = ql::kRealDegreeDomain;
  struct Case {
    AngularFunction f;
    double degree, order;
    cplx x;
    std::string text;
  } cases[] = {
      {kL, kNan, 0, {0.5, 0}, domain},        {kL, 2, kInf, {0.5, 0}, domain},
      {kL, 2, 0, {kInf, 0}, domain},          {kTau, 2, 0, {0.5, kNan}, domain},
      {kL, 2, 0.5, {0.5, 0}, domain},         {kL, -1, 0, {0.5, 0}, domain},
      {kL, 128.5, 0, {0.5, 0}, domain},       {kPi, 2.5, 0, {0.5, 0}, real},
      {kPi, 2.5, 7, {0.5, 0}, real},          {kL, 2.5, 0, {0.5, 1e-300}, real},
      {kL, 2.5, 1, {-1.0, 0}, range},         {kL, 2.5, 0, {1.0000000000000002, 0}, range},
      {kL, 2.5, 0, {-3.0, 0}, range},         {kTau, 2.5, 3, {0.5, 0}, real},
  };
  for (const auto& c : cases) {
    auto r = ql::angular_value(c.f, c.degree, c.order, c.x);
    ASSERT_FALSE(r) << c.degree << " " << c.order << " " << c.x;
    EXPECT_EQ(r.error().tag(), quorix_core::ErrorTag::InvalidInput);
    EXPECT_EQ(r.error().message(), c.text) << c.degree << " " << c.order << " " << c.x;
    auto d = ql::detail::angular_derivative(c.f, c.degree, c.order, c.x);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), c.text);
  }
  // Orders beyond the degree give 0 before the argument range is looked at.
  EXPECT_TRUE(same_bits(value(kL, 2.5, 3, {-3.0, 0}), {0, 0}));
  EXPECT_TRUE(same_bits(value(kL, 5, 1e300, {0.3, 0}), {0, 0}));
  // Overflow of an integer-degree value is a failed evaluation.
  auto big = ql::angular_value(kL, 128, 0, {1e10, 0});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().display(), "special-function evaluation failed: non-finite angular result");
}

TEST(AngularValue, SpecialValues) {
  for (cplx x : {cplx{0.3, 0}, cplx{-7, 2}, cplx{1e5, 0}, cplx{1, 0}}) {
    EXPECT_TRUE(same_bits(value(kL, 0, 0, x), {1, 0})) << x;
    EXPECT_TRUE(same_bits(value(kPi, 4, 0, x), {0, 0})) << x;
    EXPECT_TRUE(same_bits(value(kTau, 0, 0, x), {0, 0})) << x;
    EXPECT_TRUE(same_bits(value(kL, -0.0, 0, x), {1, 0})) << x;
  }
  // Condon-Shortley phase.
  const double x = 0.6;
  EXPECT_NEAR(value(kL, 1, 1, x).real(), -0.8, 1e-16);
  EXPECT_NEAR(value(kL, 1, -1, x).real(), 0.4, 1e-16);
  // At x = +-1 the sine vanishes: P_l^m = 0 for m != 0, pi and tau stay finite.
  for (int l : {1, 2, 7, 128}) {
    const double half = 0.5 * l * (l + 1);
    for (double s : {1.0, -1.0}) {
      EXPECT_EQ(value(kL, l, 1, s), cplx(0, 0));
      EXPECT_NEAR(value(kL, l, 0, s).real(), std::pow(s, l), 1e-13);
      const double sign = s > 0 ? 1.0 : std::pow(-1.0, l + 1);
      EXPECT_NEAR(value(kPi, l, 1, s).real(), -sign * half, 1e-12 * half) << l << " " << s;
      EXPECT_NEAR(value(kTau, l, 1, s).real(), s > 0 ? -half : sign * half, 1e-12 * half) << l << " " << s;
      EXPECT_EQ(value(kTau, l, 3, s), cplx(0, 0));
    }
  }
}

TEST(AngularValue, OutsideTheCutRealOrImaginaryByTheParityOfTheOrder) {
  for (double x : {1.5, -2.25, 40.0}) {
    for (int m : {-3, -2, 0, 1, 2, 5}) {
      for (AngularFunction f : {kL, kPi, kTau}) {
        const cplx v = value(f, 6, m, x);
        const bool odd = (m % 2 != 0) != (f != kL);  // pi and tau carry one power of the sine less or more
        if (odd) {
          EXPECT_EQ(v.real(), 0.0) << x << " " << m << " " << int(f);
        } else {
          EXPECT_EQ(v.imag(), 0.0) << x << " " << m << " " << int(f);
        }
      }
    }
  }
  // sin(theta) = +i sqrt(x^2 - 1): P_1^1(2) = -i sqrt(3).
  EXPECT_NEAR(value(kL, 1, 1, 2.0).imag(), -std::sqrt(3.0), 1e-15);
}

TEST(AngularValue, NonIntegerDegree) {
  for (int m : {0, 1, -2}) EXPECT_TRUE(same_bits(value(kL, 2.5, m, 1.0), {m == 0 ? 1.0 : 0.0, 0}));
  // A complex argument with zero imaginary part is real; the result has +0 imaginary part.
  EXPECT_TRUE(same_bits(value(kL, 2.5, 1, {0.3, -0.0}), value(kL, 2.5, 1, {0.3, 0.0})));
  EXPECT_TRUE(same_bits(value(kL, 2.5, 1, {0.3, -0.0}), {value(kL, 2.5, 1, 0.3).real(), 0.0}));
  // P_v^m = (-1)^m Gamma(v + m + 1)/Gamma(v - m + 1) P_v^-m, in every region.
  for (double v : {3.3, 17.6, 40.2}) {
    for (double x : {-0.97, -0.4, -0.1, 0.05, 0.2, 0.7, 0.999}) {
      for (int m : {1, 2, 3}) {
        const double plus = value(kL, v, m, x).real(), minus = value(kL, v, -m, x).real();
        const double ratio = std::exp(std::lgamma(v + m + 1) - std::lgamma(v - m + 1));
        EXPECT_NEAR(plus, (m % 2 ? -1 : 1) * ratio * minus, 1e-12 * std::fabs(plus)) << v << " " << x << " " << m;
      }
    }
  }
}

TEST(LegendreKernels, JetsCarryTheDerivativesOfTheComplexKernels) {
  const cplx x{0.3, 0.4};
  const cplx dx[3] = {{1, 0}, {0.5, -2}, {0, 1}};
  Jet<3> xj{x, {dx[0], dx[1], dx[2]}};
  const double h = 1e-6;
  for (int l : {0, 1, 5, 40}) {
    for (int m : {-l, -1, 0, 2, l}) {
      if (std::abs(m) > l) continue;
      const auto pc = ql::legendre_factor_pair(l, m, x);
      const auto pj = ql::legendre_factor_pair(l, m, xj);
      EXPECT_TRUE(same_bits(pj.first.value, pc.first));
      EXPECT_TRUE(same_bits(pj.second.value, pc.second));
      for (int k = 0; k < 3; ++k) {
        const cplx fd = (ql::legendre_factor_pair(l, m, x + h * dx[k]).first -
                         ql::legendre_factor_pair(l, m, x - h * dx[k]).first) /
                        (2 * h);
        EXPECT_LT(std::abs(pj.first.derivatives[k] - fd), 1e-7 * (1 + std::abs(fd))) << l << " " << m << " " << k;
      }
    }
  }
  // Width 7 and 2 instances agree with width 1 direction by direction.
  Jet<7> x7{x, {}};
  x7.derivatives[4] = {1, 0};
  Jet<2> x2 = Jet<2>::variable(x, 1);
  const auto p1 = ql::legendre_factor_pair(9, -3, Jet<1>::variable(x, 0));
  EXPECT_TRUE(same_bits(ql::legendre_factor_pair(9, -3, x7).first.derivatives[4], p1.first.derivatives[0]));
  EXPECT_TRUE(same_bits(ql::legendre_factor_pair(9, -3, x2).second.derivatives[1], p1.second.derivatives[0]));
  // l < |m|: every component zero.
  const auto none = ql::angular_legendre(2, 3, 3, x7);
  EXPECT_TRUE(none.is_zero());
}

TEST(LegendreKernels, SinePowerAndItsDerivative) {
  const double h = 1e-6;
  for (cplx x : {cplx{0.3, 0}, cplx{0.2, -0.7}, cplx{2.5, 0}, cplx{-1.3, 0.1}}) {
    for (unsigned n : {0u, 1u, 2u, 3u, 4u, 7u}) {
      const auto j = ql::sine_power(n, Jet<1>::variable(x, 0));
      EXPECT_TRUE(same_bits(j.value, ql::sine_power(n, x))) << n;
      const cplx fd = (ql::sine_power(n, x + h) - ql::sine_power(n, x - h)) / (2 * h);
      EXPECT_LT(std::abs(j.derivatives[0] - fd), 1e-8 * (1 + std::abs(fd))) << x << " " << n;
    }
  }
  // The principal sine: non-negative real part, +i sqrt(x^2 - 1) for real x > 1.
  EXPECT_TRUE(same_bits(ql::sine_power(1, cplx{2.0, 0.0}), {0.0, std::sqrt(3.0)}));
  // At w = 0: odd powers from 3 up vanish with their derivative; the root's derivative is infinite.
  for (double x : {1.0, -1.0}) {
    const auto j3 = ql::sine_power(3, Jet<1>::variable(x, 0));
    EXPECT_TRUE(j3.is_zero());
    EXPECT_FALSE(ql::sine_power(1, Jet<1>::variable(x, 0)).finite());
  }
}

TEST(PolarTrig, BranchOfTheSineAndExactZeros) {
  const cplx d0{1, 0}, d1{0, 1}, d2{2, -1};
  for (double a : {0.0, M_PI, -M_PI, 2 * M_PI}) {
    const auto [c, s] = ql::polar_trig(Jet<3>{{a, 0}, {d0, d1, d2}});
    EXPECT_TRUE(same_bits(s.value, {0, 0})) << a;
    EXPECT_EQ(c.value.real(), std::cos(a));
  }
  // A negative real angle: the sine returned is -sin(theta), its derivatives negated too.
  const double a = -0.7;
  const auto [c, s] = ql::polar_trig(Jet<3>{{a, 0}, {d0, d1, d2}});
  EXPECT_EQ(s.value.real(), -std::sin(a));
  EXPECT_EQ(s.derivatives[0].real(), -std::cos(a));
  EXPECT_EQ(c.derivatives[2], cplx(-std::sin(a) * 2, std::sin(a) * 1 * 1.0 + 0.0) * 1.0);
  // Complex angle: derivatives against finite differences.
  const cplx theta{0.9, 0.3};
  const auto [cc, sc] = ql::polar_trig(Jet<3>{theta, {d0, d1, d2}});
  EXPECT_NEAR(std::abs(cc.value - std::cos(theta)), 0, 1e-15);
  EXPECT_NEAR(std::abs(sc.value - std::sin(theta)), 0, 1e-15);
  EXPECT_NEAR(std::abs(sc.derivatives[2] - std::cos(theta) * d2), 0, 1e-15);
}

TEST(PolarizedAngular, MatchesPiAndTau) {
  const double theta = 0.8;
  const cplx c = std::cos(theta), s = std::sin(theta);
  for (int l : {1, 4, 13}) {
    for (int m : {-l, -1, 0, 1, 3}) {
      if (std::abs(m) > l) continue;
      const cplx pi = value(kPi, l, m, c), tau = value(kTau, l, m, c);
      const double tol = 1e-13 * (1 + std::abs(pi) + std::abs(tau));
      EXPECT_NEAR(std::abs(ql::polarized_angular(l, m, {c, s}, {1, 1}, false) - tau), 0, tol) << l << " " << m;
      EXPECT_NEAR(std::abs(ql::polarized_angular(l, m, {c, s}, {0, 1}, false) - (m == 0 ? cplx{} : pi)), 0, tol);
      EXPECT_NEAR(std::abs(ql::polarized_angular(l, m, {c, s}, {0, 1}, true) - (tau + pi)), 0, tol);
      EXPECT_NEAR(std::abs(ql::polarized_angular(l, m, {c, s}, {1, 0}, true) - (tau - pi)), 0, tol);
    }
  }
  EXPECT_TRUE(same_bits(ql::polarized_angular(3, 0, {c, s}, {0, 1}, false), {0, 0}));
}

TEST(AngularValue, NonIntegerDegreesJoinTheIntegerOnes) {
  // Degrees a hair's breadth from an integer, from both sides, in every Ferrers
  // region: the analytic combination of the vanishing factor and the digamma pole
  // keeps them next to the integer-degree polynomial.
  for (double k : {1.0, 4.0, 40.0}) {
    for (double delta : {1e-13, -1e-13, 1e-9, -1e-9}) {
      for (int m : {0, 1, -1}) {
        if (std::abs(m) > k + delta) continue;  // zero by definition
        for (double x : {-0.97, -0.6, -0.1, 0.2, 0.3, 0.9}) {
          const double exact = value(kL, k, m, x).real();
          const double near = value(kL, k + delta, m, x).real();
          EXPECT_NEAR(near, exact, 1e-12 + 1e3 * std::fabs(delta) * (1 + std::fabs(exact)))
              << k << " " << delta << " " << m << " " << x;
        }
      }
    }
  }
}

TEST(LegendreKernels, ExtremeIntegerLabelsGiveZeroWithoutOverflow) {
  // Orders are unchecked labels; |m| beyond any degree gives zero, also for
  // the orders whose magnitude does not fit in 32 bits.
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  const cplx x{0.3, 0.2};
  for (std::int32_t m : {kMin, kMin + 1, kMax}) {
    const auto pair = ql::legendre_factor_pair(5, m, x);
    EXPECT_EQ(pair.first, cplx(0.0, 0.0)) << m;
    EXPECT_EQ(pair.second, cplx(0.0, 0.0)) << m;
    EXPECT_EQ(ql::angular_legendre(5, m, 0, x), cplx(0.0, 0.0)) << m;
    EXPECT_TRUE(ql::angular_legendre(5, m, 1, Jet<1>::variable(x, 0)).is_zero()) << m;
    EXPECT_EQ(ql::polarized_angular(5, m, {cplx{0.8, 0.0}, cplx{0.6, 0.0}}, {1, 0}, true), cplx(0.0, 0.0)) << m;
  }
}

TEST(AngularValue, SinePowerPastTheRange) {
  // The sine power alone leaves the double range, the value does not
  // (mpmath at 300 digits): near x = +-1 at high orders, and at a negative
  // order for a large argument.
  struct Case {
    AngularFunction f;
    double l, m;
    cplx x, expected;
  };
  const Case cases[] = {
      {kL, 88, 66, {0.9999999999257908, 0.0}, {3.1217642874778311e-187, 0.0}},
      {kL, 64, 64, {-0.9999999999811742, 0.0}, {4.3844530048151915e-227, 0.0}},
      {kPi, 64, 63, {-0.9999999999811742, 0.0}, {7.3362115367697135e-215, 0.0}},
      {kL, 120, -120, {0.0, 1000.0}, {1.1246897334155454e125, 0.0}},
  };
  for (const Case& c : cases) {
    const cplx v = value(c.f, c.l, c.m, c.x);
    EXPECT_LT(std::abs(v - c.expected), 4e-15 * std::abs(c.expected)) << c.l << " " << c.m << " " << v;
  }
  // the scaled product carries the argument derivative too: d/dx of the
  // first case is -66 x / (1 - x^2) P + (1 - x^2)^33 dp/dx, dominated by the
  // first term near x = 1
  const Jet<1> d = ql::angular_legendre(88, 66, 66, Jet<1>::variable({0.9999999999257908, 0.0}, 0));
  EXPECT_LT(std::abs(d.value - cases[0].expected), 4e-15 * std::abs(cases[0].expected));
  const double w = 1.4841838868466765e-10;  // 1 - x^2
  EXPECT_NEAR(d.derivatives[0].real() / (-66.0 * 0.9999999999257908 / w * d.value.real()), 1.0, 1e-6);
}
