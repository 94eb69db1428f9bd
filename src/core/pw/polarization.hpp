// Polarization vectors of plane waves with complex wave vectors k, in the
// parity basis (M = -i phi_hat, N = -theta_hat) and the helicity basis
// ((N +- M) / sqrt 2), with their derivatives with respect to k; the polar
// frame (k, k_rho, cos phi, sin phi) of a wave vector with the checks that
// every plane-wave operation applies; and the vector plane wave a exp(i k.r).
//
// k and k_rho are principal roots of the algebraic squares (no conjugation).
// On the polar axis (kx = ky = 0 exactly) phi is taken as 0, so M = (0, -i, 0)
// and N = (-kz/k, 0, 0); the azimuth has no derivative there, and every
// derivative request on the axis fails.
#pragma once

#include <array>
#include <cstdint>

#include "core/numerics/complex.hpp"
#include "core/numerics/jet.hpp"
#include "core/result.hpp"

namespace quorix_core::pw::polarization {

using numerics::cplx;
using Vector3 = std::array<cplx, 3>;
template <std::size_t K>
using JetVector = std::array<numerics::jet::Jet<K>, 3>;

inline constexpr const char* kPolarizationIndex = "polarization must be 0 or 1";
inline constexpr const char* kWavevectorFinite = "wavevector must be finite";
inline constexpr const char* kNullTransverse = "undefined polarization for a null transverse vector";
inline constexpr const char* kZeroNorm = "wavevector must have nonzero algebraic norm";
inline constexpr const char* kAxisDerivative =
    "plane-wave direction derivative is undefined on the polarization axis; fix the wavevectors";
inline constexpr const char* kPositionFinite = "field position must be finite";
inline constexpr const char* kFieldNonFinite = "non-finite plane-wave field";

// 1 / sqrt 2, applied after the sum of the two parity vectors.
inline constexpr double kHalfRoot2 = 0.7071067811865476;

// k, k_rho, cos phi, sin phi.
struct Frame {
  cplx k, k_rho, cos_phi, sin_phi;
};

// (k_rho, cos phi, sin phi) of the transverse part; all zero when kx = ky = 0.
struct Transverse {
  cplx k_rho, cos_phi, sin_phi;
};

Result<Transverse> transverse_values(cplx kx, cplx ky);
Result<Frame> wavenumbers(const Vector3& k);

// The polar frame as plain values (`new`) or as jets along (kx, ky, kz)
// (`from_parts`, which fails on the polar axis).
template <class S>
struct DirectionOf {
  S cos_phi, sin_phi, k, k_rho;
};
struct Direction : DirectionOf<cplx> {
  static Result<Direction> make(const Vector3& k);  // the values form
  static Result<DirectionOf<numerics::jet::Jet<3>>> from_parts(const Vector3& k, cplx cos_phi, cplx sin_phi,
                                                               cplx k_norm, cplx k_rho);
};

Result<Vector3> polarization(const Vector3& k, std::uint8_t pol, bool helicity);
// Both helicity polarizations from one polar frame (the same values as
// `polarization(k, 0, true)` and `polarization(k, 1, true)`).
Result<std::array<Vector3, 2>> helicity_pair(const Vector3& k);

// Values instance (same results as `polarization`) and derivative instance:
// per component the value and d/dkx, d/dky, d/dkz.
Result<Vector3> polarization_jet(const Vector3& k, std::uint8_t pol, bool helicity);
Result<JetVector<3>> polarization_derivative(const Vector3& k, std::uint8_t pol, bool helicity);
// Both helicity polarizations with their derivatives from one polar frame
// (the same as two `polarization_derivative(k, p, true)` calls).
Result<std::array<JetVector<3>, 2>> helicity_pair_derivative(const Vector3& k);

// Helicity-basis polarization of a wave vector that carries N input
// directions, by the chain rule through the derivative instance. A wave vector
// that stays on the polar axis in every direction gets the axis vector with
// zero derivatives.
template <std::size_t N>
Result<JetVector<N>> polarization_from_inputs(const JetVector<N>& k, std::uint8_t pol);
extern template Result<JetVector<1>> polarization_from_inputs<1>(const JetVector<1>&, std::uint8_t);
extern template Result<JetVector<3>> polarization_from_inputs<3>(const JetVector<3>&, std::uint8_t);
extern template Result<JetVector<5>> polarization_from_inputs<5>(const JetVector<5>&, std::uint8_t);
extern template Result<JetVector<6>> polarization_from_inputs<6>(const JetVector<6>&, std::uint8_t);
extern template Result<JetVector<8>> polarization_from_inputs<8>(const JetVector<8>&, std::uint8_t);
// Both helicities of one wave vector from one polar frame (the same as two
// `polarization_from_inputs` calls).
template <std::size_t N>
Result<std::array<JetVector<N>, 2>> helicity_pair_from_inputs(const JetVector<N>& k);
extern template Result<std::array<JetVector<3>, 2>> helicity_pair_from_inputs<3>(const JetVector<3>&);

// a exp(i k.r), k.r summed in the order x, y, z, exp with the C99 Annex G
// corners (an exponent with real part -inf gives exactly zero).
Result<Vector3> field_value(const Vector3& a, const Vector3& k, const Vector3& r);

}  // namespace quorix_core::pw::polarization
