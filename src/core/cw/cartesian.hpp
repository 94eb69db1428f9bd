// Cylindrical translation coefficients at a Cartesian displacement, and the
// regular cylindrical harmonic that keeps them smooth on the axis.
//
// The regular harmonic of order n,
//   W_n = J_n(k_rho rho) e^(i n phi) e^(i kz z),
// is written in Cartesian form (DLMF 10.8.1):
//   W_n = s ((k_rho / 2) w)^a  sum_j u^j / (j! (a + j)!)  e^(i kz z),
//   a = |n|, w = x + i y (n >= 0) or x - i y (n < 0), s = (-1)^a for n < 0,
//   u = -(k_rho^2 / 4)(x^2 + y^2),
// a polynomial times an entire series in u: no division by rho, so the value
// and every derivative stay finite on the axis. The series is carried with
// its derivative in u; the jet directions then follow by the chain rule.
#pragma once

#include <array>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>

#include "core/basis/cylindrical.hpp"
#include "core/numerics/complex.hpp"
#include "core/numerics/jet.hpp"
#include "core/result.hpp"
#include "core/special/factorial.hpp"

namespace quorix_core::cw::cartesian {

using cplx = std::complex<double>;
using numerics::jet::Jet;

// The series term that cannot move the sum any more: 2^-52 of the sum.
inline constexpr double kSeriesTolerance = 2.220446049250313e-16;
// The first term and at most 31 more.
inline constexpr int kSeriesTerms = 31;

// W_n at the position (x, y, z) for the transverse wavenumber k_rho and the
// axial wavenumber kz, all jets of one width K (K = 0: plain values). The
// result carries the derivative directions of its inputs. Checks nothing
// and cannot fail.
template <std::size_t K>
Jet<K> regular_harmonic(std::int32_t n, const Jet<K>& k_rho, const std::array<Jet<K>, 3>& position,
                        const Jet<K>& kz) noexcept {
  using J = Jet<K>;
  const std::int32_t a = n < 0 ? -n : n;
  const double sign = (n < 0 && (a & 1) != 0) ? -1.0 : 1.0;
  const J& x = position[0];
  const J& y = position[1];
  const J& z = position[2];
  const J iy = y * cplx{0.0, n >= 0 ? 1.0 : -1.0};
  const J w = x + iy;
  const J power = (k_rho * cplx{0.5, 0.0} * w).powi(a);

  const J u = k_rho * k_rho * cplx{-0.25, 0.0} * (x * x + y * y);
  const cplx u0 = u.value;
  double sigma = 0.0;
  for (const cplx& d : u.derivatives) sigma = std::fmax(sigma, std::hypot(d.real(), d.imag()));

  // T_j = u^j / (j! (a + j)!) and D_j = dT_j/du, summed into S and S'.
  cplx term{std::exp(-special::log_factorial(a)), 0.0};
  cplx dterm{};
  cplx sum = term;
  cplx dsum{};
  for (int j = 1; j <= kSeriesTerms; ++j) {
    const double c = static_cast<double>(static_cast<std::int64_t>(j) * (a + j));
    const cplx dnext = numerics::mul(u0, dterm) + term;
    dterm = {dnext.real() / c, dnext.imag() / c};
    const cplx next = numerics::mul(u0, term);
    term = {next.real() / c, next.imag() / c};
    sum += term;
    dsum += dterm;
    const double t = std::fmax(std::hypot(term.real(), term.imag()), sigma * std::hypot(dterm.real(), dterm.imag()));
    const double m = std::fmax(std::hypot(sum.real(), sum.imag()), sigma * std::hypot(dsum.real(), dsum.imag()));
    if (t <= kSeriesTolerance * m) break;
  }
  const J series = u.chain(sum, dsum);

  const J phase = (kz * z * cplx{0.0, 1.0}).exp();
  return power * series * cplx{sign, 0.0} * phase;
}

// The coefficient C of a destination and a source mode with its derivatives
// along x, y, z of the displacement, the medium wavenumber k and the common
// axial wavenumber kz. All zero between modes that do not couple.
struct CartesianTranslation {
  cplx value{};
  std::array<cplx, 3> gradient{};
  cplx dk{};
  cplx dkz{};
};

// The translation coefficient of the source mode into the destination mode
// for a displacement used as given: J_n (regular) or H1_n (singular) of
// k_rho rho times e^(i n phi) e^(i kz z), n = source order - destination
// order. Near the axis (regular, |k_rho rho| < 0.5) by the series above,
// elsewhere through the Bessel kernel. The result is not checked for
// finiteness.
Result<CartesianTranslation> cartesian_translation(const Mode& destination, const Mode& source,
                                                   const std::array<double, 3>& displacement, bool singular, cplx k);

}  // namespace quorix_core::cw::cartesian
