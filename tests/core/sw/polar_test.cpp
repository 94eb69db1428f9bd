// Spherical translation coefficients in polar form: three routes agree
// (polar, plan, Cartesian), complex arguments, axis and branch rules, and the
// broadcast arrays with their residual.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "core/sw/cartesian.hpp"
#include "core/sw/plan/plan.hpp"
#include "core/sw/polar/array.hpp"
#include "core/sw/range_checks.hpp"
#include "core/threads/threads.hpp"
#include "test_support.hpp"

namespace {

namespace qs = quorix_core::sw::polar;
using quorix_core::sw::Mode;
using quorix_core::sw::cartesian::cartesian_translation;
using quorix_core::sw::plan::TranslationPlan;
using quorix_test::error_text;
using quorix_test::same_bits;
using cplx = std::complex<double>;
using Point = std::array<double, 3>;

// Sets the global thread count for the object's lifetime and restores the default in the
// destructor, so a failed assertion cannot leak the count into later tests.
struct ThreadBudget {
  explicit ThreadBudget(std::uint64_t n) { quorix_core::threads::set_num_threads(n); }
  ~ThreadBudget() { quorix_core::threads::set_num_threads(std::nullopt); }
};

// Degree 1 to 5, order within [-l, l] and polarisation 0 or 1, so every draw is a valid mode.
Mode random_mode(std::mt19937& rng) {
  const int l = std::uniform_int_distribution<int>(1, 5)(rng);
  return Mode{static_cast<std::uint32_t>(l), std::uniform_int_distribution<int>(-l, l)(rng),
              static_cast<std::uint8_t>(std::uniform_int_distribution<int>(0, 1)(rng))};
}

TEST(SwPolar, ThreeRoutesAgree) {
  std::mt19937 rng(21);
  std::uniform_real_distribution<double> u(-1.5, 1.5);
  double worst = 0.0, worst_derivative = 0.0;
  // helicity alternates every trial and singular every two trials, so each of the four
  // combinations appears in 40 of the 160 trials.
  for (int trial = 0; trial < 160; ++trial) {
    const Mode dst = random_mode(rng), src = random_mode(rng);
    const Point d{u(rng), u(rng), u(rng)};
    // The real part of k is at least 0.3 and the imaginary part lies within ±0.3.
    const cplx k{std::abs(u(rng)) + 0.3, 0.2 * u(rng)};
    const bool helicity = trial % 2, singular = (trial / 2) % 2;
    const double r = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    const double theta = std::acos(d[2] / r), phi = std::atan2(d[1], d[0]);
    // The polar route takes the arguments (k r, theta, phi) directly, while the Cartesian and plan
    // routes take d and k.
    const auto t = *qs::PolarTranslation::prepare(dst, src, helicity, singular);
    const qs::PolarArgument a{k * r, theta, phi};
    const cplx polar = *t.value(a);
    // The Cartesian result holds the value at 0, the gradient with respect to d at 1 to 3 and d/dk
    // at 4, as the chain rule below uses them.
    const auto cart = *cartesian_translation(dst, src, d, helicity, singular, k);
    const auto plan = *TranslationPlan::between(std::vector<Mode>{dst}, std::vector<Mode>{src}, helicity);
    // A one-pair plan gives a single pair value.
    const cplx via_plan = (*plan.evaluate_table(*plan.values(d, singular, k)))[0];
    // The 1e-300 floor prevents a division by zero when the modes do not couple and the value is
    // zero.
    const double scale = std::max(std::abs(cart[0]), 1e-300);
    worst = std::max({worst, std::abs(polar - cart[0]) / scale, std::abs(via_plan - cart[0]) / scale});
    EXPECT_LE(std::abs(polar - cart[0]), 1e-12 * scale) << trial;
    EXPECT_LE(std::abs(via_plan - cart[0]), 1e-12 * scale) << trial;
    // polar cotangents: conj of the Cartesian derivatives chained through (k r, theta, phi)
    const Point et{std::cos(theta) * std::cos(phi), std::cos(theta) * std::sin(phi), -std::sin(theta)};
    const Point ep{-std::sin(phi), std::cos(phi), 0.0};
    cplx dtheta{}, dphi{};
    for (int j = 0; j < 3; ++j) {
      dtheta += r * et[j] * cart[1 + j];
      dphi += r * std::sin(theta) * ep[j] * cart[1 + j];
    }
    const std::array<cplx, 3> want{cart[4] / r, dtheta, dphi};
    const cplx c{0.3, -0.8};
    const auto got = *t.pullback(a, c);
    double dscale = 0.0;
    for (const cplx& w : want) dscale = std::max(dscale, std::abs(w));
    // When all three derivatives vanish, the pullback must be exactly the zero argument and not
    // merely small.
    if (dscale == 0.0) {  // modes that do not couple
      EXPECT_EQ(got, (qs::PolarArgument{})) << trial;
      continue;
    }
    for (int j = 0; j < 3; ++j) {
      // The error is measured relative to |c| times the largest derivative, so a small derivative
      // component is not held to relative accuracy on its own.
      const double err = std::abs(got[j] - std::conj(want[j]) * c) / (std::abs(c) * dscale);
      worst_derivative = std::max(worst_derivative, err);
      EXPECT_LE(err, 1e-11) << trial << " argument " << j;
    }
  }
  std::printf("worst relative difference of values %.2e, of cotangents %.2e\n", worst, worst_derivative);
}

// T is analytic in each argument: central differences along real steps give
// dT/da, and the cotangent is conj(dT/da) c; the pushforward is dT/da t.
TEST(SwPolar, ComplexArgumentsAgainstCentralDifferences) {
  // Three mode pairs, one of them under helicity, are each evaluated at three arguments with
  // complex k r, theta and phi.
  const std::vector<std::tuple<Mode, Mode, bool>> pairs{{{3, 1, 0}, {2, -1, 0}, false},
                                                        {{2, -2, 1}, {4, 1, 0}, false},
                                                        {{1, 0, 1}, {3, 3, 1}, true}};
  const std::vector<qs::PolarArgument> args{{cplx{2.3, 0.4}, cplx{0.7, 0.3}, cplx{-1.1, 0.2}},
                                            {cplx{0.9, -0.2}, cplx{2.5, -0.4}, cplx{0.3, -0.1}},
                                            {cplx{0.3, 0.1}, cplx{1.2, 0.05}, cplx{2.0, 0.0}}};
  const double h = 1e-6;
  for (bool singular : {false, true}) {
    for (const auto& [dst, src, helicity] : pairs) {
      const auto t = *qs::PolarTranslation::prepare(dst, src, helicity, singular);
      for (const auto& a : args) {
        const cplx c{0.6, 0.7};
        const auto g = *t.pullback(a, c);
        const qs::PolarArgument tangent{cplx{0.2, -0.5}, cplx{-0.3, 0.1}, cplx{0.4, 0.4}};
        cplx want_tangent{};
        for (int j = 0; j < 3; ++j) {
          qs::PolarArgument up = a, down = a;
          // Real steps are enough, because T is analytic and a real central difference already
          // gives the complex derivative.
          up[j] += h;
          down[j] -= h;
          const cplx d = (*t.value(up) - *t.value(down)) / (2 * h);
          EXPECT_LE(std::abs(g[j] - std::conj(d) * c), 1e-7 * (1.0 + std::abs(d))) << j;
          want_tangent += d * tangent[j];
        }
        // The pushforward must equal the same derivatives contracted with the tangent.
        EXPECT_LE(std::abs(*t.pushforward(a, tangent) - want_tangent), 1e-7 * (1.0 + std::abs(want_tangent)));
      }
    }
  }
}

TEST(SwPolar, AxisBranchAndSwitchRules) {
  // q is the source order minus the destination order: -1 - 1 = -2 here, and 1 - 1 = 0 for the
  // axial pair.
  const auto coupled = *qs::PolarTranslation::prepare({3, 1, 0}, {2, -1, 0}, false, false);  // q = -2
  const auto axial = *qs::PolarTranslation::prepare({3, 1, 0}, {2, 1, 0}, false, true);      // q = 0
  for (double theta : {0.0, 3.141592653589793, -3.141592653589793}) {
    // On the axis (theta 0 or ±pi), a nonzero q gives an exact zero, while q = 0 stays finite and
    // nonzero.
    EXPECT_EQ(*coupled.value({cplx{1.3, 0.1}, theta, 0.4}), cplx{});
    const cplx v = *axial.value({cplx{1.3, 0.1}, theta, 0.4});
    EXPECT_TRUE(std::isfinite(v.real()) && std::abs(v) > 0.0);
  }
  // a real theta in (pi, 2 pi) uses |sin theta|: the same as 2 pi - theta
  for (double theta : {3.5, 4.4, 6.0}) {
    // For theta = 3.5 the comparison point is 2 pi - 3.5, about 2.78.
    const cplx a = *coupled.value({1.7, theta, 0.3}), b = *coupled.value({1.7, 2 * M_PI - theta, 0.3});
    EXPECT_LE(std::abs(a - b), 1e-14 * std::abs(b)) << theta;
  }
  // regular cotangents just below and at |k r| = 0.5 (series and Bessel derivatives)
  const auto regular = *qs::PolarTranslation::prepare({4, 1, 1}, {3, 0, 1}, false, false);
  for (double phase : {0.0, 1.0, 2.5}) {
    // The factor 1 - 1e-15 puts |k r| just below the switch, so the two derivative routes meet
    // there to 1e-12.
    const auto below = *regular.pullback({std::polar(0.5 * (1 - 1e-15), phase), 0.8, 0.2}, 1.0);
    const auto at = *regular.pullback({std::polar(0.5, phase), 0.8, 0.2}, 1.0);
    for (int j = 0; j < 3; ++j) EXPECT_LE(std::abs(below[j] - at[j]), 1e-12 * std::abs(at[j])) << j;
  }
  const std::string singular_zero = "outgoing spherical waves are singular at zero";
  EXPECT_EQ(error_text(axial.value({0.0, 0.5, 0.0})), singular_zero);
  // A tiny nonzero k r of 1e-200 is also rejected as singular, and so is a tiny complex one in the
  // pullback.
  EXPECT_EQ(error_text(axial.value({1e-200, 0.5, 0.0})), singular_zero);
  EXPECT_EQ(error_text(axial.pullback({cplx{1e-200, 1e-200}, 0.5, 0.0}, 1.0)), singular_zero);
}

// The plain sum screens a term with surely_normal before the exact range
// tests: the screen may pass only values that are not below the normal range,
// NaN parts included, and must pass the ordinary ones (a part from twice the
// smallest normal double on).
TEST(SwPolar, RangeScreenAdmitsNoLoss) {
  namespace range = quorix_core::sw::range;
  // tiny is the smallest normal double, below is the largest subnormal, and sub is a deeper
  // subnormal.
  const double tiny = std::numeric_limits<double>::min(), inf = INFINITY;
  const double below = std::nextafter(tiny, 0.0), sub = tiny / 1024;
  // All 169 combinations of these parts are checked, including signed zeros, infinities and NaN.
  const std::vector<double> parts{0.0, -0.0, sub, -below, below, tiny, -tiny, 1e-300, 1.0, -3e200, inf, -inf, NAN};
  for (double re : parts) {
    for (double im : parts) {
      const cplx z{re, im};
      // The screen is sound: a value it admits must never count as below the normal range.
      if (range::surely_normal(z)) {
        EXPECT_FALSE(range::below_normal(z)) << re << " " << im;
      }
      // The screen is complete for ordinary values: finite parts whose larger magnitude is at
      // least 2 * tiny must pass.
      const bool ordinary = std::isfinite(re) && std::isfinite(im) && std::fmax(std::fabs(re), std::fabs(im)) >= 2 * tiny;
      if (ordinary) {
        EXPECT_TRUE(range::surely_normal(z)) << re << " " << im;
      }
    }
  }
  // a coefficient out of range sends every argument to the recorded sum
  EXPECT_TRUE(qs::PolarTranslation::prepare({5, 2, 0}, {4, -3, 0}, false, true)->coefficients_in_range);
  // The 45/-45 pair leaves the range here as well, as it does in the plan's reduced terms.
  EXPECT_FALSE(qs::PolarTranslation::prepare({45, -45, 0}, {45, 45, 0}, false, true)->coefficients_in_range);
}

TEST(SwPolar, UncoupledPairsAndErrors) {
  // Under helicity, polarisations 1 and 0 do not couple. The empty degree range is recorded as
  // lowest INT32_MAX and highest 0.
  const auto none = *qs::PolarTranslation::prepare({2, 1, 1}, {3, 0, 0}, true, true);
  EXPECT_TRUE(none.terms.empty());
  EXPECT_EQ(none.lowest_degree, 2147483647);
  EXPECT_EQ(none.highest_degree, 0);
  // With no terms, a zero argument gives zero without the singular-at-zero error, even for the
  // outgoing kind.
  EXPECT_EQ(*none.value({0.0, 0.0, 0.0}), cplx{});
  EXPECT_EQ(*none.pullback({1.0, 0.0, 0.0}, 1.0), (qs::PolarArgument{}));
  const std::string arguments = "translation arguments must be finite";
  // Non-finite arguments are still rejected for an uncoupled pair.
  EXPECT_EQ(error_text(none.value({NAN, 0.0, 0.0})), arguments);
  EXPECT_EQ(error_text(none.pullback({1.0, INFINITY, 0.0}, 1.0)), arguments);
  EXPECT_EQ(error_text(none.pullback({1.0, 0.0, 0.0}, {NAN, 0.0})), "translation cotangent must be finite");
  // a zero cotangent still validates the arguments
  const auto t = *qs::PolarTranslation::prepare({2, 1, 1}, {3, 0, 1}, false, true);
  // A zero cotangent does not short-circuit: non-finite arguments and the outgoing zero are still
  // reported before the zero result.
  EXPECT_EQ(error_text(t.pullback({1.0, 0.0, NAN}, 0.0)), arguments);
  EXPECT_EQ(error_text(t.pullback({0.0, 0.3, 0.0}, 0.0)), "outgoing spherical waves are singular at zero");
  EXPECT_EQ(*t.pullback({1.0, 0.3, 0.0}, 0.0), (qs::PolarArgument{}));
  // Order 3 exceeds degree 2, so preparation fails.
  EXPECT_EQ(error_text(qs::PolarTranslation::prepare({2, 3, 1}, {0, 0, 1}, false, true)), "invalid spherical mode");
  // e^(i q phi) overflows for a large negative imaginary azimuth (q = -1)
  const qs::PolarArgument overflow{1.0, 0.3, cplx{0.0, 1000.0}};
  EXPECT_EQ(error_text(t.value(overflow)), "non-finite translation or derivative");
  EXPECT_EQ(error_text(t.pullback(overflow, 1.0)), "non-finite translation or derivative");
  EXPECT_EQ(error_text(t.pushforward(overflow, {1.0, 0.0, 0.0})), "non-finite translation or derivative");
}

TEST(SwPolar, ArraysPrepareEachPairOnce) {
  const qs::ModePair pair{{3, -1, 1}, {2, 2, 1}};
  // There are 10000 copies of one pair with arguments that vary per element; r.translations
  // holding a single entry shows that the pair was prepared only once.
  std::vector<qs::ModePair> pairs(10000, pair);
  qs::PolarArguments args;
  for (int i = 0; i < 10000; ++i) {
    args[0].push_back({0.5 + 0.001 * i, 0.05});
    args[1].push_back({0.1 + 0.0002 * i, 0.0});
    args[2].push_back({-1.0 + 0.0003 * i, 0.01});
  }
  std::vector<std::vector<cplx>> runs;
  for (std::uint64_t threads : {1u, 8u}) {
    ThreadBudget budget(threads);
    auto [values, r] = *qs::polar_translation_array(pairs, args, true, true);
    EXPECT_EQ(r.translations.size(), 1u);
    runs.push_back(values);
  }
  // Each element must be bit-identical between one and eight threads.
  for (std::size_t i = 0; i < runs[0].size(); ++i) ASSERT_TRUE(same_bits(runs[0][i], runs[1][i])) << i;
  const auto one = *qs::PolarTranslation::prepare(pair.first, pair.second, true, true);
  // An array element must equal the single prepared translation evaluated at that element's
  // arguments.
  EXPECT_TRUE(same_bits(runs[0][1234], *one.value({args[0][1234], args[1][1234], args[2][1234]})));
  // many distinct pairs (prepared on the pool above 64): the same translations for any thread count
  const auto modes = *quorix_core::sw::modes(3);
  std::vector<qs::ModePair> grid;
  for (const Mode& a : modes)
    for (const Mode& b : modes) grid.push_back({a, b});
  std::vector<qs::PolarTranslationResidual> prepared;
  for (std::uint64_t threads : {1u, 8u}) {
    ThreadBudget budget(threads);
    // Each argument is a one-element array and is broadcast to every pair.
    prepared.push_back(*qs::PolarTranslationResidual::make(grid, {{{1.0}, {0.5}, {0.0}}}, true, false));
  }
  ASSERT_EQ(prepared[0].translations.size(), grid.size());
  for (std::size_t i = 0; i < grid.size(); ++i) {
    const auto& a = prepared[0].translations[i];
    const auto& b = prepared[1].translations[i];
    ASSERT_EQ(a.terms.size(), b.terms.size());
    // The stored q is the source order minus the destination order.
    EXPECT_EQ(a.q, grid[i].second.m - grid[i].first.m);
    for (std::size_t j = 0; j < a.terms.size(); ++j) EXPECT_TRUE(same_bits(a.terms[j].coefficient, b.terms[j].coefficient));
  }
  // distinct pairs in order of first appearance
  const auto r = qs::PolarTranslationResidual::make({pair, {{1, 0, 0}, {1, 0, 0}}, pair}, {{{1.0}, {0.5}, {0.0}}}, false, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->pair_indices, (std::vector<std::uint64_t>{0, 1, 0}));
  EXPECT_EQ(r->n, 3u);
}

TEST(SwPolar, ResidualDerivativesAndThreads) {
  const std::uint64_t n = 5000;
  std::vector<qs::ModePair> pairs;
  qs::PolarArguments args;
  // A single k r is broadcast, so its cotangent is a sum over all 5000 elements and has length 1,
  // while theta and phi are full-length.
  args[0].push_back({1.7, 0.2});  // one k r for every element: its cotangent is a sum
  for (std::uint64_t i = 0; i < n; ++i) {
    // The pairs cycle through destination degrees 1 to 3 with alternating polarisation, and
    // through source degrees 1 to 4 with order 0 or 1.
    pairs.push_back({{static_cast<std::uint32_t>(1 + i % 3), 0, static_cast<std::uint8_t>(i % 2)},
                     {static_cast<std::uint32_t>(1 + i % 4), static_cast<std::int32_t>(i % 2), 1}});
    args[1].push_back({0.3 + 0.0005 * i, 0.0});
    args[2].push_back({0.001 * i, 0.0});
  }
  std::vector<cplx> w(n);
  for (std::uint64_t i = 0; i < n; ++i) w[i] = {std::cos(0.01 * i), 0.3};
  std::vector<qs::PolarArguments> g;
  std::vector<std::vector<cplx>> tangents;
  for (std::uint64_t threads : {1u, 8u}) {
    ThreadBudget budget(threads);
    auto [values, r] = *qs::polar_translation_array(pairs, args, false, false);
    g.push_back(*r.pullback(w));
    // All three tangents have length 1 and are broadcast to every element.
    const qs::PolarArguments t{std::vector<cplx>{cplx{0.4, 0.1}}, std::vector<cplx>{-0.2}, std::vector<cplx>{0.3}};
    tangents.push_back(*r.pushforward(t));
  }
  ASSERT_EQ(g[0][0].size(), 1u);
  // The summed k r cotangent must also be bit-identical between thread counts, so the reduction
  // order does not depend on the thread count.
  EXPECT_TRUE(same_bits(g[0][0][0], g[1][0][0]));
  ASSERT_EQ(g[0][1].size(), n);
  for (std::uint64_t i = 0; i < n; ++i) {
    ASSERT_TRUE(same_bits(g[0][1][i], g[1][1][i]));
    ASSERT_TRUE(same_bits(tangents[0][i], tangents[1][i]));
  }
  // dot-product test of the residual pair
  const auto [values, r] = *qs::polar_translation_array(pairs, args, false, false);
  cplx lhs{};
  for (std::uint64_t i = 0; i < n; ++i) lhs += std::conj(w[i]) * tangents[0][i];
  // Each broadcast tangent pairs with every element's cotangent: the right side adds conj(g_kr) *
  // 0.4+0.1i to the per-element theta and phi terms.
  cplx rhs = std::conj(g[0][0][0]) * cplx{0.4, 0.1};
  for (std::uint64_t i = 0; i < n; ++i) rhs += std::conj(g[0][1][i]) * -0.2 + std::conj(g[0][2][i]) * 0.3;
  EXPECT_LE(std::abs(lhs - rhs), 1e-11 * std::abs(lhs));

  // A cotangent that is one element short is rejected.
  EXPECT_EQ(error_text(r.pullback(std::vector<cplx>(n - 1))), "translation cotangent must be finite and match output");
  // A theta tangent of length 2 matches neither 1 nor 5000.
  EXPECT_EQ(error_text(r.pushforward({{{0.4}, {0.0, 1.0}, {0.0}}})), "translation tangents must be finite and match output");
  EXPECT_EQ(error_text(r.pushforward({{{NAN}, {0.0}, {0.0}}})), "translation tangents must be finite and match output");
}

TEST(SwPolar, ArrayShapesAndRebuiltResiduals) {
  const qs::ModePair pair{{2, 1, 0}, {1, 0, 0}};
  // Four k r values against three pairs are neither scalar nor of equal length.
  EXPECT_EQ(error_text(qs::PolarTranslationResidual::make({pair, pair, pair}, {{{1.0, 2.0, 3.0, 4.0}, {0.5}, {0.0}}},
                                                          false, false)),
            "translation arrays must have equal lengths or scalar inputs");
  EXPECT_EQ(error_text(qs::PolarTranslationResidual::make({pair, {{2, 3, 0}, {1, 0, 0}}}, {{{1.0}, {0.5}, {0.0}}},
                                                          false, false)),
            "invalid spherical mode");
  // Three pairs with scalar arguments give three values.
  const auto [values, r] = *qs::polar_translation_array({pair, pair, pair}, {{{1.0}, {0.5}, {0.0}}}, false, false);
  EXPECT_EQ(values.size(), 3u);
  // empty argument list
  const auto [none, empty] = *qs::polar_translation_array({pair}, {{{}, {0.5}, {0.0}}}, false, false);
  EXPECT_TRUE(none.empty());
  const auto g = *empty.pullback({});
  EXPECT_TRUE(g[0].empty());
  EXPECT_EQ(g[1], std::vector<cplx>{cplx{}});
  // rebuilt without evaluation, with a non-finite argument
  const auto rebuilt = *qs::PolarTranslationResidual::make({pair}, {{{1.0, NAN}, {0.5}, {0.0}}}, false, false);
  EXPECT_EQ(error_text(rebuilt.pushforward({{{1.0}, {0.0}, {0.0}}})), "translation arguments must be finite");
  EXPECT_EQ(error_text(rebuilt.pullback({0.0, 0.0})), "translation arguments must be finite");
}

}  // namespace
