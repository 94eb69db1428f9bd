/*
 * Turns a basis, points and two wavenumbers into a validated WaveSet with its points. It evaluates
 * fields as coefficient-weighted sums of mode samples, and the sampling operator as the matrix of
 * those samples. Each record pairs the primal values with a residual that keeps the waves and
 * points for the derivative passes. Residual state is saved as an exact-length byte image: point
 * count, basis, wavenumbers, helicity and singular flags, points, then coefficients for fields.
 */
#include "core/fields/sampled.hpp"

#include <algorithm>
#include <cmath>
#include <new>

#include "core/fields/blocks.hpp"
#include "core/numerics/complex.hpp"
#include "core/numerics/parallel/parallel.hpp"
#include "core/saved/basis.hpp"
#include "core/threads/threads.hpp"

namespace quorix_core::fields {

namespace {

using numerics::mul;

// A point is finite only when all three of its coordinates are.
bool finite(const Point& p) noexcept { return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]); }

bool finite(cplx z) noexcept { return std::isfinite(z.real()) && std::isfinite(z.imag()); }

}  // namespace

// Any non-finite coordinate rejects the whole set; an empty set passes.
Status validate_points(std::span<const Point> points) {
  for (const Point& p : points) {
    if (!finite(p)) return Error::invalid_input(kPointsFinite);
  }
  return {};
}

// The basis is checked before the points, and only then is the WaveSet built with of_valid_basis.
Result<SampledState> sampled_waves(basis::MultipoleBasis basis, std::vector<Point> points, std::array<cplx, 2> ks,
                                   bool helicity, bool singular) {
  QX_TRY(std::visit([](const auto& b) { return b.validate(); }, basis));
  QX_TRY(validate_points(points));
  QX_TRY_ASSIGN(WaveSet waves, WaveSet::of_valid_basis(std::move(basis), ks, helicity, singular));
  return SampledState{std::move(waves), std::move(points)};
}

// Width-0 samples carry values only. Coefficients must hold one entry per mode, which field_record
// checks beforehand.
Result<std::vector<Field>> field(const WaveSet& waves, std::span<const cplx> coefficients,
                                 std::span<const Point> points) {
  const std::size_t modes = waves.mode_count();
  return detail::map_points<0>(waves, points, [&](std::uint64_t i, SampleCache<0>& cache) -> Result<Field> {
    Field f{};
    cplx w[3];
    for (std::size_t j = 0; j < modes; ++j) {
      QX_TRY(waves.sample<0>(j, points[i], cache, w));
      for (int c = 0; c < 3; ++c) f[c] += mul(coefficients[j], w[c]);
    }
    return f;
  });
}

// ---- geometry tangents -----------------------------------------------------------

Status GeometryTangent::validate(const WaveSet& waves, std::size_t point_count) const {
  // Counts are checked first (one tangent per point and one per basis position), then the
  // finiteness of every entry.
  bool ok = points.size() == point_count && positions.size() == waves.position_count() && finite(wavenumbers[0]) &&
            finite(wavenumbers[1]);
  for (std::size_t i = 0; ok && i < points.size(); ++i) ok = finite(points[i]);
  for (std::size_t i = 0; ok && i < positions.size(); ++i) ok = finite(positions[i]);
  if (!ok) return Error::invalid_input(kGeometryTangent);
  // The axial part is optional; when given, it needs a cylindrical basis and one finite value per
  // mode.
  if (!axial) return {};
  if (!waves.cylindrical()) return Error::invalid_input(kAxialSpherical);
  if (axial->size() != waves.mode_count()) return Error::invalid_input(kAxialTangent);
  for (double v : *axial) {
    if (!std::isfinite(v)) return Error::invalid_input(kAxialTangent);
  }
  return {};
}

// Sample layout: entry c is the value, 3 + 3c + d the derivative of component c along offset axis
// d, 12 + c along k and 15 + c along kz. A mode sees the point and its position only through their
// offset, so the offset tangent is the point tangent minus the position tangent; moving both by
// (1, 0, 0) gives d = 0.
Field GeometryTangent::contract(const WaveSet& waves, std::size_t i, std::size_t j, const WaveSample& w) const noexcept {
  const std::uint64_t p = waves.position_index(j);
  const cplx dk = wavenumbers[waves.polarization(j)];
  const double d[3] = {points[i][0] - positions[p][0], points[i][1] - positions[p][1], points[i][2] - positions[p][2]};
  Field t;
  for (int c = 0; c < 3; ++c) {
    cplx v{};
    v += w[3 + 3 * c] * d[0];
    v += w[4 + 3 * c] * d[1];
    v += w[5 + 3 * c] * d[2];
    v += mul(dk, w[12 + c]);
    if (axial) v += w[15 + c] * (*axial)[j];
    t[c] = v;
  }
  return t;
}

