// Two-sided scaling before the LU. Magnitudes are |z|_inf = max(|Re z|, |Im z|).
// A matrix whose nonzero entries lie within a factor 10 of each other, or
// whose diagonal is everywhere at least a tenth of the largest entry, is
// left alone; so is one whose row and column maxima all are. Otherwise the
// side with the smaller minimum is scaled first by the reciprocals of its
// maxima, then the other side by those of the already scaled matrix.
#include <algorithm>
#include <cmath>
#include <vector>

#include "core/linalg/lu.hpp"
#include "core/linalg/panels.hpp"
#include "core/numerics/reserve.hpp"

namespace quorix_core::linalg {
namespace {

constexpr double kSpread = 0.1;
constexpr const char* kInvalidOperator = "require a finite nonempty square operator";

double magnitude(cplx z) { return std::max(std::fabs(z.real()), std::fabs(z.imag())); }

// Scales lie in [2^-1022, 2^1022].
double scale_for(double maximum) {
  return 1.0 / std::min(0x1p1022, std::max(0x1p-1022, maximum));
}

// The largest magnitude, the smallest nonzero one, and whether every entry
// is finite.
struct Spread {
  double max = 0.0;
  double min = INFINITY;
  bool finite = true;

  void merge(const Spread& s) {
    max = std::max(max, s.max);
    min = std::min(min, s.min);
    finite = finite && s.finite;
  }
};

// The spread of `count` consecutive entries, without branches and in two
// independent lanes so that it runs at memory speed. Entries that are not
// finite only clear `finite` (their magnitudes are then never used).
Spread spread_of(const cplx* z, std::uint64_t count) {
  const double* x = reinterpret_cast<const double*>(z);
  constexpr double kLargest = 0x1.fffffffffffffp1023;
  double hi0 = 0.0, hi1 = 0.0, lo0 = INFINITY, lo1 = INFINITY;
  bool ok0 = true, ok1 = true;
  for (std::uint64_t i = 0; i < 2 * count; i += 4) {
    const double r0 = std::fabs(x[i]), m0 = std::fabs(x[i + 1]);
    const double v0 = r0 < m0 ? m0 : r0;
    hi0 = hi0 < v0 ? v0 : hi0;
    lo0 = v0 != 0.0 && v0 < lo0 ? v0 : lo0;
    ok0 = ok0 & (r0 <= kLargest) & (m0 <= kLargest);
    if (i + 2 == 2 * count) break;
    const double r1 = std::fabs(x[i + 2]), m1 = std::fabs(x[i + 3]);
    const double v1 = r1 < m1 ? m1 : r1;
    hi1 = hi1 < v1 ? v1 : hi1;
    lo1 = v1 != 0.0 && v1 < lo1 ? v1 : lo1;
    ok1 = ok1 & (r1 <= kLargest) & (m1 <= kLargest);
  }
  Spread s{hi0, lo0, ok0};
  s.merge({hi1, lo1, ok1});
  return s;
}

// Dense matrices are read in panels of columns by the factorization's
// workers; maxima and minima do not depend on the order of the merge.
Spread spread(const Matrix& a) {
  constexpr std::uint64_t kColumns = 64;
  const auto n = static_cast<std::uint64_t>(a.rows());
  const std::uint64_t count = (n + kColumns - 1) / kColumns;
  std::vector<Spread> parts(count);
  panels::run(count, panels::lu_threads(n, threads::current_num_threads()), [&](std::uint64_t p) {
    const std::uint64_t j0 = p * kColumns, w = std::min(kColumns, n - j0);
    parts[p] = spread_of(a.data() + j0 * n, w * n);
  });
  Spread s;
  for (const Spread& part : parts) s.merge(part);
  return s;
}

Spread spread(const Matrix2& a) { return spread_of(a.data(), 4); }

// Validates `a` and tells whether it needs scaling.
template <class M>
Result<bool> needs_scaling(const M& a) {
  const Eigen::Index n = a.rows();
  if (n == 0 || a.cols() != n) return Error::invalid_input(kInvalidOperator);
  const Spread s = spread(a);
  if (!s.finite) return Error::invalid_input(kInvalidOperator);
  const double gmax = s.max, gmin = s.min;
  if (gmax > 0.0) {
    if (gmin / gmax >= kSpread) return false;
    bool strong_diagonal = true;
    for (Eigen::Index i = 0; i < n && strong_diagonal; ++i) strong_diagonal = magnitude(a(i, i)) / gmax >= kSpread;
    if (strong_diagonal) return false;
  }
  return true;
}

// The maxima of the rows [r0, r1) of `a` into rows[r0, r1), and those of
// the columns over these rows into cols (all zeroed before).
template <class M>
void maxima(const M& a, double* rows, double* cols, Eigen::Index r0, Eigen::Index r1) {
  for (Eigen::Index j = 0; j < a.cols(); ++j) {
    double c = 0.0;
    for (Eigen::Index i = r0; i < r1; ++i) {
      const double v = magnitude(a(i, j));
      rows[i] = std::max(rows[i], v);
      c = std::max(c, v);
    }
    cols[j] = c;
  }
}

Status maxima(const Matrix2& a, double* rows, double* cols) {
  maxima(a, rows, cols, 0, 2);
  return {};
}

// Dense matrices are read in blocks of rows by the factorization's workers,
// each with its own column maxima, merged after (maxima do not depend on the
// order of the merge).
Status maxima(const Matrix& a, double* rows, double* cols) {
  constexpr std::uint64_t kRows = 256;
  const auto n = static_cast<std::uint64_t>(a.rows());
  const std::uint64_t count = (n + kRows - 1) / kRows;
  const std::uint64_t workers = panels::lu_threads(n, threads::current_num_threads());
  if (workers < 2 || count < 2) {
    maxima(a, rows, cols, 0, a.rows());
    return {};
  }
  QX_TRY_ASSIGN(std::vector<double> parts, numerics::memory::allocate<double>(count * n));
  panels::run(count, workers, [&](std::uint64_t p) {
    const auto r0 = static_cast<Eigen::Index>(p * kRows);
    maxima(a, rows, parts.data() + p * n, r0, std::min(a.rows(), r0 + static_cast<Eigen::Index>(kRows)));
  });
  for (std::uint64_t p = 0; p < count; ++p)
    for (std::uint64_t j = 0; j < n; ++j) cols[j] = std::max(cols[j], parts[p * n + j]);
  return {};
}

// Scales `a` in place with the zeroed `rows` and `cols` (n each); false where
// the row and column maxima already lie close enough to leave it alone.
template <class M>
Result<bool> scale(M& a, double* rows, double* cols) {
  const Eigen::Index n = a.rows();
  QX_TRY(maxima(a, rows, cols));
  const double gmax = *std::max_element(cols, cols + n);
  const double rmin = *std::min_element(rows, rows + n);
  const double cmin = *std::min_element(cols, cols + n);
  if (rmin == 0.0 || cmin == 0.0) return Error::singular();
  if (cmin / gmax >= kSpread && rmin / gmax >= kSpread) return false;

  if (rmin <= cmin) {
    for (Eigen::Index i = 0; i < n; ++i) rows[i] = scale_for(rows[i]);
    for (Eigen::Index j = 0; j < n; ++j) {
      double c = 0.0;
      for (Eigen::Index i = 0; i < n; ++i) {
        a(i, j) *= rows[i];
        c = std::max(c, magnitude(a(i, j)));
      }
      cols[j] = scale_for(c);
      for (Eigen::Index i = 0; i < n; ++i) a(i, j) *= cols[j];
    }
  } else {
    std::fill(rows, rows + n, 0.0);
    for (Eigen::Index j = 0; j < n; ++j) {
      cols[j] = scale_for(cols[j]);
      for (Eigen::Index i = 0; i < n; ++i) {
        a(i, j) *= cols[j];
        rows[i] = std::max(rows[i], magnitude(a(i, j)));
      }
    }
    for (Eigen::Index i = 0; i < n; ++i) rows[i] = scale_for(rows[i]);
    for (Eigen::Index j = 0; j < n; ++j)
      for (Eigen::Index i = 0; i < n; ++i) a(i, j) *= rows[i];
  }
  return true;
}

}  // namespace

Result<std::optional<Equilibration>> equilibrate(Matrix& a) {
  QX_TRY_ASSIGN(const bool needed, needs_scaling(a));
  if (!needed) return std::optional<Equilibration>{};
  const auto count = static_cast<std::uint64_t>(a.rows());
  QX_TRY_ASSIGN(std::vector<double> rows, numerics::memory::allocate<double>(count));
  QX_TRY_ASSIGN(std::vector<double> cols, numerics::memory::allocate<double>(count));
  QX_TRY_ASSIGN(const bool scaled, scale(a, rows.data(), cols.data()));
  if (!scaled) return std::optional<Equilibration>{};
  return std::optional<Equilibration>{Equilibration{std::move(rows), std::move(cols)}};
}

Result<bool> equilibrate(Matrix2& a, std::array<double, 2>& rows, std::array<double, 2>& columns) {
  QX_TRY_ASSIGN(const bool needed, needs_scaling(a));
  if (!needed) return false;
  rows = {};
  columns = {};
  return scale(a, rows.data(), columns.data());
}

}  // namespace quorix_core::linalg
