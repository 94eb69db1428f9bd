// The table of distinct cylindrical couplings and its two walks over the
// coupled pairs: scattering values into a matrix and gathering a matrix
// cotangent per coupling.
#include <algorithm>
#include <bit>
#include <cmath>
#include <unordered_map>

#include "core/cw/expansion.hpp"
#include "core/numerics/reserve.hpp"

namespace quorix_core::cw::expansion {
namespace {

using ModeList = std::span<const std::pair<std::uint64_t, Mode>>;

// The couplings of one (destination position, source position, kz bits,
// polarization) group differ only in their order difference: the table
// finds a group by hash, then the order difference by binary search in the
// group's short sorted list. Consecutive pairs of the scan usually share
// their group, which is kept from one pair to the next.
struct GroupKey {
  std::uint64_t destination_position, source_position, kz_bits;
  std::uint8_t polarization;
  friend bool operator==(const GroupKey&, const GroupKey&) = default;
};

struct GroupHash {
  std::size_t operator()(const GroupKey& k) const noexcept {
    std::uint64_t h = 0x9e3779b97f4a7c15ull;
    for (const std::uint64_t v : {k.destination_position, k.source_position, k.kz_bits,
                                  std::uint64_t{k.polarization}}) {
      h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
      h *= 0xff51afd7ed558ccdull;
    }
    return static_cast<std::size_t>(h ^ (h >> 33));
  }
};

// (order difference, distinct index), sorted by order difference.
using Group = std::vector<std::pair<std::int32_t, std::uint64_t>>;

// kz compared as numbers (-0.0 couples with +0.0), polarizations equal.
inline bool couple(const Mode& destination, const Mode& source) noexcept {
  return destination.kz == source.kz && destination.pol == source.pol;
}

// visit(t, i, j) for coupled pair t at (destination i, source j), in scan order.
template <class Visit>
void for_each_coupled(ModeList destination, ModeList source, Visit&& visit) {
  std::uint64_t t = 0;
  for (std::uint64_t j = 0; j < source.size(); ++j) {
    const Mode& s = source[j].second;
    for (std::uint64_t i = 0; i < destination.size(); ++i) {
      if (couple(destination[i].second, s)) visit(t++, i, j);
    }
  }
}

}  // namespace

Result<Couplings> Couplings::build(ModeList destination, ModeList source, const Wavenumbers& ks) {
  const bool achiral = ks[0].real() == ks[1].real() && ks[0].imag() == ks[1].imag();
  Couplings out;
  std::unordered_map<GroupKey, std::size_t, GroupHash> index;
  std::vector<Group> groups;
  bool overflow = false;
  std::uint64_t coupled = 0;
  for_each_coupled(destination, source, [&](std::uint64_t, std::uint64_t, std::uint64_t) { ++coupled; });
  QX_TRY(numerics::memory::reserve(out.indices, coupled));
  try {
    GroupKey last{};
    Group* group = nullptr;
    std::size_t hint = 0;  // where the previous pair's order difference sits in its group
    for_each_coupled(destination, source, [&](std::uint64_t, std::uint64_t i, std::uint64_t j) {
      const auto& [p, d] = destination[i];
      const auto& [q, s] = source[j];
      const std::uint8_t pol = achiral ? std::uint8_t{0} : s.pol;
      const GroupKey g{p, q, std::bit_cast<std::uint64_t>(s.kz), pol};
      if (!group || !(g == last)) {
        const auto [it, inserted] = index.try_emplace(g, groups.size());
        if (inserted) groups.emplace_back();
        group = &groups[it->second];
        last = g;
        hint = 0;
      }
      const std::int32_t n = s.m - d.m;
      // Destination orders usually ascend within a group: the previous slot first.
      auto at = (hint > 0 && hint <= group->size() && (*group)[hint - 1].first == n)
                    ? group->begin() + static_cast<std::ptrdiff_t>(hint - 1)
                    : std::lower_bound(group->begin(), group->end(), n,
                                       [](const auto& e, std::int32_t v) { return e.first < v; });
      if (at == group->end() || at->first != n) {
        at = group->insert(at, {n, out.distinct.size()});
        out.distinct.push_back({CouplingKey{p, q, s.kz, pol, n}, i, j});
      }
      hint = static_cast<std::size_t>(at - group->begin());
      if (at->second > 0xffffffffull) overflow = true;
      out.indices.push_back(static_cast<std::uint32_t>(at->second));
    });
  } catch (const std::bad_alloc&) {
    return Error::out_of_memory(out.indices.size() + 1, sizeof(std::uint32_t));
  }
  if (overflow) return Error::invalid_input("too many distinct cylindrical couplings");
  return out;
}

Result<Matrix> Couplings::matrix(ModeList destination, ModeList source, std::span<const cplx> values) const {
  QX_TRY_ASSIGN(Matrix m, numerics::memory::zeros(destination.size(), source.size()));
  for_each_coupled(destination, source, [&](std::uint64_t t, std::uint64_t i, std::uint64_t j) {
    m(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = values[indices[t]];
  });
  return m;
}

Result<Matrix> Couplings::matrix(ModeList destination, ModeList source,
                                 std::span<const std::array<cplx, 2>> values) const {
  QX_TRY_ASSIGN(Matrix m, numerics::memory::zeros(destination.size(), source.size()));
  for_each_coupled(destination, source, [&](std::uint64_t t, std::uint64_t i, std::uint64_t j) {
    m(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = values[indices[t]][source[j].second.pol];
  });
  return m;
}

Result<std::vector<std::array<cplx, 2>>> Couplings::gather(ModeList destination, ModeList source,
                                                           const Matrix& cotangent) const {
  using Pair = std::array<cplx, 2>;
  QX_TRY_ASSIGN(auto g, numerics::memory::allocate<Pair>(distinct.size()));
  for_each_coupled(destination, source, [&](std::uint64_t t, std::uint64_t i, std::uint64_t j) {
    g[indices[t]][source[j].second.pol] += cotangent(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
  });
  return g;
}

std::vector<double> axial_groups(ModeList destination, ModeList source) {
  std::vector<double> kz;
  kz.reserve(destination.size() + source.size());
  for (const auto& [p, m] : destination) kz.push_back(m.kz);
  for (const auto& [p, m] : source) kz.push_back(m.kz);
  // IEEE total order: -0.0 before +0.0; the kz are finite (validated bases).
  std::sort(kz.begin(), kz.end(), [](double a, double b) {
    return a < b || (a == b && std::signbit(a) && !std::signbit(b));
  });
  std::vector<double> groups;
  for (const double v : kz) {
    if (groups.empty() || !(v == groups.back())) groups.push_back(v);
  }
  return groups;
}

std::size_t axial_group(std::span<const double> groups, double kz) noexcept {
  return static_cast<std::size_t>(std::lower_bound(groups.begin(), groups.end(), kz) - groups.begin());
}

}  // namespace quorix_core::cw::expansion
