/*
 * Turns two spherical bases into blocks, one per pair of destination and source position groups,
 * each holding the index lists, source polarizations, the displacement and a shared translation
 * plan. Plans are cached by the pair of mode lists, so groups with identical modes reuse one plan,
 * optionally normalised when first built. A block's entries are stored by column and then row, and
 * gather and scatter copy them between that layout and the full matrix. batch_end and parts size
 * the parallel batches that assemble consumes.
 */
#include "core/sw/expansion/blocks.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <numbers>
#include <unordered_map>

#include "core/numerics/reserve.hpp"
#include "core/special/factorial.hpp"
#include "core/threads/threads.hpp"

namespace quorix_core::sw {

std::map<std::uint64_t, PositionGroup> groups(std::span<const std::pair<std::uint64_t, Mode>> modes) {
  std::map<std::uint64_t, PositionGroup> out;
  for (std::uint64_t i = 0; i < modes.size(); ++i) {
    PositionGroup& g = out[modes[i].first];
    // Indices are pushed in basis order, so each group's rows are ascending.
    g.rows.push_back(i);
    g.modes.push_back(modes[i].second);
  }
  return out;
}

}  // namespace quorix_core::sw

namespace quorix_core::sw::expansion {
namespace {

using Plan = plan::TranslationPlan;
using PlanRef = std::shared_ptr<const Plan>;

std::uint64_t hash_modes(std::span<const Mode> modes) noexcept {
  // The seed is mixed with the list length, and each mode mixes in l, m and pol, so the hash
  // depends on mode order.
  std::uint64_t h = 0xcbf29ce484222325ull ^ modes.size();
  for (const Mode& m : modes) {
    const std::uint64_t v = (std::uint64_t{m.l} << 40) ^ (std::uint64_t{static_cast<std::uint32_t>(m.m)} << 8) ^ m.pol;
    h = (h ^ v) * 0x100000001b3ull;
    h ^= h >> 29;
  }
  return h;
}

// Plans of one call of blocks, by the pair of mode lists they were built from.
class PlanCache {
 public:
  // Equal keys may come from different lists, so each candidate in a bucket is compared in full.
  const PlanRef* find(std::span<const Mode> destination, std::span<const Mode> source) const {
    const auto it = buckets_.find(key(destination, source));
    if (it == buckets_.end()) return nullptr;
    for (const std::size_t e : it->second) {
      const Entry& c = entries_[e];
      if (std::ranges::equal(c.destination, destination) && std::ranges::equal(c.source, source)) return &c.plan;
    }
    return nullptr;
  }
  const PlanRef& insert(std::span<const Mode> destination, std::span<const Mode> source, PlanRef plan) {
    buckets_[key(destination, source)].push_back(entries_.size());
    // A deque keeps references to earlier entries valid as more are appended, so returned plan
    // references stay usable.
    entries_.push_back({destination, source, std::move(plan)});
    return entries_.back().plan;
  }

