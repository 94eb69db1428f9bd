#include "core/sw/cartesian.hpp"

#include "core/numerics/complex.hpp"
#include "core/special/bessel/radial.hpp"
#include "core/sw/coupling.hpp"

namespace quorix_core::sw::cartesian {

using numerics::mul;

HarmonicEntry entry(std::int32_t p, const special::harmonics::SolidHarmonic& a, const RadialTriple& radial,
                    const Displacement& point, cplx k) noexcept {
  const cplx z = radial.value;
  const cplx kz1 = mul(k, radial.first);
  const double n = point.length;
  HarmonicEntry out;
  out[0] = mul(z, a.value);
  for (int j = 0; j < 3; ++j) {
    const double u = point.unit[j];
    const cplx tangential = a.gradient[j] - (p * u) * a.value;
    out[1 + j] = mul(tangential, z) / n + mul(u * kz1, a.value);
  }
  out[4] = mul(n * radial.first, a.value);
  return out;
}

HarmonicEntry harmonic(std::int32_t l, std::int32_t m, const std::optional<Displacement>& point,
                       const RadialTriple& radial, cplx k) noexcept {
  if (point) return entry(l, special::harmonics::solid(l, m, point->unit), radial, *point, k);
  // At the origin z_0 A_0 -> j_0(0) and the degree-1 gradients k j_1'(0) grad(r P_1^m e^(i m phi)).
  if (l == 0) return {radial.value, 0.0, 0.0, 0.0, 0.0};
  if (l != 1) return {};
  const cplx kz1 = mul(k, radial.first);
  switch (m) {
    case -1: return {0.0, 0.5 * kz1, mul(cplx{0.0, -0.5}, kz1), 0.0, 0.0};
    case 0: return {0.0, 0.0, 0.0, kz1, 0.0};
    case 1: return {0.0, -kz1, mul(cplx{0.0, -1.0}, kz1), 0.0, 0.0};
    default: return {};
  }
}

Result<HarmonicEntry> cartesian_translation(const Mode& destination, const Mode& source, const Point& displacement,
                                            bool helicity, bool singular, cplx k) {
  if (!is_valid(destination) || !is_valid(source)) return Error::invalid_input("invalid spherical mode");
  if (!numerics::is_finite(k) || !std::isfinite(displacement[0]) || !std::isfinite(displacement[1]) ||
      !std::isfinite(displacement[2])) {
    return Error::invalid_input("wavenumber and displacement must be finite");
  }
  const std::optional<Displacement> point = sw::displacement(displacement);
  HarmonicEntry sum{};
  if (!point && singular) return sum;
  const std::vector<coupling::TranslationTerm> terms = coupling::terms(destination, source, helicity);
  const double n = point ? point->length : 0.0;
  const cplx w{k.real() * n, k.imag() * n};
  for (const coupling::TranslationTerm& t : terms) {
    if (t.p < 0) return Error::invalid_input("negative radial order");
    QX_TRY_ASSIGN(const RadialTriple radial,
                  special::bessel::spherical_radial(static_cast<std::uint32_t>(t.p), singular, w));
    const HarmonicEntry v = harmonic(t.p, t.q, point, radial, k);
    for (int i = 0; i < 5; ++i) sum[i] += mul(t.coefficient, v[i]);
  }
  return sum;
}

}  // namespace quorix_core::sw::cartesian
