#include "core/coeffs/mie/mie.hpp"

#include <cmath>
#include <limits>

#include "core/numerics/complex.hpp"

namespace quorix_core::coeffs::mie {

namespace {

using numerics::div;
using numerics::mul;
using small::adjoint_product;
using small::product;
using small::product_adjoint;

constexpr double kMaxFinite = std::numeric_limits<double>::max();

bool same(cplx a, cplx b) noexcept { return a.real() == b.real() && a.imag() == b.imag(); }
bool bounded(cplx z) noexcept { return std::fabs(z.real()) <= kMaxFinite && std::fabs(z.imag()) <= kMaxFinite; }
cplx scaled(cplx z, double s) noexcept { return {z.real() / s, z.imag() / s}; }

// Riccati values at the helicity pair (z0, z1) of one layer; an achiral layer
// (z1 == z0) evaluates them once.
Status riccati_pair(std::uint32_t l, cplx z0, cplx z1, Riccati& r0, Riccati& r1) {
  QX_TRY_ASSIGN(r0, Riccati::at(l, z0));
  if (same(z0, z1)) {
    r1 = r0;
  } else {
    QX_TRY_ASSIGN(r1, Riccati::at(l, z1));
  }
  return {};
}

// A^-1 by the adjugate, with A scaled by its largest part s and the
// determinant by its largest part q, so that the products neither overflow
// nor underflow: A^-1_00 = (A'_11 / q) / (det' / q) / s, etc.
Result<Mat2> scaled_inverse(const Mat2& a) {
  double s = 0.0;
  for (const cplx& z : a.v) s = std::fmax(std::fmax(s, std::fabs(z.real())), std::fabs(z.imag()));
  if (std::isinf(s) || s == 0.0) return Error::singular();
  Mat2 as;
  for (std::size_t i = 0; i < 4; ++i) as.v[i] = scaled(a.v[i], s);
  const cplx det = mul(as(0, 0), as(1, 1)) - mul(as(0, 1), as(1, 0));
  if (det.real() == 0.0 && det.imag() == 0.0) return Error::singular();
  const double q = std::fmax(std::fabs(det.real()), std::fabs(det.imag()));
  const cplx dq = scaled(det, q);
  auto entry = [&](cplx numerator) { return scaled(div(scaled(numerator, q), dq), s); };
  Mat2 inv;
  inv(0, 0) = entry(as(1, 1));
  inv(1, 0) = entry(-as(1, 0));
  inv(0, 1) = entry(-as(0, 1));
  inv(1, 1) = entry(as(0, 0));
  return inv;
}

// The tangent of (A, B) = P mapped to dM = (dB - M dA) A^-1.
Mat2 block_tangent(const MieResidual& r, const Mat42& dp) noexcept {
  const Mat2 x = small::rows_of(dp, 2) - product(r.block, small::rows_of(dp, 0));
  return product(x, r.inverse);
}

}  // namespace

MieGradient MieGradient::zeros(std::size_t interfaces) {
  return {std::vector<double>(interfaces, 0.0), std::vector<cplx>(interfaces + 1),
          std::vector<cplx>(interfaces + 1), std::vector<cplx>(interfaces + 1)};
}

Status check_counts(std::uint32_t l, std::uint64_t sizes, std::uint64_t materials) {
  if (l < 1 || l > 128) return Error::invalid_input("require 1 <= l <= 128");
  return material::validate_counts(sizes, materials);
}

Result<MieResidual> mie(std::uint32_t l, std::span<const double> sizes, std::span<const Material> materials) {
  QX_TRY(check_counts(l, sizes.size(), materials.size()));
  QX_TRY(material::validate_layers(sizes, materials));

  MieResidual r;
  r.boundaries.reserve(sizes.size());
  Mat42 p;
  p(0, 0) = 1.0;
  p(1, 1) = 1.0;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const double x = sizes[i];
    const Material& in = materials[i];
    const Material& out = materials[i + 1];
    Boundary& b = r.boundaries.emplace_back();
    const cplx n_in = in.index(), n_out = out.index();
    b.impedances = {in.impedance(), out.impedance()};
    b.arguments = {(n_in - in.kappa) * x, (n_in + in.kappa) * x, (n_out - out.kappa) * x, (n_out + out.kappa) * x};
    QX_TRY(riccati_pair(l, b.arguments[0], b.arguments[1], b.riccati[0], b.riccati[1]));
    QX_TRY(riccati_pair(l, b.arguments[2], b.arguments[3], b.riccati[2], b.riccati[3]));
    b.matrix = interface_matrix(b.riccati, b.arguments, b.impedances, i == 0);
    b.before = p;
    p = product(b.matrix, p);
  }

