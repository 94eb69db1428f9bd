/*
 * Tests gmres_batch, which solves A X = B for every column of B through a PackedOperator. The
 * operator receives several columns packed column-major, with a column count, and returns A times
 * them in the same layout. Dense applies a dense A this way and records each column count it
 * receives, so tests can bound the batch size. The tests check per-column convergence records,
 * zero right-hand sides, agreement with single-column solves, the restart cap, the iteration limit
 * and the propagation of operator failures and Arnoldi breakdown.
 */
#include "core/linalg/gmres/batch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "linalg/linalg_support.hpp"
#include "test_support.hpp"

namespace {

using namespace quorix_core::linalg::gmres;
using quorix_test::error_text;
using quorix_test::linalg::Matrix;
using quorix_test::linalg::random_matrix;

// A = I + s R / sqrt(n) with a record of the packed column counts it was given.
struct Dense {
  Matrix a;
  std::vector<std::uint64_t> calls;

  // The lambda captures this, so the Dense object must stay in place while the returned operator
  // is in use.
  PackedOperator op() {
    return [this](std::span<const cplx> x, std::uint64_t columns) -> quorix_core::Result<std::vector<cplx>> {
      calls.push_back(columns);
      const auto n = a.rows();
      // x holds `columns` vectors of length n back to back, read as an n by columns column-major
      // block.
      Eigen::Map<const Matrix> xm(x.data(), n, static_cast<Eigen::Index>(columns));
      const Matrix y = a * xm;
      return std::vector<cplx>(y.data(), y.data() + y.size());
    };
  }
};

Dense system(std::uint64_t n, double s, std::uint64_t seed) {
  // The random part has entries with real and imaginary parts in [-1, 1], scaled by s / sqrt(n).
  return {Matrix::Identity(n, n) + random_matrix(n, n, seed) * (s / std::sqrt(double(n))), {}};
}

// Fields in order: rtol 1e-10, atol 0, restart 30, max_iterations 300.
const GmresOptions kDefaults{1e-10, 0.0, 30, 300};

TEST(LinalgGmresBatch, SolvesEveryColumnInBatchesOfEight) {
  Dense d = system(40, 0.8, 1);
  Matrix b = random_matrix(40, 11, 2);
  b.col(3).setZero();
  auto solved = gmres_batch(d.op(), b, kDefaults);
  ASSERT_TRUE(solved) << error_text(solved);
  ASSERT_EQ(solved->convergence.size(), 11u);
  // No application may carry more than 8 columns, even though 11 are solved.
  for (std::uint64_t c : d.calls) EXPECT_LE(c, 8u);
  for (Eigen::Index c = 0; c < 11; ++c) {
    const ColumnConvergence& r = solved->convergence[c];
    // A zero column needs no iterations: its record is all zeros and its solution stays exactly
    // zero.
    if (c == 3) {
      EXPECT_EQ(r.iterations, 0u);
      EXPECT_EQ(r.residual, 0.0);
      EXPECT_EQ(r.rhs_norm, 0.0);
      EXPECT_TRUE(solved->solution.col(3).isZero(0.0));
      continue;
    }
    const double true_residual = (b.col(c) - d.a * solved->solution.col(c)).norm();
    EXPECT_GE(r.iterations, 1u);
    EXPECT_NEAR(r.rhs_norm, b.col(c).norm(), 1e-14 * r.rhs_norm);
    EXPECT_LE(r.residual, 1e-10 * r.rhs_norm);
    // The reported residual must agree with the true b - A x to rounding, not only meet the
    // tolerance.
    EXPECT_NEAR(r.residual, true_residual, 1e-14 * r.rhs_norm);
    // Each column alone gives the same result to rounding.
    Dense alone{d.a, {}};
    // Solving the column alone must take the same iteration count and give the same solution to
    // 1e-13, so batching must not couple the columns.
    auto one = gmres_batch(alone.op(), b.col(c), kDefaults);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->convergence[0].iterations, r.iterations);
    EXPECT_LE((one->solution.col(0) - solved->solution.col(c)).norm(), 1e-13 * solved->solution.col(c).norm());
  }
}

TEST(LinalgGmresBatch, CycleLengthIsCappedByTheDimensionAndTheLimit) {
  Dense d = system(12, 1.5, 3);
  const Matrix b = random_matrix(12, 2, 4);
  auto capped = gmres_batch(d.op(), b, {1e-12, 0.0, 12, 300});
  auto long_restart = gmres_batch(d.op(), b, {1e-12, 0.0, 1000, 300});
  ASSERT_TRUE(capped && long_restart);
  // A restart of 1000 on a 12-dimensional system must be capped to 12, so both runs must match bit
  // for bit.
  EXPECT_TRUE(capped->solution == long_restart->solution);
  // max_iterations below restart: the only cycle ends after that many steps.
  auto limited = gmres_batch(d.op(), b, {1e-12, 0.0, 30, 3});
  ASSERT_FALSE(limited);
  // rfind at position 0 returns 0 only when the message starts with this prefix; the residual
  // value that follows is left unchecked.
  EXPECT_EQ(limited.error().message().rfind("GMRES did not converge after 3 iterations: residual ", 0), 0u)
      << error_text(limited);
}

TEST(LinalgGmresBatch, IdentityConvergesInOneStep) {
  Dense d{Matrix::Identity(9, 9), {}};
  const Matrix b = random_matrix(9, 3, 5);
  auto solved = gmres_batch(d.op(), b, kDefaults);
  ASSERT_TRUE(solved);
  for (const ColumnConvergence& r : solved->convergence) EXPECT_EQ(r.iterations, 1u);
  EXPECT_LE((solved->solution - b).norm(), 1e-15 * b.norm());
}

TEST(LinalgGmresBatch, FailuresEndTheSolve) {
  const Matrix b = random_matrix(6, 2, 6);
  // An operator that fails on its second application.
  int applications = 0;
  // The counter is shared by reference, so the second call across the whole solve fails, and its
  // message must come out unchanged.
  PackedOperator failing = [&](std::span<const cplx> x, std::uint64_t) -> quorix_core::Result<std::vector<cplx>> {
    if (++applications == 2) return quorix_core::Error::invalid_input("operator failed");
    return std::vector<cplx>(x.begin(), x.end());
  };
  EXPECT_EQ(error_text(gmres_batch(failing, b, {1e-10, 0.0, 5, 50})), "operator failed");
  // A b = 0 for b != 0: the first rotation has nothing to rotate.
  PackedOperator zero = [](std::span<const cplx> x, std::uint64_t) -> quorix_core::Result<std::vector<cplx>> {
    // Returns zeros of the input's size, so A b = 0 for the nonzero b.
    return std::vector<cplx>(x.size());
  };
  auto broken = gmres_batch(zero, b, kDefaults);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "GMRES Arnoldi breakdown before convergence");
}

}  // namespace
