// Fixed-size complex matrices of the layered-scatterer recursions (2 x 2,
// 4 x 2, 4 x 4), held by value and stored column by column: entry (r, c) at
// r + R c. Products use plain complex multiplication and sum over the inner
// index in ascending order.
#pragma once

#include <array>
#include <complex>
#include <cstddef>

#include "core/numerics/complex.hpp"

namespace quorix_core::coeffs::small {

using cplx = std::complex<double>;

template <std::size_t R, std::size_t C>
struct Matrix {
  std::array<cplx, R * C> v{};

  static constexpr std::size_t rows = R;
  static constexpr std::size_t cols = C;
  cplx& operator()(std::size_t r, std::size_t c) noexcept { return v[r + R * c]; }
  const cplx& operator()(std::size_t r, std::size_t c) const noexcept { return v[r + R * c]; }
};

using Mat2 = Matrix<2, 2>;
using Mat42 = Matrix<4, 2>;
using Mat4 = Matrix<4, 4>;

// a b
template <std::size_t R, std::size_t K, std::size_t C>
Matrix<R, C> product(const Matrix<R, K>& a, const Matrix<K, C>& b) noexcept {
  Matrix<R, C> out;
  for (std::size_t c = 0; c < C; ++c)
    for (std::size_t r = 0; r < R; ++r) {
      cplx s = numerics::mul(a(r, 0), b(0, c));
      for (std::size_t k = 1; k < K; ++k) s += numerics::mul(a(r, k), b(k, c));
      out(r, c) = s;
    }
  return out;
}

// a^H b
template <std::size_t K, std::size_t R, std::size_t C>
Matrix<R, C> adjoint_product(const Matrix<K, R>& a, const Matrix<K, C>& b) noexcept {
  Matrix<R, C> out;
  for (std::size_t c = 0; c < C; ++c)
    for (std::size_t r = 0; r < R; ++r) {
      cplx s = numerics::mul(std::conj(a(0, r)), b(0, c));
      for (std::size_t k = 1; k < K; ++k) s += numerics::mul(std::conj(a(k, r)), b(k, c));
      out(r, c) = s;
    }
  return out;
}

// a b^H
template <std::size_t R, std::size_t K, std::size_t C>
Matrix<R, C> product_adjoint(const Matrix<R, K>& a, const Matrix<C, K>& b) noexcept {
  Matrix<R, C> out;
  for (std::size_t c = 0; c < C; ++c)
    for (std::size_t r = 0; r < R; ++r) {
      cplx s = numerics::mul(a(r, 0), std::conj(b(c, 0)));
      for (std::size_t k = 1; k < K; ++k) s += numerics::mul(a(r, k), std::conj(b(c, k)));
      out(r, c) = s;
    }
  return out;
}

template <std::size_t R, std::size_t C>
Matrix<R, C> operator+(const Matrix<R, C>& a, const Matrix<R, C>& b) noexcept {
  Matrix<R, C> out;
  for (std::size_t i = 0; i < R * C; ++i) out.v[i] = a.v[i] + b.v[i];
  return out;
}

template <std::size_t R, std::size_t C>
Matrix<R, C> operator-(const Matrix<R, C>& a, const Matrix<R, C>& b) noexcept {
  Matrix<R, C> out;
  for (std::size_t i = 0; i < R * C; ++i) out.v[i] = a.v[i] - b.v[i];
  return out;
}

// sum over all entries of conj(a_k) b_k; the cotangent of a real input is its
// real part.
template <std::size_t R, std::size_t C>
cplx pairing(const Matrix<R, C>& a, const Matrix<R, C>& b) noexcept {
  cplx s = 0.0;
  for (std::size_t i = 0; i < R * C; ++i) s += numerics::mul(std::conj(a.v[i]), b.v[i]);
  return s;
}

// Rows [first, first + 2) of a 4 x 2 matrix.
inline Mat2 rows_of(const Mat42& p, std::size_t first) noexcept {
  Mat2 out;
  for (std::size_t c = 0; c < 2; ++c)
    for (std::size_t r = 0; r < 2; ++r) out(r, c) = p(first + r, c);
  return out;
}

// The 4 x 2 matrix [upper; lower].
inline Mat42 stacked(const Mat2& upper, const Mat2& lower) noexcept {
  Mat42 out;
  for (std::size_t c = 0; c < 2; ++c)
    for (std::size_t r = 0; r < 2; ++r) {
      out(r, c) = upper(r, c);
      out(r + 2, c) = lower(r, c);
    }
  return out;
}

}  // namespace quorix_core::coeffs::small