// ---- saved state ---------------------------------------------------------------

Result<std::uint64_t> OperatorResidual::state_size(std::uint64_t modes, std::uint64_t positions, std::uint64_t points,
                                                   bool cylindrical) {
  saved::StateSize size;
  // Each mode takes a record of the cylindrical or spherical size, each position a fixed record,
  // and each point 24 bytes for its three coordinates. total returns a Result that callers
  // propagate.
  size.add(modes, cylindrical ? saved::kCylindricalRecordSize : saved::kSphericalRecordSize);
  size.add(positions, saved::kPositionRecordSize);
  size.add(16).add(43).add(points, 24);
  return size.total();
}

// This write order is the read order of read_sampled_state; changing one needs the other and
// state_size to match.
void write_sampled_state(saved::Writer& out, const WaveSet& waves, std::span<const Point> points) {
  out.usize(points.size());
  saved::write_basis(out, waves.basis());
  out.complex(waves.ks()[0]);
  out.complex(waves.ks()[1]);
  out.flag(waves.helicity());
  out.flag(waves.singular());
  for (const Point& p : points) {
    for (double v : p) out.f64(v);
  }
}

Result<ReadState> read_sampled_state(saved::ByteView bytes, bool with_coefficients) {
  // A state no longer than its leading point count is rejected before any parsing.
  if (bytes.size() <= 8) return saved::invalid();
  // This first reader only peeks at the point count, basis kind and basis counts to compute the
  // expected length. A fresh reader then parses from byte 8, past the point count.
  saved::Reader head(bytes);
  QX_TRY_ASSIGN(const std::uint64_t P, head.usize());
  QX_TRY_ASSIGN(const std::uint8_t kind, head.byte());
  // Kind 1 is cylindrical and 0 spherical; any other byte is invalid.
  if (kind > 1) return saved::invalid();
  QX_TRY_ASSIGN(const auto counts,
                saved::read_basis_counts(head, kind == 1 ? saved::kCylindricalRecordSize : saved::kSphericalRecordSize));
  QX_TRY_ASSIGN(std::uint64_t expected, OperatorResidual::state_size(counts.first, counts.second, P, kind == 1));
  if (with_coefficients) {
    // Coefficients add 16 bytes per mode. Keeping the mode count below 2^60 keeps 16 times it
    // below 2^64, and the addition itself is overflow-checked.
    if (counts.first >= (std::uint64_t{1} << 60)) return saved::invalid();
    if (__builtin_add_overflow(expected, 16 * counts.first, &expected)) return saved::invalid();
  }
  // The length must match exactly, so truncated or padded input fails here.
  if (bytes.size() != expected) return saved::invalid();
  saved::Reader r(bytes.subspan(8));
  QX_TRY_ASSIGN(basis::MultipoleBasis basis, saved::read_basis(r));
  std::array<cplx, 2> ks;
  QX_TRY_ASSIGN(ks[0], r.complex());
  QX_TRY_ASSIGN(ks[1], r.complex());
  QX_TRY_ASSIGN(const std::uint8_t helicity, r.byte());
  if (helicity > 1) return saved::invalid();
  QX_TRY_ASSIGN(const bool singular, saved::read_radial(r));
  QX_TRY_ASSIGN(WaveSet waves, WaveSet::create(std::move(basis), ks, helicity == 1, singular));
  std::vector<Point> points;
  try {
    // Growing the vector inside try turns a failed allocation into an OutOfMemory error for P
    // points.
    points.resize(P);
  } catch (const std::bad_alloc&) {
    return Error::out_of_memory(P, sizeof(Point));
  }
  for (Point& p : points) {
    for (double& v : p) {
      QX_TRY_ASSIGN(v, r.f64());
    }
  }
  QX_TRY(validate_points(points));
  // The reader is returned at the first byte past the points, so the caller reads any coefficients
  // and calls finish.
  return ReadState{SampledState{std::move(waves), std::move(points)}, r};
}

// Coefficients add 16 bytes each on top of the operator size; if the base size failed, that error
// passes unchanged to save_exact.
Result<saved::Bytes> FieldResidual::save_state() const {
  Result<std::uint64_t> size = OperatorResidual::state_size(waves_.mode_count(), waves_.position_count(),
                                                            points_.size(), waves_.cylindrical());
  if (size) {
    saved::StateSize total;
    total.add(*size).add(coefficients_.size(), 16);
    size = total.total();
  }
  return saved::save_exact(size, [&](saved::Writer& w) {
    write_sampled_state(w, waves_, points_);
    for (cplx c : coefficients_) w.complex(c);
  });
}

