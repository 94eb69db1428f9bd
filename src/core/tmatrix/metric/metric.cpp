/*
 * Evaluates three helicity metrics of a T-matrix together with their gradients; metric validates
 * the inputs, dispatches on kind and stores the result in a MetricResidual. circular_dichroism
 * works on t directly and also yields wavenumber gradients. duality_breaking and chirality receive
 * t divided by its largest entry modulus, and metric divides their gradient by that same factor.
 * The residual's pushforward and pullback are contractions or scalings of the stored gradient, and
 * they answer zero tangents and cotangents before any deferred error.
 */
#include "core/tmatrix/metric/metric.hpp"

#include <cmath>
#include <vector>

#include "core/linalg/svd.hpp"

namespace quorix_core::tmatrix::metric {

namespace {

using cplx = std::complex<double>;

// This is |z|² without a square root; since d|z|² = 2 Re(conj z dz), the gradients below carry
// factors of 2.
double norm2(cplx z) noexcept { return z.real() * z.real() + z.imag() * z.imag(); }

Error invalid_matrix() {
  return Error::invalid_input("require a finite square helicity matrix, matching polarizations and positive real wavenumbers");
}

bool positive(double k) noexcept { return std::isfinite(k) && k > 0.0; }

// The indices of each label, ascending.
std::array<std::vector<std::uint64_t>, 2> groups(std::span<const std::uint8_t> p) {
  std::array<std::vector<std::uint64_t>, 2> g;
  // Each label indexes g directly, so p must hold only 0 or 1; metric checks this before chirality
  // runs.
  for (std::uint64_t i = 0; i < p.size(); ++i) g[p[i]].push_back(i);
  return g;
}

}  // namespace

Result<Measure> circular_dichroism(const Matrix& t, std::span<const std::uint8_t> p, Wavenumbers ks) {
  const Eigen::Index n = t.rows();
  std::vector<double> w(n);
  // Row i is weighted by 1/k² of its own label; for example, ks = {2, 4} gives weights 0.25 and
  // 0.0625.
  for (Eigen::Index i = 0; i < n; ++i) w[i] = 1.0 / (ks[p[i]] * ks[p[i]]);
  double alpha[2] = {0.0, 0.0};
  for (Eigen::Index j = 0; j < n; ++j) {
    double a = w[j] * t(j, j).real();
    for (Eigen::Index i = 0; i < n; ++i) a += w[i] * norm2(t(i, j));
    // Column j's term goes to the absorption of column j's label, with the sign of the header
    // formula.
    alpha[p[j]] -= a;
  }
  const double g = alpha[0] + alpha[1];
  if (g == 0.0 || !std::isfinite(g))
    return Error::invalid_input("circular dichroism requires nonzero total absorption");
  Measure out;
  out.value = (alpha[1] - alpha[0]) / g;
  // h[p] is ∂value/∂α_p: with value = (α1 − α0)/g, ∂/∂α0 = −2α1/g² and ∂/∂α1 = 2α0/g².
  const double h[2] = {-2.0 * alpha[1] / g / g, 2.0 * alpha[0] / g / g};
  QX_TRY_ASSIGN(out.gradient, linalg::dense_zeros(n, n));
  for (Eigen::Index j = 0; j < n; ++j)
    for (Eigen::Index i = 0; i < n; ++i) out.gradient(i, j) = (w[i] * (-2.0 * h[p[j]])) * t(i, j);
  // The −w_k Re T_kk term adds the real number −w_k, times h of column k's label, on the diagonal.
  for (Eigen::Index k = 0; k < n; ++k) out.gradient(k, k) -= h[p[k]] * w[k];
  // With dw_k/dk = −2 w_k / k and ∂value/∂w_k = −s, where s collects row k's h-weighted diagonal
  // and |T_kl|² terms, each row of label o adds 2 w_k s / k_o to gk[o].
  for (Eigen::Index k = 0; k < n; ++k) {
    const std::uint8_t o = p[k];
    double s = h[o] * t(k, k).real();
    for (Eigen::Index l = 0; l < n; ++l) s += h[p[l]] * norm2(t(k, l));
    out.gk[o] += (2.0 * w[k] / ks[o]) * s;
  }
  return out;
}

Measure duality_breaking(const Matrix& a, std::span<const std::uint8_t> p) {
  const Eigen::Index n = a.rows();
  double total = 0.0, cross = 0.0;
  for (Eigen::Index j = 0; j < n; ++j)
    for (Eigen::Index i = 0; i < n; ++i) {
      const double e = norm2(a(i, j));
      total += e;
      if (p[i] != p[j]) cross += e;
    }
  Measure out;
  // When called from metric, a has an entry of modulus 1, so total is at least 1.
  out.value = cross / total;
  out.gradient = a;
  for (Eigen::Index j = 0; j < n; ++j)
    for (Eigen::Index i = 0; i < n; ++i)
      out.gradient(i, j) *= 2.0 * ((p[i] != p[j] ? 1.0 : 0.0) - out.value) / total;
  return out;
}

Result<Measure> chirality(const Matrix& a, std::span<const std::uint8_t> p) {
  const auto g = groups(p);
  if (g[0].empty() || g[0].size() != g[1].size())
    return Error::invalid_input("chirality requires equally sized nonempty helicity groups");
  const auto c = static_cast<Eigen::Index>(g[0].size());
  std::vector<linalg::SvdvalsResidual> svd;
  svd.reserve(4);
  // Blocks are taken in kHelicityBlocks order, so svd[k] belongs to block k: (0,0), (0,1), (1,0),
  // (1,1).
  for (const HelicityBlock& e : kHelicityBlocks) {
    Matrix block(c, c);
    for (Eigen::Index s = 0; s < c; ++s)
      for (Eigen::Index r = 0; r < c; ++r) block(r, s) = a(g[e.row_label][r], g[e.column_label][s]);
    QX_TRY_ASSIGN(linalg::SvdvalsResidual residual, linalg::svdvals(block));
    svd.push_back(std::move(residual));
  }
  // Δ0: block (1, 1) minus block (0, 0); Δ1: block (1, 0) minus block (0, 1)
  std::vector<double> delta[2] = {std::vector<double>(c), std::vector<double>(c)};
  for (Eigen::Index r = 0; r < c; ++r) {
    delta[0][r] = svd[3].values[r] - svd[0].values[r];
    delta[1][r] = svd[2].values[r] - svd[1].values[r];
  }
  double contrast = 0.0;
  for (const auto& d : delta)
    for (double x : d) contrast += x * x;
  const double norm = std::sqrt(a.squaredNorm());
  Measure out;
  const double root = std::sqrt(contrast);
  out.value = root / norm;
  // The square root has no derivative at zero contrast, so value 0 is returned with an empty
  // gradient and the error deferred.
  if (contrast == 0.0) {
    out.deferred = Error::not_differentiable(NotDifferentiableKind::ChiralityAtZeroContrast);
    return out;
  }
  // This is the −root/norm² factor times ∂norm = a/norm.
  out.gradient = a * (-root / norm) / (norm * norm);
  for (std::size_t k = 0; k < 4; ++k) {
    const HelicityBlock& e = kHelicityBlocks[k];
    std::vector<double> w(c);
    // ∂value/∂σ_r = sign · Δ_r / (root · norm), which follows from ∂root = Σ Δ dΔ / root.
    for (Eigen::Index r = 0; r < c; ++r) w[r] = e.sign * delta[e.pair][r] / (root * norm);
    Result<Matrix> pulled = svd[k].pullback(w);
    // If a singular-value pullback fails, the value is kept but the whole gradient is replaced by
    // the error.
    if (!pulled) {
      out.gradient = Matrix();
      out.deferred = std::move(pulled).error();
      return out;
    }
    for (Eigen::Index s = 0; s < c; ++s)
      for (Eigen::Index r = 0; r < c; ++r) out.gradient(g[e.row_label][r], g[e.column_label][s]) += (*pulled)(r, s);
  }
  return out;
}

Status check_shape(std::uint64_t rows, std::uint64_t cols, std::uint64_t polarizations) {
  if (rows < 1 || polarizations != rows || cols != rows) return invalid_matrix();
  return {};
}

Result<Metric> metric(const Matrix& t, std::span<const std::uint8_t> p, Wavenumbers ks, std::uint8_t kind) {
  const Eigen::Index n = t.rows();
  QX_TRY(check_shape(t.rows(), t.cols(), p.size()));
  bool valid = true;
  for (std::uint8_t label : p) valid = valid && label <= 1;
  for (Eigen::Index j = 0; valid && j < n; ++j)
    for (Eigen::Index i = 0; valid && i < n; ++i) valid = std::isfinite(t(i, j).real()) && std::isfinite(t(i, j).imag());
  if (!valid || !positive(ks[0]) || !positive(ks[1])) return invalid_matrix();

  Measure m;
  if (kind == 0) {
    QX_TRY_ASSIGN(m, circular_dichroism(t, p, ks));
  } else {
    double scale = 0.0;
    for (Eigen::Index j = 0; j < n; ++j)
      for (Eigen::Index i = 0; i < n; ++i) {
        // hypot keeps the modulus in range even for entries whose squares would overflow.
        const double modulus = std::hypot(t(i, j).real(), t(i, j).imag());
        if (modulus > scale || std::isnan(scale)) scale = modulus;
      }
    if (scale == 0.0) return Error::invalid_input("normalized metric requires nonzero scattering");
    const Matrix a = t / scale;  // both parts divided by s
    if (kind == 1) {
      m = duality_breaking(a, p);
    } else {
      QX_TRY_ASSIGN(m, chirality(a, p));
    }
    // db and chi are unchanged by a common factor, so the path through scale contributes nothing
    // and the gradient in T is the gradient in a divided by scale.
    if (!m.deferred) m.gradient /= scale;
    // db and chi do not depend on the wavenumbers.
    m.gk = {0.0, 0.0};
  }
  Metric out;
  out.value = m.value;
  out.residual.gradient = std::move(m.gradient);
  out.residual.deferred = std::move(m.deferred);
  out.residual.gk = m.gk;
  out.residual.dimension = static_cast<std::uint64_t>(n);
  return out;
}

Result<double> MetricResidual::pushforward(const Matrix& dt, Wavenumbers dks) const {
  const auto n = static_cast<Eigen::Index>(dimension);
  bool valid = dt.rows() == n && dt.cols() == n && std::isfinite(dks[0]) && std::isfinite(dks[1]);
  bool zero = dks[0] == 0.0 && dks[1] == 0.0;
  for (Eigen::Index j = 0; valid && j < n; ++j)
    for (Eigen::Index i = 0; valid && i < n; ++i) {
      valid = std::isfinite(dt(i, j).real()) && std::isfinite(dt(i, j).imag());
      zero = zero && dt(i, j) == cplx(0.0);
    }
  if (!valid) return Error::invalid_input("metric tangents must be finite and match the recorded inputs");
  // A zero tangent gives 0 before the deferred error is checked, so it is answered even without a
  // gradient.
  if (zero) return 0.0;
  if (deferred) return deferred->clone();
  // Re Σ conj(G_ij) dT_ij expands into the real and imaginary products below.
  double sum = dks[1] * gk[1] + dks[0] * gk[0];
  for (Eigen::Index j = 0; j < n; ++j)
    for (Eigen::Index i = 0; i < n; ++i)
      sum += gradient(i, j).real() * dt(i, j).real() + gradient(i, j).imag() * dt(i, j).imag();
  return sum;
}

Result<std::pair<Matrix, Wavenumbers>> MetricResidual::pullback(double a) const {
  if (!std::isfinite(a)) return Error::invalid_input("metric cotangent must be finite");
  // A zero cotangent returns zeros before the deferred error is checked.
  if (a == 0.0) {
    QX_TRY_ASSIGN(Matrix zero, linalg::dense_zeros(dimension, dimension));
    return std::pair{std::move(zero), Wavenumbers{0.0, 0.0}};
  }
  if (deferred) return deferred->clone();
  return std::pair{Matrix(gradient * a), Wavenumbers{a * gk[0], a * gk[1]}};
}

}  // namespace quorix_core::tmatrix::metric
