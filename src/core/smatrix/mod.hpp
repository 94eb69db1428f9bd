// S-matrices of planar structures: four square n x n blocks in the order
// (0,0), (0,1), (1,0), (1,1); direction 0 is up-going (bottom port to top
// port), direction 1 down-going. With incoming a_bot (up) and b_top (down):
//   a_top = S00 a_bot + S01 b_top,   b_bot = S10 a_bot + S11 b_top.
// Block (i, j) sits at index 2 i + j.
#pragma once

#include <array>
#include <cstdint>

#include "core/linalg/matrix.hpp"
#include "core/saved/reader.hpp"
#include "core/saved/writer.hpp"

namespace quorix_core::smatrix {

using linalg::cplx;
using linalg::Matrix;
using linalg::MutView;
using linalg::View;

using SMatrix = std::array<Matrix, 4>;

// The order n of four finite n x n blocks (n >= 1), else InvalidInput
// "S matrices require four finite, equally sized nonempty square blocks".
Result<std::uint64_t> dimension(const SMatrix& s);

// True when any real or imaginary part in the view is NaN or infinite.
bool any_nonfinite(View v) noexcept;

// An owned contiguous copy of a strided block. A row-contiguous view is
// stored as its transpose (flag set) so that the copy walks the unit stride.
struct StoredBlock {
  std::vector<cplx> entries;  // column-major in the stored orientation
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
  bool transposed = false;

  static StoredBlock copy_view(View v);
  // The source block, every entry at its source position.
  View view() const {
    if (!transposed) return {entries.data(), rows, cols, 1, static_cast<std::int64_t>(rows)};
    return {entries.data(), cols, rows, static_cast<std::int64_t>(rows), 1};
  }
};

namespace saved {

// Flag byte, then the stored entries; the order comes from the enclosing state.
void write_stored(quorix_core::saved::Writer& out, const StoredBlock& block);
Result<StoredBlock> read_stored(quorix_core::saved::Reader& in, std::uint64_t n);

}  // namespace saved

// The identity S-matrix of order n: unit transmissions, no reflection.
SMatrix identity(std::uint64_t n);

}  // namespace quorix_core::smatrix
