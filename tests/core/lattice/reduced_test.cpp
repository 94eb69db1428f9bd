// Reduced integrals: the gamma limit and its sheets, the record's
// evaluations against mpmath quadrature, the derivative rules and the caches.
#include <gtest/gtest.h>

#include <cmath>

#include "core/lattice/reduced.hpp"
#include "integrals/reference_data.hpp"
#include "test_support.hpp"

namespace {

using namespace quorix_core::lattice::reduced;
using quorix_core::numerics::jet::Jet;
using quorix_test::relative_error;
using quorix_test::same_bits;

constexpr double kPi = 3.141592653589793;

TEST(LatticeReduced, GammaLimitAgainstMpmath) {
  const auto rows = quorix_test::read_table("gamma_limit_reference.txt", "lattice");
  ASSERT_GT(rows.size(), 500u);
  double worst = 0.0;
  for (const auto& row : rows) {
    const auto n = static_cast<std::int32_t>(row[0]);
    const cplx z(row[1], row[2]);
    const cplx expected(row[3], row[4]);
    const cplx got = gamma_limit(n, false, z, 0.0);
    const double e = relative_error(got, expected);
    worst = std::fmax(worst, e);
    EXPECT_LT(e, 1e-12) << "n " << n << " z " << z;
    // the lower side: both zeros give the same bits
    if (z.imag() == 0.0) { EXPECT_TRUE(same_bits(got, gamma_limit(n, false, std::conj(z), 0.0))); }
  }
  std::printf("gamma_limit: worst relative error %.2e over %zu points\n", worst, rows.size());
}

TEST(LatticeReduced, OnSheetRules) {
  const cplx v(0.3, -0.7), z(1.1, 0.4);
  EXPECT_EQ(on_sheet(-3, false, z, v, 5.0), v);
  EXPECT_EQ(on_sheet(4, true, z, v, 3.0), v);
  EXPECT_EQ(on_sheet(0, true, z, v, 1.0), v - cplx(0.0, 6.283185307179586));
  const cplx below_axis(1.1, -0.4);
  EXPECT_EQ(on_sheet(-3, true, below_axis, v, 2.0), v);
  EXPECT_EQ(on_sheet(-3, true, z, v, 2.0), -v);
  // one turn: 2 Gamma(n/2) / (-z)^(n/2) subtracted first
  const cplx p = std::pow(-below_axis, -1.5);
  const cplx expected = v - 2.0 * std::tgamma(-1.5) / p;
  EXPECT_LT(std::abs(on_sheet(-3, true, below_axis, v, 1.0) - expected), 1e-14);
  // ln 257! from lgamma past the table, entry 256 at its end: both finite
  EXPECT_TRUE(std::isfinite(on_sheet(-514, true, cplx(0.5, 0.1), v, 1.0).real()));
  EXPECT_TRUE(std::isfinite(on_sheet(-512, true, cplx(0.5, 0.1), v, 1.0).real()));
}

// Follow circles around the origin with the turns counted from the
// accumulated argument: the continued G_n is continuous everywhere, and full
// turns show the monodromy.
TEST(LatticeReduced, ContinuationAroundTheOrigin) {
  for (std::int32_t n : {1, -1, -3, 0, -2, -6}) {
    const double radius = 1.5, step = 2e-4;
    const auto continued = [&](double phi) {
      const cplx z = std::polar(radius, phi);
      const double turns = std::round((phi - std::atan2(below(z).imag(), z.real())) / (2 * kPi));
      return gamma_limit(n, true, z, turns);
    };
    double worst = 0.0;
    cplx previous = continued(-0.5);
    for (double phi = -0.5 + step; phi < 4 * kPi + 0.5; phi += step) {
      const cplx now = continued(phi);
      worst = std::fmax(worst, std::abs(now - previous) / std::fmax(std::abs(now), 1e-3));
      previous = now;
    }
    EXPECT_LT(worst, 5e-3) << n;
    const double phi = 0.7;
    const cplx z = std::polar(radius, phi);
    const cplx once = continued(phi + 2 * kPi) - continued(phi);
    if (n % 2 == 0) {
      const int k = -n / 2;
      cplx expected = cplx(0.0, -2 * kPi) * std::pow(z, k) / std::tgamma(k + 1.0);
      EXPECT_LT(std::abs(once - expected), 1e-12 * std::fmax(1.0, std::abs(expected))) << n;
    } else {
      // an odd order changes by 2 Gamma(n/2) / (-z)^(n/2) per turn (the
      // lower-side value, negated above the axis) and comes back after two
      const cplx expected = 2.0 * std::tgamma(n / 2.0) / std::pow(-z, n / 2.0);
      EXPECT_LT(std::abs(once - expected), 1e-12 * std::abs(expected)) << n;
      EXPECT_LT(std::abs(continued(phi + 4 * kPi) - continued(phi)), 1e-12 * std::abs(continued(phi))) << n;
    }
  }
}

TEST(LatticeReduced, ValuesAgainstQuadrature) {
  const auto rows = quorix_test::read_table("reduced_reference.txt", "lattice");
  ASSERT_GT(rows.size(), 100u);
  double worst[3] = {0, 0, 0};  // |b| <= 0.01, <= 1, > 1
  for (const auto& row : rows) {
    const auto n = static_cast<std::int32_t>(row[0]);
    const cplx a(row[1], row[2]), b(row[3], row[4]), expected(row[5], row[6]);
    const double beta = std::abs(b);
    // the even-order table alone serves odd orders near the top only; deeper
    // ones are left to single integrals (SinglesAgreeWithTheTable)
    if (n % 2 != 0 && beta > 1.0 && n < -10) continue;
    Reduced<0> record(Jet<0>::constant(a), Jet<0>::constant(b), Sheet::lower());
    const Bounded v = record.value(n);
    const double e = relative_error(v.value, expected);
    double& w = worst[beta <= 0.01 ? 0 : beta <= 1.0 ? 1 : 2];
    w = std::fmax(w, e);
    EXPECT_LT(e, 1e-11) << "n " << n << " a " << a << " b " << b << " got " << v.value << " want " << expected;
  }
  std::printf("reduced integrals: worst relative error %.2e (|b| <= 0.01), %.2e (|b| <= 1), %.2e (|b| > 1)\n",
              worst[0], worst[1], worst[2]);
}

TEST(LatticeReduced, DerivativeRules) {
  const double h = 1e-6;
  for (const cplx b : {cplx(0.003, 0.001), cplx(0.3, -0.4), cplx(1.5, 1.2)}) {
    for (std::int32_t n : {2, 0, -4, 1, -1, -5}) {
      const cplx a(1.2, 0.5);
      Reduced<1> along_a(Jet<1>::variable(a, 0), Jet<1>::constant(b), Sheet::lower());
      Reduced<1> along_b(Jet<1>::constant(a), Jet<1>::variable(b, 0), Sheet::lower());
      const Got<1> got = along_a.get(n);
      const Got<1> got_b = along_b.get(n);
      const auto at = [&](cplx aa, cplx bb) {
        Reduced<0> r(Jet<0>::constant(aa), Jet<0>::constant(bb), Sheet::lower());
        return r.value(n).value;
      };
      EXPECT_EQ(got.jet.value, at(a, b));
      const cplx da = (at(a + h, b) - at(a - h, b)) / (2 * h);
      const cplx db = (at(a, b + h) - at(a, b - h)) / (2 * h);
      EXPECT_LT(std::abs(got.jet.derivatives[0] - da), 1e-7 * std::fmax(1.0, std::abs(da))) << n << b;
      EXPECT_LT(std::abs(got_b.jet.derivatives[0] - db), 1e-7 * std::fmax(1.0, std::abs(db))) << n << b;
      if (n % 2 != 0) {
        EXPECT_EQ(got.scale, 0.0);
        EXPECT_EQ(got.scales[0], 0.0);
      }
    }
  }
}

TEST(LatticeReduced, SinglesAgreeWithTheTable) {
  const auto rows = quorix_test::read_table("reduced_reference.txt", "lattice");
  int switched = 0;
  double worst = 0.0;
  for (const cplx b : {std::polar(2.0, 0.4), std::polar(5.0, -2.5)}) {
    for (const cplx a : {cplx(1.2, 0.5), cplx(0.3, -0.8), cplx(2.5, 0.0)}) {
      Reduced<0> record(Jet<0>::constant(a), Jet<0>::constant(b), Sheet::lower());
      for (std::int32_t n = 1; n >= -21; n -= 2) {
        record.weigh(n, 1.0);
        (void)record.value(n);
      }
      if (!record.prefers_single()) continue;
      ++switched;
      EXPECT_FALSE(record.prefers_single());
      for (const auto& row : rows) {
        if (cplx(row[1], row[2]) != a || std::abs(cplx(row[3], row[4]) - b) > 1e-15) continue;
        const auto n = static_cast<std::int32_t>(row[0]);
        if (n % 2 == 0) continue;
        const double e = relative_error(record.value(n).value, cplx(row[5], row[6]));
        worst = std::fmax(worst, e);
        EXPECT_LT(e, 1e-11) << n << a << b;
      }
    }
  }
  std::printf("single Kambe integrals preferred in %d of 6 records; worst relative error %.2e\n", switched, worst);
  EXPECT_GT(switched, 0);
}

// The plane lists of b = 0 (one ladder per record or plane cache) against the
// mpmath gamma limits, each parity walked downward through every order.
TEST(LatticeReduced, PlaneLadderAgainstMpmath) {
  const auto rows = quorix_test::read_table("gamma_limit_reference.txt", "lattice");
  double worst = 0.0;
  std::size_t checked = 0;
  for (std::size_t first = 0; first < rows.size();) {
    const cplx z(rows[first][1], rows[first][2]);
    std::size_t end = first;
    while (end < rows.size() && same_bits(cplx(rows[end][1], rows[end][2]), z)) ++end;
    for (int parity : {0, 1}) {
      Reduced<0> record(Jet<0>::constant(z), Jet<0>{}, Sheet::plain());
      PlaneCache cache;
      for (std::size_t i = first; i < end; ++i) {
        const auto n = static_cast<std::int32_t>(rows[i][0]);
        if ((n & 1) != parity) continue;
        const cplx expected(rows[i][3], rows[i][4]);
        const cplx got = record.value(n).value;
        const double e = relative_error(got, expected);
        worst = std::fmax(worst, e);
        ++checked;
        EXPECT_LT(e, 1e-12) << "n " << n << " z " << z;
        EXPECT_TRUE(same_bits(record.get_plane_cached(n, cache).value, got)) << "n " << n << " z " << z;
      }
    }
    first = end;
  }
  EXPECT_EQ(checked, rows.size());
  std::printf("plane ladder: worst relative error %.2e over %zu points\n", worst, checked);
}

TEST(LatticeReduced, CachesAndZeroB) {
  const cplx a(0.8, -0.3);
  Reduced<1> plane(Jet<1>::variable(a, 0), Jet<1>{}, Sheet::lower());
  PlaneCache cache;
  const Jet<1> g = plane.get_plane_cached(1, cache);
  ASSERT_EQ(cache.values.size(), 2u);  // orders 3 and 1
  EXPECT_LT(relative_error(g.value, gamma_limit(1, true, a, 0.0)), 1e-14);
  EXPECT_LT(relative_error(g.derivatives[0], gamma_limit(3, true, a, 0.0)), 1e-14);
  // values of b = 0 are gamma limits with scale 0, cached or not
  const Got<1> direct = plane.get(1);
  EXPECT_TRUE(same_bits(direct.jet.value, g.value));
  EXPECT_TRUE(same_bits(direct.jet.derivatives[0], g.derivatives[0]));
  EXPECT_EQ(direct.scale, 0.0);
  // a shared plane cache extended order by order gives the bits of one walk
  Reduced<0> value_only(Jet<0>::constant(a), Jet<0>{}, Sheet::lower());
  PlaneCache one;
  for (std::int32_t n : {1, -1, -5}) (void)value_only.get_plane_cached(n, one);
  ASSERT_EQ(one.values.size(), 5u);
  Reduced<0> fresh(Jet<0>::constant(a), Jet<0>{}, Sheet::lower());
  EXPECT_TRUE(same_bits(fresh.value(-5).value, one.values[4]));
  // an order above the list's top or of the other parity: a plain gamma limit
  EXPECT_TRUE(same_bits(value_only.get_plane_cached(5, one).value, gamma_limit(5, true, a, 0.0)));
  EXPECT_TRUE(same_bits(value_only.get_plane_cached(-2, one).value, gamma_limit(-2, true, a, 0.0)));
  EXPECT_EQ(one.values.size(), 5u);
  // N = 0: get and value agree
  Reduced<0> r(Jet<0>::constant(a), Jet<0>::constant(cplx(0.5, 0.1)), Sheet::lower());
  const Got<0> got = r.get(-2);
  const Bounded v = r.value(-2);
  EXPECT_TRUE(same_bits(got.jet.value, v.value));
  EXPECT_EQ(got.scale, v.scale);
  EXPECT_GT(v.scale, 0.0);  // an even order of the Kambe path carries its bound
}

TEST(LatticeReduced, PolarSqrt) {
  EXPECT_TRUE(same_bits(polar_sqrt({4.0, -0.0}), {2.0, -0.0}));
  EXPECT_TRUE(same_bits(polar_sqrt({-4.0, -0.0}), {0.0, -2.0}));
  EXPECT_TRUE(same_bits(polar_sqrt({-4.0, 0.0}), {0.0, 2.0}));
  EXPECT_TRUE(same_bits(polar_sqrt({0.0, -8.0}), {2.0, -2.0}));
  EXPECT_LT(std::abs(polar_sqrt({3.0, 4.0}) - cplx(2.0, 1.0)), 1e-15);
}

}  // namespace
