// Sums of plane waves sampled at points: the weighted field of M plane waves
// at P points, or its operator (amplitudes to field samples), the bare phases
// exp(i k.r) of V wave vectors at P points, and one translation phase; with
// the residual records of their derivatives and saved states.
//
// Every phase is e^(-Im s) (cos Re s + i sin Re s), s = k.r the bilinear
// product summed x, y, z, from the real exponential, cosine and sine.
// Matrices are column-major (numerics::memory::Matrix): the field has rows
// 3p + c (component c at point p) and one column (weighted) or one per plane
// wave; the phases have rows p and one column per wave vector. Large sizes
// (P x M >= 4096) run on the worker pool in fixed items, so results do not
// depend on the thread count.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/numerics/memory.hpp"
#include "core/result.hpp"
#include "core/saved/reader.hpp"
#include "core/saved/writer.hpp"

namespace quorix_core::pw::field {

using cplx = std::complex<double>;
using Point = std::array<double, 3>;
using WaveVector = std::array<cplx, 3>;
using numerics::memory::Matrix;

inline constexpr const char* kFieldInputs =
    "require nonempty plane modes, finite points, matching finite amplitudes and polarizations";
inline constexpr const char* kPhaseInputs = "require finite displacements and nonempty finite wavevectors";
inline constexpr const char* kPhaseOverflow = "plane translation phase overflow";
inline constexpr const char* kTranslateInputs = "plane translation requires finite arguments";
inline constexpr const char* kTranslateNonFinite = "non-finite plane translation";
inline constexpr const char* kFieldTangents = "invalid plane-field tangents";
inline constexpr const char* kFieldCotangent = "invalid plane-field cotangent";
inline constexpr const char* kPhaseTangents = "invalid plane-phase tangents";
inline constexpr const char* kPhaseCotangent = "invalid plane-phase cotangent";

// P x M (or P x V) from which the work goes to the worker pool.
inline constexpr std::uint64_t kParallelEntries = 4096;

// exp(i k.r) for a real point, unchecked.
cplx phase(const WaveVector& k, const Point& r) noexcept;

// One phase: InvalidInput for a non-finite argument, NonFinite for an
// overflowing result.
Result<cplx> translate(const WaveVector& k, const Point& r);

struct FieldCotangents {
  std::vector<cplx> coefficients;  // M when weighted, else empty
  std::vector<Point> points;
  std::vector<WaveVector> vectors;
};

class FieldResidual {
 public:
  FieldResidual() = default;
  FieldResidual(std::vector<WaveVector> vectors, std::vector<std::uint8_t> polarizations, std::vector<Point> points,
                std::optional<std::vector<cplx>> coefficients, bool helicity, bool fixed_vectors);

  std::size_t modes() const noexcept { return vectors_.size(); }
  std::size_t points() const noexcept { return points_.size(); }
  bool weighted() const noexcept { return coefficients_.has_value(); }

  // Tangents of the coefficients (M when weighted, none otherwise), of the
  // points (P) and of the wave vectors (M; ignored when the vectors are fixed).
  Result<Matrix> pushforward(const std::vector<cplx>& coefficients, const std::vector<Point>& points,
                             const std::vector<WaveVector>& vectors) const;
  Result<FieldCotangents> pullback(const Matrix& cotangent) const;

  static Result<std::uint64_t> state_size(std::uint64_t points, std::uint64_t modes, bool weighted);
  Result<saved::Bytes> save_state() const;
  static Result<FieldResidual> from_state(saved::ByteView bytes);

 private:
  struct ModeRecord;
  Result<ModeRecord> mode(std::size_t j, bool derivatives) const;

  std::vector<WaveVector> vectors_;
  std::vector<std::uint8_t> polarizations_;
  std::vector<Point> points_;
  std::optional<std::vector<cplx>> coefficients_;
  bool helicity_ = false;
  bool fixed_vectors_ = false;
};

Result<std::pair<Matrix, FieldResidual>> field(std::vector<WaveVector> vectors, std::vector<std::uint8_t> polarizations,
                                               std::vector<Point> points, std::optional<std::vector<cplx>> coefficients,
                                               bool helicity, bool fixed_vectors);
// The counts of field's input test, alone (a mismatch is its error whatever
// the values): m >= 1 vectors, m polarizations and, when given, m amplitudes.
Status check_field_counts(std::uint64_t vectors, std::uint64_t polarizations, std::optional<std::uint64_t> coefficients);

// A strided read-only view of a cotangent matrix: entry (p, v) at
// data[p * row_stride + v * col_stride].
struct MatrixView {
  const cplx* data = nullptr;
  std::size_t rows = 0, cols = 0;
  std::ptrdiff_t row_stride = 0, col_stride = 0;
  const cplx& operator()(std::size_t i, std::size_t j) const noexcept {
    return data[static_cast<std::ptrdiff_t>(i) * row_stride + static_cast<std::ptrdiff_t>(j) * col_stride];
  }
};

struct PhaseCotangents {
  std::vector<Point> points;
  std::vector<WaveVector> vectors;
};

class PhasesResidual {
 public:
  PhasesResidual() = default;
  PhasesResidual(std::vector<Point> points, std::vector<WaveVector> vectors)
      : points_(std::move(points)), vectors_(std::move(vectors)) {}

  std::size_t points() const noexcept { return points_.size(); }
  std::size_t vectors() const noexcept { return vectors_.size(); }

  Result<Matrix> pushforward(const std::vector<Point>& points, const std::vector<WaveVector>& vectors) const;
  Result<PhaseCotangents> pullback(const MatrixView& cotangent) const;

  static Result<std::uint64_t> state_size(std::uint64_t points, std::uint64_t vectors);
  Result<saved::Bytes> save_state() const;
  static Result<PhasesResidual> from_state(saved::ByteView bytes);

 private:
  std::vector<Point> points_;
  std::vector<WaveVector> vectors_;
};

Result<std::pair<Matrix, PhasesResidual>> phases(std::vector<Point> points, std::vector<WaveVector> vectors);

}  // namespace quorix_core::pw::field
