// The Cartesian translation coefficient against the plan route, and its
// limits and errors.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "core/sw/cartesian.hpp"
#include "core/sw/plan/plan.hpp"
#include "test_support.hpp"

namespace {

using quorix_core::sw::Mode;
using quorix_core::sw::cartesian::cartesian_translation;
using quorix_core::sw::plan::TranslationPlan;
using quorix_test::error_text;
using cplx = std::complex<double>;
using Point = std::array<double, 3>;

// The plan route for one pair: T from the values, the four derivatives as
// pushforwards of unit tangents.
std::array<cplx, 5> plan_route(const Mode& dst, const Mode& src, const Point& d, bool helicity, bool singular,
                               cplx k) {
  // A plan between one destination and one source mode gives a one-entry table; every result is
  // dereferenced assuming success.
  const auto plan = *TranslationPlan::between(std::vector<Mode>{dst}, std::vector<Mode>{src}, helicity);
  std::array<cplx, 5> out;
  out[0] = (*plan.evaluate_table(*plan.values(d, singular, k)))[0];
  // Steps 0 to 2 push a unit displacement along x, y and z, and step 3 a unit wavenumber, so
  // out[1..4] are dT/dx, dT/dy, dT/dz and dT/dk.
  for (int j = 0; j < 4; ++j) {
    Point dr{};
    cplx dk{};
    if (j < 3) dr[j] = 1.0;
    else dk = 1.0;
    out[1 + j] = (*plan.pushforward(d, singular, dr, k, dk))[0];
  }
  return out;
}

TEST(SwCartesian, AgreesWithThePlanRoute) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> degree(1, 6), pol(0, 1);
  std::uniform_real_distribution<double> u(-1.5, 1.5);
  double worst = 0.0;
  for (int trial = 0; trial < 200; ++trial) {
    auto mode = [&] {
      const int l = degree(rng);
      return Mode{static_cast<std::uint32_t>(l), std::uniform_int_distribution<int>(-l, l)(rng),
                  static_cast<std::uint8_t>(pol(rng))};
    };
    const Mode dst = mode(), src = mode();
    const Point d{u(rng), u(rng), u(rng)};
    // The real part of k is at least 0.2, away from the zero wavenumber that the singular case
    // rejects.
    const cplx k{std::abs(u(rng)) + 0.2, 0.3 * u(rng)};
    // trial % 2 and (trial / 2) % 2 cycle through all four helicity and singular combinations.
    const bool helicity = trial % 2, singular = (trial / 2) % 2;
    const auto got = cartesian_translation(dst, src, d, helicity, singular, k);
    ASSERT_TRUE(got) << error_text(got);
    const auto want = plan_route(dst, src, d, helicity, singular, k);
    // The error is measured against the largest of the five entries, so small entries are not held
    // to their own relative precision.
    double scale = 0.0;
    for (const cplx& x : want) scale = std::max(scale, std::abs(x));
    for (int i = 0; i < 5; ++i) {
      const double err = std::abs((*got)[i] - want[i]);
      worst = std::max(worst, err / scale);
      EXPECT_LE(err, 1e-12 * scale) << "trial " << trial << " entry " << i;
    }
  }
  std::printf("worst relative difference, Cartesian against plan route: %.2e\n", worst);
}

TEST(SwCartesian, ZeroDisplacementAndDecoupledHelicities) {
  const Point zero{0.0, 0.0, 0.0};
  const cplx k{1.2, 0.4};
  for (bool helicity : {false, true}) {
    for (const Mode& m : {Mode{1, 0, 0}, Mode{3, -2, 1}, Mode{5, 5, 0}}) {
      const auto self = *cartesian_translation(m, m, zero, helicity, false, k);
      // Without displacement the regular coefficient of a mode with itself is 1, and its k
      // derivative is exactly zero.
      EXPECT_LE(std::abs(self[0] - 1.0), 1e-14);
      EXPECT_EQ(self[4], cplx{});
      for (const Mode& other : {Mode{m.l, m.m, static_cast<std::uint8_t>(1 - m.pol)}, Mode{m.l + 1, m.m, m.pol},
                                Mode{m.l, m.m == 0 ? 1 : 0, m.pol}}) {
        if (helicity && other.pol != m.pol) continue;
        EXPECT_LE(std::abs((*cartesian_translation(other, m, zero, helicity, false, k))[0]), 1e-15);
      }
      for (cplx kk : {k, cplx{}}) {
        // Without displacement the singular coefficients are all exactly zero, even at k = 0,
        // which otherwise fails.
        const auto singular = *cartesian_translation(m, m, zero, helicity, true, kk);
        for (const cplx& x : singular) EXPECT_EQ(x, cplx{});
      }
    }
  }
  const auto decoupled = *cartesian_translation({2, 1, 1}, {3, 0, 0}, {0.3, 0.2, -0.1}, true, true, k);
  for (const cplx& x : decoupled) EXPECT_EQ(x, cplx{});
}

TEST(SwCartesian, ErrorMessages) {
  const Mode good{2, 1, 0}, bad{2, 3, 0};
  const Point d{0.1, 0.2, 0.3};
  EXPECT_EQ(error_text(cartesian_translation(good, good, {INFINITY, 0.0, 0.0}, false, false, 1.0)),
            "wavenumber and displacement must be finite");
  EXPECT_EQ(error_text(cartesian_translation(good, good, d, false, false, {0.0, NAN})),
            "wavenumber and displacement must be finite");
  // The invalid mode is reported although the displacement is NaN, so modes are validated before
  // finiteness.
  EXPECT_EQ(error_text(cartesian_translation(bad, good, {NAN, 0.0, 0.0}, false, false, 1.0)), "invalid spherical mode");
  EXPECT_EQ(error_text(cartesian_translation(good, bad, d, false, false, 1.0)), "invalid spherical mode");
  // A singular coefficient with k = 0 at a nonzero displacement is an error.
  EXPECT_EQ(error_text(cartesian_translation(good, good, d, false, true, 0.0)),
            "outgoing spherical waves are singular at zero");
}

}  // namespace
