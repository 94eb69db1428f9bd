// Tangents and cotangents of the periodic spherical-to-cylindrical matrix:
// positions, wavenumbers, axial wavenumbers and the period (the matrix scales
// as 1 / a). Entries are evaluated again with their derivatives.
#include "core/cw/columns.hpp"
#include "core/numerics/complex.hpp"
#include "core/sw/periodic_to_cw.hpp"

namespace quorix_core::sw::periodic_to_cw {

Result<PeriodicToCwGradient> PeriodicToCwGradient::zeros(std::uint64_t p_cw, std::uint64_t p_sw,
                                                         std::uint64_t n_cw) {
  PeriodicToCwGradient g;
  // Position cotangents for both position sets; kz gets one slot per cylindrical mode, and period
  // starts at 0.
  QX_TRY_ASSIGN(g.positions, basis::ExpansionGradient::zeros(p_cw, p_sw));
  QX_TRY_ASSIGN(g.kz, numerics::memory::allocate<double>(n_cw));
  return g;
}

void PeriodicToCwGradient::add(const PeriodicToCwGradient& other) noexcept {
  positions.add(other.positions);
  // The bound on both sizes means mismatched gradients add only their shared prefix.
  for (std::size_t i = 0; i < kz.size() && i < other.kz.size(); ++i) kz[i] += other.kz[i];
  period += other.period;
}

Result<Matrix> PeriodicToCwResidual::pushforward(std::span<const basis::Position> cw_tangents,
                                                 std::span<const basis::Position> sw_tangents, double period_tangent,
                                                 const Wavenumbers& ks_tangent,
                                                 std::span<const double> kz_tangents) const {
  QX_TRY(basis::validate_expansion_tangent(cw_tangents, sw_tangents, ks_tangent, destination.positions.size(),
                                           source.positions.size()));
  // The kz tangent has one finite value per cylindrical mode, and the period tangent must be
  // finite.
  bool ok = kz_tangents.size() == destination.modes.size() && std::isfinite(period_tangent);
  for (const double v : kz_tangents) ok = ok && std::isfinite(v);
  if (!ok) return Error::invalid_input("axial and period tangents must be finite and match inputs");
  // The matrix scales as 1/a, so da contributes -entry * da / a; for a = 2 and da = 0.1, 5% of the
  // entry is subtracted.
  const double relative = period_tangent / period;
  const std::uint64_t rows = destination.modes.size();
  return cw::columns::fill(rows, source.modes.size(), [&](std::uint64_t j, std::span<cplx> out) -> Status {
    const auto& [q, sw_mode] = source.modes[j];
    for (std::uint64_t i = 0; i < rows; ++i) {
      const std::uint64_t c = destination.modes[i].first;
      QX_TRY_ASSIGN(const Entry e, entry(i, j));
      // pair_tangent folds the position tangents against the displacement gradient e[1..3], and
      // the tangent of ks[pol] against e[4].
      const cplx t = basis::pair_tangent(cw_tangents, sw_tangents, ks_tangent, {c, q, sw_mode.pol}, e[4],
                                         {e[1], e[2], e[3]});
      // The kz tangent is real, so it scales both parts of the kz derivative.
      const cplx along_kz{e[5].real() * kz_tangents[i], e[5].imag() * kz_tangents[i]};
      out[i] = t + along_kz - cplx{e[0].real() * relative, e[0].imag() * relative};
    }
    return {};
  });
}

Result<PeriodicToCwGradient> PeriodicToCwResidual::pullback(const Matrix& cotangent) const {
  const std::uint64_t rows = destination.modes.size(), cols = source.modes.size();
  if (static_cast<std::uint64_t>(cotangent.rows()) != rows || static_cast<std::uint64_t>(cotangent.cols()) != cols ||
      !numerics::memory::all_finite(cotangent)) {
    return Error::invalid_input("invalid periodic conversion cotangent");
  }
  QX_TRY_ASSIGN(const auto zero,
                PeriodicToCwGradient::zeros(destination.positions.size(), source.positions.size(), rows));
  return cw::columns::fold(cols, zero, [&](PeriodicToCwGradient& g, std::uint64_t j) -> Status {
    const auto& [q, sw_mode] = source.modes[j];
    for (std::uint64_t i = 0; i < rows; ++i) {
      const cplx ct = cotangent(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
      // A zero cotangent contributes nothing, so its entry is not evaluated.
      if (numerics::is_zero(ct)) continue;
      QX_TRY_ASSIGN(const Entry e, entry(i, j));
      const std::uint64_t c = destination.modes[i].first;
      // Re(conj(v) ct): the cotangent of a real input whose derivative is v.
      const auto dot = [&](const cplx& v) { return v.real() * ct.real() + v.imag() * ct.imag(); };
      // ks are complex, so they take the full product conj(e[4]) ct.
      g.positions.ks[sw_mode.pol] += numerics::mul(std::conj(e[4]), ct);
      for (int a = 0; a < 3; ++a) {
        const double v = dot(e[1 + a]);
        g.positions.destination_positions[c][a] += v;
        // The displacement is r_cw - r_sw, so the source position gets the negated gradient.
        g.positions.source_positions[q][a] -= v;
      }
      g.kz[i] += dot(e[5]);
      // Mirrors the pushforward's -entry/a for the period.
      g.period -= dot(e[0]) / period;
    }
    return {};
  });
}

}  // namespace quorix_core::sw::periodic_to_cw
