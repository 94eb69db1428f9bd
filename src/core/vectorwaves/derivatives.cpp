/*
 * Computes forward (pushforward) and reverse (pullback) derivatives of one vector-wave element by
 * evaluating the wave formulas on jets, which are complex values that carry K directional
 * derivatives. jet_wave sends a kind to its formula, and finite turns any non-finite component
 * into an error. pullback_with seeds the first D argument slots as independent directions, so one
 * evaluation gives every partial derivative. The pushforward instead seeds a single direction with
 * the tangents. Both entry points check the seed for finiteness first, and a zero seed only
 * validates the plain wave and returns zeros.
 */
#include "core/vectorwaves/derivatives.hpp"

#include "core/pw/polarization.hpp"
#include "core/vectorwaves/waves.hpp"

namespace quorix_core::vectorwaves {

namespace {

using numerics::jet::Jet;
template <std::size_t K>
using JetArguments = std::array<Jet<K>, 6>;
template <std::size_t K>
using JetComponents = std::array<Jet<K>, 3>;

// Drops the derivatives so that evaluate can apply the kernel's value test to the plain arguments.
Arguments values_of(const JetArguments<5>& a) {
  Arguments v;
  for (std::size_t j = 0; j < 6; ++j) v[j] = a[j].value;
  return v;
}

// P(k) exp(i k.r) on jets: the polarization's wave-vector derivatives (which
// fail on the polarization axis) carried into the K input directions.
template <std::size_t K>
Result<JetComponents<K>> plane_wave(const Label& label, const JetArguments<K>& a, bool helicity) {
  namespace pol = pw::polarization;
  const pol::Vector3 k{a[0].value, a[1].value, a[2].value};
  // Gives the polarization and its derivatives with respect to kx, ky and kz as three-direction
  // jets; a failure here, such as on the polarization axis, is returned at once.
  QX_TRY_ASSIGN(const pol::JetVector<3> dp, pol::polarization_derivative(k, label.pol, helicity));
  // s = k.r is formed on jets, so its derivatives carry both the k and the r part of every input
  // direction.
  const Jet<K> s = a[0] * a[3] + a[1] * a[4] + a[2] * a[5];
  const Jet<K> e = scalar::times_i(s).exp();
  JetComponents<K> out;
  for (std::size_t c = 0; c < 3; ++c) {
    // The polarization depends only on k, so by the chain rule its derivative along direction i is
    // the sum over the three k components of dP_c/dk_j times that direction's seed on k_j.
    Jet<K> p = Jet<K>::constant(dp[c].value);
    for (std::size_t i = 0; i < K; ++i) {
      p.derivatives[i] = numerics::mul(dp[c].derivatives[0], a[0].derivatives[i]) +
                         numerics::mul(dp[c].derivatives[1], a[1].derivatives[i]) +
                         numerics::mul(dp[c].derivatives[2], a[2].derivatives[i]);
    }
    // The jet product applies the product rule, adding P times i ds exp(i s) to the derivative of
    // P times exp(i s).
    out[c] = p * e;
  }
  return out;
}

template <std::size_t K>
Result<JetComponents<K>> jet_wave(std::uint8_t wave_kind, bool singular, const Label& label,
                                  const JetArguments<K>& a, bool helicity) {
  switch (wave_kind) {
    // The harmonics read only theta and phi, which are slots 0 and 1.
    case kind::X: return formulas::vector_harmonic<kind::X>(label, a[0], a[1]);
    case kind::Y: return formulas::vector_harmonic<kind::Y>(label, a[0], a[1]);
    case kind::Z: return formulas::vector_harmonic<kind::Z>(label, a[0], a[1]);
    case kind::Spherical: return formulas::spherical_wave(singular, label, a[0], a[1], a[2], helicity);
    case kind::Cylindrical: return formulas::cylindrical_wave(singular, label, a[0], a[1], a[2], a[3], a[4], helicity);
    case kind::Plane: return plane_wave(label, a, helicity);
    default: internal_error("vector wave kind out of range");
  }
}

template <std::size_t K>
Result<JetComponents<K>> finite(Result<JetComponents<K>>&& r) {
  // An error from the formula passes through unchanged.
  if (!r) return r;
  for (const auto& c : *r) {
    // A non-finite jet component is reported with the same message the kernel uses for an
    // undefined derivative.
    if (!c.finite()) return Error::non_finite(kWaveNonFinite);
  }
  return r;
}

// The pullback with the first D slots as input directions.
template <std::size_t D>
Result<Arguments> pullback_with(std::uint8_t wave_kind, bool singular, const Label& label, const Arguments& a,
                                bool helicity, const Vector3& g) {
  JetArguments<D> jets;
  // Slot j < D becomes variable j and the other slots stay constant. For kind X with D = 2, only
  // theta and phi get directions.
  for (std::size_t j = 0; j < 6; ++j) jets[j] = j < D ? Jet<D>::variable(a[j], j) : Jet<D>::constant(a[j]);
  QX_TRY_ASSIGN(const JetComponents<D> f, finite(jet_wave(wave_kind, singular, label, jets, helicity)));
  Arguments out{};
  for (std::size_t j = 0; j < D; ++j) {
    // Each slot gets conj(df_c/da_j) g_c summed over the three components. out starts at zero, so
    // slots D..5 stay zero.
    for (std::size_t c = 0; c < 3; ++c) out[j] += numerics::mul(std::conj(f[c].derivatives[j]), g[c]);
  }
  return out;
}

bool all_finite(const auto& values) {
  for (const cplx& v : values) {
    if (!numerics::is_finite(v)) return false;
  }
  return true;
}

bool all_zero(const auto& values) {
  for (const cplx& v : values) {
    if (!numerics::is_zero(v)) return false;
  }
  return true;
}

}  // namespace

Result<Vector3> vector_wave_pushforward(std::uint8_t wave_kind, bool singular, const Label& label,
                                        const Arguments& a, bool helicity, const Arguments& t) {
  // Tangents are screened before the zero test, so a NaN tangent fails even when every other
  // tangent is zero.
  if (!all_finite(t)) return Error::invalid_input(kWaveTangents);
  if (all_zero(t)) {
    // A zero tangent still validates the element through the kernel, but no derivative is formed,
    // so kinds whose derivative is undefined succeed here.
    QX_TRY(vector_wave(wave_kind, singular, label, a, helicity));
    return Vector3{};
  }
  // jet_wave does no validation of its own, so the label and arguments are checked here.
  if (!valid_wave_input(label, a)) return Error::invalid_input(kWaveArguments);
  JetArguments<1> jets;
  // With one direction whose seed is the tangent, derivatives[0] of each component is already
  // sum_j df_c/da_j t_j.
  for (std::size_t j = 0; j < 6; ++j) jets[j] = Jet<1>{a[j], {t[j]}};
  QX_TRY_ASSIGN(const JetComponents<1> f, finite(jet_wave(wave_kind, singular, label, jets, helicity)));
  return Vector3{f[0].derivatives[0], f[1].derivatives[0], f[2].derivatives[0]};
}

Result<Arguments> vector_wave_pullback(std::uint8_t wave_kind, bool singular, const Label& label, const Arguments& a,
                                       bool helicity, const Vector3& g) {
  if (!all_finite(g)) return Error::invalid_input(kWaveCotangent);
  if (all_zero(g)) {
    QX_TRY(vector_wave(wave_kind, singular, label, a, helicity));
    return Arguments{};
  }
  if (!valid_wave_input(label, a)) return Error::invalid_input(kWaveArguments);
  switch (wave_kind) {
    case kind::X:
    case kind::Y:
    // The number of directions matches the slots each kind reads: 2, 3, 5 or 6.
    case kind::Z: return pullback_with<2>(wave_kind, singular, label, a, helicity, g);
    case kind::Spherical: return pullback_with<3>(wave_kind, singular, label, a, helicity, g);
    case kind::Cylindrical: return pullback_with<5>(wave_kind, singular, label, a, helicity, g);
    case kind::Plane: return pullback_with<6>(wave_kind, singular, label, a, helicity, g);
    default: internal_error("vector wave kind out of range");
  }
}

// Only the values of the jets are validated, not their derivatives.
Result<std::array<Jet5, 3>> evaluate(bool singular, const Label& label, const std::array<Jet5, 6>& a, bool helicity) {
  if (!valid_wave_input(label, values_of(a))) return Error::invalid_input(kWaveArguments);
  return formulas::cylindrical_wave(singular, label, a[0], a[1], a[2], a[3], a[4], helicity);
}

}  // namespace quorix_core::vectorwaves
