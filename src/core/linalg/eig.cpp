/*
 * Computes eigenvalues and unit right eigenvectors of a complex matrix and carries tangents
 * forward and cotangents back through them. eig scales the input, decomposes it with eigen and
 * fixes each column's length and phase at a pivot component; eigvals then reorders the result.
 * Tangents pass through T = V^-1 dA V from eigenbasis_tangent, and pullback ends with the adjoint
 * solve against V^H. Both of these use the one LU of V that vectors_lu factors on first need under
 * the residual's mutex. Inputs where the result is not determined (repeated eigenvalues, tied
 * pivots, ties in real parts) are refused as invalid input.
 */
#include "core/linalg/eig.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "core/linalg/lapack.hpp"
#include "core/linalg/product.hpp"
#include "core/linalg/solve.hpp"
#include "core/numerics/complex.hpp"

namespace quorix_core::linalg {
namespace {

using numerics::ratio;

double modulus(cplx z) { return std::hypot(z.real(), z.imag()); }

// Absolute test against scale times kResolution: scale is the largest entry modulus of A, so
// eigenvalues are compared on the matrix's own magnitude and not on their own size.
bool repeated(cplx a, cplx b, double scale) { return modulus(a - b) <= scale * kResolution; }

// Relative test: two cotangent weights count as equal when they differ by at most kResolution
// times the larger modulus.
bool equal_weights(cplx a, cplx b) { return modulus(a - b) <= std::max(modulus(a), modulus(b)) * kResolution; }

// Largest entry modulus, 1 for the zero matrix.
double largest_modulus(const Matrix& a) {
  double s = 0.0;
  for (Eigen::Index i = 0; i < a.size(); ++i) s = std::max(s, modulus(a.data()[i]));
  // Returning 1 for the zero matrix keeps a / scale from dividing zero by zero.
  return s == 0.0 ? 1.0 : s;
}

bool square_and_finite(const Matrix& a, Eigen::Index n) {
  return a.rows() == n && a.cols() == n && all_finite(a);
}

}  // namespace

Result<Eigensystem> eigen(const Matrix& a) {
  QX_TRY_ASSIGN(lapack::Schur schur, lapack::schur_eigenvectors(a));
  return Eigensystem{std::move(schur.values), std::move(schur.vectors)};
}

namespace {

constexpr const char* kEigInput = "eigensystem requires a finite nonempty square matrix";

}  // namespace

Status check_eig_shape(std::uint64_t rows, std::uint64_t cols) {
  if (rows == 0 || cols != rows) return Error::invalid_input(kEigInput);
  return {};
}

Result<EigResidual> eig(const Matrix& a) {
  const Eigen::Index n = a.rows();
  QX_TRY(check_eig_shape(a.rows(), a.cols()));
  if (!square_and_finite(a, n)) return Error::invalid_input(kEigInput);
  EigResidual r;
  // Decomposing A / s and multiplying the eigenvalues by s afterwards keeps LAPACK away from
  // overflow; the eigenvectors of A / s are those of A, so they need no rescaling.
  r.scale = largest_modulus(a);
  QX_TRY_ASSIGN(Eigensystem e, eigen(a / r.scale));
  r.values = std::move(e.values);
  for (cplx& v : r.values) v *= r.scale;
  r.vectors = std::move(e.vectors);
  r.pivots.resize(static_cast<std::size_t>(n));
  for (Eigen::Index j = 0; j < n; ++j) {
    auto u = r.vectors.col(j);
    std::uint64_t p = 0;
    double best = -1.0, norm2 = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) {
      const double m2 = u[i].real() * u[i].real() + u[i].imag() * u[i].imag();
      norm2 += m2;
      // The >= sends ties to the later index, and i == 0 seeds best. Total-order keys compare the
      // squared moduli, which are never negative.
      if (i == 0 || total_order_key(m2) >= total_order_key(best)) best = m2, p = static_cast<std::uint64_t>(i);
    }
    const double nu = std::sqrt(norm2);
    const cplx up = u[static_cast<Eigen::Index>(p)];
    // u / d with d = (u_p / |u_p|) * |u| scales the column to unit length and turns the pivot
    // component into |u_p| / |u|, which is real and positive. For example, u = (0, 2i) gives d =
    // 2i and the column (0, 1).
    const cplx d = up / modulus(up) * nu;
    const double dd = d.real() * d.real() + d.imag() * d.imag();
    // Multiplying by conj(d) / |d|^2 gives u / d through numerics::mul without a complex division.
    // A zero column makes d NaN, and the check below catches that.
    for (Eigen::Index i = 0; i < n; ++i) u[i] = numerics::mul(u[i], std::conj(d)) / dd;
    r.pivots[j] = p;
  }
  bool finite = all_finite(r.vectors);
  for (const cplx& v : r.values) finite = finite && std::isfinite(v.real()) && std::isfinite(v.imag());
  if (!finite) return Error::non_finite("non-finite eigensystem");
  return r;
}

