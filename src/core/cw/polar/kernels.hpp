// Cylindrical translation coefficients at a displacement in polar form:
//   C = Z_n(k rho) e^(i (n phi + kz z)),  n = m - mu,
// Z = J (regular) or H(1) (outgoing), with the labels of two modes
// (tl_vcw: axial wavenumbers and orders; translate: with polarisations).
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <optional>

#include "core/result.hpp"

namespace quorix_core::cw::polar {

using cplx = std::complex<double>;

inline constexpr const char* kNonFiniteCylindrical = "non-finite cylindrical translation or derivative";
inline constexpr const char* kOrderAndArguments = "require |order difference| <= 256 and finite arguments";

// e^(i (kz z + n phi)): kz z a complex product, n phi a real multiple.
cplx axial_phase(std::int32_t n, cplx phi, cplx z, cplx kz) noexcept;

// arguments: x = k rho, phi, z, kz. A given phase replaces e^(i (n phi + kz z)).
Result<cplx> cylindrical_jet(std::int32_t n, const std::array<cplx, 4>& arguments, bool singular,
                             std::optional<cplx> phase);

// arguments: x, phi, z. Zero unless kz1 == kz2 exactly.
Result<cplx> tl_vcw(std::int64_t mu, std::int64_t m, const std::array<cplx, 3>& arguments, bool singular, double kz1,
                    double kz2);

// Zero unless the polarisations agree; the outgoing self term at zero
// displacement is zero.
Result<cplx> translate(std::int64_t mu, std::uint64_t polarization1, std::int64_t m, std::uint64_t polarization2,
                       const std::array<cplx, 3>& arguments, double kz1, double kz2, bool singular);

}  // namespace quorix_core::cw::polar
