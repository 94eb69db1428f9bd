/*
 * Builds one translation per distinct mode pair, then evaluates coefficients and their derivatives
 * across broadcast argument lists. make deduplicates the pairs and records, for each input pair,
 * which prepared translation serves it; element(i) joins that translation with the i-th broadcast
 * arguments. pushforward, pullback and polar_translation_array each map over all n elements
 * through element, so make must succeed before any of them runs.
 */
#include "core/sw/polar/array.hpp"

#include <array>
#include <unordered_map>

#include "core/numerics/broadcast/cotangents.hpp"
#include "core/numerics/broadcast/index.hpp"
#include "core/numerics/broadcast/map.hpp"
#include "core/numerics/complex.hpp"

namespace quorix_core::sw::polar {
namespace {

namespace nb = numerics::broadcast;

// All six labels of a pair: (l, m) of each mode in one word, both polarisations in a third.
using PairKey = std::array<std::uint64_t, 3>;
// Each word is XORed in and then multiplied by an odd constant; the last step folds high bits down
// into the low bits.
struct PairKeyHash {
  std::size_t operator()(const PairKey& k) const noexcept {
    std::uint64_t h = 0;
    for (std::uint64_t w : k) h = (h ^ w) * 0x9e3779b97f4a7c15ULL;
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
};

// Cast through uint32_t so that a negative m fills only the low word: l = 2, m = -1 gives
// 0x2FFFFFFFF rather than sign bits covering l.
std::uint64_t degree_order(const Mode& m) noexcept {
  return (std::uint64_t{m.l} << 32) | static_cast<std::uint32_t>(m.m);
}

bool finite_list(const std::vector<cplx>& v) noexcept {
  for (const cplx& x : v)
    if (!numerics::is_finite(x)) return false;
  return true;
}

}  // namespace

Result<PolarTranslationResidual> PolarTranslationResidual::make(const std::vector<ModePair>& pairs,
                                                                PolarArguments arguments, bool helicity,
                                                                bool singular) {
  const auto n = nb::broadcast_length({pairs.size(), arguments[0].size(), arguments[1].size(), arguments[2].size()});
  if (!n) return Error::invalid_input(kTranslationLengths);
  PolarTranslationResidual r;
  r.n = *n;
  // A duplicate pair keeps the first index stored, so pairs A, B, A give distinct = [A, B] and
  // pair_indices = [0, 1, 0].
  std::unordered_map<PairKey, std::uint64_t, PairKeyHash> seen;
  std::vector<const ModePair*> distinct;
  r.pair_indices.reserve(pairs.size());
  for (const ModePair& p : pairs) {
    const PairKey key{degree_order(p.first), degree_order(p.second),
                      (std::uint64_t{p.first.pol} << 8) | p.second.pol};
    const auto [it, inserted] = seen.emplace(key, distinct.size());
    if (inserted) distinct.push_back(&p);
    r.pair_indices.push_back(it->second);
  }
  // distinct points into pairs, which must outlive this map. The first prepare error is returned,
  // and invalid modes fail here.
  QX_TRY_ASSIGN(r.translations, nb::map(distinct.size(), kParallelPairs, 1, [&](std::uint64_t i) {
                  return PolarTranslation::prepare(distinct[i]->first, distinct[i]->second, helicity, singular);
                }));
  // Moved only after preparation succeeds; finiteness is left to the per-element value,
  // pushforward and pullback.
  r.arguments = std::move(arguments);
  return r;
}

PolarElement PolarTranslationResidual::element(std::uint64_t index) const {
  // Each list is indexed through nb::at with the lengths that broadcast_length accepted in make.
  const std::span<const std::uint64_t> indices(pair_indices);
  return {&translations[nb::at(indices, index)],
          {nb::at(std::span<const cplx>(arguments[0]), index), nb::at(std::span<const cplx>(arguments[1]), index),
           nb::at(std::span<const cplx>(arguments[2]), index)}};
}

Result<std::vector<cplx>> PolarTranslationResidual::pushforward(const PolarArguments& tangents) const {
  for (const auto& t : tangents) {
    // Every tangent list is checked before any element is evaluated, so a bad list costs no
    // translation work.
    if (!nb::broadcasts(t.size(), n) || !finite_list(t))
      return Error::invalid_input("translation tangents must be finite and match output");
  }
  return nb::map(n, kParallelElements, 1, [&](std::uint64_t i) {
    const PolarElement e = element(i);
    const PolarArgument dt{nb::at(std::span<const cplx>(tangents[0]), i), nb::at(std::span<const cplx>(tangents[1]), i),
                           nb::at(std::span<const cplx>(tangents[2]), i)};
    return e.translation->pushforward(e.arguments, dt);
  });
}

Result<PolarArguments> PolarTranslationResidual::pullback(const std::vector<cplx>& cotangents) const {
  // Unlike tangents, the cotangent list must have exactly n entries; it is never broadcast.
  if (cotangents.size() != n || !finite_list(cotangents))
    return Error::invalid_input("translation cotangent must be finite and match output");
  QX_TRY_ASSIGN(const auto table, nb::map(n, kParallelElements, 1, [&](std::uint64_t i) {
                  const PolarElement e = element(i);
                  return e.translation->pullback(e.arguments, cotangents[i]);
                }));
  // Reduces the n per-element triples to each argument list's own length.
  return nb::gather_cotangents<3>(table, {arguments[0].size(), arguments[1].size(), arguments[2].size()});
}

Result<std::pair<std::vector<cplx>, PolarTranslationResidual>> polar_translation_array(
    const std::vector<ModePair>& pairs, PolarArguments arguments, bool helicity, bool singular) {
  // Residual errors come before any evaluation, and the first failing element's error is returned.
  QX_TRY_ASSIGN(auto residual, PolarTranslationResidual::make(pairs, std::move(arguments), helicity, singular));
  QX_TRY_ASSIGN(auto values, numerics::broadcast::map(residual.n, kParallelElements, 1, [&](std::uint64_t i) {
                  const PolarElement e = residual.element(i);
                  return e.translation->value(e.arguments);
                }));
  return std::pair{std::move(values), std::move(residual)};
}

}  // namespace quorix_core::sw::polar
