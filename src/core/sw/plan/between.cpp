// Construction of translation plans.
#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "core/numerics/parallel/parallel.hpp"
#include "core/numerics/reserve.hpp"
#include "core/special/factorial.hpp"
#include "core/sw/coupling.hpp"
#include "core/sw/plan/plan.hpp"
#include "platform/memory/release.hpp"

namespace quorix_core::sw::plan {
namespace {

using Label = std::pair<std::int32_t, std::int32_t>;

std::uint64_t key(std::int32_t a, std::int32_t b) noexcept {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(a)) << 32) | static_cast<std::uint32_t>(b);
}

std::int32_t largest_degree(std::span<const Mode> modes) noexcept {
  std::uint32_t l = 0;
  for (const Mode& m : modes) l = std::max(l, m.l);
  return static_cast<std::int32_t>(l);
}

// Position of every label of a list, keyed by key(l, m).
std::unordered_map<std::uint64_t, std::size_t> index_of(const std::vector<Label>& labels) {
  std::unordered_map<std::uint64_t, std::size_t> out;
  out.reserve(labels.size());
  for (std::size_t i = 0; i < labels.size(); ++i) out.emplace(key(labels[i].first, labels[i].second), i);
  return out;
}

// ln 2^600: above this (p + |q|)! / (p - |q|)! the unnormalised harmonic or
// its coefficient can leave the double range at some displacement.
constexpr double kExposedLogRatio = 415.88830833596717;

// One pass over a series: its terms whose coefficient has not underflowed
// (those of the unnormalised sum), and whether a term is exposed: its
// coefficient underflowed, or its factorial ratio passes 2^600.
struct SeriesScan {
  std::size_t in_range = 0;
  bool exposed = false;
};

SeriesScan scan(const std::vector<coupling::SeriesTerm>& series, std::int32_t q) noexcept {
  SeriesScan out;
  const std::int32_t a = q < 0 ? -q : q;
  std::int32_t top = 0;
  for (const coupling::SeriesTerm& t : series) {
    if (t.in_range()) {
      ++out.in_range;
    } else {
      out.exposed = true;
    }
    top = std::max(top, t.p);
  }
  if (out.exposed || series.empty()) return out;
  // ln((p + a)! / (p - a)!) < 2a ln(p + a): most series never need the
  // factorials, and up to a = 33 (p + a <= 512) not even the logarithm
  if (a <= 33 && top + a <= 512) return out;
  if (2.0 * a * std::log(static_cast<double>(top + a)) <= kExposedLogRatio) return out;
  out.exposed = std::any_of(series.begin(), series.end(), [&](const coupling::SeriesTerm& t) {
    return special::log_factorial(t.p + a) - special::log_factorial(t.p - a) > kExposedLogRatio;
  });
  return out;
}

// From this many plan terms (about 100 MB of couplings) a build returns
// the couplings' memory; below it the request would cost more than it gives.
constexpr std::size_t kReleasedTerms = std::size_t{1} << 22;

}  // namespace

std::vector<Label> degree_orders(std::span<const Mode> modes) {
  std::vector<Label> out;
  std::unordered_set<std::uint64_t> seen;
  for (const Mode& m : modes) {
    const auto l = static_cast<std::int32_t>(m.l);
    if (seen.insert(key(l, m.m)).second) out.emplace_back(l, m.m);
  }
  return out;
}

