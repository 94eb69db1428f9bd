#include "core/linalg/lapack.hpp"

#include <algorithm>
#include <climits>
#include <cstddef>

#include "core/numerics/reserve.hpp"

extern "C" {
using lapack_int = int;
using cplx_t = std::complex<double>;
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
  if (v > INT_MAX / 2) internal_error("matrix extent beyond the LAPACK integer range");
  return static_cast<lapack_int>(std::max<Eigen::Index>(v, 1));
}

// The optimal workspace reported by a query, at least `minimum`.
std::uint64_t query_size(cplx q, std::uint64_t minimum) {
  return std::max(minimum, static_cast<std::uint64_t>(q.real()));
}

}  // namespace

Result<Schur> schur_eigenvectors(Matrix a) {
  const Eigen::Index n = a.rows();
  const lapack_int ni = extent(n);
  Schur out;
  QX_TRY_ASSIGN(out.values, allocate<cplx>(static_cast<std::uint64_t>(n)));
  QX_TRY_ASSIGN(out.vectors, dense_zeros(static_cast<std::uint64_t>(n), static_cast<std::uint64_t>(n)));
  QX_TRY_ASSIGN(std::vector<double> rwork, allocate<double>(static_cast<std::uint64_t>(2 * n)));
  lapack_int sdim = 0, info = 0, lwork = -1;
  cplx query{};
  zgees_("V", "N", nullptr, &ni, a.data(), &ni, &sdim, out.values.data(), out.vectors.data(), &ni, &query, &lwork,
         rwork.data(), nullptr, &info, 1, 1);
  QX_TRY_ASSIGN(std::vector<cplx> work, allocate<cplx>(query_size(query, 2 * static_cast<std::uint64_t>(n))));
  lwork = static_cast<lapack_int>(std::min<std::uint64_t>(work.size(), INT_MAX));
  zgees_("V", "N", nullptr, &ni, a.data(), &ni, &sdim, out.values.data(), out.vectors.data(), &ni, work.data(),
         &lwork, rwork.data(), nullptr, &info, 1, 1);
  if (info != 0) return Error::not_converged("eigendecomposition: NoConvergence");
  // Right eigenvectors of T, multiplied by Q in place.
  lapack_int m = 0;
  lwork = -1;
  const lapack_int lrwork = ni;
  ztrevc3_("R", "B", nullptr, &ni, a.data(), &ni, nullptr, &ni, out.vectors.data(), &ni, &ni, &m, &query, &lwork,
           rwork.data(), &lrwork, &info, 1, 1);
  QX_TRY_ASSIGN(work, allocate<cplx>(query_size(query, 2 * static_cast<std::uint64_t>(n))));
  lwork = static_cast<lapack_int>(std::min<std::uint64_t>(work.size(), INT_MAX));
  ztrevc3_("R", "B", nullptr, &ni, a.data(), &ni, nullptr, &ni, out.vectors.data(), &ni, &ni, &m, work.data(), &lwork,
           rwork.data(), &lrwork, &info, 1, 1);
  if (info != 0) return Error::not_converged("eigendecomposition: NoConvergence");
  return out;
}

Result<Svd> thin_svd(Matrix a) {
  const Eigen::Index m = a.rows(), n = a.cols(), k = std::min(m, n);
  const lapack_int mi = extent(m), ni = extent(n), ki = extent(k);
  Svd out;
  QX_TRY_ASSIGN(out.u, dense_zeros(static_cast<std::uint64_t>(m), static_cast<std::uint64_t>(k)));
  QX_TRY_ASSIGN(Matrix vt, dense_zeros(static_cast<std::uint64_t>(k), static_cast<std::uint64_t>(n)));
  QX_TRY_ASSIGN(out.s, allocate<double>(static_cast<std::uint64_t>(k)));
  const auto mx = static_cast<std::uint64_t>(std::max(m, n)), mn = static_cast<std::uint64_t>(k);
  QX_TRY_ASSIGN(std::vector<double> rwork, allocate<double>(std::max<std::uint64_t>(
                                               1, mn * std::max(5 * mn + 7, 2 * mx + 2 * mn + 1))));
  QX_TRY_ASSIGN(std::vector<lapack_int> iwork, allocate<lapack_int>(8 * mn));
  lapack_int info = 0, lwork = -1;
  cplx query{};
  zgesdd_("S", &mi, &ni, a.data(), &mi, out.s.data(), out.u.data(), &mi, vt.data(), &ki, &query, &lwork, rwork.data(),
          iwork.data(), &info, 1);
  QX_TRY_ASSIGN(std::vector<cplx> work, allocate<cplx>(query_size(query, 2 * mn + mx)));
  lwork = static_cast<lapack_int>(std::min<std::uint64_t>(work.size(), INT_MAX));
  zgesdd_("S", &mi, &ni, a.data(), &mi, out.s.data(), out.u.data(), &mi, vt.data(), &ki, work.data(), &lwork,
          rwork.data(), iwork.data(), &info, 1);
  if (info != 0) return Error::not_converged("singular-value decomposition: NoConvergence");
  out.v = vt.adjoint();
  return out;
}

}  // namespace quorix_core::linalg::lapack
