/*
 * Builds the dense spherical expansion matrix and a residual that keeps the validated bases, the
 * blocks with their translation plans, ks and the outgoing flag. expansion calls prepare,
 * evaluates each block's pair values at ks[0] and, only when ks differ, at ks[1], then assembles
 * the matrix. pushforward and pullback reuse the same blocks and plans, so prepare must run first.
 * Outgoing blocks at exactly zero displacement are left zero in all three passes.
 */
#include "core/sw/expansion/expansion.hpp"

#include "core/numerics/complex.hpp"

namespace quorix_core::sw::expansion {
namespace {

// Components are compared with ==, so 0.0 and -0.0 count as equal and NaN never matches itself.
bool same(cplx a, cplx b) noexcept { return a.real() == b.real() && a.imag() == b.imag(); }

// Outgoing waves at coinciding positions: the block stays zero.
bool skipped(const ExpansionResidual& r, const Block& b) noexcept {
  return r.singular && b.displacement[0] == 0.0 && b.displacement[1] == 0.0 && b.displacement[2] == 0.0;
}

bool all_zero(std::span<const cplx> v) noexcept {
  for (const cplx& z : v) {
    if (!numerics::is_zero(z)) return false;
  }
  return true;
}

// Displacement and wavenumber cotangents of one block, per polarization.
struct BlockCotangent {
  // Defaults to zero, so a skipped block or an all-zero cotangent adds nothing in the sum below.
  plan::DisplacementGradient first{}, second{};
};

}  // namespace

Result<ExpansionResidual> ExpansionResidual::prepare(SwBasis destination, SwBasis source, const Wavenumbers& ks,
                                                     bool helicity, bool singular) {
  QX_TRY(destination.validate());
  QX_TRY(source.validate());
  QX_TRY(basis::validate_wavenumbers(ks, helicity, true));
  QX_TRY_ASSIGN(auto b, expansion::blocks(destination, source, helicity, false));
  return ExpansionResidual{std::move(destination), std::move(source), std::move(b), ks, singular, helicity};
}

Result<std::pair<Matrix, ExpansionResidual>> expansion(SwBasis destination, SwBasis source, const Wavenumbers& ks,
                                                       bool helicity, bool singular) {
  QX_TRY_ASSIGN(ExpansionResidual r,
                ExpansionResidual::prepare(std::move(destination), std::move(source), ks, helicity, singular));
  // When the two wavenumbers match, v.second stays empty and one evaluation at ks[0] serves both
  // polarizations.
  const bool equal = same(ks[0], ks[1]);
  auto value = [&](const Block& b, std::uint64_t) -> Result<BlockValues> {
    BlockValues v;
    if (skipped(r, b)) return v;
    const plan::TranslationPlan& p = *b.plan;
    QX_TRY_ASSIGN(v.first, p.pair_values(b.displacement, r.singular, r.ks[0]));
    if (!equal) {
      QX_TRY_ASSIGN(v.second, p.pair_values(b.displacement, r.singular, r.ks[1]));
    }
    return v;
  };
  QX_TRY_ASSIGN(Matrix m, assemble(r.destination.modes.size(), r.source.modes.size(), r.blocks, value));
  return std::pair{std::move(m), std::move(r)};
}

Result<Matrix> ExpansionResidual::pushforward(std::span<const basis::Position> destination_tangents,
                                              std::span<const basis::Position> source_tangents,
                                              const Wavenumbers& ks_tangent) const {
  QX_TRY(basis::validate_expansion_tangent(destination_tangents, source_tangents, ks_tangent,
                                           destination.positions.size(), source.positions.size()));
  // Sharing one evaluation also needs equal wavenumber tangents; otherwise the two polarizations'
  // derivatives differ.
  const bool equal = same(ks[0], ks[1]) && same(ks_tangent[0], ks_tangent[1]);
  auto tangent = [&](const Block& b, std::uint64_t) -> Result<BlockValues> {
    BlockValues v;
    if (skipped(*this, b)) return v;
    const basis::Position& td = destination_tangents[b.destination_position];
    const basis::Position& ts = source_tangents[b.source_position];
    // A block depends on its positions only through their difference, so its displacement tangent
    // is destination tangent minus source tangent; pullback mirrors this by adding to the
    // destination and subtracting from the source.
    const Point dr{td[0] - ts[0], td[1] - ts[1], td[2] - ts[2]};
    QX_TRY_ASSIGN(v.first, b.plan->pushforward(b.displacement, singular, dr, ks[0], ks_tangent[0]));
    if (!equal) {
      QX_TRY_ASSIGN(v.second, b.plan->pushforward(b.displacement, singular, dr, ks[1], ks_tangent[1]));
    }
    return v;
  };
  return assemble(destination.modes.size(), source.modes.size(), blocks, tangent);
}

Result<basis::ExpansionGradient> ExpansionResidual::pullback(const Matrix& cotangent) const {
  // The cotangent must have one row per destination mode and one column per source mode, and every
  // entry must be finite.
  if (cotangent.rows() != static_cast<Eigen::Index>(destination.modes.size()) ||
      cotangent.cols() != static_cast<Eigen::Index>(source.modes.size()) || !numerics::memory::all_finite(cotangent)) {
    return Error::invalid_input("invalid expansion cotangent");
  }
  auto part = [&](const Block& b, std::uint8_t pol, plan::DisplacementGradient& out) -> Status {
    QX_TRY_ASSIGN(const auto g, b.gather(cotangent, true, pol));
    // A zero gathered cotangent leaves out at its zero default and skips the plan's pullback.
    if (all_zero(g)) return {};
    // pol selects both the gathered polarization and its wavenumber, so ks[0] feeds c.first and
    // ks[1] feeds c.second even when the two are equal.
    QX_TRY_ASSIGN(out, b.plan->pullback(b.displacement, singular, g, ks[pol]));
    return {};
  };
  auto record = [&](const Block& b) -> Result<BlockCotangent> {
    BlockCotangent c;
    if (skipped(*this, b)) return c;
    QX_TRY(part(b, 0, c.first));
    QX_TRY(part(b, 1, c.second));
    return c;
  };
  // Records line up with blocks by index; the loop below adds them serially in block order, so
  // positions shared by several blocks accumulate in one fixed order.
  QX_TRY_ASSIGN(const auto records, collect(blocks, record));
  QX_TRY_ASSIGN(auto g, basis::ExpansionGradient::zeros(destination.positions.size(), source.positions.size()));
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const Block& b = blocks[i];
    const BlockCotangent& c = records[i];
    // Each polarization's wavenumber cotangent goes to its own entry: first to ks[0], second to
    // ks[1].
    g.ks[0] += c.first.k;
    auto& dst = g.destination_positions[b.destination_position];
    auto& src = g.source_positions[b.source_position];
    for (int a = 0; a < 3; ++a) dst[a] += c.first.displacement[a];
    for (int a = 0; a < 3; ++a) dst[a] += c.second.displacement[a];
    // The source side takes the negated displacement cotangent, since displacement rises with the
    // destination position and falls with the source.
    for (int a = 0; a < 3; ++a) src[a] -= c.first.displacement[a];
    for (int a = 0; a < 3; ++a) src[a] -= c.second.displacement[a];
    g.ks[1] += c.second.k;
  }
  return g;
}

}  // namespace quorix_core::sw::expansion
