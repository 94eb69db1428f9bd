/*
 * Computes one translation coefficient and its derivatives in x, y, z and k by summing, over the
 * pair's coupling terms, coefficient times the radial-times-harmonic entry. A first pass uses the
 * unnormalised coefficients and solid harmonics and flags terms whose coefficient underflowed or
 * whose value left the normal range. Only when a term is flagged or the sum is not finite, and the
 * displacement is nonzero, does a second pass form reduced coefficients times normalised
 * harmonics. That sum replaces the first only if some flagged term's two forms differ by more than
 * a negligible amount.
 */
#include "core/sw/cartesian.hpp"

#include "core/numerics/complex.hpp"
#include "core/special/bessel/radial.hpp"
#include "core/special/factorial.hpp"
#include "core/sw/coupling.hpp"
#include "core/special/normalised_harmonics.hpp"
#include "core/sw/polar/translation.hpp"
#include "core/sw/range_checks.hpp"

namespace quorix_core::sw::cartesian {
namespace {

using numerics::mul;
namespace normalised = special::harmonics::normalised;

// (p - |q|)! / (p + |q|)! below the normal range (ln of the smallest normal
// double: -708.396...): R_p^q of a negative order has lost precision.
bool subnormal_order_factor(std::int32_t p, std::int32_t q) noexcept {
  // For q < 0, p - q = p + |q|, so the log difference exceeds the threshold when the ratio drops
  // below the smallest normal double; e.g. p = 200, q = -200 gives ln(400!) - ln(0!), about 2000.
  return q < 0 && special::log_factorial(p - q) - special::log_factorial(p + q) > 708.39641853226408;
}

}  // namespace

HarmonicEntry entry(std::int32_t p, const special::harmonics::SolidHarmonic& a, const RadialTriple& radial,
                    const Displacement& point, cplx k) noexcept {
  const cplx z = radial.value;
  const cplx kz1 = mul(k, radial.first);
  const double n = point.length;
  HarmonicEntry out;
  out[0] = mul(z, a.value);
  for (int j = 0; j < 3; ++j) {
    const double u = point.unit[j];
    // By Euler's relation, subtracting p u_j A removes the radial part of the gradient, leaving
    // the tangential term of dV/dr_j.
    const cplx tangential = a.gradient[j] - (p * u) * a.value;
    // Dividing by n is possible because a Displacement always has a nonzero length.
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
  // Degrees above 1 contribute nothing at the origin, neither value nor derivatives.
  if (l != 1) return {};
  const cplx kz1 = mul(k, radial.first);
  switch (m) {
    case -1: return {0.0, 0.5 * kz1, mul(cplx{0.0, -0.5}, kz1), 0.0, 0.0};
    case 0: return {0.0, 0.0, 0.0, kz1, 0.0};
    case 1: return {0.0, -kz1, mul(cplx{0.0, -1.0}, kz1), 0.0, 0.0};
    // Orders outside -1..1 give an all-zero entry.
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
  // Singular waves at zero displacement yield an all-zero entry, and no radial function is
  // evaluated.
  if (!point && singular) return sum;
  const std::vector<coupling::TranslationTerm> terms = coupling::terms(destination, source, helicity);
  const double n = point ? point->length : 0.0;
  // w = k n is formed componentwise; it is 0 at the origin.
  const cplx w{k.real() * n, k.imag() * n};
  // Terms whose coefficient underflowed stay out of the unnormalised sum;
  // the radial entries are kept for the normalised one.
  std::vector<RadialTriple> radials(terms.size());
  // Each term's unnormalised contribution is kept, to compare against its normalised form later.
  std::vector<HarmonicEntry> added(terms.size(), HarmonicEntry{});
  bool lost = false;
  std::vector<char> out_of_range(terms.size(), 0);
  for (std::size_t j = 0; j < terms.size(); ++j) {
    const coupling::TranslationTerm& t = terms[j];
    // A negative degree aborts the whole call, even if earlier terms were already summed.
    if (t.p < 0) return Error::invalid_input("negative radial order");
    // An underflowed coefficient is skipped without evaluating its radial triple; the second pass
    // computes that triple.
    if (!coupling::in_range(t.coefficient)) {
      out_of_range[j] = 1;
      lost = true;
      continue;
    }
    QX_TRY_ASSIGN(const RadialTriple radial,
                  special::bessel::spherical_radial(static_cast<std::uint32_t>(t.p), singular, w));
    radials[j] = radial;
    const HarmonicEntry v = harmonic(t.p, t.q, point, radial, k);
    for (int i = 0; i < 5; ++i) added[j][i] = mul(t.coefficient, v[i]);
    for (int i = 0; i < 5; ++i) sum[i] += added[j][i];
    // Flags a term whose contribution may be inaccurate: subnormal coefficient or value, subnormal
    // order factor, a non-finite value, or a product that underflowed.
    out_of_range[j] = range::below_normal(t.coefficient) || subnormal_order_factor(t.p, t.q) ||
                      !numerics::is_finite(v[0]) ||
                      range::below_normal(v[0]) || range::underflowed(t.coefficient, v[0], added[j][0]);
    lost = lost || out_of_range[j];
  }
  bool finite = true;
  for (const cplx& c : sum) finite = finite && numerics::is_finite(c);
  // At the origin the first sum is returned even when lost, since the normalised pass needs a unit
  // vector.
  if (!point || (finite && !lost)) return sum;
  // Reduced coefficients times normalised harmonics (see coupling.hpp),
  // taken where a lost term changes the unnormalised sum.
  std::vector<HarmonicEntry> normalised(terms.size());
  for (std::size_t j = 0; j < terms.size(); ++j) {
    if (!coupling::in_range(terms[j].coefficient)) {
      // Fills the radial triples the first pass skipped.
      QX_TRY_ASSIGN(radials[j],
                    special::bessel::spherical_radial(static_cast<std::uint32_t>(terms[j].p), singular, w));
    }
    const HarmonicEntry v = entry(terms[j].p, normalised::solid(terms[j].p, terms[j].q, point->unit), radials[j],
                                  *point, k);
    for (int i = 0; i < 5; ++i) normalised[j][i] = mul(terms[j].reduced, v[i]);
  }
  bool keep = finite;
  // keep stays true only while every flagged term's normalised and unnormalised contributions
  // differ negligibly relative to the sum, component by component.
  for (std::size_t j = 0; j < terms.size() && keep; ++j) {
    if (!out_of_range[j]) continue;
    for (int i = 0; i < 5 && keep; ++i) keep = range::negligible(normalised[j][i] - added[j][i], sum[i]);
  }
  if (keep) return sum;
  HarmonicEntry corrected{};
  bool corrected_finite = true;
  // The corrected sum adds every term's normalised contribution, not just the flagged ones.
  for (const HarmonicEntry& v : normalised) {
    for (int i = 0; i < 5; ++i) corrected[i] += v[i];
  }
  for (const cplx& c : corrected) corrected_finite = corrected_finite && numerics::is_finite(c);
  if (!corrected_finite) return Error::non_finite(polar::kNonFiniteTranslation);
  return corrected;
}

}  // namespace quorix_core::sw::cartesian
