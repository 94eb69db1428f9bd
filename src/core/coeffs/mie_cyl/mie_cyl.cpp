#include "core/coeffs/mie_cyl/mie_cyl.hpp"

#include <cmath>
#include <cstdlib>

#include "core/numerics/complex.hpp"

namespace quorix_core::coeffs::mie_cyl {

namespace {

using numerics::div;
using numerics::mul;
using small::adjoint_product;
using small::product;
using small::product_adjoint;

// The 3 x 3 minor of m without row `row` and column `col`.
cplx minor(const Mat4& m, int row, int col) noexcept {
  int r[3], c[3];
  for (int i = 0, k = 0; i < 4; ++i)
    if (i != row) r[k++] = i;
  for (int j = 0, k = 0; j < 4; ++j)
    if (j != col) c[k++] = j;
  auto e = [&](int i, int j) { return m(r[i], c[j]); };
  return mul(e(0, 0), mul(e(1, 1), e(2, 2)) - mul(e(1, 2), e(2, 1))) -
         mul(e(0, 1), mul(e(1, 0), e(2, 2)) - mul(e(1, 2), e(2, 0))) +
         mul(e(0, 2), mul(e(1, 0), e(2, 1)) - mul(e(1, 1), e(2, 0)));
}

// Power-of-two exponents e_c that bring each column's largest part near 1 (0
// for a zero or non-finite column). Scaling column c by 2^-e_c is exact, and
// every term of a determinant or cofactor takes the same product of scales,
// so an inverse of the scaled matrix, unscaled row by row, rounds exactly as
// the plain formula wherever that one neither over- nor underflows; at high
// orders on thin layers (|H_m| near 1e163 and |J_m| near 1e-164, whose
// products leave the double range) it stays finite.
template <std::size_t N>
std::array<int, N> column_exponents(const small::Matrix<N, N>& m) noexcept {
  std::array<int, N> e{};
  for (std::size_t c = 0; c < N; ++c) {
    double s = 0.0;
    for (std::size_t r = 0; r < N; ++r) s = std::fmax(s, std::fmax(std::fabs(m(r, c).real()), std::fabs(m(r, c).imag())));
    if (s > 0.0 && std::isfinite(s)) e[c] = std::ilogb(s);
  }
  return e;
}

cplx scaled(cplx z, int e) noexcept { return {std::ldexp(z.real(), e), std::ldexp(z.imag(), e)}; }

template <std::size_t N>
small::Matrix<N, N> scale_columns(small::Matrix<N, N> m, const std::array<int, N>& e) noexcept {
  for (std::size_t c = 0; c < N; ++c)
    for (std::size_t r = 0; r < N; ++r) m(r, c) = scaled(m(r, c), -e[c]);
  return m;
}

// (m D)^-1 = D^-1 m^-1 with D = diag(2^-e_c): m^-1 is the inverse of the
// scaled matrix with row c scaled by 2^-e_c.
template <std::size_t N>
small::Matrix<N, N> unscale_rows(small::Matrix<N, N> inv, const std::array<int, N>& e) noexcept {
  for (std::size_t c = 0; c < N; ++c)
    for (std::size_t r = 0; r < N; ++r) inv(r, c) = scaled(inv(r, c), -e[r]);
  return inv;
}

// Adjugate over the determinant (expanded along the first column), of the
// column-scaled matrix.
Result<Mat4> inverse(const Mat4& unscaled) {
  const std::array<int, 4> e = column_exponents(unscaled);
  const Mat4 m = scale_columns(unscaled, e);
  Mat4 cof;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      const cplx v = minor(m, i, j);
      cof(i, j) = (i + j) % 2 == 0 ? v : -v;
    }
  cplx det = 0.0;
  for (int i = 0; i < 4; ++i) det += mul(m(i, 0), cof(i, 0));
  if (det.real() == 0.0 && det.imag() == 0.0) return Error::singular();
  Mat4 inv;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) inv(j, i) = div(cof(i, j), det);
  return unscale_rows(inv, e);
}

// [[P11, -P01], [-P10, P00]] / det A of A = rows 0, 1 of P, column-scaled.
Result<Mat2> block_inverse(const Mat42& p) {
  const std::array<int, 2> e = column_exponents(small::rows_of(p, 0));
  const Mat2 a = scale_columns(small::rows_of(p, 0), e);
  const cplx det = mul(a(0, 0), a(1, 1)) - mul(a(0, 1), a(1, 0));
  if (det.real() == 0.0 && det.imag() == 0.0) return Error::singular();
  Mat2 inv;
  inv(0, 0) = div(a(1, 1), det);
  inv(1, 0) = div(-a(1, 0), det);
  inv(0, 1) = div(-a(0, 1), det);
  inv(1, 1) = div(a(0, 0), det);
  return unscale_rows(inv, e);
}

bool finite(cplx z) noexcept { return std::isfinite(z.real()) && std::isfinite(z.imag()); }

}  // namespace

