// The S-matrix of one periodic particle layer from its multipole response R
// (v x v) and four channel matrices (v x m each): A_0, A_1 couple incoming
// plane modes of directions 0 and 1 to multipoles, B_0, B_1 couple multipoles
// to outgoing plane modes. S(i, j) = [i = j] I + B_i^T R A_j.
// Values and tangents use plain transposes; the cotangents (pairing
// Re sum conj(g) d) carry the conjugations of the adjoint.
#pragma once

#include <array>
#include <cstdint>
#include <utility>

#include "core/smatrix/mod.hpp"

namespace quorix_core::smatrix::array {

// A_0, A_1, B_0, B_1.
using Channels = std::array<Matrix, 4>;

struct FromArrayResidual {
  Matrix response;
  Channels channels;
  std::array<Matrix, 2> products;  // R A_0, R A_1

  Result<SMatrix> pushforward(const Matrix& dresponse, const Channels& dchannels) const;
  Result<std::pair<Matrix, Channels>> pullback(const SMatrix& g) const;

  static Result<std::uint64_t> state_size(std::uint64_t multipoles, std::uint64_t modes);
  Result<quorix_core::saved::Bytes> save_state() const;
  static Result<FromArrayResidual> from_state(quorix_core::saved::ByteView bytes);
};

Result<std::pair<SMatrix, FromArrayResidual>> from_array(Matrix response, Channels channels);
// The part of from_array's input test that needs only the dimensions: a
// nonempty square response and channel blocks of its rows by m >= 1 columns.
Status check_shapes(std::uint64_t rows, std::uint64_t cols, std::uint64_t channel_rows, std::uint64_t channel_cols);

}  // namespace quorix_core::smatrix::array
