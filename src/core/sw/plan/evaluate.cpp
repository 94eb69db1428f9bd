// Evaluation of translation plans: harmonic values and tables at a
// displacement, pair values, matrix application, tangents and cotangents.
#include <algorithm>
#include <cmath>

#include "core/numerics/complex.hpp"
#include "core/numerics/reserve.hpp"
#include "core/special/bessel/radial.hpp"
#include "core/sw/cartesian.hpp"
#include "core/sw/plan/plan.hpp"
#include "core/sw/plan/radial_checks.hpp"
#include "core/sw/polar/translation.hpp"

namespace quorix_core::sw::plan {
namespace {

using numerics::memory::allocate;
using numerics::mul;
using special::harmonics::Carry;
using special::harmonics::SolidHarmonic;

// Multiplies each component of k by the real factor n; it forms the radial argument w = k |r|,
// e.g. k = (2, 1) and |r| = 0.5 give w = (1, 0.5).
cplx scaled(cplx k, double n) noexcept { return {k.real() * n, k.imag() * n}; }

// dV_h along the displacement tangent and the wavenumber tangent.
Result<std::vector<cplx>> harmonic_tangents(std::span<const HarmonicEntry> t, const Point& displacement_tangent,
                                            cplx k_tangent) {
  // One tangent per table row; an allocation failure is returned as the error.
  QX_TRY_ASSIGN(auto dv, allocate<cplx>(t.size()));
  for (std::size_t h = 0; h < t.size(); ++h) {
    // Chain rule over the entry layout [V, dV/dx, dV/dy, dV/dz, dV/dk]: column 4 takes the complex
    // wavenumber tangent through mul, and columns 1 to 3 are weighted by the real displacement
    // tangent components x, y, z.
    dv[h] = mul(t[h][4], k_tangent) + t[h][3] * displacement_tangent[2] + t[h][2] * displacement_tangent[1] +
            t[h][1] * displacement_tangent[0];
  }
  return dv;
}

// Y += T X (or T^H X) with value(k, t) the value used for pair k whose sum over
// its terms is t.
template <class Value>
void apply_pairs(const TranslationPlan& plan, std::span<const cplx> list, ConstMatrixView x, MatrixView y,
                 bool adjoint, Value&& value) {
  // T^H maps a destination-sized X to a source-sized Y, so in the adjoint case the source count
  // comes from Y and the destination count from X.
  const std::uint64_t sources = adjoint ? y.rows : x.rows;
  const std::uint64_t destinations = adjoint ? x.rows : y.rows;
  // With no columns or an empty side there is nothing to add, and Y is left untouched.
  if (x.cols == 0 || sources == 0 || destinations == 0) return;
  for (std::uint64_t s = 0; s < sources; ++s) {
    for (std::uint64_t d = 0; d < destinations; ++d) {
      // Pair index k = s D + d with D destinations, e.g. D = 3, s = 1, d = 2 gives k = 5. Because
      // s is the outer loop, k increases by one per step, which is the order listed_value needs.
      const std::uint64_t k = s * destinations + d;
      // The callback can replace the plain term sum of pair k before it is used.
      const cplx t = value(k, plan.pair_value(k, list));
      if (adjoint) {
        // (T^H)(s, d) = conj(T(d, s)), so the adjoint uses the conjugate of the same pair value.
        const cplx tc = std::conj(t);
        for (std::uint64_t j = 0; j < x.cols; ++j) y(s, j) += mul(tc, x(d, j));
      } else {
        for (std::uint64_t j = 0; j < x.cols; ++j) y(d, j) += mul(t, x(s, j));
      }
    }
  }
}

}  // namespace

// sum over the terms of pair k of c_t list[h_t], from zero in term order.
Result<std::vector<cplx>> radial_values(std::int32_t lmax, bool singular, cplx w) {
  // For the outgoing case, the argument check runs before any Hankel evaluation, and its error is
  // returned unchanged.
  if (singular) {
    QX_TRY(check_radial_argument(lmax, true, w));
    QX_TRY_ASSIGN(auto h, special::bessel::spherical_hankels(0, static_cast<std::uint32_t>(lmax), w));
    // A single infinite or NaN Hankel value fails the whole call, so no harmonic is ever built
    // from an overflowed radial factor.
    for (const cplx& v : h) {
      if (!numerics::is_finite(v)) return Error::special_function("radial function overflow");
    }
    return h;
  }
  // For the regular case, only the value of each radial triple is kept; the derivatives are
  // dropped.
  QX_TRY_ASSIGN(const auto r, radials(lmax, false, w));
  QX_TRY_ASSIGN(auto out, allocate<cplx>(r.size()));
  for (std::size_t l = 0; l < r.size(); ++l) out[l] = r[l].value;
  return out;
}

Result<std::vector<cplx>> TranslationPlan::values(const Point& displacement, bool singular, cplx k) const {
  QX_TRY_ASSIGN(auto out, allocate<cplx>(harmonic_count()));
  // An empty optional is the zero-displacement case. There only degree 0 can be nonzero: the
  // regular case writes j_0(0) into out[0], and the singular case writes nothing.
  const std::optional<Displacement> d = sw::displacement(displacement);
  if (!d) {
    if (!singular) {
      QX_TRY_ASSIGN(const auto j0, special::bessel::spherical_radial(0, false, 0.0));
      out[0] = j0.value;
    }
    return out;
  }
  // Radial factors are indexed by degree p, from 0 to max_degree, and taken at w = k |r|.
  QX_TRY_ASSIGN(const auto z, radial_values(max_degree, singular, scaled(k, d->length)));
  // The plan's solid table is visited at the unit vector. Each callback gives harmonic index h and
  // degree p, so V_h = z_p times the angular value.
  harmonics.visit<Carry::Values>(d->unit, [&](std::size_t h, std::int32_t p, const SolidHarmonic& a) {
    out[h] = mul(z[static_cast<std::size_t>(p)], a.value);
  });
  return out;
}

Result<std::vector<HarmonicEntry>> TranslationPlan::table(const Point& displacement, bool singular, cplx k) const {
  QX_TRY_ASSIGN(auto out, allocate<HarmonicEntry>(harmonic_count()));
  const std::optional<Displacement> d = sw::displacement(displacement);
  // For a singular request at the origin, the table is returned as allocated, without evaluating
  // Hankel functions at zero.
  if (singular && !d) return out;
  // For the regular case at the origin, the radial argument is k times 0.
  QX_TRY_ASSIGN(const auto radial, radials(max_degree, singular, scaled(k, d ? d->length : 0.0)));
  if (!d) {
    for (std::int32_t p = 0; p <= max_degree; ++p) {
      for (std::int32_t q = -p; q <= p; ++q) {
        // Index h = p (p + 1) + q, e.g. p = 2 and q = -1 give h = 5. With no direction, each entry
        // comes from cartesian::harmonic.
        out[static_cast<std::size_t>(p * (p + 1) + q)] =
            cartesian::harmonic(p, q, std::nullopt, radial[static_cast<std::size_t>(p)], k);
      }
    }
    return out;
  }
  // The Gradient carry supplies what cartesian::entry needs for the derivative columns.
  harmonics.visit<Carry::Gradient>(d->unit, [&](std::size_t h, std::int32_t p, const SolidHarmonic& a) {
    out[h] = cartesian::entry(p, a, radial[static_cast<std::size_t>(p)], *d, k);
  });
  return out;
}

Result<std::vector<cplx>> TranslationPlan::evaluate_table(std::span<const cplx> list) const {
  QX_TRY_ASSIGN(auto out, allocate<cplx>(pairs()));
  // Plain term sums only; the normalised correction of lost terms is applied by pair_values, not
  // here.
  for (std::uint64_t k = 0; k < out.size(); ++k) out[k] = pair_value(k, list);
  return out;
}

void TranslationPlan::apply_table(std::span<const cplx> list, ConstMatrixView x, MatrixView y, bool adjoint,
                                  std::span<const PairValue> replaced) const {
  // With no replaced pairs, every pair uses its plain term sum.
  if (replaced.empty()) {
    apply_pairs(*this, list, x, y, adjoint, [](std::uint64_t, cplx t) { return t; });
    return;
  }
  // The cursor is shared across the callback calls. It works only because apply_pairs asks for k
  // in increasing order and `replaced` is sorted by pair.
  std::size_t next = 0;  // pairs are visited in increasing order
  apply_pairs(*this, list, x, y, adjoint,
              [&](std::uint64_t k, cplx t) { return listed_value(replaced, next, k, t); });
}

Result<std::vector<cplx>> TranslationPlan::pushforward(const Point& displacement, bool singular,
                                                       const Point& displacement_tangent, cplx k,
                                                       cplx k_tangent) const {
  // Steps: take the table at the displacement, form each harmonic's tangent, sum the tangents per
  // pair with the plain coefficients, then overwrite the pairs that the normalised path takes
  // over.
  QX_TRY_ASSIGN(const auto t, table(displacement, singular, k));
  QX_TRY_ASSIGN(const auto dv, harmonic_tangents(t, displacement_tangent, k_tangent));
  QX_TRY_ASSIGN(auto out, evaluate_table(dv));
  QX_TRY_ASSIGN(const auto replaced,
                normalised_pair_tangents(displacement, singular, t, displacement_tangent, k, k_tangent));
  // Each overwritten pair takes the tangent of its reduced terms in place of the plain sum.
  for (const PairValue& r : replaced) out[r.pair] = r.value;
  return out;
}

Result<std::vector<PairValue>> TranslationPlan::normalised_pair_tangents(const Point& displacement, bool singular,
                                                                         std::span<const HarmonicEntry> table,
                                                                         const Point& displacement_tangent, cplx k,
                                                                         cplx k_tangent) const {
  std::vector<PairValue> out;
  // Without reduced terms, or at zero displacement, no pair is taken from the normalised
  // harmonics.
  if (reduced_offsets.empty() || !sw::displacement(displacement)) return out;
  QX_TRY_ASSIGN(const auto n, normalised_table(displacement, singular, k));
  // Pairs are chosen from the value columns (column 0) of both tables. The result is empty when
  // none are chosen.
  QX_TRY_ASSIGN(const auto replaced, normalised_pairs(table, n));
  if (replaced.empty()) return out;
  QX_TRY_ASSIGN(const auto dn, harmonic_tangents(n, displacement_tangent, k_tangent));
  // Room for exactly one entry per pair flagged 1.
  QX_TRY(numerics::memory::reserve(out, static_cast<std::uint64_t>(std::count(replaced.begin(), replaced.end(), 1))));
  for (std::uint64_t p = 0; p < replaced.size(); ++p) {
    if (!replaced[p]) continue;
    cplx sum{};
    // The replaced pair's tangent is the sum of its reduced coefficients times the tangents of the
    // normalised harmonics.
    for (std::uint64_t i = reduced_offsets[p]; i < reduced_offsets[p + 1]; ++i) {
      sum += mul(reduced_terms[i].reduced, dn[static_cast<std::size_t>(reduced_terms[i].h)]);
    }
    // A non-finite tangent fails with the non-finite translation error instead of being returned.
    if (!numerics::is_finite(sum)) return Error::non_finite(polar::kNonFiniteTranslation);
    out.push_back({p, sum});
  }
  return out;
}

void TranslationPlan::pullback_table(std::span<const cplx> pair_cotangents,
                                     std::span<cplx> harmonic_cotangents) const {
  // Only the first min(supplied, pairs()) cotangents are used. The loop adds into
  // harmonic_cotangents, so the caller supplies it zeroed and sized for every h.
  const std::uint64_t n = std::min<std::uint64_t>(pair_cotangents.size(), pairs());
  for (std::uint64_t k = 0; k < n; ++k) {
    for (std::uint64_t i = offsets[k]; i < offsets[k + 1]; ++i) {
      // Adjoint of T_k = sum c_t V_h: V_h receives conj(c_t) times the cotangent of pair k.
      harmonic_cotangents[static_cast<std::size_t>(terms[i].h)] +=
          mul(std::conj(terms[i].coefficient), pair_cotangents[k]);
    }
  }
}

Result<DisplacementGradient> TranslationPlan::pullback(const Point& displacement, bool singular,
                                                       std::span<const cplx> pair_cotangents, cplx k) const {
  QX_TRY_ASSIGN(const auto t, table(displacement, singular, k));
  std::vector<HarmonicEntry> normalised;
  std::vector<char> replaced;
  // The conditions match normalised_pair_tangents, so forward and backward replace the same pairs.
  if (!reduced_offsets.empty() && sw::displacement(displacement)) {
    QX_TRY_ASSIGN(normalised, normalised_table(displacement, singular, k));
    QX_TRY_ASSIGN(replaced, normalised_pairs(t, normalised));
  }
  QX_TRY_ASSIGN(auto cot, allocate<cplx>(t.size()));
  std::vector<cplx> normalised_cot;
  if (replaced.empty()) {
    pullback_table(pair_cotangents, cot);
  } else {
    QX_TRY_ASSIGN(normalised_cot, allocate<cplx>(t.size()));
    const std::uint64_t n = std::min<std::uint64_t>(pair_cotangents.size(), pairs());
    for (std::uint64_t p = 0; p < n; ++p) {
      // A replaced pair sends its cotangent to the normalised harmonics through its reduced
      // coefficients. Its plain terms are skipped, so it adds nothing to cot.
      if (replaced[p]) {
        for (std::uint64_t i = reduced_offsets[p]; i < reduced_offsets[p + 1]; ++i) {
          normalised_cot[static_cast<std::size_t>(reduced_terms[i].h)] +=
              mul(std::conj(reduced_terms[i].reduced), pair_cotangents[p]);
        }
        continue;
      }
      for (std::uint64_t i = offsets[p]; i < offsets[p + 1]; ++i) {
        cot[static_cast<std::size_t>(terms[i].h)] += mul(std::conj(terms[i].coefficient), pair_cotangents[p]);
      }
    }
  }
  DisplacementGradient g;
  for (std::size_t h = 0; h < t.size(); ++h) {
    // harmonics left only to replaced pairs may have overflowed: no 0 x inf
    if (!replaced.empty() && numerics::is_zero(cot[h])) continue;
    // The displacement is real, so each component keeps only Re(conj(dV/dx_j) W). The wavenumber
    // is complex and keeps the full product.
    for (int j = 0; j < 3; ++j) g.displacement[j] += mul(std::conj(t[h][1 + j]), cot[h]).real();
    g.k += mul(std::conj(t[h][4]), cot[h]);
  }
  // normalised_cot stays empty when nothing was replaced, so this loop runs only alongside a
  // filled normalised table of t.size() entries.
  for (std::size_t h = 0; h < normalised_cot.size(); ++h) {
    for (int j = 0; j < 3; ++j) g.displacement[j] += mul(std::conj(normalised[h][1 + j]), normalised_cot[h]).real();
    g.k += mul(std::conj(normalised[h][4]), normalised_cot[h]);
  }
  return g;
}

}  // namespace quorix_core::sw::plan
