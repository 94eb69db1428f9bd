/*
 * Expands regular cylindrical waves in regular spherical waves. coefficient builds the
 * common-origin factor from mode_factor and the (cos t, sin t) pair, coefficient_jet adds its
 * derivatives in k and kz, and to_sw adds validation and the order and polarization selection
 * rules. Column combines a cached coefficient with a cached Cartesian translation into each entry,
 * T times C. to_sw_matrix validates the bases and wavenumbers, builds a fresh Column<false> per
 * source column, so caches are shared only within a column, and returns the residual holding the
 * inputs.
 */
#include "core/cw/to_sw.hpp"

#include <cmath>
#include <numbers>

#include "core/cw/columns.hpp"
#include "core/numerics/complex.hpp"
#include "core/numerics/passive_root.hpp"
#include "core/special/factorial.hpp"
#include "core/special/legendre/factor_pair.hpp"

namespace quorix_core::cw::to_sw {
namespace {

using numerics::mul;
using numerics::ratio;

// i^(l - m) N, the mode's constant factor.
cplx mode_factor(const sw::Mode& mode) {
  // Worked case: l = 1, m = 0 gives sqrt(4 pi · 3 / 2) times the factorial ratio root, which the
  // header gives as sqrt((l - m)! / (l + m)!) = 1, so norm = sqrt(6 pi).
  const auto l = static_cast<std::int32_t>(mode.l);
  const double norm = std::sqrt(4.0 * std::numbers::pi * (2.0 * l + 1.0) / static_cast<double>(l * (l + 1))) *
                      special::factorial_ratio_sqrt(l, mode.m);
  // i^(l - m), for example l = 2, m = 0 gives i^2 = -1.
  const cplx phase = numerics::powi({0.0, 1.0}, l - mode.m);
  return {phase.real() * norm, phase.imag() * norm};
}

// cos t = kz / k (scaled quotient) and sin t.
std::pair<cplx, cplx> trig(double kz, cplx k, Sine sine) noexcept {
  const cplx c = ratio({kz, 0.0}, k);
  const cplx s = numerics::complex_sqrt(special::legendre::scalar::one_minus_square(c));
  // The principal root is kept unless the passive choice is requested; the matrices request it.
  return {c, sine == Sine::passive ? numerics::passive_sine(k, s) : s};
}

}  // namespace

cplx coefficient(const sw::Mode& mode, std::uint8_t p_cw, bool helicity, double kz, cplx k, Sine sine) {
  const auto [c, s] = trig(kz, k, sine);
  return special::legendre::times_polarized_angular(mode_factor(mode), static_cast<std::int32_t>(mode.l), mode.m, c,
                                                    s, {mode.pol, p_cw}, helicity);
}

Result<Jet2> coefficient_jet(const sw::Mode& mode, std::uint8_t p_cw, bool helicity, double kz, cplx k) {
  const auto [c, s] = trig(kz, k, Sine::passive);
  // sin t vanishes at kz = ±k; for example kz = 1, k = 1 gives cos t = 1 and sin t = 0, where the
  // derivative of sin t would be infinite.
  if (numerics::is_zero(s)) return Error::invalid_input(kConversionCutoff);
  // d(cos t)/dk = -cos t / k, d(cos t)/dkz = 1 / k; d(sin t) = -cos t d(cos t) / sin t,
  // the division as a product with conj(sin t) / |sin t|^2.
  Jet2 cj{c, {ratio({0.0 - c.real(), 0.0 - c.imag()}, k), ratio({1.0, 0.0}, k)}};
  const double s2 = s.real() * s.real() + s.imag() * s.imag();
  // conj(s) / (2 |s|^2) equals 1 / (2 s); for example s = 2 gives 0.25. Multiplying by 2 c dc then
  // gives c dc / s, the magnitude of d(sin t).
  const cplx over_s{0.5 * s.real() / s2, -0.5 * s.imag() / s2};
  Jet2 sj{s, {}};
  for (std::size_t i = 0; i < 2; ++i) {
    const cplx two_c_dc = mul(cplx{2.0 * c.real(), 2.0 * c.imag()}, cj.derivatives[i]);
    sj.derivatives[i] = -mul(two_c_dc, over_s);
  }
  return special::legendre::times_polarized_angular(mode_factor(mode), static_cast<std::int32_t>(mode.l), mode.m, cj,
                                                    sj, {mode.pol, p_cw}, helicity);
}

Result<cplx> to_sw(const sw::Mode& sw_mode, const Mode& cw_mode, bool helicity, cplx k) {
  if (!sw::is_valid(sw_mode)) return Error::invalid_input(kInvalidSphericalMode);
  if (!is_valid(cw_mode)) return Error::invalid_input(kInvalidCylindricalMode);
  if (!numerics::is_finite(k) || numerics::is_zero(k)) {
    return Error::invalid_input("finite nonzero wavenumber required");
  }
  if (sw_mode.m != cw_mode.m || (helicity && sw_mode.pol != cw_mode.pol)) return cplx{};
  return coefficient(sw_mode, cw_mode.pol, helicity, cw_mode.kz, k, Sine::principal);
}

template <bool Derivatives>
Result<typename Column<Derivatives>::CoefficientValue> Column<Derivatives>::cached_coefficient(const sw::Mode& mode) {
  const std::uint64_t key = mode_key(mode);
  // A repeated spherical mode reuses the stored coefficient, so each (l, m, pol) is computed once
  // per column.
  if (auto it = coefficients_.find(key); it != coefficients_.end()) return it->second;
  CoefficientValue c;
  if constexpr (Derivatives) {
    QX_TRY_ASSIGN(c, coefficient_jet(mode, mode_.pol, helicity_, mode_.kz, k_));
  } else {
    // Values also use the passive sine, matching the derivative path and the matrix convention.
    c = coefficient(mode, mode_.pol, helicity_, mode_.kz, k_, Sine::passive);
  }
  coefficients_.emplace(key, c);
  return c;
}

template <bool Derivatives>
Result<cartesian::CartesianTranslation> Column<Derivatives>::cached_translation(std::uint64_t q, std::int32_t m,
                                                                               const std::array<double, 3>& d) {
  const TranslationKey key{q, m};
  if (auto it = translations_.find(key); it != translations_.end()) return it->second;
  QX_TRY_ASSIGN(const auto t, cartesian::cartesian_translation({mode_.kz, m, mode_.pol}, mode_, d, false, k_));
  translations_.emplace(key, t);
  return t;
}

template <bool Derivatives>
Result<typename Column<Derivatives>::EntryValue> Column<Derivatives>::entry(std::uint64_t q, const sw::Mode& mode) {
  // In the helicity basis, modes of different polarizations do not couple.
  if (helicity_ && mode.pol != mode_.pol) return EntryValue{};
  if (q >= positions_.size()) internal_error("spherical position index outside its basis");
  const basis::Position& r = positions_[q];
  const std::array<double, 3> d{r[0] - position_[0], r[1] - position_[1], r[2] - position_[2]};
  const std::int64_t gap = std::int64_t{mode.m} - mode_.m;
  // On the common axis the translation keeps the order; its transverse
  // derivatives reach orders one apart.
  const std::int64_t reach = Derivatives ? 1 : 0;
  // When the displacement has no x or y component, an order gap above the reach gives zero without
  // computing anything. For example, spherical m = 2 against cylindrical m = 0 is zero both with
  // and without derivatives.
  if (d[0] == 0.0 && d[1] == 0.0 && (gap > reach || gap < -reach)) return EntryValue{};
  QX_TRY_ASSIGN(const CoefficientValue c, cached_coefficient(mode));
  QX_TRY_ASSIGN(const auto t, cached_translation(q, mode.m, d));
  if constexpr (Derivatives) {
    const cplx v = c.value;
    // The displacement gradients act only on T. d/dk follows the product rule, T' C + T dC/dk,
    // using the k slot (0) of the coefficient jet; the kz slot is not used here.
    return Entry{mul(t.value, v), mul(t.gradient[0], v), mul(t.gradient[1], v), mul(t.gradient[2], v),
                 mul(t.dk, v) + mul(t.value, c.derivatives[0])};
  } else {
    return mul(t.value, c);
  }
}

// Explicit instantiations matching the header's extern declarations.
template class Column<false>;
template class Column<true>;

Result<std::pair<Matrix, ToSwResidual>> to_sw_matrix(SwBasis destination, CwBasis source, const Wavenumbers& ks,
                                                     bool helicity) {
  QX_TRY(destination.validate());
  QX_TRY(source.validate());
  QX_TRY(basis::validate_wavenumbers(ks, helicity, false));
  // The residual takes ownership of the bases; the fill callback reads modes and positions back
  // through r.
  ToSwResidual r{std::move(destination), std::move(source), ks, helicity};
  const std::uint64_t rows = r.destination.modes.size();
  QX_TRY_ASSIGN(Matrix m, columns::fill(rows, r.source.modes.size(), [&](std::uint64_t j, std::span<cplx> out) -> Status {
        // Each source column gets its own Column, so its caches start empty and are discarded once
        // that column is filled.
        Column<false> column = r.column<false>(j);
        for (std::uint64_t i = 0; i < rows; ++i) {
          const auto& [q, mode] = r.destination.modes[i];
          // An error from any entry ends this column's callback and propagates out through
          // columns::fill.
          QX_TRY_ASSIGN(out[i], column.entry(q, mode));
        }
        return {};
      }));
  return std::pair{std::move(m), std::move(r)};
}

}  // namespace quorix_core::cw::to_sw
