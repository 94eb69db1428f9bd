#include "core/lattice/spectral.hpp"

#include <cmath>

#include "core/numerics/complex.hpp"
#include "core/special/bessel/kernel.hpp"
#include "core/special/harmonics.hpp"
#include "core/special/legendre/factor_pair.hpp"

namespace quorix_core::lattice::spectral {

namespace {

using numerics::cplx;

constexpr double kPi = 3.141592653589793;
constexpr int kLastPair = 513;

double abs1(cplx z) noexcept { return std::fabs(z.real()) + std::fabs(z.imag()); }

}  // namespace

std::optional<Series> diffraction_series(const SeriesInputs& in,
                                         const std::function<Result<cplx>()>& real_part) {
  const std::int32_t l = in.l, m = in.m;
  const std::int32_t am = m < 0 ? -m : m;
  const cplx k = in.k;
  const cplx rho = numerics::complex_sqrt(in.x * in.x + in.y * in.y);
  const double babs = std::abs(in.b);
  if (!(babs > 0.0) || !(k.real() > 0.0) || !(rho.real() > 0.0)) return std::nullopt;
  const double kpar_abs = std::abs(in.kpar);
  const double B = (l + 1) / rho.real() + std::abs(k);
  if ((45.0 / rho.real() + (kpar_abs + B)) / babs > 512.0) return std::nullopt;

  const cplx k2 = k * k;
  const double sk = std::fmax(std::fabs(k.real()), std::fabs(k.imag()));
  const cplx kh = k / sk;
  const double kh2 = std::norm(kh);
  const double lambda = l + 8.0;
  cplx S{};
  double U = 0.0, total = 0.0;
  int count = 0;
  bool converged = false;
  for (int n = 0; n <= kLastPair && !converged; ++n) {
    double pair_modulus = 0.0;
    for (int side = 0; side < (n == 0 ? 1 : 2); ++side) {
      const double j = side == 0 ? n : -n;
      const cplx q = in.kpar + j * in.b;
      cplx D = k2 - q * q;
      if (D.imag() == 0.0) D = {D.real(), 0.0};
      if (std::abs(D) <= 1e-14 * std::abs(k2)) return std::nullopt;
      cplx kr = numerics::complex_sqrt(D);
      if (kr.imag() < 0.0) kr = -kr;
      const cplx Z = kr * rho;
      auto h = special::bessel::hankel_below(am, Z);
      if (!h) return std::nullopt;
      const cplx Q = h->second * numerics::powi(Z, am);
      const cplx c = (q / sk) * std::conj(kh) / kh2;
      const cplx L = special::legendre::legendre_factor_pair(l, m, c).first;
      const cplx w = q * in.z;
      const cplx E = numerics::exp(cplx{w.imag(), -w.real()});
      const cplx T = (Q * L) * E;
      if (!numerics::is_finite(T)) return std::nullopt;
      U += abs1(T) * ((std::abs(Z) + lambda) + std::abs(w));
      S += T;
      pair_modulus += std::abs(T);
    }
    total += pair_modulus;
    const bool past = n > 0 && n * babs - kpar_abs > B;
    count = past && pair_modulus <= 1e-18 * total ? count + 1 : 0;
    converged = count >= 2;
  }
  if (!converged) return std::nullopt;

  const double norm = special::harmonics::harmonic_normalization(l, m);
  // (-i)^(l + |m|): an exact unit.
  static constexpr cplx kUnits[4] = {{1.0, 0.0}, {0.0, -1.0}, {-1.0, 0.0}, {0.0, 1.0}};
  const cplx c0 = kUnits[(l + am) % 4] * (kPi * norm);
  const cplx P0 = numerics::ratio(c0, k * in.volume);
  cplx F{1.0, 0.0};
  if (m != 0) {
    const cplx s = m < 0 ? cplx{in.x.real() + in.y.imag(), in.x.imag() - in.y.real()}
                         : cplx{in.x.real() - in.y.imag(), in.x.imag() + in.y.real()};
    F = numerics::powi(numerics::ratio(s, (k * rho) * rho), am);
  }
  const cplx G = P0 * F;
  cplx W = G * S;
  double bound = U * abs1(G);
  if (in.subtract_real) {
    auto R = real_part();
    if (!R) return std::nullopt;
    W -= *R;
    bound += 64.0 * abs1(*R);
  }
  W = W * in.phase;
  bound = bound * abs1(in.phase);
  return Series{W, bound};
}

}  // namespace quorix_core::lattice::spectral
