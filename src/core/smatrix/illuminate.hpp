// Fields of two stacked S-matrices, `lower` below `upper`, under up-going
// illumination `up` entering the lower one from below and down-going
// illumination `down` entering the upper one from above (one column per
// case). With c and d the up- and down-going amplitudes between the two:
//   (I - L01 U10) c = L00 up + L01 U11 down,   d = U10 c + U11 down,
//   above = U00 c + U01 down,                  below = L10 up + L11 d.
// One n x n solve with `columns` right-hand sides; the stacked S-matrix is
// never formed.
#pragma once

#include <array>
#include <cstdint>
#include <utility>

#include "core/saved/state.hpp"
#include "core/smatrix/mod.hpp"
#include "core/smatrix/solve.hpp"

namespace quorix_core::smatrix::illuminate {

// The four blocks of one S-matrix as views, block order.
using BlockViews = std::array<View, 4>;
// above, below, c, d: each n x columns, column-major.
using Fields = std::array<Matrix, 4>;

struct Illuminations {
  Matrix up;    // n x columns
  Matrix down;  // n x columns
};

struct IlluminationViews {
  View up;
  View down;
};

// What the shared evaluation returns: c lives in the solve.
struct Intermediate {
  Matrix above;
  Matrix below;
  Matrix d;
  solve::InternalSolve solve;
};

struct IlluminateGradient {
  SMatrix lower;
  SMatrix upper;
  Matrix up;
  Matrix down;
};

struct IlluminateResidual {
  std::array<StoredBlock, 4> lower;
  std::array<StoredBlock, 4> upper;
  Matrix up;
  Matrix down;
  solve::InternalSolve solve;  // its solution is c
  Matrix d;

  std::uint64_t order() const noexcept { return static_cast<std::uint64_t>(solve.solution.rows()); }
  std::uint64_t columns() const noexcept { return static_cast<std::uint64_t>(solve.solution.cols()); }

  // Tangents of (above, below, c, d).
  Result<Fields> pushforward(const SMatrix& dl, const SMatrix& du, const Matrix& dup, const Matrix& ddown) const;
  // Cotangents of (above, below, c, d) to those of lower, upper, up, down.
  Result<IlluminateGradient> pullback(const Fields& g) const;

  static Result<std::uint64_t> state_size(std::uint64_t n, std::uint64_t columns);
  Result<quorix_core::saved::Bytes> save_state() const;
  static Result<IlluminateResidual> from_state(quorix_core::saved::ByteView bytes);
};

Result<Intermediate> illumination_fields(const BlockViews& lower, const BlockViews& upper,
                                         const IlluminationViews& light);
Result<std::pair<Fields, IlluminateResidual>> illuminate(const BlockViews& lower, const BlockViews& upper,
                                                         Illuminations light);
Result<Fields> illuminate_value(const BlockViews& lower, const BlockViews& upper, const IlluminationViews& light);

}  // namespace quorix_core::smatrix::illuminate
