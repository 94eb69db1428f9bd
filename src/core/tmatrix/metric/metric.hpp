// Helicity metrics of a T-matrix whose rows and columns carry polarization
// labels 0 or 1 (helicities), with one embedding wavenumber per label:
//
//   cd  (kind 0)  circular dichroism (α1 − α0) / (α0 + α1), α_p the absorption
//                 of helicity p: −Σ over columns j of label p of
//                 w_j Re T_jj + Σ_i w_i |T_ij|², w_i = 1 / k_{p_i}²;
//   db  (kind 1)  duality breaking: the share of ‖T‖²_F between labels;
//   chi (kind 2)  electromagnetic chirality (Fernandez-Corbaton et al.,
//                 Phys. Rev. X 6, 031013): ‖σ(T11) − σ(T00)‖² + ‖σ(T10) − σ(T01)‖²,
//                 its square root over ‖T‖_F, σ the singular values of the
//                 helicity blocks.
//
// db and chi are evaluated on T / max|T_ij| (both are unchanged by a common
// factor), so that squares of huge or tiny entries stay in range. The
// gradient is computed together with the value and kept in a MetricResidual,
// whose derivatives are contractions with it. At zero chirality contrast the
// gradient does not exist: the residual keeps the error instead and still
// answers zero tangents.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "core/error.hpp"
#include "core/linalg/matrix.hpp"
#include "core/result.hpp"
#include "core/saved/reader.hpp"
#include "core/saved/writer.hpp"

namespace quorix_core::tmatrix::metric {

using Matrix = linalg::Matrix;
using Wavenumbers = std::array<double, 2>;

// A helicity block used by chi: rows of one label, columns of another; its
// singular values are compared with those of the block sharing its pair.
struct HelicityBlock {
  std::uint64_t row_label;
  std::uint64_t column_label;
  std::uint64_t pair;
  double sign;
};

inline constexpr HelicityBlock kHelicityBlocks[4] = {
    {0, 0, 0, -1.0}, {0, 1, 1, -1.0}, {1, 0, 1, 1.0}, {1, 1, 0, 1.0}};

// A value with its gradient G (df = Re Σ conj(G_ij) dT_ij) and wavenumber
// gradient, or with the error that stands for a missing derivative.
struct Measure {
  double value = 0.0;
  Matrix gradient;
  std::optional<Error> deferred;
  Wavenumbers gk{0.0, 0.0};
};

Result<Measure> circular_dichroism(const Matrix& t, std::span<const std::uint8_t> polarizations, Wavenumbers ks);
Measure duality_breaking(const Matrix& a, std::span<const std::uint8_t> polarizations);
Result<Measure> chirality(const Matrix& a, std::span<const std::uint8_t> polarizations);

struct MetricResidual {
  Matrix gradient;                // n x n, empty when deferred
  std::optional<Error> deferred;  // the missing derivative's error
  Wavenumbers gk{0.0, 0.0};
  std::uint64_t dimension = 0;

  MetricResidual() = default;
  MetricResidual(MetricResidual&&) noexcept = default;
  MetricResidual& operator=(MetricResidual&&) noexcept = default;

  Result<double> pushforward(const Matrix& dt, Wavenumbers dks) const;
  Result<std::pair<Matrix, Wavenumbers>> pullback(double cotangent) const;

  // 16 n² + 25 bytes.
  static Result<std::uint64_t> state_size(std::uint64_t dimension);
  Result<saved::Bytes> save_state() const;
  static Result<MetricResidual> from_state(saved::ByteView bytes);
};

struct Metric {
  double value = 0.0;
  MetricResidual residual;
};

// kind 0 cd, 1 db, anything else chi.
Result<Metric> metric(const Matrix& t, std::span<const std::uint8_t> polarizations, Wavenumbers ks,
                      std::uint8_t kind);
// The part of metric's input test that needs only the dimensions (a
// nonempty square matrix with one polarization per row), with its message.
Status check_shape(std::uint64_t rows, std::uint64_t cols, std::uint64_t polarizations);

}  // namespace quorix_core::tmatrix::metric
