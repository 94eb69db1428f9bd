// Rotations of multipole bases by Euler angles (phi, theta, psi) in the z-y-z
// convention. A spherical mode rotates by the Wigner D-matrix
//   D^l_{m'm}(phi, theta, psi) = exp(-i m' phi) d^l_{m'm}(theta) exp(-i m psi);
// a cylindrical mode only about z (theta = 0), by the phase exp(-i m (phi + psi)).
//
// A destination mode and a source mode couple when their keys agree:
// spherical (position index, l, polarization); cylindrical (position index,
// kz, m, polarization) with kz compared by bit pattern after adding +0.0, so
// that -0.0 and +0.0 couple. Every other element is an exact zero.
//
// The residual keeps the matrix and what its angle derivatives need: the
// orders, the coupled pairs and, for spherical bases, the phases and one
// table d^l(theta) per degree (theta derivative by the three-term relation).
#pragma once

#include <complex>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include <Eigen/Dense>

#include "core/basis/basis.hpp"
#include "core/numerics/memory.hpp"
#include "core/result.hpp"
#include "core/saved/reader.hpp"
#include "core/saved/writer.hpp"

namespace quorix_core::rotation {

using cplx = std::complex<double>;
using Angles = std::array<double, 3>;  // phi, theta, psi (or their tangents)
using Pair = std::pair<std::uint64_t, std::uint64_t>;  // (row, column)
using Table = Eigen::MatrixXd;  // d^l(theta): row m' + l, column m + l

inline constexpr const char* kAnglesNotFinite = "rotation angles must be finite";
inline constexpr const char* kCylindricalAngles = "cylindrical rotation requires finite angles and theta=0";
inline constexpr const char* kPolarization = "polarization must be 0 or 1";
inline constexpr const char* kElementArguments = "finite axial/angle arguments and |orders| <= 128 required";
inline constexpr const char* kTangentsNotFinite = "rotation tangents must be finite";
inline constexpr const char* kInvalidCotangent = "invalid rotation cotangent";

struct Spherical {
  std::vector<std::int32_t> degrees;  // l of every destination mode
  // exp(-i m' phi) per destination mode, exp(-i m psi) per source mode.
  std::vector<cplx> destination_phases;
  std::vector<cplx> source_phases;
  std::map<std::int32_t, Table> tables;  // ascending degree
};

struct RotationResidual {
  std::vector<std::int32_t> destination_orders;
  std::vector<std::int32_t> source_orders;
  // Source index ascending, then destination index ascending.
  std::vector<Pair> pairs;
  numerics::memory::Matrix matrix;  // destination count x source count
  std::optional<Spherical> spherical;

  // d matrix(i, j) / d theta; zero for cylindrical rotations and for orders
  // outside the destination degree. Indices outside the matrix are a broken
  // contract (InternalError).
  cplx theta_derivative(std::uint64_t row, std::uint64_t column) const;
  Result<numerics::memory::Matrix> pushforward(const Angles& tangent) const;
  // Cotangents of (phi, theta, psi).
  Result<Angles> pullback(const numerics::memory::Matrix& cotangent) const;

  Result<saved::Bytes> save_state() const;
  static Result<RotationResidual> from_state(saved::ByteView bytes);

  // The length of the state that rotating bases with these mode lists saves.
  static Result<std::uint64_t> sw_state_size(std::span<const std::pair<std::uint64_t, sw::Mode>> destination,
                                             std::span<const std::pair<std::uint64_t, sw::Mode>> source);
  static Result<std::uint64_t> cw_state_size(std::span<const std::pair<std::uint64_t, cw::Mode>> destination,
                                             std::span<const std::pair<std::uint64_t, cw::Mode>> source);
};

Result<RotationResidual> sw_rotation(const basis::Basis<sw::Mode>& destination, const basis::Basis<sw::Mode>& source,
                                     const Angles& angles);
Result<RotationResidual> cw_rotation(const basis::Basis<cw::Mode>& destination, const basis::Basis<cw::Mode>& source,
                                     const Angles& angles);

// One element of a cylindrical rotation from the source mode (qz, m, qol) to
// the destination mode (kz, mu, pol): exp(-i m phi) when the labels agree
// (kz == qz as numbers), else 0.
Result<cplx> cw_rotate(std::int64_t mu, std::uint64_t pol, std::int64_t m, std::uint64_t qol, double kz, double qz,
                       double phi);

// The (2l + 1) x (2l + 1) table d^l(theta) for 1 <= l <= 128 and finite theta.
Table wigner_table(std::int32_t l, double theta);

// State length of a residual with D destination modes, S source modes, P
// pairs and, for spherical rotations, tables of the given degrees.
Result<std::uint64_t> state_size(std::uint64_t d, std::uint64_t s, std::uint64_t p,
                                 const std::optional<std::set<std::int32_t>>& degrees);
// count orders of 4 bytes each, |m| <= 128.
Result<std::vector<std::int32_t>> read_orders(saved::Reader& reader, std::uint64_t count);
// 2l + 1 for 1 <= l <= 128.
Result<std::uint64_t> table_dimension(std::int32_t l);

}  // namespace quorix_core::rotation