Result<TranslationPlan> TranslationPlan::between(std::span<const Mode> destination, std::span<const Mode> source,
                                                 bool helicity) {
  for (const Mode& m : destination) {
    if (!is_valid(m)) return Error::invalid_input("invalid spherical mode");
  }
  for (const Mode& m : source) {
    if (!is_valid(m)) return Error::invalid_input("invalid spherical mode");
  }
  TranslationPlan plan;
  plan.max_degree = largest_degree(destination) + largest_degree(source);

  const std::vector<Label> sl = degree_orders(source);
  const std::vector<Label> dl = degree_orders(destination);
  const auto source_index = index_of(sl);
  const auto destination_index = index_of(dl);

  // Zero-order rows (l_s l_d j; 0 0 0), one per distinct degree pair.
  std::vector<Label> degree_pairs;
  std::unordered_map<std::uint64_t, std::size_t> row_index;
  for (const Label& s : sl) {
    for (const Label& d : dl) {
      if (row_index.emplace(key(s.first, d.first), degree_pairs.size()).second) {
        degree_pairs.emplace_back(s.first, d.first);
      }
    }
  }
  QX_TRY_ASSIGN(const auto rows, numerics::parallel::try_map(degree_pairs.size(), true, [&](std::uint64_t i) {
                  return Result<special::wigner::Wigner3jRow>(
                      special::wigner::Wigner3jRow(degree_pairs[i].first, degree_pairs[i].second, 0, 0));
                }));

  // couplings[source label][destination label], both series.
  QX_TRY_ASSIGN(auto couplings, numerics::parallel::try_map(sl.size(), true, [&](std::uint64_t i) {
                  const auto [ls, ms] = sl[i];
                  std::vector<coupling::Coupling> row;
                  row.reserve(dl.size());
                  for (const auto& [ld, md] : dl) {
                    row.emplace_back(ls, ms, ld, md, rows[row_index.at(key(ls, ld))], true, true);
                  }
                  return Result<std::vector<coupling::Coupling>>(std::move(row));
                }));

  // Assembly in pair order k = s D + d; A terms first, then the B terms.
  // Each mode's label index is looked up once, not once per pair.
  std::vector<std::size_t> source_label(source.size()), destination_label(destination.size());
  for (std::size_t j = 0; j < source.size(); ++j) {
    source_label[j] = source_index.at(key(static_cast<std::int32_t>(source[j].l), source[j].m));
  }
  for (std::size_t i = 0; i < destination.size(); ++i) {
    destination_label[i] = destination_index.at(key(static_cast<std::int32_t>(destination[i].l), destination[i].m));
  }
  auto wants = [&](const Mode& s, const Mode& d) {
    const bool same = s.pol == d.pol;
    return std::pair{same, helicity ? same : !same};
  };
  // Term count of every pair, then their offsets; each source mode's run of
  // pairs is filled by one task into its own slice, so the order is fixed.
  const std::uint64_t pairs = std::uint64_t{source.size()} * destination.size();
  QX_TRY(numerics::memory::reserve(plan.offsets, pairs + 1));
  plan.offsets.push_back(0);
  // Alongside, every term again with its reduced coefficient for the pairs
  // that have an exposed term, in the same order; their offsets are built
  // from the first such pair on, so a plan without one never holds them.
  for (std::size_t j = 0; j < source.size(); ++j) {
    const Mode& s = source[j];
    const double g = helicity ? 2.0 * s.pol - 1.0 : 1.0;
    const auto& row = couplings[source_label[j]];
    for (std::size_t i = 0; i < destination.size(); ++i) {
      const Mode& d = destination[i];
      const auto& c = row[destination_label[i]];
      const auto [want_a, want_b] = wants(s, d);
      const std::int32_t q = s.m - d.m;
      const SeriesScan a = want_a ? scan(c.a, q) : SeriesScan{};
      const SeriesScan b = want_b ? scan(c.b, q) : SeriesScan{};
      plan.offsets.push_back(plan.offsets.back() + a.in_range + b.in_range);
      if (a.exposed || b.exposed) {
        if (plan.reduced_offsets.empty()) {
          QX_TRY(numerics::memory::reserve(plan.reduced_offsets, pairs + 1));
          plan.reduced_offsets.assign(j * destination.size() + i + 1, 0);  // the pairs before own none
        }
        auto add = [&](const std::vector<coupling::SeriesTerm>& series, double factor) {
          for (const auto& t : series) {
            plan.reduced_terms.push_back({factor * t.reduced(), factor * t.coefficient(), t.p * (t.p + 1) + q});
          }
        };
        if (want_a) add(c.a, 1.0);
        if (want_b) add(c.b, g);
      }
      if (!plan.reduced_offsets.empty()) plan.reduced_offsets.push_back(plan.reduced_terms.size());
    }
  }
  QX_TRY(numerics::memory::reserve(plan.terms, plan.offsets.back()));
  plan.terms.resize(plan.offsets.back());
  QX_TRY(numerics::parallel::try_map(source.size(), true, [&](std::uint64_t j) -> Result<bool> {
    const Mode& s = source[j];
    const double g = helicity ? 2.0 * s.pol - 1.0 : 1.0;
    const auto& row = couplings[source_label[j]];
    for (std::size_t i = 0; i < destination.size(); ++i) {
      const Mode& d = destination[i];
      const auto& c = row[destination_label[i]];
      const auto [want_a, want_b] = wants(s, d);
      const std::int32_t q = s.m - d.m;
      const std::uint64_t k = j * destination.size() + i;
      PlanTerm* out = plan.terms.data() + plan.offsets[k];
      // a pair with every term in range (the common case) tests none
      const bool all = plan.offsets[k + 1] - plan.offsets[k] ==
                       (want_a ? c.a.size() : 0) + (want_b ? c.b.size() : 0);
      auto append = [&](const coupling::SeriesTerm& t, double factor) -> Status {
        const std::int32_t h = t.p * (t.p + 1) + q;
        if (h < 0) return Error::invalid_input("invalid harmonic index");
        *out++ = {factor * t.coefficient(), h};
        return {};
      };
      if (want_a) {
        for (const auto& t : c.a) {
          if (all || t.in_range()) QX_TRY(append(t, 1.0));
        }
      }
      if (want_b) {
        for (const auto& t : c.b) {
          if (all || t.in_range()) QX_TRY(append(t, g));
        }
      }
    }
    return true;
  }));
  // the couplings are two small blocks per label pair, as many terms as the
  // plan: their pages go back to the system rather than stay resident
  couplings = {};
  if (plan.terms.size() > kReleasedTerms) quorix_platform::memory::release_free_memory();
  plan.harmonics = special::harmonics::SolidTable(plan.max_degree);
  return plan;
}

}  // namespace quorix_core::sw::plan
