// Spherical bases of identical particles for the expansion tests.
#pragma once

#include <vector>

#include "core/sw/expansion/expansion.hpp"

namespace quorix_test {

// The modes up to lmax at every position.
inline quorix_core::sw::expansion::SwBasis particles(std::vector<quorix_core::basis::Position> positions,
                                                     std::uint32_t lmax) {
  quorix_core::sw::expansion::SwBasis b;
  b.positions = std::move(positions);
  const auto modes = *quorix_core::sw::modes(lmax);
  for (std::uint64_t p = 0; p < b.positions.size(); ++p) {
    for (const quorix_core::sw::Mode& m : modes) b.modes.push_back({p, m});
  }
  return b;
}

inline double max_abs(const quorix_core::sw::expansion::Matrix& m) { return m.cwiseAbs().maxCoeff(); }

}  // namespace quorix_test
