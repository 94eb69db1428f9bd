// Blocked right-looking LU with row partial pivoting, each block column
// factored by the recursive algorithm (halving down to 16 columns, then
// column by column), and the solves that undo pivoting and scaling.
//
// Parallel structure: the work is a set of steps (k, j), block column j
// taking the update of step k or, for k = j, being factored
// (panels::run_factor_steps). The steps of one column run in order and wait
// only for the factor they apply, so while one worker factors the next block
// column the others carry on with the updates of as many earlier steps as
// they can: the serial panel factorizations overlap the trailing GEMMs, which
// keep every worker busy. The block width depends on n only and every column
// sees the same sequence of kernel calls: results are the same for every
// number of workers.
#include "core/linalg/lu.hpp"

#include <cmath>
#include <cstdlib>
#include <memory>

#include "core/linalg/blas.hpp"
#include "core/linalg/panels.hpp"
#include "core/numerics/complex.hpp"
#include "core/numerics/reserve.hpp"

namespace quorix_core::linalg {
namespace {

using blas::Diagonal;
using blas::Op;
using blas::Triangle;

constexpr std::uint64_t kRecursionLeaf = 16;
const cplx kOne{1.0, 0.0};
const cplx kMinusOne{-1.0, 0.0};

// Pivot magnitude |Re| + |Im|: cheap and free of overflow.
double pivot_size(cplx z) { return std::fabs(z.real()) + std::fabs(z.imag()); }

// Applies the swaps ipiv[first..last) (row i with row ipiv[i], relative to a)
// to the columns [0, cols) of a.
void swap_rows(cplx* a, std::uint64_t lda, std::uint64_t cols, const std::uint64_t* ipiv, std::uint64_t first,
               std::uint64_t last) {
  for (std::uint64_t c = 0; c < cols; ++c) {
    cplx* col = a + c * lda;
    for (std::uint64_t i = first; i < last; ++i) {
      if (ipiv[i] != i) std::swap(col[i], col[ipiv[i]]);
    }
  }
}

// Column-by-column factorization of an m x nc panel (nc small).
void factor_columns(cplx* a, std::uint64_t m, std::uint64_t nc, std::uint64_t lda, std::uint64_t* ipiv) {
  const std::uint64_t steps = std::min(m, nc);
  for (std::uint64_t c = 0; c < steps; ++c) {
    cplx* col = a + c * lda;
    std::uint64_t p = c;
    double best = pivot_size(col[c]);
    for (std::uint64_t i = c + 1; i < m; ++i) {
      const double v = pivot_size(col[i]);
      if (v > best) best = v, p = i;
    }
    ipiv[c] = p;
    if (best == 0.0) continue;  // an exact zero pivot: the column below is zero too
    if (p != c) {
      for (std::uint64_t j = 0; j < nc; ++j) std::swap(a[c + j * lda], a[p + j * lda]);
    }
    const cplx pivot = col[c];
    if (std::abs(pivot) >= 0x1p-1022) {
      const cplx r = numerics::ratio(kOne, pivot);
      for (std::uint64_t i = c + 1; i < m; ++i) col[i] = numerics::mul(col[i], r);
    } else {
      for (std::uint64_t i = c + 1; i < m; ++i) col[i] = numerics::ratio(col[i], pivot);
    }
    for (std::uint64_t j = c + 1; j < nc; ++j) {
      cplx* cj = a + j * lda;
      const cplx u = cj[c];
      if (u == cplx{}) continue;
      for (std::uint64_t i = c + 1; i < m; ++i) cj[i] -= numerics::mul(col[i], u);
    }
  }
}

// Recursive factorization of an m x nc panel (m >= nc); ipiv relative to a.
void factor_panel(cplx* a, std::uint64_t m, std::uint64_t nc, std::uint64_t lda, std::uint64_t* ipiv) {
  if (nc <= kRecursionLeaf) {
    factor_columns(a, m, nc, lda, ipiv);
    return;
  }
  const std::uint64_t n1 = nc / 2, n2 = nc - n1;
  cplx* right = a + n1 * lda;
  factor_panel(a, m, n1, lda, ipiv);
  swap_rows(right, lda, n2, ipiv, 0, n1);
  blas::trsm(Triangle::Lower, Op::None, Diagonal::Unit, n1, n2, a, lda, right, lda);
  blas::gemm(Op::None, Op::None, m - n1, n2, n1, kMinusOne, a + n1, lda, right, lda, kOne, right + n1, lda);
  factor_panel(right + n1, m - n1, n2, lda, ipiv + n1);
  for (std::uint64_t i = n1; i < nc; ++i) ipiv[i] += n1;
  swap_rows(a, lda, n1, ipiv, n1, nc);
}

// Block column [j0, j0 + jb) of the n x n matrix, ipiv made absolute.
void factor_block(cplx* a, std::uint64_t n, std::uint64_t lda, std::uint64_t* ipiv, std::uint64_t j0,
                  std::uint64_t jb) {
  factor_panel(a + j0 + j0 * lda, n - j0, jb, lda, ipiv + j0);
  for (std::uint64_t i = j0; i < j0 + jb; ++i) ipiv[i] += j0;
}

// 64-byte aligned scratch of complex doubles.
struct FreeDeleter {
  void operator()(cplx* p) const { std::free(p); }
};
using Scratch = std::unique_ptr<cplx[], FreeDeleter>;

Result<Scratch> aligned_scratch(std::uint64_t count) {
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(count, std::uint64_t{16}, &bytes) || bytes > (~std::uint64_t{0} - 2048)) {
    return Error::out_of_memory(count, 16);
  }
  // Rounded to the alignment, plus spare room behind the end: the library's
  // kernels may read a few elements past a vector (see lapack.cpp).
  bytes = (bytes + 63) / 64 * 64 + 1024;
  void* p = std::aligned_alloc(64, bytes == 0 ? 64 : bytes);
  if (p == nullptr) return Error::out_of_memory(count, 16);
  return Scratch(static_cast<cplx*>(p));
}

}  // namespace

