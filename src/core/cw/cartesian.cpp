/*
 * Computes the cylindrical translation coefficient between two modes at a Cartesian displacement,
 * with its gradient in x, y, z and its derivatives in k and kz. cartesian_translation checks its
 * inputs, returns all zeros for modes that do not couple or for a singular coefficient at zero
 * displacement, then takes one of two paths. Regular coefficients near the axis go through a
 * jet-carried series; every other case goes through the Bessel kernel in polar form.
 */
#include "core/cw/cartesian.hpp"

#include <cmath>

#include "core/special/bessel/radial.hpp"

namespace quorix_core::cw::cartesian {
namespace {

using numerics::mul;

cplx scale(cplx z, double f) noexcept { return {z.real() * f, z.imag() * f}; }

// z / k_rho as z conj(k_rho) / |k_rho|^2.
cplx over(cplx z, cplx k_rho) noexcept {
  // Callers pass a k_rho already checked nonzero, so n2 > 0.
  const double n2 = k_rho.real() * k_rho.real() + k_rho.imag() * k_rho.imag();
  return scale(mul(z, std::conj(k_rho)), 1.0 / n2);
}

// Jet directions 0 to 2 are x, y, z, 3 is k and 4 is kz, so the harmonic's derivatives map
// straight onto the result's fields. k_rho is formed as a jet so that its dependence on k and kz
// flows into the derivatives.
CartesianTranslation series_path(std::int32_t n, const std::array<double, 3>& r, cplx k, double kz) {
  using J = Jet<5>;
  const J kj = J::variable(k, 3);
  const J kzj = J::variable({kz, 0.0}, 4);
  const J k_rho = transverse(kj, kzj);
  const std::array<J, 3> position{J::variable({r[0], 0.0}, 0), J::variable({r[1], 0.0}, 1),
                                  J::variable({r[2], 0.0}, 2)};
  const J c = regular_harmonic<5>(n, k_rho, position, kzj);
  return {c.value, {c.derivatives[0], c.derivatives[1], c.derivatives[2]}, c.derivatives[3], c.derivatives[4]};
}

Result<CartesianTranslation> bessel_path(std::int32_t n, bool singular, const std::array<double, 3>& r, cplx k,
                                         double kz, cplx k_rho, double rho) {
  const double phi = std::atan2(r[1], r[0]);
  QX_TRY_ASSIGN(const auto radial, special::bessel::cylindrical_radial(n, singular, scale(k_rho, rho)));
  const cplx e = numerics::exp({0.0, kz * r[2] + static_cast<double>(n) * phi});
  const cplx c = mul(radial.value, e);
  const cplx zp = mul(mul(k_rho, radial.first), e);  // k_rho Z' e
  const cplx azimuthal = scale(mul(cplx{0.0, static_cast<double>(n)}, c), 1.0 / rho);  // i n C / rho
  const double cx = r[0] / rho, sy = r[1] / rho;
  CartesianTranslation t;
  t.value = c;
  // Polar chain rule: d/dx = cos(phi) d/drho - sin(phi)/rho d/dphi, and the same with roles
  // swapped for y.
  t.gradient[0] = scale(zp, cx) - scale(azimuthal, sy);
  t.gradient[1] = scale(zp, sy) + scale(azimuthal, cx);
  t.gradient[2] = mul(cplx{0.0, kz}, c);
  const cplx radial_e = scale(mul(radial.first, e), rho);  // rho Z' e
  // Uses dk_rho/dk = k/k_rho; the kz derivative below uses dk_rho/dkz = -kz/k_rho, plus i z C from
  // the axial phase.
  t.dk = mul(over(k, k_rho), radial_e);
  t.dkz = mul(cplx{0.0, r[2]}, c) - mul(over({kz, 0.0}, k_rho), radial_e);
  return t;
}

}  // namespace

Result<CartesianTranslation> cartesian_translation(const Mode& destination, const Mode& source,
                                                   const std::array<double, 3>& displacement, bool singular, cplx k) {
  if (!is_valid(destination) || !is_valid(source)) {
    return Error::invalid_input("require finite kz, |m| <= 128 and polarization 0 or 1");
  }
  const auto& [x, y, z] = displacement;
  if (!numerics::is_finite(k) || k.real() * k.real() + k.imag() * k.imag() == 0.0 || !std::isfinite(x) ||
      !std::isfinite(y) || !std::isfinite(z)) {
    return Error::invalid_input("require a finite nonzero wavenumber and finite displacement");
  }
  // A differing kz or polarization leaves the coefficient zero.
  if (!(destination.kz == source.kz) || destination.pol != source.pol) return CartesianTranslation{};
  if (singular && x == 0.0 && y == 0.0 && z == 0.0) return CartesianTranslation{};
  const std::int32_t n = source.m - destination.m;
  const double rho = std::hypot(x, y);
  const cplx k_rho = transverse_wavenumber(k, source.kz);
  if (k_rho.real() * k_rho.real() + k_rho.imag() * k_rho.imag() == 0.0) {
    return Error::invalid_input("cylindrical cutoff requires a limiting formulation");
  }
  // Example: |k_rho| = 1 and rho = 0.3 give 0.3 < 0.5, so the series is used, which also covers
  // rho = 0 without dividing by rho.
  if (!singular && std::hypot(k_rho.real() * rho, k_rho.imag() * rho) < 0.5) {
    return series_path(n, displacement, k, source.kz);
  }
  return bessel_path(n, singular, displacement, k, source.kz, k_rho, rho);
}

}  // namespace quorix_core::cw::cartesian
