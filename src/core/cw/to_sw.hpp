// Regular vector cylindrical waves expanded in regular vector spherical waves.
//
// At a common origin the cylindrical wave (kz, m, p_cw) holds only spherical
// modes of the same order m, with the coefficient
//   C = i^(l - m) N A(cos t, sin t),  cos t = kz / k,  sin t = sqrt(1 - cos^2 t),
//   N = sqrt(4 pi (2l + 1) / (l (l + 1))) sqrt((l - m)! / (l + m)!),
// A the angular factor tau + (2 p_cw - 1) pi (helicity basis) or tau / pi for
// equal / different parities (DLMF 14.10 through the Legendre factor pair, so
// nothing is divided by sin t). For kz beyond |k| the angle is complex and
// the same formula continues analytically through the root sin t that `Sine`
// names.
//
// At distinct positions the cylindrical wave is first moved to the spherical
// mode's position by the regular Cartesian translation (order m_cw -> m_sw),
// then converted: entry (i, j) = T(r_sw - r_cw) C.
#pragma once

#include <array>
#include <bit>
#include <complex>
#include <cstdint>
#include <span>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "core/basis/basis.hpp"
#include "core/basis/gradient.hpp"
#include "core/cw/cartesian.hpp"
#include "core/numerics/jet.hpp"
#include "core/numerics/memory.hpp"
#include "core/result.hpp"
#include "core/saved/reader.hpp"
#include "core/saved/writer.hpp"

namespace quorix_core::cw::to_sw {

using cplx = std::complex<double>;
using Matrix = numerics::memory::Matrix;
using Wavenumbers = std::array<cplx, 2>;
using SwBasis = basis::Basis<sw::Mode>;
using CwBasis = basis::Basis<Mode>;
// A value with its derivatives along k (slot 0) and kz (slot 1).
using Jet2 = numerics::jet::Jet<2>;

inline constexpr const char* kInvalidSphericalMode = "invalid spherical mode";
inline constexpr const char* kInvalidCylindricalMode = "require finite kz, |m| <= 128 and polarization 0 or 1";
inline constexpr const char* kConversionCutoff = "cylindrical conversion cutoff requires a limiting formulation";

// The root sin t of 1 - cos^2 t. The element-wise kernels take the principal
// one, as the package they mirror; the matrices take k_rho / k with the
// passive k_rho of their cylindrical waves, so that a lossless medium with
// Re k < 0 is the limit of a small loss (the two differ only there, for
// evanescent waves).
enum class Sine : std::uint8_t { principal, passive };

// The coefficient at a common origin; checks nothing and cannot fail.
cplx coefficient(const sw::Mode& mode, std::uint8_t p_cw, bool helicity, double kz, cplx k, Sine sine);

// The same with its derivatives along k and kz, on the passive sine; fails
// with the cutoff error where sin t vanishes (the derivatives are infinite
// there).
Result<Jet2> coefficient_jet(const sw::Mode& mode, std::uint8_t p_cw, bool helicity, double kz, cplx k);

// The validated coefficient on the principal sine: 0 for modes of different
// orders, and in the helicity basis of different polarizations.
Result<cplx> to_sw(const sw::Mode& sw_mode, const Mode& cw_mode, bool helicity, cplx k);

// An entry with its derivatives: value, d/dx, d/dy, d/dz of the displacement
// r_sw - r_cw, d/dk.
using Entry = std::array<cplx, 5>;

// The evaluator of one column: a cylindrical mode against the modes of a
// spherical basis. Coefficients are cached per spherical mode, translations
// per (position, order). Derivatives = false gives values only.
template <bool Derivatives>
class Column {
 public:
  using CoefficientValue = std::conditional_t<Derivatives, Jet2, cplx>;
  using EntryValue = std::conditional_t<Derivatives, Entry, cplx>;

  Column(std::span<const basis::Position> positions, const Mode& mode, cplx k, const basis::Position& position,
         bool helicity)
      : positions_(positions), mode_(mode), k_(k), position_(position), helicity_(helicity) {}

  // The entry of the spherical mode at position index q.
  Result<EntryValue> entry(std::uint64_t q, const sw::Mode& mode);

 private:
  struct TranslationKey {
    std::uint64_t position;
    std::int32_t m;
    friend bool operator==(const TranslationKey&, const TranslationKey&) = default;
  };
  struct TranslationHash {
    std::size_t operator()(const TranslationKey& k) const noexcept {
      return std::hash<std::uint64_t>{}(k.position * 0x9E3779B97F4A7C15ULL ^ std::bit_cast<std::uint32_t>(k.m));
    }
  };
  // (l, m, pol) packed into one word.
  static std::uint64_t mode_key(const sw::Mode& m) noexcept {
    return (std::uint64_t{m.l} << 40) | (std::uint64_t{std::bit_cast<std::uint32_t>(m.m)} << 8) | m.pol;
  }

  Result<CoefficientValue> cached_coefficient(const sw::Mode& mode);
  Result<cartesian::CartesianTranslation> cached_translation(std::uint64_t q, std::int32_t m,
                                                             const std::array<double, 3>& d);

  std::span<const basis::Position> positions_;
  std::unordered_map<std::uint64_t, CoefficientValue> coefficients_;
  std::unordered_map<TranslationKey, cartesian::CartesianTranslation, TranslationHash> translations_;
  Mode mode_;
  cplx k_;
  basis::Position position_;
  bool helicity_;
};

extern template class Column<false>;
extern template class Column<true>;

// The record beside the conversion matrix: what its derivatives need.
struct ToSwResidual {
  SwBasis destination;
  CwBasis source;
  Wavenumbers ks{};
  bool helicity = false;

  Result<Matrix> pushforward(std::span<const basis::Position> destination_tangents,
                             std::span<const basis::Position> source_tangents, const Wavenumbers& ks_tangent) const;
  Result<basis::ExpansionGradient> pullback(const Matrix& cotangent) const;

  static Result<std::uint64_t> state_size(std::uint64_t n_sw, std::uint64_t p_sw, std::uint64_t n_cw,
                                          std::uint64_t p_cw);
  Result<saved::Bytes> save_state() const;
  static Result<ToSwResidual> from_state(saved::ByteView bytes);

  // The column evaluator of source mode j.
  template <bool Derivatives>
  Column<Derivatives> column(std::uint64_t j) const {
    const auto& [c, mode] = source.modes[j];
    return Column<Derivatives>(destination.positions, mode, ks[mode.pol], source.positions[c], helicity);
  }
};

// The n_sw x n_cw matrix converting the cylindrical source basis into the
// spherical destination basis, and its residual.
Result<std::pair<Matrix, ToSwResidual>> to_sw_matrix(SwBasis destination, CwBasis source, const Wavenumbers& ks,
                                                     bool helicity);

}  // namespace quorix_core::cw::to_sw
