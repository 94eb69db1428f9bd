// Restarted GMRES for one complex right-hand side, as a state machine that
// the caller drives: the caller applies the operator between the steps,
// recomputes the true residual and tests convergence.
//
//   create(b, tol); loop { r = b - A x (not on the first round);
//     converged() -> true: done; start(m);
//     for j < m while the last step returned true: w = A v_j; step(w, j, m, limit);
//     update(m); }
//
// Arnoldi with two passes of modified Gram-Schmidt, Givens rotations applied
// to the Hessenberg column and to g = beta e_1, so that |g_{j+1}| is the
// residual norm of the cycle's least-squares problem (Saad, Iterative Methods
// for Sparse Linear Systems, 6.5). Norms accumulate by hypot, entry by entry.
#pragma once

#include <complex>
#include <cstdint>
#include <vector>

#include "core/result.hpp"

namespace quorix_core::linalg::gmres {

using cplx = std::complex<double>;

struct GmresOptions {
  double rtol = 0.0;
  double atol = 0.0;
  std::uint64_t restart = 0;
  std::uint64_t max_iterations = 0;

  // Finite nonnegative tolerances that are not both zero, a nonzero restart
  // and iteration limit.
  Status validate() const;
};

struct Givens {
  double c = 1.0;
  cplx s{};
};

struct Krylov {
  std::vector<cplx> solution;
  std::vector<cplx> residual;
  std::vector<std::vector<cplx>> basis;
  std::vector<cplx> hessenberg;  // (m + 1) x m, column j at j * (m + 1)
  std::vector<Givens> rotations;
  std::vector<cplx> rotated_rhs;
  double tolerance = 0.0;
  std::uint64_t iterations = 0;
  double residual_norm = 0.0;
  double rhs_norm = 0.0;
  std::uint64_t columns = 0;

  // x = 0, r = b; a negative or NaN tolerance counts as 0.
  static Result<Krylov> create(const std::vector<cplx>& b, double tolerance);
  // A new cycle of at most m columns from the current residual; returns beta.
  Result<double> start(std::uint64_t m);
  // w holds A v_j and is orthogonalized in place. True when v_{j+1} was added
  // and the next step may follow; false when the cycle ends here.
  Result<bool> step(std::vector<cplx>& w, std::uint64_t j, std::uint64_t m, std::uint64_t limit);
  // x += V y with y the cycle's least-squares solution.
  void update(std::uint64_t m);
  // Needs the true residual in `residual`.
  Result<bool> converged();
};

// ||v||_2 without overflow: hypot accumulated entry by entry.
double norm2(const std::vector<cplx>& v);

}  // namespace quorix_core::linalg::gmres
