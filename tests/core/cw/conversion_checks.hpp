// Test-only pieces shared by the conversion tests: a dense sample cotangent,
// the two sides of the dot-product test, and bitwise matrix equality.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <vector>

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include "core/basis/gradient.hpp"
#include "test_support.hpp"

namespace quorix_test::conversion {

using Matrix = Eigen::MatrixXcd;
using Position = quorix_core::basis::Position;

// Nonzero everywhere, no structure the matrix could share.
inline Matrix sample_cotangent(Eigen::Index rows, Eigen::Index cols) {
  Matrix ct(rows, cols);
  for (Eigen::Index j = 0; j < cols; ++j) {
    for (Eigen::Index i = 0; i < rows; ++i) ct(i, j) = {std::sin(1.0 + i + 3.0 * j), std::cos(2.0 * i - j)};
  }
  return ct;
}

// Re(sum conj(ct) d).
inline double pairing(const Matrix& ct, const Matrix& d) {
  double s = 0.0;
  for (Eigen::Index k = 0; k < d.size(); ++k) s += (std::conj(ct.data()[k]) * d.data()[k]).real();
  return s;
}

// The position and wavenumber part of the input pairing; sum collects the
// position cotangents component by component.
inline double input_pairing(const quorix_core::basis::ExpansionGradient& g, const std::vector<Position>& dst,
                            const std::vector<Position>& src, const std::array<std::complex<double>, 2>& ks,
                            std::array<double, 3>& sum) {
  double s = 0.0;
  auto add = [&](const std::vector<Position>& cot, const std::vector<Position>& t) {
    for (std::size_t i = 0; i < t.size(); ++i) {
      for (int a = 0; a < 3; ++a) {
        s += cot[i][a] * t[i][a];
        sum[a] += cot[i][a];
      }
    }
  };
  add(g.destination_positions, dst);
  add(g.source_positions, src);
  for (int p = 0; p < 2; ++p) s += (std::conj(g.ks[p]) * ks[p]).real();
  return s;
}

// A tangent matrix against the central difference of the matrix along the
// same tangent, at(h) being the matrix at step h.
template <class At>
void expect_central_difference(const Matrix& tangent, At&& at) {
  const double h = 1e-5;
  const Matrix fd = (at(h) - at(-h)) / (2.0 * h);
  EXPECT_LT((tangent - fd).cwiseAbs().maxCoeff(), 1e-7 * std::max(1.0, fd.cwiseAbs().maxCoeff()));
}

inline bool same_matrix(const Matrix& a, const Matrix& b) {
  if (a.rows() != b.rows() || a.cols() != b.cols()) return false;
  for (Eigen::Index k = 0; k < a.size(); ++k) {
    if (!same_bits(a.data()[k], b.data()[k])) return false;
  }
  return true;
}

}  // namespace quorix_test::conversion
