/*
 * Evaluates one spherical vector wave at a point given relative to the wave's origin, together
 * with its Cartesian Jacobian and its wavenumber derivative. spherical_wave checks the mode and
 * its inputs, then rescales the point and the wavenumber by a length D. It then takes R_l, R_(l+1)
 * and R_(l+2) from scaled_radial and the degree-l solid harmonic with its Hessian. spherical_parts
 * builds the raw N and M parts from these, and combine mixes them with the polarization weights
 * and the mode normalization. The cached sampling in waveset.cpp reuses scaled_radial,
 * spherical_parts and combine.
 */
#include "core/fields/terms.hpp"

#include <cmath>

#include "core/numerics/complex.hpp"
#include "core/special/bessel/kernel.hpp"
#include "core/special/factorial.hpp"
#include "core/special/harmonics.hpp"

namespace quorix_core::fields {

namespace {

using numerics::mul;
namespace bessel = special::bessel;

// Regular series below |k r| = 0.5: twelve terms of j_l(x) / r^l.
constexpr double kSeriesRadius = 0.5;
// Below that radius, each term shrinks by |x|^2 / ((2j + 2)(2l + 2j + 3)), which is at most 0.25 /
// 6 even for l = 0. Twelve terms therefore reach far below double precision.
constexpr int kSeriesTerms = 12;

// n conj(z) / |z|^2, unscaled.
cplx scaled_inverse(double n, cplx z) noexcept {
  // Computes n / z through the conjugate over |z|^2, so z must be nonzero. Both callers reject a
  // zero wavenumber before they reach this.
  const double q = z.real() * z.real() + z.imag() * z.imag();
  return {n * z.real() / q, -(n * z.imag()) / q};
}

}  // namespace

// The result is purely imaginary, and 12.566370614359172 is the 4 pi of the header formula.
// Example: l = 1, m = 0 gives i sqrt(3 / (8 pi)) ≈ 0.3455 i, times factorial_ratio_sqrt(1, 0).
cplx normalization(std::int32_t l, std::int32_t m) {
  const double dl = l;
  const double v = std::sqrt((2.0 * dl + 1.0) / (12.566370614359172 * dl * (dl + 1.0))) *
                   special::factorial_ratio_sqrt(l, m);
  return {0.0, v};
}

// x is the scaled argument k r. Both Bessel branches divide by r^l. The series branch is written
// in powers of k instead, so r^l never divides a vanishing radius.
Result<cplx> scaled_radial(std::uint32_t l, bool singular, cplx k, double r) {
  const cplx x{k.real() * r, k.imag() * r};
  const double rl = std::pow(r, static_cast<double>(l));
  if (singular) {
    // x = 0 covers r = 0, so the division by r^l below never meets a zero radius.
    if (x.real() * x.real() + x.imag() * x.imag() == 0.0) return Error::invalid_input(kSingularAtOrigin);
    QX_TRY_ASSIGN(const cplx h, bessel::bessel(bessel::BesselKind::H1, true, 0, static_cast<double>(l), x));
    return cplx{h.real() / rl, h.imag() / rl};
  }
  if (std::hypot(x.real(), x.imag()) < kSeriesRadius) {
    // j_l(x) / r^l = k^l sum_j (-x^2 / 2)^j / (j! (2l + 2j + 1)!!)
    double dfact = 1.0;
    // dfact = 3 * 5 * ... * (2l + 1) = (2l + 1)!!, for example 15 at l = 2, so u starts as k^l /
    // (2l + 1)!!.
    for (std::uint32_t j = 1; j <= l; ++j) dfact *= 2.0 * j + 1.0;
    cplx u = numerics::powi(k, static_cast<std::int32_t>(l));
    u = {u.real() / dfact, u.imag() / dfact};
    const cplx x2 = mul(x, x);
    cplx xp{1.0, 0.0};
    cplx sum{};
    for (int j = 0; j < kSeriesTerms; ++j) {
      sum += mul(u, xp);
      // u carries the coefficient and xp the power x^(2j). Term j + 1 over term j is -x^2 / ((2j +
      // 2)(2l + 2j + 3)).
      const double den = (2.0 * j + 2.0) * (2.0 * l + 2.0 * j + 3.0);
      u = {-u.real() / den, -u.imag() / den};
      xp = mul(xp, x2);
    }
    return sum;
  }
  QX_TRY_ASSIGN(const cplx j, bessel::bessel(bessel::BesselKind::J, true, 0, static_cast<double>(l), x));
  return cplx{j.real() / rl, j.imag() / rl};
}

template <bool Full>
void spherical_parts(std::int32_t l, const Point& p, const SolidData& solid, const std::array<cplx, 3>& radial,
                     cplx k, double K, double D, SphericalParts& out) noexcept {
  const cplx S = solid[0];
  const cplx g[3] = {solid[1], solid[2], solid[3]};
  const cplx R0 = radial[0], R1 = radial[1];
  const double dl = l;
  const cplx a = scaled_inverse(dl + 1.0, k);  // (l + 1) / k
  const cplx pxg[3] = {p[1] * g[2] - p[2] * g[1], p[2] * g[0] - p[0] * g[2], p[0] * g[1] - p[1] * g[0]};
  const cplx aR0 = mul(a, R0);
  const cplx KR1 = K * R1;
  const cplx lR1S = dl * mul(R1, S);
  for (int i = 0; i < 3; ++i) {
    out.m[i] = mul(R0, pxg[i]);
    out.n[i] = mul(aR0, g[i]) - mul(KR1, g[i]) + p[i] * lR1S;
  }
  // Each p-derivative applies the product rule over R_n, grad S (giving the Hessian H) and p. It
  // uses dR_n/dp_j = -k R_(n+1) p_j, which is why R_(l+2) is needed here.
  if constexpr (Full) {
    const cplx R2 = radial[2];
    const cplx* H = &solid[4];
    const cplx kR1 = mul(k, R1);
    const cplx kR2 = mul(k, R2);
    const cplx KkR2 = K * kR2;
    const cplx lkR2S = dl * mul(kR2, S);
    // The point was scaled as p = x / D, so d/dx = (1 / D) d/dp for the Jacobian. With k' = k D,
    // d/dk = D d/dk' for entries 12..14.
    const double inv_d = 1.0 / D;
    // d(p x g)_i / dp_j = e_ijb g_b + e_iab p_a H_bj
    auto dcross = [&](int i, int j) -> cplx {
      const int i1 = (i + 1) % 3, i2 = (i + 2) % 3;
      cplx v = p[i1] * H[3 * i2 + j] - p[i2] * H[3 * i1 + j];
      if (j == i1) v += g[i2];
      if (j == i2) v -= g[i1];
      return v;
    };
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) {
        const cplx dm = -p[j] * mul(kR1, pxg[i]) + mul(R0, dcross(i, j));
        cplx dn = -p[j] * mul(mul(a, kR1), g[i]) + mul(aR0, H[3 * i + j]) - 2.0 * p[j] * mul(R1, g[i]) +
                  p[j] * mul(KkR2, g[i]) - mul(KR1, H[3 * i + j]) - (p[j] * p[i]) * lkR2S + dl * p[i] * mul(R1, g[j]);
        if (i == j) dn += lR1S;
        out.m[3 + 3 * i + j] = dm * inv_d;
        out.n[3 + 3 * i + j] = dn * inv_d;
      }
    }
    const cplx lk = scaled_inverse(dl, k);                      // l / k
    const cplx a2 = scaled_inverse(dl + 1.0, mul(k, k));        // (l + 1) / k^2
    const cplx dR0 = mul(lk, R0) - KR1;                         // dR_l / dk
    const cplx dR1 = mul(a, R1) - K * R2;                       // dR_(l+1) / dk
    // S and grad S do not depend on k. Only the radial factors and a = (l + 1) / k contribute, and
    // the derivative of a is -(l + 1) / k^2.
    const cplx gcoef = -mul(a2, R0) + mul(a, dR0) - K * dR1;
    const cplx scoef = dl * mul(dR1, S);
    for (int i = 0; i < 3; ++i) {
      out.m[12 + i] = mul(dR0, pxg[i]) * D;
      out.n[12 + i] = (mul(gcoef, g[i]) + p[i] * scoef) * D;
    }
  }
}

