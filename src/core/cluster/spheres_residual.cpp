// Tangents, cotangents and saved states of sphere clusters. The chain runs
// through the sphere residuals (T), the translation plan (C) and the
// interaction residual (X as a function of T and C).
#include <cmath>
#include <utility>

#include "core/cluster/spheres.hpp"
#include "core/numerics/parallel/parallel.hpp"
#include "core/saved/reader.hpp"

namespace quorix_core::cluster::spheres {

namespace {

using tmatrix::sphere::Material;

// Gives the displacement r_a − r_b, the same convention the coupling blocks use.
Point difference(const Point& a, const Point& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }

bool finite(const Point& p) { return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]); }

}  // namespace

// The tangent lists must have one finite entry per recorded sphere. The per-sphere block size e is
// recovered from the interacting matrix's row count.
Result<Matrix> SphereClusterResidual::pushforward(double dk0, std::span<const double> dradii,
                                                  std::span<const cplx> depsilon,
                                                  std::span<const Point> dpositions) const {
  const std::uint64_t n = spheres.size();
  bool ok = std::isfinite(dk0) && dradii.size() == n && depsilon.size() == n && dpositions.size() == n;
  for (std::uint64_t i = 0; ok && i < n; ++i) ok = std::isfinite(dradii[i]);
  for (std::uint64_t i = 0; ok && i < n; ++i) ok = std::isfinite(depsilon[i].real()) && std::isfinite(depsilon[i].imag());
  for (std::uint64_t i = 0; ok && i < n; ++i) ok = finite(dpositions[i]);
  if (!ok) return Error::invalid_input("sphere tangents must be finite and match the recorded cluster");
  const std::uint64_t e = static_cast<std::uint64_t>(interaction.interacting.rows()) / n;
  QX_TRY_ASSIGN(Blocks local, numerics::parallel::try_map(n, true, [&](std::uint64_t i) -> Result<Matrix> {
    // The first layer carries only the permittivity tangent with zero for its other entries, and
    // the second layer is value-initialized.
    const Material layers[2] = {{depsilon[i], cplx(0.0, 0.0), cplx(0.0, 0.0)}, {}};
    QX_TRY_ASSIGN(auto dt, spheres[i].pushforward(dk0, std::span<const double>(&dradii[i], 1), layers));
    Matrix m(static_cast<Eigen::Index>(e), static_cast<Eigen::Index>(e));
    std::copy(dt.data(), dt.data() + e * e, m.data());
    return m;
  }));
  // Each coupling block's tangent comes from the displacement r_i − r_j, its tangent dr_i − dr_j,
  // and the wavenumber tangent dk0, assembled in the same layout as the coupling.
  QX_TRY_ASSIGN(Matrix dc, coupling_matrix(n, e, [&](std::uint64_t i, std::uint64_t j) {
    return plan.pushforward(difference(positions[i], positions[j]), true, difference(dpositions[i], dpositions[j]),
                            cplx(k0, 0.0), cplx(dk0, 0.0));
  }));
  return interaction.pushforward_blocks(local, dc);
}

// The interaction residual splits the cotangent into per-sphere T blocks and one cotangent of the
// full coupling matrix.
Result<SphereClusterGradient> SphereClusterResidual::pullback(const Matrix& cotangent) const {
  QX_TRY_ASSIGN(auto bars, interaction.pullback_blocks(cotangent));
  const Blocks& tbar = bars.first;
  const Matrix& cbar = bars.second;
  const std::uint64_t n = spheres.size();
  const std::uint64_t size = static_cast<std::uint64_t>(cbar.rows());
  const std::uint64_t e = size / n;
  struct Item {
    tmatrix::sphere::SphereGradient sphere;
    std::vector<sw::plan::DisplacementGradient> pairs;
  };
  QX_TRY_ASSIGN(std::vector<Item> items, numerics::parallel::try_map(n, true, [&](std::uint64_t i) -> Result<Item> {
    Item item;
    const Matrix& b = tbar[i];
    // Describes block i as a column-major e×e view, with row stride 1 and column stride e.
    const tmatrix::CotangentView view{b.data(), e, e, 1, static_cast<std::int64_t>(e)};
    QX_TRY_ASSIGN(item.sphere, spheres[i].pullback(view));
    std::vector<cplx> scratch(e * e);
    item.pairs.reserve(n - 1);
    for (std::uint64_t j = 0; j < n; ++j) {
      if (j == i) continue;
      // Gathers block (i, j) of the coupling cotangent into column-major order, the inverse of the
      // layout coupling_matrix writes.
      for (std::uint64_t q = 0; q < e; ++q) {
        for (std::uint64_t p = 0; p < e; ++p) scratch[q * e + p] = cbar(i * e + p, j * e + q);
      }
      QX_TRY_ASSIGN(auto g, plan.pullback(difference(positions[i], positions[j]), true, scratch, cplx(k0, 0.0)));
      item.pairs.push_back(g);
    }
    return item;
  }));
  SphereClusterGradient out;
  out.radii.assign(n, 0.0);
  out.epsilon.assign(n, cplx(0.0, 0.0));
  out.positions.assign(n, Point{0.0, 0.0, 0.0});
  // Adding results runs serially after the parallel map, because pair (i, j) writes to position j,
  // which another worker owns.
  for (std::uint64_t i = 0; i < n; ++i) {
    const Item& item = items[i];
    // Each sphere was recorded with a single radius, so only entry 0 exists.
    out.radii[i] = item.sphere.radii[0];
    out.epsilon[i] = item.sphere.epsilon[0];
    out.k0 += item.sphere.k0;
    std::uint64_t pair = 0;
    for (std::uint64_t j = 0; j < n; ++j) {
      if (j == i) continue;
      const auto& g = item.pairs[pair++];
      // k0 enters the plan as a real value, so only the real part of its complex gradient counts.
      out.k0 += g.k.real();
      for (int c = 0; c < 3; ++c) {
        // The displacement is r_i − r_j, so its gradient adds to sphere i and subtracts from
        // sphere j.
        out.positions[i][c] += g.displacement[c];
        out.positions[j][c] -= g.displacement[c];
      }
    }
  }
  return out;
}

