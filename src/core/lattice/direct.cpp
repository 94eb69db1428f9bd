/*
 * Sums one shell of the lattice by visiting the integer points of the boundary of a cube and
 * adding, for each, its outgoing wave at the image point times its Bloch phase. direct_shell picks
 * the points, add_term builds each term, and wave_value (plain values) or wave_jet (jets carrying
 * partials) gives the wave's radial and angular factors. Both factor paths share orthonormal for
 * the spherical normalisation. The sum is held in one jet that every add_term call adds to in
 * place.
 */
#include "core/lattice/direct.hpp"

#include <cmath>

#include "core/lattice/visit_cube.hpp"
#include "core/lattice/wave.hpp"
#include "core/special/bessel/kernel.hpp"
#include "core/special/bessel/radial.hpp"
#include "core/special/factorial.hpp"
#include "core/special/harmonics.hpp"

namespace quorix_core::lattice::direct {

namespace {

using numerics::jet::Jet;
using inputs::Vec3;

constexpr double kFourPi = 12.566370614359172;

// Exact test with no tolerance: a point that lands only near zero is still summed.
bool zero(cplx z) noexcept { return z.real() == 0.0 && z.imag() == 0.0; }

// sqrt((2l + 1) / (4 pi)) sqrt((l - m')! / (l + m')!) at the order m' that
// goes with the harmonic of solid_in_range: that harmonic at u times it is Y_lm.
double orthonormal(std::int32_t l, std::int32_t m) {
  // The order m' that the harmonic from solid_in_range belongs to; the ratio of factorials is
  // taken at m', not at m.
  const std::int32_t n = special::harmonics::normalization_order(l, m);
  return std::sqrt((2.0 * l + 1.0) / kFourPi) * special::factorial_ratio_sqrt(l, n);
}

// The radial factor f(k rho) and the angular factor of the mode at the image
// p with distance rho, for the value instance.
Result<cplx> wave_value(const Mode& mode, const Vec3<0>& p, cplx rho, cplx z) {
  const bool cylindrical = mode.cylindrical();
  QX_TRY_ASSIGN(const cplx radial, special::bessel::bessel(special::bessel::BesselKind::H1, !cylindrical, 0,
                                                           static_cast<double>(mode.first), z));
  cplx angular{1.0, 0.0};
  if (cylindrical) {
    if (mode.first != 0) {
      // Builds p0 + i p1 component by component, so complex coordinates work; over rho and raised
      // to the power m it gives e^(i m phi) for real coordinates.
      angular = numerics::powi(numerics::ratio(cplx{p[0].value.real() - p[1].value.imag(),
                                                    p[0].value.imag() + p[1].value.real()},
                                               rho),
                               mode.first);
    }
  } else {
    // Only the real parts of the unit vector reach the harmonic.
    const special::harmonics::Point u = {numerics::ratio(p[0].value, rho).real(),
                                         numerics::ratio(p[1].value, rho).real(),
                                         numerics::ratio(p[2].value, rho).real()};
    const auto h = special::harmonics::solid_in_range<special::harmonics::Carry::Values>(mode.first, mode.second, u);
    angular = h.value * orthonormal(mode.first, mode.second);
  }
  return numerics::mul(radial, angular);
}

template <std::size_t N>
Result<Jet<N>> wave_jet(const Mode& mode, const Vec3<N>& p, const Jet<N>& rho, const Jet<N>& z) {
  special::bessel::RadialTriple f;
  if (mode.cylindrical()) {
    QX_TRY_ASSIGN(f, special::bessel::cylindrical_radial(mode.first, true, z.value));
  } else {
    // spherical_radial takes an unsigned degree, so a negative one is refused here rather than
    // cast.
    if (mode.first < 0) return Error::invalid_input(kInvalidDegree);
    QX_TRY_ASSIGN(f, special::bessel::spherical_radial(static_cast<std::uint32_t>(mode.first), true, z.value));
  }
  // The chain rule through the jet: f(z) together with f'(z) gives the partials of the radial
  // factor.
  const Jet<N> radial = z.chain(f.value, f.first);
  Jet<N> angular = Jet<N>::constant({1.0, 0.0});
  if (mode.cylindrical()) {
    if (mode.first != 0) angular = (wave::azimuthal(p[0], p[1], 0) / rho).powi(mode.first);
  } else {
    const Vec3<N> u = {p[0] / rho, p[1] / rho, p[2] / rho};
    angular = wave::solid_jet(mode.first, mode.second, u) * cplx{orthonormal(mode.first, mode.second), 0.0};
  }
  return radial * angular;
}

// Adds the term of the point with integer coordinates n to the shell sum.
template <std::size_t N>
Status add_term(const Mode& mode, const inputs::Inputs<N>& in, const geometry::visit_cube::Point& n, Jet<N>& sum) {
  const Vector3 coordinates = {static_cast<double>(n[0]), static_cast<double>(n[1]), static_cast<double>(n[2])};
  const Vec3<N> R = in.lattice_point(coordinates, in.lattice);
  const Vec3<N> p = in.image(R);
  // The point with r + R = 0 has rho = 0, where the wave is singular; it adds nothing.
  if (zero(p[0].value) && zero(p[1].value) && zero(p[2].value)) return {};
  const Jet<N> rho = Jet<N>::sum_squares(p).sqrt();
  const Jet<N> z = in.k * rho;
  Jet<N> q;
  if constexpr (N == 0) {
    QX_TRY_ASSIGN(const cplx value, wave_value(mode, p, rho.value, z.value));
    q = Jet<0>::constant(value);
  } else {
    QX_TRY_ASSIGN(q, wave_jet(mode, p, rho, z));
  }
  // A non-finite term ends the whole shell with an error rather than entering the sum.
  if (!q.finite()) return Error::non_finite(kNonFiniteTerm);
  const Jet<N> phase = (in.bloch_dot(R) * cplx{0.0, 1.0}).exp();
  sum += q * phase;
  return {};
}

}  // namespace

template <std::size_t N>
Result<Jet<N>> direct_shell(const Mode& mode, const inputs::Inputs<N>& in, std::int64_t i, double pitch) {
  Jet<N> sum{};
  if (in.d == 1) {
    const std::size_t axis = in.axes[0];
    const cplx off1 = in.r[(axis + 1) % 3].value, off2 = in.r[(axis + 2) % 3].value;
    const double t = in.r[axis].value.real() / pitch;
    // The half-cell case holds only when the shift lies on the line and t is exactly plus or minus
    // one half. Example: pitch 2 and shift 1 give t = 0.5 and s = 1, so shell 2 takes n = 2 and n
    // = -3, both at distance 2.5 pitches.
    if (zero(off1) && zero(off2) && std::fabs(t) == 0.5) {
      if constexpr (N > 0) {
        return Error::invalid_input(kHalfCell);
      } else {
        const std::int64_t s = t > 0 ? 1 : -1;
        QX_TRY(add_term(mode, in, {i * s, 0, 0}, sum));
        QX_TRY(add_term(mode, in, {-(i + 1) * s, 0, 0}, sum));
        return sum;
      }
    }
  }
  // This check runs only after the half-cell case has been ruled out.
  if (in.d < 1 || in.d > 3 || i < 0) return Error::invalid_input(geometry::kCubeSize);
  geometry::visit_cube::Point point{};
  auto visit = [&](const geometry::visit_cube::Point& n) { return add_term(mode, in, n, sum); };
  // With boundary set, only points whose largest absolute coordinate equals i are visited. For d =
  // 2 and i = 1 that is 3^2 - 1^2 = 8 points; shell 0 is the origin alone.
  QX_TRY(geometry::visit_cube::append(point, in.d, 0, i, true, false, visit));
  return sum;
}

// Only these widths are built, so calling direct_shell at any other width fails to link.
template Result<Jet<0>> direct_shell<0>(const Mode&, const inputs::Inputs<0>&, std::int64_t, double);
template Result<Jet<1>> direct_shell<1>(const Mode&, const inputs::Inputs<1>&, std::int64_t, double);
template Result<Jet<6>> direct_shell<6>(const Mode&, const inputs::Inputs<6>&, std::int64_t, double);
template Result<Jet<10>> direct_shell<10>(const Mode&, const inputs::Inputs<10>&, std::int64_t, double);
template Result<Jet<16>> direct_shell<16>(const Mode&, const inputs::Inputs<16>&, std::int64_t, double);

}  // namespace quorix_core::lattice::direct
