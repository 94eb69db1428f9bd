// Closed-form Fresnel blocks of a planar boundary between two possibly chiral
// media in the helicity basis, from the wavenumbers ks[i][p], the axial
// wavenumbers kzs[i][p] (medium i, helicity p) and the impedances zs[i].
// Blocks: (0,0) T from medium 0 into 1, (0,1) R' back into 1, (1,0) R back
// into 0, (1,1) T' from 1 into 0; rows outgoing, columns incoming helicity.
#pragma once

#include <array>
#include <utility>

#include "core/smatrix/mod.hpp"

namespace quorix_core::smatrix::interface {

using Pairs = std::array<std::array<cplx, 2>, 2>;  // [medium][helicity]

struct FresnelResidual {
  Pairs ks{}, kzs{};
  std::array<cplx, 2> zs{};

  Result<SMatrix> pushforward(const Pairs& dks, const Pairs& dkzs, const std::array<cplx, 2>& dzs) const;
  // Ten cotangents: ks row-major, kzs row-major, z0, z1.
  Result<std::array<cplx, 10>> pullback(const SMatrix& c) const;

  static constexpr std::uint64_t kStateSize = 160;
  Result<quorix_core::saved::Bytes> save_state() const;
  static Result<FresnelResidual> from_state(quorix_core::saved::ByteView bytes);
};

Result<std::pair<SMatrix, FresnelResidual>> fresnel(const Pairs& ks, const Pairs& kzs, const std::array<cplx, 2>& zs);

}  // namespace quorix_core::smatrix::interface