// A zero sphere count and an lmax out of range produce different errors. The header is 24 bytes
// for lmax, n and k0. Each sphere adds 1232·lmax + 56 bytes. The coupling contributes 16 bytes per
// complex entry, and its entry count must stay below 2^60. For lmax = 1 and n = 2: e = 6, size =
// 12, so 2304 bytes of coupling, plus 2576 bytes of spheres, plus 24, plus the factor size.
Result<std::uint64_t> SphereClusterResidual::state_size(std::uint64_t lmax, std::uint64_t n) {
  if (n == 0) return invalid_state();
  if (lmax < 1 || lmax > sw::kMaxDegree) return saved::invalid();
  const std::uint64_t e = 2 * lmax * (lmax + 2);
  std::uint64_t size = 0, s = 0, nn = 0, x = 0;
  if (__builtin_mul_overflow(n, e, &size) || __builtin_mul_overflow(size, e, &s)) return interaction::state::invalid();
  QX_TRY_ASSIGN(const std::uint64_t factor, interaction::state::factor_size(n, size, s));
  if (__builtin_mul_overflow(size, size, &nn) || nn > (std::uint64_t{1} << 60) - 1 ||
      __builtin_add_overflow(factor, 16 * nn, &x)) {
    return interaction::state::invalid();
  }
  std::uint64_t per = 0, total = 0;
  if (__builtin_mul_overflow(n, 1232 * lmax + 56, &per) || __builtin_add_overflow(per, 24, &total) ||
      __builtin_add_overflow(total, x, &total)) {
    return invalid_state();
  }
  return total;
}

Result<saved::Bytes> SphereClusterResidual::save_state() const {
  if (spheres.empty()) return invalid_state();
  // lmax is the first sphere's degree count. from_state requires every sphere to have that same
  // count.
  const std::uint64_t lmax = spheres[0].degrees.size();
  return saved::save_exact(state_size(lmax, spheres.size()), [&](saved::Writer& w) {
    // This write order must match the read order in from_state.
    w.usize(lmax);
    w.usize(spheres.size());
    w.f64(k0);
    for (const Point& p : positions) {
      for (double c : p) w.f64(c);
    }
    for (const auto& s : spheres) s.write_state(w);
    interaction.write_state(w);
  });
}

Result<SphereClusterResidual> SphereClusterResidual::from_state(saved::ByteView bytes) {
  if (bytes.size() < 16) return saved::invalid();
  saved::Reader in(bytes);
  QX_TRY_ASSIGN(const std::uint64_t lmax, in.usize());
  QX_TRY_ASSIGN(const std::uint64_t n, in.usize());
  QX_TRY_ASSIGN(const std::uint64_t size, state_size(lmax, n));
  // The total size is checked before any field is parsed, so counts read from the header cannot
  // drive reads past the input.
  if (bytes.size() != size) return invalid_state();
  SphereClusterResidual r;
  QX_TRY_ASSIGN(r.k0, in.f64());
  if (!(std::isfinite(r.k0) && r.k0 > 0.0)) return invalid_state();
  r.positions.resize(n);
  for (Point& p : r.positions) {
    for (double& c : p) {
      QX_TRY_ASSIGN(c, in.f64());
    }
    if (!finite(p)) return invalid_state();
  }
  r.spheres.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    QX_TRY_ASSIGN(auto s, tmatrix::sphere::SphereResidual::read_state(in));
    // Each sphere must have lmax degrees and a single radius, because the pullback reads radii[0].
    if (s.degrees.size() != lmax || s.radii.size() != 1) return invalid_state();
    r.spheres.push_back(std::move(s));
  }
  QX_TRY_ASSIGN(r.interaction, interaction::InteractionResidual::read_state(in));
  const std::uint64_t e = 2 * lmax * (lmax + 2);
  const auto& blocks = r.interaction.factor.local.blocks;
  // The interaction residual must have one block per sphere with e rows, as pushforward and
  // pullback index it by e.
  if (blocks.size() != n) return invalid_state();
  for (const Matrix& b : blocks) {
    if (static_cast<std::uint64_t>(b.rows()) != e) return invalid_state();
  }
  QX_TRY(std::move(in).finish());
  // The plan is not stored and is rebuilt from lmax, the same way cluster_parts builds it.
  QX_TRY_ASSIGN(std::vector<sw::Mode> modes, sw::modes(static_cast<std::uint32_t>(lmax)));
  QX_TRY_ASSIGN(r.plan, sw::plan::TranslationPlan::between(modes, modes, true));
  return r;
}

}  // namespace quorix_core::cluster::spheres