Result<EigResidual> eigvals(const Matrix& a) {
  QX_TRY_ASSIGN(EigResidual r, eig(a));
  const std::size_t n = r.values.size();
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Stable sort on a permutation, so that values, pivots and vector columns move together. Equal
  // keys keep their Schur order.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
    const cplx a = r.values[x], b = r.values[y];
    const auto ka = total_order_key(a.real()), kb = total_order_key(b.real());
    if (ka != kb) return ka < kb;
    return total_order_key(a.imag()) < total_order_key(b.imag());
  });
  std::vector<cplx> values(n);
  std::vector<std::uint64_t> pivots(n);
  Matrix vectors(r.vectors.rows(), r.vectors.cols());
  for (std::size_t j = 0; j < n; ++j) {
    values[j] = r.values[order[j]];
    pivots[j] = r.pivots[order[j]];
    vectors.col(static_cast<Eigen::Index>(j)) = r.vectors.col(static_cast<Eigen::Index>(order[j]));
  }
  r.values = std::move(values);
  r.pivots = std::move(pivots);
  r.vectors = std::move(vectors);
  return r;
}

// True when another component of column j is within kResolution (relative) of the pivot's modulus.
// In that case a small change could move the pivot, and with it the phase convention.
bool EigResidual::tied_pivot(std::uint64_t j) const {
  const auto col = static_cast<Eigen::Index>(j);
  const auto p = static_cast<Eigen::Index>(pivots[j]);
  const double e = modulus(vectors(p, col));
  for (Eigen::Index i = 0; i < vectors.rows(); ++i) {
    if (i != p && std::fabs(e - modulus(vectors(i, col))) <= kResolution * e) return true;
  }
  return false;
}

Result<const Lu*> EigResidual::vectors_lu() const {
  std::lock_guard lock(factor_->mutex);
  // The Singular outcome is remembered as known with no factor, so later calls answer Singular
  // without factoring V again.
  if (!factor_->known) {
    Result<Lu> lu = Lu::create(vectors);
    if (lu) {
      factor_->lu.emplace(std::move(lu).value());
    } else if (lu.error().tag() != ErrorTag::Singular) {
      return std::move(lu).error();  // not kept: the next call tries again
    }
    factor_->known = true;
  }
  if (!factor_->lu) return Error::singular();
  return &*factor_->lu;
}

void EigResidual::set_vectors_lu(std::optional<Lu> lu) {
  std::lock_guard lock(factor_->mutex);
  factor_->lu = std::move(lu);
  factor_->known = true;
}

Result<Matrix> EigResidual::eigenbasis_tangent(const Matrix& da) const {
  const auto n = static_cast<Eigen::Index>(order());
  if (!square_and_finite(da, n)) return Error::invalid_input("invalid eigensystem tangent");
  // Any pair of repeated eigenvalues is refused, because F below would divide by their near-zero
  // difference.
  for (std::size_t i = 0; i < values.size(); ++i)
    for (std::size_t j = i + 1; j < values.size(); ++j)
      if (repeated(values[i], values[j], scale)) {
        return Error::invalid_input("individual eigenmodes have no pushforward at repeated eigenvalues");
      }
  // dA V, which the LU of V then solves in place, giving T = V^-1 dA V. A non-finite result means
  // V was too close to singular.
  Matrix t = product_views(view(da), view(vectors));
  QX_TRY_ASSIGN(const Lu* lu, vectors_lu());
  QX_TRY(lu->solve_with(mut_view(t), false));
  if (!all_finite(t)) return Error::singular();
  return t;
}

