/*
 * Computes the singular values of a complex matrix from a thin SVD and keeps U and V, so that
 * derivatives can be formed without another decomposition. The tangent of each value is Re(u_i^H
 * dA v_i), and the cotangent is U diag(c) V^H. Both refuse values at or below a floor tied to the
 * largest value and values that nearly coincide, unless the cotangent's weights make the ambiguity
 * irrelevant.
 */
#include "core/linalg/svd.hpp"

#include <algorithm>
#include <cmath>

#include "core/linalg/eig.hpp"
#include "core/linalg/lapack.hpp"
#include "core/linalg/product.hpp"
#include "core/linalg/solve.hpp"

namespace quorix_core::linalg {

Result<SvdvalsResidual> svdvals(const Matrix& a) {
  if (a.size() == 0 || !all_finite(a)) return Error::invalid_input("SVD requires a finite nonempty matrix");
  double c = 0.0;
  // c is the largest entry modulus. Dividing by it keeps every scaled entry at modulus 1 or below
  // before the decomposition. An all-zero matrix uses c = 1 to avoid 0/0.
  for (Eigen::Index i = 0; i < a.size(); ++i) c = std::max(c, std::hypot(a.data()[i].real(), a.data()[i].imag()));
  if (c == 0.0) c = 1.0;
  QX_TRY_ASSIGN(lapack::Svd svd, lapack::thin_svd(a / c));
  SvdvalsResidual r;
  r.values.resize(svd.s.size());
  for (std::size_t i = 0; i < svd.s.size(); ++i) {
    r.values[i] = svd.s[i] * c;
    // Scaling back by c can overflow even though the scaled values were finite.
    if (!std::isfinite(r.values[i])) return Error::non_finite("non-finite singular values");
  }
  r.u = std::move(svd.u);
  r.v = std::move(svd.v);
  return r;
}

Result<std::vector<double>> SvdvalsResidual::pushforward(const Matrix& da) const {
  if (da.rows() != u.rows() || da.cols() != v.rows() || !all_finite(da)) {
    return Error::invalid_input("invalid singular-value operator tangent");
  }
  const std::size_t k = values.size();
  // The floor is relative to values[0], the largest value, since the values are sorted in
  // descending order.
  const double floor = kResolution * values[0];
  for (std::size_t i = 0; i < k; ++i) {
    if (values[i] <= floor) {
      return Error::invalid_input("singular values at zero or below numerical resolution have no pushforward");
    }
  }
  // Neighbouring gaps are checked because sorted values can only nearly coincide with a neighbour.
  for (std::size_t i = 1; i < k; ++i) {
    if (values[i - 1] - values[i] <= floor) {
      return Error::invalid_input("individual repeated singular values have no pushforward");
    }
  }
  // Column i of p is dA v_i, so each tangent needs only a dot product with u_i.
  const Matrix p = product_views(view(da), view(v));
  std::vector<double> ds(k);
  for (std::size_t i = 0; i < k; ++i) {
    const auto c = static_cast<Eigen::Index>(i);
    // -0.0 is the exact additive identity, so a sum of signed zeros keeps its sign.
    double s = -0.0;
    for (Eigen::Index j = 0; j < p.rows(); ++j) {
      // Re(conj(u) p) is written out part by part.
      s += u(j, c).real() * p(j, c).real() + u(j, c).imag() * p(j, c).imag();
    }
    ds[i] = s;
  }
  return ds;
}

Result<Matrix> SvdvalsResidual::pullback(const std::vector<double>& cs) const {
  const std::size_t k = values.size();
  bool finite = cs.size() == k;
  for (double w : cs) finite = finite && std::isfinite(w);
  if (!finite) return Error::not_differentiable(NotDifferentiableKind::InvalidSingularValueCotangent);
  double wmax = 0.0;
  for (double w : cs) wmax = std::max(wmax, std::fabs(w));
  // The weights are judged relative to the largest one. An all-zero cotangent has wmax = 0, so no
  // weight counts as nonzero.
  const auto nonzero = [&](double w) { return std::fabs(w) > kResolution * wmax; };
  const auto equal = [](double a, double b) {
    return std::fabs(a - b) <= kResolution * std::max(std::fabs(a), std::fabs(b));
  };
  const double floor = kResolution * values[0];
  const auto unresolved = [&](double s) { return s <= floor; };
  // The loop below only tests index i + 1, so index 0 is tested here.
  if (unresolved(values[0]) && nonzero(cs[0])) {
    return Error::not_differentiable(NotDifferentiableKind::UnresolvedSingularValueWeight);
  }
  for (std::size_t i = 0; i + 1 < k; ++i) {
    if (unresolved(values[i + 1]) && nonzero(cs[i + 1])) {
      return Error::not_differentiable(NotDifferentiableKind::UnresolvedSingularValueWeight);
    }
    // Two nearly equal resolved values are accepted only with equal weights, so the result does
    // not depend on how their vectors are chosen.
    if (!unresolved(values[i]) && std::fabs(values[i] - values[i + 1]) <= floor && !equal(cs[i], cs[i + 1])) {
      return Error::not_differentiable(NotDifferentiableKind::RepeatedSingularValues);
    }
  }
  Matrix y = u;
  // Scaling the columns of U by the weights gives U diag(cs), which is then multiplied by V^H.
  for (std::size_t j = 0; j < k; ++j) y.col(static_cast<Eigen::Index>(j)) *= cs[j];
  return product_views(view(y), view(v).transposed(), Form::RightConjugated);
}

}  // namespace quorix_core::linalg
