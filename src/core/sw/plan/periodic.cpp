// Translation plans over a Bloch lattice: every outgoing harmonic becomes a
// lattice sum of spherical waves, evaluated group by group so that the
// orders of one degree share the engine's per-degree cache.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "core/lattice/ewald.hpp"
#include "core/lattice/gradient.hpp"
#include "core/numerics/parallel/parallel.hpp"
#include "core/special/factorial.hpp"
#include "core/sw/plan/plan.hpp"

namespace quorix_core::sw::plan {
namespace {

// The lattice sums are taken at the shift -displacement.
lattice::Vector3 negated(const Point& r) noexcept { return {-r[0], -r[1], -r[2]}; }

// Exact comparison of both components, with no tolerance.
bool same(cplx a, cplx b) noexcept { return a.real() == b.real() && a.imag() == b.imag(); }

// The label of the spherical wave of degree p and order q.
lattice::Mode spherical(std::int32_t p, std::int32_t q) noexcept {
  return lattice::Mode{lattice::WaveKind::Spherical, p, q};
}

// The orders first_order through last_order inclusive; the list is empty when first_order exceeds
// last_order.
std::vector<std::int32_t> orders(const HarmonicGroup& g) {
  std::vector<std::int32_t> o;
  for (std::int32_t q = g.first_order; q <= g.last_order; ++q) o.push_back(q);
  return o;
}

}  // namespace

// The degree part alone is sqrt((2p + 1) / 4 pi), e.g. about 0.2821 for p = 0.
double harmonic_norm(std::int32_t p, std::int32_t q) {
  return special::factorial_ratio_sqrt(p, q) * std::sqrt((2.0 * p + 1.0) / (4.0 * std::numbers::pi));
}

std::vector<HarmonicGroup> TranslationPlan::harmonic_groups(std::uint64_t work, std::int32_t max_degree,
                                                            std::uint64_t parts) {
  const std::uint64_t degrees = static_cast<std::uint64_t>(max_degree) + 1;
  std::uint64_t c = work;
  // Run length c: work when parts do not exceed degrees, else ceil(work / parts). For example,
  // max_degree 2, work 9 and parts 4 give c = 3, so the groups are [0,0], [-1,1], [-2,0] and
  // [1,2]. With parts 2, c = 9 and each degree is one group.
  if (degrees < parts) c = (work + parts - 1) / parts;
  // A step of zero would never advance q1 and the loop would not end, so the step is at least 1.
  c = std::max<std::uint64_t>(c, 1);
  // The cap keeps q1 + step - 1 within 64-bit range, and the 64-bit q1 avoids 32-bit overflow when
  // the step is added.
  const auto step = static_cast<std::int64_t>(std::min<std::uint64_t>(c, std::uint64_t{1} << 31));
  std::vector<HarmonicGroup> groups;
  for (std::int32_t p = 0; p <= max_degree; ++p) {
    for (std::int64_t q1 = -p; q1 <= p; q1 += step) {
      const std::int64_t q2 = std::min<std::int64_t>(p, q1 + step - 1);
      groups.push_back({p, static_cast<std::int32_t>(q1), static_cast<std::int32_t>(q2)});
    }
  }
  return groups;
}

Result<std::vector<std::vector<cplx>>> TranslationPlan::evaluate_periodic(std::uint64_t parts, cplx k,
                                                                          const lattice::cell::BlochLattice& lattice,
                                                                          const Point& displacement,
                                                                          cplx eta) const {
  // Work counts all harmonics, (max_degree + 1)^2.
  const std::uint64_t work = static_cast<std::uint64_t>(max_degree + 1) * static_cast<std::uint64_t>(max_degree + 1);
  const auto groups = harmonic_groups(work, max_degree, parts);
  const lattice::Vector3 shift = negated(displacement);
  return numerics::parallel::try_map(groups.size(), true, [&](std::uint64_t i) -> Result<std::vector<cplx>> {
    const HarmonicGroup& g = groups[i];
    // A fresh cache per group, so no cache is shared between parallel groups. Successive orders of
    // the one degree reuse it.
    lattice::ewald::SphericalCache<0> cache;
    std::vector<cplx> out;
    for (std::int32_t q = g.first_order; q <= g.last_order; ++q) {
      // The whole lattice sum at order q, taken at the negated displacement; only its value is
      // kept.
      QX_TRY_ASSIGN(const auto s, lattice::evaluate_shared<0>(spherical(g.degree, q), lattice, shift,
                                                             lattice::Part::Whole, 0, k, eta, &cache));
      out.push_back(s.value);
    }
    return out;
  });
}

Result<std::vector<std::array<std::vector<cplx>, 2>>> TranslationPlan::pushforward_periodic(
    std::uint64_t parts, const std::array<cplx, 2>& ks, const lattice::cell::BlochLattice& lattice,
    const Point& displacement, cplx eta, const std::array<lattice::SumTangent, 2>& tangents) const {
  const std::uint64_t work = static_cast<std::uint64_t>(max_degree + 1) * static_cast<std::uint64_t>(max_degree + 1);
  const auto groups = harmonic_groups(work, max_degree, parts);
  const lattice::Vector3 shift = negated(displacement);
  // When both wavenumbers are equal, one set of derivatives serves both tangents, and the second
  // evaluation is skipped.
  const bool equal = same(ks[0], ks[1]);
  using Lists = std::array<std::vector<cplx>, 2>;
  return numerics::parallel::try_map(groups.size(), true, [&](std::uint64_t i) -> Result<Lists> {
    const HarmonicGroup& g = groups[i];
    const auto o = orders(g);
    const auto p = static_cast<std::uint64_t>(g.degree);
    Lists out;
    // Derivatives for every order of the group at ks[0], with first[j] belonging to order o[j].
    QX_TRY_ASSIGN(const auto first, lattice::spherical_degree_derivatives(p, o, lattice, shift, ks[0], eta));
    for (std::size_t j = 0; j < o.size(); ++j) {
      out[0].push_back(lattice::Derivatives::pushforward(first[j], tangents[0]));
      if (equal) out[1].push_back(lattice::Derivatives::pushforward(first[j], tangents[1]));
    }
    if (!equal) {
      // Different wavenumbers need their own derivatives at ks[1], and these fill only the second
      // list.
      QX_TRY_ASSIGN(const auto second, lattice::spherical_degree_derivatives(p, o, lattice, shift, ks[1], eta));
      for (std::size_t j = 0; j < o.size(); ++j) {
        out[1].push_back(lattice::Derivatives::pushforward(second[j], tangents[1]));
      }
    }
    return out;
  });
}

}  // namespace quorix_core::sw::plan
