// Per-mode arithmetic of the chirality forms, written once on jets: Jet<0>
// gives values, Jet<1> tangents along one direction, Jet<6> the six input
// derivatives of a mode for the reverse pass. Shared by the density and the
// oriented operation; internal to this folder.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "core/numerics/jet.hpp"
#include "core/numerics/parallel/parallel.hpp"
#include "core/pw/polarization.hpp"
#include "core/smatrix/chirality/chirality.hpp"

namespace quorix_core::smatrix::chirality::modes {

using numerics::jet::Jet;
template <std::size_t K>
using Triple = std::array<Jet<K>, 3>;

// Real and imaginary part of a jet along real directions: derivatives are
// taken part by part, which is what makes the forms non-holomorphic in k, q.
template <std::size_t K>
Jet<K> real_part(const Jet<K>& x) noexcept {
  Jet<K> r = Jet<K>::constant({x.value.real(), 0.0});
  for (std::size_t i = 0; i < K; ++i) r.derivatives[i] = {x.derivatives[i].real(), 0.0};
  return r;
}
template <std::size_t K>
Jet<K> imag_part(const Jet<K>& x) noexcept {
  Jet<K> r = Jet<K>::constant({x.value.imag(), 0.0});
  for (std::size_t i = 0; i < K; ++i) r.derivatives[i] = {x.derivatives[i].imag(), 0.0};
  return r;
}
template <std::size_t K>
Jet<K> conjugate(const Jet<K>& x) noexcept {
  Jet<K> r = Jet<K>::constant(std::conj(x.value));
  for (std::size_t i = 0; i < K; ++i) r.derivatives[i] = std::conj(x.derivatives[i]);
  return r;
}

// Mean of exp(a z) over [z0, z1]. Below |p| = 0.1, p = a (z1 - z0), the
// closed form (e^{a z1} - e^{a z0}) / p cancels; there the mean is
// e^{a (z0 + z1) / 2} sinh(p/2) / (p/2) with the sinhc from its seven-term
// Taylor series in h = p/2 (error below h^14 / 15! ~ 1e-26). The branch is
// chosen on the value; derivatives follow the branch.
template <std::size_t K>
Jet<K> mean_exp(const Jet<K>& z0, const Jet<K>& z1, const Jet<K>& a) noexcept {
  const Jet<K> p = a * (z1 - z0);
  if (std::hypot(p.value.real(), p.value.imag()) < 0.1) {
    const Jet<K> h = p * cplx{0.5, 0.0};
    const Jet<K> u = h * h;
    Jet<K> term = Jet<K>::constant({1.0, 0.0});
    Jet<K> sum = term;
    for (int j = 1; j <= 6; ++j) {
      term = term * u / cplx{2.0 * j * (2.0 * j + 1.0), 0.0};
      sum += term;
    }
    return (a * (z0 + z1) * cplx{0.5, 0.0}).exp() * sum;
  }
  return ((a * z1).exp() - (a * z0).exp()) / p;
}

// The three means of a mode: mirrored decay, own decay, interference.
template <std::size_t K>
Triple<K> means(const Jet<K>& q, const Jet<K>& z0, const Jet<K>& z1) noexcept {
  const Jet<K> a2 = imag_part(q) * cplx{2.0, 0.0};
  const Jet<K> a1 = -a2;
  const Jet<K> a3 = real_part(q) * cplx{0.0, 2.0};
  return {mean_exp(z0, z1, a1), mean_exp(z0, z1, a2), mean_exp(z0, z1, a3)};
}

// Density coefficients F M1, F M2, G M3 with khat = k / |k|, qhat = q / |k|:
//   F = 2 (Re khat^2 + Im qhat^2) / D,  G = 4 (Re khat^2 - Re qhat^2) / D,
//   D = |khat|^2 (1 in exact arithmetic; kept so F, G scale-free).
template <std::size_t K>
Triple<K> density_forms(const Jet<K>& k, const Jet<K>& q, const Jet<K>& z0, const Jet<K>& z1) noexcept {
  const Jet<K> rk = real_part(k), ik = imag_part(k);
  const double modulus = std::hypot(k.value.real(), k.value.imag());
  // d|k| = (Re k dRe k + Im k dIm k) / |k|
  Jet<K> big_k = Jet<K>::constant({modulus, 0.0});
  for (std::size_t i = 0; i < K; ++i)
    big_k.derivatives[i] = {(k.value.real() * rk.derivatives[i].real() + k.value.imag() * ik.derivatives[i].real()) /
                                modulus,
                            0.0};
  const Jet<K> kr = rk / big_k, ki = ik / big_k;
  const Jet<K> qr = real_part(q) / big_k, qi = imag_part(q) / big_k;
  const Jet<K> d = kr * kr + ki * ki;
  const Jet<K> f = (kr * kr + qi * qi) * cplx{2.0, 0.0} / d;
  const Jet<K> g = (kr * kr - qr * qr) * cplx{4.0, 0.0} / d;
  const Triple<K> m = means(q, z0, z1);
  return {f * m[0], f * m[1], g * m[2]};
}

// sum_j conj(a_j) b_j, from the zero jet in the order j = 0, 1, 2.
template <std::size_t K>
Jet<K> conjugate_dot(const Triple<K>& a, const Triple<K>& b) noexcept {
  Jet<K> r = Jet<K>::zero();
  for (std::size_t j = 0; j < 3; ++j) r += conjugate(a[j]) * b[j];
  return r;
}

template <std::size_t K>
Result<Triple<K>> helicity_vector(const Triple<K>& kv, std::uint8_t pol) {
  if constexpr (K == 0) {
    QX_TRY_ASSIGN(pw::polarization::Vector3 e,
                  pw::polarization::polarization_jet({kv[0].value, kv[1].value, kv[2].value}, pol, true));
    return Triple<0>{Jet<0>::constant(e[0]), Jet<0>::constant(e[1]), Jet<0>::constant(e[2])};
  } else {
    return pw::polarization::polarization_from_inputs<K>(kv, pol);
  }
}

// Signed helicity forms with s = 2 p - 1: 2 s sum|e|^2 M1, 2 s sum|f|^2 M2,
// 4 s sum e conj(f) M3 for the helicity vectors e of the wavevector and f of
// its mirror (normal component negated). At normal incidence (t = 0 exactly)
// sum|e|^2 = sum|f|^2 = 1 and e, f are orthogonal: forms 2s M1, 2s M2, 0.
template <std::size_t K>
Result<Triple<K>> oriented_forms(const Jet<K>& t0, const Jet<K>& t1, const Jet<K>& q, std::uint8_t pol,
                                 std::uint64_t axis, const Jet<K>& z0, const Jet<K>& z1) {
  const cplx two_s{pol == 1 ? 2.0 : -2.0, 0.0};
  if (numerics::is_zero(t0.value) && numerics::is_zero(t1.value)) {
    if (numerics::is_zero(q.value)) return Error::invalid_input(kZeroWavevector);
    const Triple<K> m = means(q, z0, z1);
    return Triple<K>{m[0] * two_s, m[1] * two_s, Jet<K>::zero()};
  }
  Triple<K> kv;
  kv[axis] = q;
  kv[(axis + 1) % 3] = t0;
  kv[(axis + 2) % 3] = t1;
  Triple<K> mirror = kv;
  mirror[axis] = -q;
  QX_TRY_ASSIGN(Triple<K> e, helicity_vector<K>(kv, pol));
  QX_TRY_ASSIGN(Triple<K> f, helicity_vector<K>(mirror, pol));
  const Triple<K> m = means(q, z0, z1);
  const cplx four_s = two_s * 2.0;
  return Triple<K>{conjugate_dot(e, e) * two_s * m[0], conjugate_dot(f, f) * two_s * m[1],
                   conjugate_dot(f, e) * four_s * m[2]};
}

// Stores the value (K = 0) or the single derivative (K = 1) of each form,
// each checked right after it is stored.
template <std::size_t K>
Status store(std::span<cplx> slot, const Triple<K>& forms) {
  for (std::size_t j = 0; j < 3; ++j) {
    if constexpr (K == 0) {
      slot[j] = forms[j].value;
    } else {
      slot[j] = forms[j].derivatives[0];
    }
    if (!numerics::is_finite(slot[j])) return Error::non_finite(kOverflow);
  }
  return {};
}

// Jets of the interval ends: values (z, 0), tangents (dz, 0).
template <std::size_t K>
std::array<Jet<K>, 2> interval_jets(const Interval& z, const Interval& dz) noexcept {
  std::array<Jet<K>, 2> r{Jet<K>::constant({z[0], 0.0}), Jet<K>::constant({z[1], 0.0})};
  if constexpr (K == 1) {
    r[0].derivatives[0] = {dz[0], 0.0};
    r[1].derivatives[0] = {dz[1], 0.0};
  } else if constexpr (K == 6) {
    r[0].derivatives[4] = {1.0, 0.0};
    r[1].derivatives[5] = {1.0, 0.0};
  }
  return r;
}

// The forms of n modes: forms(i, slot) fills the three entries of mode i.
template <class Fill>
Result<Forms> mode_forms(std::uint64_t n, Fill&& fill) {
  Forms out{std::vector<cplx>(3 * n), 3, n};
  QX_TRY(numerics::parallel::try_fill_chunks(std::span<cplx>(out.values), 3, n >= kParallelModes,
                                             [&](std::uint64_t i, std::span<cplx> slot) { return fill(i, slot); }));
  return out;
}

using Six = std::array<double, 6>;

// Reverse pass of one mode: g_d = sum_j Re(conj(c_j) dforms_j / dx_d).
inline Result<Six> pair_cotangent(const Triple<6>& forms, std::span<const cplx> c) {
  Six g{};
  for (std::size_t d = 0; d < 6; ++d) {
    double s = 0.0;
    for (std::size_t j = 0; j < 3; ++j)
      s += c[j].real() * forms[j].derivatives[d].real() + c[j].imag() * forms[j].derivatives[d].imag();
    if (!std::isfinite(s)) return Error::non_finite(kDerivativeOverflow);
    g[d] = s;
  }
  return g;
}

// Per-mode reverse passes, in index order, then the ordered interval sums.
template <class Mode>
Result<std::vector<Six>> mode_cotangents(std::uint64_t n, Mode&& mode) {
  return numerics::parallel::try_map(n, n >= kParallelModes, [&](std::uint64_t i) { return mode(i); });
}

inline bool finite_interval(const Interval& z) noexcept { return std::isfinite(z[0]) && std::isfinite(z[1]); }

inline bool valid_cotangent(const Forms& c, std::uint64_t n) noexcept {
  if (c.rows != 3 || c.cols != n || c.values.size() != 3 * n) return false;
  for (const cplx& v : c.values)
    if (!numerics::is_finite(v)) return false;
  return true;
}

}  // namespace quorix_core::smatrix::chirality::modes
