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

std::vector<cplx> flat(const Matrix& m) { return {m.data(), m.data() + m.size()}; }

TEST(ClusterIterative, AdjointOperatorsArePairedAdjoints) {
  const IterativeSphereCluster c = three_spheres(2);
  const std::vector<cplx> x = flat(random_matrix(c.dimension, 2, 1));
  const std::vector<cplx> y = flat(random_matrix(c.dimension, 2, 2));
  auto cx = c.coupling(x, 2, false);
  auto chy = c.coupling(y, 2, true);
  ASSERT_TRUE(cx && chy);
  const cplx plain = inner(y, *cx), adjoint = inner(*chy, x);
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
      results.push_back(std::move(y).value());
    }
  }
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
  const IterativeResidual r{a, solved->solution, solved->convergence, shared, {0.0, 1e-3, 30, 300}};
  const GmresOptions o = r.derivative_options();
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
  for (const Case& k : {Case{dr_short, 0.0, dp, &da}, Case{dr, kNan, dp, &da}, Case{dr, 0.0, dp_nan, &da},
                        Case{dr, 0.0, dp, &da_wide}}) {
    EXPECT_EQ(error_text(r.pushforward(k.dr, de, k.dk0, k.dp, *k.da)), "invalid illumination tangents");
  }
  EXPECT_TRUE(r.pushforward(dr, de, 0.0, dp, da));
  Matrix g = Matrix::Zero(d, 2);
  g(0, 1) = cplx(kNan, 0.0);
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
  const std::vector<cplx> list = flat(random_matrix(c.plan.harmonic_count(), 1, 5));
  const std::vector<cplx> x = flat(random_matrix(b, 2, 6));
  for (bool adjoint : {false, true}) {
    std::vector<cplx> fast(2 * b), reference(2 * b);
    const quorix_core::sw::plan::ConstMatrixView xv{x.data(), b, 2, 1, static_cast<std::int64_t>(b)};
    c.pairs.apply(list, xv, {fast.data(), b, 2, 1, static_cast<std::int64_t>(b)}, adjoint);
    c.plan.apply_table(list, xv, {reference.data(), b, 2, 1, static_cast<std::int64_t>(b)}, adjoint);
    double scale = 0.0;
    for (const cplx& z : reference) scale = std::max(scale, std::abs(z));
    for (std::size_t i = 0; i < fast.size(); ++i) EXPECT_NEAR(std::abs(fast[i] - reference[i]), 0.0, 1e-13 * scale);
  }
  // A plan that couples mixed polarisations has no such regrouping.
  auto modes = quorix_core::sw::modes(2);
  auto parity = quorix_core::sw::plan::TranslationPlan::between(*modes, *modes, false);
  ASSERT_TRUE(parity);
  auto none = HelicityPairs::from_plan(*parity, modes->size());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