 private:
  struct Entry {
    std::span<const Mode> destination, source;  // views of the groups, which outlive the cache
    PlanRef plan;
  };
  static std::uint64_t key(std::span<const Mode> destination, std::span<const Mode> source) noexcept {
    // Destination is scaled before mixing, so swapping the two lists changes the key.
    return hash_modes(destination) * 0x9e3779b97f4a7c15ull ^ hash_modes(source);
  }
  std::unordered_map<std::uint64_t, std::vector<std::size_t>> buckets_;
  std::deque<Entry> entries_;
};

bool normal(double x) noexcept { return std::isnormal(x); }

// A complex number counts as normal when its larger component is at least 2^-1022, the smallest
// positive normal double.
bool normal(cplx z) noexcept { return std::fmax(std::fabs(z.real()), std::fabs(z.imag())) >= 0x1p-1022; }

cplx divided(cplx c, double d) noexcept { return {c.real() / d, c.imag() / d}; }

// Divides every term by the normalisation of its harmonic,
// N(p, q) = sqrt((2p + 1) / 4 pi) sqrt((p - q)! / (p + q)!). Where the
// coefficient c = reduced sqrt((p - q)! / (p + q)!) or N(p, q) is not a
// normal number (the coupling underflowed and was left out, or the factorial
// ratio leaves the double range) the term is reduced / sqrt((2p + 1) / 4 pi)
// instead, which is moderate: the pairs with reduced terms are rebuilt from
// them, keeping c / N wherever both are normal.
Status normalize(Plan& plan) {
  const std::int32_t pmax = plan.max_degree;
  // Both tables are indexed by h = p(p + 1) + q; e.g. p = 2, q = -1 gives 5.
  std::vector<double> n(plan.harmonic_count()), front(plan.harmonic_count());
  for (std::int32_t p = 0; p <= pmax; ++p) {
    const double f = std::sqrt((2.0 * p + 1.0) / (4.0 * std::numbers::pi));
    for (std::int32_t q = -p; q <= p; ++q) {
      front[static_cast<std::size_t>(p * (p + 1) + q)] = f;
      n[static_cast<std::size_t>(p * (p + 1) + q)] = f * special::factorial_ratio_sqrt(p, q);
    }
  }
  // Every plain term is divided first, so pairs without reduced terms are already final.
  for (plan::PlanTerm& t : plan.terms) t.coefficient = divided(t.coefficient, n[static_cast<std::size_t>(t.h)]);
  if (plan.reduced_offsets.empty()) return {};
  std::vector<plan::PlanTerm> terms;
  std::vector<std::uint64_t> offsets{0};
  QX_TRY(numerics::memory::reserve(terms, plan.terms.size()));
  QX_TRY(numerics::memory::reserve(offsets, plan.offsets.size()));
  // The term list is rebuilt pair by pair. A pair without reduced terms copies its divided terms;
  // a pair with reduced terms is replaced entirely by them.
  for (std::uint64_t k = 0; k < plan.pairs(); ++k) {
    const std::uint64_t first = plan.reduced_offsets[k], last = plan.reduced_offsets[k + 1];
    if (first == last) {
      terms.insert(terms.end(), plan.terms.begin() + static_cast<std::ptrdiff_t>(plan.offsets[k]),
                   plan.terms.begin() + static_cast<std::ptrdiff_t>(plan.offsets[k + 1]));
    }
    for (std::uint64_t i = first; i < last; ++i) {
      const plan::ReducedTerm& t = plan.reduced_terms[i];
      const auto h = static_cast<std::size_t>(t.h);
      // c / N is used only if both c and N are normal; otherwise reduced / sqrt((2p + 1) / 4 pi).
      const bool direct = normal(t.coefficient) && normal(n[h]);
      terms.push_back({direct ? divided(t.coefficient, n[h]) : divided(t.reduced, front[h]), t.h});
    }
    // offsets stays cumulative, with offsets[k] .. offsets[k + 1] bounding pair k.
    offsets.push_back(terms.size());
  }
  plan.terms = std::move(terms);
  plan.offsets = std::move(offsets);
  return {};
}

}  // namespace

Result<std::vector<Block>> blocks(const SwBasis& destination, const SwBasis& source, bool helicity,
                                  bool normalize_harmonics) {
  const auto dst = groups(destination.modes);
  const auto src = groups(source.modes);
  std::vector<Block> out;
  std::uint64_t count = 0;
  // A block count that overflows 64 bits is reported as an allocation failure.
  if (__builtin_mul_overflow(std::uint64_t{dst.size()}, std::uint64_t{src.size()}, &count)) {
    return Error::out_of_memory(~std::uint64_t{0}, sizeof(Block));
  }
  QX_TRY(numerics::memory::reserve(out, count));
  PlanCache cache;
  for (const auto& [p, dg] : dst) {
    for (const auto& [q, sg] : src) {
      // Groups with equal mode lists share one plan across all their blocks.
      const PlanRef* plan = cache.find(dg.modes, sg.modes);
      if (!plan) {
        QX_TRY_ASSIGN(Plan built, Plan::between(dg.modes, sg.modes, helicity));
        if (normalize_harmonics) QX_TRY(normalize(built));
        plan = &cache.insert(dg.modes, sg.modes, std::make_shared<const Plan>(std::move(built)));
      }
      Block b;
      b.rows = dg.rows;
      b.columns = sg.rows;
      b.polarizations.reserve(sg.modes.size());
      for (const Mode& m : sg.modes) b.polarizations.push_back(m.pol);
      b.plan = *plan;
      b.destination_position = p;
      b.source_position = q;
      const basis::Position& a = destination.positions[p];
      const basis::Position& c = source.positions[q];
      // The displacement runs from the source position to the destination position.
      b.displacement = {a[0] - c[0], a[1] - c[1], a[2] - c[2]};
      out.push_back(std::move(b));
    }
  }
  return out;
}

std::size_t batch_end(std::span<const Block> blocks, std::size_t begin) noexcept {
  std::size_t end = begin;
  std::uint64_t total = 0;
  while (end < blocks.size()) {
    const std::uint64_t e = blocks[end].entries();
    // The first block is always taken, so a block larger than kBatchEntries forms its own batch.
    // Otherwise blocks are added while the total stays within the limit; e.g. 600000 then 500000
    // entries split into two batches.
    if (end > begin && total + e > kBatchEntries) break;
    total += e;
    ++end;
  }
  return end;
}

Result<std::vector<cplx>> Block::gather(const Matrix& matrix, bool filter, std::uint8_t polarization) const {
  QX_TRY_ASSIGN(auto out, numerics::memory::allocate<cplx>(entries()));
  const std::size_t r = rows.size();
  for (std::size_t k = 0; k < columns.size(); ++k) {
    if (filter && polarizations[k] != polarization) continue;
    const auto c = static_cast<Eigen::Index>(columns[k]);
    // Entry (row i, column k) goes to k * r + i, block-local column-major.
    for (std::size_t i = 0; i < r; ++i) out[k * r + i] = matrix(static_cast<Eigen::Index>(rows[i]), c);
  }
  return out;
}

namespace detail {

void scatter(Matrix& m, const Block& block, const BlockValues& values) noexcept {
  // Without first values the block's matrix entries are left unchanged.
  if (!values.first) return;
  const std::size_t r = block.rows.size();
  for (std::size_t k = 0; k < block.columns.size(); ++k) {
    // Columns of polarization 1 read the second values when present; all others read the first.
    const std::vector<cplx>& from = (values.second && block.polarizations[k] == 1) ? *values.second : *values.first;
    const auto c = static_cast<Eigen::Index>(block.columns[k]);
    for (std::size_t i = 0; i < r; ++i) m(static_cast<Eigen::Index>(block.rows[i]), c) = from[k * r + i];
  }
}

std::uint64_t parts(std::size_t batch_blocks) noexcept {
  const std::uint64_t t = threads::current_num_threads();
  // Threads are split across the batch's blocks, rounding up; e.g. 8 threads and 3 blocks give 3
  // parts each, and an empty batch gets all threads.
  return batch_blocks == 0 ? t : (t + batch_blocks - 1) / batch_blocks;
}

}  // namespace detail
}  // namespace quorix_core::sw::expansion
