/*
 * Computes the polar frame of a complex wave vector with overflow-safe scaling, turns it into the
 * parity vectors M and N, combines those into helicity vectors, and carries derivatives along kx,
 * ky, kz as jets. Every path starts at wavenumbers, which checks finiteness and returns k, k_rho,
 * cos phi and sin phi. parity_pair builds plain M and N from that frame, and parity_derivatives
 * builds them with derivatives. The from_inputs templates chain those derivatives onto wave
 * vectors that carry N input directions. field_value applies exp(i k.r) to an amplitude.
 */
#include "core/pw/polarization.hpp"

#include <algorithm>
#include <cmath>

namespace quorix_core::pw::polarization {

namespace {

using numerics::complex_sqrt;
using numerics::is_finite;
using numerics::is_zero;
using numerics::mul;
using numerics::ratio;
using J3 = numerics::jet::Jet<3>;

// Magnitudes outside [1e-150, 1e150] are scaled to 1 before squaring, so the
// algebraic square neither overflows nor underflows.
constexpr double kSmallScale = 1e-150;
constexpr double kLargeScale = 1e150;

// A NaN magnitude fails both comparisons, so it also counts as needing a scale.
bool unscaled(double m) noexcept { return m >= kSmallScale && m <= kLargeScale; }

// i z = (-Im z, Re z), built by swapping parts so there is no rounding from a complex product.
cplx times_i(cplx z) noexcept { return {-z.imag(), z.real()}; }
cplx times_minus_i(cplx z) noexcept { return {z.imag(), -z.real()}; }
cplx scaled(cplx z, double f) noexcept { return {z.real() * f, z.imag() * f}; }

// The largest real or imaginary part in magnitude, used as the scale factor; for kx = 3e200 and ky
// = 4e200 i it is 4e200.
double max_part(cplx a, cplx b) noexcept {
  return std::max({std::fabs(a.real()), std::fabs(a.imag()), std::fabs(b.real()), std::fabs(b.imag())});
}

// (s M + N) / sqrt 2 per component, s = 2 pol - 1.
template <class V>
V helicity_combination(const V& m, const V& n, std::uint8_t pol) {
  // Gives N + M for pol 1 and N - M for pol 0; the 1/sqrt 2 factor is applied afterwards by
  // half_root2.
  V out;
  for (std::size_t c = 0; c < 3; ++c) {
    out[c] = (pol == 1 ? n[c] + m[c] : n[c] - m[c]);
  }
  return out;
}

Vector3 half_root2(Vector3 v) noexcept {
  for (cplx& c : v) c = scaled(c, kHalfRoot2);
  return v;
}

J3 half_root2(const J3& j) noexcept {
  // Scaling is linear, so each derivative is scaled by the same factor as the value.
  J3 r{scaled(j.value, kHalfRoot2), {}};
  for (std::size_t i = 0; i < 3; ++i) r.derivatives[i] = scaled(j.derivatives[i], kHalfRoot2);
  return r;
}

J3 times_i(const J3& j) noexcept {
  J3 r{times_i(j.value), {}};
  for (std::size_t i = 0; i < 3; ++i) r.derivatives[i] = times_i(j.derivatives[i]);
  return r;
}

J3 times_minus_i(const J3& j) noexcept {
  J3 r{times_minus_i(j.value), {}};
  for (std::size_t i = 0; i < 3; ++i) r.derivatives[i] = times_minus_i(j.derivatives[i]);
  return r;
}

}  // namespace

Result<Transverse> transverse_values(cplx kx, cplx ky) {
  const double m = max_part(kx, ky);
  // Both components are exactly zero here (the polar axis), and the result is the all-zero
  // Transverse.
  if (m == 0.0) return Transverse{};
  double scale = 1.0;
  if (!unscaled(m)) {
    kx = {kx.real() / m, kx.imag() / m};
    ky = {ky.real() / m, ky.imag() / m};
    scale = m;
  }
  // Worked example: kx = 3e200 and ky = 4e200 scale to 0.75 and 1. Then r = 1.25, k_rho = 1.25 *
  // 4e200 = 5e200, cos phi = 0.6 and sin phi = 0.8.
  const cplx r = complex_sqrt(mul(kx, kx) + mul(ky, ky));
  // A nonzero transverse part with zero algebraic square, such as kx = 1 and ky = i, has no
  // defined azimuth.
  if (is_zero(r)) return Error::invalid_input(kNullTransverse);
  return Transverse{scaled(r, scale), ratio(kx, r), ratio(ky, r)};
}

Result<Frame> wavenumbers(const Vector3& k) {
  for (const cplx& c : k) {
    if (!is_finite(c)) return Error::invalid_input(kWavevectorFinite);
  }
  QX_TRY_ASSIGN(const Transverse t, transverse_values(k[0], k[1]));
  // The scale covers all three components, and kz enters through its own two parts.
  const double m = std::max(max_part(k[0], k[1]), max_part(k[2], cplx{}));
  cplx norm{};
  if (unscaled(m)) {
    norm = complex_sqrt(mul(k[0], k[0]) + mul(k[1], k[1]) + mul(k[2], k[2]));
  } else if (m != 0.0) {
    const auto down = [m](cplx c) { return cplx{c.real() / m, c.imag() / m}; };
    const cplx x = down(k[0]), y = down(k[1]), z = down(k[2]);
    norm = scaled(complex_sqrt(mul(x, x) + mul(y, y) + mul(z, z)), m);
  }
  // A wave vector such as (1, 0, i) has kx^2 + ky^2 + kz^2 = 0 and is refused here.
  if (is_zero(norm) || !is_finite(norm)) return Error::invalid_input(kZeroNorm);
  return Frame{norm, t.k_rho, t.cos_phi, t.sin_phi};
}

Result<Direction> Direction::make(const Vector3& k) {
  QX_TRY_ASSIGN(const Frame f, wavenumbers(k));
  Direction d;
  d.cos_phi = f.cos_phi;
  d.sin_phi = f.sin_phi;
  d.k = f.k;
  d.k_rho = f.k_rho;
  return d;
}

Result<DirectionOf<J3>> Direction::from_parts(const Vector3& k, cplx cos_phi, cplx sin_phi, cplx k_norm,
                                             cplx k_rho) {
  // On the axis phi has no derivative, so every jet frame there is refused.
  if (is_zero(k_rho)) return Error::invalid_input(kAxisDerivative);
  // d cos(phi) / dkx = sin^2(phi) / k_rho, and so on: phi = atan2(ky, kx).
  const cplx cs = mul(cos_phi, sin_phi);
  const cplx one{1.0, 0.0};
  DirectionOf<J3> d;
  // Since phi = atan2(ky, kx), d cos phi/dkx = (1 - cos^2 phi)/k_rho and d cos phi/dky = -cos phi
  // sin phi/k_rho. Neither cos phi nor sin phi depends on kz.
  d.cos_phi = J3{cos_phi, {ratio(one - mul(cos_phi, cos_phi), k_rho), ratio(-cs, k_rho), cplx{}}};
  d.sin_phi = J3{sin_phi, {ratio(-cs, k_rho), ratio(one - mul(sin_phi, sin_phi), k_rho), cplx{}}};
  // dk/dk_j = k_j/k, and dk_rho/dkx = kx/k_rho = cos phi.
  d.k = J3{k_norm, {ratio(k[0], k_norm), ratio(k[1], k_norm), ratio(k[2], k_norm)}};
  d.k_rho = J3{k_rho, {cos_phi, sin_phi, cplx{}}};
  return d;
}

namespace {

// The parity vectors (M, N) of k from its frame.
std::array<Vector3, 2> parity_pair(const Vector3& k, const Frame& f) {
  // k_rho is exactly zero only when kx = ky = 0, because transverse_values fails on other null
  // transverse parts.
  const bool axis = is_zero(f.k_rho);
  const Vector3 m = axis ? Vector3{cplx{}, cplx{0.0, -1.0}, cplx{}}
                         : Vector3{times_i(f.sin_phi), times_minus_i(f.cos_phi), cplx{}};
  Vector3 n;
  if (axis) {
    n = {-ratio(k[2], f.k), cplx{}, cplx{}};
  } else {
    const cplx cos_theta = ratio(k[2], f.k), sin_theta = ratio(f.k_rho, f.k);
    // N = -theta_hat = (-cos theta cos phi, -cos theta sin phi, sin theta); on the axis sin theta
    // = 0 and phi = 0 reduce it to (-kz/k, 0, 0).
    n = {-mul(cos_theta, f.cos_phi), -mul(cos_theta, f.sin_phi), sin_theta};
  }
  return {m, n};
}

}  // namespace

Result<Vector3> polarization(const Vector3& k, std::uint8_t pol, bool helicity) {
  // The index is checked before k, so pol 2 reports the index error even for an invalid wave
  // vector.
  if (pol >= 2) return Error::invalid_input(kPolarizationIndex);
  QX_TRY_ASSIGN(const Frame f, wavenumbers(k));
  const auto [m, n] = parity_pair(k, f);
  if (!helicity) return pol == 0 ? m : n;
  return half_root2(helicity_combination(m, n, pol));
}

// The frame is computed once and serves both helicities.
Result<std::array<Vector3, 2>> helicity_pair(const Vector3& k) {
  QX_TRY_ASSIGN(const Frame f, wavenumbers(k));
  const auto [m, n] = parity_pair(k, f);
  return std::array<Vector3, 2>{half_root2(helicity_combination(m, n, 0)), half_root2(helicity_combination(m, n, 1))};
}

Result<Vector3> polarization_jet(const Vector3& k, std::uint8_t pol, bool helicity) {
  return polarization(k, pol, helicity);
}

namespace {

// The parity vectors (M, N) of k with their derivatives along kx, ky, kz
// (N only `with_n`).
Result<std::array<JetVector<3>, 2>> parity_derivatives(const Vector3& k, bool with_n) {
  // from_parts refuses kx = ky = 0, so no derivative is ever produced on the polar axis.
  QX_TRY_ASSIGN(const Frame f, wavenumbers(k));
  QX_TRY_ASSIGN(const DirectionOf<J3> d, Direction::from_parts(k, f.cos_phi, f.sin_phi, f.k, f.k_rho));
  const JetVector<3> m{times_i(d.sin_phi), times_minus_i(d.cos_phi), J3{}};
  // The second entry is left default; polarization_derivative asks for N only when it reads it.
  if (!with_n) return std::array<JetVector<3>, 2>{m, JetVector<3>{}};
  // d cos(theta) / dk_j = (delta_jz - cos(theta) dk/dk_j) / k, and
  // d sin(theta) / dk_j = (dk_rho/dk_j - sin(theta) dk/dk_j) / k.
  const cplx cos_theta = ratio(k[2], f.k), sin_theta = ratio(f.k_rho, f.k);
  J3 ct{cos_theta, {}}, st{sin_theta, {}};
  for (std::size_t j = 0; j < 3; ++j) {
    const cplx dk = d.k.derivatives[j];
    const cplx delta = j == 2 ? cplx{1.0, 0.0} : cplx{};
    ct.derivatives[j] = ratio(delta - mul(cos_theta, dk), f.k);
    st.derivatives[j] = ratio(d.k_rho.derivatives[j] - mul(sin_theta, dk), f.k);
  }
  // Jet multiplication applies the product rule to cos theta times cos phi and to cos theta times
  // sin phi.
  const JetVector<3> n{-(ct * d.cos_phi), -(ct * d.sin_phi), st};
  return std::array<JetVector<3>, 2>{m, n};
}

JetVector<3> helical(const std::array<JetVector<3>, 2>& mn, std::uint8_t pol) {
  JetVector<3> a = helicity_combination(mn[0], mn[1], pol);
  for (J3& c : a) c = half_root2(c);
  return a;
}

}  // namespace

Result<JetVector<3>> polarization_derivative(const Vector3& k, std::uint8_t pol, bool helicity) {
  if (pol >= 2) return Error::invalid_input(kPolarizationIndex);
  // Parity polarization 0 needs only M, so N and its derivatives are skipped in that case.
  QX_TRY_ASSIGN(const auto mn, parity_derivatives(k, helicity || pol == 1));
  if (!helicity) return mn[pol];
  return helical(mn, pol);
}

Result<std::array<JetVector<3>, 2>> helicity_pair_derivative(const Vector3& k) {
  QX_TRY_ASSIGN(const auto mn, parity_derivatives(k, true));
  return std::array<JetVector<3>, 2>{helical(mn, 0), helical(mn, 1)};
}

namespace {

// p (derivatives along kx, ky, kz) along the inputs that k carries.
template <std::size_t N>
JetVector<N> through_inputs(const JetVector<3>& p, const JetVector<N>& k) {
  // Chain rule: d p_c/d input_i = sum over j of dp_c/dk_j times dk_j/d input_i.
  JetVector<N> out;
  for (std::size_t c = 0; c < 3; ++c) {
    out[c].value = p[c].value;
    for (std::size_t i = 0; i < N; ++i) {
      out[c].derivatives[i] = mul(p[c].derivatives[0], k[0].derivatives[i]) +
                              mul(p[c].derivatives[1], k[1].derivatives[i]) +
                              mul(p[c].derivatives[2], k[2].derivatives[i]);
    }
  }
  return out;
}

template <std::size_t N>
JetVector<N> constant(const Vector3& p) {
  return {numerics::jet::Jet<N>::constant(p[0]), numerics::jet::Jet<N>::constant(p[1]),
          numerics::jet::Jet<N>::constant(p[2])};
}

template <std::size_t N>
bool on_axis(const JetVector<N>& k) {
  return k[0].is_zero() && k[1].is_zero();
}

}  // namespace

template <std::size_t N>
Result<JetVector<N>> polarization_from_inputs(const JetVector<N>& k, std::uint8_t pol) {
  const Vector3 value{k[0].value, k[1].value, k[2].value};
  // The derivative instance fails on the axis, so the values instance is used here, with zero
  // derivatives.
  if (on_axis(k)) {
    QX_TRY_ASSIGN(const Vector3 p, polarization_jet(value, pol, true));
    return constant<N>(p);
  }
  QX_TRY_ASSIGN(const JetVector<3> p, polarization_derivative(value, pol, true));
  return through_inputs(p, k);
}

template <std::size_t N>
Result<std::array<JetVector<N>, 2>> helicity_pair_from_inputs(const JetVector<N>& k) {
  const Vector3 value{k[0].value, k[1].value, k[2].value};
  if (on_axis(k)) {
    QX_TRY_ASSIGN(const auto p, helicity_pair(value));
    return std::array<JetVector<N>, 2>{constant<N>(p[0]), constant<N>(p[1])};
  }
  QX_TRY_ASSIGN(const auto p, helicity_pair_derivative(value));
  return std::array<JetVector<N>, 2>{through_inputs(p[0], k), through_inputs(p[1], k)};
}

// Explicit instantiations that match the extern declarations in the header.
template Result<std::array<JetVector<3>, 2>> helicity_pair_from_inputs<3>(const JetVector<3>&);
template Result<JetVector<3>> polarization_from_inputs<3>(const JetVector<3>&, std::uint8_t);
template Result<JetVector<1>> polarization_from_inputs<1>(const JetVector<1>&, std::uint8_t);
template Result<JetVector<5>> polarization_from_inputs<5>(const JetVector<5>&, std::uint8_t);
template Result<JetVector<6>> polarization_from_inputs<6>(const JetVector<6>&, std::uint8_t);
template Result<JetVector<8>> polarization_from_inputs<8>(const JetVector<8>&, std::uint8_t);

Result<Vector3> field_value(const Vector3& a, const Vector3& k, const Vector3& r) {
  // Only the position is checked here; k and a are used as given.
  for (const cplx& c : r) {
    if (!is_finite(c)) return Error::invalid_input(kPositionFinite);
  }
  const cplx s = mul(k[0], r[0]) + mul(k[1], r[1]) + mul(k[2], r[2]);
  const cplx phase = numerics::exp(mul(cplx{0.0, 1.0}, s));
  Vector3 out;
  for (std::size_t c = 0; c < 3; ++c) {
    out[c] = mul(a[c], phase);
    // A huge amplitude, or a phase with large negative Im(k.r), can overflow. That is reported as
    // non-finite output rather than invalid input.
    if (!is_finite(out[c])) return Error::non_finite(kFieldNonFinite);
  }
  return out;
}

}  // namespace quorix_core::pw::polarization
