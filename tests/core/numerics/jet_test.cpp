/*
 * Checks Jet<N>, a complex value carried with N complex partial derivatives, against plain complex
 * arithmetic. Each operation is tested in two ways. Width-2 results are compared with central
 * differences of the same formula run on width-0 jets, and values must match width 0 bit for bit.
 * The other tests pin exact bits against the nu::ratio, nu::mul and nu::powi helpers, including
 * special values for exp, sqrt and powi, and the norm, finite and is_zero predicates. The explicit
 * instantiations at the top make every member compile for each listed width, even members no test
 * calls.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "core/numerics/complex.hpp"
#include "core/numerics/jet.hpp"

// Every width in use compiles in full.
template struct quorix_core::numerics::jet::Jet<0>;
template struct quorix_core::numerics::jet::Jet<1>;
template struct quorix_core::numerics::jet::Jet<3>;
template struct quorix_core::numerics::jet::Jet<4>;
template struct quorix_core::numerics::jet::Jet<5>;
template struct quorix_core::numerics::jet::Jet<6>;
template struct quorix_core::numerics::jet::Jet<7>;
template struct quorix_core::numerics::jet::Jet<8>;
template struct quorix_core::numerics::jet::Jet<10>;
template struct quorix_core::numerics::jet::Jet<16>;

namespace {

using quorix_core::numerics::cplx;
using quorix_core::numerics::jet::Jet;
namespace nu = quorix_core::numerics;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Two NaNs count as equal whatever their payload, and equal numbers must also share a sign bit, so
// +0 and -0 differ. Plain == cannot tell signed zeros apart.
bool same_bits(cplx a, cplx b) {
  auto eq = [](double x, double y) {
    return (std::isnan(x) && std::isnan(y)) || (x == y && std::signbit(x) == std::signbit(y));
  };
  return eq(a.real(), b.real()) && eq(a.imag(), b.imag());
}

// Evaluates f on width-2 jets seeded along z0 and z1, and checks each
// derivative against the central difference of the same formula evaluated
// on plain complex values (width 0). The value must not depend on the width.
template <class F>
void check_against_differences(const char* name, F f, cplx z0, cplx z1) {
  using J2 = Jet<2>;
  using J0 = Jet<0>;
  // The generic lambda is instantiated for both Jet<2> and Jet<0>, so the same expression yields
  // derivatives in both directions and the reference value.
  const J2 r = f(J2::variable(z0, 0), J2::variable(z1, 1));
  const J0 plain = f(J0::constant(z0), J0::constant(z1));
  // Exact bits are required, so adding derivative tracking must not change how the value itself is
  // rounded.
  EXPECT_TRUE(same_bits(r.value, plain.value)) << name;
  const std::array<cplx, 2> z{z0, z1};
  for (std::size_t i = 0; i < 2; ++i) {
    // The step grows with |z_i| and never drops below 1e-5. For z = 4.0 + 0.5i, |z| is about 4.03,
    // so h is about 4.03e-5.
    const double h = 1e-5 * std::fmax(1.0, std::abs(z[i]));
    auto at = [&](double step) {
      std::array<cplx, 2> p = z;
      // Only the real part is moved. For a holomorphic f the complex derivative equals the
      // derivative along the real axis, so a real step is enough.
      p[i] += step;
      return f(J0::constant(p[0]), J0::constant(p[1])).value;
    };
    const cplx fd = (at(h) - at(-h)) / (2.0 * h);
    // Below |fd| = 1 the tolerance is absolute (1e-7). Above it, the tolerance is relative to
    // |fd|.
    EXPECT_LT(std::abs(r.derivatives[i] - fd), 1e-7 * std::fmax(1.0, std::abs(fd)))
        << name << " direction " << i << ": jet " << r.derivatives[i] << " vs " << fd;
  }
}

TEST(Jet, DerivativesMatchCentralDifferences) {
  const cplx c{0.7, -1.3};
  const std::array<std::array<cplx, 2>, 4> points{{
      {cplx{0.8, 0.3}, cplx{-1.1, 0.6}},
      {cplx{2.5, -1.5}, cplx{0.2, 0.9}},
      {cplx{-3.0, 0.01}, cplx{1.0, -2.0}},  // near the square-root cut of a * b
      {cplx{1e-3, 2e-3}, cplx{4.0, 0.5}},
  }};
  // The same operations run at every point pair. The pair with the tiny first argument checks
  // behaviour when one factor is close to zero.
  for (const auto& p : points) {
    check_against_differences("mul", [](auto a, auto b) { return a * b; }, p[0], p[1]);
    check_against_differences("div", [](auto a, auto b) { return a / b; }, p[0], p[1]);
    check_against_differences("times scalar", [&](auto a, auto b) { return (a * b) * c; }, p[0], p[1]);
    check_against_differences("over scalar", [&](auto a, auto b) { return (a - b) / c; }, p[0], p[1]);
    check_against_differences("exp", [](auto a, auto b) { return (a * b).exp(); }, p[0], p[1]);
    check_against_differences("sqrt", [](auto a, auto b) { return (a + b * b).sqrt(); }, p[0], p[1]);
    // Negative exponents take the reciprocal path of powi. Exponent 1 and the larger powers
    // exercise repeated squaring.
    for (int n : {1, 2, 3, 5, 8, -1, -2, -3, -7}) {
      check_against_differences("powi", [n](auto a, auto b) { return (a + b).powi(n); }, p[0], p[1]);
    }
    check_against_differences(
        "sums",
        [](auto a, auto b) {
          using J = decltype(a);
          // The Sums test shows sum_products pairs entries only up to the shorter length, so the
          // fourth entry of v takes no part.
          const std::vector<J> u{a, b, a * b}, v{b, a.exp(), b, a};  // v is longer
          return J::sum_squares(u) + J::sum_products(u, v) - J::sum(u);
        },
        p[0], p[1]);
    check_against_differences(
        "composite",
        [&](auto a, auto b) {
          using J = decltype(a);
          // Division, exp, sqrt, powi and negation are chained, so the chain rule must be applied
          // correctly at every step.
          return ((a * a - b) / (b.exp() + J::constant(c))).sqrt().powi(3) * (-a);
        }, p[0],
        p[1]);
  }
}

TEST(Jet, QuotientsShareTheScaleOfTheDenominator) {
  // The derivative is exactly ratio(a' - q b', b), and a quotient by a scalar
  // is ratio componentwise; width 0 is ratio alone.
  Jet<1> a{{1.5, -2.0}, {cplx{0.3, 0.4}}};
  // |b|^2 is about 1e401 and overflows a double, so the quotient can only come out finite through
  // the scaled ratio.
  Jet<1> b{{3e200, -1e200}, {cplx{-2e199, 5e199}}};
  const Jet<1> q = a / b;
  EXPECT_TRUE(same_bits(q.value, nu::ratio(a.value, b.value)));
  // This is the quotient rule written as (a' - q b') / b, reusing the already rounded q.
  EXPECT_TRUE(same_bits(q.derivatives[0],
                        nu::ratio(a.derivatives[0] - nu::mul(q.value, b.derivatives[0]), b.value)));
  const cplx c{-0.25, 1e-3};
  const Jet<1> s = a / c;
  EXPECT_TRUE(same_bits(s.value, nu::ratio(a.value, c)));
  EXPECT_TRUE(same_bits(s.derivatives[0], nu::ratio(a.derivatives[0], c)));
  EXPECT_TRUE(same_bits((Jet<0>{{1.0, 2.0}, {}} / Jet<0>{{3.0, -1.0}, {}}).value,
                        nu::ratio({1.0, 2.0}, {3.0, -1.0})));

  // |b|^2 would overflow without the scaling.
  const Jet<2> big{{1e300, 1e300}, {cplx{1e300, 0.0}, cplx{0.0, 1e299}}};
  const Jet<2> one{{1.0, 0.0}, {cplx{1.0, 1.0}, cplx{0.0, 0.0}}};
  const Jet<2> r = one / big;
  EXPECT_TRUE(r.finite());
  // 1 / (1e300 + 1e300i) = (1 - i) / 2e300, so both parts are 0.5e-300 in size.
  EXPECT_NEAR(r.value.real(), 0.5e-300, 1e-315);
  EXPECT_NEAR(r.value.imag(), -0.5e-300, 1e-315);
  // Every part of big is near the top of the double range. The derivative terms must still stay
  // finite.
  EXPECT_TRUE((big / big).finite());
}

TEST(Jet, IntegerPowerEdgeCases) {
  const std::array<cplx, 2> d{cplx{2.0, -1.0}, cplx{kInf, kNaN}};
  for (cplx v : {cplx{0.0, 0.0}, cplx{kInf, 0.0}, cplx{kNaN, kNaN}, cplx{-0.0, kInf}}) {
    // powi(0) yields exactly 1 with zero derivatives for every tested value, including infinite
    // and NaN ones. The derivative vector holds an infinity and a NaN, and those must not reach
    // the result either.
    const Jet<2> p = Jet<2>{v, d}.powi(0);
    EXPECT_TRUE(same_bits(p.value, {1.0, 0.0})) << v;
    for (const cplx& x : p.derivatives) EXPECT_TRUE(same_bits(x, {0.0, 0.0})) << v;
  }
  const Jet<2> x{{3.0, 4.0}, {cplx{0.5, -0.25}, cplx{-1.0, 2.0}}};
  const Jet<2> p1 = x.powi(1);
  EXPECT_TRUE(same_bits(p1.value, x.value));
  for (std::size_t i = 0; i < 2; ++i) EXPECT_TRUE(same_bits(p1.derivatives[i], x.derivatives[i]));
  // n = -1: conj(v) / |v|^2 and -v^-2 d.
  const Jet<2> m1 = x.powi(-1);
  // |3 + 4i|^2 = 25, so the reciprocal is (3 - 4i) / 25.
  EXPECT_TRUE(same_bits(m1.value, {3.0 / 25.0, -4.0 / 25.0}));
  const cplx inv2 = nu::powi(x.value, -2);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(same_bits(m1.derivatives[i], nu::mul({-inv2.real(), -inv2.imag()}, x.derivatives[i])));
  }
  // Repeated squaring is exact on small Gaussian integers.
  EXPECT_TRUE(same_bits(nu::powi({1.0, 1.0}, 8), {16.0, -0.0}));  // (-4 + 0i)^2: -0 + -0
  // (1 + 2i)^2 = -3 + 4i, and multiplying by (1 + 2i) gives -3 - 8 + (4 - 6)i = -11 - 2i.
  EXPECT_TRUE(same_bits(nu::powi({1.0, 2.0}, 3), {-11.0, -2.0}));
  // 2^3 = 8, and conj(8 + 0i) / 64 = 0.125 - 0i, which is where the negative zero comes from.
  EXPECT_TRUE(same_bits(nu::powi({2.0, 0.0}, -3), {0.125, -0.0}));
  // An infinite value is never multiplied by 1 + 0i, so no NaN appears.
  EXPECT_TRUE(same_bits(nu::powi({kInf, 0.0}, 1), {kInf, 0.0}));
  // The jet power refuses the most negative exponent with InternalError, while the plain power
  // below still returns a value.
  EXPECT_THROW(x.powi(std::numeric_limits<std::int32_t>::min()), quorix_core::InternalError);
  // The plain power handles the extreme exponent without overflow of |n|.
  EXPECT_TRUE(same_bits(nu::powi({1.0, 0.0}, std::numeric_limits<std::int32_t>::min()), {1.0, -0.0}));
}

TEST(Jet, ExponentialSpecialCases) {
  struct Case {
    cplx v, e;
  };
  // Each row fixes exact bits for an infinite or NaN input, including the signs of zeros and which
  // part becomes NaN.
  const Case cases[] = {
      {{-kInf, kInf}, {0.0, 0.0}},
      {{-kInf, kNaN}, {0.0, 0.0}},
      {{-kInf, 0.0}, {0.0, 0.0}},
      {{-kInf, 2.0}, {-0.0, 0.0}},  // cos 2 < 0: signed zero
      {{-kInf, -2.0}, {-0.0, -0.0}},
      {{kInf, kInf}, {kInf, kNaN}},
      {{kInf, -kInf}, {kInf, kNaN}},
      {{kInf, 0.0}, {kInf, 0.0}},
      {{kInf, -0.0}, {kInf, -0.0}},
      {{kInf, kNaN}, {kInf, kNaN}},
      {{kInf, 1.0}, {kInf, kInf}},
      {{kInf, 3.0}, {-kInf, kInf}},
      {{kNaN, 0.0}, {kNaN, 0.0}},
      {{kNaN, -0.0}, {kNaN, -0.0}},
      {{kNaN, 1.0}, {kNaN, kNaN}},
      {{0.0, 0.0}, {1.0, 0.0}},
      {{1.0, kInf}, {kNaN, kNaN}},
  };
  for (const Case& c : cases) {
    const Jet<1> e = Jet<1>{c.v, {cplx{1.0, 1.0}}}.exp();
    EXPECT_TRUE(same_bits(e.value, c.e)) << c.v << " -> " << e.value;
    // The derivative of exp is the value times the seed 1 + i. It must match nu::mul of the
    // expected value bit for bit, including when that value holds NaN.
    EXPECT_TRUE(same_bits(e.derivatives[0], nu::mul(c.e, {1.0, 1.0}))) << c.v;
  }
  // At width 0 the value must equal exp(x)cos(y) + i exp(x)sin(y), computed directly.
  EXPECT_TRUE(same_bits(Jet<0>{{0.5, -1.25}, {}}.exp().value,
                        {std::exp(0.5) * std::cos(-1.25), std::exp(0.5) * std::sin(-1.25)}));
}

TEST(Jet, SquareRootUsesThePrincipalBranch) {
  // -4 - 0i lies on the lower side of the negative real cut, so the principal root is -2i, not 2i.
  const Jet<1> s = Jet<1>{{-4.0, -0.0}, {cplx{1.0, 0.0}}}.sqrt();
  EXPECT_TRUE(same_bits(s.value, {0.0, -2.0}));
  // 1 / (2S) = 1 / (-4i) = 0.25i.
  EXPECT_TRUE(same_bits(s.derivatives[0], {0.0, 0.25}));
  // At zero the value is exact, but 1 / (2 * 0) in the derivative is not finite.
  const Jet<1> z = Jet<1>{{0.0, 0.0}, {cplx{1.0, 0.0}}}.sqrt();
  EXPECT_TRUE(same_bits(z.value, {0.0, 0.0}));
  EXPECT_FALSE(z.finite());
}

TEST(Jet, NormFiniteAndZeroTests) {
  // The norm takes the largest modulus over the value and the derivatives, skipping NaN entries.
  // Here the value is NaN, the moduli are 5, NaN and 10, so the norm is 10 (not sqrt(125)).
  Jet<3> j{{kNaN, 0.0}, {cplx{3.0, 4.0}, cplx{kNaN, kNaN}, cplx{-6.0, 8.0}}};
  EXPECT_EQ(j.norm(), 10.0);
  // When every entry has a NaN part, nothing is left to take a maximum of, and the norm is NaN.
  EXPECT_TRUE(std::isnan(Jet<3>{{kNaN, 0.0}, {cplx{kNaN, 1.0}, cplx{0.0, kNaN}, cplx{kNaN, kNaN}}}.norm()));
  // Squaring 3e300 would overflow, yet the modulus comes out as exactly 5e300.
  EXPECT_EQ((Jet<1>{{1.0, 0.0}, {cplx{3e300, 4e300}}}.norm()), 5e300);  // no overflow
  // The value -inf has modulus inf, which wins over the NaN derivative.
  EXPECT_EQ((Jet<1>{{-kInf, 0.0}, {cplx{kNaN, 0.0}}}.norm()), kInf);

  Jet<2> f{{1.0, 2.0}, {cplx{3.0, 4.0}, cplx{5.0, 6.0}}};
  EXPECT_TRUE(f.finite());
  // One infinite or NaN part in any derivative is enough to make finite() false.
  f.derivatives[1] = cplx{5.0, -kInf};
  EXPECT_FALSE(f.finite());
  f.derivatives[1] = cplx{kNaN, 0.0};
  EXPECT_FALSE(f.finite());
  // The derivatives are value-initialised to zero, so here only the infinite value makes the jet
  // non-finite.
  EXPECT_FALSE((Jet<2>{{kInf, 0.0}, {}}.finite()));

  // is_zero accepts negative zeros but is an exact test. A NaN part, or even the subnormal 1e-320,
  // makes it false.
  Jet<2> z{{-0.0, -0.0}, {cplx{-0.0, -0.0}, cplx{-0.0, -0.0}}};
  EXPECT_TRUE(z.is_zero());
  z.derivatives[0] = cplx{0.0, kNaN};
  EXPECT_FALSE(z.is_zero());
  EXPECT_FALSE((Jet<1>{{0.0, 0.0}, {cplx{1e-320, 0.0}}}.is_zero()));
}

TEST(Jet, Sums) {
  using J = Jet<2>;
  // Empty inputs give exact +0 for the value and for every derivative.
  const J zero = J::sum({});
  EXPECT_TRUE(same_bits(zero.value, {0.0, 0.0}));
  for (const cplx& d : zero.derivatives) EXPECT_TRUE(same_bits(d, {0.0, 0.0}));
  EXPECT_TRUE(same_bits(J::sum_squares({}).value, {0.0, 0.0}));

  // The first two entries are seeded in directions 0 and 1. The constant 5 has zero derivatives.
  const std::vector<J> a{J::variable({1.0, 0.0}, 0), J::variable({2.0, 1.0}, 1), J::constant({5.0, 0.0})};
  const std::vector<J> b{J::constant({3.0, 0.0}), J::constant({0.0, 1.0})};
  // Only two products: (1)(3) + (2 + i)(i) = 3 + (-1 + 2i).
  const J p = J::sum_products(a, b);
  EXPECT_TRUE(same_bits(p.value, {2.0, 2.0}));
  // d/da0 of the sum of products is the coefficient 3. d/da1 is the coefficient i.
  EXPECT_TRUE(same_bits(p.derivatives[0], {3.0, 0.0}));
  EXPECT_TRUE(same_bits(p.derivatives[1], {0.0, 1.0}));
  // Squares: 1 + (3 + 4i) + 25.
  const J s = J::sum_squares(a);
  EXPECT_TRUE(same_bits(s.value, {29.0, 4.0}));
  // The derivative of (2 + i)^2 in direction 1 is 2(2 + i) = 4 + 2i.
  EXPECT_TRUE(same_bits(s.derivatives[1], {4.0, 2.0}));
  const J t = J::sum(a);
  // 1 + (2 + i) + 5 = 8 + i, and the direction-0 derivative comes only from the first entry.
  EXPECT_TRUE(same_bits(t.value, {8.0, 1.0}));
  EXPECT_TRUE(same_bits(t.derivatives[0], {1.0, 0.0}));
}

}  // namespace
