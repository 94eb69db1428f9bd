/*
 * Builds the sphere T-matrix from one Mie residual per degree, each computed from size parameters
 * k0·r_i, and copies each degree's 2 x 2 block onto all of its 2l + 1 orders. The residual keeps
 * radii, k0 and those degree residuals, and its degree count fixes the matrix size. pushforward
 * turns radius and k0 tangents into size-parameter tangents and places the resulting blocks the
 * same way. pullback sums the order blocks of each degree, pulls each sum back through its Mie
 * residual, and maps the size gradients back onto radii and k0.
 */
#include "core/tmatrix/sphere/sphere.hpp"

#include <cmath>

#include "core/basis/spherical.hpp"

namespace quorix_core::tmatrix::sphere {

namespace {

using numerics::memory::ZeroedMatrix;

// The zero-filled N x N matrix with block l - 1 of `per_degree` on every
// (l, m) pair.
Result<ZeroedMatrix> scatter(std::span<const Mat2> per_degree, std::uint64_t size, Layout layout) {
  QX_TRY_ASSIGN(ZeroedMatrix t, numerics::memory::zeroed(size, size));
  std::uint64_t k = 0;
  // k counts (l, m) pairs across degrees; degree l fills 2l + 1 consecutive pairs.
  for (std::uint64_t l = 1; l <= per_degree.size(); ++l)
    for (std::uint64_t m = 0; m < 2 * l + 1; ++m) tmatrix::place(t, layout, k++, per_degree[l - 1]);
  return t;
}

// N = 2 Σ (2l + 1) for l = 1 … lmax, which equals 2 lmax (lmax + 2); for example, lmax = 2 gives
// 16 rows and 8 pairs.
std::uint64_t matrix_size(std::uint64_t lmax) noexcept { return 2 * lmax * (lmax + 2); }

}  // namespace

Status check_counts(std::uint32_t lmax, double k0, std::uint64_t radii, std::uint64_t materials) {
  // !(k0 > 0.0) rejects NaN as well as zero and negative values.
  if (!std::isfinite(k0) || !(k0 > 0.0)) return Error::invalid_input("k0 must be finite and positive");
  QX_TRY(sw::check_degree(lmax));
  return coeffs::mie::check_counts(1, radii, materials);
}

Result<Sphere> sphere(std::uint32_t lmax, std::span<const double> radii, std::span<const Material> materials,
                      double k0, Layout layout) {
  QX_TRY(check_counts(lmax, k0, radii.size(), materials.size()));
  QX_TRY_ASSIGN(const std::vector<sw::Mode> modes, sw::modes(lmax));
  std::vector<double> sizes(radii.size());
  // The Mie calls receive size parameters x_i = k0 r_i rather than radii.
  for (std::size_t i = 0; i < radii.size(); ++i) sizes[i] = k0 * radii[i];

  Sphere out;
  out.residual.degrees.reserve(lmax);
  for (std::uint32_t l = 1; l <= lmax; ++l) {
    QX_TRY_ASSIGN(MieResidual degree, coeffs::mie::mie(l, sizes, materials));
    out.residual.degrees.push_back(std::move(degree));
  }
  std::vector<Mat2> blocks;
  blocks.reserve(lmax);
  for (const MieResidual& d : out.residual.degrees) blocks.push_back(d.block);
  // The matrix dimension is taken from the length of the mode list.
  QX_TRY_ASSIGN(out.matrix, scatter(blocks, modes.size(), layout));
  out.residual.radii.assign(radii.begin(), radii.end());
  out.residual.k0 = k0;
  return out;
}

std::vector<std::uint32_t> degree_indices(std::uint32_t lmax) {
  std::vector<std::uint32_t> out;
  out.reserve(static_cast<std::uint64_t>(lmax) * (lmax + 2));
  // For example, lmax = 2 gives 0, 0, 0, 1, 1, 1, 1, 1.
  for (std::uint32_t l = 1; l <= lmax; ++l) out.insert(out.end(), 2 * l + 1, l - 1);
  return out;
}

Result<ZeroedMatrix> SphereResidual::pushforward(double dk0, std::span<const double> dradii,
                                                 std::span<const Material> dmaterials, Layout layout) const {
  if (!tmatrix::layer_tangents_valid(radii.size(), dradii, dmaterials))
    return Error::invalid_input("layer tangents must be finite and match the recorded inputs");
  if (!std::isfinite(dk0)) return Error::invalid_input("k0 tangent must be finite");
  std::vector<double> dx(radii.size());
  // This is the product rule applied to x_i = k0 r_i.
  for (std::size_t i = 0; i < radii.size(); ++i) dx[i] = dradii[i] * k0 + radii[i] * dk0;
  std::vector<Mat2> blocks;
  blocks.reserve(degrees.size());
  for (const MieResidual& d : degrees) {
    QX_TRY_ASSIGN(const Mat2 block, d.pushforward(dx, dmaterials));
    blocks.push_back(block);
  }
  return scatter(blocks, matrix_size(degrees.size()), layout);
}

Result<SphereGradient> SphereResidual::pullback(const CotangentView& c) const {
  if (!c.is_finite_square(matrix_size(degrees.size())))
    return Error::invalid_input("invalid spherical T-matrix cotangent");
  std::vector<Mat2> pairs;
  pairs.reserve(matrix_size(degrees.size()) / 2);
  // There are N/2 = lmax (lmax + 2) pair blocks.
  for (std::uint64_t k = 0; k < matrix_size(degrees.size()) / 2; ++k) pairs.push_back(block_cotangent(k, c));
  return pullback_blocks(pairs);
}

Result<SphereGradient> SphereResidual::pullback_blocks(std::span<const Mat2> pairs) const {
  if (pairs.size() != matrix_size(degrees.size()) / 2) return Error::invalid_input("invalid spherical T-matrix cotangent");
  const std::size_t b = radii.size();
  coeffs::mie::MieGradient acc = coeffs::mie::MieGradient::zeros(b);
  std::uint64_t k = 0;
  for (std::uint64_t l = 1; l <= degrees.size(); ++l) {
    Mat2 g = pairs[k++];  // m = -l
    // All 2l + 1 orders share one Mie block, so the cotangent of that block is the sum of theirs.
    for (std::uint64_t m = 1; m < 2 * l + 1; ++m, ++k)
      for (std::size_t e = 0; e < 4; ++e) g.v[e] += pairs[k].v[e];
    QX_TRY_ASSIGN(const coeffs::mie::MieGradient part, degrees[l - 1].pullback(g));
    for (std::size_t i = 0; i < b; ++i) acc.sizes[i] += part.sizes[i];
    // Materials have b + 1 entries, one more than the b sizes.
    for (std::size_t i = 0; i <= b; ++i) {
      acc.epsilon[i] += part.epsilon[i];
      acc.mu[i] += part.mu[i];
      acc.kappa[i] += part.kappa[i];
    }
  }
  SphereGradient out;
  // −0.0 is the exact additive identity, so the first term is kept bit for bit, a −0.0 term
  // included.
  out.k0 = -0.0;
  out.radii.resize(b);
  for (std::size_t i = 0; i < b; ++i) {
    // Chain rule: ∂x_i/∂k0 = r_i and ∂x_i/∂r_i = k0.
    out.k0 += acc.sizes[i] * radii[i];
    out.radii[i] = acc.sizes[i] * k0;
  }
  out.epsilon = std::move(acc.epsilon);
  out.mu = std::move(acc.mu);
  out.kappa = std::move(acc.kappa);
  return out;
}

}  // namespace quorix_core::tmatrix::sphere
