/*
 * Builds the matrix that expands z-periodic chains of spherical modes into cylindrical modes about
 * displaced axes. The on-axis amplitude is the cylindrical-to-spherical coefficient times
 * chain_scale, divided by k. periodic_entry moves that amplitude off the axis with the regular
 * Cartesian translation, and periodic_entry_derivatives also carries the displacement gradient and
 * the k and kz derivatives. periodic_to_cw checks a single amplitude itself and evaluates it on
 * the principal sine. The matrix path validates the bases, period and wavenumbers once, then
 * evaluates entries column by column on the passive sine. The residual keeps those inputs so entry
 * can recompute any entry with its derivatives.
 */
#include "core/sw/periodic_to_cw.hpp"

#include <cmath>

#include "core/cw/cartesian.hpp"
#include "core/cw/columns.hpp"
#include "core/numerics/complex.hpp"

namespace quorix_core::sw::periodic_to_cw {
namespace {

using cw::cartesian::cartesian_translation;
using numerics::mul;
using numerics::ratio;

cplx scaled(cplx z, double f) noexcept { return {z.real() * f, z.imag() * f}; }

// (-1)^(l - m) / (4 a).
double chain_scale(const Mode& mode, double a) noexcept {
  // C++ % keeps the dividend's sign, so an odd negative gap gives -1, not 1, and still selects
  // -0.25; for l = 2, m = -1 the gap is 3, giving -0.25/a.
  const std::int64_t gap = std::int64_t{mode.l} - mode.m;
  return (gap % 2 == 0 ? 0.25 : -0.25) / a;
}

// The cylindrical mode couples to the chain's own order only on its axis;
// away from it through the translation. reach: the order gap still
// evaluated on the axis.
bool uncoupled(const cw::Mode& cw_mode, const Mode& sw_mode, const std::array<double, 3>& d, bool helicity,
               std::int64_t reach) noexcept {
  // With helicity, modes of different polarization never couple, whatever the displacement.
  if (helicity && cw_mode.pol != sw_mode.pol) return true;
  const std::int64_t gap = std::int64_t{cw_mode.m} - sw_mode.m;
  // Only on the axis (zero x and y displacement) is the order gap limited to reach. periodic_entry
  // passes 0, and the derivative form passes 1, so it still evaluates neighbouring orders on the
  // axis.
  return d[0] == 0.0 && d[1] == 0.0 && (gap > reach || gap < -reach);
}

// The amplitude D on the common axis.
cplx amplitude(const cw::Mode& cw_mode, const Mode& sw_mode, bool helicity, cplx k, double a, cw::to_sw::Sine sine) {
  const cplx c = cw::to_sw::coefficient(sw_mode, cw_mode.pol, helicity, cw_mode.kz, k, sine);
  // D = (-1)^(l - m) C / (4 a k), with C taken at the cylindrical mode's kz.
  return ratio(scaled(c, chain_scale(sw_mode, a)), k);
}

}  // namespace

Result<cplx> periodic_entry(const cw::Mode& cw_mode, const Mode& sw_mode, const std::array<double, 3>& d,
                            bool helicity, cplx k, double a) {
  if (uncoupled(cw_mode, sw_mode, d, helicity, 0)) return cplx{};
  const cplx on_axis = amplitude(cw_mode, sw_mode, helicity, k, a, cw::to_sw::Sine::passive);
  // At zero displacement the on-axis amplitude is the entry itself, with no translation.
  if (d[0] == 0.0 && d[1] == 0.0 && d[2] == 0.0) return on_axis;
  // The translation targets the mode with the spherical source's order and the cylindrical kz and
  // polarization, then multiplies D.
  QX_TRY_ASSIGN(const auto t, cartesian_translation(cw_mode, {cw_mode.kz, sw_mode.m, cw_mode.pol}, d, false, k));
  return mul(t.value, on_axis);
}

Result<Entry> periodic_entry_derivatives(const cw::Mode& cw_mode, const Mode& sw_mode,
                                         const std::array<double, 3>& d, bool helicity, cplx k, double a) {
  if (uncoupled(cw_mode, sw_mode, d, helicity, 1)) return Entry{};
  QX_TRY_ASSIGN(const cw::to_sw::Jet2 c, cw::to_sw::coefficient_jet(sw_mode, cw_mode.pol, helicity, cw_mode.kz, k));
  const double s = chain_scale(sw_mode, a);
  const cplx amplitude = ratio(scaled(c.value, s), k);
  // Quotient rule on s C / k: d/dk = s (C_k - C/k) / k.
  const cplx amplitude_k = ratio(scaled(c.derivatives[0] - ratio(c.value, k), s), k);
  // kz enters only through C, so its derivative needs no quotient term.
  const cplx amplitude_kz = ratio(scaled(c.derivatives[1], s), k);
  QX_TRY_ASSIGN(const auto t, cartesian_translation(cw_mode, {cw_mode.kz, sw_mode.m, cw_mode.pol}, d, false, k));
  // The position gradient comes only from the translation; the k and kz derivatives combine the
  // translation's derivative with the amplitude's.
  return Entry{mul(t.value, amplitude),
               mul(t.gradient[0], amplitude),
               mul(t.gradient[1], amplitude),
               mul(t.gradient[2], amplitude),
               mul(t.dk, amplitude) + mul(t.value, amplitude_k),
               mul(t.dkz, amplitude) + mul(t.value, amplitude_kz)};
}

Result<cplx> periodic_to_cw(const cw::Mode& cw_mode, const Mode& sw_mode, bool helicity, cplx k, double a) {
  if (!cw::is_valid(cw_mode)) return Error::invalid_input(cw::to_sw::kInvalidCylindricalMode);
  if (!is_valid(sw_mode)) return Error::invalid_input(cw::to_sw::kInvalidSphericalMode);
  // A zero or non-finite period would make the 1/(4a) scale non-finite; zero k would do the same
  // through the division.
  if (!numerics::is_finite(k) || numerics::is_zero(k) || !std::isfinite(a) || a == 0.0) {
    return Error::invalid_input("finite nonzero wavenumber and period required");
  }
  // At zero displacement only the polarization rule and a zero order gap decide whether the pair
  // couples.
  if (uncoupled(cw_mode, sw_mode, {0.0, 0.0, 0.0}, helicity, 0)) return cplx{};
  // The period's absolute value is used, so a negative period gives the same amplitude as a
  // positive one.
  return amplitude(cw_mode, sw_mode, helicity, k, std::fabs(a), cw::to_sw::Sine::principal);
}

Result<Entry> PeriodicToCwResidual::entry(std::uint64_t i, std::uint64_t j) const {
  const auto& [c, cw_mode] = destination.modes[i];
  const auto& [q, sw_mode] = source.modes[j];
  const basis::Position& r = destination.positions[c];
  const basis::Position& s = source.positions[q];
  // The wavenumber is chosen by the spherical mode's polarization.
  return periodic_entry_derivatives(cw_mode, sw_mode, {r[0] - s[0], r[1] - s[1], r[2] - s[2]}, helicity,
                                    ks[sw_mode.pol], period);
}

Result<std::pair<Matrix, PeriodicToCwResidual>> periodic_to_cw_matrix(CwBasis destination, SwBasis source,
                                                                      const Wavenumbers& ks, double a, bool helicity) {
  QX_TRY(destination.validate());
  QX_TRY(source.validate());
  if (!valid_period(a)) return Error::invalid_input("period must be positive and finite");
  QX_TRY(basis::validate_wavenumbers(ks, helicity, false));
  // The residual takes ownership before the fill, so the lambda reads the bases from r.
  PeriodicToCwResidual r{std::move(destination), std::move(source), ks, a, helicity};
  const std::uint64_t rows = r.destination.modes.size();
  // fill hands each source column j a rows-long output span; any failing entry ends the fill with
  // its error.
  QX_TRY_ASSIGN(Matrix m, cw::columns::fill(rows, r.source.modes.size(), [&](std::uint64_t j, std::span<cplx> out) -> Status {
    const auto& [q, sw_mode] = r.source.modes[j];
    const basis::Position& s = r.source.positions[q];
    for (std::uint64_t i = 0; i < rows; ++i) {
      const auto& [c, cw_mode] = r.destination.modes[i];
      const basis::Position& p = r.destination.positions[c];
      QX_TRY_ASSIGN(out[i], periodic_entry(cw_mode, sw_mode, {p[0] - s[0], p[1] - s[1], p[2] - s[2]}, helicity,
                                           r.ks[sw_mode.pol], a));
    }
    return {};
  }));
  return std::pair{std::move(m), std::move(r)};
}

}  // namespace quorix_core::sw::periodic_to_cw
