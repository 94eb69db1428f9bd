/*
 * Checks sphere parameters, builds each sphere's Mie T-matrix in parallel, and assembles the
 * coupling matrix from translation-plan values between every ordered pair of spheres.
 * cluster_parts does this shared work. sphere_cluster then solves the interacting system and keeps
 * the positions, plan, sphere residuals and k0 for later tangents. sphere_cluster_factor only
 * factorizes the system.
 */
#include "core/cluster/spheres.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "core/basis/spherical.hpp"
#include "core/numerics/parallel/parallel.hpp"

namespace quorix_core::cluster::spheres {

namespace {

// NaN and infinities fail isfinite, and zero fails the strict comparison.
bool positive_finite(double x) { return std::isfinite(x) && x > 0.0; }

}  // namespace

constexpr const char* kSpheresInput =
    "require positive finite k0 and radii, and matching finite permittivities and positions";

// At least one sphere is required, with exactly one permittivity and one position per radius.
Status check_counts(double k0, std::uint64_t radii, std::uint64_t epsilon, std::uint64_t positions) {
  if (!positive_finite(k0) || radii < 1 || epsilon != radii || positions != radii) {
    return Error::invalid_input(kSpheresInput);
  }
  return {};
}

Status validate_spheres(double k0, std::span<const double> radii, std::span<const cplx> epsilon,
                        std::span<const Point> positions) {
  const std::size_t n = radii.size();
  QX_TRY(check_counts(k0, n, epsilon.size(), positions.size()));
  bool ok = true;
  for (std::size_t i = 0; ok && i < n; ++i) ok = positive_finite(radii[i]);
  for (std::size_t i = 0; ok && i < n; ++i) ok = std::isfinite(epsilon[i].real()) && std::isfinite(epsilon[i].imag());
  for (std::size_t i = 0; ok && i < n; ++i) {
    ok = std::isfinite(positions[i][0]) && std::isfinite(positions[i][1]) && std::isfinite(positions[i][2]);
  }
  if (!ok) return Error::invalid_input(kSpheresInput);
  // The separation must be strictly greater than the sum of the radii, so spheres that touch are
  // rejected. For example, radii 1 and 1 at distance 2 fail because 2 < 2 is false. An infinite
  // distance also fails.
  for (std::size_t i = 1; i < n; ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      // Nested two-argument hypot in a fixed order, so the test is reproducible.
      const double d = std::hypot(std::hypot(std::hypot(0.0, positions[i][0] - positions[j][0]),
                                             positions[i][1] - positions[j][1]),
                                  positions[i][2] - positions[j][2]);
      if (!(std::isfinite(d) && radii[i] + radii[j] < d)) {
        return Error::invalid_input("spherical particles must have finite separation and must not touch or overlap");
      }
    }
  }
  return {};
}

// Checks n·e for overflow before forming the size of the square matrix.
Result<Matrix> coupling_matrix(std::uint64_t n, std::uint64_t e, const BlockFunction& block) {
  if (e != 0 && n > std::numeric_limits<std::uint64_t>::max() / e) {
    return Error::invalid_input("cluster is too large");
  }
  const std::uint64_t size = n * e;
  QX_TRY_ASSIGN(Matrix c, numerics::memory::zeros(size, size));
  // With no spheres or no modes there is nothing to fill, and the empty zero matrix is returned.
  if (n == 0 || e == 0) return c;
  std::span<cplx> storage(c.data(), static_cast<std::size_t>(size * size));
  // Chunk j is block column j: the blocks of source sphere j.
  QX_TRY(numerics::parallel::try_fill_chunks(storage, size * e, true, [&](std::uint64_t j, std::span<cplx> chunk) -> Status {
    // Chunk j covers e whole columns of the column-major matrix. Entry (p, q) of block (i, j) goes
    // to row i·e + p of column j·e + q. With n = 2 and e = 2, block (0, 1) entry (1, 0) lands at
    // chunk[1]. Diagonal blocks are skipped and stay zero.
    for (std::uint64_t i = 0; i < n; ++i) {
      if (i == j) continue;
      QX_TRY_ASSIGN(std::vector<cplx> b, block(i, j));
      for (std::uint64_t q = 0; q < e; ++q) {
        for (std::uint64_t p = 0; p < e; ++p) chunk[q * size + i * e + p] = b[q * e + p];
      }
    }
    return {};
  }));
  return c;
}