Result<FieldResidual> FieldResidual::from_state(saved::ByteView bytes) {
  QX_TRY_ASSIGN(ReadState read, read_sampled_state(bytes, true));
  const std::size_t m = read.state.waves.mode_count();
  std::vector<cplx> coefficients;
  try {
    coefficients.reserve(m);
  } catch (const std::bad_alloc&) {
    return Error::out_of_memory(m, 16);
  }
  for (std::size_t j = 0; j < m; ++j) {
    QX_TRY_ASSIGN(const cplx c, read.rest.complex());
    coefficients.push_back(c);
  }
  QX_TRY(std::move(read.rest).finish());
  // A non-finite coefficient rejects the state even though its bytes parsed.
  for (cplx c : coefficients) {
    if (!finite(c)) return Error::invalid_input(kCoefficients);
  }
  return FieldResidual(std::move(read.state.waves), std::move(read.state.points), std::move(coefficients));
}

Status check_coefficient_count(std::uint64_t coefficients, std::uint64_t modes) {
  if (coefficients != modes) return Error::invalid_input(kCoefficients);
  return {};
}

Result<FieldRecord> field_record(basis::MultipoleBasis basis, std::vector<cplx> coefficients,
                                 std::vector<Point> points, std::array<cplx, 2> ks, bool helicity, bool singular) {
  // The mode count is read from whichever basis the variant holds, before the basis is moved into
  // sampled_waves.
  const std::size_t modes = std::visit([](const auto& b) { return b.modes.size(); }, basis);
  QX_TRY(check_coefficient_count(coefficients.size(), modes));
  if (!std::all_of(coefficients.begin(), coefficients.end(), [](cplx c) { return finite(c); })) {
    return Error::invalid_input(kCoefficients);
  }
  QX_TRY_ASSIGN(SampledState state, sampled_waves(std::move(basis), std::move(points), ks, helicity, singular));
  // The values are sampled from the state before its waves and points move into the residual.
  QX_TRY_ASSIGN(std::vector<Field> values, field(state.waves, coefficients, state.points));
  return FieldRecord{std::move(values),
                     FieldResidual(std::move(state.waves), std::move(state.points), std::move(coefficients))};
}

// ---- operator --------------------------------------------------------------------

std::uint64_t operator_block_size(std::uint64_t points, std::uint64_t threads) noexcept {
  // Rows per block are ceil(points / (8 * threads)), clamped to 1..64. For example, 1000 points on
  // 4 threads give 32 rows, and 100000 points give 3125, cut to 64. If 8 * threads overflows, it
  // saturates; zero threads take all the points as one block, then clamp.
  std::uint64_t per = 0;
  if (__builtin_mul_overflow(threads, std::uint64_t{8}, &per)) per = ~std::uint64_t{0};
  const std::uint64_t r = per == 0 ? points : detail::ceil_div(points, per);
  return std::clamp<std::uint64_t>(r, 1, 64);
}

Result<Matrix> sampled_operator(const WaveSet& waves, std::span<const Point> points) {
  // With width 0, fill_operator writes each sample straight into the matrix column, so the entry
  // callback does nothing.
  return detail::fill_operator<0>(waves, points, [](std::uint64_t, std::size_t, const cplx*, cplx*) {});
}

Result<OperatorRecord> operator_record(basis::MultipoleBasis basis, std::vector<Point> points,
                                       std::array<cplx, 2> ks, bool helicity, bool singular) {
  QX_TRY_ASSIGN(SampledState state, sampled_waves(std::move(basis), std::move(points), ks, helicity, singular));
  QX_TRY_ASSIGN(Matrix values, sampled_operator(state.waves, state.points));
  return OperatorRecord{std::move(values), OperatorResidual(std::move(state.waves), std::move(state.points))};
}

Result<saved::Bytes> OperatorResidual::save_state() const {
  // The operator state is the sampled state alone, with no coefficients.
  return saved::save_exact(
      state_size(waves_.mode_count(), waves_.position_count(), points_.size(), waves_.cylindrical()),
      [&](saved::Writer& w) { write_sampled_state(w, waves_, points_); });
}

Result<OperatorResidual> OperatorResidual::from_state(saved::ByteView bytes) {
  QX_TRY_ASSIGN(ReadState read, read_sampled_state(bytes, false));
  // finish runs on the reader right after the points, since no coefficients follow.
  QX_TRY(std::move(read.rest).finish());
  return OperatorResidual(std::move(read.state.waves), std::move(read.state.points));
}

}  // namespace quorix_core::fields
