// Fields of multipole coefficients at sampled points, F(x_i) = sum_j c_j
// W_j(x_i), and the sampling operator (coefficients to field samples), with
// the residual records their derivatives keep and the saved sampled state:
//
//   P (u64), basis kind (u8), basis block, ks[0], ks[1] (4 f64),
//   helicity (u8), singular (u8), P points (3 f64 each)
//
// 43 + basis block + 24 P bytes; a field residual appends its M coefficients
// (16 M bytes), an operator residual nothing.
//
// Points are sampled independently, each with its own sample cache; the
// operator fills row blocks of at most 64 points, each element computed the
// same way whatever block it falls in, so results do not depend on the
// thread count. Errors are those of the lowest failing point (or block).
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/fields/waveset.hpp"
#include "core/numerics/memory.hpp"
#include "core/result.hpp"
#include "core/saved/reader.hpp"
#include "core/saved/writer.hpp"

namespace quorix_core::fields {

using numerics::memory::Matrix;
using Field = std::array<cplx, 3>;

inline constexpr const char* kPointsFinite = "field points must be finite";
inline constexpr const char* kCoefficients = "require one finite field coefficient per mode";
inline constexpr const char* kGeometryTangent = "invalid field geometry tangent";
inline constexpr const char* kAxialTangent = "invalid field axial tangent";
inline constexpr const char* kAxialSpherical = "axial field derivatives require a cylindrical basis";
inline constexpr const char* kCoefficientTangent = "invalid field coefficient tangent";
inline constexpr const char* kFieldCotangent = "invalid field cotangent";
inline constexpr const char* kOperatorCotangent = "invalid field operator cotangent";

struct SampledState {
  WaveSet waves;
  std::vector<Point> points;
};

Status validate_points(std::span<const Point> points);

// Validates the basis, then the points, then the wavenumbers.
Result<SampledState> sampled_waves(basis::MultipoleBasis basis, std::vector<Point> points, std::array<cplx, 2> ks,
                                   bool helicity, bool singular);

// Row i: the field at point i. The caller supplies one finite coefficient per mode.
Result<std::vector<Field>> field(const WaveSet& waves, std::span<const cplx> coefficients,
                                 std::span<const Point> points);

// Tangent of the points (P), positions (Q), both wavenumbers and, for
// cylindrical bases, the axial wavenumbers (M).
struct GeometryTangent {
  std::span<const Point> points;
  std::span<const basis::Position> positions;
  std::array<cplx, 2> wavenumbers{};
  std::optional<std::span<const double>> axial;

  Status validate(const WaveSet& waves, std::size_t point_count) const;
  // The derivative of the sample of mode j at point i along this tangent.
  Field contract(const WaveSet& waves, std::size_t i, std::size_t j, const WaveSample& w) const noexcept;
};

// Cotangents of the coefficients (M, or none for an operator), points (P),
// positions (Q) and the two wavenumbers.
struct FieldGradient {
  std::vector<cplx> coefficients;
  std::vector<Point> points;
  std::vector<basis::Position> positions;
  std::array<cplx, 2> wavenumbers{};
};

// One block's share of a reverse pass; point cotangents are written in place.
struct Accumulator {
  FieldGradient gradient;
  std::vector<double> axial;  // M when the axial wavenumbers are differentiated

  static Accumulator merge(Accumulator left, const Accumulator& right);
};

struct AxialGradient {
  FieldGradient gradient;
  std::vector<double> axial;
};

void write_sampled_state(saved::Writer& out, const WaveSet& waves, std::span<const Point> points);

struct ReadState {
  SampledState state;
  saved::Reader rest;
};
Result<ReadState> read_sampled_state(saved::ByteView bytes, bool with_coefficients);

class FieldResidual {
 public:
  FieldResidual(WaveSet waves, std::vector<Point> points, std::vector<cplx> coefficients)
      : waves_(std::move(waves)), points_(std::move(points)), coefficients_(std::move(coefficients)) {}

  const WaveSet& waves() const noexcept { return waves_; }
  const std::vector<Point>& points() const noexcept { return points_; }
  const std::vector<cplx>& coefficients() const noexcept { return coefficients_; }

  Result<std::vector<Field>> pushforward(std::span<const cplx> coefficients, std::span<const Point> points,
                                         std::span<const basis::Position> positions,
                                         std::array<cplx, 2> wavenumbers) const;
  Result<std::vector<Field>> pushforward_axial(std::span<const cplx> coefficients, std::span<const Point> points,
                                               std::span<const basis::Position> positions,
                                               std::array<cplx, 2> wavenumbers, std::span<const double> axial) const;
  Result<FieldGradient> pullback(std::span<const Field> cotangent) const;
  Result<AxialGradient> pullback_axial(std::span<const Field> cotangent) const;

  Result<saved::Bytes> save_state() const;
  static Result<FieldResidual> from_state(saved::ByteView bytes);

 private:
  WaveSet waves_;
  std::vector<Point> points_;
  std::vector<cplx> coefficients_;
};

// One finite coefficient per mode, then the field and its residual.
struct FieldRecord {
  std::vector<Field> values;
  FieldResidual residual;
};
Result<FieldRecord> field_record(basis::MultipoleBasis basis, std::vector<cplx> coefficients,
                                 std::vector<Point> points, std::array<cplx, 2> ks, bool helicity, bool singular);
// The count part of field_record's coefficient test, alone: one coefficient
// per mode of the basis.
Status check_coefficient_count(std::uint64_t coefficients, std::uint64_t modes);

class OperatorResidual {
 public:
  OperatorResidual(WaveSet waves, std::vector<Point> points) : waves_(std::move(waves)), points_(std::move(points)) {}

  const WaveSet& waves() const noexcept { return waves_; }
  const std::vector<Point>& points() const noexcept { return points_; }

  // Bytes of a saved sampled state for M modes, Q positions and P points.
  static Result<std::uint64_t> state_size(std::uint64_t modes, std::uint64_t positions, std::uint64_t points,
                                          bool cylindrical);
  Result<Matrix> pushforward(std::span<const Point> points, std::span<const basis::Position> positions,
                             std::array<cplx, 2> wavenumbers) const;
  Result<Matrix> pushforward_axial(std::span<const Point> points, std::span<const basis::Position> positions,
                                   std::array<cplx, 2> wavenumbers, std::span<const double> axial) const;
  Result<FieldGradient> pullback(const Matrix& cotangent) const;
  Result<AxialGradient> pullback_axial(const Matrix& cotangent) const;

  Result<saved::Bytes> save_state() const;
  static Result<OperatorResidual> from_state(saved::ByteView bytes);

 private:
  WaveSet waves_;
  std::vector<Point> points_;
};

// Points per row block for P points and W threads: ceil(P / 8W) in [1, 64].
std::uint64_t operator_block_size(std::uint64_t points, std::uint64_t threads) noexcept;

// The 3P x M matrix: entry (3p + c, j) is component c of mode j at point p.
Result<Matrix> sampled_operator(const WaveSet& waves, std::span<const Point> points);

struct OperatorRecord {
  Matrix values;
  OperatorResidual residual;
};
Result<OperatorRecord> operator_record(basis::MultipoleBasis basis, std::vector<Point> points,
                                       std::array<cplx, 2> ks, bool helicity, bool singular);

}  // namespace quorix_core::fields
