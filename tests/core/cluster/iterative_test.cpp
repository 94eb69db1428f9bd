/*
 * Tests the matrix-free iterative solver for a cluster of spheres. Its coupling and local
 * operators must form exact adjoint pairs, and its GMRES solves of A and A^H must agree by
 * duality. Results must keep the same bits for any thread count. The test also covers the
 * residual's argument checks, state sizes, and the helicity regrouping of the translation plan. A
 * hand-built two-sphere fixture of degrees 44 and 45 checks that coupling, its adjoint and its
 * tangent take the plan's normalised pair values where the unnormalised table differs.
 */
#include "core/cluster/iterative.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <vector>

#include "core/basis/spherical.hpp"
#include "linalg/linalg_support.hpp"
#include "test_support.hpp"

namespace {

using namespace quorix_core::cluster::iterative;
using quorix_test::error_text;
using quorix_test::linalg::random_matrix;

const double kNan = std::numeric_limits<double>::quiet_NaN();

// Three spheres with different radii, complex permittivities and positions, built with 2.0 as the
// second create argument.
IterativeSphereCluster three_spheres(std::uint32_t lmax) {
  const double radii[] = {0.3, 0.25, 0.2};
  const cplx eps[] = {{4.0, 0.1}, {2.5, 0.0}, {6.0, 0.5}};
  const Point positions[] = {{0.0, 0.0, 0.0}, {0.7, 0.1, -0.2}, {0.1, -0.3, 0.8}};
  auto c = IterativeSphereCluster::create(lmax, 2.0, radii, eps, positions);
  EXPECT_TRUE(c) << error_text(c);
  return std::move(c).value();
}

// <u, v> = sum conj(u_i) v_i
cplx inner(std::span<const cplx> u, std::span<const cplx> v) {
  cplx s{};
  for (std::size_t i = 0; i < u.size(); ++i) s += std::conj(u[i]) * v[i];
  return s;
}

// Copies the entries in the matrix's storage order, which the operators read as dimension-long
// columns.
std::vector<cplx> flat(const Matrix& m) { return {m.data(), m.data() + m.size()}; }

TEST(ClusterIterative, AdjointOperatorsArePairedAdjoints) {
  const IterativeSphereCluster c = three_spheres(2);
  const std::vector<cplx> x = flat(random_matrix(c.dimension, 2, 1));
  const std::vector<cplx> y = flat(random_matrix(c.dimension, 2, 2));
  auto cx = c.coupling(x, 2, false);
  auto chy = c.coupling(y, 2, true);
  ASSERT_TRUE(cx && chy);
  const cplx plain = inner(y, *cx), adjoint = inner(*chy, x);
  // <y, C x> must equal <C^H y, x>, which checks that the adjoint flag gives the true adjoint.
  EXPECT_NEAR(std::abs(plain - adjoint), 0.0, 1e-12 * std::abs(plain));
  const cplx lt = inner(y, c.local(x, false)), lth = inner(c.local(y, true), x);
  EXPECT_NEAR(std::abs(lt - lth), 0.0, 1e-13 * std::abs(lt));
  // The systems: A x = x - T C x and A^H y = y - C^H T^H y.
  auto ax = c.solve_rhs(Eigen::Map<const Matrix>(x.data(), c.dimension, 2), {1e-12, 0.0, 30, 300}, false);
  auto ahy = c.solve_rhs(Eigen::Map<const Matrix>(y.data(), c.dimension, 2), {1e-12, 0.0, 30, 300}, true);
  ASSERT_TRUE(ax && ahy);
  // <A^-H y, x> = <y, A^-1 x>
  const cplx left = inner(flat(ahy->solution), x), right = inner(y, flat(ax->solution));
  EXPECT_NEAR(std::abs(left - right), 0.0, 1e-10 * std::abs(left));
}

TEST(ClusterIterative, CouplingDoesNotDependOnTheThreadCount) {
  const IterativeSphereCluster c = three_spheres(3);
  const std::vector<cplx> x = flat(random_matrix(c.dimension, 3, 3));
  std::vector<std::vector<cplx>> results;
  for (std::uint64_t threads : {1, 2, 8}) {
    quorix_test::ThreadBudget budget(threads);
    for (bool adjoint : {false, true}) {
      auto y = c.coupling(x, 3, adjoint);
      ASSERT_TRUE(y);
      // Each thread count yields a plain and an adjoint result, in that order.
      results.push_back(std::move(y).value());
    }
  }
  // From k = 2 on, k % 2 picks the one-thread run with the same adjoint flag, so every later run
  // must match it bit for bit.
  for (std::size_t k = 2; k < results.size(); ++k) {
    ASSERT_EQ(results[k].size(), results[k % 2].size());
    for (std::size_t i = 0; i < results[k].size(); ++i) EXPECT_TRUE(quorix_test::same_bits(results[k][i], results[k % 2][i]));
  }
}

TEST(ClusterIterative, ResidualChecksItsTangentsAndCotangents) {
  auto shared = std::make_shared<const IterativeSphereCluster>(three_spheres(1));
  const std::uint64_t d = shared->dimension;
  const Matrix a = random_matrix(d, 2, 4);
  auto solved = shared->solve(a, {1e-10, 0.0, 30, 300});
  ASSERT_TRUE(solved);
  // The residual stores options with rtol 0 and atol 1e-3.
  const IterativeResidual r{a, solved->solution, solved->convergence, shared, {0.0, 1e-3, 30, 300}};
  const GmresOptions o = r.derivative_options();
  // derivative_options reports rtol 1e-10 and atol 0, the tolerances of the solve, not those
  // stored in the residual.
  EXPECT_EQ(o.rtol, 1e-10);
  EXPECT_EQ(o.atol, 0.0);

  const std::vector<double> dr(3, 0.1), dr_short(2, 0.1);
  const std::vector<cplx> de(3, cplx(0.1, 0.0));
  const std::vector<Point> dp(3, Point{0.1, 0.0, 0.0});
  std::vector<Point> dp_nan = dp;
  dp_nan[1][2] = kNan;
  const Matrix da = Matrix::Zero(d, 2), da_wide = Matrix::Zero(d, 3);
  struct Case {
    std::span<const double> dr;
    double dk0;
    std::span<const Point> dp;
    const Matrix* da;
  };
  // Each case spoils one input: two radius tangents for three spheres, a NaN wavenumber tangent, a
  // NaN position tangent, or three tangent columns for two.
  for (const Case& k : {Case{dr_short, 0.0, dp, &da}, Case{dr, kNan, dp, &da}, Case{dr, 0.0, dp_nan, &da},
                        Case{dr, 0.0, dp, &da_wide}}) {
    EXPECT_EQ(error_text(r.pushforward(k.dr, de, k.dk0, k.dp, *k.da)), "invalid illumination tangents");
  }
  // Fully valid tangents succeed.
  EXPECT_TRUE(r.pushforward(dr, de, 0.0, dp, da));
  Matrix g = Matrix::Zero(d, 2);
  g(0, 1) = cplx(kNan, 0.0);
  // A NaN entry and a single-column cotangent for two columns are both rejected.
  EXPECT_EQ(error_text(r.pullback(g)), "invalid illumination cotangent");
  EXPECT_EQ(error_text(r.pullback(Matrix::Zero(d, 1))), "invalid illumination cotangent");
}

TEST(ClusterIterative, StateSizes) {
  EXPECT_EQ(*IterativeResidual::state_size(1, 1, 1), 1544u);
  EXPECT_EQ(*IterativeResidual::state_size(2, 3, 4), 64u + 3 * (32 + 1232 * 2) + 32 * 48 * 4 + 24 * 4);
  const std::uint64_t big = std::uint64_t{1} << 40;
  struct Case {
    std::uint64_t lmax, n, columns;
  };
  // Rejected: lmax 0 or 129, zero spheres, zero columns, and counts whose byte size cannot be
  // represented.
  for (const Case& k : {Case{0, 1, 1}, Case{129, 1, 1}, Case{1, 0, 1}, Case{1, 1, 0}, Case{128, big, big},
                        Case{1, std::uint64_t{1} << 56, 2}}) {
    EXPECT_EQ(error_text(IterativeResidual::state_size(k.lmax, k.n, k.columns)), "invalid native derivative state")
        << k.lmax << " " << k.n << " " << k.columns;
  }
}

}  // namespace

