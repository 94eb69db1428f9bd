// A mode basis: wave modes in basis order, each attached to one of a list of
// origins. The rows and columns of every matrix built on a basis follow the
// mode order. Operations validate their bases and wavenumbers on entry.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

#include "core/basis/cylindrical.hpp"
#include "core/basis/spherical.hpp"
#include "core/result.hpp"

namespace quorix_core::basis {

using Position = std::array<double, 3>;  // x, y, z

template <class Mode>
struct Basis {
  // (position index, mode) pairs in basis order. Modes may share a position,
  // positions may go unused, duplicate modes are allowed.
  std::vector<std::pair<std::uint64_t, Mode>> modes;
  std::vector<Position> positions;

  // Nonempty with finite positions, then for each mode in order: the mode's
  // limits, then its position index.
  Status validate() const;
  // An independent deep copy, or OutOfMemory.
  Result<Basis> clone() const;

  friend bool operator==(const Basis&, const Basis&) = default;
};

extern template struct Basis<sw::Mode>;
extern template struct Basis<cw::Mode>;

// A basis of either kind; the variant index is its saved tag (0 spherical,
// 1 cylindrical).
using MultipoleBasis = std::variant<Basis<sw::Mode>, Basis<cw::Mode>>;

// The two medium wavenumbers, one per helicity: finite (and nonzero unless
// allow_zero), and equal unless the modes count helicities.
Status validate_wavenumbers(const std::array<std::complex<double>, 2>& ks, bool helicity, bool allow_zero);

}  // namespace quorix_core::basis
