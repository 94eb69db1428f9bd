// The wave mode of one lattice sum.
#pragma once

#include <cstdint>

namespace quorix_core::lattice {

enum class WaveKind : std::uint32_t { Spherical = 0, Cylindrical = 1 };

// first: the degree l of a spherical wave, the order m of a cylindrical one;
// second: the order m of a spherical wave (unused for a cylindrical one).
struct Mode {
  WaveKind kind = WaveKind::Spherical;
  std::int32_t first = 0;
  std::int32_t second = 0;

  bool cylindrical() const noexcept { return kind == WaveKind::Cylindrical; }
};

}  // namespace quorix_core::lattice
