/*
 * Checks the port description of a power evaluation and builds the tangential fields of unit plane
 * modes for one transverse group. port_fields evaluates the interface port boundary once per
 * medium with zero-order jets, keeps only the values, and converts the helicity fields to parity
 * when the ports ask for parity. validate checks ranges, finiteness and nonzero media, and
 * requires achiral media for parity. It then rejects repeated transverse groups and repeated
 * (group, polarisation) modes through one shared distinctness test.
 */
#include "core/smatrix/tr/ports.hpp"

#include <bit>
#include <cmath>
#include <unordered_set>

#include "core/numerics/jet.hpp"
#include "core/smatrix/port.hpp"

namespace quorix_core::smatrix::tr {
namespace {

using numerics::jet::Jet;

// Wavenumbers and impedances must be finite and not exactly zero; a zero of either sign counts as
// zero.
bool usable(cplx z) {
  return std::isfinite(z.real()) && std::isfinite(z.imag()) && !(z.real() == 0.0 && z.imag() == 0.0);
}

using Key = std::pair<std::uint64_t, std::uint64_t>;

// Combines the two words asymmetrically, multiplying the first and offsetting the second, before
// the standard 64-bit hash.
struct PairHash {
  std::size_t operator()(const Key& k) const noexcept {
    return std::hash<std::uint64_t>{}(k.first * 0x9E3779B97F4A7C15ULL ^ (k.second + 0x632BE59BD9B4E019ULL));
  }
};

// Whether the keys key(0), ..., key(count - 1) are pairwise distinct: a
// pairwise scan for the usual handful (no allocation), a hash set beyond.
template <class KeyOf>
bool distinct(std::size_t count, KeyOf key) {
  // Up to 16 keys the quadratic scan needs at most 120 comparisons and no allocation.
  if (count <= 16) {
    for (std::size_t i = 1; i < count; ++i)
      for (std::size_t j = 0; j < i; ++j)
        if (key(i) == key(j)) return false;
    return true;
  }
  std::unordered_set<Key, PairHash> seen;
  // Reserving count buckets avoids rehashing during the scan. insert reports false in its second
  // member at the first repeated key.
  seen.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    if (!seen.insert(key(i)).second) return false;
  return true;
}

}  // namespace

void to_parity(PortFields& f) {
  // Helicity to parity: M = (h1 - h0) / sqrt 2, N = (h0 + h1) / sqrt 2.
  constexpr double s = 0.7071067811865476;
  // Each (medium, sense) block mixes its two polarisation rows component by component. h0 and h1
  // are both read before either is overwritten, so the update can be done in place.
  for (std::size_t m = 0; m < 2; ++m)
    for (std::size_t sense = 0; sense < 2; ++sense)
      for (std::size_t c = 0; c < 4; ++c) {
        const cplx h0 = f[field_index(m, sense, 0) + c], h1 = f[field_index(m, sense, 1) + c];
        f[field_index(m, sense, 0) + c] = (h1 - h0) * s;
        f[field_index(m, sense, 1) + c] = (h0 + h1) * s;
      }
}

Status TrPorts::validate() const {
  // axis selects one of three directions and direction is 0 or 1. Each mode must name an existing
  // group and have polarisation 0 or 1.
  bool ok = axis <= 2 && direction <= 1;
  for (const Mode& m : modes) ok = ok && m.group < q.size() && m.polarization <= 1;
  for (const auto& g : q) ok = ok && std::isfinite(g[0]) && std::isfinite(g[1]);
  for (const auto& medium : ks) ok = ok && usable(medium[0]) && usable(medium[1]);
  ok = ok && usable(zs[0]) && usable(zs[1]);
  if (!ok) return Error::invalid_input(kShapeMessage);
  if (!helicity && !(ks[0][0] == ks[0][1] && ks[1][0] == ks[1][1]))
    return Error::invalid_input("parity power requires achiral port media");
  // +0.0 turns -0.0 into +0.0: the two zeros are one transverse vector.
  const bool groups_distinct = distinct(q.size(), [&](std::size_t i) {
    // Groups are compared by the bit patterns of their components, which is exact equality for the
    // finite values already required above.
    return Key{std::bit_cast<std::uint64_t>(q[i][0] + 0.0), std::bit_cast<std::uint64_t>(q[i][1] + 0.0)};
  });
  if (!groups_distinct)
    return Error::invalid_input("transverse groups must be distinct; place coherent modes in the same group");
  const bool modes_distinct =
      distinct(modes.size(), [&](std::size_t i) { return Key{modes[i].group, modes[i].polarization}; });
  if (!modes_distinct) return Error::invalid_input("plane modes must be distinct");
  return {};
}

Result<PortFields> port_fields(const TrPorts& ports, std::uint64_t group) {
  // Zero-order jets carry values only, through the same port_boundary routine that the derivative
  // code drives with higher orders.
  const std::array<Jet<0>, 2> q{Jet<0>::constant(cplx(ports.q[group][0], 0.0)),
                                Jet<0>::constant(cplx(ports.q[group][1], 0.0))};
  PortFields f{};
  for (std::size_t m = 0; m < 2; ++m) {
    const std::array<Jet<0>, 2> k{Jet<0>::constant(ports.ks[m][0]), Jet<0>::constant(ports.ks[m][1])};
    QX_TRY_ASSIGN(const interface::PortMatrix<0> p,
                  interface::port_boundary<0>(k, q, ports.axis, Jet<0>::constant(ports.zs[m])));
    // Each medium supplies 16 values, [sense][polarisation][Ea, Eb, Ha, Hb], at offset 16 m, which
    // is the layout field_index addresses.
    for (std::size_t i = 0; i < 16; ++i) f[16 * m + i] = p[i].value;
  }
  if (!ports.helicity) to_parity(f);
  return f;
}

}  // namespace quorix_core::smatrix::tr
