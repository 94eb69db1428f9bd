// Coefficients of plane waves in spherical and cylindrical multipole bases.
//
// The coefficient of mode i at position r in the plane wave of wave vector k
// and polarization p is the phase exp(i k.r) times an angular value that
// depends only on the mode's labels and the direction of k:
//   spherical (l, m, pol):  c_lm E_m F(theta),  c_lm = 2 sqrt(pi (2l + 1) /
//     (l (l + 1))) sqrt((l - m)! / (l + m)!) i^l,  E_m = exp(-i m phi),
//     F = tau + (2p - 1) pi (helicity; 0 unless pol = p) or tau (pol = p) /
//     pi (pol != p) in the parity basis;
//   cylindrical (kz, m, pol): i^m exp(-i m phi) when pol = p and kz matches
//     the wave's axial component, else 0 (the Jacobi-Anger expansion).
// On the polar axis (kx = ky = 0) phi is 0 and cos theta = +-1 by the sign of
// Re(kz conj k); only |m| = 1 couples there in the spherical basis.
//
// Distinct angular labels of a basis are evaluated once per plane wave
// (AngularLabels), phases once per position and plane wave.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/basis/basis.hpp"
#include "core/numerics/jet.hpp"
#include "core/numerics/memory.hpp"
#include "core/pw/polarization.hpp"
#include "core/result.hpp"
#include "core/saved/reader.hpp"
#include "core/saved/writer.hpp"

namespace quorix_core::pw::expand {

using numerics::cplx;
using polarization::Vector3;
using Matrix = numerics::memory::Matrix;
using J3 = numerics::jet::Jet<3>;
using Position = basis::Position;

inline constexpr const char* kInvalidSphericalMode = "invalid spherical mode";
inline constexpr const char* kInvalidCylindricalMode = "require finite kz, |m| <= 128 and polarization 0 or 1";
inline constexpr const char* kCylindricalWave =
    "finite wavevector, real axial component and polarization 0/1 required";
inline constexpr const char* kExpansionInputs =
    "require nonempty plane vectors and matching polarizations 0/1; cylindrical axial labels must be real";
inline constexpr const char* kExpansionTangents = "invalid plane-expansion tangents";
inline constexpr const char* kExpansionCotangent = "invalid plane-expansion cotangent";

// Relative tolerance 2^-48 of the axial match of a cylindrical mode and a
// plane wave in the whole-basis expansion.
inline constexpr double kAxialMatch = 3.552713678800501e-15;

// The angular coefficient of one mode at the origin.
Result<cplx> to_sw(const sw::Mode& mode, const Vector3& k, std::uint8_t p, bool helicity);
Result<cplx> to_cw(const cw::Mode& mode, const Vector3& k, std::uint8_t p);

// prefactor E_m F of a spherical mode for the frame of a checked wave vector.
cplx spherical_coefficient(const sw::Mode& mode, const polarization::Direction& frame, std::uint8_t p,
                           bool helicity, cplx prefactor, cplx kz);
// i^m exp(-i m phi), i^m on the axis.
cplx cylindrical_angular(std::int32_t m, const polarization::Direction& frame);

struct AngularLabel {
  std::uint64_t first_mode;  // the mode whose labels the label carries
  cplx factor;               // spherical: c_lm; cylindrical: 0
};

struct AngularLabels {
  std::vector<std::uint64_t> mode_labels;  // label index of each mode
  std::vector<AngularLabel> labels;        // distinct labels by first occurrence

  // Keys (l, m, pol) or (bit pattern of kz, m, pol); modes differing only in
  // their position share a label.
  static Result<AngularLabels> of(const basis::MultipoleBasis& basis);

  // One value per label for a plane wave of polarization p and axial
  // component kz, in the values form or with d/dkx, d/dky, d/dkz.
  void evaluate(const basis::MultipoleBasis& basis, const polarization::Direction& frame, std::uint8_t p, cplx kz,
                bool helicity, std::span<cplx> out) const;
  void evaluate(const basis::MultipoleBasis& basis, const polarization::DirectionOf<J3>& frame, std::uint8_t p,
                cplx kz, bool helicity, std::span<J3> out) const;
};

// Cotangents of an expansion: one real triple per position, one complex
// triple per plane wave.
struct ExpansionGradient {
  std::vector<Position> positions;
  std::vector<Vector3> vectors;
};

// The recorded state of `expansion`.
struct ExpansionResidual {
  basis::MultipoleBasis basis;
  std::vector<Vector3> vectors;
  std::vector<std::uint8_t> polarizations;
  bool helicity = false;
  bool fixed_vectors = false;

  Status validate_tangents(std::span<const Position> positions, std::span<const Vector3> vectors) const;
  // The N x n tangent of the coefficients. With a cylindrical basis kz is a
  // label: its tangent is ignored.
  Result<Matrix> pushforward(std::span<const Position> positions, std::span<const Vector3> vectors) const;
  Result<ExpansionGradient> pullback(const Matrix& cotangent) const;

  // n (u64), helicity, fixed_vectors (u8 each), the tagged basis block, n
  // wave vectors, n polarizations: 11 + 16 + s N + 24 Q + 49 n bytes (s = 17
  // spherical, 21 cylindrical).
  static Result<std::uint64_t> state_size(std::uint64_t modes, std::uint64_t positions, std::uint64_t waves,
                                          bool cylindrical);
  Result<saved::Bytes> save_state() const;
  static Result<ExpansionResidual> from_state(saved::ByteView bytes);

  friend bool operator==(const ExpansionResidual&, const ExpansionResidual&) = default;
};

struct Expansion {
  Matrix values;  // N x n: column j the expansion of plane wave j
  ExpansionResidual residual;
};

Result<Expansion> expansion(basis::MultipoleBasis basis, std::vector<Vector3> vectors,
                            std::vector<std::uint8_t> polarizations, bool helicity, bool fixed_vectors);

}  // namespace quorix_core::pw::expand
