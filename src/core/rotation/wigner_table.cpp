// The Wigner small-d matrix of one degree from the spectrum of J_x.
//
// J_x of degree l is real symmetric tridiagonal with zero diagonal and
// off-diagonal sqrt(l(l + 1) - m(m + 1)) / 2; its eigenvalues are exactly the
// integers -l..l. With J_x = V diag(mu) V^T,
//   E = exp(-i theta J_x) = V diag(exp(-i mu theta)) V^T,
// and since J_y = exp(-i pi/2 J_z) J_x exp(i pi/2 J_z),
//   d_{m'm}(theta) = <m'| exp(-i theta J_y) |m> = i^(m - m') E_{m'm},
// which is real. Rounding the computed eigenvalues to the integers removes
// the solver's error from the phases; the eigenvectors carry only rounding,
// so every table is orthogonal to working precision up to l = 128.
#include <cmath>

#include "core/linalg/product.hpp"
#include "core/rotation/rotation.hpp"

namespace quorix_core::rotation {

Table wigner_table(std::int32_t l, double theta) {
  const Eigen::Index n = 2 * static_cast<Eigen::Index>(l) + 1;
  if (theta == 0.0) return Table::Identity(n, n);

  const double ll = static_cast<double>(l) * (l + 1);
  Eigen::VectorXd diagonal = Eigen::VectorXd::Zero(n);
  Eigen::VectorXd off(n - 1);
  for (std::int32_t m = -l; m < l; ++m) {
    off(m + l) = std::sqrt(std::fmax(ll - static_cast<double>(m) * (m + 1), 0.0)) / 2;
  }
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver;
  solver.computeFromTridiagonal(diagonal, off, Eigen::ComputeEigenvectors);
  const Eigen::MatrixXd& v = solver.eigenvectors();

  linalg::Matrix w(n, n);
  linalg::Matrix vt(n, n);
  for (Eigen::Index k = 0; k < n; ++k) {
    const double mu = std::round(solver.eigenvalues()(k));
    const cplx phase = std::exp(cplx(0.0, -mu * theta));
    for (Eigen::Index r = 0; r < n; ++r) {
      w(r, k) = v(r, k) * phase;
      vt(k, r) = v(r, k);
    }
  }
  const linalg::Matrix e = linalg::product_views(linalg::view(w), linalg::view(vt));

  Table d(n, n);
  for (Eigen::Index c = 0; c < n; ++c) {
    for (Eigen::Index r = 0; r < n; ++r) {
      // Re(i^(c - r) E) with the power of i exact.
      const cplx x = e(r, c);
      switch (((c - r) % 4 + 4) % 4) {
        case 0: d(r, c) = x.real(); break;
        case 1: d(r, c) = -x.imag(); break;
        case 2: d(r, c) = -x.real(); break;
        default: d(r, c) = x.imag(); break;
      }
    }
  }
  return d;
}

}  // namespace quorix_core::rotation
