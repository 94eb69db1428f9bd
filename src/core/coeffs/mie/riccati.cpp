/*
 * Builds the radial values the interface conditions use from a regular and an outgoing (value,
 * first, second) triple. The triples come from the cheap recurrences where they apply, else from
 * the general radial functions. The scaled form keeps those plain values when they are finite and
 * the regular ones stay above 2^-960. Otherwise it recomputes from the scaled radial functions and
 * carries their power-of-two exponents. `shifted` later multiplies the exponents back in.
 */
#include "core/coeffs/mie/riccati.hpp"

#include <algorithm>
#include <tuple>

#include "core/coeffs/mie/recurrence.hpp"
#include "core/coeffs/scaled_radial.hpp"
#include "core/numerics/complex.hpp"
#include "core/special/bessel/radial.hpp"

namespace quorix_core::coeffs::mie {

namespace {

using numerics::ratio;
using special::bessel::RadialTriple;

// (f/z + f', f'' + f'/z - f/z^2) with inv = 1/z
std::pair<cplx, cplx> riccati_derivatives(const RadialTriple& t, cplx inv) noexcept {
  // The second entry is d/dz (f/z + f') = f'' + f'/z - f/z^2, gathered as f'' + (f' - f/z)/z so
  // that f/z is formed only once.
  const cplx f_over_z = numerics::mul(t.value, inv);
  return {f_over_z + t.first, t.second + numerics::mul(t.first - f_over_z, inv)};
}

Riccati from_triples(const RadialTriple& regular, const RadialTriple& outgoing, cplx z) noexcept {
  const cplx inv = ratio(1.0, z);
  const auto [jd, jd_z] = riccati_derivatives(regular, inv);
  const auto [hd, hd_z] = riccati_derivatives(outgoing, inv);
  // Arguments in Riccati's field order: the triples' first derivatives become j_z and h_z.
  return Riccati{regular.value, jd, outgoing.value, hd, regular.first, jd_z, outgoing.first, hd_z};
}

bool finite(const Riccati& r) noexcept {
  for (const cplx& v : {r.j, r.jd, r.h, r.hd, r.j_z, r.jd_z, r.h_z, r.hd_z})
    if (!numerics::is_finite(v)) return false;
  return true;
}

// Regular values this small have lost digits to underflow (or are zero).
constexpr int kSmallest = -960;

}  // namespace

Result<Riccati> Riccati::at(std::uint32_t l, cplx z) {
  RadialTriple regular, outgoing;
  if (auto fast = recurrence_pair(l, z)) {
    std::tie(regular, outgoing) = *fast;
  } else {
    QX_TRY_ASSIGN(regular, special::bessel::spherical_radial(l, false, z));
    QX_TRY_ASSIGN(outgoing, special::bessel::spherical_radial(l, true, z));
  }
  return from_triples(regular, outgoing, z);
}

Result<ScaledRiccati> ScaledRiccati::at(std::uint32_t l, cplx z, std::optional<Error>& fallback) {
  Result<Riccati> plain = Riccati::at(l, z);
  // The plain values are kept only if all eight are finite and the regular size exceeds 2^-960.
  // Any other plain outcome, or a SpecialFunction error, goes on to the scaled functions.
  if (plain) {
    ScaledRiccati out{*plain};
    if (finite(out.r) && out.j_size() > kSmallest) return out;
  } else if (plain.error().tag() != ErrorTag::SpecialFunction) {
    return std::move(plain).error();
  }
  // Where the scaled form fails too, the plain outcome stands.
  Result<scaled::ScaledPair> p = scaled::spherical(l, z);
  // If the scaled form fails, a plain result (non-finite or underflowed) is returned with zero
  // exponents, else the plain error.
  if (!p) {
    if (plain) return ScaledRiccati{*plain};
    return std::move(plain).error();
  }
  // Only the first plain error across calls sharing `fallback` is recorded.
  if (!plain && !fallback) fallback = std::move(plain).error();
  return ScaledRiccati{from_triples(p->regular.triple, p->outgoing.triple, z), p->regular.exponent,
                       p->outgoing.exponent};
}

int ScaledRiccati::j_size() const noexcept {
  return ej + std::max(scaled::log2_size(r.j), scaled::log2_size(r.jd));
}

int ScaledRiccati::h_size() const noexcept {
  return eh + std::max(scaled::log2_size(r.h), scaled::log2_size(r.hd));
}

Riccati ScaledRiccati::shifted(int sj, int sh) const noexcept {
  const int a = ej + sj, b = eh + sh;
  // Both total exponents zero: the values need no scaling.
  if (a == 0 && b == 0) return r;
  using scaled::scale2;
  return Riccati{scale2(r.j, a),   scale2(r.jd, a),   scale2(r.h, b),   scale2(r.hd, b),
                 scale2(r.j_z, a), scale2(r.jd_z, a), scale2(r.h_z, b), scale2(r.hd_z, b)};
}

}  // namespace quorix_core::coeffs::mie
