// S-matrices across the Python boundary: a complex128 (2, 2, n, n) array whose
// entry [i, j] is block (i, j), and back. Results own one buffer holding the
// four blocks back to back, each column-major (element strides
// (2 r c, r c, 1, r)), handed to NumPy without a copy.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/smatrix/mod.hpp"
#include "py/convert.hpp"
#include "py/object.hpp"

namespace quorix_py::smatrix {

using convert::Complex;
using convert::Matrix;
using Blocks = quorix_core::smatrix::SMatrix;

// A complex128 four-dimensional array argument (TypeError otherwise).
Ref smatrix_argument(PyObject* obj);

// The views of blocks (0,0), (0,1), (1,0), (1,1):
// ValueError "<name> must have shape (2, 2, n, n) with n > 0".
std::array<convert::View<Complex>, 4> block_views(const convert::View<Complex>& v, const char* name);
// The transmission block (d, d) and the reflection block (1 - d, d) of direction d,
// not copied (n = 0 passes): ValueError "require square (2,2,n,n) scattering
// blocks and direction 0/1".
std::array<convert::View<Complex>, 2> tr_blocks(const convert::View<Complex>& v, std::uint64_t direction);
std::array<convert::FixedView<Complex, 2>, 2> tr_blocks(const convert::FixedView<Complex, 4>& v,
                                                         std::uint64_t direction);
// The core's view of a lent block (borrowed or copied).
inline quorix_core::smatrix::View core_view(const convert::LentMatrix& m) {
  const auto v = m.view();
  return {v.data, v.rows, v.cols, v.row_stride, v.col_stride};
}
// Owned copies of the [0, 0], [0, 1], [1, 0], [1, 1] slabs of a (2, 2, r, c)
// view, any r and c, unchecked.
Blocks copies(const convert::View<Complex>& v);
// Owned copies of the four blocks (no finiteness check: the core checks).
Blocks blocks(Ref& array, const char* name);
// Tangent blocks of shape (2, 2, r, c), finite:
// ValueError "tangent must be finite with shape [2, 2, r, c]".
Blocks tangent_blocks(Ref& array, std::size_t rows, std::size_t cols);
// Cotangent blocks of shape (2, 2, r, c), finite:
// ValueError "cotangent must be finite with shape (2, 2, r, c)".
Blocks cotangent_blocks(Ref& array, std::size_t rows, std::size_t cols);

// The four matrices' column-major entries back to back, in the first one's storage.
Matrix concatenated(std::array<Matrix, 4>&& parts);
// A new (2, 2, r, c) array over the concatenated blocks.
Ref blocks_array(Blocks&& parts);
// A new (4, r, c) array over the concatenated matrices.
Ref fields_array(std::array<Matrix, 4>&& parts);

}  // namespace quorix_py::smatrix
