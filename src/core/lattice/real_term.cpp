#include "core/lattice/real_term.hpp"

#include <cmath>
#include <limits>
#include <optional>

#include "core/lattice/ewald.hpp"
#include "core/lattice/wave.hpp"
#include "core/numerics/scaled.hpp"
#include "core/special/factorial.hpp"
#include "core/special/harmonics.hpp"
#include "core/special/integrals/kambe.hpp"

namespace quorix_core::lattice::real {

namespace {

using accuracy::kUnitRoundoff;
using accuracy::Rounding;
using inputs::Vec3;
using numerics::cplx;
// A jet as a mantissa jet times 2^exponent (numerics/scaled.hpp).
template <std::size_t N>
using ScaledJet = numerics::Scaled<Jet<N>>;
using numerics::normalized;
using numerics::unscaled;
namespace kambe = special::integrals::kambe;

constexpr double kFourPi = 12.566370614359172;
constexpr double kSqrtTwoOverPi = 0.7978845608028654;
constexpr double kTwoOverPi = 0.6366197723675814;
constexpr double kGuardLoss = 0.002;
constexpr double kScaledKambeLoss = 1e-12;

bool zero(cplx z) noexcept { return z.real() == 0.0 && z.imag() == 0.0; }

template <std::size_t N>
bool finite(const Rounding<N>& r) noexcept {
  for (std::size_t c = 0; c <= N; ++c)
    if (!std::isfinite(r[c])) return false;
  return true;
}

template <std::size_t N>
bool zero_image(const Vec3<N>& p) noexcept {
  return zero(p[0].value) && zero(p[1].value) && zero(p[2].value);
}

// |p| = sqrt(x^2 + y^2 + z^2) as a jet (principal root).
template <std::size_t N>
Jet<N> distance(const Vec3<N>& p) noexcept {
  return (p[0] * p[0] + p[1] * p[1] + p[2] * p[2]).sqrt();
}

// -(2i/pi) s of a cylindrical term (s = -1 for odd negative m).
cplx cylindrical_factor(std::int32_t m) noexcept {
  const double s = (m < 0 && (m & 1)) ? -1.0 : 1.0;
  return {0.0, -kTwoOverPi * s};
}

// N_lm: sqrt((2l + 1) / 4 pi) times the factorial ratio of the order whose
// normalisation goes with the solid harmonic kept in range.
double spherical_norm(std::int32_t l, std::int32_t m) noexcept {
  return std::sqrt((2.0 * l + 1.0) / kFourPi) *
         special::factorial_ratio_sqrt(l, special::harmonics::normalization_order(l, m));
}

// The angular factor A of the term and its Kambe order.
template <std::size_t N>
Jet<N> angular(const Mode& mode, const Jet<N>& k, const Vec3<N>& p, std::int32_t& order) {
  if (mode.cylindrical()) {
    const std::int32_t m = mode.first;
    const std::int32_t am = m < 0 ? -m : m;
    order = 2 * am - 1;
    const Jet<N> v = k * wave::azimuthal(p[0], p[1], m);
    return v.powi(am) * cylindrical_factor(m);
  }
  const std::int32_t l = mode.first, m = mode.second;
  order = 2 * l;
  const double norm = spherical_norm(l, m);
  const auto product = [&](const Jet<N>& kk, const Vec3<N>& pp) {
    const Jet<N> y = wave::solid_jet(l, m, pp);
    Jet<N> a = kk.powi(l) * cplx{0.0, -kSqrtTwoOverPi};
    a = a * cplx{norm, 0.0};
    return a * y;
  };
  const Jet<N> a = product(k, p);
  if (a.finite()) return a;
  // k^l R_l^m(p) = (2^e k)^l R_l^m(2^-e p): past the range in its factors only
  const int e = wave::unit_exponent(p);
  return product(inputs::scaled(k, std::ldexp(1.0, e)), wave::times_power_of_two(p, -e));
}

// A as mantissa and exponent, for a Kambe factor past the range: the same
// factors, each brought near 1 by a power of two (k and k w before their
// powers; R_l^m at 2^-e p, |2^-e p| in [1/2, 1), with 2^(e l) moved out), so
// that A itself may lie below the range.
template <std::size_t N>
ScaledJet<N> angular_scaled(const Mode& mode, const Jet<N>& k, const Vec3<N>& p) {
  const auto power = [](const ScaledJet<N>& base, std::int32_t n) {
    return ScaledJet<N>{base.mantissa.powi(n), base.exponent * n};
  };
  if (mode.cylindrical()) {
    const std::int32_t m = mode.first;
    const ScaledJet<N> v = normalized(k * wave::azimuthal(p[0], p[1], m));
    return power(v, m < 0 ? -m : m) * normalized(Jet<N>::constant(cylindrical_factor(m)));
  }
  const std::int32_t l = mode.first, m = mode.second;
  const int e = wave::unit_exponent(p);
  const ScaledJet<N> y =
      normalized(wave::solid_jet(l, m, wave::times_power_of_two(p, -e)), static_cast<std::int64_t>(e) * l);
  const cplx factor = cplx{0.0, -kSqrtTwoOverPi} * spherical_norm(l, m);
  return power(normalized(k), l) * normalized(Jet<N>::constant(factor)) * y;
}

// K = I_n(z, eta) with the partials -z I_(n+2) dz.
template <std::size_t N>
Jet<N> plain_kambe(std::int32_t n, const Jet<N>& z, cplx eta) noexcept {
  if constexpr (N == 0) {
    return Jet<0>::constant(kambe::kambe(n, z.value, eta));
  } else {
    const cplx upper = kambe::kambe(n + 2, z.value, eta);
    const cplx value = kambe::kambe(n, z.value, eta);
    return z.chain(value, -(z.value * upper));
  }
}

// The bound of a Kambe factor from the bounds of I_n and I_(n+2):
// |d K_j| = |z| |I_(n+2)| |dz_j|.
template <std::size_t N>
Rounding<N> kambe_jet_bound(double low, double high, const Jet<N>& z) noexcept {
  Rounding<N> r;
  r[0] = low;
  if constexpr (N > 0) {
    const double upper = high * one_norm(z.value);
    for (std::size_t j = 0; j < N; ++j) r[j + 1] = upper * one_norm(z.derivatives[j]);
  }
  return r;
}

// The rounding bound of plain_kambe.
template <std::size_t N>
Rounding<N> plain_kambe_bound(std::int32_t n, const Jet<N>& z, cplx eta) noexcept {
  const double high = N > 0 ? kambe::kambe_with_bound(n + 2, z.value, eta).bound : 0.0;
  return kambe_jet_bound(kambe::kambe_with_bound(n, z.value, eta).bound, high, z);
}

// The Kambe factor where I_n or I_(n+2) passes the double range (a small |z|
// at a high order): mantissas with their common power of two in `exponent`
// and their rounding bound (same scale) in `bound`; the terms A K, with A of
// size |p|^l, may still be in range. From the upward recurrence, or where
// that cancels (a small split), from the series if it bounds them more
// tightly; taken only where the bounds show no loss beyond 1e-12 (no sum
// test weighs them at the automatic split), nothing otherwise.
template <std::size_t N>
std::optional<Jet<N>> kambe_beyond_range(std::int32_t n, const Jet<N>& z, cplx eta, std::int64_t& exponent,
                                         Rounding<N>& bound) noexcept {
  const std::int32_t top = N == 0 ? n : n + 2;
  // The larger relative bound of the orders used.
  const auto loss = [](const std::optional<kambe::ScaledKambePair>& s) {
    if (!s) return std::numeric_limits<double>::quiet_NaN();
    const auto relative = [](const kambe::BoundedKambe& b) { return b.bound / std::abs(b.value); };
    const double high = relative(s->pair.high);
    return N == 0 ? high : std::fmax(high, relative(s->pair.low));
  };
  auto scaled = kambe::kambe_upward_scaled(top, z.value, eta);
  if (!(kUnitRoundoff * loss(scaled) <= kScaledKambeLoss)) {
    auto series = kambe::kambe_series_scaled(top, z.value, eta);
    if (loss(series) < loss(scaled) || std::isnan(loss(scaled))) scaled = std::move(series);
  }
  if (!(kUnitRoundoff * loss(scaled) <= kScaledKambeLoss)) return std::nullopt;
  exponent = scaled->exponent;
  if constexpr (N == 0) {
    bound = kambe_jet_bound(scaled->pair.high.bound, 0.0, z);
    return Jet<0>::constant(scaled->pair.high.value);
  } else {
    bound = kambe_jet_bound(scaled->pair.low.bound, scaled->pair.high.bound, z);
    return z.chain(scaled->pair.low.value, -(z.value * scaled->pair.high.value));
  }
}

// A K for the Kambe factor K 2^e of kambe_beyond_range (e = 0: the plain
// product), the term's factor before its phase.
template <std::size_t N>
Jet<N> weighted(const Mode& mode, const Jet<N>& k, const Vec3<N>& p, const Jet<N>& a, const Jet<N>& K,
                std::int64_t e) {
  if (e == 0) return a * K;
  return unscaled(angular_scaled(mode, k, p) * ScaledJet<N>{K, e});
}

// The split derivative dI_n/deta = -eta^n exp((1/eta^2 - eta^2 z^2) / 2) in
// the first partial, value 0.
template <std::size_t N>
Jet<N> split_derivative(std::int32_t n, const Jet<N>& z, cplx eta) noexcept {
  Jet<N> r{};
  if constexpr (N >= 1) {
    const cplx e2 = eta * eta;
    r.derivatives[0] = -(numerics::powi(eta, n) * numerics::exp((1.0 / e2 - e2 * z.value * z.value) * 0.5));
  }
  return r;
}

// The Kambe factor from the small-split table, with its rounding bound times
// the angular factor written into `bound`.
template <std::size_t N>
Jet<N> small_split_kambe(std::int32_t n, const Jet<N>& z, const kambe::SmallSplitKambe& table,
                         const Rounding<N>& scale, Rounding<N>& bound, const Jet<N>& a_factor) noexcept {
  const double a = one_norm(a_factor.value);
  if constexpr (N == 0) {
    const cplx eta = table.eta();
    const double L = std::abs(z.value * z.value * eta * eta / 2.0) + 32.0;
    const kambe::BoundedKambe closed = table.closed(n, z.value, L);
    const double modulus = std::abs(closed.value);
    bool accept = false;
    if (numerics::is_finite(closed.value)) {
      if (a > 0.0) {
        double q = scale[0] / a;
        if (std::isnan(q)) q = 64.0 * modulus;
        accept = closed.bound <= std::fmax(64.0 * modulus, q);
      } else {
        accept = !std::isnan(closed.bound);
      }
      if (!accept) accept = modulus * std::exp(table.excess()) * L >= closed.bound;
    }
    cplx value = closed.value;
    double estimate = closed.bound;
    if (!accept) {
      const kambe::BoundedKambe series = kambe::kambe_series_with(n, table.coefficients(), z.value, eta);
      if (numerics::is_finite(series.value) &&
          (!numerics::is_finite(closed.value) || closed.bound >= L * series.bound)) {
        value = series.value;
        estimate = L * series.bound;
      }
    }
    bound[0] = estimate == 0.0 ? 0.0 : a * estimate;
    return Jet<0>::constant(value);
  } else {
    double tolerance = std::numeric_limits<double>::infinity();
    if (a > 0.0) {
      tolerance = scale[0] / a;
    } else {
      for (std::size_t j = 0; j < N; ++j) {
        const double da = one_norm(a_factor.derivatives[j]);
        if (da == 0.0) continue;
        const double q = scale[j + 1] / da;
        if (!std::isnan(q)) tolerance = std::fmin(tolerance, q);
      }
    }
    const kambe::KambePair pair = table.get({n, n + 2}, z.value, tolerance);
    Rounding<N> k_bound;
    k_bound[0] = pair.low.bound;
    const double zn = one_norm(z.value);
    for (std::size_t j = 0; j < N; ++j) k_bound[j + 1] = pair.high.bound * zn * one_norm(z.derivatives[j]);
    bound = Rounding<N>::times(k_bound, a_factor);
    return z.chain(pair.low.value, -(z.value * pair.high.value));
  }
}

// The guard of a guarded pass: the accumulated magnitudes against the sum at
// the automatic split, evaluated once on the first suspicious term.
template <std::size_t N>
Status guard(RealPass<N>& pass) {
  const LossChecks<N>& checks = *pass.checks;
  bool suspicious = checks.value && kUnitRoundoff * pass.cancelled[0] > kGuardLoss;
  for (std::size_t j = 0; j < N && !suspicious; ++j)
    suspicious = checks.scales[j] && kUnitRoundoff * pass.cancelled[j + 1] > kGuardLoss * *checks.scales[j];
  if (!suspicious) return {};
  if (!pass.reference_done) {
    pass.reference_done = true;
    auto reference = [&] {
      if constexpr (N == 1) {
        return evaluate(pass.mode, *pass.lattice, pass.shift, pass.part, pass.shell, pass.k, cplx{});
      } else {
        return evaluate_shared<N>(pass.mode, *pass.lattice, pass.shift, pass.part, pass.shell, pass.k, cplx{},
                                  nullptr);
      }
    }();
    if (reference) pass.reference = *reference;
  }
  if (!pass.reference) return {};
  const Jet<N>& S = *pass.reference;
  double M = std::hypot(S.value.real(), S.value.imag());
  M = std::isnan(M) ? 1.0 : std::fmax(M, 1.0);
  if (checks.value && kUnitRoundoff * pass.cancelled[0] > kGuardLoss * M)
    return accuracy::too_small(false, kUnitRoundoff * pass.cancelled[0] / M);
  for (std::size_t j = 0; j < N; ++j) {
    if (!checks.scales[j]) continue;
    const double D = std::fma(M, *checks.scales[j], std::abs(S.derivatives[j]));
    if (kUnitRoundoff * pass.cancelled[j + 1] > kGuardLoss * D)
      return accuracy::too_small(true, kUnitRoundoff * pass.cancelled[j + 1] / D);
  }
  return {};
}

}  // namespace

template <std::size_t N>
Result<Jet<N>> RealSummand<N>::operator()(const geometry::visit_cube::Point& n, Rounding<N>& bound) {
  const Vector3 c = {static_cast<double>(n[0]), static_cast<double>(n[1]), static_cast<double>(n[2])};
  const Jet<N>& k = in->k;
  if (cache != nullptr && !mode.cylindrical()) {
    const auto lease = cache->real.lease();
    auto& entries = lease.entries;
    const std::uint64_t i = visit++;
    RealEntry<N> computed;
    const RealEntry<N>* entry;
    if (i < entries.size()) {
      entry = &entries[i];
    } else {
      const Vec3<N> R = in->lattice_point(c, rows);
      computed.image = in->image(R);
      if (!zero_image(computed.image)) {
        const Jet<N> z = k * distance(computed.image);
        computed.kambe = plain_kambe(2 * mode.first, z, eta);
        Rounding<N> unused;
        if (!computed.kambe.finite()) {
          if (auto beyond = kambe_beyond_range(2 * mode.first, z, eta, computed.exponent, unused))
            computed.kambe = *beyond;
        }
      }
      computed.phase = (in->bloch_dot(R) * cplx{0.0, 1.0}).exp();
      if (i < kRealEntries) {
        entries.push_back(computed);
        entry = &entries.back();
      } else {
        entry = &computed;
      }
    }
    if (zero_image(entry->image)) return Jet<N>{};
    std::int32_t order = 0;
    const Jet<N> a = angular(mode, k, entry->image, order);
    return weighted(mode, k, entry->image, a, entry->kambe, entry->exponent) * entry->phase;
  }

  const Vec3<N> R = in->lattice_point(c, rows);
  const Vec3<N> p = in->image(R);
  if (zero_image(p)) return Jet<N>{};
  const KambeMode kmode = pass->table != nullptr                 ? KambeMode::SmallSplit
                          : pass->part == Part::SplitDerivative ? KambeMode::SplitDerivative
                                                                 : KambeMode::Plain;
  std::int32_t order = 0;
  const Jet<N> a = angular(mode, k, p, order);
  const Jet<N> z = k * distance(p);
  Rounding<N> kambe_bound{};
  Jet<N> K = kmode == KambeMode::SmallSplit ? small_split_kambe(order, z, *pass->table, pass->scale, kambe_bound, a)
             : kmode == KambeMode::Plain    ? plain_kambe(order, z, eta)
                                            : split_derivative(order, z, eta);
  // A Kambe factor past the range, or a table estimate past it (with its
  // margin it overflows first), would refuse the term: the scaled factor may
  // serve. Its bound, of mantissas scaled by 2^-e, times A 2^e is a bound of
  // A K, as the table's.
  std::int64_t exponent = 0;
  bool scaled = false;
  if (kmode != KambeMode::SplitDerivative && (!K.finite() || !finite(kambe_bound))) {
    if (auto beyond = kambe_beyond_range(order, z, eta, exponent, kambe_bound)) {
      K = *beyond;
      scaled = true;
      kambe_bound = Rounding<N>::times(kambe_bound, weighted(mode, k, p, a, Jet<N>::constant({1.0, 0.0}), exponent));
    }
  }
  const Jet<N> P = (in->bloch_dot(R) * cplx{0.0, 1.0}).exp();
  const Jet<N> T = weighted(mode, k, p, a, K, exponent);
  const Jet<N> term = T * P;
  if (kmode == KambeMode::Plain && pass->weigh_kambe) {
    // The odd orders at a small split far from the real axis lose up to
    // exp(|v| - Re v), v = 1/(2 eta^2), to cancellation in their series and
    // recurrences; Re v is below the small-split threshold, so no prepared
    // table weighs them.
    const Rounding<N> weighed = scaled ? kambe_bound : Rounding<N>::times(plain_kambe_bound(order, z, eta), a);
    const Rounding<N> carried = Rounding<N>::times(weighed, P);
    for (std::size_t comp = 0; comp <= N; ++comp) pass->kambe_mass[comp] += carried[comp];
  }
  if (kmode != KambeMode::SmallSplit) return term;

  for (std::size_t comp = 0; comp <= N; ++comp) {
    const double candidate = one_norm(component(T, comp));
    double& s = pass->scale[comp];
    if (std::isnan(s) || candidate > s) {
      if (!std::isnan(candidate)) s = candidate;
    }
  }
  const Rounding<N> carried = Rounding<N>::times(kambe_bound, P);
  for (std::size_t comp = 0; comp <= N; ++comp) bound[comp] += carried[comp];
  if (pass->guarded) {
    for (std::size_t comp = 0; comp <= N; ++comp)
      pass->cancelled[comp] += 8.0 * one_norm(component(term, comp)) + carried[comp];
    QX_TRY(guard(*pass));
  }
  return term;
}

template struct RealSummand<0>;
template struct RealSummand<1>;
template struct RealSummand<6>;
template struct RealSummand<10>;
template struct RealSummand<16>;

}  // namespace quorix_core::lattice::real
