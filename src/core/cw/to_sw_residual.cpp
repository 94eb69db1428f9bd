// Tangents and cotangents of the cylindrical-to-spherical matrix, every entry
// evaluated again with its derivatives by its column's evaluator.
#include "core/cw/columns.hpp"
#include "core/cw/to_sw.hpp"
#include "core/numerics/complex.hpp"

namespace quorix_core::cw::to_sw {

// Validates the tangents against the two position counts, then fills the matrix one column at a
// time, re-evaluating every entry of the column with its derivatives and combining them with the
// tangents of its two positions and its wavenumber.
Result<Matrix> ToSwResidual::pushforward(std::span<const basis::Position> destination_tangents,
                                         std::span<const basis::Position> source_tangents,
                                         const Wavenumbers& ks_tangent) const {
  QX_TRY(basis::validate_expansion_tangent(destination_tangents, source_tangents, ks_tangent,
                                           destination.positions.size(), source.positions.size()));
  const std::uint64_t rows = destination.modes.size();
  return columns::fill(rows, source.modes.size(), [&](std::uint64_t j, std::span<cplx> out) -> Status {
    // One evaluator per column serves every row of that column.
    Column<true> col = column<true>(j);
    const auto& [c, cw_mode] = source.modes[j];
    for (std::uint64_t i = 0; i < rows; ++i) {
      const auto& [q, mode] = destination.modes[i];
      QX_TRY_ASSIGN(const Entry e, col.entry(q, mode));
      // Indices 1 to 3 of the entry are its position derivatives and index 4 is its wavenumber
      // derivative, taken with the source mode's polarisation.
      out[i] = basis::pair_tangent(destination_tangents, source_tangents, ks_tangent, {q, c, cw_mode.pol}, e[4],
                                   {e[1], e[2], e[3]});
    }
    return {};
  });
}

Result<basis::ExpansionGradient> ToSwResidual::pullback(const Matrix& cotangent) const {
  const std::uint64_t rows = destination.modes.size(), cols = source.modes.size();
  // The cotangent must match the matrix shape exactly and hold only finite values.
  if (static_cast<std::uint64_t>(cotangent.rows()) != rows || static_cast<std::uint64_t>(cotangent.cols()) != cols ||
      !numerics::memory::all_finite(cotangent)) {
    return Error::invalid_input("invalid conversion cotangent");
  }
  QX_TRY_ASSIGN(const auto zero, basis::ExpansionGradient::zeros(destination.positions.size(), source.positions.size()));
  // The fold starts from an all-zero gradient and each column adds its contributions into it.
  return columns::fold(cols, zero, [&](basis::ExpansionGradient& g, std::uint64_t j) -> Status {
    Column<true> col = column<true>(j);
    const auto& [c, cw_mode] = source.modes[j];
    for (std::uint64_t i = 0; i < rows; ++i) {
      const cplx ct = cotangent(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
      // A zero cotangent entry contributes nothing, so its entry is never evaluated.
      if (numerics::is_zero(ct)) continue;
      const auto& [q, mode] = destination.modes[i];
      QX_TRY_ASSIGN(const Entry e, col.entry(q, mode));
      // For a complex input the gradient term is conj(derivative) times the cotangent.
      g.ks[cw_mode.pol] += numerics::mul(std::conj(e[4]), ct);
      for (int a = 0; a < 3; ++a) {
        // The positions are real, so their term is Re(conj(e) ct) = e.re ct.re + e.im ct.im.
        const double v = e[1 + a].real() * ct.real() + e[1 + a].imag() * ct.imag();
        g.destination_positions[q][a] += v;
        // The entry depends on the two positions only through their difference, so the source
        // position gets the same term with the opposite sign.
        g.source_positions[c][a] -= v;
      }
    }
    return {};
  });
}

}  // namespace quorix_core::cw::to_sw
