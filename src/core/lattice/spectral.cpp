/*
 * Sums the diffraction-order series of a one-dimensional lattice sum as a jet. The loop takes
 * order 0, then +n and -n together, and builds each term from the Hankel factor, the Legendre
 * factor of q/k and the plane wave. Meanwhile U collects a rounding bound weighted by argument
 * size. Once the value settles it is frozen, and only the partials keep summing. The result is
 * then scaled by G, may have real_part() subtracted, and is multiplied by the Bloch phase.
 */
#include "core/lattice/spectral.hpp"

#include <cmath>

#include "core/lattice/shells.hpp"
#include "core/lattice/wave.hpp"
#include "core/numerics/complex.hpp"
#include "core/special/bessel/kernel.hpp"
#include "core/special/harmonics.hpp"
#include "core/special/legendre/factor_pair.hpp"

namespace quorix_core::lattice::spectral {

namespace {

using numerics::cplx;
using numerics::jet::Jet;

constexpr double kPi = 3.141592653589793;
constexpr int kLastPair = 513;

double abs1(cplx z) noexcept { return std::fabs(z.real()) + std::fabs(z.imag()); }

}  // namespace

template <std::size_t N>
std::optional<Series<N>> diffraction_series(const SeriesInputs<N>& in,
                                            const std::function<Result<Jet<N>>()>& real_part) {
  const std::int32_t l = in.l, m = in.m;
  const std::int32_t am = m < 0 ? -m : m;
  const Jet<N>& k = in.k;
  const Jet<N> rho = (in.x * in.x + in.y * in.y).sqrt();
  const double babs = std::abs(in.b.value);
  // NaN in any of these also returns nothing.
  if (!(babs > 0.0) || !(k.value.real() > 0.0) || !(rho.value.real() > 0.0)) return std::nullopt;
  const double kpar_abs = std::abs(in.kpar.value);
  const double B = (l + 1) / rho.value.real() + std::abs(k.value);
  // Example: rho = 1, |k| = 1, l = 0, kpar = 0 and b = 1 give B = 2, and (45 + 2) / 1 = 47 is
  // within 512.
  if ((45.0 / rho.value.real() + (kpar_abs + B)) / babs > 512.0) return std::nullopt;

  const Jet<N> k2 = k * k;
  const double sk = std::fmax(std::fabs(k.value.real()), std::fabs(k.value.imag()));
  // Scaling k by its largest part keeps the value of q/k below from overflowing or underflowing in
  // complex division.
  const cplx kh = k.value / sk;
  const double kh2 = std::norm(kh);
  const double lambda = l + 8.0;
  Jet<N> S{};
  accuracy::Rounding<N> U{};
  double total_v = 0.0, total_d = 0.0;
  int count_v = 0, count_d = 0;
  bool frozen = false, done = false;
  for (int n = 0; n <= kLastPair && !done; ++n) {
    double pair_v = 0.0, pair_d = 0.0;
    for (int side = 0; side < (n == 0 ? 1 : 2); ++side) {
      const double j = side == 0 ? n : -n;
      const Jet<N> q = in.kpar + inputs::scaled(in.b, j);
      Jet<N> D = k2 - q * q;
      if (D.value.imag() == 0.0) D.value = {D.value.real(), 0.0};
      // An order at its threshold would put the Hankel function at zero argument, so the whole
      // series is abandoned.
      if (std::abs(D.value) <= 1e-14 * std::abs(k2.value)) return std::nullopt;
      cplx root = numerics::complex_sqrt(D.value);
      // Takes the root with Im >= 0. The chain below uses 0.5/root, the derivative of sqrt(D).
      if (root.imag() < 0.0) root = -root;
      const Jet<N> kr = D.chain(root, 0.5 / root);
      const Jet<N> Z = kr * rho;
      auto h = special::bessel::hankel_below(am, Z.value);
      if (!h) return std::nullopt;
      const cplx zm = numerics::powi(Z.value, am);
      // The value is the second of the pair times Z^|m|, and the derivative is the first times
      // Z^|m|. This is the form of d/dZ [Z^m H_m(Z)] = Z^m H_(m-1)(Z).
      const Jet<N> Q = Z.chain(h->second * zm, zm * h->first);
      Jet<N> c = q / k;
      // Keeps the jet's partials of q/k but recomputes its value as (q/sk) conj(kh) / |kh|^2.
      c.value = (q.value / sk) * std::conj(kh) / kh2;
      const Jet<N> L = special::legendre::legendre_factor_pair(l, m, c).first;
      const Jet<N> w = q * in.z;
      const Jet<N> E = (w * cplx{0.0, -1.0}).exp();
      const Jet<N> T = (Q * L) * E;
      if (!T.finite()) return std::nullopt;
      const double weight = (std::abs(Z.value) + lambda) + std::abs(w.value);
      // After freezing, component 0 (the value) gets no more bound.
      for (std::size_t comp = frozen ? 1 : 0; comp <= N; ++comp) U[comp] += abs1(component(T, comp)) * weight;
      if (frozen) {
        for (std::size_t i = 0; i < N; ++i) S.derivatives[i] += T.derivatives[i];
      } else {
        S += T;
      }
      pair_v += std::abs(T.value);
      pair_d += shells::largest_modulus(T);
    }
    total_v += pair_v;
    total_d += pair_d;
    const bool past = n > 0 && n * babs - kpar_abs > B;
    // Past B, a pair counts as negligible when it is at most 1e-18 of the running total. Two
    // negligible pairs in a row freeze the value. Two in a row by largest component end the loop,
    // possibly in the same pass.
    count_v = past && pair_v <= 1e-18 * total_v ? count_v + 1 : 0;
    count_d = past && pair_d <= 1e-18 * total_d ? count_d + 1 : 0;
    if (!frozen && count_v >= 2) frozen = true;
    done = frozen && count_d >= 2;
  }
  // Without settling within the 514 passes (n = 0 to 513), nothing is returned.
  if (!done) return std::nullopt;

  const double norm = special::harmonics::harmonic_normalization(l, m);
  // (-i)^(l + |m|): an exact unit.
  static constexpr cplx kUnits[4] = {{1.0, 0.0}, {0.0, -1.0}, {-1.0, 0.0}, {0.0, 1.0}};
  // Example: l = 1 and m = -1 give index 2, so c0 = -pi N.
  const cplx c0 = kUnits[(l + am) % 4] * (kPi * norm);
  const Jet<N> P0 = Jet<N>::constant(c0) / (k * in.volume);
  Jet<N> F = Jet<N>::constant({1.0, 0.0});
  if (m != 0) F = (wave::azimuthal(in.x, in.y, m) / ((k * rho) * rho)).powi(am);
  const Jet<N> G = P0 * F;
  Jet<N> W = G * S;
  accuracy::Rounding<N> bound = accuracy::Rounding<N>::times(U, G);
  if (in.subtract_real) {
    auto R = real_part();
    if (!R) return std::nullopt;
    W -= *R;
    // The subtracted real part adds 64 |R_c|_1 to each component's bound.
    for (std::size_t comp = 0; comp <= N; ++comp) bound[comp] += 64.0 * abs1(component(*R, comp));
  }
  W = W * in.phase;
  bound = accuracy::Rounding<N>::times(bound, in.phase);
  return Series<N>{W, bound};
}

template std::optional<Series<0>> diffraction_series<0>(const SeriesInputs<0>&,
                                                        const std::function<Result<Jet<0>>()>&);
template std::optional<Series<1>> diffraction_series<1>(const SeriesInputs<1>&,
                                                        const std::function<Result<Jet<1>>()>&);
template std::optional<Series<6>> diffraction_series<6>(const SeriesInputs<6>&,
                                                        const std::function<Result<Jet<6>>()>&);

}  // namespace quorix_core::lattice::spectral
