// One vector wave at one argument set: a vector spherical harmonic (X, Y, Z),
// a spherical, cylindrical or plane vector wave, as the parity waves M and N
// or the helicity wave A = (N + (2 pol - 1) M) / sqrt 2, regular or singular.
//
//   kind  functions                slots 0..5                  components
//   0     vsh_X                    theta, phi                  r, theta, phi
//   1     vsh_Y                    theta, phi                  r, theta, phi
//   2     vsh_Z, sph_harm          theta, phi                  r, theta, phi
//   3     vsw_M, vsw_N, vsw_A      x = k r, theta, phi         r, theta, phi
//   4     vcw_M, vcw_N, vcw_A      kz, x_rho, phi, z, k        rho, phi, z
//   5     vpw_M, vpw_N, vpw_A      kx, ky, kz, x, y, z         x, y, z
//
// Every slot must be finite, also those the kind does not read. Labels with
// |m| > l give the zero vector, and so does l = 0 for X, Y and spherical waves.
#pragma once

#include <array>
#include <cstdint>

#include "core/numerics/complex.hpp"
#include "core/result.hpp"

namespace quorix_core::vectorwaves {

using numerics::cplx;
using Vector3 = std::array<cplx, 3>;
using Arguments = std::array<cplx, 6>;

// Degree, order and polarization (0 M / negative helicity, 1 N / positive).
struct Label {
  std::uint32_t l = 0;
  std::int32_t m = 0;
  std::uint8_t pol = 0;
};

namespace kind {
inline constexpr std::uint8_t X = 0;
inline constexpr std::uint8_t Y = 1;
inline constexpr std::uint8_t Z = 2;
inline constexpr std::uint8_t Spherical = 3;
inline constexpr std::uint8_t Cylindrical = 4;
inline constexpr std::uint8_t Plane = 5;
}  // namespace kind

inline constexpr const char* kWaveArguments =
    "require finite wave arguments, 0 <= l <= 128, |m| <= 128 and polarization 0 or 1";
inline constexpr const char* kWaveNonFinite = "non-finite vector wave or undefined derivative";
inline constexpr const char* kCylindricalZeroK = "cylindrical N waves require nonzero k";

// The label and argument test that every kind applies first.
bool valid_wave_input(const Label& label, const Arguments& arguments) noexcept;

// The kernel for one kind fixed at compile time, for loops that must not pay
// a dispatch per element.
template <std::uint8_t Kind>
Result<Vector3> vector_wave_of(bool singular, const Label& label, const Arguments& arguments, bool helicity);

extern template Result<Vector3> vector_wave_of<kind::X>(bool, const Label&, const Arguments&, bool);
extern template Result<Vector3> vector_wave_of<kind::Y>(bool, const Label&, const Arguments&, bool);
extern template Result<Vector3> vector_wave_of<kind::Z>(bool, const Label&, const Arguments&, bool);
extern template Result<Vector3> vector_wave_of<kind::Spherical>(bool, const Label&, const Arguments&, bool);
extern template Result<Vector3> vector_wave_of<kind::Cylindrical>(bool, const Label&, const Arguments&, bool);
extern template Result<Vector3> vector_wave_of<kind::Plane>(bool, const Label&, const Arguments&, bool);

// Any kind 0 to 5; another kind is an internal error.
Result<Vector3> vector_wave(std::uint8_t kind, bool singular, const Label& label, const Arguments& arguments,
                            bool helicity);

}  // namespace quorix_core::vectorwaves