namespace {

TEST(ClusterIterative, RegroupedPairsApplyThePlan) {
  const IterativeSphereCluster c = three_spheres(4);
  ASSERT_FALSE(c.pairs.empty());
  const std::uint64_t b = c.block_size();
  // One harmonic list of the plan's length and a block-size-by-2 source, the same for both routes.
  const std::vector<cplx> list = flat(random_matrix(c.plan.harmonic_count(), 1, 5));
  const std::vector<cplx> x = flat(random_matrix(b, 2, 6));
  for (bool adjoint : {false, true}) {
    std::vector<cplx> fast(2 * b), reference(2 * b);
    const quorix_core::sw::plan::ConstMatrixView xv{x.data(), b, 2, 1, static_cast<std::int64_t>(b)};
    c.pairs.apply(list, xv, {fast.data(), b, 2, 1, static_cast<std::int64_t>(b)}, adjoint);
    c.plan.apply_table(list, xv, {reference.data(), b, 2, 1, static_cast<std::int64_t>(b)}, adjoint);
    double scale = 0.0;
    // The tolerance scales with the largest reference entry, since the regrouped sums round apart
    // from the table's.
    for (const cplx& z : reference) scale = std::max(scale, std::abs(z));
    for (std::size_t i = 0; i < fast.size(); ++i) EXPECT_NEAR(std::abs(fast[i] - reference[i]), 0.0, 1e-13 * scale);
  }
  // A plan that couples mixed polarisations has no such regrouping.
  auto modes = quorix_core::sw::modes(2);
  // A plan between the degree-2 modes with the flag false.
  auto parity = quorix_core::sw::plan::TranslationPlan::between(*modes, *modes, false);
  ASSERT_TRUE(parity);
  auto none = HelicityPairs::from_plan(*parity, modes->size());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Two spheres carrying a few modes of degree 44 and 45: couplings reach
// degree 90, where pairs such as (45, 45) <- (45, -45) have a coefficient below
// the double range, so the plan sums them from normalised harmonics. The
// matrix-free coupling, its adjoint and its tangent must take those pair
// values; on unit columns each entry is one pair. (A whole basis of degree 45
// would take a plan of many GiB.)
IterativeSphereCluster high_degree_pair() {
  // Built field by field instead of through create: six (l, m) pairs, each in both polarizations,
  // give 12 modes per sphere and dimension 24.
  IterativeSphereCluster c;
  std::vector<quorix_core::sw::Mode> modes;
  for (auto [l, m] : {std::pair{45u, 45}, {45u, -45}, {44u, 44}, {44u, -43}, {45u, 2}, {30u, -30}}) {
    modes.push_back({l, m, 1});
    modes.push_back({l, m, 0});
  }
  auto plan = quorix_core::sw::plan::TranslationPlan::between(modes, modes, true);
  EXPECT_TRUE(plan) << error_text(plan);
  c.plan = std::move(plan).value();
  auto pairs = HelicityPairs::from_plan(c.plan, modes.size());
  EXPECT_TRUE(pairs && !pairs->empty());
  c.pairs = std::move(pairs).value();
  c.degree_index.assign(modes.size() / 2, 0);
  c.radii = {0.4, 0.5};
  c.positions = {Point{0.0, 0.0, 0.0}, Point{0.6, 0.9, 1.5}};
  c.k0 = 1.0;
  c.dimension = 2 * modes.size();
  return c;
}

TEST(ClusterIterative, HighDegreeCouplingTakesThePlanPairValues) {
  const IterativeSphereCluster c = high_degree_pair();
  const std::uint64_t b = c.block_size();
  const cplx k(1.0, 0.0);
  // Displacement of sphere 0 from sphere 1, positions[0] - positions[1].
  const Point r{-0.6, -0.9, -1.5};  // sphere 0 from sphere 1
  const Point back{0.6, 0.9, 1.5};
  // The pair route gives the normalised pair values, while values followed by evaluate_table gives
  // the unnormalised sums.
  auto pv = c.plan.pair_values(r, true, k);
  auto pv_back = c.plan.pair_values(back, true, k);
  auto v = c.plan.values(r, true, k);
  auto v_back = c.plan.values(back, true, k);
  ASSERT_TRUE(pv && pv_back && v && v_back);
  auto unnormalised = c.plan.evaluate_table(*v);
  auto unnormalised_back = c.plan.evaluate_table(*v_back);
  ASSERT_TRUE(unnormalised && unnormalised_back);
  // unit columns on every mode of sphere 1
  std::vector<cplx> x(c.dimension * b);
  // Column j holds a single 1 at row b + j, mode j of sphere 1. Sphere 0's rows of coupled column
  // j are then T(d <- j) alone, and sphere 1's rows stay zero.
  for (std::uint64_t j = 0; j < b; ++j) x[j * c.dimension + b + j] = 1.0;
  const Point dp[] = {{0.3, -0.2, 0.5}, {-0.1, 0.4, 0.2}};
  // The displacement tangent is the difference of the two position tangents, in the same order as
  // r.
  const Point dr{dp[0][0] - dp[1][0], dp[0][1] - dp[1][1], dp[0][2] - dp[1][2]};
  // The wavenumber tangent 0.2 is the one later passed to coupling_tangent.
  auto push = c.plan.pushforward(r, true, dr, k, cplx(0.2, 0.0));
  ASSERT_TRUE(push);
  auto y = c.coupling(x, b, false);
  auto yh = c.coupling(x, b, true);
  auto dy = c.coupling_tangent(x, b, dp, 0.2);
  ASSERT_TRUE(y && yh && dy);
  // Column s against the pair values: each replaced pair to its own size,
  // the others to the size of the column (the regrouped sums round apart).
  std::uint64_t replaced = 0;
  // Compares sphere 0's rows of column s with expected(d). Entries flagged by changed use a bound
  // relative to their own size, the others one relative to the column's largest entry. Sphere 1's
  // rows must be exactly zero, and every flagged entry adds to replaced.
  auto check = [&](const std::vector<cplx>& got, std::uint64_t s, auto&& expected, auto&& changed) {
    double scale = 0.0;
    for (std::uint64_t d = 0; d < b; ++d) scale = std::max(scale, std::abs(expected(d)));
    for (std::uint64_t d = 0; d < b; ++d) {
      const cplx e = expected(d), g = got[s * c.dimension + d];
      const bool own = changed(d);
      replaced += own;
      EXPECT_LE(std::abs(g - e), 1e-13 * (own ? std::abs(e) : scale)) << s << " " << d;
      EXPECT_TRUE(std::isfinite(std::abs(g)));
      EXPECT_EQ(got[s * c.dimension + b + d], cplx{}) << "sphere 1 has no source";
    }
  };
  for (std::uint64_t s = 0; s < b; ++s) {
    // A pair counts as replaced where the normalised value differs from the unnormalised table
    // entry.
    auto forward = [&](std::uint64_t d) { return (*pv)[s * b + d] != (*unnormalised)[s * b + d]; };
    check(*y, s, [&](std::uint64_t d) { return (*pv)[s * b + d]; }, forward);
    check(*dy, s, [&](std::uint64_t d) { return (*push)[s * b + d]; }, forward);
    // y_0 = T^H x_1 for the block from sphere 0 to sphere 1: conj(T(d <- s))
    check(*yh, s, [&](std::uint64_t d) { return std::conj((*pv_back)[d * b + s]); },
          [&](std::uint64_t d) { return (*pv_back)[d * b + s] != (*unnormalised_back)[d * b + s]; });
  }
  // the fixture has pairs the unnormalised sums get wrong, both ways
  EXPECT_GE(replaced, 6u);
  // Dot-product test of the plan cotangents used by the residual: each pair
  // weighted by the inverse size of its tangent, so that every pair counts.
  std::vector<cplx> w(b * b);
  const Matrix noise = random_matrix(b, b, 11);
  cplx lhs{};
  for (std::uint64_t s = 0; s < b; ++s) {
    for (std::uint64_t d = 0; d < b; ++d) {
      const double size = std::abs((*push)[s * b + d]);
      // Zero tangent entries keep weight zero, avoiding division by zero.
      if (size > 0.0) w[s * b + d] = noise(static_cast<Eigen::Index>(d), static_cast<Eigen::Index>(s)) / size;
      lhs += std::conj(w[s * b + d]) * (*dy)[s * c.dimension + d];
    }
  }
  auto pg = c.plan.pullback(r, true, w, k);
  ASSERT_TRUE(pg);
  // rhs is the displacement cotangent dotted with dr plus the real wavenumber cotangent times 0.2.
  // The loop above gave lhs, the same pairing taken on the coupling tangent.
  const double rhs = pg->displacement[0] * dr[0] + pg->displacement[1] * dr[1] + pg->displacement[2] * dr[2] +
                     pg->k.real() * 0.2;
  EXPECT_NEAR(lhs.real(), rhs, 1e-11 * std::abs(rhs));
  // the same bits with 1 and 8 threads
  std::vector<std::vector<cplx>> runs;
  for (std::uint64_t threads : {1, 8}) {
    quorix_test::ThreadBudget budget(threads);
    auto one = c.coupling(x, b, false);
    auto tangent = c.coupling_tangent(x, b, dp, 0.2);
    ASSERT_TRUE(one && tangent);
    runs.push_back(std::move(one).value());
    runs.push_back(std::move(tangent).value());
  }
  // The runs are ordered coupling and tangent for 1 thread, then the same for 8, so entries 0 and
  // 2, and 1 and 3, must match.
  for (std::size_t i = 0; i < runs[0].size(); ++i) {
    EXPECT_TRUE(quorix_test::same_bits(runs[0][i], runs[2][i]));
    EXPECT_TRUE(quorix_test::same_bits(runs[1][i], runs[3][i]));
  }
}

}  // namespace
