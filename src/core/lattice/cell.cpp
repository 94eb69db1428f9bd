/*
 * Builds BlochLattice values and applies their optional basis reductions. unreduced checks the
 * dimension and Bloch vector, copies the leading block, and derives the reciprocal basis and
 * volume. from_array adds reductions of both bases, and make accepts nested vectors. resolve_split
 * picks a default Ewald split from the wavenumber and cell size.
 */
#include "core/lattice/cell.hpp"

#include <cmath>

#include "core/lattice/reduce_basis.hpp"

namespace quorix_core::lattice::cell {

namespace {

// Converts the integer change of basis and its inverse transpose to doubles for given and round.
Matrix3 to_doubles(const geometry::reduce_basis::IntMatrix& a) noexcept {
  Matrix3 out{};
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j) out[i][j] = static_cast<double>(a[i][j]);
  return out;
}

}  // namespace

std::optional<Reduction> Reduction::make(const Matrix3& basis, std::uint64_t d) noexcept {
  const auto reduced = geometry::reduce_basis::reduce(basis, d);
  // An unchanged or refused reduction leaves the optional empty, and callers then use the given
  // basis.
  if (!reduced) return std::nullopt;
  return Reduction{to_doubles(reduced->first), to_doubles(reduced->second)};
}

Vector3 Reduction::given(const std::optional<Reduction>& reduction, const Vector3& y, std::uint64_t d) noexcept {
  if (!reduction) return y;
  Vector3 out{};
  for (std::size_t k = 0; k < 3; ++k) {
    double s = 0.0;
    // Example with d = 2, matrix rows (1,0) and (1,1), y = (2,3): out = (2+3, 3) = (5,3).
    for (std::size_t i = 0; i < d; ++i) s += y[i] * reduction->matrix[i][k];
    out[k] = s;
  }
  return out;
}

Vector3 Reduction::round(const std::optional<Reduction>& reduction, const Vector3& x, std::uint64_t d) noexcept {
  // Without a reduction all three components are rounded, those from d on included, halves away
  // from zero.
  if (!reduction) return {std::round(x[0]), std::round(x[1]), std::round(x[2])};
  Vector3 out{};
  for (std::size_t i = 0; i < 3; ++i) {
    double s = 0.0;
    for (std::size_t k = 0; k < d; ++k) s += reduction->inverse_transpose[i][k] * x[k];
    out[i] = std::round(s);
  }
  return out;
}

Result<BlochLattice> BlochLattice::from_array(const Matrix3& lattice, const Vector3& bloch, std::uint64_t d) {
  QX_TRY_ASSIGN(BlochLattice out, unreduced(lattice, bloch, d));
  out.lattice_reduction = Reduction::make(out.lattice, d);
  out.reciprocal_reduction = Reduction::make(out.reciprocal, d);
  return out;
}

Result<BlochLattice> BlochLattice::unreduced(const Matrix3& lattice, const Vector3& bloch, std::uint64_t d) {
  // d is checked before any array is indexed with it.
  if (d < 1 || d > 3) return Error::invalid_input(kDimensionOrBloch);
  for (std::uint64_t i = 0; i < d; ++i)
    if (!std::isfinite(bloch[i])) return Error::invalid_input(kDimensionOrBloch);

  BlochLattice out;
  out.dim = d;
  // Only the leading d x d block and the first d Bloch components are copied; the rest keep their
  // zero defaults.
  for (std::uint64_t i = 0; i < d; ++i) {
    out.bloch[i] = bloch[i];
    for (std::uint64_t j = 0; j < d; ++j) out.lattice[i][j] = lattice[i][j];
  }
  QX_TRY_ASSIGN(out.reciprocal, geometry::reciprocal(out.lattice, d));
  QX_TRY_ASSIGN(const double det, geometry::volume(out.lattice, d));
  // A non-finite determinant is refused as singular, so volume is always finite.
  if (!std::isfinite(det)) return Error::invalid_input(geometry::kSingular);
  out.volume = std::fabs(det);
  return out;
}

Result<BlochLattice> BlochLattice::make(const std::vector<std::vector<double>>& rows,
                                        const std::vector<double>& bloch) {
  const std::size_t d = rows.size();
  // An empty rows vector gives d = 0 and is refused, as is any row or Bloch vector whose length
  // differs from d.
  bool shaped = d >= 1 && d <= 3 && bloch.size() == d;
  for (const auto& row : rows) shaped = shaped && row.size() == d;
  if (!shaped) return Error::invalid_input(kLatticeShape);
  Matrix3 lattice{};
  Vector3 b{};
  for (std::size_t i = 0; i < d; ++i) {
    b[i] = bloch[i];
    for (std::size_t j = 0; j < d; ++j) lattice[i][j] = rows[i][j];
  }
  return from_array(lattice, b, d);
}

std::complex<double> resolve_split(std::uint64_t d, std::complex<double> k, double volume, std::complex<double> eta) {
  if (eta.real() != 0.0 || eta.imag() != 0.0) return eta;
  const double length = d == 1 ? volume : d == 2 ? std::sqrt(volume) : std::cbrt(volume);
  const double zr = k.real() * length, zi = k.imag() * length;
  const double n2 = zr * zr + zi * zi;
  // 1/(kL) is built from its components. Example k = 1, L = 2: z = 2, |1/z| = 0.5, f = max(0.25,
  // 1) = 1, eta ≈ 1.2533. For k = 32, L = 1: f = 4, eta = sqrt(2 pi)/8 ≈ 0.3133.
  const double ir = zr / n2, ii = -zi / n2;
  // max(|z| / 8, 1); a NaN quotient gives 1.
  const double f = std::fmax(0.125 / std::hypot(ir, ii), 1.0);
  constexpr double kSqrtTwoPi = 2.5066282746310002;
  return {kSqrtTwoPi * ir * f, kSqrtTwoPi * ii * f};
}

}  // namespace quorix_core::lattice::cell