template void spherical_parts<true>(std::int32_t, const Point&, const SolidData&, const std::array<cplx, 3>&, cplx,
                                    double, double, SphericalParts&) noexcept;
template void spherical_parts<false>(std::int32_t, const Point&, const SolidData&, const std::array<cplx, 3>&, cplx,
                                     double, double, SphericalParts&) noexcept;

// Only count entries are written, so a count of 3 gives just the field values, as value-only
// sampling uses.
void combine(const SphericalParts& parts, cplx c, double s, double t, cplx* out, int count) noexcept {
  for (int n = 0; n < count; ++n) out[n] = mul(c, s * parts.n[n] - t * parts.m[n]);
}

Result<WaveTerms> spherical_wave(const sw::Mode& mode, cplx k, const Point& position, bool helicity, bool singular) {
  const auto l = static_cast<std::int64_t>(mode.l);
  // Accepts 1 <= l <= 128, |m| <= l and a polarization of 0 or 1; anything else fails before
  // evaluation.
  if (l < 1 || l > 128 || std::abs(static_cast<std::int64_t>(mode.m)) > l || mode.pol > 1) {
    return Error::invalid_input("invalid spherical mode");
  }
  const bool finite = std::isfinite(k.real()) && std::isfinite(k.imag()) && std::isfinite(position[0]) &&
                      std::isfinite(position[1]) && std::isfinite(position[2]);
  if (!finite || k.real() * k.real() + k.imag() * k.imag() == 0.0) return Error::invalid_input(kWaveInputs);
  // Example with k = 2 and position (0.1, 0, 0). A regular wave gets D = max(0.1, 0.5) = 0.5, p =
  // (0.2, 0, 0) and k' = 1. An outgoing wave gets D = 0.1, p = (1, 0, 0) and k' = 0.2. An outgoing
  // wave at its origin keeps r = 0 and fails in scaled_radial.
  double D = std::fmax(std::fabs(position[0]), std::fmax(std::fabs(position[1]), std::fabs(position[2])));
  if (!(singular && D != 0.0)) D = std::fmax(D, 1.0 / std::fmax(std::fabs(k.real()), std::fabs(k.imag())));
  const Point p{position[0] / D, position[1] / D, position[2] / D};
  const double K = p[0] * p[0] + p[1] * p[1] + p[2] * p[2];
  const double r = std::sqrt(K);
  const cplx ks{k.real() * D, k.imag() * D};
  std::array<cplx, 3> radial;
  for (std::uint32_t n = 0; n < 3; ++n) {
    QX_TRY_ASSIGN(radial[n], scaled_radial(mode.l + n, singular, ks, r));
  }
  const auto h = special::harmonics::solid<special::harmonics::Carry::Hessian>(static_cast<std::int32_t>(mode.l),
                                                                              mode.m, p);
  SolidData solid;
  solid[0] = h.value;
  for (int i = 0; i < 3; ++i) solid[1 + i] = h.gradient[i];
  for (int i = 0; i < 9; ++i) solid[4 + i] = h.hessian[i];
  SphericalParts parts;
  spherical_parts<true>(static_cast<std::int32_t>(mode.l), p, solid, radial, ks, K, D, parts);
  // In the helicity basis, s = 1/sqrt 2 with t = -s for pol 0 and t = +s for pol 1. In the parity
  // basis, pol 1 is pure N and pol 0 is pure M, weighted -1 by combine.
  const auto [s, t] = polarization_weights(mode.pol, helicity);
  WaveTerms out;
  combine(parts, normalization(static_cast<std::int32_t>(mode.l), mode.m), s, t, out.data());
  return out;
}

}  // namespace quorix_core::fields
