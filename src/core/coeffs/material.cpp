#include "core/coeffs/material.hpp"

#include <cmath>

#include "core/numerics/complex.hpp"

namespace quorix_core::coeffs::material {

using numerics::complex_sqrt;
using numerics::mul;

namespace {

bool finite(cplx z) noexcept { return std::isfinite(z.real()) && std::isfinite(z.imag()); }
// re^2 + im^2 != 0 in double: 1e-200 counts as zero (its square underflows).
bool nonzero(cplx z) noexcept { return z.real() * z.real() + z.imag() * z.imag() != 0.0; }

}  // namespace

cplx Material::index() const noexcept {
  const cplx n = complex_sqrt(mul(epsilon, mu));
  // (n Z)^2 = mu^2: n Z is mu or -mu up to rounding, told apart by the sign
  // of Re(n Z conj(mu)); the negation is exact, so every other index keeps
  // its bits.
  const cplx nz = mul(n, impedance());
  return nz.real() * mu.real() + nz.imag() * mu.imag() < 0.0 ? -n : n;
}

cplx Material::impedance() const noexcept {
  return complex_sqrt(numerics::div(mu, epsilon));
}

MaterialTangent Material::pushforward(const Material& tangent) const noexcept {
  const cplx n = index();
  const cplx z = impedance();
  const cplx dn = numerics::div(mul(tangent.epsilon, mu) + mul(tangent.mu, epsilon), 2.0 * n);
  const cplx dz = mul(0.5 * z, numerics::div(tangent.mu, mu) - numerics::div(tangent.epsilon, epsilon));
  return {dn, dz, tangent.kappa};
}

Status validate_counts(std::uint64_t sizes, std::uint64_t materials) {
  if (sizes == 0 || materials != sizes + 1) return Error::invalid_input("require one more material than radii");
  return {};
}

Status validate_layers(std::span<const double> sizes, std::span<const Material> materials) {
  QX_TRY(validate_counts(sizes.size(), materials.size()));
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const bool positive = std::isfinite(sizes[i]) && sizes[i] > 0.0;
    if (!positive || (i + 1 < sizes.size() && !(sizes[i] < sizes[i + 1])))
      return Error::invalid_input("radii and size parameters must be finite, positive and strictly increasing");
  }
  for (const Material& m : materials) {
    if (!finite(m.epsilon) || !finite(m.mu) || !finite(m.kappa) || !nonzero(m.epsilon) || !nonzero(m.mu))
      return Error::invalid_input("require finite materials with nonzero epsilon and mu");
  }
  return {};
}

LayerGradient LayerGradient::zeros(std::size_t interfaces) {
  return {std::vector<double>(interfaces, 0.0), std::vector<cplx>(interfaces + 1),
          std::vector<cplx>(interfaces + 1), std::vector<cplx>(interfaces + 1)};
}

}  // namespace quorix_core::coeffs::material
