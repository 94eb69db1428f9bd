#include "core/linalg/blas.hpp"

#include <climits>

#include <cblas.h>

#include "core/error.hpp"

namespace quorix_core::linalg::blas {
namespace {

blasint extent(std::uint64_t v) {
  if (v > static_cast<std::uint64_t>(INT_MAX)) internal_error("matrix extent beyond the BLAS integer range");
  return static_cast<blasint>(v);
}

// Leading dimensions must be at least 1 even for empty operands.
blasint leading(std::uint64_t v) { return extent(v == 0 ? 1 : v); }

CBLAS_TRANSPOSE flag(Op op) {
  switch (op) {
    case Op::None:
      return CblasNoTrans;
    case Op::Transpose:
      return CblasTrans;
    case Op::Adjoint:
      return CblasConjTrans;
    case Op::Conjugate:
      return CblasConjNoTrans;
  }
  return CblasNoTrans;
}

}  // namespace

void gemm(Op op_a, Op op_b, std::uint64_t m, std::uint64_t n, std::uint64_t k, cplx alpha, const cplx* a,
          std::uint64_t lda, const cplx* b, std::uint64_t ldb, cplx beta, cplx* c, std::uint64_t ldc) {
  if (m == 0 || n == 0) return;
  cblas_zgemm(CblasColMajor, flag(op_a), flag(op_b), extent(m), extent(n), extent(k), &alpha, a, leading(lda), b,
              leading(ldb), &beta, c, leading(ldc));
}

void trsm(Triangle uplo, Op op, Diagonal diag, std::uint64_t m, std::uint64_t n, const cplx* a, std::uint64_t lda,
          cplx* b, std::uint64_t ldb) {
  if (m == 0 || n == 0) return;
  const cplx one{1.0, 0.0};
  cblas_ztrsm(CblasColMajor, CblasLeft, uplo == Triangle::Lower ? CblasLower : CblasUpper, flag(op),
              diag == Diagonal::Unit ? CblasUnit : CblasNonUnit, extent(m), extent(n), &one, a, leading(lda), b,
              leading(ldb));
}

}  // namespace quorix_core::linalg::blas
