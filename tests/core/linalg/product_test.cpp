/*
 * Compares the complex matrix products with a naive reference over odd shapes, the three
 * conjugation forms, row-major and strided views, and the gemm and trsm kernels under every op
 * flag. Most checks use a tolerance that scales with the inner dimension. The thread-count test
 * instead demands identical bits for one, two and eight threads. Shape mismatches must raise
 * InternalError, and a final test counts buffer requests to show the library allocates through the
 * guarded allocator.
 */
#include "core/linalg/product.hpp"
#include "core/linalg/blas.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "linalg/linalg_support.hpp"

namespace {

using namespace quorix_core::linalg;
using namespace quorix_test::linalg;

// Builds the expected product by conjugating the named operand before a naive product; Plain
// leaves the switch and multiplies the operands unchanged.
Matrix reference(const Matrix& a, const Matrix& b, Form form) {
  switch (form) {
    case Form::LeftConjugated:
      return naive_product(a.conjugate(), b);
    case Form::RightConjugated:
      return naive_product(a, b.conjugate());
    case Form::Plain:
      break;
  }
  return naive_product(a, b);
}

TEST(LinalgProduct, ThreeFormsOnOddShapes) {
  struct Shape {
    std::uint64_t m, k, n;
  };
  // The shapes include an empty inner dimension (k = 0, so the result is all zeros), single rows
  // and columns, and sizes just past powers of two.
  const Shape shapes[] = {{3, 0, 4}, {1, 1000, 7}, {7, 5, 1}, {1, 1, 1}, {17, 33, 65}, {70, 64, 300}, {130, 90, 257}};
  for (const Shape& s : shapes) {
    const Matrix a = random_matrix(s.m, s.k, s.m + s.k);
    const Matrix b = random_matrix(s.k, s.n, s.k + s.n + 1);
    for (Form form : {Form::LeftConjugated, Form::Plain, Form::RightConjugated}) {
      const Matrix expected = reference(a, b, form);
      const Matrix c = product_views(view(a), view(b), form);
      ASSERT_EQ(c.rows(), static_cast<Eigen::Index>(s.m));
      ASSERT_EQ(c.cols(), static_cast<Eigen::Index>(s.n));
      // The bound grows with k because each entry sums k rounded terms; k = 0 still allows 1e-14.
      EXPECT_LE(max_abs(c - expected), 1e-14 * std::max<double>(1.0, s.k)) << s.m << "x" << s.k << "x" << s.n;
      // In place over stale contents, into a row-major destination.
      std::vector<cplx> storage(s.m * s.n, cplx(7, 7));
      // These view fields give a row-major layout, with row stride n and column stride 1. Entry
      // (i, j) therefore sits at i * n + j, as the check below reads it.
      product_into({storage.data(), s.m, s.n, static_cast<std::int64_t>(s.n), 1}, view(a), view(b), form);
      double err = 0.0;
      for (std::uint64_t i = 0; i < s.m; ++i)
        for (std::uint64_t j = 0; j < s.n; ++j) err = std::max(err, std::abs(storage[i * s.n + j] - expected(i, j)));
      EXPECT_LE(err, 1e-14 * std::max<double>(1.0, s.k));
    }
  }
}

TEST(LinalgProduct, AdjointsAndStridedViews) {
  const Matrix a = random_matrix(9, 6, 1), b = random_matrix(11, 6, 2);
  // A B^H against the explicit conjugate transpose.
  const Matrix expected = naive_product(a, b.adjoint());
  EXPECT_LE(max_abs(product_adjoint_right(a, b) - expected), 1e-14);
  Matrix c = Matrix::Constant(9, 11, cplx(5, 5));
  product_adjoint_right_into(c, a, b);
  EXPECT_LE(max_abs(c - expected), 1e-14);
  // A^H B: left-conjugated form on the transposed view.
  const Matrix d = random_matrix(9, 4, 3);
  EXPECT_LE(max_abs(product_views(view(a).transposed(), view(d), Form::LeftConjugated) - naive_product(a.adjoint(), d)),
            1e-14);
  // Every other row and column of a larger matrix: packed before the kernel.
  const Matrix big = random_matrix(12, 10, 4);
  // big is column-major with 12 rows, so row stride 2 and column stride 24 put view entry (i, j)
  // at 2i + 24j, which is big(2i, 2j).
  const View sparse{big.data(), 6, 5, 2, 24};
  Matrix sub(6, 5);
  for (Eigen::Index i = 0; i < 6; ++i)
    for (Eigen::Index j = 0; j < 5; ++j) sub(i, j) = big(2 * i, 2 * j);
  const Matrix e = random_matrix(5, 3, 5);
  EXPECT_LE(max_abs(product_views(sparse, view(e)) - naive_product(sub, e)), 1e-14);

  // Two left factors share one right factor; only the result shapes, 9 x 2 each, are checked.
  const auto pair = product_pair({view(a), view(a.conjugate().eval())}, random_matrix(6, 2, 6));
  EXPECT_EQ(pair[0].rows(), 9);
  EXPECT_EQ(pair[1].cols(), 2);
}

// op(X) as an explicit matrix.
Matrix applied(blas::Op op, const Matrix& x) {
  switch (op) {
    case blas::Op::None:
      return x;
    case blas::Op::Transpose:
      return x.transpose();
    case blas::Op::Adjoint:
      return x.adjoint();
    case blas::Op::Conjugate:
      return x.conjugate();
  }
  return x;
}

// Small calls are summed directly, larger ones go to the library: both sides
// of the size limit, every flag.
TEST(LinalgProduct, KernelsOnBothSidesOfTheDirectSize) {
  using blas::Op;
  const Op ops[] = {Op::None, Op::Transpose, Op::Adjoint, Op::Conjugate};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (std::uint64_t m : {2, 9}) {
    // Each m has its own k, giving one small and one larger call for every pair of flags.
    const std::uint64_t k = m == 2 ? 3 : 8;
    for (Op oa : ops)
      for (Op ob : ops) {
        // Transpose and Adjoint read an operand stored as k x m, so the stored shape is swapped
        // before the random fill, and the leading dimensions are the stored row counts.
        const bool ta = oa == Op::Transpose || oa == Op::Adjoint, tb = ob == Op::Transpose || ob == Op::Adjoint;
        const Matrix a = random_matrix(ta ? k : m, ta ? m : k, 1), b = random_matrix(tb ? m : k, tb ? k : m, 2);
        const Matrix ab = naive_product(applied(oa, a), applied(ob, b));
        // beta = 0 never reads C (NaN there); beta = 1 and general alpha, beta.
        Matrix c = Matrix::Constant(m, m, cplx(nan, nan));
        blas::gemm(oa, ob, m, m, k, 1.0, a.data(), a.rows(), b.data(), b.rows(), 0.0, c.data(), m);
        EXPECT_LE(max_abs(c - ab), 1e-14) << m;
        const Matrix c0 = random_matrix(m, m, 3);
        const cplx alpha(0.5, -1.5), beta(-0.25, 2.0);
        c = c0;
        blas::gemm(oa, ob, m, m, k, alpha, a.data(), a.rows(), b.data(), b.rows(), beta, c.data(), m);
        EXPECT_LE(max_abs(c - (alpha * ab + beta * c0)), 1e-13) << m;
      }
    for (auto uplo : {blas::Triangle::Lower, blas::Triangle::Upper})
      for (Op op : ops)
        for (auto diag : {blas::Diagonal::NonUnit, blas::Diagonal::Unit}) {
          // A well-conditioned triangle; the other triangle holds NaN and is never read.
          Matrix t = random_matrix(m, m, 4);
          // Adding 4 + 1i to the diagonal keeps the triangle far from singular, so the 1e-13
          // residual bound holds.
          t.diagonal().array() += cplx(4.0, 1.0);
          Matrix full = uplo == blas::Triangle::Lower ? Matrix(t.triangularView<Eigen::Lower>())
                                                      : Matrix(t.triangularView<Eigen::Upper>());
          // With a unit diagonal the reference uses ones, so trsm must not depend on the stored
          // diagonal values.
          if (diag == blas::Diagonal::Unit) full.diagonal().setOnes();
          for (Eigen::Index j = 0; j < t.cols(); ++j)
            for (Eigen::Index i = 0; i < t.rows(); ++i)
              if ((uplo == blas::Triangle::Lower) ? i < j : i > j) t(i, j) = cplx(nan, nan);
          const Matrix b0 = random_matrix(m, k, 5);
          Matrix x = b0;
          blas::trsm(uplo, op, diag, m, k, t.data(), m, x.data(), m);
          // The check is a residual: op(T) X must reproduce B, which avoids forming an inverse.
          EXPECT_LE(max_abs(naive_product(applied(op, full), x) - b0), 1e-13) << m;
        }
  }
}

TEST(LinalgProduct, MismatchedShapesAreRejected) {
  const Matrix a = random_matrix(3, 4, 1), b = random_matrix(5, 2, 2);
  Matrix c(3, 2);
  // a is 3 x 4 and b is 5 x 2, so the inner sizes 4 and 5 differ. The second call has matching
  // inner sizes but a 2 x 2 destination for a 3 x 2 result.
  EXPECT_THROW(product_into(mut_view(c), view(a), view(b)), quorix_core::InternalError);
  Matrix wrong(2, 2);
  EXPECT_THROW(product_into(mut_view(wrong), view(a), view(random_matrix(4, 2, 3))), quorix_core::InternalError);
}

TEST(LinalgProduct, IdenticalForAnyThreadCount) {
  for (std::uint64_t n : {63, 64, 511, 1024}) {
    const Matrix a = random_matrix(n, n, 1 + n), b = random_matrix(n, n, 2 + n);
    Matrix first;
    for (std::uint64_t threads : {1, 2, 8}) {
      // Each pass builds a Budget from its thread count. The threads == 1 pass runs first and
      // stores the result that the later passes must match bit for bit.
      Budget budget(threads);
      const Matrix c = product_views(view(a), view(b).transposed(), Form::RightConjugated);
      if (threads == 1) first = c;
      else EXPECT_TRUE(same_bits(c, first)) << n << " with " << threads;
    }
  }
}

}  // namespace

namespace {

// The library's buffer requests come to our allocator.
TEST(LinalgProduct, LibraryBuffersComeFromOurAllocator) {
  // A 300 x 300 product must raise the count, so the library requests at least one buffer through
  // the counted allocator.
  const auto before = quorix_core::linalg::blas::guarded_buffer_requests();
  const Matrix a = random_matrix(300, 300, 1);
  (void)product_views(view(a), view(a));
  EXPECT_GT(quorix_core::linalg::blas::guarded_buffer_requests(), before);
}

}  // namespace
