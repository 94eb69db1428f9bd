// Fixtures of the S-matrix tests: seeded random S-matrices, the pairing of the
// dot-product test and comparisons.
#pragma once

#include <cmath>
#include <array>
#include <complex>
#include <cstdint>
#include <cstring>
#include <random>

#include "core/smatrix/mod.hpp"

namespace quorix_test::smatrix {

using quorix_core::smatrix::cplx;
using quorix_core::smatrix::Matrix;
using quorix_core::smatrix::SMatrix;

inline Matrix random_block(std::uint64_t n, std::uint64_t seed, double scale = 1.0) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Matrix m(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n));
  for (Eigen::Index i = 0; i < m.size(); ++i) m.data()[i] = scale * cplx(u(gen), u(gen));
  return m;
}

inline SMatrix random_smatrix(std::uint64_t n, std::uint64_t seed, double scale = 0.5) {
  return {random_block(n, seed, scale), random_block(n, seed + 1, scale), random_block(n, seed + 2, scale),
          random_block(n, seed + 3, scale)};
}

// Random blocks with S11 shifted by the identity, so that it is well conditioned.
inline SMatrix invertible_smatrix(std::uint64_t n, std::uint64_t seed) {
  SMatrix s = random_smatrix(n, seed);
  s[3] += Matrix::Identity(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n));
  return s;
}

// Re sum conj(a) b over every entry of every block.
inline double pairing(const SMatrix& a, const SMatrix& b) {
  double s = 0.0;
  for (int k = 0; k < 4; ++k) s += (a[k].conjugate().cwiseProduct(b[k])).sum().real();
  return s;
}

inline double max_difference(const SMatrix& a, const SMatrix& b) {
  double d = 0.0;
  for (int k = 0; k < 4; ++k) d = std::max(d, (a[k] - b[k]).cwiseAbs().maxCoeff());
  return d;
}

inline SMatrix combine(const SMatrix& a, double wa, const SMatrix& b, double wb) {
  SMatrix s;
  for (int k = 0; k < 4; ++k) s[k] = wa * a[k] + wb * b[k];
  return s;
}

// [[S00, S01], [S10, S11]] as one 2n x 2n matrix.
inline Matrix joined(const SMatrix& s) {
  const Eigen::Index n = s[0].rows();
  Matrix m(2 * n, 2 * n);
  m << s[0], s[1], s[2], s[3];
  return m;
}

inline bool same_bits(const SMatrix& a, const SMatrix& b) {
  for (int k = 0; k < 4; ++k) {
    if (a[k].rows() != b[k].rows() || a[k].cols() != b[k].cols()) return false;
    for (Eigen::Index i = 0; i < a[k].size(); ++i)
      if (std::memcmp(&a[k].data()[i], &b[k].data()[i], sizeof(cplx)) != 0) return false;
  }
  return true;
}

// The axial wavenumber sqrt(k^2 - qa^2 - qb^2) with a nonnegative imaginary part.
inline cplx axial(cplx k, double qa, double qb = 0.0) {
  cplx kz = std::sqrt(k * k - qa * qa - qb * qb);
  if (kz.imag() < 0.0) kz = -kz;
  return kz;
}

// The 4 x 4 matrix of an order-2 S-matrix with every amplitude scaled by the
// square root of its mode's flux: root_flux[medium][helicity], medium 0 the
// lower port. Outgoing (a_top, b_bot), incoming (a_bot, b_top).
inline Matrix flux_scaled(const SMatrix& s, const std::array<std::array<double, 2>, 2>& root_flux) {
  const Matrix full = joined(s);
  Matrix out(4, 4);
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      out(r, c) = root_flux[r < 2 ? 1 : 0][r % 2] * full(r, c) / root_flux[c < 2 ? 0 : 1][c % 2];
  return out;
}

}  // namespace quorix_test::smatrix
