// Fixtures of the dense linear-algebra tests: seeded random matrices, a naive
// reference product and comparisons.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <random>

#include "core/linalg/matrix.hpp"
#include "core/threads/threads.hpp"

namespace quorix_test::linalg {

using quorix_core::linalg::cplx;
using quorix_core::linalg::Matrix;

inline Matrix random_matrix(std::uint64_t rows, std::uint64_t cols, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Matrix m(static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(cols));
  for (Eigen::Index j = 0; j < m.cols(); ++j)
    for (Eigen::Index i = 0; i < m.rows(); ++i) m(i, j) = cplx(u(gen), u(gen));
  return m;
}

// Sum over l of a(i, l) b(l, j) in long double, as the reference.
inline Matrix naive_product(const Matrix& a, const Matrix& b) {
  Matrix c(a.rows(), b.cols());
  for (Eigen::Index j = 0; j < b.cols(); ++j)
    for (Eigen::Index i = 0; i < a.rows(); ++i) {
      std::complex<long double> s{};
      for (Eigen::Index l = 0; l < a.cols(); ++l)
        s += std::complex<long double>(a(i, l)) * std::complex<long double>(b(l, j));
      c(i, j) = cplx(static_cast<double>(s.real()), static_cast<double>(s.imag()));
    }
  return c;
}

inline double max_abs(const Matrix& m) { return m.size() == 0 ? 0.0 : m.cwiseAbs().maxCoeff(); }

inline bool same_bits(const Matrix& a, const Matrix& b) {
  return a.rows() == b.rows() && a.cols() == b.cols() &&
         std::memcmp(a.data(), b.data(), sizeof(cplx) * static_cast<std::size_t>(a.size())) == 0;
}

// Sets the thread budget for the lifetime of the object.
class Budget {
 public:
  explicit Budget(std::uint64_t threads) { quorix_core::threads::set_num_threads(threads); }
  ~Budget() { quorix_core::threads::set_num_threads(std::nullopt); }
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;
};

}  // namespace quorix_test::linalg
