/*
 * Tests Scaled, a mantissa paired with a separate power-of-two exponent, which lets products and
 * powers go far beyond the double range. normalized brings the larger part of the mantissa into
 * [0.5, 1) without changing the value, products and scaled_power combine mantissas and exponents,
 * and unscaled converts back, rounding once. Further checks cover jets carried through the
 * scaling, the agrees tolerance and the normal_size boundary.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "core/numerics/complex.hpp"
#include "core/numerics/jet.hpp"
#include "core/numerics/scaled.hpp"

namespace {

namespace nu = quorix_core::numerics;
using nu::cplx;
using nu::Scaled;
using nu::jet::Jet;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kMin = std::numeric_limits<double>::min();
constexpr double kTrueMin = std::numeric_limits<double>::denorm_min();

bool same_bits(cplx a, cplx b) {
  const auto eq = [](double x, double y) {
    return (std::isnan(x) && std::isnan(y)) || (x == y && std::signbit(x) == std::signbit(y));
  };
  return eq(a.real(), b.real()) && eq(a.imag(), b.imag());
}

// fmax returns the other argument when one part is NaN, so a NaN part is ignored.
double larger_part(cplx z) { return std::fmax(std::fabs(z.real()), std::fabs(z.imag())); }

}  // namespace

TEST(Scaled, NormalizingKeepsTheValueExactly) {
  const cplx cases[] = {{3.0, -1.0},     {-0.75, 0.0},      {1e300, -1e20}, {5e-320, -2e-321},
                        {0.0, kTrueMin}, {kMin, -kMin / 3}, {-1.0, 2.5}};
  for (const cplx z : cases) {
    const Scaled<cplx> s = nu::normalized(z, 7);
    EXPECT_GE(larger_part(s.mantissa), 0.5) << z;
    EXPECT_LT(larger_part(s.mantissa), 1.0) << z;
    // The second argument of normalized is added to the exponent. Taking 7 off again must give
    // back z exactly, subnormal inputs included.
    EXPECT_TRUE(same_bits(nu::unscaled(Scaled<cplx>{s.mantissa, s.exponent - 7}), z)) << z;
  }
  // zero, infinite and NaN mantissas are kept with their exponent
  for (const cplx z : {cplx{0.0, -0.0}, cplx{kInf, 1.0}, cplx{kNaN, 0.0}}) {
    const Scaled<cplx> s = nu::normalized(z, 5);
    EXPECT_TRUE(same_bits(s.mantissa, z));
    EXPECT_EQ(s.exponent, 5);
  }
}

TEST(Scaled, ProductsRoundAsThePlainProductWhereItIsNormal) {
  // A fixed seed makes the 2000 cases the same on every run.
  std::mt19937_64 g(11);
  std::uniform_real_distribution<double> u(-1.0, 1.0), e(-300.0, 300.0);
  for (int i = 0; i < 2000; ++i) {
    const cplx a{std::ldexp(u(g), static_cast<int>(e(g))), u(g)};
    const cplx b{u(g), std::ldexp(u(g), static_cast<int>(e(g)))};
    const cplx plain = nu::mul(a, b);
    // Products that are subnormal or overflow are skipped, because there the plain product rounds
    // differently.
    if (larger_part(plain) < kMin || !nu::is_finite(plain)) continue;
    EXPECT_TRUE(same_bits(nu::unscaled(nu::normalized(a) * nu::normalized(b)), plain)) << a << b;
  }
}

TEST(Scaled, ProductsAndPowersPastTheRange) {
  // 3 2^-600 * 5 2^-600 * 7 2^900 = 105 2^-300, exact
  const Scaled<cplx> p = nu::normalized(cplx{0.0, std::ldexp(3.0, -600)}) *
                         nu::normalized(cplx{std::ldexp(5.0, -600), 0.0}) *
                         nu::normalized(cplx{std::ldexp(7.0, 900), 0.0});
  EXPECT_TRUE(same_bits(nu::unscaled(p), cplx{0.0, std::ldexp(105.0, -300)}));
  // (1/2 + i/2)^1000 = 2^-500 e^(250 i pi) = 2^-500, every step exact
  const Scaled<cplx> q = nu::scaled_power(nu::normalized(cplx{0.5, 0.5}), 1000);
  // (1/2 + i/2)^2 = i/2, so the fourth power is -1/4, and (-1/4)^250 = 2^-500.
  EXPECT_EQ(nu::unscaled(q), cplx(std::ldexp(1.0, -500), 0.0));
  // 0.1^400 = 1e-400 = m 2^e with e = floor(log2 1e-400) + 1
  const Scaled<cplx> r = nu::scaled_power(nu::normalized(cplx{0.1, 0.0}), 400);
  // log2(1e-400) is about -1328.77, so the exponent is -1329 + 1 = -1328, leaving the mantissa in
  // [0.5, 1).
  EXPECT_EQ(r.exponent, static_cast<std::int64_t>(std::floor(-400.0 * std::log2(10.0))) + 1);
  EXPECT_NEAR(r.mantissa.real(), std::exp2(-400.0 * std::log2(10.0) - static_cast<double>(r.exponent)), 1e-13);
  // n = 0 is exactly 1
  EXPECT_TRUE(same_bits(nu::unscaled(nu::scaled_power(nu::normalized(cplx{kNaN, 1.0}), 0)), cplx{1.0, 0.0}));
  // below the range the conversion rounds once, to a subnormal or to zero
  EXPECT_EQ(nu::unscaled(Scaled<cplx>{{0.75, 0.0}, -1073}).real(), 2 * kTrueMin);
  // Far below the range both parts become zeros that keep their signs.
  EXPECT_TRUE(same_bits(nu::unscaled(Scaled<cplx>{{-0.5, 0.5}, -2000}), cplx{-0.0, 0.0}));
  EXPECT_EQ(nu::unscaled(Scaled<cplx>{{0.5, 0.0}, 2000}).real(), kInf);
}

TEST(Scaled, JetsCarryTheirDerivativesThroughTheScale) {
  // x^300 at x = 0.01 + 0.002i, far below the range: value and 300 x^299 dx
  const cplx x{0.01, 0.002};
  const Jet<1> xj{x, {cplx{1.0, -2.0}}};
  const Scaled<Jet<1>> p = nu::scaled_power(nu::normalized(xj), 300);
  const Scaled<cplx> v = nu::scaled_power(nu::normalized(x), 300);
  // The expected slope 300 x^299 dx is built separately at its own scale.
  const Scaled<cplx> d =
      nu::scaled_power(nu::normalized(x), 299) * nu::normalized(cplx{300.0, 0.0} * xj.derivatives[0]);
  // the same scale: compare the mantissas at a common exponent
  const cplx value = nu::times_two_to(p.mantissa.value, p.exponent - v.exponent);
  const cplx slope = nu::times_two_to(p.mantissa.derivatives[0], p.exponent - d.exponent);
  EXPECT_LT(std::abs(value - v.mantissa), 1e-13 * std::abs(v.mantissa));
  EXPECT_LT(std::abs(slope - d.mantissa), 1e-13 * std::abs(d.mantissa));
}

TEST(Scaled, AgreementWithinSixteenUnitsInTheLastPlace) {
  const cplx z{1.0, -0.5};
  // The unit in the last place of 1.0 is 2^-52, so 2^-49 is 8 units and 2^-46 is 64 units.
  const cplx near{1.0 + 0x1p-49, -0.5};
  const cplx far{1.0 + 0x1p-46, -0.5};
  EXPECT_TRUE(nu::agrees(z, z));
  EXPECT_TRUE(nu::agrees(z, near));
  EXPECT_FALSE(nu::agrees(z, far));
  // Zeros agree whatever their sign, but zero and denorm_min do not. Infinities and NaN never
  // agree, not even with themselves.
  EXPECT_TRUE(nu::agrees(cplx{0.0, -0.0}, cplx{-0.0, 0.0}));
  EXPECT_FALSE(nu::agrees(cplx{0.0, 0.0}, cplx{kTrueMin, 0.0}));
  EXPECT_FALSE(nu::agrees(cplx{kInf, 0.0}, cplx{kInf, 0.0}));
  EXPECT_FALSE(nu::agrees(cplx{kNaN, 0.0}, z));
  // jets agree only when every derivative does
  const Jet<2> a{z, {z, cplx{2.0, 0.0}}};
  Jet<2> b = a;
  EXPECT_TRUE(nu::agrees(a, b));
  // Near 2.0 one unit is 2^-51, so 2^-44 is 128 units and exceeds the tolerance.
  b.derivatives[1] = cplx{2.0 + 0x1p-44, 0.0};
  EXPECT_FALSE(nu::agrees(a, b));
}

TEST(Scaled, NormalSizeBoundaries) {
  EXPECT_TRUE(nu::normal_size({kMin, 0.0}));
  // The next double below the smallest normal is subnormal.
  EXPECT_FALSE(nu::normal_size({std::nextafter(kMin, 0.0), 0.0}));
  EXPECT_TRUE(nu::normal_size({0.0, -std::numeric_limits<double>::max()}));
  EXPECT_FALSE(nu::normal_size({kInf, 1.0}));
  EXPECT_TRUE(nu::normal_size({kNaN, 1.0}));  // the larger part ignores a NaN part
  EXPECT_FALSE(nu::normal_size({kNaN, kNaN}));
  // Zero has no normal size.
  EXPECT_FALSE(nu::normal_size({0.0, 0.0}));
}
