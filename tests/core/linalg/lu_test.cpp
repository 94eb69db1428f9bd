#include "core/linalg/lu.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <vector>

#include "linalg/linalg_support.hpp"
#include "test_support.hpp"

namespace {

using namespace quorix_core::linalg;
using quorix_test::error_text;
using namespace quorix_test::linalg;

// R A C rebuilt from the factor: P^T L U, undone by the scales.
Matrix rebuild(const Lu& lu) {
  const Eigen::Index n = lu.factors.rows();
  Matrix l = Matrix::Identity(n, n), u = Matrix::Zero(n, n);
  for (Eigen::Index j = 0; j < n; ++j)
    for (Eigen::Index i = 0; i < n; ++i) (i > j ? l(i, j) : u(i, j)) = lu.factors(i, j);
  const Matrix lu_product = naive_product(l, u);
  Matrix a(n, n);
  for (Eigen::Index i = 0; i < n; ++i) a.row(static_cast<Eigen::Index>(lu.perm[i])) = lu_product.row(i);
  if (lu.equilibration) {
    for (Eigen::Index j = 0; j < n; ++j)
      for (Eigen::Index i = 0; i < n; ++i)
        a(i, j) /= lu.equilibration->row_scales[i] * lu.equilibration->column_scales[j];
  }
  return a;
}

// Rows and columns scaled by 10^(+-8) in a fixed pattern.
Matrix badly_scaled(std::uint64_t n, std::uint64_t seed) {
  Matrix a = random_matrix(n, n, seed);
  for (Eigen::Index i = 0; i < a.rows(); ++i) {
    a.row(i) *= (i % 3 == 0) ? 1e8 : (i % 3 == 1 ? 1e-8 : 1.0);
    a.col(i) *= (i % 2 == 0) ? 1e-8 : 1e8;
  }
  return a;
}

TEST(LinalgLu, InvalidAndSingularOperators) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    Matrix a;
    const char* message;
  };
  Matrix nan_entry = Matrix::Identity(3, 3);
  nan_entry(2, 1) = cplx(0, nan);
  Matrix inf_entry = Matrix::Identity(2, 2);
  inf_entry(0, 0) = cplx(INFINITY, 0);
  Matrix zero_row = random_matrix(4, 4, 1);
  zero_row.row(2).setZero();
  Matrix zero_col = random_matrix(4, 4, 2);
  zero_col.col(1).setZero();
  // Read in panels of columns, by 4 workers from n = 64 on.
  Budget budget(4);
  Matrix nan_last = random_matrix(65, 65, 3);
  nan_last(64, 64) = cplx(nan, 0);
  Matrix inf_inside = random_matrix(130, 130, 4);
  inf_inside(3, 70) = cplx(0, -INFINITY);
  Matrix rank_one(2, 2);
  rank_one << 1, 2, 2, 4;  // gmin / gmax = 0.25: unscaled, exact zero pivot
  Case cases[] = {
      {Matrix(2, 3), "require a finite nonempty square operator"},
      {Matrix(0, 0), "require a finite nonempty square operator"},
      {nan_entry, "require a finite nonempty square operator"},
      {inf_entry, "require a finite nonempty square operator"},
      {nan_last, "require a finite nonempty square operator"},
      {inf_inside, "require a finite nonempty square operator"},
      {Matrix::Zero(1, 1), "singular linear system"},
      {Matrix::Zero(70, 70), "singular linear system"},
      {zero_row, "singular linear system"},
      {zero_col, "singular linear system"},
      {rank_one, "singular linear system"},
  };
  for (Case& c : cases) {
    if (c.a.size() == 6) c.a.setOnes();
    EXPECT_EQ(error_text(Lu::create(c.a)), c.message) << c.a.rows() << "x" << c.a.cols();
  }
}

