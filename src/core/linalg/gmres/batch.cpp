/*
 * Solves the right-hand-side columns in consecutive groups, each group driven through restarted
 * GMRES cycles with one Krylov state per column. At the head of each cycle every column's residual
 * norm is measured; columns within tolerance sit out, and the rest start a new cycle. Each Arnoldi
 * step packs the newest basis vectors of the columns still stepping into one buffer for a single
 * operator call. After the cycle, every column that started it corrects its solution, and one more
 * packed call gives the true residuals tested at the next loop head.
 */
#include "core/linalg/gmres/batch.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "core/numerics/format.hpp"
#include "core/numerics/reserve.hpp"

namespace quorix_core::linalg::gmres {

namespace {

// The message carries the column's total step count, its last residual norm and its tolerance, the
// last two in scientific notation.
Error not_converged(const Krylov& k) {
  return Error::not_converged("GMRES did not converge after " + std::to_string(k.iterations) + " iterations: residual " +
                              numerics::scientific(k.residual_norm) + ", tolerance " +
                              numerics::scientific(k.tolerance));
}

// The vectors pick(k) of the listed states, side by side.
template <class Pick>
Result<std::vector<cplx>> pack(std::vector<Krylov>& states, const std::vector<std::uint64_t>& which, std::uint64_t n,
                               Pick&& pick) {
  // Column c of the result occupies entries [c * n, (c + 1) * n) and holds the vector of state
  // which[c]. This is the layout the packed operator reads, so every picked vector must have
  // exactly n entries.
  QX_TRY_ASSIGN(std::vector<cplx> packed, numerics::memory::allocate<cplx>(which.size() * n));
  for (std::size_t c = 0; c < which.size(); ++c) {
    const std::vector<cplx>& v = pick(states[which[c]]);
    std::copy(v.begin(), v.end(), packed.begin() + static_cast<std::ptrdiff_t>(c * n));
  }
  return packed;
}

// Runs the columns [first, first + count) of rhs to convergence.
Status solve_batch(const PackedOperator& apply, const Matrix& rhs, const GmresOptions& options, std::uint64_t first,
                   std::uint64_t count, BatchSolution& out) {
  const std::uint64_t n = static_cast<std::uint64_t>(rhs.rows());
  // The cycle length is restart, capped by n and by max_iterations; for example restart 30, n 10
  // and max_iterations 100 give m = 10.
  const std::uint64_t m = std::min({options.restart, n, options.max_iterations});
  std::vector<Krylov> states;
  states.reserve(count);
  for (std::uint64_t c = 0; c < count; ++c) {
    const cplx* col = rhs.data() + (first + c) * n;
    QX_TRY_ASSIGN(Krylov k, Krylov::create(std::vector<cplx>(col, col + n), 0.0));
    // tol = max(rtol ||b||, atol); for example rtol 1e-6, ||b|| 4 and atol 1e-9 give 4e-6. A NaN
    // here, such as rtol 0 times an infinite ||b||, fails the next comparison and becomes 0.
    const double tol = std::max(options.rtol * k.rhs_norm, options.atol);
    k.tolerance = tol >= 0.0 ? tol : 0.0;
    states.push_back(std::move(k));
  }
  std::vector<std::uint64_t> active, current, kept;
  std::vector<cplx> w;
  for (;;) {
    active.clear();
    for (std::uint64_t c = 0; c < count; ++c) {
      Krylov& k = states[c];
      // On the first pass the residual is still b, so this equals rhs_norm. Later passes see the
      // true residual written at the end of the previous cycle.
      k.residual_norm = norm2(k.residual);
      const bool finite = std::isfinite(k.residual_norm);
      if (finite && k.residual_norm <= k.tolerance) continue;
      // The first failing column ends the whole solve with an error. The limit is checked before
      // start, so a column at its limit gets no further cycle.
      if (!finite || k.iterations >= options.max_iterations) return not_converged(k);
      // A column with a zero residual never gets here, because 0 <= tolerance always holds, so
      // start never divides by a zero norm.
      QX_TRY(k.start(m));
      active.push_back(c);
    }
    if (active.empty()) break;
    // `current` shrinks as columns end their cycle early, while `active` keeps every column that
    // began it, so all of them get update below.
    current = active;
    for (std::uint64_t l = 0; l < m && !current.empty(); ++l) {
      QX_TRY_ASSIGN(const std::vector<cplx> v,
                    pack(states, current, n, [l](const Krylov& k) -> const std::vector<cplx>& { return k.basis[l]; }));
      QX_TRY_ASSIGN(const std::vector<cplx> av, apply(v, current.size()));
      kept.clear();
      for (std::size_t c = 0; c < current.size(); ++c) {
        w.assign(av.begin() + static_cast<std::ptrdiff_t>(c * n), av.begin() + static_cast<std::ptrdiff_t>((c + 1) * n));
        // w is reused across columns and receives this column's slice of the packed product. An
        // error from step, such as an Arnoldi breakdown, aborts the solve.
        QX_TRY_ASSIGN(const bool more, states[current[c]].step(w, l, m, options.max_iterations));
        if (more) kept.push_back(current[c]);
      }
      std::swap(current, kept);
    }
    // Each column solves the least-squares problem over as many basis columns as it actually built
    // this cycle.
    for (std::uint64_t c : active) states[c].update(m);
    // True residuals r = b - A x of the corrected solutions.
    QX_TRY_ASSIGN(const std::vector<cplx> x,
                  pack(states, active, n, [](const Krylov& k) -> const std::vector<cplx>& { return k.solution; }));
    // This is a second packed call per cycle, so the test at the loop head uses b - A x rather
    // than the rotated estimate.
    QX_TRY_ASSIGN(const std::vector<cplx> ax, apply(x, active.size()));
    for (std::size_t c = 0; c < active.size(); ++c) {
      const std::uint64_t column = active[c];
      const cplx* b = rhs.data() + (first + column) * n;
      std::vector<cplx>& r = states[column].residual;
      for (std::uint64_t e = 0; e < n; ++e) r[e] = b[e] - ax[c * n + e];
    }
  }
  // This is reached only once every column of the group is within tolerance.
  for (std::uint64_t c = 0; c < count; ++c) {
    const Krylov& k = states[c];
    out.convergence.push_back({k.iterations, k.residual_norm, k.rhs_norm});
    std::copy(k.solution.begin(), k.solution.end(), out.solution.data() + (first + c) * n);
  }
  return {};
}

}  // namespace

Result<BatchSolution> gmres_batch(const PackedOperator& apply, const Matrix& rhs, const GmresOptions& options) {
  const std::uint64_t n = static_cast<std::uint64_t>(rhs.rows());
  const std::uint64_t k = static_cast<std::uint64_t>(rhs.cols());
  BatchSolution out;
  QX_TRY_ASSIGN(out.solution, numerics::memory::zeros(n, k));
  QX_TRY(numerics::memory::reserve(out.convergence, k));
  // Batches start every kBatchColumns columns; for example 20 columns give batches at 0, 8 and 16
  // of 8, 8 and 4 columns. With no columns the zero-sized result is returned.
  for (std::uint64_t first = 0; first < k; first += kBatchColumns) {
    QX_TRY(solve_batch(apply, rhs, options, first, std::min(kBatchColumns, k - first), out));
  }
  return out;
}

}  // namespace quorix_core::linalg::gmres
