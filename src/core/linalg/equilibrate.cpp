// Two-sided scaling before the LU. Magnitudes are |z|_inf = max(|Re z|, |Im z|).
// A matrix whose nonzero entries lie within a factor 10 of each other, or
// whose diagonal is everywhere at least a tenth of the largest entry, is
// left alone; so is one whose row and column maxima all are. Otherwise the
// side with the smaller minimum is scaled first by the reciprocals of its
// maxima, then the other side by those of the already scaled matrix.
#include <algorithm>
#include <cmath>

#include "core/linalg/lu.hpp"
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

}  // namespace

Result<std::optional<Equilibration>> equilibrate(Matrix& a) {
  const Eigen::Index n = a.rows();
  if (n == 0 || a.cols() != n) return Error::invalid_input(kInvalidOperator);
  double gmax = 0.0, gmin = INFINITY;
  for (Eigen::Index j = 0; j < n; ++j) {
    for (Eigen::Index i = 0; i < n; ++i) {
      const cplx z = a(i, j);
      if (!std::isfinite(z.real()) || !std::isfinite(z.imag())) return Error::invalid_input(kInvalidOperator);
      const double v = magnitude(z);
      gmax = std::max(gmax, v);
      if (v != 0.0) gmin = std::min(gmin, v);
    }
  }
  if (gmax > 0.0) {
    if (gmin / gmax >= kSpread) return std::optional<Equilibration>{};
    bool strong_diagonal = true;
    for (Eigen::Index i = 0; i < n && strong_diagonal; ++i) strong_diagonal = magnitude(a(i, i)) / gmax >= kSpread;
    if (strong_diagonal) return std::optional<Equilibration>{};
  }
  const auto count = static_cast<std::uint64_t>(n);
  QX_TRY_ASSIGN(std::vector<double> rows, numerics::memory::allocate<double>(count));
  QX_TRY_ASSIGN(std::vector<double> cols, numerics::memory::allocate<double>(count));
  for (Eigen::Index j = 0; j < n; ++j) {
    for (Eigen::Index i = 0; i < n; ++i) {
      const double v = magnitude(a(i, j));
      rows[i] = std::max(rows[i], v);
      cols[j] = std::max(cols[j], v);
    }
  }
  const double rmin = *std::min_element(rows.begin(), rows.end());
  const double cmin = *std::min_element(cols.begin(), cols.end());
  if (rmin == 0.0 || cmin == 0.0) return Error::singular();
  if (cmin / gmax >= kSpread && rmin / gmax >= kSpread) return std::optional<Equilibration>{};

  if (rmin <= cmin) {
    for (double& r : rows) r = scale_for(r);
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
    std::fill(rows.begin(), rows.end(), 0.0);
    for (Eigen::Index j = 0; j < n; ++j) {
      cols[j] = scale_for(cols[j]);
      for (Eigen::Index i = 0; i < n; ++i) {
        a(i, j) *= cols[j];
        rows[i] = std::max(rows[i], magnitude(a(i, j)));
      }
    }
    for (double& r : rows) r = scale_for(r);
    for (Eigen::Index j = 0; j < n; ++j)
      for (Eigen::Index i = 0; i < n; ++i) a(i, j) *= rows[i];
  }
  return std::optional<Equilibration>{Equilibration{std::move(rows), std::move(cols)}};
}

}  // namespace quorix_core::linalg
