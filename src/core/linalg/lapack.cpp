/*
 * Wraps three LAPACK routines through their Fortran symbols: zgees for the complex Schur form,
 * ztrevc3 for the eigenvectors of the triangular factor multiplied by the Schur vectors, and
 * zgesdd for the thin SVD. Each routine is called twice, first with lwork = -1 as a workspace
 * query whose size comes back in the real part of the first work element, then with a buffer of at
 * least that size. Inputs are copied because the routines overwrite them, and every call sits
 * inside a blas::LibraryCall scope.
 */
#include "core/linalg/lapack.hpp"

#include <algorithm>
#include <climits>
#include <cstddef>

#include "core/linalg/blas.hpp"
#include "core/numerics/reserve.hpp"

extern "C" {
using lapack_int = int;
using cplx_t = std::complex<double>;
// The trailing std::size_t parameters are the hidden lengths of the character arguments, passed as
// 1 at each call.
void zgees_(const char* jobvs, const char* sort, void* select, const lapack_int* n, cplx_t* a, const lapack_int* lda,
            lapack_int* sdim, cplx_t* w, cplx_t* vs, const lapack_int* ldvs, cplx_t* work, const lapack_int* lwork,
            double* rwork, lapack_int* bwork, lapack_int* info, std::size_t, std::size_t);
void ztrevc3_(const char* side, const char* howmny, const lapack_int* select, const lapack_int* n, cplx_t* t,
              const lapack_int* ldt, cplx_t* vl, const lapack_int* ldvl, cplx_t* vr, const lapack_int* ldvr,
              const lapack_int* mm, lapack_int* m, cplx_t* work, const lapack_int* lwork, double* rwork,
              const lapack_int* lrwork, lapack_int* info, std::size_t, std::size_t);
void zgesdd_(const char* jobz, const lapack_int* m, const lapack_int* n, cplx_t* a, const lapack_int* lda, double* s,
             cplx_t* u, const lapack_int* ldu, cplx_t* vt, const lapack_int* ldvt, cplx_t* work,
             const lapack_int* lwork, double* rwork, lapack_int* iwork, lapack_int* info, std::size_t);
}

