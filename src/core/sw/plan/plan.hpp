// Translation plans: every coupling coefficient between a destination and a
// source list of spherical modes, flattened into one term list, so that the
// whole block of translation coefficients
//   T_k = sum over the terms of pair k of c_t V_(h_t),
//   V_h = z_p(k |r|) P_p^q(cos theta) e^(i q phi),  h = p (p + 1) + q,
// is one pass of harmonic evaluation at any displacement r and wavenumber k.
// Pair k = s D + d couples source mode s with destination mode d (D
// destination modes); a plan is built once and shared read-only.
//
// Harmonic values come from the solid-harmonic recurrences at the unit
// vector u of r, which keep W = |u|^2 as computed so that each polynomial is
// homogeneous of degree p in u; the gradient in r then follows from Euler's
// relation u . grad_u A = p A (see cartesian.hpp).
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/basis/spherical.hpp"
#include "core/numerics/complex.hpp"
#include "core/lattice/cell.hpp"
#include "core/lattice/inputs.hpp"
#include "core/result.hpp"
#include "core/special/bessel/kind.hpp"
#include "core/special/harmonics.hpp"
#include "core/sw/displacement.hpp"

namespace quorix_core::sw::plan {

using cplx = std::complex<double>;
using special::bessel::RadialTriple;

struct PlanTerm {
  cplx coefficient{};
  std::int32_t h = 0;  // p (p + 1) + source order - destination order
};

// A term with its reduced coefficient (coupling::SeriesTerm::reduced), which
// multiplies the normalised harmonic sqrt((p-q)!/(p+q)!) V_h.
struct ReducedTerm {
  cplx reduced{};
  cplx coefficient{};  // as in `terms`; not there when it underflowed (coupling::in_range)
  std::int32_t h = 0;
};

// The value (or tangent) of one pair.
struct PairValue {
  std::uint64_t pair = 0;
  cplx value{};
};

// The value listed for pair k, else t, from a list in pair order; `next`
// only moves forward, so successive calls must ask for increasing k.
inline cplx listed_value(std::span<const PairValue> list, std::size_t& next, std::uint64_t k, cplx t) noexcept {
  while (next < list.size() && list[next].pair < k) ++next;
  return next < list.size() && list[next].pair == k ? list[next].value : t;
}

// V, dV/dx, dV/dy, dV/dz (displacement components), dV/dk.
using HarmonicEntry = std::array<cplx, 5>;

// Strided views of caller-owned complex matrices: entry (i, j) at
// data[i row_stride + j col_stride].
struct ConstMatrixView {
  const cplx* data = nullptr;
  std::uint64_t rows = 0, cols = 0;
  std::int64_t row_stride = 1, col_stride = 0;
  const cplx& operator()(std::uint64_t i, std::uint64_t j) const noexcept {
    return data[static_cast<std::int64_t>(i) * row_stride + static_cast<std::int64_t>(j) * col_stride];
  }
};

struct MatrixView {
  cplx* data = nullptr;
  std::uint64_t rows = 0, cols = 0;
  std::int64_t row_stride = 1, col_stride = 0;
  cplx& operator()(std::uint64_t i, std::uint64_t j) const noexcept {
    return data[static_cast<std::int64_t>(i) * row_stride + static_cast<std::int64_t>(j) * col_stride];
  }
};

// The harmonics (degree, first_order) .. (degree, last_order) of one degree.
struct HarmonicGroup {
  std::int32_t degree = 0;
  std::int32_t first_order = 0;
  std::int32_t last_order = 0;
};

// Cotangents of the displacement (x, y, z) and of the wavenumber.
struct DisplacementGradient {
  Point displacement{};
  cplx k{};
};

class TranslationPlan {
 public:
  std::vector<PlanTerm> terms;
  std::vector<std::uint64_t> offsets;  // D S + 1 entries; pair k owns terms[offsets[k], offsets[k + 1])
  special::harmonics::SolidTable harmonics{0};
  std::int32_t max_degree = 0;  // largest destination plus largest source degree
  // Every term again, with reduced coefficients, for the pairs whose
  // unnormalised terms can leave the double range (a term with an underflowed
  // coefficient or with (p + |q|)! / (p - |q|)! above 2^600); pair k owns
  // reduced_terms[reduced_offsets[k], reduced_offsets[k + 1]). Empty when no
  // pair has such terms.
  std::vector<ReducedTerm> reduced_terms;
  std::vector<std::uint64_t> reduced_offsets;

  // Validates the modes ("invalid spherical mode", destination list first);
  // couplings are computed once per distinct label pair on the worker pool
  // and placed by index, so the plan does not depend on the thread count.
  static Result<TranslationPlan> between(std::span<const Mode> destination, std::span<const Mode> source,
                                         bool helicity);

  std::uint64_t pairs() const noexcept { return offsets.empty() ? 0 : offsets.size() - 1; }
  std::uint64_t harmonic_count() const noexcept { return harmonics.factors().size(); }

  // V_h for h < (max_degree + 1)^2. Singular (outgoing) values at zero
  // displacement are zero; regular ones are (1, 0, ...).
  Result<std::vector<cplx>> values(const Point& displacement, bool singular, cplx k) const;
  // V_h with its derivatives; all zero for a singular request at zero displacement.
  Result<std::vector<HarmonicEntry>> table(const Point& displacement, bool singular, cplx k) const;