  QX_TRY_ASSIGN(r.inverse, scaled_inverse(small::rows_of(p, 0)));
  r.block = product(small::rows_of(p, 2), r.inverse);
  for (const cplx& z : r.block.v) {
    if (!bounded(z)) return Error::singular();
  }
  r.sizes.assign(sizes.begin(), sizes.end());
  r.materials.assign(materials.begin(), materials.end());
  return r;
}

Result<Mat2> MieResidual::pushforward(std::span<const double> dsizes, std::span<const Material> dmaterials) const {
  bool valid = dsizes.size() == sizes.size() && dmaterials.size() == materials.size();
  for (std::size_t i = 0; valid && i < dsizes.size(); ++i) valid = std::isfinite(dsizes[i]);
  for (std::size_t j = 0; valid && j < dmaterials.size(); ++j) {
    const Material& t = dmaterials[j];
    valid = numerics::is_finite(t.epsilon) && numerics::is_finite(t.mu) && numerics::is_finite(t.kappa);
  }
  if (!valid) return Error::invalid_input("layer tangents must be finite and match the recorded inputs");

  std::vector<material::MaterialTangent> dlayer(materials.size());
  for (std::size_t j = 0; j < materials.size(); ++j) dlayer[j] = materials[j].pushforward(dmaterials[j]);

  Mat42 dp;
  for (std::size_t i = 0; i < boundaries.size(); ++i) {
    const Boundary& b = boundaries[i];
    const double x = sizes[i];
    const double rel = dsizes[i] / x;
    const material::MaterialTangent& ti = dlayer[i];
    const material::MaterialTangent& to = dlayer[i + 1];
    const Arguments dz = {b.arguments[0] * rel + (ti.index - ti.kappa) * x,
                          b.arguments[1] * rel + (ti.index + ti.kappa) * x,
                          b.arguments[2] * rel + (to.index - to.kappa) * x,
                          b.arguments[3] * rel + (to.index + to.kappa) * x};
    const auto [m, dm] = interface(b.riccati, b.arguments, b.impedances, dz, {ti.impedance, to.impedance}, i == 0);
    dp = product(dm, b.before) + product(m, dp);
  }
  return block_tangent(*this, dp);
}

Result<MieGradient> MieResidual::pullback(const Mat2& cotangent) const {
  for (const cplx& z : cotangent.v) {
    if (!numerics::is_finite(z)) return Error::invalid_input("cotangents must be finite");
  }
  MieGradient g = MieGradient::zeros(sizes.size());
  // M = B A^-1: B-bar = M-bar A^-H, A-bar = -M^H B-bar.
  const Mat2 xbar = product_adjoint(cotangent, inverse);
  Mat2 abar = adjoint_product(block, xbar);
  for (cplx& z : abar.v) z = -z;
  Mat42 pbar = small::stacked(abar, xbar);

  constexpr Arguments kNone{};
  for (std::size_t i = boundaries.size(); i-- > 0;) {
    const Boundary& b = boundaries[i];
    const double x = sizes[i];
    const Mat4 mbar = product_adjoint(pbar, b.before);
    auto pair_with = [&](const Arguments& dz, const Impedances& dimp) {
      return small::pairing(interface(b.riccati, b.arguments, b.impedances, dz, dimp, i == 0).second, mbar);
    };

    const Arguments dsize = {b.arguments[0] / x, b.arguments[1] / x, b.arguments[2] / x, b.arguments[3] / x};
    g.sizes[i] = pair_with(dsize, {}).real();

    for (int side = 0; side < 2; ++side) {
      const std::size_t j = i + static_cast<std::size_t>(side);
      const Material& mat = materials[j];
      const cplx n = mat.index(), z = mat.impedance();
      // The layer's two arguments and its impedance slot in the interface.
      auto tangent = [&](cplx d0, cplx d1, cplx dz) {
        Arguments da = kNone;
        Impedances di{};
        da[2 * side] = d0;
        da[2 * side + 1] = d1;
        di[side] = dz;
        return pair_with(da, di);
      };
      const cplx de = div(x * mat.mu, 2.0 * n);
      const cplx dm = div(x * mat.epsilon, 2.0 * n);
      g.epsilon[j] += tangent(de, de, div(-z, 2.0 * mat.epsilon));
      g.mu[j] += tangent(dm, dm, div(z, 2.0 * mat.mu));
      g.kappa[j] += tangent(-x, x, 0.0);
    }
    pbar = adjoint_product(b.matrix, pbar);
  }
  return g;
}

}  // namespace quorix_core::coeffs::mie
