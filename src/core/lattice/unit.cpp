/*
 * Moves a lattice-sum request to a cell whose largest lattice entry lies in [1, 2). Lengths are
 * scaled by 2^-e and inverse lengths by 2^e using ldexp, which is exact while the results stay
 * normal. Nothing is returned when e is 0 or when a scaled input leaves the range.
 */
#include "core/lattice/unit.hpp"

#include <cmath>

namespace quorix_core::lattice::unit {

namespace {

bool finite(const Vector3& v) noexcept { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

bool finite(const Matrix3& m) noexcept { return finite(m[0]) && finite(m[1]) && finite(m[2]); }

Matrix3 times(const Matrix3& m, int e) noexcept {
  Matrix3 out{};
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j) out[i][j] = std::ldexp(m[i][j], e);
  return out;
}

Vector3 times(const Vector3& v, int e) noexcept {
  return {std::ldexp(v[0], e), std::ldexp(v[1], e), std::ldexp(v[2], e)};
}

}  // namespace

std::optional<Scaled> to_unit_cell(const cell::BlochLattice& lattice, const Vector3& shift, std::complex<double> k) {
  const std::uint64_t d = lattice.dim;
  double largest = 0.0;
  for (std::uint64_t i = 0; i < d && i < 3; ++i)
    for (std::uint64_t j = 0; j < d && j < 3; ++j) largest = std::fmax(largest, std::fabs(lattice.lattice[i][j]));
  // Zero, subnormal, infinite or NaN entries give nothing.
  if (!std::isnormal(largest)) return std::nullopt;
  // Example: a largest entry of 12 gives e = 3, so that entry becomes 1.5 and k is multiplied by
  // 8.
  const int e = std::ilogb(largest);
  if (e == 0) return std::nullopt;

  // Rows from d on of the reciprocal basis are 2 pi e_k, not lengths^-1;
  // reductions are integer matrices.
  Scaled s;
  s.exponent = e;
  s.lattice = lattice;
  s.lattice.lattice = times(lattice.lattice, -e);
  for (std::uint64_t i = 0; i < d && i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j) s.lattice.reciprocal[i][j] = std::ldexp(lattice.reciprocal[i][j], e);
  s.lattice.bloch = times(lattice.bloch, e);
  // The volume of a d-dimensional cell scales by 2^(-d e).
  s.lattice.volume = std::ldexp(lattice.volume, -static_cast<int>(d) * e);
  s.shift = times(shift, -e);
  s.k = {std::ldexp(k.real(), e), std::ldexp(k.imag(), e)};
  // The volume must stay normal, not just finite.
  const bool representable = finite(s.lattice.reciprocal) && finite(s.lattice.bloch) && finite(s.shift) &&
                             std::isnormal(s.lattice.volume) && std::isfinite(s.k.real()) &&
                             std::isfinite(s.k.imag());
  if (!representable) return std::nullopt;
  return s;
}

}  // namespace quorix_core::lattice::unit
