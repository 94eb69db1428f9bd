// Normalised evaluation of translation plans: where the unnormalised
// harmonics V_h = z_p P_p^q e^(i q phi) or their coefficients leave the double
// range ((p + |q|)! / (p - |q|)! passes 1e308 from degree 171 on), the pair is
// summed as reduced coefficient times normalised harmonic
// sqrt((p-q)!/(p+q)!) V_h, both of moderate size.
#include <algorithm>
#include <cmath>
#include <optional>

#include "core/numerics/complex.hpp"
#include "core/numerics/reserve.hpp"
#include "core/special/factorial.hpp"
#include "core/sw/cartesian.hpp"
#include "core/sw/coupling.hpp"
#include "core/special/normalised_harmonics.hpp"
#include "core/sw/plan/plan.hpp"
#include "core/sw/polar/translation.hpp"
#include "core/sw/range_checks.hpp"

namespace quorix_core::sw::plan {
namespace {

using numerics::memory::allocate;
namespace normalised = special::harmonics::normalised;
using numerics::mul;
using special::harmonics::Carry;
using special::harmonics::SolidHarmonic;

// Whether the unnormalised sum lost term i: a coefficient left out of it
// (coupling::in_range), a coefficient or negative-order factor below the
// normal range, a harmonic (values[h]) that is not finite or underflowed while its
// normalised value is not zero, or a product that underflowed.
bool lost_term(const TranslationPlan& plan, const ReducedTerm& t, std::span<const cplx> values,
               std::span<const cplx> normalised) noexcept {
  if (!coupling::in_range(t.coefficient) || range::below_normal(t.coefficient)) return true;
  const auto h = static_cast<std::size_t>(t.h);
  const auto p = static_cast<std::size_t>(std::sqrt(static_cast<double>(h)));
  // negative orders carry the factor (p - |q|)! / (p + |q|)!
  if (h < p * (p + 1) && range::below_normal(plan.harmonics.factors()[h])) return true;
  const cplx v = values[h];
  if (!numerics::is_finite(v)) return true;
  if (range::below_normal(v) && !range::below_normal(normalised[h])) return true;
  return range::underflowed(t.coefficient, v, mul(t.coefficient, v));
}

// The sum of reduced coefficients times normalised harmonics that replaces
// `sum`, the unnormalised sum over `values` of pair k, where a lost term
// differs from its normalised value by more than the rounding error of the
// sum (range::negligible); nothing where the pair keeps `sum`. A replacement
// that is not finite fails with "non-finite translation or derivative".
Result<std::optional<cplx>> replacement(const TranslationPlan& plan, std::uint64_t k, std::span<const cplx> values,
                                        std::span<const cplx> normalised, cplx sum) {
  const std::uint64_t first = plan.reduced_offsets[k], last = plan.reduced_offsets[k + 1];
  if (first == last) return std::optional<cplx>{};
  bool replace = !numerics::is_finite(sum);
  for (std::uint64_t i = first; i < last && !replace; ++i) {
    const ReducedTerm& t = plan.reduced_terms[i];
    if (lost_term(plan, t, values, normalised)) {
      const auto h = static_cast<std::size_t>(t.h);
      const cplx added = coupling::in_range(t.coefficient) ? mul(t.coefficient, values[h]) : cplx{};
      replace = !range::negligible(mul(t.reduced, normalised[h]) - added, sum);
    }
  }
  if (!replace) return std::optional<cplx>{};
  cplx normalised_sum{};
  for (std::uint64_t i = first; i < last; ++i) {
    normalised_sum +=
        mul(plan.reduced_terms[i].reduced, normalised[static_cast<std::size_t>(plan.reduced_terms[i].h)]);
  }
  // an unnormalised sum that lost a term is no value where the normalised one overflows
  if (!numerics::is_finite(normalised_sum)) return Error::non_finite(polar::kNonFiniteTranslation);
  return std::optional<cplx>{normalised_sum};
}

// Replaces the pair values `out` (unnormalised sums over `values`) by their
// replacements. Returns whether anything was replaced, and marks the
// replaced pairs in `replaced` when it is given.
Result<bool> correct(const TranslationPlan& plan, std::span<const cplx> values, std::span<const cplx> normalised,
                     std::vector<cplx>& out, std::vector<char>* replaced = nullptr) {
  bool any = false;
  for (std::uint64_t k = 0; k + 1 < plan.reduced_offsets.size(); ++k) {
    QX_TRY_ASSIGN(const auto r, replacement(plan, k, values, normalised, out[k]));
    if (!r) continue;
    out[k] = *r;
    any = true;
    if (replaced) (*replaced)[k] = 1;
  }
  return any;
}

std::vector<cplx> entry_column(std::span<const HarmonicEntry> table, int column) {
  std::vector<cplx> out(table.size());
  for (std::size_t h = 0; h < table.size(); ++h) out[h] = table[h][static_cast<std::size_t>(column)];
  return out;
}

cplx scaled(cplx k, double n) noexcept { return {k.real() * n, k.imag() * n}; }

}  // namespace

Result<std::vector<cplx>> TranslationPlan::normalised_values(const Point& displacement, bool singular,
                                                             cplx k) const {
  const std::optional<Displacement> d = sw::displacement(displacement);
  if (!d) return values(displacement, singular, k);  // only V_0 = N_0^0 = z_0 can be nonzero
  QX_TRY_ASSIGN(auto out, allocate<cplx>(harmonic_count()));
  QX_TRY_ASSIGN(const auto z, radial_values(max_degree, singular, scaled(k, d->length)));
  normalised::visit_solid<Carry::Values>(
      max_degree, d->unit, [&](std::size_t h, std::int32_t p, const SolidHarmonic& a) {
        out[h] = mul(z[static_cast<std::size_t>(p)], a.value);
      });
  return out;
}

Result<std::vector<HarmonicEntry>> TranslationPlan::normalised_table(const Point& displacement, bool singular,
                                                                     cplx k) const {
  const std::optional<Displacement> d = sw::displacement(displacement);
  if (!d) {
    // degrees 0 and 1 only survive at the origin
    QX_TRY_ASSIGN(auto out, table(displacement, singular, k));
    for (std::int32_t p = 0; p <= std::min(max_degree, 1); ++p) {
      for (std::int32_t q = -p; q <= p; ++q) {
        for (cplx& c : out[static_cast<std::size_t>(p * (p + 1) + q)]) c *= special::factorial_ratio_sqrt(p, q);
      }
    }
    return out;
  }
  QX_TRY_ASSIGN(auto out, allocate<HarmonicEntry>(harmonic_count()));
  QX_TRY_ASSIGN(const auto radial, radials(max_degree, singular, scaled(k, d->length)));
  normalised::visit_solid<Carry::Gradient>(
      max_degree, d->unit, [&](std::size_t h, std::int32_t p, const SolidHarmonic& a) {
        out[h] = cartesian::entry(p, a, radial[static_cast<std::size_t>(p)], *d, k);
      });
  return out;
}

Result<std::vector<cplx>> TranslationPlan::pair_values(const Point& displacement, bool singular, cplx k) const {
  QX_TRY_ASSIGN(const auto v, values(displacement, singular, k));
  QX_TRY_ASSIGN(auto out, evaluate_table(v));
  if (reduced_offsets.empty() || !sw::displacement(displacement)) return out;
  QX_TRY_ASSIGN(const auto n, normalised_values(displacement, singular, k));
  QX_TRY(correct(*this, v, n, out));
  return out;
}

Result<std::vector<char>> TranslationPlan::replace_lost(std::span<const cplx> values,
                                                        std::span<const cplx> normalised,
                                                        std::vector<cplx>& out) const {
  if (reduced_offsets.empty()) return std::vector<char>{};
  std::vector<char> replaced(pairs(), 0);
  QX_TRY_ASSIGN(const bool any, correct(*this, values, normalised, out, &replaced));
  if (!any) replaced.clear();
  return replaced;
}

Result<std::vector<PairValue>> TranslationPlan::normalised_pair_values(const Point& displacement, bool singular,
                                                                       cplx k, std::span<const cplx> values) const {
  std::vector<PairValue> out;
  if (reduced_offsets.empty() || !sw::displacement(displacement)) return out;
  QX_TRY_ASSIGN(const auto n, normalised_values(displacement, singular, k));
  // only the pairs with reduced terms are summed, and nothing is kept per pair
  for (std::uint64_t p = 0; p + 1 < reduced_offsets.size(); ++p) {
    if (reduced_offsets[p] == reduced_offsets[p + 1]) continue;
    QX_TRY_ASSIGN(const auto r, replacement(*this, p, values, n, pair_value(p, values)));
    if (r) out.push_back({p, *r});
  }
  return out;
}

Result<std::vector<char>> TranslationPlan::normalised_pairs(std::span<const HarmonicEntry> table,
                                                            std::span<const HarmonicEntry> normalised) const {
  const std::vector<cplx> v = entry_column(table, 0), n = entry_column(normalised, 0);
  QX_TRY_ASSIGN(auto out, evaluate_table(v));
  std::vector<char> replaced(pairs(), 0);
  QX_TRY_ASSIGN(const bool any, correct(*this, v, n, out, &replaced));
  if (!any) replaced.clear();
  return replaced;
}

}  // namespace quorix_core::sw::plan