Result<std::pair<std::vector<cplx>, Matrix>> EigResidual::pushforward(const Matrix& da) const {
  QX_TRY_ASSIGN(Matrix t, eigenbasis_tangent(da));
  const std::size_t n = order();
  for (std::size_t j = 0; j < n; ++j) {
    if (tied_pivot(j)) {
      return Error::invalid_input(
          "eigenvector pushforward requires a unique largest component; use eigvals for eigenvalues alone");
    }
  }
  std::vector<cplx> dl(n);
  Matrix f = Matrix::Zero(t.rows(), t.cols());
  for (std::size_t i = 0; i < n; ++i) {
    dl[i] = t(i, i);
    for (std::size_t j = 0; j < n; ++j) {
      // F_ji = T_ji / (λ_i - λ_j) and F_ii = 0. The diagonal is left for the normalisation step
      // below.
      if (i != j) f(j, i) = ratio(t(j, i), values[i] - values[j]);
    }
  }
  Matrix dv = product_views(view(vectors), view(f));
  for (std::size_t j = 0; j < n; ++j) {
    const auto c = static_cast<Eigen::Index>(j);
    const auto p = static_cast<Eigen::Index>(pivots[j]);
    cplx inner{};
    for (Eigen::Index i = 0; i < dv.rows(); ++i) inner += numerics::mul(std::conj(vectors(i, c)), dv(i, c));
    // The real part of shift removes the change in length (Re <v, dv> = 0 afterwards, since |v| =
    // 1). The imaginary part cancels Im dv_p, which keeps the pivot real. This relies on v_p being
    // real and positive, as eig sets it.
    const cplx shift(inner.real(), dv(p, c).imag() / vectors(p, c).real());
    for (Eigen::Index i = 0; i < dv.rows(); ++i) dv(i, c) -= numerics::mul(vectors(i, c), shift);
  }
  bool finite = all_finite(dv);
  for (const cplx& v : dl) finite = finite && std::isfinite(v.real()) && std::isfinite(v.imag());
  if (!finite) return Error::singular();
  return std::pair<std::vector<cplx>, Matrix>{std::move(dl), std::move(dv)};
}

namespace {

constexpr const char* kOrderingTies =
    "ordered eigenvalue derivatives require distinct real parts or equal loss weights at ordering ties";

bool real_parts_tie(cplx a, cplx b, double scale) { return std::fabs(a.real() - b.real()) <= scale * kResolution; }

}  // namespace

Result<std::vector<cplx>> EigResidual::pushforward_values(const Matrix& da) const {
  QX_TRY_ASSIGN(Matrix t, eigenbasis_tangent(da));
  const std::size_t n = order();
  // Any real-part tie is refused, since the (Re, Im) order of eigvals could swap the eigenvalues
  // under a small change.
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j)
      if (real_parts_tie(values[i], values[j], scale)) return Error::invalid_input(kOrderingTies);
  std::vector<cplx> dl(n);
  for (std::size_t i = 0; i < n; ++i) dl[i] = t(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(i));
  return dl;
}

