// Forward and reverse derivatives of sampled fields and of the sampling
// operator. A mode's wavenumber tangent and cotangent are those of its
// polarization, also in an achiral medium (there both wavenumbers move
// together). Reverse results satisfy, for tangent t and cotangent g,
//   Re sum conj(g) J t = Re sum conj(z-bar) dz + sum x-bar dx
// over complex inputs z and real inputs x.
#include <cmath>

#include "core/fields/blocks.hpp"
#include "core/fields/sampled.hpp"
#include "core/numerics/complex.hpp"

namespace quorix_core::fields {

namespace {

using numerics::mul;

// True only when both parts are finite; a NaN or infinity in either part fails.
bool finite(cplx z) noexcept { return std::isfinite(z.real()) && std::isfinite(z.imag()); }

// Bundles the caller's tangents into one GeometryTangent; a nullopt axial selects the width-4
// contraction, while a span adds each mode's kz direction.
GeometryTangent geometry(std::span<const Point> points, std::span<const basis::Position> positions,
                         std::array<cplx, 2> wavenumbers, std::optional<std::span<const double>> axial) {
  return GeometryTangent{points, positions, wavenumbers, axial};
}

// Forward derivative at each point: the sum over modes of c_n times the mode's change along the
// geometry tangent, plus the mode's value times dc_n (the product rule for a coefficient-weighted
// sum). The coefficient tangent is checked for length and finiteness before the geometry tangent,
// so a bad dc is reported first.
template <std::size_t N>
Result<std::vector<Field>> field_pushforward(const WaveSet& waves, std::span<const Point> points,
                                             std::span<const cplx> coefficients, std::span<const cplx> dc,
                                             const GeometryTangent& t) {
  if (dc.size() != waves.mode_count()) return Error::invalid_input(kCoefficientTangent);
  for (cplx z : dc) {
    if (!finite(z)) return Error::invalid_input(kCoefficientTangent);
  }
  QX_TRY(t.validate(waves, points.size()));
  const std::size_t M = waves.mode_count();
  // map_points gives each chunk its own cache and returns fields in point order; a failure is that
  // of the lowest failing point.
  return detail::map_points<N>(waves, points, [&](std::uint64_t i, SampleCache<N>& cache) -> Result<Field> {
    Field f{};
    WaveSample W;
    for (std::size_t n = 0; n < M; ++n) {
      QX_TRY(waves.sample<N>(n, points[i], cache, W.data()));
      const Field T = t.contract(waves, i, n, W);
      // The first term moves the mode with the coefficient held fixed, the second moves the
      // coefficient with the mode held fixed.
      for (int c = 0; c < 3; ++c) f[c] += mul(coefficients[n], T[c]) + mul(W[c], dc[n]);
    }
    return f;
  });
}

// The same field cotangent component meets every mode at a point, so cot ignores the mode index.
// The weight is the primal coefficient, and coefficient gradients are collected because a field
// depends on them.
template <std::size_t N>
Result<Accumulator> field_pullback(const WaveSet& waves, std::span<const Point> points,
                                   std::span<const cplx> coefficients, std::span<const Field> cotangent,
                                   std::vector<Point>& rows) {
  return detail::reverse<N>(
      waves, points, true, [&](std::uint64_t i, std::size_t, int c) { return cotangent[i][c]; },
      [&](std::size_t n) { return coefficients[n]; }, rows);
}

// Each operator entry's tangent is that of one mode sample alone, with no coefficient.
template <std::size_t N>
Result<Matrix> operator_pushforward(const WaveSet& waves, std::span<const Point> points, const GeometryTangent& t) {
  QX_TRY(t.validate(waves, points.size()));
  return detail::fill_operator<N>(waves, points, [&](std::uint64_t i, std::size_t j, const cplx* s, cplx* out) {
    WaveSample W;
    // The sample buffer is copied into a WaveSample because contract takes that type and reads
    // entries up to index 17.
    std::copy_n(s, 18, W.begin());
    const Field T = t.contract(waves, i, j, W);
    out[0] = T[0];
    out[1] = T[1];
    out[2] = T[2];
  });
}

// Each (point, mode) pair has its own cotangent entry, at row 3i + c of column n. The weight is 1,
// and coefficient gradients are off since the operator has no coefficients.
template <std::size_t N>
Result<Accumulator> operator_pullback(const WaveSet& waves, std::span<const Point> points, const Matrix& cotangent,
                                      std::vector<Point>& rows) {
  return detail::reverse<N>(
      waves, points, false,
      [&](std::uint64_t i, std::size_t n, int c) { return cotangent(static_cast<Eigen::Index>(3 * i + c), n); },
      [](std::size_t) { return cplx{1.0, 0.0}; }, rows);
}

// One cotangent field is needed per point, with every component finite; an empty cotangent passes
// only when there are no points.
Status check_cotangent(std::span<const Field> cotangent, std::size_t points) {
  if (cotangent.size() != points) return Error::invalid_input(kFieldCotangent);
  for (const Field& f : cotangent) {
    for (cplx z : f) {
      if (!finite(z)) return Error::invalid_input(kFieldCotangent);
    }
  }
  return {};
}

// The shape must be exactly 3P rows by one column per mode, with every entry finite.
Status check_cotangent(const Matrix& cotangent, std::size_t points, std::size_t modes) {
  if (static_cast<std::uint64_t>(cotangent.rows()) != 3 * static_cast<std::uint64_t>(points) ||
      static_cast<std::uint64_t>(cotangent.cols()) != modes || !numerics::memory::all_finite(cotangent)) {
    return Error::invalid_input(kOperatorCotangent);
  }
  return {};
}

// reverse adds each point's contribution into rows[i], so the rows must start zeroed. Reserving
// through reserved turns a failed allocation into an OutOfMemory error for n * sizeof(Point)
// bytes.
Result<std::vector<Point>> zero_rows(std::size_t n) {
  QX_TRY_ASSIGN(std::vector<Point> rows, detail::reserved<Point>(n));
  rows.assign(n, Point{});
  return rows;
}

// The accumulator is consumed: the point rows join its gradient, and the gradient is moved out.
FieldGradient assemble(Accumulator&& acc, std::vector<Point>&& rows) {
  acc.gradient.points = std::move(rows);
  return std::move(acc.gradient);
}

}  // namespace

// Adds right into left entry by entry. Each loop stops at the shorter length, so an empty vector
// (coefficients when they were not collected, or axial below width 5) contributes nothing. The
// wavenumber pair is always summed.
Accumulator Accumulator::merge(Accumulator left, const Accumulator& right) {
  auto& l = left.gradient;
  const auto& r = right.gradient;
  for (std::size_t i = 0; i < std::min(l.coefficients.size(), r.coefficients.size()); ++i) {
    l.coefficients[i] += r.coefficients[i];
  }
  for (std::size_t i = 0; i < std::min(l.positions.size(), r.positions.size()); ++i) {
    for (int d = 0; d < 3; ++d) l.positions[i][d] += r.positions[i][d];
  }
  l.wavenumbers[0] += r.wavenumbers[0];
  l.wavenumbers[1] += r.wavenumbers[1];
  for (std::size_t i = 0; i < std::min(left.axial.size(), right.axial.size()); ++i) left.axial[i] += right.axial[i];
  return left;
}

// ---- fields -----------------------------------------------------------------------

Result<std::vector<Field>> FieldResidual::pushforward(std::span<const cplx> coefficients,
                                                      std::span<const Point> points,
                                                      std::span<const basis::Position> positions,
                                                      std::array<cplx, 2> wavenumbers) const {
  // Here coefficients is the tangent dc, while coefficients_ holds the primal coefficients;
  // width-4 jets carry x, y, z and k.
  return field_pushforward<4>(waves_, points_, coefficients_, coefficients,
                              geometry(points, positions, wavenumbers, std::nullopt));
}

Result<std::vector<Field>> FieldResidual::pushforward_axial(std::span<const cplx> coefficients,
                                                            std::span<const Point> points,
                                                            std::span<const basis::Position> positions,
                                                            std::array<cplx, 2> wavenumbers,
                                                            std::span<const double> axial) const {
  // Width 5 adds the kz direction, scaled per mode by axial.
  return field_pushforward<5>(waves_, points_, coefficients_, coefficients,
                              geometry(points, positions, wavenumbers, axial));
}

Result<FieldGradient> FieldResidual::pullback(std::span<const Field> cotangent) const {
  // The cotangent is validated before any row memory is reserved.
  QX_TRY(check_cotangent(cotangent, points_.size()));
  QX_TRY_ASSIGN(std::vector<Point> rows, zero_rows(points_.size()));
  QX_TRY_ASSIGN(Accumulator acc, field_pullback<4>(waves_, points_, coefficients_, cotangent, rows));
  return assemble(std::move(acc), std::move(rows));
}

Result<AxialGradient> FieldResidual::pullback_axial(std::span<const Field> cotangent) const {
  QX_TRY(check_cotangent(cotangent, points_.size()));
  // Axial derivatives exist only for cylindrical bases. This is checked after the cotangent, so a
  // bad cotangent is reported first.
  if (!waves_.cylindrical()) return Error::invalid_input(kAxialSpherical);
  QX_TRY_ASSIGN(std::vector<Point> rows, zero_rows(points_.size()));
  QX_TRY_ASSIGN(Accumulator acc, field_pullback<5>(waves_, points_, coefficients_, cotangent, rows));
  // The axial part is taken out before assemble consumes the accumulator.
  std::vector<double> axial = std::move(acc.axial);
  return AxialGradient{assemble(std::move(acc), std::move(rows)), std::move(axial)};
}

// ---- operators --------------------------------------------------------------------

Result<Matrix> OperatorResidual::pushforward(std::span<const Point> points, std::span<const basis::Position> positions,
                                             std::array<cplx, 2> wavenumbers) const {
  // The operator residual has no coefficients, so only geometry enters its tangent.
  return operator_pushforward<4>(waves_, points_, geometry(points, positions, wavenumbers, std::nullopt));
}

Result<Matrix> OperatorResidual::pushforward_axial(std::span<const Point> points,
                                                   std::span<const basis::Position> positions,
                                                   std::array<cplx, 2> wavenumbers,
                                                   std::span<const double> axial) const {
  return operator_pushforward<5>(waves_, points_, geometry(points, positions, wavenumbers, axial));
}

Result<FieldGradient> OperatorResidual::pullback(const Matrix& cotangent) const {
  // The cotangent's shape follows the stored points and the mode count of the stored waves.
  QX_TRY(check_cotangent(cotangent, points_.size(), waves_.mode_count()));
  QX_TRY_ASSIGN(std::vector<Point> rows, zero_rows(points_.size()));
  QX_TRY_ASSIGN(Accumulator acc, operator_pullback<4>(waves_, points_, cotangent, rows));
  return assemble(std::move(acc), std::move(rows));
}

Result<AxialGradient> OperatorResidual::pullback_axial(const Matrix& cotangent) const {
  QX_TRY(check_cotangent(cotangent, points_.size(), waves_.mode_count()));
  if (!waves_.cylindrical()) return Error::invalid_input(kAxialSpherical);
  QX_TRY_ASSIGN(std::vector<Point> rows, zero_rows(points_.size()));
  QX_TRY_ASSIGN(Accumulator acc, operator_pullback<5>(waves_, points_, cotangent, rows));
  std::vector<double> axial = std::move(acc.axial);
  return AxialGradient{assemble(std::move(acc), std::move(rows)), std::move(axial)};
}

}  // namespace quorix_core::fields
