// Translation blocks of equal-polarisation pairs from one pass over the
// terms: T(pol 1) = S_A + S_B, T(pol 0) = S_A - S_B.
#include <utility>

#include "core/cluster/iterative.hpp"
#include "core/numerics/complex.hpp"
#include "core/numerics/reserve.hpp"

namespace quorix_core::cluster::iterative {

namespace {

using numerics::mul;

// Sums coefficient times list[h] over the half-open term range. An empty range gives zero.
cplx sum_terms(const sw::plan::PlanTerm* first, const sw::plan::PlanTerm* last, const cplx* list) noexcept {
  cplx s{};
  for (; first != last; ++first) s += mul(first->coefficient, list[first->h]);
  return s;
}

// y += T x (or T^H x) with blocks(a, b, S_A + S_B, S_A - S_B) the values
// (polarisation 1, polarisation 0) used for destination a and source b.
template <class Blocks>
void apply_orders(const HelicityPairs& pairs, std::span<const cplx> list, sw::plan::ConstMatrixView x,
                  sw::plan::MatrixView y, bool adjoint, Blocks&& blocks) {
  // Pairs are visited with b outer and a inner, which is the order k = a + P b in which from_plan
  // stored them.
  const sw::plan::PlanTerm* t = pairs.terms.data();
  const std::uint64_t orders = pairs.orders;
  for (std::uint64_t b = 0; b < orders; ++b) {
    for (std::uint64_t a = 0; a < orders; ++a) {
      const std::uint64_t k = a + orders * b;
      // The A terms enter both polarisations with the same sign.
      const cplx sa = sum_terms(t + pairs.starts[k], t + pairs.splits[k], list.data());
      // The B terms are stored with their polarisation-1 sign, so polarisation 0 uses their
      // negation.
      const cplx sb = sum_terms(t + pairs.splits[k], t + pairs.starts[k + 1], list.data());
      const auto [one, zero] = blocks(a, b, sa + sb, sa - sb);
      // The adjoint transposes the block: destination rows 2b and 2b + 1 are fed by source rows 2a
      // and 2a + 1, using conjugated values.
      if (adjoint) {
        const cplx c1 = std::conj(one), c0 = std::conj(zero);
        for (std::uint64_t j = 0; j < x.cols; ++j) {
          y(2 * b, j) += mul(c1, x(2 * a, j));
          y(2 * b + 1, j) += mul(c0, x(2 * a + 1, j));
        }
      } else {
        for (std::uint64_t j = 0; j < x.cols; ++j) {
          y(2 * a, j) += mul(one, x(2 * b, j));
          y(2 * a + 1, j) += mul(zero, x(2 * b + 1, j));
        }
      }
    }
  }
}

}  // namespace

Result<HelicityPairs> HelicityPairs::from_plan(const sw::plan::TranslationPlan& plan, std::uint64_t modes) {
  HelicityPairs out;
  // There are P (l, m) pairs, each carrying two modes.
  const std::uint64_t p = modes / 2;
  // A plan that cannot hold this layout yields an empty result, not an error, so apply_pair falls
  // back to the plan's table.
  if (modes % 2 != 0 || plan.pairs() != modes * modes) return out;
  // Plan pair (source s, destination d) owns the terms [offsets[s modes + d], offsets[s modes + d
  // + 1]).
  auto run = [&](std::uint64_t s, std::uint64_t d) {
    const std::uint64_t k = s * modes + d;
    return std::pair{plan.offsets[k], plan.offsets[k + 1]};
  };
  // Each matched term pair keeps a single term, hence half the plan's terms are reserved.
  QX_TRY(numerics::memory::reserve(out.terms, plan.terms.size() / 2));
  QX_TRY(numerics::memory::reserve(out.starts, p * p + 1));
  QX_TRY(numerics::memory::reserve(out.splits, p * p));
  std::vector<sw::plan::PlanTerm> odd;
  for (std::uint64_t b = 0; b < p; ++b) {
    for (std::uint64_t a = 0; a < p; ++a) {
      // Slot 0 is polarisation 1, slot 1 polarisation 0; mixed pairs must be empty.
      const auto [f1, l1] = run(2 * b, 2 * a);
      const auto [f0, l0] = run(2 * b + 1, 2 * a + 1);
      const auto [fx, lx] = run(2 * b, 2 * a + 1);
      const auto [fy, ly] = run(2 * b + 1, 2 * a);
      // The two equal-polarisation runs must match term for term, and the mixed runs must be
      // empty.
      if (l1 - f1 != l0 - f0 || fx != lx || fy != ly) return HelicityPairs{};
      out.starts.push_back(out.terms.size());
      odd.clear();
      for (std::uint64_t i = 0; i < l1 - f1; ++i) {
        const sw::plan::PlanTerm& one = plan.terms[f1 + i];
        const sw::plan::PlanTerm& zero = plan.terms[f0 + i];
        if (one.h != zero.h) return HelicityPairs{};
        // The comparison is exact. Coefficients equal in both polarisations go to A and exact
        // negatives go to B; any other relation rejects the whole plan.
        if (zero.coefficient == one.coefficient) {
          out.terms.push_back(one);
        } else if (zero.coefficient == -one.coefficient) {
          odd.push_back(one);
        } else {
          return HelicityPairs{};
        }
      }
      out.splits.push_back(out.terms.size());
      out.terms.insert(out.terms.end(), odd.begin(), odd.end());
    }
  }
  // A closing sentinel, so starts[k + 1] is valid for the last pair.
  out.starts.push_back(out.terms.size());
  out.orders = p;
  return out;
}

void HelicityPairs::apply(std::span<const cplx> list, sw::plan::ConstMatrixView x, sw::plan::MatrixView y,
                          bool adjoint, std::span<const sw::plan::PairValue> replaced) const {
  if (replaced.empty()) {
    apply_orders(*this, list, x, y, adjoint, [](std::uint64_t, std::uint64_t, cplx one, cplx zero) {
      return std::pair{one, zero};
    });
    return;
  }
  // Plan pair s D + d (D = 2 P modes): polarisation 1 at s = 2b, d = 2a,
  // polarisation 0 at s = 2b + 1, d = 2a + 1; each increases with a + P b.
  const std::uint64_t modes = 2 * orders;
  // Each polarisation has one cursor that only moves forward through replaced. This works because
  // the visit order and the plan pair index increase together.
  std::size_t next_one = 0, next_zero = 0;
  apply_orders(*this, list, x, y, adjoint, [&](std::uint64_t a, std::uint64_t b, cplx one, cplx zero) {
    return std::pair{sw::plan::listed_value(replaced, next_one, 2 * b * modes + 2 * a, one),
                     sw::plan::listed_value(replaced, next_zero, (2 * b + 1) * modes + 2 * a + 1, zero)};
  });
}

}  // namespace quorix_core::cluster::iterative
