// The spherical lattice expansion from tabulated lattice sums: each block's
// plan (terms divided by the harmonic normalisation) contracts the block's
// run of H table values per channel.
#include <cmath>

#include "core/numerics/complex.hpp"
#include "core/sw/expansion/lattice.hpp"

namespace quorix_core::sw::expansion {
namespace {

// Largest degree l among the basis modes, or 0 for an empty basis.
std::int64_t lmax(const SwBasis& b) noexcept {
  std::int64_t l = 0;
  for (const auto& [p, m] : b.modes) l = std::max<std::int64_t>(l, m.l);
  return l;
}

// True for an empty span.
bool all_finite(std::span<const cplx> v) noexcept {
  for (const cplx& z : v) {
    if (!numerics::is_finite(z)) return false;
  }
  return true;
}

// Whether source column j of the block takes channel c.
bool uses(const LatticeExpansionFromTableResidual& r, const Block& b, std::size_t j, std::uint64_t c) noexcept {
  // With one channel every column reads the same run; with two, column j reads channel c only when
  // its polarization equals c.
  return r.channels == 1 || b.polarizations[j] == c;
}

// Offset of the block's run in a table laid out as [destination position][source
// position][channel][harmonic], each run H long; with Ps = 2, C = 2, H = 9, destination position
// 1, source 0, channel 1: ((1*2 + 0)*2 + 1)*9 = 45.
std::uint64_t start(const LatticeExpansionFromTableResidual& r, const Block& b, std::uint64_t c) noexcept {
  return ((b.destination_position * r.source_positions + b.source_position) * r.channels + c) * r.harmonics;
}

}  // namespace

// Harmonics up to degree L = lmax_d + lmax_s number (L + 1)^2, e.g. lmax 2 and 1 give 16; callers
// reject a negative result.
std::int32_t table_harmonics(const SwBasis& destination, const SwBasis& source) noexcept {
  const auto n = static_cast<std::uint32_t>(lmax(destination) + lmax(source) + 1);
  return static_cast<std::int32_t>(n * n);
}

Result<std::pair<Matrix, LatticeExpansionFromTableResidual>> lattice_expansion_from_table(
    SwBasis destination, SwBasis source, bool helicity, std::uint64_t channels, std::span<const cplx> table) {
  QX_TRY(destination.validate());
  QX_TRY(source.validate());
  // Two channels are accepted only with helicity; the parity form (helicity false) takes exactly
  // one.
  if (channels != 1 && !(channels == 2 && helicity)) {
    return Error::invalid_input("lattice table needs one or two channels; parity needs one");
  }
  const std::int32_t h = table_harmonics(destination, source);
  if (h < 0) return Error::invalid_input("invalid harmonic count");
  const std::uint64_t pd = destination.positions.size(), ps = source.positions.size();
  std::uint64_t n = 0;
  // The expected table length C*Pd*Ps*H is built with overflow checks, so a wrapped product is
  // rejected rather than compared; C = 2, Pd = 1, Ps = 3, H = 16 needs 96 values.
  const bool overflow = __builtin_mul_overflow(channels, pd, &n) || __builtin_mul_overflow(n, ps, &n) ||
                        __builtin_mul_overflow(n, static_cast<std::uint64_t>(h), &n);
  if (overflow || n != table.size() || !all_finite(table)) {
    return Error::invalid_input("lattice table requires matching finite harmonic values");
  }
  QX_TRY_ASSIGN(auto b, blocks(destination, source, helicity, true));
  const std::uint64_t nd = destination.modes.size(), ns = source.modes.size();
  LatticeExpansionFromTableResidual r{std::move(destination), std::move(source), std::move(b), pd, ps, channels,
                                      static_cast<std::uint64_t>(h), nd, ns, helicity};
  // The matrix comes from the residual's own apply_table, the same contraction pushforward uses.
  QX_TRY_ASSIGN(Matrix m, r.apply_table(table));
  return std::pair{std::move(m), std::move(r)};
}

Result<Matrix> LatticeExpansionFromTableResidual::apply_table(std::span<const cplx> table) const {
  // Entries no block writes stay zero.
  QX_TRY_ASSIGN(Matrix m, numerics::memory::zeros(destination_modes, source_modes));
  for (const Block& b : blocks) {
    const std::size_t rows = b.rows.size();
    for (std::uint64_t c = 0; c < channels; ++c) {
      // The plan contracts the block's H-long run for channel c into a result read column-major:
      // entry (i, j) of the block is v[j*rows + i].
      QX_TRY_ASSIGN(const auto v, b.plan->evaluate_table(table.subspan(start(*this, b, c), harmonics)));
      for (std::size_t j = 0; j < b.columns.size(); ++j) {
        if (!uses(*this, b, j, c)) continue;
        for (std::size_t i = 0; i < rows; ++i) {
          // Within one block, a column is written by only one channel, because uses filters by
          // polarization when there are two.
          m(static_cast<Eigen::Index>(b.rows[i]), static_cast<Eigen::Index>(b.columns[j])) = v[j * rows + i];
        }
      }
    }
  }
  // A finite table can still overflow in the contraction, so the check comes after the whole
  // matrix is filled.
  if (!numerics::memory::all_finite(m)) return Error::non_finite("lattice table sum overflows");
  return m;
}

Result<Matrix> LatticeExpansionFromTableResidual::pushforward(std::span<const cplx> tangent) const {
  // The matrix is linear in the table, so a tangent goes through the same contraction; it must be
  // table-sized and finite.
  if (tangent.size() != table_size() || !all_finite(tangent)) {
    return Error::invalid_input("lattice table tangent must be finite and match the table");
  }
  return apply_table(tangent);
}

Result<std::vector<cplx>> LatticeExpansionFromTableResidual::pullback(const Matrix& cotangent) const {
  if (cotangent.rows() != static_cast<Eigen::Index>(destination_modes) ||
      cotangent.cols() != static_cast<Eigen::Index>(source_modes) || !numerics::memory::all_finite(cotangent)) {
    return Error::invalid_input("invalid lattice table cotangent");
  }
  std::vector<cplx> out(table_size());
  for (const Block& b : blocks) {
    for (std::uint64_t c = 0; c < channels; ++c) {
      // The cotangent is gathered per block and channel, with the two-channel flag mirroring the
      // uses filter of apply_table, and pulled back into the same run apply_table read.
      QX_TRY_ASSIGN(const auto g, b.gather(cotangent, channels == 2, static_cast<std::uint8_t>(c)));
      b.plan->pullback_table(g, std::span<cplx>(out).subspan(start(*this, b, c), harmonics));
    }
  }
  return out;
}

}  // namespace quorix_core::sw::expansion