void factor_in_place(cplx* a, std::uint64_t n, std::uint64_t lda, std::uint64_t* ipiv, std::uint64_t workers) {
  if (n == 0) return;
  const std::uint64_t nb = panels::lu_block(n);
  const std::uint64_t blocks = (n + nb - 1) / nb;
  if (blocks == 1) {
    // One block column: its factor step is the whole work. The small factors
    // of the S-matrix products come here by the thousand; no step board.
    factor_block(a, n, lda, ipiv, 0, n);
    return;
  }
  panels::run_factor_steps(blocks, workers, [&](std::uint64_t k, std::uint64_t j) {
    const std::uint64_t k0 = k * nb, kb = std::min(nb, n - k0);
    if (k == j) {
      factor_block(a, n, lda, ipiv, k0, kb);
      return;
    }
    // Block column j takes step k: the step's row swaps, the solve with its
    // unit lower diagonal block, and the update of the rows below.
    const std::uint64_t c0 = j * nb, w = std::min(nb, n - c0);
    cplx* top = a + k0 + c0 * lda;
    const cplx* diag = a + k0 + k0 * lda;
    swap_rows(a + c0 * lda, lda, w, ipiv, k0, k0 + kb);
    blas::trsm(Triangle::Lower, Op::None, Diagonal::Unit, kb, w, diag, lda, top, lda);
    blas::gemm(Op::None, Op::None, n - k0 - kb, w, kb, kMinusOne, diag + kb, lda, top, lda, kOne, top + kb, lda);
  });
  // Each block column of L takes the row swaps of the blocks after it.
  panels::run(blocks - 1, workers, [&](std::uint64_t b) {
    const std::uint64_t j0 = b * nb;
    swap_rows(a + j0 * lda, lda, nb, ipiv, j0 + nb, n);
  });
}

