// Cylindrical expansion matrices: the waves of a source basis re-expanded
// about the positions of a destination basis. Entry (i, j) is the Cartesian
// translation coefficient of source mode j into destination mode i for the
// displacement destination position - source position, with the wavenumber
// ks[polarization of j]. Only modes of equal kz and polarization couple, and
// a coupled entry depends on the two positions, kz, the order difference and
// the wavenumber alone: each distinct coupling is evaluated once and
// scattered to every entry that uses it, in value, tangent and cotangent.
//
// Pairs are visited in one scan order: source modes outside, destination
// modes inside, each in basis order.
#pragma once

#include <array>
#include <bit>
#include <complex>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/basis/basis.hpp"
#include "core/basis/gradient.hpp"
#include "core/cw/cartesian.hpp"
#include "core/numerics/memory.hpp"
#include "core/result.hpp"
#include "core/saved/reader.hpp"
#include "core/saved/writer.hpp"

namespace quorix_core::cw::expansion {

using cplx = std::complex<double>;
using Matrix = numerics::memory::Matrix;
using Wavenumbers = std::array<cplx, 2>;
using CwBasis = basis::Basis<Mode>;

// The identity of one distinct coupling. kz is compared and hashed by its bit
// pattern, so -0.0 and +0.0 are different keys (their values are equal).
struct CouplingKey {
  std::uint64_t destination_position = 0;
  std::uint64_t source_position = 0;
  double kz = 0.0;  // the source's
  std::uint8_t polarization = 0;  // the source's, or 0 in an achiral medium
  std::int32_t order_difference = 0;  // m(source) - m(destination)
  friend bool operator==(const CouplingKey& a, const CouplingKey& b) noexcept {
    return a.destination_position == b.destination_position && a.source_position == b.source_position &&
           std::bit_cast<std::uint64_t>(a.kz) == std::bit_cast<std::uint64_t>(b.kz) &&
           a.polarization == b.polarization && a.order_difference == b.order_difference;
  }
};

struct DistinctCoupling {
  CouplingKey key;
  std::uint64_t destination = 0;  // the first coupled pair with this key
  std::uint64_t source = 0;
};

// Couplings in order of first occurrence in scan order, and for every coupled
// pair in scan order the index of its coupling.
struct Couplings {
  std::vector<DistinctCoupling> distinct;
  std::vector<std::uint32_t> indices;

  // "too many distinct cylindrical couplings" beyond 2^32.
  static Result<Couplings> build(std::span<const std::pair<std::uint64_t, Mode>> destination,
                                 std::span<const std::pair<std::uint64_t, Mode>> source, const Wavenumbers& ks);

  // values[c] at every entry of coupling c; every other entry exactly zero.
  Result<Matrix> matrix(std::span<const std::pair<std::uint64_t, Mode>> destination,
                        std::span<const std::pair<std::uint64_t, Mode>> source, std::span<const cplx> values) const;
  // values[c][p] at the entries of coupling c whose source has polarization p.
  Result<Matrix> matrix(std::span<const std::pair<std::uint64_t, Mode>> destination,
                        std::span<const std::pair<std::uint64_t, Mode>> source,
                        std::span<const std::array<cplx, 2>> values) const;

  // Per coupling the summed cotangent of its entries with source polarization
  // 0 and 1. The cotangent has at least the expansion's shape.
  Result<std::vector<std::array<cplx, 2>>> gather(std::span<const std::pair<std::uint64_t, Mode>> destination,
                                                  std::span<const std::pair<std::uint64_t, Mode>> source,
                                                  const Matrix& cotangent) const;
};

// The distinct axial wavenumbers of both bases in IEEE total order, -0.0 and
// +0.0 one group (represented by the first kept). A kz belongs to the first
// group not below it.
std::vector<double> axial_groups(std::span<const std::pair<std::uint64_t, Mode>> destination,
                                 std::span<const std::pair<std::uint64_t, Mode>> source);
std::size_t axial_group(std::span<const double> groups, double kz) noexcept;

struct ExpansionResidual {
  CwBasis destination;
  CwBasis source;
  Couplings couplings;
  Wavenumbers ks{};
  bool singular = false;

  // Validates the bases (destination first) and the wavenumbers, then builds
  // the couplings.
  static Result<ExpansionResidual> prepare(CwBasis destination, CwBasis source, const Wavenumbers& ks,
                                           bool singular);

  // The Cartesian translation of destination mode i and source mode j.
  Result<cartesian::CartesianTranslation> translation(std::uint64_t i, std::uint64_t j) const;

  // Tangent of the matrix for position and wavenumber tangents and, when
  // given, one tangent per axial group.
  Result<Matrix> pushforward_impl(std::span<const basis::Position> destination_tangents,
                                  std::span<const basis::Position> source_tangents, const Wavenumbers& ks_tangent,
                                  std::optional<std::span<const double>> axial_tangent) const;
  Result<basis::ExpansionGradient> pullback(const Matrix& cotangent) const;
  Result<std::pair<basis::ExpansionGradient, std::vector<double>>> pullback_axial(const Matrix& cotangent) const;

  static Result<std::uint64_t> state_size(std::uint64_t destination_modes, std::uint64_t destination_positions,
                                          std::uint64_t source_modes, std::uint64_t source_positions);
  void write_state(saved::Writer& w) const;
  Result<saved::Bytes> save_state() const;
  static Result<ExpansionResidual> from_state(saved::ByteView bytes);
};

// The matrix (rows: destination modes, columns: source modes) and its residual.
Result<std::pair<Matrix, ExpansionResidual>> expansion(CwBasis destination, CwBasis source, const Wavenumbers& ks,
                                                       bool singular);

// Distinct couplings at least this many (and two threads) go to the pool.
inline constexpr std::uint64_t kParallelCouplings = 64;

}  // namespace quorix_core::cw::expansion