// Each sphere is solved with one radius and two layers: the first carries its permittivity, and
// the second has unit values with a zero third entry.
Result<ClusterParts> cluster_parts(std::uint32_t lmax, double k0, std::span<const double> radii,
                                   std::span<const cplx> epsilon, std::span<const Point> positions) {
  QX_TRY(validate_spheres(k0, radii, epsilon, positions));
  QX_TRY_ASSIGN(std::vector<sw::Mode> modes, sw::modes(lmax));
  const std::uint64_t n = radii.size();
  QX_TRY_ASSIGN(auto built, numerics::parallel::try_map(n, true, [&](std::uint64_t i) {
    const tmatrix::sphere::Material layers[2] = {{epsilon[i], cplx(1.0, 0.0), cplx(0.0, 0.0)},
                                                 {cplx(1.0, 0.0), cplx(1.0, 0.0), cplx(0.0, 0.0)}};
    return tmatrix::sphere::sphere(lmax, std::span<const double>(&radii[i], 1), layers, k0);
  }));
  ClusterParts parts;
  const std::uint64_t e = modes.size();
  parts.local.reserve(n);
  parts.spheres.reserve(n);
  for (auto& s : built) {
    // Only the first e·e entries of each sphere matrix are copied, into an e×e block.
    Matrix t(static_cast<Eigen::Index>(e), static_cast<Eigen::Index>(e));
    std::copy(s.matrix.data(), s.matrix.data() + e * e, t.data());
    parts.local.push_back(std::move(t));
    parts.spheres.push_back(std::move(s.residual));
  }
  // Frees the per-sphere results, whose matrices and residuals have already been moved out.
  built.clear();
  QX_TRY_ASSIGN(parts.plan, sw::plan::TranslationPlan::between(modes, modes, true));
  const sw::plan::TranslationPlan& plan = parts.plan;
  // Block (i, j) is evaluated at displacement r_i − r_j with the real wavenumber k0. The same plan
  // serves every pair because all spheres share one mode list.
  QX_TRY_ASSIGN(parts.coupling, coupling_matrix(n, e, [&](std::uint64_t i, std::uint64_t j) -> Result<std::vector<cplx>> {
    const Point d{positions[i][0] - positions[j][0], positions[i][1] - positions[j][1],
                  positions[i][2] - positions[j][2]};
    return plan.pair_values(d, true, cplx(k0, 0.0));
  }));
  return parts;
}

// Keeps positions, plan, sphere residuals and k0, because the pushforward and pullback re-evaluate
// the translations from them.
Result<SphereClusterResidual> sphere_cluster(std::uint32_t lmax, double k0, std::span<const double> radii,
                                             std::span<const cplx> epsilon, std::span<const Point> positions) {
  QX_TRY_ASSIGN(ClusterParts parts, cluster_parts(lmax, k0, radii, epsilon, positions));
  SphereClusterResidual r;
  r.positions.assign(positions.begin(), positions.end());
  QX_TRY_ASSIGN(auto local, interaction::LocalMatrix::from_blocks(std::move(parts.local)));
  QX_TRY_ASSIGN(r.interaction, interaction::solve_interacting(std::move(local), std::move(parts.coupling)));
  r.plan = std::move(parts.plan);
  r.spheres = std::move(parts.spheres);
  r.k0 = k0;
  return r;
}

// Factorizes the same local blocks and coupling without keeping the residuals a derivative would
// need.
Result<interaction::InteractionFactor> sphere_cluster_factor(std::uint32_t lmax, double k0,
                                                             std::span<const double> radii,
                                                             std::span<const cplx> epsilon,
                                                             std::span<const Point> positions) {
  QX_TRY_ASSIGN(ClusterParts parts, cluster_parts(lmax, k0, radii, epsilon, positions));
  QX_TRY_ASSIGN(auto local, interaction::LocalMatrix::from_blocks(std::move(parts.local)));
  return interaction::InteractionFactor::factorize(std::move(local), std::move(parts.coupling));
}

Error invalid_state() { return Error::invalid_input("invalid native sphere-cluster state"); }

}  // namespace quorix_core::cluster::spheres
