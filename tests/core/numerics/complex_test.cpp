#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>

#include "core/numerics/complex.hpp"
#include "test_support.hpp"

namespace {

namespace nu = quorix_core::numerics;
using nu::cplx;
using quorix_test::same_bits;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(ComplexSqrt, ExactCases) {
  struct Case {
    cplx z, root;
  };
  const Case cases[] = {
      // Zero imaginary part: the sign of y picks the side of the cut.
      {{4.0, 0.0}, {2.0, 0.0}},
      {{4.0, -0.0}, {2.0, -0.0}},
      {{-4.0, 0.0}, {0.0, 2.0}},
      {{-4.0, -0.0}, {0.0, -2.0}},
      {{-0.0, -0.0}, {0.0, -0.0}},
      {{-0.0, 0.0}, {0.0, 0.0}},
      {{0.0, -0.0}, {0.0, -0.0}},
      {{kInf, 0.0}, {kInf, 0.0}},
      {{-kInf, 0.0}, {0.0, kInf}},
      {{-kInf, -0.0}, {0.0, -kInf}},
      {{kNaN, 0.0}, {kNaN, 0.0}},
      {{-kNaN, -0.0}, {0.0, kNaN}},
      // Finite, direct path.
      {{0.0, 2.0}, {1.0, 1.0}},
      {{3.0, 4.0}, {2.0, 1.0}},
      {{-3.0, 4.0}, {1.0, 2.0}},
      {{-3.0, -4.0}, {1.0, -2.0}},
      {{3.0, -4.0}, {2.0, -1.0}},
      {{-0.0, -2.0}, {1.0, -1.0}},
      // Non-finite input.
      {{0.0, kInf}, {kInf, kInf}},
      {{0.0, -kInf}, {kInf, -kInf}},
      {{-0.0, kNaN}, {kNaN, kNaN}},
      {{kInf, 1.0}, {kInf, kNaN}},
      {{-kInf, 1.0}, {kInf, kInf}},
      {{1.0, kInf}, {kInf, kInf}},
      {{kNaN, 1.0}, {kNaN, kNaN}},
      {{1.0, kNaN}, {kNaN, kNaN}},
  };
  for (const Case& c : cases) {
    const cplx r = nu::complex_sqrt(c.z);
    EXPECT_TRUE(same_bits(r, c.root)) << "sqrt" << c.z << " = " << r << ", expected " << c.root;
  }
}

TEST(ComplexSqrt, ScaledRangesAndAccuracy) {
  const cplx root_1_plus_i{1.0986841134678099, 0.45508986056222733};
  for (double scale : {1e300, 1e-300, 1e-320}) {
    const cplx r = nu::complex_sqrt({scale, scale});
    const cplx expected = root_1_plus_i * std::sqrt(scale);
    EXPECT_LT(std::abs(r - expected), 4e-16 * std::abs(expected)) << scale << " " << r;
  }
  // Against the C library's csqrt over many magnitudes and all quadrants,
  // including both sides of the scaling bounds 1e-150 and 1e150.
  const double mags[] = {1e-308, 3e-200, 1e-150, 1.0000000000000002e-150, 1e-20, 0.3, 1.0,
                         7.5,    1e20,   1e150,  1.0000000000000002e150,  1e250, 1.7e308};
  double worst = 0.0;
  for (double a : mags)
    for (double b : mags)
      for (double sx : {1.0, -1.0})
        for (double sy : {1.0, -1.0}) {
          const cplx z{sx * a, sy * b * 0.7};
          const cplx r = nu::complex_sqrt(z);
          const cplx ref = std::sqrt(z);
          worst = std::fmax(worst, std::abs(r - ref) / std::abs(ref));
          EXPECT_EQ(std::signbit(r.imag()), std::signbit(z.imag())) << z;
          EXPECT_GE(r.real(), 0.0) << z;
        }
  EXPECT_LT(worst, 4 * std::numeric_limits<double>::epsilon());
}

TEST(Ratio, ScaledQuotient) {
  EXPECT_TRUE(same_bits(nu::ratio({1.0, 0.0}, {0.0, 0.0}), {kNaN, kNaN}));
  EXPECT_TRUE(same_bits(nu::ratio({1.0, 1.0}, {1.0, 1.0}), {1.0, 0.0}));
  EXPECT_TRUE(same_bits(nu::ratio({1.0, 0.0}, {kInf, 0.0}), {kNaN, kNaN}));  // inf / inf in the scaling
  // |den|^2 would overflow without the scaling.
  EXPECT_TRUE(same_bits(nu::ratio({1e300, 0.0}, {1e300, 1e300}), {0.5, -0.5}));
  const cplx tiny = nu::ratio({1.0, 0.0}, {1e300, 1e300});
  EXPECT_NEAR(tiny.real(), 0.5e-300, 1e-316);
  EXPECT_NEAR(tiny.imag(), -0.5e-300, 1e-316);
  // A NaN part of the denominator does not enter the scale, so a finite
  // numerator divided by (2 + NaN i) scales by 2: the result is NaN anyway.
  EXPECT_TRUE(std::isnan(nu::ratio({1.0, 0.0}, {2.0, kNaN}).real()));
  // Ordinary quotients agree with the library's division.
  const cplx nums[] = {{1.0, 2.0}, {-3.5, 0.25}, {1e-200, -1e-200}};
  const cplx dens[] = {{0.5, -2.0}, {-1e10, 3.0}, {2.0, 0.0}, {1e-300, 4e-301}};
  for (cplx n : nums)
    for (cplx d : dens) {
      const cplx r = nu::ratio(n, d), ref = n / d;
      EXPECT_LT(std::abs(r - ref), 4e-16 * std::abs(ref)) << n << " / " << d;
    }
  // The exact bits of the scaled formula.
  const cplx n{1.0, 2.0}, d{4.0, -8.0};
  const double a = 0.125, b = 0.25, c = 0.5, e = -1.0, q = c * c + e * e;
  EXPECT_TRUE(same_bits(nu::ratio(n, d), {(a * c + b * e) / q, (b * c - a * e) / q}));
}

TEST(PlainProduct, NoRecoveryOfInfinities) {
  EXPECT_TRUE(same_bits(nu::mul({kInf, 0.0}, {1.0, 0.0}), {kInf, kNaN}));
  EXPECT_TRUE(same_bits(nu::mul({1.0, 2.0}, {3.0, -1.0}), {5.0, 5.0}));
  EXPECT_TRUE(nu::is_zero({-0.0, 0.0}));
  EXPECT_FALSE(nu::is_zero({kNaN, 0.0}));
  EXPECT_FALSE(nu::is_finite({1.0, -kInf}));
}

}  // namespace