TEST(LinalgLu, EquilibrationRule) {
  // diag(1, 1e-3): spread and weak diagonal, rmin = cmin: rows first.
  Matrix d = Matrix::Zero(2, 2);
  d(0, 0) = 1.0;
  d(1, 1) = 1e-3;
  auto lu = Lu::create(d);
  ASSERT_TRUE(lu);
  ASSERT_TRUE(lu->equilibration);
  EXPECT_EQ(lu->equilibration->row_scales, (std::vector<double>{1.0, 1.0 / 1e-3}));
  EXPECT_EQ(lu->equilibration->column_scales, (std::vector<double>{1.0, 1.0}));
  EXPECT_NEAR(std::abs(lu->factors(1, 1) - 1.0), 0.0, 1e-15);

  // Entries over many orders of magnitude but a strong diagonal: unscaled.
  Matrix strong = Matrix::Identity(3, 3);
  strong(0, 2) = 1e-12;
  strong(2, 0) = cplx(0, 1e-9);
  EXPECT_FALSE(Lu::create(strong)->equilibration);
  // [z] with z != 0 is never scaled.
  EXPECT_FALSE(Lu::create(Matrix::Constant(1, 1, cplx(0, 3e-200)))->equilibration);

  // Columns far apart: the scaled factor stays within [2^-1022, 2^1022].
  Matrix wide = badly_scaled(6, 3);
  auto scaled = Lu::create(wide);
  ASSERT_TRUE(scaled && scaled->equilibration);
  for (double s : scaled->equilibration->row_scales) EXPECT_TRUE(s >= 0x1p-1022 && s <= 0x1p1022);
}

TEST(LinalgLu, FactorRebuildsTheScaledMatrix) {
  for (std::uint64_t n : {1, 2, 5, 16, 17, 63, 64, 65, 130, 200}) {
    for (bool scaled : {false, true}) {
      const Matrix a = scaled ? badly_scaled(n, n) : random_matrix(n, n, n);
      auto lu = Lu::create(a);
      ASSERT_TRUE(lu) << error_text(lu);
      EXPECT_EQ(lu->equilibration.has_value(), scaled && n > 1);
      std::vector<std::uint64_t> seen(n, 0);
      for (std::uint64_t i = 0; i < n; ++i) {
        ASSERT_LT(lu->perm[i], n);
        EXPECT_EQ(lu->perm_inv[lu->perm[i]], i);
        ++seen[lu->perm[i]];
      }
      EXPECT_EQ(std::count(seen.begin(), seen.end(), 1u), static_cast<long>(n));
      // |L| <= 1 by partial pivoting, so R A C - P^T L U is at rounding level
      // relative to the scaled matrix; compare entry-wise in scaled units.
      const Matrix back = rebuild(*lu);
      double err = 0.0;
      for (Eigen::Index j = 0; j < a.cols(); ++j)
        for (Eigen::Index i = 0; i < a.rows(); ++i) {
          const double r = lu->equilibration ? lu->equilibration->row_scales[i] : 1.0;
          const double c = lu->equilibration ? lu->equilibration->column_scales[j] : 1.0;
          err = std::max(err, std::abs((back(i, j) - a(i, j)) * r * c));
        }
      EXPECT_LT(err, 1e-13 * static_cast<double>(n)) << n << (scaled ? " scaled" : "");
    }
  }
}

TEST(LinalgLu, PlainAndAdjointSolves) {
  for (std::uint64_t n : {1, 3, 64, 97, 300}) {
    for (bool scaled : {false, true}) {
      const Matrix a = scaled ? badly_scaled(n, 7 * n) : random_matrix(n, n, 7 * n);
      auto lu = Lu::create(a);
      ASSERT_TRUE(lu);
      for (std::uint64_t m : {1, 5, 70}) {
        const Matrix b = random_matrix(n, m, n + m);
        for (bool adjoint : {false, true}) {
          Matrix x = b;
          ASSERT_TRUE(lu->solve_with(mut_view(x), adjoint));
          const Matrix ax = naive_product(adjoint ? Matrix(a.adjoint()) : a, x);
          // Backward error: residual against |A| |X| + |B| row by row.
          double worst = 0.0;
          const Matrix abs_a = adjoint ? Matrix(a.adjoint().cwiseAbs().cast<cplx>()) : Matrix(a.cwiseAbs().cast<cplx>());
          const Matrix bound = naive_product(abs_a, Matrix(x.cwiseAbs().cast<cplx>()));
          for (Eigen::Index j = 0; j < b.cols(); ++j)
            for (Eigen::Index i = 0; i < b.rows(); ++i)
              worst = std::max(worst, std::abs(ax(i, j) - b(i, j)) / (bound(i, j).real() + std::abs(b(i, j))));
          EXPECT_LT(worst, 1e-13) << n << " " << m << (adjoint ? " adjoint" : " plain") << (scaled ? " scaled" : "");
        }
      }
    }
  }
}