Result<Lu> Lu::create(Matrix matrix) {
  // Assigned, not initialised: g++ 12 misreads a move of the optional out of the Result as uninitialised.
  std::optional<Equilibration> equilibration;
  QX_TRY_ASSIGN(equilibration, equilibrate(matrix));
  const auto n = static_cast<std::uint64_t>(matrix.rows());
  QX_TRY_ASSIGN(std::vector<std::uint64_t> ipiv, numerics::memory::allocate<std::uint64_t>(n));
  QX_TRY_ASSIGN(std::vector<std::uint64_t> perm, numerics::memory::allocate<std::uint64_t>(n));
  QX_TRY_ASSIGN(std::vector<std::uint64_t> perm_inv, numerics::memory::allocate<std::uint64_t>(n));
  factor_in_place(matrix.data(), n, n, ipiv.data(), panels::lu_threads(n, threads::current_num_threads()));
  for (std::uint64_t i = 0; i < n; ++i) perm[i] = i;
  for (std::uint64_t i = 0; i < n; ++i) std::swap(perm[i], perm[ipiv[i]]);
  for (std::uint64_t i = 0; i < n; ++i) perm_inv[perm[i]] = i;
  for (std::uint64_t i = 0; i < n; ++i) {
    if (matrix(i, i) == cplx{}) return Error::singular();
  }
  return Lu{std::move(matrix), std::move(equilibration), std::move(perm), std::move(perm_inv)};
}

Status Lu::solve_with(MutView rhs, bool adjoint) const {
  const std::uint64_t n = order(), m = rhs.cols;
  if (rhs.rows != n) internal_error("right-hand side rows differ from the factor's order");
  if (m == 0) return {};
  std::uint64_t count = 0;
  if (__builtin_mul_overflow(n, m, &count)) return Error::out_of_memory(~std::uint64_t{0}, 16);
  QX_TRY_ASSIGN(Scratch scratch, aligned_scratch(count));
  const double* rho = equilibration ? equilibration->row_scales.data() : nullptr;
  const double* gamma = equilibration ? equilibration->column_scales.data() : nullptr;
  const cplx* f = factors.data();
  const std::uint64_t width = panels::solve_panel_width(m);
  const std::uint64_t panels = (m + width - 1) / width;
  panels::run(panels, panels::solve_threads(n, m, threads::current_num_threads()), [&](std::uint64_t p) {
    const std::uint64_t c0 = p * width, w = std::min(width, m - c0);
    cplx* s = scratch.get() + c0 * n;
    if (!adjoint) {
      // X = C A'^-1 R B with A' = P^T L U.
      for (std::uint64_t j = 0; j < w; ++j)
        for (std::uint64_t i = 0; i < n; ++i) {
          const std::uint64_t r = perm[i];
          s[i + j * n] = rho ? rhs(r, c0 + j) * rho[r] : rhs(r, c0 + j);
        }
      blas::trsm(Triangle::Lower, Op::None, Diagonal::Unit, n, w, f, n, s, n);
      blas::trsm(Triangle::Upper, Op::None, Diagonal::NonUnit, n, w, f, n, s, n);
      for (std::uint64_t j = 0; j < w; ++j)
        for (std::uint64_t i = 0; i < n; ++i) rhs(i, c0 + j) = gamma ? s[i + j * n] * gamma[i] : s[i + j * n];
    } else {
      // X = R A'^-H C B with A'^H = U^H L^H P.
      for (std::uint64_t j = 0; j < w; ++j)
        for (std::uint64_t i = 0; i < n; ++i) s[i + j * n] = gamma ? rhs(i, c0 + j) * gamma[i] : rhs(i, c0 + j);
      blas::trsm(Triangle::Upper, Op::Adjoint, Diagonal::NonUnit, n, w, f, n, s, n);
      blas::trsm(Triangle::Lower, Op::Adjoint, Diagonal::Unit, n, w, f, n, s, n);
      for (std::uint64_t j = 0; j < w; ++j)
        for (std::uint64_t i = 0; i < n; ++i) {
          const cplx v = s[perm_inv[i] + j * n];
          rhs(i, c0 + j) = rho ? v * rho[i] : v;
        }
    }
  });
  return {};
}

}  // namespace quorix_core::linalg
