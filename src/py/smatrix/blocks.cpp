/*
 * Converts S-matrices between NumPy complex (2, 2, n, n) arrays and the four owned matrices of
 * Blocks, and back. block() makes a strided view of one slab without copying, and copies() turns
 * the four views into owned matrices; blocks, tangent_blocks and cotangent_blocks check shape or
 * finiteness before or after that copy. In the other direction, concatenated() packs four
 * equal-shaped matrices into one column-major buffer, and four_array hands it to NumPy as a (2, 2,
 * r, c) or (4, r, c) array by choosing strides. Every error sets a Python exception and then
 * throws PythonError.
 */
#include "py/smatrix/blocks.hpp"

#include <string>

#include "py/context.hpp"

namespace quorix_py::smatrix {
namespace {

// The Python error is set before the throw, so whatever catches PythonError finds the message
// already in place; the function never returns.
[[noreturn]] void shape_error(const char* name) {
  const std::string text = std::string(name) + " must have shape (2, 2, n, n) with n > 0";
  PyErr_SetString(PyExc_ValueError, text.c_str());
  throw PythonError{};
}

// Block (i, j) of a four-dimensional view, as a two-dimensional view.
convert::View<Complex> block(const convert::View<Complex>& v, std::size_t i, std::size_t j) {
  convert::View<Complex> b;
  // Strides are in elements, since they are added to a Complex pointer. For example, in a
  // C-ordered (2, 2, 3, 3) array with strides (18, 9, 3, 1), block (1, 0) starts 18 elements in.
  b.data = v.data + static_cast<std::ptrdiff_t>(i) * v.strides[0] + static_cast<std::ptrdiff_t>(j) * v.strides[1];
  b.shape = {v.shape[2], v.shape[3]};
  b.strides = {v.strides[2], v.strides[3]};
  return b;
}

// Returns false as soon as any entry of any of the four blocks is NaN or infinite.
bool all_finite(const Blocks& b) {
  for (const Matrix& m : b) {
    for (Eigen::Index k = 0; k < m.size(); ++k) {
      if (!convert::is_finite(m.data()[k])) return false;
    }
  }
  return true;
}

Ref four_array(std::array<Matrix, 4>&& parts, bool as_blocks) {
  // Rows and columns are read before concatenated() moves the matrices away.
  const auto r = static_cast<npy_intp>(parts[0].rows());
  const auto c = static_cast<npy_intp>(parts[0].cols());
  Matrix all = concatenated(std::move(parts));
  if (as_blocks) {
    const npy_intp dims[4] = {2, 2, r, c};
    // With r = c = 2 the strides are (8, 4, 1, 2), so block (0, 1) starts at element 4 and block
    // (1, 0) at element 8. Inside a block, rows step by 1 and columns by r, which is column-major.
    const npy_intp strides[4] = {2 * r * c, r * c, 1, r};
    return convert::owned_strided(std::move(all), dims, strides);
  }
  const npy_intp dims[3] = {4, r, c};
  // Matrix k starts at k·r·c, which is the same buffer as the four-dimensional case, viewed with
  // one axis of length 4.
  const npy_intp strides[3] = {r * c, 1, r};
  return convert::owned_strided(std::move(all), dims, strides);
}

}  // namespace

Blocks copies(const convert::View<Complex>& v) {
  Blocks out;
  // k / 2 and k % 2 visit (0,0), (0,1), (1,0), (1,1) in the order that Blocks stores them.
  for (std::size_t k = 0; k < 4; ++k) out[k] = convert::matrix_from_view(block(v, k / 2, k % 2));
  return out;
}

Ref smatrix_argument(PyObject* obj) { return convert::typed_array<Complex>(obj, 4); }

std::array<convert::View<Complex>, 4> block_views(const convert::View<Complex>& v, const char* name) {
  // Rejects n = 0 and non-square blocks. For example, (2, 2, 3, 4) fails, and so does (2, 2, 0,
  // 0).
  if (v.ndim() != 4 || v.shape[0] != 2 || v.shape[1] != 2 || v.shape[2] == 0 || v.shape[3] != v.shape[2]) {
    shape_error(name);
  }
  return {block(v, 0, 0), block(v, 0, 1), block(v, 1, 0), block(v, 1, 1)};
}

namespace {

// Only equality of the last two extents is checked, so n = 0 passes here, unlike in block_views.
// Any direction above 1 is rejected.
void check_tr_blocks(bool four_dimensional, const std::size_t* shape, std::uint64_t direction) {
  if (!four_dimensional || shape[0] != 2 || shape[1] != 2 || shape[2] != shape[3] || direction > 1) {
    PyErr_SetString(PyExc_ValueError, "require square (2,2,n,n) scattering blocks and direction 0/1");
    throw PythonError{};
  }
}

}  // namespace

std::array<convert::View<Complex>, 2> tr_blocks(const convert::View<Complex>& v, std::uint64_t direction) {
  check_tr_blocks(v.ndim() == 4, v.shape.data(), direction);
  const std::size_t d = static_cast<std::size_t>(direction);
  // Direction 0 gives blocks (0,0) and (1,0). Direction 1 gives blocks (1,1) and (0,1).
  return {block(v, d, d), block(v, 1 - d, d)};
}

std::array<convert::FixedView<Complex, 2>, 2> tr_blocks(const convert::FixedView<Complex, 4>& v,
                                                         std::uint64_t direction) {
  check_tr_blocks(true, v.shape.data(), direction);
  const auto d = static_cast<std::ptrdiff_t>(direction);
  // Uses the same offset arithmetic as block(), but for a fixed-rank view.
  auto at = [&](std::ptrdiff_t i, std::ptrdiff_t j) {
    return convert::FixedView<Complex, 2>{v.data + i * v.strides[0] + j * v.strides[1], {v.shape[2], v.shape[3]},
                                          {v.strides[2], v.strides[3]}};
  };
  return {at(d, d), at(1 - d, d)};
}

Blocks blocks(Ref& array, const char* name) {
  const convert::View<Complex> v = convert::view<Complex>(array);
  // Called only for its shape check; the returned views are discarded.
  block_views(v, name);
  return copies(v);
}

Blocks tangent_blocks(Ref& array, std::size_t rows, std::size_t cols) {
  const std::size_t shape[4] = {2, 2, rows, cols};
  return copies(convert::finite_tangent<Complex>(array, shape));
}

Blocks cotangent_blocks(Ref& array, std::size_t rows, std::size_t cols) {
  const std::size_t shape[4] = {2, 2, rows, cols};
  Blocks out = copies(convert::cotangent_view(array, shape));
  // Finiteness is tested on the copies, after the shape has been checked during the copy.
  if (!all_finite(out)) context::raise_cotangent_error(shape);
  return out;
}

Matrix concatenated(std::array<Matrix, 4>&& parts) {
  const Eigen::Index r = parts[0].rows(), c = parts[0].cols();
  for (const Matrix& m : parts) {
    // All four matrices must share the first one's shape; otherwise a layout error is raised.
    if (m.rows() != r || m.cols() != c) convert::raise_layout_error(convert::LayoutError::IncompatibleShape);
  }
  // Column-major: appending columns keeps the first block's entries in place.
  Matrix all = std::move(parts[0]);
  all.conservativeResize(r, 4 * c);
  for (Eigen::Index k = 1; k < 4; ++k) {
    all.middleCols(k * c, c) = parts[k];
    // Each source matrix is emptied right after it is copied, so its memory is released before the
    // next one is copied.
    parts[k] = Matrix();
  }
  return all;
}

Ref blocks_array(Blocks&& parts) { return four_array(std::move(parts), true); }

Ref fields_array(std::array<Matrix, 4>&& parts) { return four_array(std::move(parts), false); }

}  // namespace quorix_py::smatrix
