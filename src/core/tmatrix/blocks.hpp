// The 2 x 2 diagonal blocks shared by the sphere and cylinder T-matrices:
// block j owns rows and columns 2j (polarization 1) and 2j + 1 (polarization
// 0), and T[(j, p), (j, q)] = M_pq of its Mie block; everything else is zero.
#pragma once

#include <cmath>
#include <complex>
#include <cstdint>

#include <span>

#include "core/coeffs/material.hpp"
#include "core/coeffs/small_matrix.hpp"
#include "core/numerics/memory.hpp"

namespace quorix_core::tmatrix {

using coeffs::small::Mat2;

// Storage order of the dense results.
enum class Layout : std::uint8_t { ColumnMajor, RowMajor };

// A square cotangent read in place: entry (r, c) at data[r * row_stride + c * col_stride].
struct CotangentView {
  const std::complex<double>* data = nullptr;
  std::uint64_t rows = 0, cols = 0;
  std::int64_t row_stride = 0, col_stride = 0;

  std::complex<double> operator()(std::uint64_t r, std::uint64_t c) const noexcept {
    return data[static_cast<std::int64_t>(r) * row_stride + static_cast<std::int64_t>(c) * col_stride];
  }
  // size x size with every part finite.
  bool is_finite_square(std::uint64_t size) const noexcept {
    if (rows != size || cols != size) return false;
    for (std::uint64_t c = 0; c < cols; ++c)
      for (std::uint64_t r = 0; r < rows; ++r) {
        const std::complex<double> z = (*this)(r, c);
        if (!std::isfinite(z.real()) || !std::isfinite(z.imag())) return false;
      }
    return true;
  }
};

// Tangents of b radii and b + 1 materials: counts as recorded, every part finite.
inline bool layer_tangents_valid(std::uint64_t boundaries, std::span<const double> radii,
                                 std::span<const coeffs::material::Material> materials) noexcept {
  bool valid = radii.size() == boundaries && materials.size() == boundaries + 1;
  for (std::size_t i = 0; valid && i < radii.size(); ++i) valid = std::isfinite(radii[i]);
  for (std::size_t j = 0; valid && j < materials.size(); ++j) {
    const coeffs::material::Material& t = materials[j];
    valid = std::isfinite(t.epsilon.real()) && std::isfinite(t.epsilon.imag()) && std::isfinite(t.mu.real()) &&
            std::isfinite(t.mu.imag()) && std::isfinite(t.kappa.real()) && std::isfinite(t.kappa.imag());
  }
  return valid;
}

// Writes block j's M (column-major) at its diagonal position of t.
inline void place(numerics::memory::ZeroedMatrix& t, Layout layout, std::uint64_t j, const Mat2& m) noexcept {
  const std::uint64_t n = t.rows();
  auto at = [&](std::uint64_t r, std::uint64_t c) -> std::complex<double>& {
    return layout == Layout::ColumnMajor ? t.data()[r + c * n] : t.data()[r * n + c];
  };
  at(2 * j, 2 * j) = m(1, 1);
  at(2 * j + 1, 2 * j) = m(0, 1);
  at(2 * j, 2 * j + 1) = m(1, 0);
  at(2 * j + 1, 2 * j + 1) = m(0, 0);
}

// The 2 x 2 cotangent of block j from (r, c) entries of the matrix.
template <class At>
Mat2 block_cotangent(std::uint64_t j, At&& at) {
  Mat2 g;
  g(0, 0) = at(2 * j + 1, 2 * j + 1);
  g(1, 0) = at(2 * j, 2 * j + 1);
  g(0, 1) = at(2 * j + 1, 2 * j);
  g(1, 1) = at(2 * j, 2 * j);
  return g;
}

}  // namespace quorix_core::tmatrix
