/*
 * Builds the block-diagonal cylinder T-matrix over a list of axial wavenumbers and the orders
 * -mmax..mmax, along with the record needed to differentiate it. Modes run kz-major with m
 * ascending. A mode with negative kz, or with kz zero and m below zero, whose negated kz is also
 * listed reuses the Mie block of (-kz, -m), so only the unmirrored modes are evaluated.
 * pushforward and pullback use the Block entries to route tangents and gradients, negating the kz
 * part for mirrored modes.
 */
#include "core/tmatrix/cylinder/cylinder.hpp"

#include <bit>
#include <cmath>
#include <map>
#include <unordered_set>
#include <utility>

#include "core/numerics/parallel/parallel.hpp"

namespace quorix_core::tmatrix::cylinder {

namespace {

using numerics::memory::ZeroedMatrix;

// -0.0 and +0.0 share a key; every other value is compared bit for bit.
std::uint64_t key(double kz) noexcept { return std::bit_cast<std::uint64_t>(kz + 0.0); }

// One diagonal block of the result: kz_index is the position of kz in the caller's list, and m is
// the order.
struct Mode {
  std::uint64_t kz_index;
  double kz;
  std::int32_t m;
};

// The zero-filled 2N x 2N matrix of N modes.
Result<ZeroedMatrix> zero_matrix(std::uint64_t modes) {
  std::uint64_t size = 0;
  // Only the doubling is checked here; the size of the square is left to numerics::memory::zeroed.
  if (__builtin_mul_overflow(modes, std::uint64_t{2}, &size)) {
    return Error::out_of_memory_message("cannot allocate more than 18446744073709551615 bytes");
  }
  return numerics::memory::zeroed(size, size);
}

Result<ZeroedMatrix> scatter(std::span<const Mat2> per_mode, Layout layout) {
  QX_TRY_ASSIGN(ZeroedMatrix t, zero_matrix(per_mode.size()));
  for (std::uint64_t j = 0; j < per_mode.size(); ++j) tmatrix::place(t, layout, j, per_mode[j]);
  return t;
}

}  // namespace

Result<Cylinder> cylinder(std::span<const double> kzs, std::uint32_t mmax, double k0, std::span<const double> radii,
                          std::span<const Material> materials, Layout layout) {
  bool valid = !kzs.empty() && mmax <= 128;
  for (double kz : kzs) valid = valid && std::isfinite(kz);
  if (!valid) return Error::invalid_input("require finite nonempty kzs and mmax <= 128");
  std::unordered_set<std::uint64_t> keys;
  for (double kz : kzs) {
    // Keys fold the two zeros together, so kzs {0.0, -0.0} fail as duplicates.
    if (!keys.insert(key(kz)).second) return Error::invalid_input("axial wavenumbers must be unique");
  }

  const auto orders = static_cast<std::int32_t>(mmax);
  std::vector<Mode> modes;
  // Two wavenumbers with mmax 1 give 6 modes and a 12 x 12 matrix.
  modes.reserve(kzs.size() * (2 * mmax + 1));
  for (std::uint64_t i = 0; i < kzs.size(); ++i)
    for (std::int32_t m = -orders; m <= orders; ++m) modes.push_back({i, kzs[i], m});
  // The matrix is requested before any block is evaluated: a request that
  // cannot be met fails at once instead of after every Mie evaluation.
  Cylinder out;
  QX_TRY_ASSIGN(out.matrix, zero_matrix(modes.size()));

  auto mirrored = [&](const Mode& mode) {
    // The test uses the same zero-folding key. With kzs {-1, 1}, mode (-1, 2) is mirrored and
    // reads block (1, -2). Because 0 is then in the set itself, every (0, m < 0) reads (0, -m).
    return (mode.kz < 0.0 || (mode.kz == 0.0 && mode.m < 0)) && keys.count(key(0.0 - mode.kz)) != 0;
  };

  struct Descriptor {
    double kz;
    std::int32_t m;
  };
  std::vector<Descriptor> descriptors;
  std::map<std::pair<std::uint64_t, std::int32_t>, std::uint64_t> index;
  for (const Mode& mode : modes) {
    if (mirrored(mode)) continue;
    index.emplace(std::pair{key(mode.kz), mode.m}, descriptors.size());
    // Adding 0.0 turns -0.0 into +0.0, so the Mie evaluation never receives a negative zero.
    descriptors.push_back({mode.kz + 0.0, mode.m});
  }

  // The descriptors are evaluated in parallel, and a failed evaluation is returned before any
  // block is placed.
  QX_TRY_ASSIGN(std::vector<MieCylResidual> residuals,
                numerics::parallel::try_map(descriptors.size(), true, [&](std::uint64_t d) {
                  return coeffs::mie_cyl::mie_cyl(descriptors[d].kz, descriptors[d].m, k0, radii, materials);
                }));

  out.residual.blocks.reserve(modes.size());
  for (std::uint64_t j = 0; j < modes.size(); ++j) {
    const Mode& mode = modes[j];
    const bool mirror = mirrored(mode);
    // A mirrored mode looks up (-kz, -m), the descriptor whose presence the mirrored test checked.
    const auto found = index.find(mirror ? std::pair{key(-mode.kz), -mode.m} : std::pair{key(mode.kz), mode.m});
    if (found == index.end()) return Error::invalid_input("missing cylinder block");
    out.residual.blocks.push_back({mode.kz_index, found->second, mirror});
    tmatrix::place(out.matrix, layout, j, residuals[found->second].block);
  }
  out.residual.residuals = std::move(residuals);
  out.residual.kz_count = kzs.size();
  // pushforward checks its tangent spans against these counts.
  out.residual.boundaries = radii.size();
  return out;
}

Result<ZeroedMatrix> CylinderResidual::pushforward(std::span<const double> kzs, double k0,
                                                   std::span<const double> radii,
                                                   std::span<const Material> materials, Layout layout) const {
  if (!tmatrix::layer_tangents_valid(boundaries, radii, materials))
    return Error::invalid_input("layer tangents must be finite and match the recorded inputs");
  bool valid = kzs.size() == kz_count && std::isfinite(k0);
  for (std::size_t i = 0; valid && i < kzs.size(); ++i) valid = std::isfinite(kzs[i]);
  if (!valid) return Error::invalid_input("wavenumber tangents must be finite and match the recorded inputs");

  QX_TRY_ASSIGN(const std::vector<Mat2> per_mode,
                numerics::parallel::try_map(blocks.size(), true, [&](std::uint64_t j) {
                  const Block& b = blocks[j];
                  // A mirrored block was evaluated at -kz, so its kz tangent enters negated.
                  const double t = b.mirrored ? -kzs[b.kz_index] : kzs[b.kz_index];
                  return residuals[b.residual].pushforward(radii, materials, t, k0);
                }));
  return scatter(per_mode, layout);
}

Result<CylinderGradient> CylinderResidual::pullback(const CotangentView& c) const {
  const std::uint64_t size = 2 * static_cast<std::uint64_t>(blocks.size());
  if (!c.is_finite_square(size)) return Error::invalid_input("invalid cylinder T-matrix cotangent");
  std::vector<Mat2> per_mode;
  per_mode.reserve(blocks.size());
  // Only the diagonal 2 x 2 blocks are read; other cotangent entries have no effect on the
  // gradient.
  for (std::uint64_t j = 0; j < blocks.size(); ++j) {
    per_mode.push_back(block_cotangent(j, c));
  }
  return pullback_blocks(per_mode);
}

Result<CylinderGradient> CylinderResidual::pullback_blocks(std::span<const Mat2> per_mode) const {
  if (per_mode.size() != blocks.size()) return Error::invalid_input("invalid cylinder T-matrix cotangent");
  QX_TRY_ASSIGN(std::vector<coeffs::mie_cyl::MieCylGradient> parts,
                numerics::parallel::try_map(blocks.size(), true, [&](std::uint64_t j) {
                  // Blocks that share a residual each call its pullback with their own cotangent,
                  // and the results are summed below.
                  return residuals[blocks[j].residual].pullback(per_mode[j]);
                }));
  CylinderGradient g;
  g.kzs.assign(kz_count, 0.0);
  g.layers = coeffs::material::LayerGradient::zeros(boundaries);
  for (std::uint64_t j = 0; j < blocks.size(); ++j) {
    const coeffs::mie_cyl::MieCylGradient& p = parts[j];
    // A mirrored block's residual was taken at -kz, so its kz derivative is negated back onto the
    // wavenumber it came from.
    g.kzs[blocks[j].kz_index] += blocks[j].mirrored ? -p.kz : p.kz;
    for (std::size_t i = 0; i < boundaries; ++i) g.layers.radii[i] += p.layers.radii[i];
    for (std::size_t i = 0; i <= boundaries; ++i) {
      g.layers.epsilon[i] += p.layers.epsilon[i];
      g.layers.mu[i] += p.layers.mu[i];
      g.layers.kappa[i] += p.layers.kappa[i];
    }
    g.k0 += p.k0;
  }
  return g;
}

}  // namespace quorix_core::tmatrix::cylinder
