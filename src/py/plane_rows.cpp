/*
 * Lays n complex triples into a 3 x n column-major matrix whose buffer then serves as a C-ordered
 * (n, 3) array: element (j, c) sits at 3j + c.
 */
#include "py/plane_rows.hpp"

#include "py/numpy.hpp"

namespace quorix_py::plane {

Ref complex_rows(const std::vector<quorix_core::pw::polarization::Vector3>& rows) {
  convert::Matrix m(3, static_cast<Eigen::Index>(rows.size()));
  for (std::size_t j = 0; j < rows.size(); ++j) {
    for (std::size_t c = 0; c < 3; ++c) m(static_cast<Eigen::Index>(c), static_cast<Eigen::Index>(j)) = rows[j][c];
  }
  const npy_intp dims[2] = {static_cast<npy_intp>(rows.size()), 3};
  const npy_intp strides[2] = {3, 1};
  return convert::owned_strided(std::move(m), dims, strides);
}

}  // namespace quorix_py::plane