Result<MieCylResidual> mie_cyl(double kz, std::int32_t m, double k0, std::span<const double> radii,
                               std::span<const Material> materials) {
  QX_TRY(material::validate_layers(radii, materials));
  if (!std::isfinite(kz) || !(std::isfinite(k0) && k0 > 0.0) || std::llabs(static_cast<long long>(m)) > 128)
    return Error::invalid_input("require finite kz, positive k0 and |m| <= 128");

  MieCylResidual r;
  r.boundaries.reserve(radii.size());
  Mat42 p;
  p(0, 0) = 1.0;
  p(1, 1) = 1.0;
  for (std::size_t i = 0; i < radii.size(); ++i) {
    Boundary& b = r.boundaries.emplace_back();
    QX_TRY_ASSIGN(b.inner, Side::build(materials[i], k0, kz, m, radii[i], i == 0));
    QX_TRY_ASSIGN(b.outer, Side::build(materials[i + 1], k0, kz, m, radii[i], false));
    QX_TRY_ASSIGN(b.inverse, inverse(b.outer.matrix(m, kz)));
    b.transfer = product(b.inverse, b.inner.matrix(m, kz));
    b.before = p;
    p = product(b.transfer, p);
  }

  QX_TRY_ASSIGN(r.a_inverse, block_inverse(p));
  r.block = product(small::rows_of(p, 2), r.a_inverse);
  for (const cplx& z : r.block.v) {
    if (!finite(z)) return Error::singular();
  }
  r.m = m;
  r.kz = kz;
  r.k0 = k0;
  r.radii.assign(radii.begin(), radii.end());
  r.materials.assign(materials.begin(), materials.end());
  return r;
}

Result<Mat2> MieCylResidual::pushforward(std::span<const double> dradii, std::span<const Material> dmaterials,
                                         double dkz, double dk0) const {
  bool valid = dradii.size() == radii.size() && dmaterials.size() == materials.size();
  for (std::size_t i = 0; valid && i < dradii.size(); ++i) valid = std::isfinite(dradii[i]);
  for (std::size_t j = 0; valid && j < dmaterials.size(); ++j) {
    const Material& t = dmaterials[j];
    valid = finite(t.epsilon) && finite(t.mu) && finite(t.kappa);
  }
  if (!valid) return Error::invalid_input("layer tangents must be finite and match the recorded inputs");
  if (!std::isfinite(dkz) || !std::isfinite(dk0)) return Error::invalid_input("wavenumber tangents must be finite");

  std::vector<material::MaterialTangent> dlayer(materials.size());
  for (std::size_t j = 0; j < materials.size(); ++j) dlayer[j] = materials[j].pushforward(dmaterials[j]);
  const double rel = dk0 / k0;
  auto tangent = [&](const Side& s, std::size_t j, std::size_t i) {
    const material::MaterialTangent& t = dlayer[j];
    SideTangent out;
    out.k = {k0 * (t.index - t.kappa) + s.k[0] * rel, k0 * (t.index + t.kappa) + s.k[1] * rel};
    out.kz = dkz;
    out.r = dradii[i];
    out.impedance = t.impedance;
    return out;
  };

  Mat42 dp;
  for (std::size_t i = 0; i < boundaries.size(); ++i) {
    const Boundary& b = boundaries[i];
    const Mat4 din = b.inner.derivative(m, tangent(b.inner, i, i), kz, radii[i]);
    const Mat4 dout = b.outer.derivative(m, tangent(b.outer, i + 1, i), kz, radii[i]);
    const Mat4 dx = product(b.inverse, din - product(dout, b.transfer));
    dp = product(dx, b.before) + product(b.transfer, dp);
  }
  const Mat2 x = small::rows_of(dp, 2) - product(block, small::rows_of(dp, 0));
  return product(x, a_inverse);
}

Result<MieCylGradient> MieCylResidual::pullback(const Mat2& cotangent) const {
  for (const cplx& z : cotangent.v) {
    if (!finite(z)) return Error::invalid_input("cotangent must be finite");
  }
  MieCylGradient g;
  g.layers = material::LayerGradient::zeros(radii.size());
  const Mat2 w = product_adjoint(cotangent, a_inverse);
  Mat2 abar = adjoint_product(block, w);
  for (cplx& z : abar.v) z = -z;
  Mat42 pbar = small::stacked(abar, w);

  for (std::size_t i = boundaries.size(); i-- > 0;) {
    const Boundary& b = boundaries[i];
    const Mat4 xbar = product_adjoint(pbar, b.before);
    const Mat4 in_bar = adjoint_product(b.inverse, xbar);
    Mat4 out_bar = product_adjoint(in_bar, b.transfer);
    for (cplx& z : out_bar.v) z = -z;
    for (int side = 0; side < 2; ++side) {
      const Side& s = side == 0 ? b.inner : b.outer;
      const Mat4& bar = side == 0 ? in_bar : out_bar;
      const std::size_t j = i + static_cast<std::size_t>(side);
      auto c = [&](const SideTangent& t) { return small::pairing(s.derivative(m, t, kz, radii[i]), bar); };
      const Material& mat = materials[j];
      const cplx n = mat.index(), z = mat.impedance();
      SideTangent t;
      t.r = 1.0;
      g.layers.radii[i] += c(t).real();
      t = {};
      t.kz = 1.0;
      g.kz += c(t).real();
      t = {};
      t.k = {n - mat.kappa, n + mat.kappa};
      g.k0 += c(t).real();
      t = {};
      const cplx de = k0 * div(mat.mu, 2.0 * n);
      t.k = {de, de};
      t.impedance = div(-z, 2.0 * mat.epsilon);
      g.layers.epsilon[j] += c(t);
      t = {};
      const cplx dm = k0 * div(mat.epsilon, 2.0 * n);
      t.k = {dm, dm};
      t.impedance = div(z, 2.0 * mat.mu);
      g.layers.mu[j] += c(t);
      t = {};
      t.k = {-k0, k0};
      g.layers.kappa[j] += c(t);
    }
    pbar = adjoint_product(b.transfer, pbar);
  }
  return g;
}

}  // namespace quorix_core::coeffs::mie_cyl