TEST(LinalgLu, StridedRightHandSides) {
  const std::uint64_t n = 9, m = 4;
  const Matrix a = random_matrix(n, n, 11);
  auto lu = Lu::create(a);
  ASSERT_TRUE(lu);
  const Matrix b = random_matrix(n, m, 12);
  Matrix expected = b;
  ASSERT_TRUE(lu->solve_with(mut_view(expected), false));
  // Row-major storage with padding: row stride 6, column stride 1.
  std::vector<cplx> storage(n * 6, cplx(99, 99));
  MutView rhs{storage.data(), n, m, 6, 1};
  for (std::uint64_t i = 0; i < n; ++i)
    for (std::uint64_t j = 0; j < m; ++j) rhs(i, j) = b(i, j);
  ASSERT_TRUE(lu->solve_with(rhs, false));
  for (std::uint64_t i = 0; i < n; ++i) {
    for (std::uint64_t j = 0; j < m; ++j) EXPECT_EQ(rhs(i, j), expected(i, j));
    EXPECT_EQ(storage[i * 6 + 5], cplx(99, 99));  // padding untouched
  }
  Matrix none(n, 0);
  EXPECT_TRUE(lu->solve_with(mut_view(none), true));
}

// The factor and the solves are the same bit for bit whatever the number of
// workers that take the factorization's steps and the solves' panels.
TEST(LinalgLu, IdenticalForAnyThreadCount) {
  for (std::uint64_t n : {63, 64, 511, 1024, 2048}) {
    const Matrix a = random_matrix(n, n, 100 + n);
    const Matrix b = random_matrix(n, std::min<std::uint64_t>(n, 200), 200 + n);
    Matrix reference_factor, reference_plain, reference_adjoint;
    for (std::uint64_t workers : {1, 2, 3, 8}) {
      Matrix f = a;
      std::vector<std::uint64_t> ipiv(n);
      factor_in_place(f.data(), n, n, ipiv.data(), workers);
      Budget budget(workers);
      auto lu = Lu::create(a);
      ASSERT_TRUE(lu);
      Matrix plain = b, adjoint = b;
      ASSERT_TRUE(lu->solve_with(mut_view(plain), false));
      ASSERT_TRUE(lu->solve_with(mut_view(adjoint), true));
      if (workers == 1) {
        reference_factor = f;
        reference_plain = plain;
        reference_adjoint = adjoint;
        EXPECT_TRUE(same_bits(lu->factors, f));
      } else {
        EXPECT_TRUE(same_bits(f, reference_factor)) << n << " with " << workers;
        EXPECT_TRUE(same_bits(lu->factors, reference_factor)) << n << " with " << workers;
        EXPECT_TRUE(same_bits(plain, reference_plain)) << n << " with " << workers;
        EXPECT_TRUE(same_bits(adjoint, reference_adjoint)) << n << " with " << workers;
      }
    }
  }
  // An equilibrated operator: its maxima are read in blocks of rows by the workers.
  const Matrix spread = badly_scaled(700, 9);
  std::optional<Lu> serial;
  for (std::uint64_t workers : {1, 3, 4}) {
    Budget budget(workers);
    auto lu = Lu::create(spread);
    ASSERT_TRUE(lu && lu->equilibration);
    if (!serial) {
      serial = std::move(*lu);
      continue;
    }
    EXPECT_EQ(lu->equilibration->row_scales, serial->equilibration->row_scales) << workers;
    EXPECT_EQ(lu->equilibration->column_scales, serial->equilibration->column_scales) << workers;
    EXPECT_TRUE(same_bits(lu->factors, serial->factors)) << workers;
  }
  // The wider block of large orders, with a partial last block.
  const std::uint64_t n = 3100;
  const Matrix a = random_matrix(n, n, 3100);
  Matrix reference;
  std::vector<std::uint64_t> reference_ipiv;
  for (std::uint64_t workers : {1, 3, 8}) {
    Matrix f = a;
    std::vector<std::uint64_t> ipiv(n);
    factor_in_place(f.data(), n, n, ipiv.data(), workers);
    if (workers == 1) {
      reference = std::move(f);
      reference_ipiv = std::move(ipiv);
      continue;
    }
    EXPECT_TRUE(same_bits(f, reference)) << workers;
    EXPECT_EQ(ipiv, reference_ipiv) << workers;
  }
}

