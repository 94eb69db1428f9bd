/*
 * Evaluates the fields of two stacked S-matrices under illumination with one n × n solve with
 * several right-hand sides, without forming the stacked matrix. illumination_fields checks shapes
 * and finiteness, solves for c through InternalSolve::with_threshold, then builds d, above and
 * below from c. illuminate first copies the eight blocks into the residual and evaluates on those
 * copies. It keeps the illuminations, the solve and d for the derivative code. illuminate_value
 * skips the copies and the residual. join runs index tasks as one fork-join; large scans and
 * copies use it.
 */
#include "core/smatrix/illuminate.hpp"

#include <atomic>

#include "core/linalg/product.hpp"
#include "core/threads/threads.hpp"

namespace quorix_core::smatrix::illuminate {
namespace {

using linalg::product_views;
using linalg::view;

constexpr const char* kInputs = "require matching finite S matrices and mode-by-illumination inputs";
// From this order the ten finiteness scans run as one fork-join.
constexpr std::uint64_t kParallelScan = 256;

// task(i) for i in [0, count) as one fork-join on the program's pool (the
// caller's pool on a worker, else the budget's, else the default pool).
template <class Task>
void join(std::uint64_t count, Task&& task) {
  threads::detail::dispatch([&](threads::Executor* e) {
    // A grain of 1 lets each operand or side be its own chunk.
    quorix_platform::pool::for_range(e, count, 1, [&](std::uint64_t lo, std::uint64_t hi) {
      fpenv::Restore guard;
      for (std::uint64_t i = lo; i < hi; ++i) task(i);
    });
  });
}

bool square(View v, std::uint64_t n) { return v.rows == n && v.cols == n; }

// True when some operand holds a NaN or an infinity. Serial scans stop at
// the first hit; parallel ones skip what is left once one has found it.
bool any_nonfinite_operand(const std::array<View, 10>& operands, std::uint64_t n) {
  if (n < kParallelScan) {
    for (const View& v : operands)
      if (any_nonfinite(v)) return true;
    return false;
  }
  // The flag is only an early exit. A task that misses another's store still scans and reports its
  // own operand.
  std::atomic<bool> found{false};
  join(operands.size(), [&](std::uint64_t i) {
    if (found.load(std::memory_order_relaxed)) return;
    if (any_nonfinite(operands[i])) found.store(true, std::memory_order_relaxed);
  });
  return found.load();
}

bool all_finite(const Matrix& m) { return !any_nonfinite(view(m)); }

Matrix sum(Matrix a, const Matrix& b) {
  a += b;
  return a;
}

}  // namespace

Result<Intermediate> illumination_fields(const BlockViews& lower, const BlockViews& upper,
                                         const IlluminationViews& light) {
  // n comes from L00's rows and columns from up's columns. Every other shape is checked against
  // these, and zero for either is rejected.
  const std::uint64_t n = lower[0].rows, columns = light.up.cols;
  bool shapes = n >= 1 && columns >= 1;
  for (std::size_t k = 0; k < 4; ++k) shapes = shapes && square(lower[k], n) && square(upper[k], n);
  shapes = shapes && light.up.rows == n && light.down.rows == n && light.down.cols == columns;
  if (!shapes) return Error::invalid_input(kInputs);
  // The order is irrelevant to the result; any hit rejects the inputs.
  const std::array<View, 10> operands{lower[0], lower[1], lower[2], lower[3], upper[0],
                                      upper[1], upper[2], upper[3], light.up, light.down};
  if (any_nonfinite_operand(operands, n)) return Error::invalid_input(kInputs);

  // t1 = U11 down is needed twice: once in the right-hand side and once for d.
  const Matrix t1 = product_views(upper[3], light.down);
  Matrix r = sum(product_views(lower[0], light.up), product_views(lower[1], view(t1)));
  // Solves (I − L01 U10) c = L00 up + L01 U11 down, with L01 = lower[1] and U10 = upper[2]. r is
  // consumed, and c becomes the solve's solution.
  QX_TRY_ASSIGN(solve::InternalSolve s, solve::InternalSolve::with_threshold(lower[1], upper[2], std::move(r)));
  const View c = view(s.solution);
  // d = U10 c + U11 down, reusing t1.
  Matrix d = sum(product_views(upper[2], c), t1);
  Matrix above = sum(product_views(upper[0], c), product_views(upper[1], light.down));
  Matrix below = sum(product_views(lower[2], light.up), product_views(lower[3], view(d)));
  // The inputs were finite, so a non-finite output is reported as singular rather than as invalid
  // input.
  if (!all_finite(above) || !all_finite(below) || !all_finite(d)) return Error::singular();
  return Intermediate{std::move(above), std::move(below), std::move(d), std::move(s)};
}

Result<std::pair<Fields, IlluminateResidual>> illuminate(const BlockViews& lower, const BlockViews& upper,
                                                         Illuminations light) {
  IlluminateResidual res;
  const std::uint64_t n = lower[0].rows;
  // Copying runs in parallel only from order 128 with two or more threads, else from order 512.
  const std::uint64_t threshold = threads::current_num_threads() >= 2 ? 128 : 512;
  // side 0 copies lower into res.lower and side 1 copies upper into res.upper. The two touch
  // disjoint arrays.
  auto copy_side = [&](std::uint64_t side) {
    const BlockViews& from = side == 0 ? lower : upper;
    auto& to = side == 0 ? res.lower : res.upper;
    for (std::size_t k = 0; k < 4; ++k) to[k] = StoredBlock::copy_view(from[k]);
  };
  if (n < threshold) {
    copy_side(0);
    copy_side(1);
  } else {
    join(2, copy_side);
  }
  // Evaluation reads the stored copies, the same blocks the residual's derivatives later use.
  const BlockViews l{res.lower[0].view(), res.lower[1].view(), res.lower[2].view(), res.lower[3].view()};
  const BlockViews u{res.upper[0].view(), res.upper[1].view(), res.upper[2].view(), res.upper[3].view()};
  QX_TRY_ASSIGN(Intermediate f, illumination_fields(l, u, {view(light.up), view(light.down)}));
  // c and d are copied here, not moved, because the solve and d are moved into the residual just
  // below. Building out after those moves would lose them.
  Fields out{std::move(f.above), std::move(f.below), f.solve.solution, f.d};
  // light is taken by value, so its matrices move into the residual without copying.
  res.up = std::move(light.up);
  res.down = std::move(light.down);
  res.solve = std::move(f.solve);
  res.d = std::move(f.d);
  return std::pair{std::move(out), std::move(res)};
}

Result<Fields> illuminate_value(const BlockViews& lower, const BlockViews& upper, const IlluminationViews& light) {
  // Assigned, not initialised: g++ 12 misreads a move of the solve's variant out of the Result as uninitialised.
  Intermediate f;
  // Fails with the same errors as illumination_fields, without copying anything.
  QX_TRY_ASSIGN(f, illumination_fields(lower, upper, light));
  return Fields{std::move(f.above), std::move(f.below), std::move(f.solve.solution), std::move(f.d)};
}

}  // namespace quorix_core::smatrix::illuminate
