// Cylindrical translation coefficients over broadcast argument arrays, with
// the residual that pushes tangents forward and pulls cotangents back.
// Derivatives of C = S Z_n(x), S = e^(i (n phi + kz z)):
//   dC/dx = S Z'(x),  dC/dphi = i n C,  dC/dz = i kz C,  dC/dkz = i z C.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace quorix_core::cw::polar {

using cplx = std::complex<double>;

// x = k rho, phi, z, kz lists, each of length 1 or N.
using CylindricalArguments = std::array<std::vector<cplx>, 4>;

// Serial below these element counts (or with fewer than two threads).
inline constexpr std::uint64_t kParallelSingular = 64;
inline constexpr std::uint64_t kParallelRegular = 512;
inline constexpr std::uint64_t kParallelDerivatives = 64;
inline constexpr const char* kTranslationInput = "require |order difference| <= 256 and equal lengths or scalar inputs";

struct CylindricalElement {
  std::int32_t order;
  std::array<cplx, 4> arguments;
};

class PolarTranslationResidual {
 public:
  std::vector<std::int32_t> orders;
  CylindricalArguments arguments;
  std::uint64_t n = 0;
  bool singular = false;

  // "require |order difference| <= 256 and equal lengths or scalar inputs".
  static Result<PolarTranslationResidual> make(std::vector<std::int32_t> orders, CylindricalArguments arguments,
                                               bool singular);

  CylindricalElement element(std::uint64_t index) const;
  Result<std::vector<cplx>> pushforward(const CylindricalArguments& tangents) const;
  Result<CylindricalArguments> pullback(const std::vector<cplx>& cotangents) const;
};

Result<std::pair<std::vector<cplx>, PolarTranslationResidual>> polar_translation_array(
    std::vector<std::int32_t> orders, CylindricalArguments arguments, bool singular);

}  // namespace quorix_core::cw::polar
