/*
 * Computes the Ewald self correction of one mode as a jet in k and the shift r. It forms w = -1/(2
 * eta^2) and the winding n of the gamma sheet, then branches: cylindrical modes use Gamma(-|m|, w)
 * less a 2 pi n term, and spherical modes use Gamma(-l - 1/2, w), reflected when n is odd. Each
 * branch is then multiplied by a power of k and an azimuthal or solid-harmonic factor of r.
 */
#include "core/lattice/self_term.hpp"

#include <cmath>

#include "core/lattice/wave.hpp"
#include "core/special/factorial.hpp"
#include "core/special/harmonics.hpp"
#include "core/special/integrals/gamma.hpp"

namespace quorix_core::lattice::ewald {

namespace {

using numerics::cplx;
using numerics::jet::Jet;

constexpr double kPi = 3.141592653589793;
constexpr double kSqrtPi = 1.7724538509055159;

// The winding of the sheet of Gamma(., w) along the path of the sum.
double winding(cplx k, cplx eta, cplx w) noexcept {
  // Turns a -0.0 imaginary part into +0.0, so a negative real k gets arg +pi rather than -pi from
  // atan2.
  const double ki = k.imag() == 0.0 ? 0.0 : k.imag();
  const double arg_k = std::atan2(ki, k.real());
  const cplx q = {(k.real() * k.real() - ki * ki) / 2.0, k.real() * ki};
  const cplx z = (q * eta) * eta;
  const double arg_z = std::atan2(z.imag(), z.real());
  const double arg_w = std::atan2(w.imag(), w.real());
  // Example: k = 1 and eta = 1 give arg k = 0 and z = 0.5 with arg 0, and w = -0.5 - 0i has arg
  // -pi, so n = round(0 / (2 pi)) = 0.
  return std::round((2.0 * arg_k - kPi - arg_z - arg_w) / (2.0 * kPi));
}

}  // namespace

template <std::size_t N>
Jet<N> self_term(const Mode& mode, const Jet<N>& k, cplx eta, const inputs::Vec3<N>& r) {
  const cplx e2 = {eta.real() * eta.real() - eta.imag() * eta.imag(), 2.0 * eta.real() * eta.imag()};
  const double n2 = e2.real() * e2.real() + e2.imag() * e2.imag();
  cplx w = {-0.5 * e2.real() / n2, 0.5 * e2.imag() / n2};
  // A real w gets imaginary part -0.0, which makes atan2 in winding return -pi for a negative w.
  if (w.imag() == 0.0) w = {w.real(), -0.0};
  const double n = winding(k.value, eta, w);
  const bool odd = std::fmod(n, 2.0) != 0.0;
  using special::integrals::gamma::upper_gamma;
  if (mode.cylindrical()) {
    const std::int32_t m = mode.first;
    const std::int32_t am = m < 0 ? -m : m;
    cplx g = upper_gamma(-static_cast<double>(am), w);
    const double sign = (am & 1) ? -1.0 : 1.0;
    // exp(-log_factorial(|m|)) is 1/|m|!, so this subtracts 2 pi n (-1)^|m| / |m|! from the
    // imaginary part only.
    g = {g.real(), g.imag() - 2.0 * kPi * n * sign * std::exp(-special::log_factorial(am))};
    const double s = (m < 0 && (am & 1)) ? -1.0 : 1.0;
    Jet<N> P = Jet<N>::constant({1.0, 0.0});
    // For m = 0 the prefactor stays 1; otherwise it is (k/2 times the azimuthal factor) raised to
    // |m|.
    if (m != 0) P = (k * wave::azimuthal(r[0], r[1], m) * cplx{0.5, 0.0}).powi(am);
    return P * cplx{0.0, s / kPi} * g;
  }
  const std::int32_t l = mode.first, m = mode.second;
  const double order = -static_cast<double>(l) - 0.5;
  cplx g = upper_gamma(order, w);
  if (odd) g = cplx{2.0 * std::tgamma(order), 0.0} - g;
  const Jet<N> y = wave::solid_jet(l, m, r);
  // 12.566... is 4 pi, so the first factor is sqrt((2l + 1) / (4 pi)).
  const double norm = std::sqrt((2.0 * l + 1.0) / 12.566370614359172) *
                     special::factorial_ratio_sqrt(l, special::harmonics::normalization_order(l, m));
  Jet<N> D = (k.powi(l) * y) * cplx{norm, 0.0};
  // ldexp forms 2^(-l-1) exactly, with no rounding for any l in range.
  D = D * cplx{std::ldexp(1.0, -l - 1) / kSqrtPi, 0.0};
  return D * g;
}

// Only these jet widths are instantiated.
template Jet<0> self_term<0>(const Mode&, const Jet<0>&, cplx, const inputs::Vec3<0>&);
template Jet<1> self_term<1>(const Mode&, const Jet<1>&, cplx, const inputs::Vec3<1>&);
template Jet<6> self_term<6>(const Mode&, const Jet<6>&, cplx, const inputs::Vec3<6>&);
template Jet<10> self_term<10>(const Mode&, const Jet<10>&, cplx, const inputs::Vec3<10>&);
template Jet<16> self_term<16>(const Mode&, const Jet<16>&, cplx, const inputs::Vec3<16>&);

}  // namespace quorix_core::lattice::ewald
