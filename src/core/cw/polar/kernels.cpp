/*
 * Scalar kernels for cylindrical translation coefficients, built as a chain. translate rejects
 * unequal polarizations and zeroes the outgoing self term; tl_vcw checks the orders and axial
 * labels; cylindrical_jet checks the order and arguments and multiplies J_n or H1_n of x by the
 * axial phase. axial_phase is also used alone by the array code.
 */
#include "core/cw/polar/kernels.hpp"

#include <cmath>

#include "core/numerics/complex.hpp"
#include "core/special/bessel/kernel.hpp"

namespace quorix_core::cw::polar {
namespace {

using numerics::is_finite;

// |v| <= limit on the unsigned magnitude: the most negative value has one too.
bool within(std::int64_t v, std::uint64_t limit) noexcept {
  // Negating in unsigned arithmetic avoids signed overflow at the most negative value, which maps
  // to 2^63. For v = -5 the magnitude is 0 - (2^64 - 5) = 5.
  const std::uint64_t magnitude = v < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  return magnitude <= limit;
}

constexpr double kZeroDisplacement = 1e-16;

}  // namespace

cplx axial_phase(std::int32_t n, cplx phi, cplx z, cplx kz) noexcept {
  const double dn = n;
  // n phi is scaled component-wise as a real multiple, while kz z is a full complex product.
  const cplx e = numerics::mul(kz, z) + cplx{dn * phi.real(), dn * phi.imag()};
  // exp(i e) is taken as exp of e rotated by i, using i (a + b i) = -b + a i.
  return numerics::exp({-e.imag(), e.real()});
}

Result<cplx> cylindrical_jet(std::int32_t n, const std::array<cplx, 4>& arguments, bool singular,
                             std::optional<cplx> phase) {
  if (!within(n, 256) || !is_finite(arguments[0]) || !is_finite(arguments[1]) || !is_finite(arguments[2]) ||
      !is_finite(arguments[3])) {
    return Error::invalid_input(kOrderAndArguments);
  }
  using special::bessel::BesselKind;
  QX_TRY_ASSIGN(const cplx z, special::bessel::bessel(singular ? BesselKind::H1 : BesselKind::J, false, 0,
                                                      static_cast<double>(n), arguments[0]));
  const cplx s = phase ? *phase : axial_phase(n, arguments[1], arguments[2], arguments[3]);
  const cplx c = numerics::mul(s, z);
  if (!is_finite(c)) return Error::non_finite(kNonFiniteCylindrical);
  return c;
}

Result<cplx> tl_vcw(std::int64_t mu, std::int64_t m, const std::array<cplx, 3>& arguments, bool singular, double kz1,
                    double kz2) {
  if (!within(m, 128) || !within(mu, 128) || !std::isfinite(kz1) || !std::isfinite(kz2))
    return Error::invalid_input("finite axial labels and |orders| <= 128 required");
  // Exact floating comparison: any difference in axial wavenumber gives a zero coefficient without
  // evaluating a Bessel function.
  if (kz1 != kz2) return cplx{};
  // Both orders lie within ±128, so m - mu lies within ±256. It fits int32 and passes
  // cylindrical_jet's own bound.
  return cylindrical_jet(static_cast<std::int32_t>(m - mu), {arguments[0], arguments[1], arguments[2], kz1}, singular,
                         std::nullopt);
}

Result<cplx> translate(std::int64_t mu, std::uint64_t polarization1, std::int64_t m, std::uint64_t polarization2,
                       const std::array<cplx, 3>& arguments, double kz1, double kz2, bool singular) {
  if (polarization1 > 1 || polarization2 > 1) return Error::invalid_input("polarization must be 0 or 1");
  if (polarization1 != polarization2) return cplx{};
  const cplx x = arguments[0], z = arguments[2];
  // For the outgoing kind, a displacement with |x| and |z| both below 1e-16 is treated as the self
  // term and returns 0; phi is not consulted.
  if (singular && std::hypot(x.real(), x.imag()) < kZeroDisplacement &&
      std::hypot(z.real(), z.imag()) < kZeroDisplacement) {
    return cplx{};
  }
  return tl_vcw(mu, m, arguments, singular, kz1, kz2);
}

}  // namespace quorix_core::cw::polar
