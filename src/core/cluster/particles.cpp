/*
 * Builds the residual of a cluster of particles from their local T-matrix blocks and a basis
 * expanded about itself, spherical or cylindrical. Both builders check that the blocks line up
 * with the basis positions, expand a clone of the basis against the basis, and pass the local
 * blocks and the expansion matrix to interaction_blocks. The variant of the expansion residual
 * picks the tangent and cotangent routines and the kind byte of the saved state. That state is a
 * 17-byte header (kind byte, expansion size, interaction size) followed by the two sections.
 */
#include "core/cluster/particles.hpp"

#include <limits>

namespace quorix_core::cluster::particles {

namespace {

// Keeps 17 + e from overflowing, so only the later addition of the interaction size needs an
// overflow check.
constexpr std::uint64_t kMaxSection = std::numeric_limits<std::uint64_t>::max() - 17;

// Particle p owns the next r_p modes, all at position p, and no two
// positions coincide.
template <class Mode>
Status check_grouping(const Blocks& local, const basis::Basis<Mode>& b) {
  // Sums the orders of all blocks so the mode count can be checked before the cursor below indexes
  // into modes.
  std::uint64_t total = 0;
  for (const Matrix& m : local) total += static_cast<std::uint64_t>(m.rows());
  if (local.size() != b.positions.size() || total != b.modes.size()) {
    return Error::invalid_input("one local matrix and mode block required per position");
  }
  // Since the totals agree, the cursor never passes the end of modes. With blocks of 2 and 3 rows,
  // modes 0 and 1 must belong to position 0, and modes 2 to 4 to position 1.
  std::uint64_t cursor = 0;
  for (std::uint64_t p = 0; p < local.size(); ++p) {
    bool ok = true;
    for (Eigen::Index k = 0; k < local[p].rows(); ++k) ok = ok && b.modes[cursor++].first == p;
    // Positions are compared for exact equality with every earlier one, and only while the mode
    // test still holds.
    for (std::uint64_t q = 0; ok && q < p; ++q) ok = b.positions[q] != b.positions[p];
    if (!ok) return Error::invalid_input("particle modes must be grouped at distinct positions");
  }
  return {};
}

// Uses the row count of each block as its order, which is the input section_sizes expects.
std::vector<std::uint64_t> orders_of(const Blocks& blocks) {
  std::vector<std::uint64_t> out;
  out.reserve(blocks.size());
  for (const Matrix& m : blocks) out.push_back(static_cast<std::uint64_t>(m.rows()));
  return out;
}

// The expansion matrix becomes the coupling of interaction_blocks, and the expansion residual is
// kept beside it for the chain rule.
template <class Residual>
Result<ParticleClusterResidual> finish(Blocks local, std::pair<Matrix, Residual> expanded) {
  QX_TRY_ASSIGN(auto solved, interaction::interaction_blocks(std::move(local), std::move(expanded.first)));
  return ParticleClusterResidual{std::move(solved), ParticleExpansion(std::move(expanded.second))};
}

}  // namespace

Error invalid_state() { return Error::invalid_input("invalid native particle-cluster state"); }

// The basis is cloned because it is moved in as the source, so source and destination hold the
// same modes and positions.
Result<ParticleClusterResidual> particle_cluster(Blocks local, sw::expansion::SwBasis basis, const Wavenumbers& ks,
                                                 bool helicity) {
  QX_TRY(basis.validate());
  QX_TRY(check_grouping(local, basis));
  QX_TRY_ASSIGN(auto destination, basis.clone());
  QX_TRY_ASSIGN(auto expanded, sw::expansion::expansion(std::move(destination), std::move(basis), ks, helicity, true));
  return finish(std::move(local), std::move(expanded));
}

// Cylinders must also differ in their first two coordinates, which is stricter than the
// full-position test in check_grouping. Here helicity only reaches the wavenumber check, not the
// expansion.
Result<ParticleClusterResidual> cylindrical_particle_cluster(Blocks local, cw::expansion::CwBasis basis,
                                                             const Wavenumbers& ks, bool helicity) {
  QX_TRY(basis.validate());
  QX_TRY(check_grouping(local, basis));
  QX_TRY(basis::validate_wavenumbers(ks, helicity, false));
  for (std::uint64_t p = 0; p < basis.positions.size(); ++p) {
    for (std::uint64_t q = 0; q < p; ++q) {
      if (basis.positions[q][0] == basis.positions[p][0] && basis.positions[q][1] == basis.positions[p][1]) {
        return Error::invalid_input("cylinders require distinct transverse positions");
      }
    }
  }
  QX_TRY_ASSIGN(auto destination, basis.clone());
  QX_TRY_ASSIGN(auto expanded, cw::expansion::expansion(std::move(destination), std::move(basis), ks, true));
  return finish(std::move(local), std::move(expanded));
}

// The same position tangents are passed for destination and source because the basis is expanded
// against itself. The cylindrical residual is reached through pushforward_impl with no optional
// argument.
Result<Matrix> ParticleClusterResidual::pushforward(const Blocks& local_tangents,
                                                    std::span<const basis::Position> position_tangents,
                                                    const Wavenumbers& ks_tangent) const {
  Result<Matrix> dc = std::visit(
      [&](const auto& e) -> Result<Matrix> {
        if constexpr (std::is_same_v<std::decay_t<decltype(e)>, sw::expansion::ExpansionResidual>) {
          return e.pushforward(position_tangents, position_tangents, ks_tangent);
        } else {
          return e.pushforward_impl(position_tangents, position_tangents, ks_tangent, std::nullopt);
        }
      },
      expansion_residual);
  if (!dc) return std::move(dc).error();
  return interaction_residual.pushforward_blocks(local_tangents, *dc);
}

// The coupling cotangent from the interaction residual is pulled back through the expansion. Each
// position's cotangent is then the sum of its destination and source parts, over the positions
// present in both lists.
Result<ParticleGradient> ParticleClusterResidual::pullback(const Matrix& cotangent) const {
  QX_TRY_ASSIGN(auto bars, interaction_residual.pullback_blocks(cotangent));
  QX_TRY_ASSIGN(basis::ExpansionGradient g,
                std::visit([&](const auto& e) { return e.pullback(bars.second); }, expansion_residual));
  ParticleGradient out;
  out.local = std::move(bars.first);
  out.positions = std::move(g.destination_positions);
  for (std::size_t p = 0; p < out.positions.size() && p < g.source_positions.size(); ++p) {
    for (int c = 0; c < 3; ++c) out.positions[p][c] += g.source_positions[p][c];
  }
  out.ks = g.ks;
  return out;
}

// The expansion size uses the total mode count and the position count for both destination and
// source. The mode total is summed with an overflow check.
Result<std::pair<std::uint64_t, std::uint64_t>> ParticleClusterResidual::section_sizes(
    const std::vector<std::uint64_t>& orders, bool cylindrical) {
  QX_TRY_ASSIGN(const std::uint64_t i, interaction::InteractionResidual::state_size(orders));
  std::uint64_t n = 0;
  for (std::uint64_t r : orders) {
    if (__builtin_add_overflow(n, r, &n)) return invalid_state();
  }
  const std::uint64_t p = orders.size();
  QX_TRY_ASSIGN(const std::uint64_t e, cylindrical ? cw::expansion::ExpansionResidual::state_size(n, p, n, p)
                                                   : sw::expansion::ExpansionResidual::state_size(n, p, n, p));
  return std::pair{e, i};
}

// Variant index 1 is the cylindrical expansion. The header is 1 + 8 + 8 = 17 bytes.
Result<saved::Bytes> ParticleClusterResidual::save_state() const {
  const bool cylindrical = expansion_residual.index() == 1;
  QX_TRY_ASSIGN(const auto sizes, section_sizes(orders_of(interaction_residual.factor.local.blocks), cylindrical));
  const auto [e, i] = sizes;
  std::uint64_t total = 0;
  if (e > kMaxSection || __builtin_add_overflow(17 + e, i, &total)) return invalid_state();
  return saved::save_exact(total, [&](saved::Writer& w) {
    w.byte(cylindrical ? 1 : 0);
    w.usize(e);
    w.usize(i);
    std::visit([&](const auto& x) { x.write_state(w); }, expansion_residual);
    interaction_residual.write_state(w);
  });
}

// An empty input and a short input give saved::invalid, while a kind byte above 1 gives the
// particle-cluster error.
Result<ParticleClusterResidual> ParticleClusterResidual::from_state(saved::ByteView bytes) {
  if (bytes.empty()) return saved::invalid();
  if (bytes[0] > 1) return invalid_state();
  if (bytes.size() < 17) return saved::invalid();
  saved::Reader in(bytes);
  QX_TRY_ASSIGN(const std::uint8_t kind, in.byte());
  QX_TRY_ASSIGN(const std::uint64_t e, in.usize());
  QX_TRY_ASSIGN(const std::uint64_t i, in.usize());
  std::uint64_t total = 0;
  // The header sizes must add up to exactly the whole input, so neither section can be short or
  // have bytes left over.
  if (e > kMaxSection || __builtin_add_overflow(17 + e, i, &total) || total != bytes.size()) return invalid_state();
  // Each section gets its own slice, so one reader cannot run into the other section's bytes.
  const saved::ByteView expansion_bytes = bytes.subspan(17, e);
  const saved::ByteView interaction_bytes = bytes.subspan(17 + e, i);
  // Kind 1 reads a cylindrical expansion and any other value reads a spherical one. Kinds above 1
  // were rejected earlier.
  Result<ParticleExpansion> expansion =
      kind == 1 ? Result<ParticleExpansion>(
                      [&]() -> Result<ParticleExpansion> {
                        QX_TRY_ASSIGN(auto x, cw::expansion::ExpansionResidual::from_state(expansion_bytes));
                        return ParticleExpansion(std::move(x));
                      }())
                : [&]() -> Result<ParticleExpansion> {
                    QX_TRY_ASSIGN(auto x, sw::expansion::ExpansionResidual::from_state(expansion_bytes));
                    return ParticleExpansion(std::move(x));
                  }();
  if (!expansion) return std::move(expansion).error();
  QX_TRY_ASSIGN(auto solved, interaction::InteractionResidual::from_state(interaction_bytes));
  // The expansion's mode counts must match the interacting matrix, and both position lists must
  // have one entry per local block.
  const bool ok = std::visit(
      [&](const auto& x) {
        // Both position lists must have one entry per local block: the
        // pullback adds their cotangents position by position.
        return x.destination.modes.size() == static_cast<std::uint64_t>(solved.interacting.rows()) &&
               x.source.modes.size() == static_cast<std::uint64_t>(solved.interacting.cols()) &&
               x.destination.positions.size() == solved.factor.local.blocks.size() &&
               x.source.positions.size() == solved.factor.local.blocks.size();
      },
      *expansion);
  if (!ok) return invalid_state();
  return ParticleClusterResidual{std::move(solved), std::move(*expansion)};
}

}  // namespace quorix_core::cluster::particles
