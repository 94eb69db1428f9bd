// Free propagation of n plane modes over a real displacement r from the
// bottom port to the top port: diagonal transmissions, no reflection.
// Mode i with t = kx x + ky y and u = kz z has the up phase p = exp(i (t + u))
// in block (0,0) and the down phase d = exp(i (u - t)) in block (1,1).
#pragma once

#include <array>
#include <utility>
#include <vector>

#include "core/smatrix/mod.hpp"

namespace quorix_core::smatrix::interface {

using WaveVector = std::array<cplx, 3>;
using Displacement = std::array<double, 3>;

struct PropagationResidual {
  std::vector<WaveVector> wave_vectors;
  std::vector<std::array<cplx, 2>> phases;  // (p, d) per mode
  Displacement displacement{};

  Result<SMatrix> pushforward(const std::vector<WaveVector>& dk, const Displacement& dr) const;
  Result<std::pair<std::vector<WaveVector>, Displacement>> pullback(const SMatrix& c) const;

  Result<quorix_core::saved::Bytes> save_state() const;
  static Result<PropagationResidual> from_state(quorix_core::saved::ByteView bytes);
};

Result<std::pair<SMatrix, PropagationResidual>> propagation(std::vector<WaveVector> k, const Displacement& r);

}  // namespace quorix_core::smatrix::interface