// Unblocked LU with the same pivot rule (largest |Re| + |Im|, the first row
// on ties), as the reference of exact cases.
Matrix unblocked_lu(Matrix a, std::vector<std::uint64_t>& ipiv) {
  const Eigen::Index n = a.rows();
  ipiv.assign(n, 0);
  auto size = [](cplx z) { return std::fabs(z.real()) + std::fabs(z.imag()); };
  for (Eigen::Index c = 0; c < n; ++c) {
    Eigen::Index p = c;
    for (Eigen::Index i = c + 1; i < n; ++i) {
      if (size(a(i, c)) > size(a(p, c))) p = i;
    }
    ipiv[c] = static_cast<std::uint64_t>(p);
    a.row(c).swap(a.row(p));
    if (a(c, c) == cplx{}) continue;
    for (Eigen::Index i = c + 1; i < n; ++i) {
      a(i, c) /= a(c, c);
      for (Eigen::Index j = c + 1; j < n; ++j) a(i, j) -= a(i, c) * a(c, j);
    }
  }
  return a;
}

// Sylvester-Hadamard matrices (entries +-1, here times 1 or i by column)
// tie the pivot candidates at every step, and their elimination is exact in
// binary: the blocked, recursive and parallel factor must pick the same rows
// and give the same numbers as the unblocked one.
TEST(LinalgLu, PivotTiesAreExactAcrossBlocks) {
  const Eigen::Index n = 256;
  Matrix h(n, n);
  for (Eigen::Index j = 0; j < n; ++j)
    for (Eigen::Index i = 0; i < n; ++i) {
      const double sign = __builtin_popcountll(static_cast<unsigned long long>(i & j)) % 2 ? -1.0 : 1.0;
      h(i, j) = j % 3 == 1 ? cplx(0, sign) : cplx(sign, 0);
    }
  std::vector<std::uint64_t> expected_ipiv;
  const Matrix expected = unblocked_lu(h, expected_ipiv);
  for (std::uint64_t workers : {1, 3, 8}) {
    Matrix f = h;
    std::vector<std::uint64_t> ipiv(n);
    factor_in_place(f.data(), n, n, ipiv.data(), workers);
    EXPECT_EQ(ipiv, expected_ipiv) << workers;
    EXPECT_TRUE(f == expected) << workers << " " << max_abs(f - expected);  // zeros may differ in sign
  }
  // The last row made equal to the first: an exact zero pivot at the end.
  Matrix singular = h;
  singular.row(n - 1) = singular.row(0);
  EXPECT_EQ(error_text(Lu::create(singular)), "singular linear system");
  singular.row(n - 1) *= cplx(0, 1);  // a multiple of it: singular all the same
  EXPECT_EQ(error_text(Lu::create(singular)), "singular linear system");
}

}  // namespace