  // The normalised harmonics sqrt((p-q)!/(p+q)!) V_h, and their table.
  Result<std::vector<cplx>> normalised_values(const Point& displacement, bool singular, cplx k) const;
  Result<std::vector<HarmonicEntry>> normalised_table(const Point& displacement, bool singular, cplx k) const;
  // T_k of every pair at a displacement: evaluate_table of values, except
  // that a pair with reduced terms whose unnormalised sum lost a term that
  // matters (an underflowed coefficient, harmonic or product, or a
  // non-finite sum) is summed from the reduced terms and normalised harmonics.
  Result<std::vector<cplx>> pair_values(const Point& displacement, bool singular, cplx k) const;
  // The same rule for pair sums `out` = evaluate_table(values) over any list
  // of harmonic values and their normalised values: replaces the pairs that
  // lost a term that matters and returns them marked (empty when none).
  Result<std::vector<char>> replace_lost(std::span<const cplx> values, std::span<const cplx> normalised,
                                         std::vector<cplx>& out) const;
  // The pairs where pair_values differs from evaluate_table(values), values
  // being the harmonic values at the displacement, with their pair_values, in
  // pair order; empty when there are none. Only pairs with reduced terms are
  // summed.
  Result<std::vector<PairValue>> normalised_pair_values(const Point& displacement, bool singular, cplx k,
                                                        std::span<const cplx> values) const;

  // T_k = sum over the terms of pair k of c_t list[h_t], in term order.
  Result<std::vector<cplx>> evaluate_table(std::span<const cplx> list) const;
  cplx pair_value(std::uint64_t k, std::span<const cplx> list) const noexcept;
  // Y += T X (X has one row per source mode, Y per destination mode), or with
  // adjoint Y += T^H X. Y needs at least the columns of X. The pairs listed in
  // `replaced` (in pair order) take their listed values.
  void apply_table(std::span<const cplx> list, ConstMatrixView x, MatrixView y, bool adjoint,
                   std::span<const PairValue> replaced = {}) const;

  // Pair tangents; the pairs of normalised_pairs from reduced terms and
  // normalised harmonic tangents.
  Result<std::vector<cplx>> pushforward(const Point& displacement, bool singular, const Point& displacement_tangent,
                                        cplx k, cplx k_tangent) const;
  // The pairs pushforward takes from the normalised harmonics, with their
  // tangents, in pair order, given the table at the displacement; empty when
  // there are none.
  Result<std::vector<PairValue>> normalised_pair_tangents(const Point& displacement, bool singular,
                                                          std::span<const HarmonicEntry> table,
                                                          const Point& displacement_tangent, cplx k,
                                                          cplx k_tangent) const;
  // The pairs whose values pair_values takes from the normalised harmonics,
  // given both tables; empty when there are none.
  Result<std::vector<char>> normalised_pairs(std::span<const HarmonicEntry> table,
                                             std::span<const HarmonicEntry> normalised) const;
  // Real inputs receive Re(conj(dT/dx) W), k receives conj(dT/dk) W; the
  // pairs of normalised_pairs through reduced terms and normalised harmonics.
  Result<DisplacementGradient> pullback(const Point& displacement, bool singular,
                                        std::span<const cplx> pair_cotangents, cplx k) const;
  // harmonic_cotangents[h_t] += conj(c_t) pair_cotangents[k] over all terms.
  void pullback_table(std::span<const cplx> pair_cotangents, std::span<cplx> harmonic_cotangents) const;

  // Runs of orders within each degree 0..max_degree: whole degrees unless
  // there are more parts than degrees, then runs of ceil(work / parts).
  static std::vector<HarmonicGroup> harmonic_groups(std::uint64_t work, std::int32_t max_degree,
                                                    std::uint64_t parts);
  // The lattice sums D_(p,q) of every harmonic (normalised harmonics, shift
  // -displacement), one list per group in group order; the groups run in
  // parallel, each with its own per-degree cache.
  Result<std::vector<std::vector<cplx>>> evaluate_periodic(std::uint64_t parts, cplx k,
                                                           const lattice::cell::BlochLattice& lattice,
                                                           const Point& displacement, cplx eta) const;
  // Per group, the tangents of D_(p,q) at ks[i] along tangents[i].
  Result<std::vector<std::array<std::vector<cplx>, 2>>> pushforward_periodic(
      std::uint64_t parts, const std::array<cplx, 2>& ks, const lattice::cell::BlochLattice& lattice,
      const Point& displacement, cplx eta, const std::array<lattice::SumTangent, 2>& tangents) const;
};

// z_l(z), z_l'(z), z_l''(z) for l = 0..lmax: j_l (regular) or the outgoing h_l.
Result<std::vector<RadialTriple>> radials(std::int32_t lmax, bool singular, cplx z);
// The radial values z_0 .. z_lmax of `values` at w = k |r| != 0 (a nonzero
// displacement); a non-finite Hankel value is "radial function overflow".
Result<std::vector<cplx>> radial_values(std::int32_t lmax, bool singular, cplx w);

// sqrt((2p + 1) / 4 pi) sqrt((p - q)! / (p + q)!): lattice sums are taken
// over normalised harmonics, plans use unnormalised ones.
double harmonic_norm(std::int32_t p, std::int32_t q);

// Distinct (degree, order) labels in order of first appearance.
std::vector<std::pair<std::int32_t, std::int32_t>> degree_orders(std::span<const Mode> modes);

// Inline: the hot loop of evaluate_table and of the couplings of clusters.
inline cplx TranslationPlan::pair_value(std::uint64_t k, std::span<const cplx> list) const noexcept {
  cplx t{};
  for (std::uint64_t i = offsets[k]; i < offsets[k + 1]; ++i) {
    t += numerics::mul(terms[i].coefficient, list[static_cast<std::size_t>(terms[i].h)]);
  }
  return t;
}

}  // namespace quorix_core::sw::plan