namespace quorix_core::linalg::lapack {
namespace {

using numerics::memory::allocate;

lapack_int extent(Eigen::Index v) {
  // Extents above INT_MAX / 2 abort. Zero becomes 1 because LAPACK leading dimensions must be at
  // least 1.
  if (v > INT_MAX / 2) internal_error("matrix extent beyond the LAPACK integer range");
  return static_cast<lapack_int>(std::max<Eigen::Index>(v, 1));
}

// The kernels under these drivers (zgemv on a strided vector, as the
// Householder steps of the bidiagonal reduction use) may read one stride
// step past the end of a vector, that is up to a column past the end of a
// matrix; an allocation that ends next to an unmapped page (a thread stack's
// guard page, say) then faults. Every array handed to the drivers carries a
// column and a little more of spare elements behind its end.
template <class T>
Result<std::vector<T>> padded(std::uint64_t n, std::uint64_t column) {
  // For example a 100 x 100 matrix with a column of 100 gives 10000 + 100 + 64 elements.
  return allocate<T>(n + column + 64);
}

Result<std::vector<cplx>> padded_copy(const Matrix& m) {
  QX_TRY_ASSIGN(std::vector<cplx> out,
                padded<cplx>(static_cast<std::uint64_t>(m.size()),
                             static_cast<std::uint64_t>(std::max(m.rows(), m.cols()))));
  std::copy(m.data(), m.data() + m.size(), out.begin());
  return out;
}

Matrix matrix_from(const std::vector<cplx>& v, Eigen::Index rows, Eigen::Index cols) {
  // The map covers only the first rows * cols entries, leaving the padding behind. Converting it
  // to Matrix copies them out of the buffer.
  return Eigen::Map<const Matrix>(v.data(), rows, cols);
}

// The optimal workspace reported by a query, at least `minimum`.
std::uint64_t query_size(cplx q, std::uint64_t minimum) {
  // The real part is truncated to an integer and raised to the minimum; for example a query of 96
  // with minimum 200 gives 200.
  return std::max(minimum, static_cast<std::uint64_t>(q.real()));
}

}  // namespace

Result<Schur> schur_eigenvectors(const Matrix& matrix) {
  const Eigen::Index n = matrix.rows();
  const auto nn = static_cast<std::uint64_t>(n);
  const lapack_int ni = extent(n);
  const std::uint64_t col = nn;
  QX_TRY_ASSIGN(std::vector<cplx> a, padded_copy(matrix));
  QX_TRY_ASSIGN(std::vector<cplx> values, padded<cplx>(nn, nn));
  QX_TRY_ASSIGN(std::vector<cplx> vectors, padded<cplx>(nn * nn, nn));
  QX_TRY_ASSIGN(std::vector<double> rwork, padded<double>(2 * nn, nn));
  lapack_int sdim = 0, info = 0, lwork = -1;
  cplx query{};
  {
    const blas::LibraryCall call;
    // jobvs "V" stores the Schur vectors in `vectors` and turns `a` into T. With sort "N", select
    // and bwork are not referenced, so they may be null.
    zgees_("V", "N", nullptr, &ni, a.data(), &ni, &sdim, values.data(), vectors.data(), &ni, &query, &lwork,
           rwork.data(), nullptr, &info, 1, 1);
  }
  std::uint64_t size = query_size(query, 2 * nn);
  QX_TRY_ASSIGN(std::vector<cplx> work, padded<cplx>(size, col));
  // A size above INT_MAX is capped in lwork, while the buffer keeps its full length.
  lwork = static_cast<lapack_int>(std::min<std::uint64_t>(size, INT_MAX));
  {
    const blas::LibraryCall call;
    zgees_("V", "N", nullptr, &ni, a.data(), &ni, &sdim, values.data(), vectors.data(), &ni, work.data(), &lwork,
           rwork.data(), nullptr, &info, 1, 1);
  }
  // A bad argument and a failed QR iteration are reported alike.
  if (info != 0) return Error::not_converged("eigendecomposition: NoConvergence");
  // Right eigenvectors of T, multiplied by Q in place.
  lapack_int m = 0;
  lwork = -1;
  const lapack_int lrwork = ni;
  {
    const blas::LibraryCall call;
    // side "R" with howmny "B" overwrites the Schur vectors in `vectors` with the right
    // eigenvectors Q X. vl and select are unused in this mode, and m returns the number of columns
    // written.
    ztrevc3_("R", "B", nullptr, &ni, a.data(), &ni, nullptr, &ni, vectors.data(), &ni, &ni, &m, &query, &lwork,
             rwork.data(), &lrwork, &info, 1, 1);
  }
  size = query_size(query, 2 * nn);
  // Reassigning work frees the buffer of the Schur step.
  QX_TRY_ASSIGN(work, padded<cplx>(size, col));
  lwork = static_cast<lapack_int>(std::min<std::uint64_t>(size, INT_MAX));
  {
    const blas::LibraryCall call;
    ztrevc3_("R", "B", nullptr, &ni, a.data(), &ni, nullptr, &ni, vectors.data(), &ni, &ni, &m, work.data(), &lwork,
             rwork.data(), &lrwork, &info, 1, 1);
  }
  if (info != 0) return Error::not_converged("eigendecomposition: NoConvergence");
  // Trimming to n drops the padding before the values are returned.
  values.resize(nn);
  return Schur{std::move(values), matrix_from(vectors, n, n)};
}

Result<Svd> thin_svd(const Matrix& matrix) {
  const Eigen::Index m = matrix.rows(), n = matrix.cols(), k = std::min(m, n);
  const lapack_int mi = extent(m), ni = extent(n), ki = extent(k);
  const auto mx = static_cast<std::uint64_t>(std::max(m, n)), mn = static_cast<std::uint64_t>(k);
  const std::uint64_t col = mx;
  QX_TRY_ASSIGN(std::vector<cplx> a, padded_copy(matrix));
  QX_TRY_ASSIGN(std::vector<cplx> u, padded<cplx>(static_cast<std::uint64_t>(m) * mn, col));
  QX_TRY_ASSIGN(std::vector<cplx> vt, padded<cplx>(mn * static_cast<std::uint64_t>(n), col));
  QX_TRY_ASSIGN(std::vector<double> s, padded<double>(mn, col));
  // zgesdd's real workspace for jobz "S" is k max(5k + 7, 2 max(m,n) + 2k + 1). For example m 6
  // and n 4 give k 4 and 4 * 27 = 108.
  QX_TRY_ASSIGN(std::vector<double> rwork,
                padded<double>(std::max<std::uint64_t>(1, mn * std::max(5 * mn + 7, 2 * mx + 2 * mn + 1)), col));
  QX_TRY_ASSIGN(std::vector<lapack_int> iwork, padded<lapack_int>(8 * mn, col));
  lapack_int info = 0, lwork = -1;
  cplx query{};
  {
    const blas::LibraryCall call;
    // jobz "S" writes the first k columns of U into u with leading dimension m and the first k
    // rows of V^H into vt with leading dimension k.
    zgesdd_("S", &mi, &ni, a.data(), &mi, s.data(), u.data(), &mi, vt.data(), &ki, &query, &lwork, rwork.data(),
            iwork.data(), &info, 1);
  }
  // The minimum complex workspace is k^2 + 2k + max(m,n); for example a 6 x 4 matrix gives 16 + 8
  // + 6 = 30.
  const std::uint64_t size = query_size(query, mn * mn + 2 * mn + mx);
  QX_TRY_ASSIGN(std::vector<cplx> work, padded<cplx>(size, col));
  lwork = static_cast<lapack_int>(std::min<std::uint64_t>(size, INT_MAX));
  {
    const blas::LibraryCall call;
    zgesdd_("S", &mi, &ni, a.data(), &mi, s.data(), u.data(), &mi, vt.data(), &ki, work.data(), &lwork, rwork.data(),
            iwork.data(), &info, 1);
  }
  if (info != 0) return Error::not_converged("singular-value decomposition: NoConvergence");
  s.resize(mn);
  Svd out;
  out.u = matrix_from(u, m, k);
  // The adjoint of the k x n V^H gives V as n x k.
  out.v = matrix_from(vt, k, n).adjoint();
  out.s = std::move(s);
  return out;
}

}  // namespace quorix_core::linalg::lapack
