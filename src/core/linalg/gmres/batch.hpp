// Restarted GMRES for many right-hand sides of one operator. Columns are
// solved in consecutive batches of kBatchColumns; every Arnoldi step applies
// the operator once to the newest basis vectors of all columns of the batch
// that are still stepping, packed side by side, so a costly matrix-free
// operator is evaluated once per step for the whole batch.
//
// Each column keeps its own Krylov state (krylov.hpp) and stops on
// ||b - A x|| <= max(rtol ||b||, atol), measured on the true residual after
// every cycle; a column that exceeds max_iterations fails the whole solve.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "core/linalg/gmres/krylov.hpp"
#include "core/linalg/matrix.hpp"

namespace quorix_core::linalg::gmres {

inline constexpr std::uint64_t kBatchColumns = 8;

// The outcome of one solved column.
struct ColumnConvergence {
  std::uint64_t iterations = 0;  // Arnoldi steps over all cycles
  double residual = 0.0;         // ||b - A x|| of the returned x
  double rhs_norm = 0.0;         // ||b||
};

struct BatchSolution {
  Matrix solution;  // one column per right-hand side
  std::vector<ColumnConvergence> convergence;
};

// y = A x for `columns` columns of length n stored one after another.
using PackedOperator = std::function<Result<std::vector<cplx>>(std::span<const cplx> x, std::uint64_t columns)>;

// Solves A X = B column by column; the options must have been validated.
Result<BatchSolution> gmres_batch(const PackedOperator& apply, const Matrix& rhs, const GmresOptions& options);

}  // namespace quorix_core::linalg::gmres