Result<Matrix> EigResidual::pullback(const std::vector<cplx>& cl, Matrix cv) const {
  const std::size_t n = order();
  const auto ni = static_cast<Eigen::Index>(n);
  bool finite = cl.size() == n && square_and_finite(cv, ni);
  for (const cplx& c : cl) finite = finite && std::isfinite(c.real()) && std::isfinite(c.imag());
  if (!finite) return Error::invalid_input("invalid eigensystem cotangent");
  std::vector<bool> active(n, false);
  bool any_active = false, equal = true;
  for (std::size_t j = 0; j < n; ++j) {
    // A column with a nonzero cotangent entry is active. Repeated eigenvalues are allowed only
    // between inactive columns with equal weights.
    for (Eigen::Index i = 0; i < ni && !active[j]; ++i) active[j] = cv(i, static_cast<Eigen::Index>(j)) != cplx{};
    any_active = any_active || active[j];
    equal = equal && cl[j] == cl[0];
  }
  // With no eigenvector cotangent and one weight c, the loss is c times the trace, so cA = c I.
  // This answer needs no LU and holds even at repeated eigenvalues.
  if (!any_active && equal) return Matrix(Matrix::Identity(ni, ni) * cl[0]);

  for (std::size_t j = 0; j < n; ++j) {
    const auto c = static_cast<Eigen::Index>(j);
    const auto p = static_cast<Eigen::Index>(pivots[j]);
    cplx a{};
    double norm = 0.0;
    for (Eigen::Index i = 0; i < ni; ++i) {
      a += numerics::mul(std::conj(cv(i, c)), vectors(i, c));
      norm = std::hypot(norm, modulus(cv(i, c)));
    }
    // An imaginary part of <cv, v> that is not negligible against |cv| reaches the phase fixed at
    // the pivot. Only then does a tied pivot make the pullback ambiguous.
    if (std::fabs(a.imag()) > kResolution * norm && tied_pivot(j)) {
      return Error::invalid_input("phase-dependent eigenvector pullback requires a unique largest component");
    }
    // The adjoint of the normalisation step in pushforward: the real part of a is projected out
    // along v, and the imaginary part goes onto the pivot.
    for (Eigen::Index i = 0; i < ni; ++i) cv(i, c) -= a.real() * vectors(i, c);
    cv(p, c) += cplx(0.0, a.imag() / vectors(p, c).real());
  }
  // G = V^H cv, the eigenvector cotangent in the eigenbasis, before the adjoint of F is applied
  // entry by entry.
  Matrix g = product_views(view(vectors).transposed(), view(cv), Form::LeftConjugated);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t l = 0; l < n; ++l) {
      const auto li = static_cast<Eigen::Index>(l), ii = static_cast<Eigen::Index>(i);
      if (l == i) {
        // The diagonal carries the eigenvalue weights, the adjoint of dλ_i = T_ii.
        g(ii, ii) = cl[i];
      } else if (!repeated(values[i], values[l], scale)) {
        g(li, ii) = ratio(g(li, ii), std::conj(values[i] - values[l]));
      } else if (active[l] || active[i] || !equal_weights(cl[l], cl[i])) {
        return Error::invalid_input("individual eigenmodes have no pullback at repeated eigenvalues");
      } else {
        // For a repeated pair with equal weights and neither column active, the pair's
        // contribution is zero.
        g(li, ii) = cplx{};
      }
    }
  }
  // G V^H, then solving with the adjoint of the LU of V, gives cA = V^-H G V^H.
  Matrix ca = product_adjoint_right(g, vectors);
  QX_TRY_ASSIGN(const Lu* lu, vectors_lu());
  QX_TRY(lu->solve_with(mut_view(ca), true));
  if (!all_finite(ca)) return Error::singular();
  return ca;
}

Result<Matrix> EigResidual::pullback_values(const std::vector<cplx>& cl) const {
  const auto n = static_cast<Eigen::Index>(order());
  // The pullback runs with a zero eigenvector cotangent first. The real-part tie check comes after
  // it and only fails when the tied eigenvalues carry unequal weights, because with equal weights
  // their order does not matter.
  QX_TRY_ASSIGN(Matrix ca, pullback(cl, Matrix::Zero(n, n)));
  for (std::size_t i = 0; i < order(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (real_parts_tie(values[i], values[j], scale) && !equal_weights(cl[i], cl[j])) {
        return Error::invalid_input(kOrderingTies);
      }
  return ca;
}

}  // namespace quorix_core::linalg
