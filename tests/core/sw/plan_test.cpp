// Translation plans: construction, harmonic values against SciPy/mpmath,
// radial routes, zero displacements, tangents, cotangents and matrix
// application.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <tuple>
#include <vector>

#include "core/special/bessel/radial.hpp"
#include "core/sw/plan/plan.hpp"
#include "core/threads/threads.hpp"
#include "test_support.hpp"

namespace {

using quorix_core::sw::Mode;
using quorix_core::sw::plan::TranslationPlan;
using quorix_test::error_text;
using cplx = std::complex<double>;
using Point = std::array<double, 3>;
namespace qp = quorix_core::sw::plan;

// Sets the global thread count for as long as the object lives, and the destructor hands
// std::nullopt back so later tests run with the default count even when an assertion inside the
// scope fails.
struct ThreadBudget {
  explicit ThreadBudget(std::uint64_t n) { quorix_core::threads::set_num_threads(n); }
  ~ThreadBudget() { quorix_core::threads::set_num_threads(std::nullopt); }
};

// modes returns a checked result that is dereferenced unconditionally, so the degree passed here
// must be one that modes accepts.
std::vector<Mode> up_to(std::uint32_t lmax) { return *quorix_core::sw::modes(lmax); }

// A plan whose harmonics reach exactly degree pmax (pmax >= 2).
TranslationPlan plan_of_degree(int pmax) {
  // The plan's harmonics reach the sum of the destination and source degrees, so splitting pmax
  // into pmax / 2 and the remainder reaches it exactly: pmax = 7 gives degrees 3 and 4, and pmax =
  // 9 gives 4 and 5.
  const auto a = static_cast<std::uint32_t>(pmax / 2);
  return *TranslationPlan::between(std::vector<Mode>{{a, 0, 0}},
                                   std::vector<Mode>{{static_cast<std::uint32_t>(pmax) - a, 0, 0}}, false);
}

// Flattens degree p and order q (with |q| <= p) into the harmonic index, filling [p^2, (p+1)^2)
// for each degree: (2, -1) gives 5, (2, 0) gives 6, and degree 2 ends at 8, so there are 9
// harmonics.
std::size_t index(int p, int q) { return static_cast<std::size_t>(p * (p + 1) + q); }

// Returns only the value from the Bessel layer's radial result and ignores its derivatives; it
// dereferences that result, so it expects p and z to be accepted.
cplx special_radial(int p, bool singular, cplx z) {
  return quorix_core::special::bessel::spherical_radial(static_cast<std::uint32_t>(p), singular, z)->value;
}

// ---------------------------------------------------------------- construction

TEST(SwPlan, EmptyListsGiveNoTerms) {
  // Each iteration leaves one list empty. The plan then has no pairs: the offsets hold a single 0
  // boundary, while max_degree 2 and the (2+1)^2 = 9 harmonics still come from the non-empty list.
  const auto modes = up_to(2);
  for (const auto& [dst, src] : {std::pair{std::vector<Mode>{}, modes}, std::pair{modes, std::vector<Mode>{}}}) {
    const auto plan = TranslationPlan::between(dst, src, false);
    ASSERT_TRUE(plan);
    EXPECT_TRUE(plan->terms.empty());
    EXPECT_EQ(plan->offsets, std::vector<std::uint64_t>{0});
    EXPECT_EQ(plan->max_degree, 2);
    EXPECT_EQ(plan->harmonic_count(), 9u);
  }
}

TEST(SwPlan, DegreeOneModesAgainstThemselves) {
  // There are six degree-one modes, so 6 * 6 pairs give 37 offset boundaries.
  const auto modes = up_to(1);  // (1,-1,1) (1,-1,0) (1,0,1) (1,0,0) (1,1,1) (1,1,0)
  const auto parity = *TranslationPlan::between(modes, modes, false);
  ASSERT_EQ(parity.offsets.size(), 37u);
  EXPECT_EQ(parity.max_degree, 2);
  EXPECT_EQ(parity.harmonic_count(), 9u);
  // Pairs are numbered source-major (k = s * destinations + d), and the terms of pair k sit
  // between offsets[k] and offsets[k + 1].
  auto run = [&](const TranslationPlan& plan, std::size_t s, std::size_t d) {
    const std::size_t k = s * modes.size() + d;
    return std::vector<qp::PlanTerm>(plan.terms.begin() + static_cast<std::ptrdiff_t>(plan.offsets[k]),
                                     plan.terms.begin() + static_cast<std::ptrdiff_t>(plan.offsets[k + 1]));
  };
  // Its two terms have h = 6, which is index(2, 0), and h = 0, which is index(0, 0).
  const auto same = run(parity, 2, 2);  // (1, 0, 1) onto itself
  ASSERT_EQ(same.size(), 2u);
  EXPECT_EQ(same[0].h, 6);
  EXPECT_EQ(same[1].h, 0);
  EXPECT_TRUE(run(parity, 2, 3).empty());  // orders 0, different polarisations: no B terms
  const auto b = run(parity, 0, 3);        // (1,-1,1) onto (1,0,0): B only, degree 1, q = -1
  ASSERT_EQ(b.size(), 1u);
  // h = 1 is index(1, -1), the only harmonic of this B-only pair.
  EXPECT_EQ(b[0].h, 1);

  // With helicity set, a pair whose polarisations differ must have no terms at all, as the loop
  // below checks for all 36 pairs.
  const auto helicity = *TranslationPlan::between(modes, modes, true);
  for (std::size_t s = 0; s < modes.size(); ++s)
    for (std::size_t d = 0; d < modes.size(); ++d)
      if (modes[s].pol != modes[d].pol) { EXPECT_TRUE(run(helicity, s, d).empty()); }
  // (1,-1) onto (1,0): the B part follows the source's helicity
  const auto plus = run(helicity, 0, 2), minus = run(helicity, 1, 3);
  ASSERT_EQ(plus.size(), 2u);  // A at degree 2, B at degree 1
  ASSERT_EQ(minus.size(), 2u);
  EXPECT_EQ(plus[0].coefficient, minus[0].coefficient);
  EXPECT_EQ(plus[1].coefficient, -minus[1].coefficient);
  EXPECT_EQ(plus[1].coefficient, b[0].coefficient);
}

TEST(SwPlan, InvalidModesFail) {
  const std::vector<Mode> good{{1, 0, 0}};
  // The rejected cases are degree 0, degree 129, |m| > l on either sign, polarisation 2, and the
  // most negative int32 order. Each one follows a valid mode, so a check on the first entry alone
  // would not catch it.
  for (const Mode& bad : {Mode{0, 0, 0}, Mode{129, 0, 0}, Mode{2, 3, 0}, Mode{2, -3, 1}, Mode{1, 0, 2},
                          Mode{3, std::numeric_limits<std::int32_t>::min(), 0}}) {
    const std::vector<Mode> list{{1, 0, 0}, bad};
    EXPECT_EQ(error_text(TranslationPlan::between(list, good, false)), "invalid spherical mode");
    // The bad list is tried on both sides and under both bases, and every case gives the same
    // message.
    EXPECT_EQ(error_text(TranslationPlan::between(good, list, true)), "invalid spherical mode");
  }
}

TEST(SwPlan, SwappedListsTransposeAndRepeatedModesRepeatTerms) {
  // The destination list repeats (2, 1, 0) at positions 0 and 2, so those two destinations must
  // receive identical terms from each source.
  const std::vector<Mode> dst{{2, 1, 0}, {1, -1, 1}, {2, 1, 0}};
  const std::vector<Mode> src{{3, -2, 1}, {1, 0, 0}};
  const auto plan = *TranslationPlan::between(dst, src, false);
  const auto swapped = *TranslationPlan::between(src, dst, false);
  auto terms = [](const TranslationPlan& p, std::size_t k) {
    std::vector<std::pair<int, cplx>> out;
    for (auto i = p.offsets[k]; i < p.offsets[k + 1]; ++i) out.emplace_back(p.terms[i].h, p.terms[i].coefficient);
    return out;
  };
  for (std::size_t s = 0; s < src.size(); ++s) {
    EXPECT_EQ(terms(plan, s * 3 + 0), terms(plan, s * 3 + 2));  // repeated destination mode
    // In the swapped plan the old destination 0 becomes source 0, so its pair with destination s
    // is 0 * 2 + s.
    const auto forward = terms(plan, s * 3 + 0), backward = terms(swapped, 0 * 2 + s);
    ASSERT_EQ(forward.size(), backward.size());
    for (std::size_t i = 0; i < forward.size(); ++i) {
      // Recovers the degree from h, because p^2 <= p(p+1) + q < (p+1)^2. For h = 5 this gives p =
      // 2 and q = -1, so the transposed term must sit at h = 7.
      const int p = static_cast<int>(std::floor(std::sqrt(forward[i].first)));
      const int q = forward[i].first - p * (p + 1);
      EXPECT_EQ(backward[i].first, p * (p + 1) - q);  // q changes sign
    }
  }
}

TEST(SwPlan, IdenticalForAnyThreadCount) {
  const auto dst = up_to(7), src = up_to(5);
  std::vector<TranslationPlan> plans;
  // A plan built with one thread and one built with eight must agree in offsets, in harmonic
  // indices and, through same_bits, in every coefficient bit.
  for (std::uint64_t threads : {1u, 8u}) {
    // The budget is scoped to one iteration, so the first plan is built before the count is
    // raised.
    ThreadBudget budget(threads);
    plans.push_back(*TranslationPlan::between(dst, src, true));
  }
  ASSERT_EQ(plans[0].offsets, plans[1].offsets);
  ASSERT_EQ(plans[0].terms.size(), plans[1].terms.size());
  for (std::size_t i = 0; i < plans[0].terms.size(); ++i) {
    EXPECT_EQ(plans[0].terms[i].h, plans[1].terms[i].h);
    EXPECT_TRUE(quorix_test::same_bits(plans[0].terms[i].coefficient, plans[1].terms[i].coefficient));
  }
}

// Pairs whose terms can leave the double range repeat all their terms with
// reduced coefficients; their offsets start where the first such pair is met
// and a plan without one holds none.
TEST(SwPlan, ReducedTermsRepeatTheTermsOfExposedPairsOnly) {
  // Degrees up to 5 and 4 leave every coupling in range, so both reduced arrays stay empty.
  const TranslationPlan low = *TranslationPlan::between(up_to(5), up_to(4), true);
  EXPECT_TRUE(low.reduced_offsets.empty() && low.reduced_terms.empty());
  // the first pairs are ordinary; (45, 45) -> (45, -45) has underflowed couplings (|q| = 90)
  const std::vector<Mode> dst{{5, 0, 1}, {45, -45, 1}, {40, 3, 0}, {43, 40, 1}};
  const std::vector<Mode> src{{3, 1, 1}, {45, 45, 1}, {44, -40, 0}};
  const TranslationPlan plan = *TranslationPlan::between(dst, src, false);
  // Once any pair is exposed, reduced_offsets spans all 4 * 3 = 12 pairs, so it holds 13
  // boundaries running from 0 to the number of reduced terms.
  ASSERT_EQ(plan.reduced_offsets.size(), plan.pairs() + 1);
  EXPECT_EQ(plan.reduced_offsets.front(), 0u);
  EXPECT_EQ(plan.reduced_offsets.back(), plan.reduced_terms.size());
  EXPECT_EQ(plan.reduced_offsets[1], 0u);  // pair 0: (5, 0) <- (3, 1)
  std::size_t exposed = 0;
  for (std::uint64_t k = 0; k < plan.pairs(); ++k) {
    const std::uint64_t first = plan.reduced_offsets[k], last = plan.reduced_offsets[k + 1];
    ASSERT_LE(first, last);
    // A pair with equal bounds is not exposed and has no reduced terms.
    if (first == last) continue;
    ++exposed;
    // the terms of the unnormalised sum are the reduced terms whose coefficient is in range, in order
    std::vector<qp::PlanTerm> in_range;
    for (std::uint64_t i = first; i < last; ++i) {
      const auto& t = plan.reduced_terms[i];
      // A coefficient of zero norm is treated as underflowed, so only the reduced terms with a
      // nonzero coefficient are expected to appear in the ordinary term list, in the same order
      // and with the same bits.
      if (std::norm(t.coefficient) > 0.0) in_range.push_back({t.coefficient, t.h});
    }
    ASSERT_EQ(in_range.size(), plan.offsets[k + 1] - plan.offsets[k]) << k;
    for (std::size_t i = 0; i < in_range.size(); ++i) {
      EXPECT_EQ(in_range[i].h, plan.terms[plan.offsets[k] + i].h);
      EXPECT_TRUE(quorix_test::same_bits(in_range[i].coefficient, plan.terms[plan.offsets[k] + i].coefficient));
    }
  }
  // Pair 1 * 4 + 1 is exposed, and at least one other pair must be as well.
  EXPECT_GE(exposed, 2u);
  // (45, -45) <- (45, 45), pair 1 * 4 + 1, lost terms of its unnormalised sum
  EXPECT_LT(plan.offsets[6] - plan.offsets[5], plan.reduced_offsets[6] - plan.reduced_offsets[5]);
}

TEST(SwPlan, DegreeOrdersInOrderOfFirstAppearance) {
  // Polarisation is ignored: (2,1,1) and (1,0,0) repeat orders already seen, so three distinct (l,
  // m) remain in first-seen order.
  const std::vector<Mode> modes{{2, 1, 0}, {1, 0, 1}, {2, 1, 1}, {1, 0, 0}, {2, -1, 0}};
  const std::vector<std::pair<std::int32_t, std::int32_t>> want{{2, 1}, {1, 0}, {2, -1}};
  EXPECT_EQ(qp::degree_orders(modes), want);
}

// ---------------------------------------------------------------- harmonic values

struct Reference {
  // Each row holds the displacement (x, y, z), the real and imaginary parts of k, the radial kind,
  // the harmonic degree and order, and the expected value.
  double x, y, z, kr, ki;
  bool singular;
  int p, q;
  cplx v;
};

// The static local builds the table once, on the first call, from the included rows.
const std::vector<Reference>& references() {
  static const std::vector<Reference> refs{
#include "harmonic_reference.inc"
  };
  return refs;
}

TEST(SwPlan, HarmonicValuesAgainstReference) {
  // Rows are grouped by displacement, wavenumber and kind, so each group needs a single values and
  // table evaluation.
  std::map<std::tuple<double, double, double, double, double, bool>, std::vector<Reference>> cases;
  for (const auto& r : references()) cases[{r.x, r.y, r.z, r.kr, r.ki, r.singular}].push_back(r);
  ASSERT_EQ(cases.size(), 16u);
  double worst = 0.0;
  for (const auto& [key, refs] : cases) {
    int pmax = 0;
    // The group's largest degree sets the plan degree, so every reference index lies inside the
    // returned vectors.
    for (const auto& r : refs) pmax = std::max(pmax, r.p);
    const auto plan = plan_of_degree(pmax);
    const Point d{std::get<0>(key), std::get<1>(key), std::get<2>(key)};
    const cplx k{std::get<3>(key), std::get<4>(key)};
    const bool singular = std::get<5>(key);
    const auto values = plan.values(d, singular, k);
    // The table is checked as well, because its column 0 must repeat the harmonic value.
    const auto table = plan.table(d, singular, k);
    ASSERT_TRUE(values) << error_text(values);
    ASSERT_TRUE(table) << error_text(table);
    // per degree scale: the largest |V| of that degree (P_p^q spans many decades across q)
    std::vector<double> scale(static_cast<std::size_t>(pmax) + 1);
    for (const auto& r : refs) scale[r.p] = std::max(scale[r.p], std::abs(r.v));
    for (const auto& r : refs) {
      // The tolerance is relative (1e-12) plus an absolute floor of 1e-14 times the degree's
      // largest magnitude. Entries that are tiny within their degree are therefore not held to
      // full relative accuracy.
      const double tol = 1e-12 * std::abs(r.v) + 1e-14 * scale[r.p];
      const double err = std::abs((*values)[index(r.p, r.q)] - r.v);
      // This ratio, with its floor of 1e-2 of the degree scale, is only printed and never
      // asserted.
      worst = std::max(worst, err / (std::abs(r.v) + 1e-2 * scale[r.p]));
      EXPECT_LE(err, tol) << "p " << r.p << " q " << r.q << " at " << d[0] << " k " << k << " singular " << singular;
      EXPECT_LE(std::abs((*table)[index(r.p, r.q)][0] - r.v), tol);
    }
  }
  std::printf("worst relative error of V_h: %.2e\n", worst);
}

TEST(SwPlan, AxialDisplacementsHaveClosedForms) {
  const auto plan = plan_of_degree(9);
  const cplx k{1.7, 0.2};
  for (bool singular : {false, true}) {
    for (double sign : {1.0, -1.0}) {
      // The displacement lies on the z axis at distance 2, so each harmonic uses the radial
      // argument 2k.
      const auto v = *plan.values({0.0, 0.0, 2.0 * sign}, singular, k);
      for (int p = 0; p <= 9; ++p) {
        const cplx z = special_radial(p, singular, 2.0 * k);
        // A negative z flips the sign for odd degree only: p = 3 at z = -2 expects -z, while p = 4
        // expects +z.
        const cplx want = (sign < 0 && p % 2) ? -z : z;
        EXPECT_LE(std::abs(v[index(p, 0)] - want), 1e-14 * std::abs(want)) << p;
        for (int q = 1; q <= p; ++q) {
          // Off the axis orders vanish exactly, not merely to within rounding.
          EXPECT_EQ(v[index(p, q)], cplx{}) << p << " " << q;
          EXPECT_EQ(v[index(p, -q)], cplx{}) << p << " " << -q;
        }
      }
    }
  }
}

TEST(SwPlan, ScaledDisplacementsKeepTheirDirection) {
  const auto plan = plan_of_degree(6);
  const cplx k{1.3, 0.1};
  const auto moderate = *plan.values({0.3, -0.4, 0.5}, true, k);
  // Scaling the displacement by s and k by 1/s keeps k|d| and the direction unchanged, so the
  // values must match the moderate case. The factors 1e300 and 1e-307 push the displacement and k
  // toward the ends of the double range.
  for (double s : {1e-300, 1e300, 1e-307}) {
    // At s = 1e-307 the components fall near or below the smallest normal double while k grows to
    // about 1e307.
    const auto scaled = *plan.values({0.3 * s, -0.4 * s, 0.5 * s}, true, k / s);
    for (std::size_t h = 0; h < moderate.size(); ++h)
      EXPECT_LE(std::abs(scaled[h] - moderate[h]), 1e-13 * std::abs(moderate[h])) << s << " " << h;
  }
}

// ---------------------------------------------------------------- zero displacement and errors

TEST(SwPlan, ZeroDisplacement) {
  const auto plan = plan_of_degree(4);
  const cplx k{2.0, 0.5};
  // Subnormal components such as 1e-310 count as a zero displacement and give exactly the same
  // result as the exact zero.
  for (const Point& zero : {Point{0.0, 0.0, 0.0}, Point{1e-310, -2e-309, 0.0}}) {
    const auto v = *plan.values(zero, false, k);
    EXPECT_EQ(v[0], cplx(1.0));
    for (std::size_t h = 1; h < v.size(); ++h) EXPECT_EQ(v[h], cplx{});
    const auto t = *plan.table(zero, false, k);
    // The table columns are the value, then d/dx, d/dy and d/dz, then d/dk, the order the
    // central-difference test uses.
    const cplx g = k / 3.0;  // k j_1'(0)
    const std::map<std::size_t, qp::HarmonicEntry> want{
        {0, {1.0, 0.0, 0.0, 0.0, 0.0}},
        {1, {0.0, 0.5 * g, cplx(0.0, -0.5) * g, 0.0, 0.0}},
        {2, {0.0, 0.0, 0.0, g, 0.0}},
        {3, {0.0, -g, cplx(0.0, -1.0) * g, 0.0, 0.0}}};
    for (std::size_t h = 0; h < t.size(); ++h) {
      const auto it = want.find(h);
      for (int c = 0; c < 5; ++c) {
        // A harmonic missing from the map must be zero in all five columns.
        const cplx w = it == want.end() ? cplx{} : it->second[c];
        EXPECT_LE(std::abs(t[h][c] - w), 1e-15) << h << " " << c;
      }
    }
    // outgoing waves: all zero, no error, also for k = 0
    for (cplx kk : {k, cplx{}}) {
      const auto values = *plan.values(zero, true, kk);
      for (const cplx& x : values) EXPECT_EQ(x, cplx{});
      const auto table = *plan.table(zero, true, kk);
      for (const auto& e : table)
        for (const cplx& x : e) EXPECT_EQ(x, cplx{});
      const std::vector<cplx> cot(plan.pairs(), cplx{1.0, 1.0});
      // The pullback at the origin still succeeds and gives a zero k cotangent for a cotangent of
      // all (1 + i).
      const auto g0 = *plan.pullback(zero, true, cot, kk);
      EXPECT_EQ(g0.k, cplx{});
      // The arguments are the displacement tangent {1, 1, 1} and the k tangent 1.0; every
      // component of the result must be zero.
      const auto tangent = *plan.pushforward(zero, true, {1.0, 1.0, 1.0}, kk, 1.0);
      for (const cplx& x : tangent) EXPECT_EQ(x, cplx{});
    }
  }
}

TEST(SwPlan, ErrorMessages) {
  const auto plan = plan_of_degree(4);
  const Point d{0.1, 0.2, 0.3};
  const std::string singular_zero = "outgoing spherical waves are singular at zero";
  // k = 0 at a nonzero displacement makes the outgoing argument zero, which is an error here,
  // unlike at a zero displacement.
  EXPECT_EQ(error_text(plan.values(d, true, 0.0)), singular_zero);
  EXPECT_EQ(error_text(plan.table(d, true, 0.0)), singular_zero);
  EXPECT_EQ(error_text(plan.pushforward(d, true, d, 0.0, 1.0)), singular_zero);
  EXPECT_EQ(error_text(plan.values(d, true, {NAN, 0.0})), "require finite argument and 0 <= l <= 256");
  // Degree 257 fails the range check, and it does so even for the outgoing kind at zero, so the
  // degree check comes before the singular-at-zero check seen with degree 3 below.
  EXPECT_EQ(error_text(qp::radials(257, false, 1.0)), "require finite argument and 0 <= l <= 256");
  EXPECT_EQ(error_text(qp::radials(257, true, 0.0)), "require finite argument and 0 <= l <= 256");
  // A negative lmax gives its own message instead of the range message.
  EXPECT_EQ(error_text(qp::radials(-1, false, 1.0)), "invalid lmax");
  EXPECT_EQ(error_text(qp::radials(3, false, {INFINITY, 0.0})), "require finite argument and 0 <= l <= 256");
  EXPECT_EQ(error_text(qp::radials(3, true, 0.0)), singular_zero);
  // a regular argument at the origin is fine: j_l(0) = delta_l0
  const auto r0 = *qp::radials(3, false, 0.0);
  EXPECT_EQ(r0[0].value, cplx(1.0));
  // outgoing functions of high degree at a tiny argument overflow; the Bessel layer's error passes through
  const auto big = *TranslationPlan::between(std::vector<Mode>{{60, 0, 0}}, std::vector<Mode>{{60, 0, 0}}, false);
  const std::string overflow = "special-function evaluation failed: overflow: result magnitude exceeds representable range";
  // The Bessel layer's error text reaches both values and table unchanged.
  EXPECT_EQ(error_text(big.values({1e-3, 0.0, 0.0}, true, 1.0)), overflow);
  EXPECT_EQ(error_text(big.table({1e-3, 0.0, 0.0}, true, 1.0)), overflow);
}

TEST(SwPlan, RadialRoutesMeetAtHalf) {
  for (bool singular : {false, true}) {
    for (double phase : {0.0, 0.7, 2.0, 3.14159}) {
      // The two radii are 1e-4 apart, so the second-order Taylor remainder stays far below the
      // 1e-8 tolerance.
      const cplx below = std::polar(0.4999, phase), at = std::polar(0.5, phase);
      const auto a = *qp::radials(12, singular, below);
      const auto b = *qp::radials(12, singular, at);
      for (int l = 0; l <= 12; ++l) {
        const auto ref = *quorix_core::special::bessel::spherical_radial(l, singular, at);
        // the series route just below 0.5 meets the Bessel route at 0.5 (Taylor step of second order)
        const cplx step = at - below;
        const cplx taylor = a[l].value + a[l].first * step + 0.5 * a[l].second * step * step;
        EXPECT_LE(std::abs(taylor - b[l].value), 1e-8 * std::abs(b[l].value)) << l;
        // At exactly 0.5 the value and both derivatives must match the Bessel layer to 1e-13.
        for (auto [got, want] : {std::pair{b[l].value, ref.value}, std::pair{b[l].first, ref.first},
                                 std::pair{b[l].second, ref.second}})
          EXPECT_LE(std::abs(got - want), 1e-13 * std::abs(want)) << l << " singular " << singular;
      }
    }
  }
  // j_l keeps its parity on the negative real axis
  const auto pos = *qp::radials(6, false, 2.5), neg = *qp::radials(6, false, -2.5);
  // At -2.5, j_l is the (-1)^l multiple of its value at 2.5 and stays exactly real.
  for (int l = 0; l <= 6; ++l) {
    EXPECT_NEAR(neg[l].value.real(), (l % 2 ? -1 : 1) * pos[l].value.real(), 1e-15);
    EXPECT_EQ(neg[l].value.imag(), 0.0);
  }
}

// ---------------------------------------------------------------- derivatives and products

struct DerivativeCase {
  // Each case gives the radial kind, the wavenumber and the displacement at which the table is
  // differentiated.
  bool singular;
  cplx k;
  Point d;
};

// In the fifth case k|d| is about 0.4 * 0.374, near 0.15, which is below 0.5. The sixth case lies
// on the z axis.
const std::vector<DerivativeCase> derivative_cases{
    {false, {2.1, 0.0}, {0.4, -0.7, 0.5}}, {true, {2.1, 0.0}, {0.4, -0.7, 0.5}},
    {false, {1.3, 0.6}, {-0.2, 0.3, -1.1}}, {true, {1.3, 0.6}, {-0.2, 0.3, -1.1}},
    {false, {0.4, 0.1}, {0.3, 0.2, 0.1}},  // series route of the radials
    {true, {0.8, -0.2}, {0.0, 0.0, 0.9}},  // on the axis
};

TEST(SwPlan, TableMatchesCentralDifferences) {
  const auto plan = plan_of_degree(7);
  for (const auto& c : derivative_cases) {
    const auto t = *plan.table(c.d, c.singular, c.k);
    const double h = 1e-6;
    // Directions 0, 1 and 2 step one displacement coordinate; direction 3 steps k along the real
    // axis. Each result is compared with table column 1 + j.
    for (int j = 0; j < 4; ++j) {
      Point up = c.d, down = c.d;
      cplx kup = c.k, kdown = c.k;
      if (j < 3) {
        up[j] += h;
        down[j] -= h;
      } else {
        kup += h;
        kdown -= h;
      }
      const auto vu = *plan.values(up, c.singular, kup), vd = *plan.values(down, c.singular, kdown);
      // scale per degree: on the axis every gradient of |q| >= 2 vanishes
      std::vector<double> degree_scale(8);
      for (int p = 0; p <= 7; ++p)
        for (int q = -p; q <= p; ++q)
          for (int e = 1; e < 5; ++e) degree_scale[p] = std::max(degree_scale[p], std::abs(t[index(p, q)][e]));
      for (std::size_t i = 0; i < t.size(); ++i) {
        const cplx fd = (vu[i] - vd[i]) / (2 * h);
        // The truncated square root of i recovers the degree: i = 8 gives 2.
        const double scale = degree_scale[static_cast<std::size_t>(std::sqrt(static_cast<double>(i)))];
        // The 1e-7 relative part allows for the O(h^2) error of a step of 1e-6, and the 1e-12
        // absolute part covers degrees whose gradients all vanish.
        EXPECT_LE(std::abs(t[i][1 + j] - fd), 1e-7 * scale + 1e-12)
            << "h " << i << " direction " << j << " singular " << c.singular << " k " << c.k << " got " << t[i][1 + j] << " fd " << fd;
      }
    }
  }
}

// This is a dot-product test: the Hermitian pairing of w with the pushforward must equal the real
// pairing of the pullback with the tangent (dr, dk).
TEST(SwPlan, PushforwardAndPullbackAreAdjoint) {
  const auto dst = up_to(3), src = up_to(2);
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (bool helicity : {false, true}) {
    const auto plan = *TranslationPlan::between(dst, src, helicity);
    for (const auto& c : derivative_cases) {
      const Point dr{u(rng), u(rng), u(rng)};
      const cplx dk{u(rng), u(rng)};
      std::vector<cplx> w(plan.pairs());
      for (auto& x : w) x = {u(rng), u(rng)};
      const auto tangent = *plan.pushforward(c.d, c.singular, dr, c.k, dk);
      const auto g = *plan.pullback(c.d, c.singular, w, c.k);
      cplx lhs{};
      for (std::size_t i = 0; i < w.size(); ++i) lhs += std::conj(w[i]) * tangent[i];
      // The displacement cotangent is real and the k cotangent is complex, so the right side pairs
      // them as real numbers and only the real part of lhs is compared.
      const double rhs = g.displacement[0] * dr[0] + g.displacement[1] * dr[1] + g.displacement[2] * dr[2] +
                         (std::conj(g.k) * dk).real();
      EXPECT_NEAR(lhs.real(), rhs, 1e-12 * std::max(1.0, std::abs(rhs)));
      // the tangent is the table's directional derivative of the pair values
      const double h = 1e-6;
      const Point up{c.d[0] + h * dr[0], c.d[1] + h * dr[1], c.d[2] + h * dr[2]};
      const Point down{c.d[0] - h * dr[0], c.d[1] - h * dr[1], c.d[2] - h * dr[2]};
      // One central difference along the combined direction (dr, dk) of the pair values from
      // evaluate_table must reproduce the pushforward.
      const auto tu = *plan.evaluate_table(*plan.values(up, c.singular, c.k + h * dk));
      const auto td = *plan.evaluate_table(*plan.values(down, c.singular, c.k - h * dk));
      double scale = 0.0;
      for (const cplx& x : tangent) scale = std::max(scale, std::abs(x));
      for (std::size_t i = 0; i < tangent.size(); ++i)
        EXPECT_LE(std::abs(tangent[i] - (tu[i] - td[i]) / (2 * h)), 1e-7 * scale);
    }
  }
}

TEST(SwPlan, ApplyTableIsTheMatrixProductAndItsAdjoint) {
  const auto dst = up_to(2);
  const std::vector<Mode> src{{1, 0, 1}, {2, -1, 0}, {3, 2, 1}};
  const auto plan = *TranslationPlan::between(dst, src, false);
  const auto v = *plan.values({0.3, -0.5, 0.8}, true, {1.4, 0.2});
  const auto pairs = *plan.evaluate_table(v);
  // 3 sources, 9 degree-two destinations and 4 right-hand columns.
  const std::uint64_t S = src.size(), D = dst.size(), C = 4;
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  // tx has one column more than the product fills.
  std::vector<cplx> x(S * C), y(D * C), tx(D * (C + 1)), thy(S * C);
  for (auto& e : x) e = {u(rng), u(rng)};
  for (auto& e : y) e = {u(rng), u(rng)};
  // X stored by rows, T X into a column-major output with an extra column left alone
  plan.apply_table(v, {x.data(), S, C, static_cast<std::int64_t>(C), 1}, {tx.data(), D, C + 1, 1, static_cast<std::int64_t>(D)},
                   false);
  // The adjoint flag maps the 9-row y to the 3-row thy, both of them column-major.
  plan.apply_table(v, {y.data(), D, C, 1, static_cast<std::int64_t>(D)}, {thy.data(), S, C, 1, static_cast<std::int64_t>(S)},
                   true);
  for (std::uint64_t d = 0; d < D; ++d) {
    for (std::uint64_t j = 0; j < C; ++j) {
      cplx want{};
      // The pair values from evaluate_table are source-major, s * D + d, the same layout as the
      // plan's offsets.
      for (std::uint64_t s = 0; s < S; ++s) want += pairs[s * D + d] * x[s * C + j];
      EXPECT_LE(std::abs(tx[d + D * j] - want), 1e-13 * (1.0 + std::abs(want)));
    }
    // The extra column keeps the zero it was created with.
    EXPECT_EQ(tx[d + D * C], cplx{});
  }
  // For the adjoint, <y, T x> must equal <T^H y, x>.
  cplx lhs{}, rhs{};
  for (std::uint64_t d = 0; d < D; ++d)
    for (std::uint64_t j = 0; j < C; ++j) lhs += std::conj(y[d + D * j]) * tx[d + D * j];
  for (std::uint64_t s = 0; s < S; ++s)
    for (std::uint64_t j = 0; j < C; ++j) rhs += std::conj(thy[s + S * j]) * x[s * C + j];
  EXPECT_LE(std::abs(lhs - rhs), 1e-12 * std::abs(lhs));
  // no columns or no rows: nothing happens
  std::vector<cplx> untouched(D * C, cplx{5.0});
  // A zero-column input leaves the output untouched instead of zeroing it.
  plan.apply_table(v, {x.data(), S, 0, 1, 1}, {untouched.data(), D, C, 1, static_cast<std::int64_t>(D)}, false);
  for (const auto& e : untouched) EXPECT_EQ(e, cplx{5.0});
}

}  // namespace
