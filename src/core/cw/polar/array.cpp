/*
 * Evaluates cylindrical translation coefficients C = S Z_n(x) element by element over broadcast
 * argument lists, together with their forward and reverse derivatives. polar_translation_array
 * checks the inputs through PolarTranslationResidual::make, computes each value with
 * cylindrical_jet (serially or on the pool, depending on the element count), and returns the
 * residual beside the values. The residual keeps the orders, the argument lists, the broadcast
 * length n and the singular flag. pushforward and pullback rebuild each element through element(i)
 * and recompute its radial function and axial phase, so they depend on the residual staying
 * exactly as the value call left it.
 */
#include "core/cw/polar/array.hpp"

#include <optional>

#include "core/cw/polar/kernels.hpp"
#include "core/numerics/broadcast/cotangents.hpp"
#include "core/numerics/broadcast/index.hpp"
#include "core/numerics/broadcast/map.hpp"
#include "core/numerics/complex.hpp"
#include "core/special/bessel/radial.hpp"
#include "core/threads/threads.hpp"

namespace quorix_core::cw::polar {
namespace {

namespace nb = numerics::broadcast;
using numerics::is_finite;
using numerics::mul;

// An empty list counts as finite.
bool finite_list(const std::vector<cplx>& v) noexcept {
  for (const cplx& x : v)
    if (!is_finite(x)) return false;
  return true;
}

// Checks the same order range as make and cylindrical_jet, so a failing element gives
// kOrderAndArguments before any Bessel work is done.
bool valid(const CylindricalElement& e) noexcept {
  const std::int32_t n = e.order;
  if (n < -256 || n > 256) return false;
  for (const cplx& a : e.arguments)
    if (!is_finite(a)) return false;
  return true;
}

// Runs element(i) for i < n on the pool above the threshold, in pieces of
// about a quarter of the elements per thread.
template <class F>
auto elements(std::uint64_t n, std::uint64_t threshold, F&& f) {
  return nb::map(n, threshold, nb::quarter_pieces(n, threads::current_num_threads()), std::forward<F>(f));
}

// C = S Z and its derivatives in x, phi, z, kz.
struct Derivatives {
  cplx c;
  std::array<cplx, 4> d;
};

// The first derivative is S Z'(x); the other three scale i C by n, kz and z. i C is formed by
// swapping the components, since i (a + b i) = -b + a i; for example C = 2 + 3i gives ic = -3 +
// 2i.
Result<Derivatives> derivatives(const CylindricalElement& e, bool singular) {
  const auto [x, phi, z, kz] = e.arguments;
  QX_TRY_ASSIGN(const auto radial, special::bessel::cylindrical_radial(e.order, singular, x));
  const cplx s = axial_phase(e.order, phi, z, kz);
  const cplx c = mul(s, radial.value);
  const cplx ic{-c.imag(), c.real()};
  return Derivatives{c, {mul(s, radial.first), static_cast<double>(e.order) * ic, mul(kz, ic), mul(z, ic)}};
}

}  // namespace

Result<PolarTranslationResidual> PolarTranslationResidual::make(std::vector<std::int32_t> orders,
                                                                CylindricalArguments arguments, bool singular) {
  // Fails when the lengths cannot broadcast to one common length n, so a successful residual
  // always has a well-defined n.
  const auto n = nb::broadcast_length({orders.size(), arguments[0].size(), arguments[1].size(), arguments[2].size(),
                                       arguments[3].size()});
  bool ok = n.has_value();
  // The running && keeps a failed broadcast from being overridden, and an order outside ±256 also
  // rejects the whole input.
  for (std::int32_t o : orders) ok = ok && o >= -256 && o <= 256;
  if (!ok) return Error::invalid_input(kTranslationInput);
  return PolarTranslationResidual{std::move(orders), std::move(arguments), *n, singular};
}

CylindricalElement PolarTranslationResidual::element(std::uint64_t index) const {
  // Every list is read through the same broadcast rule as the output, which is how scalar and
  // full-length lists can be mixed.
  CylindricalElement e{nb::at(std::span<const std::int32_t>(orders), index), {}};
  for (int a = 0; a < 4; ++a) e.arguments[a] = nb::at(std::span<const cplx>(arguments[a]), index);
  return e;
}

Result<std::vector<cplx>> PolarTranslationResidual::pushforward(const CylindricalArguments& tangents) const {
  for (const auto& t : tangents) {
    // Tangents follow the output's broadcast rule and are checked up front, so no element work
    // starts on bad input.
    if (!nb::broadcasts(t.size(), n) || !finite_list(t))
      return Error::invalid_input("translation tangents must be finite and match output");
  }
  return elements(n, kParallelDerivatives, [&](std::uint64_t i) -> Result<cplx> {
    const CylindricalElement e = element(i);
    if (!valid(e)) return Error::invalid_input(kOrderAndArguments);
    std::array<cplx, 4> t;
    for (int a = 0; a < 4; ++a) t[a] = nb::at(std::span<const cplx>(tangents[a]), i);
    const auto [x, phi, z, kz] = e.arguments;
    QX_TRY_ASSIGN(const auto radial, special::bessel::cylindrical_radial(e.order, singular, x));
    const cplx s = axial_phase(e.order, phi, z, kz);
    const cplx c = mul(s, radial.value);
    // S (Z' t_x + i Z (n t_phi + kz t_z + z t_kz))
    const cplx inner = static_cast<double>(e.order) * t[1] + mul(kz, t[2]) + mul(z, t[3]);
    const cplx iz = mul(cplx{0.0, 1.0}, radial.value);
    const cplx tangent = mul(s, mul(radial.first, t[0]) + mul(iz, inner));
    // The value c is computed only for this check, so an element whose coefficient overflows fails
    // even if its tangent came out finite.
    if (!is_finite(c) || !is_finite(tangent)) return Error::non_finite(kNonFiniteCylindrical);
    return tangent;
  });
}

Result<CylindricalArguments> PolarTranslationResidual::pullback(const std::vector<cplx>& cotangents) const {
  // Unlike tangents, cotangents must have the full output length n; a length-1 cotangent is
  // rejected.
  if (cotangents.size() != n || !finite_list(cotangents))
    return Error::invalid_input("cotangent must be finite and match output");
  QX_TRY_ASSIGN(const auto table, elements(n, kParallelDerivatives, [&](std::uint64_t i) -> Result<std::array<cplx, 4>> {
                  const cplx c = cotangents[i];
                  const CylindricalElement e = element(i);
                  if (!is_finite(c)) return Error::invalid_input("cotangent must be finite");
                  // A zero cotangent contributes nothing. The element is still evaluated, so
                  // invalid orders or non-finite values are reported exactly as they are for
                  // nonzero cotangents.
                  if (numerics::is_zero(c)) {
                    QX_TRY(cylindrical_jet(e.order, e.arguments, singular, std::nullopt));
                    return std::array<cplx, 4>{};
                  }
                  if (!valid(e)) return Error::invalid_input(kOrderAndArguments);
                  QX_TRY_ASSIGN(const Derivatives d, derivatives(e, singular));
                  bool finite = is_finite(d.c);
                  for (const cplx& x : d.d) finite = finite && is_finite(x);
                  if (!finite) return Error::non_finite(kNonFiniteCylindrical);
                  std::array<cplx, 4> out;
                  // Each argument receives conj(dC/da) times the cotangent; for example, dC/da = i
                  // with c = 1 gives -i.
                  for (int a = 0; a < 4; ++a) out[a] = mul(std::conj(d.d[a]), c);
                  return out;
                }));
  // Reduces the n-row table back to each argument list's own length, so a scalar argument receives
  // one combined cotangent.
  return nb::gather_cotangents<4>(table, {arguments[0].size(), arguments[1].size(), arguments[2].size(),
                                          arguments[3].size()});
}

Result<std::pair<std::vector<cplx>, PolarTranslationResidual>> polar_translation_array(
    std::vector<std::int32_t> orders, CylindricalArguments arguments, bool singular) {
  QX_TRY_ASSIGN(auto residual, PolarTranslationResidual::make(std::move(orders), std::move(arguments), singular));
  const auto& r = residual;
  // only x varies: one exponential for every element
  std::optional<cplx> phase;
  // When the order, phi, z and kz are all single values, every element shares one phase, and it is
  // computed once here. With n = 1 there is nothing to share.
  if (r.n >= 2 && r.orders.size() == 1 && r.arguments[1].size() == 1 && r.arguments[2].size() == 1 &&
      r.arguments[3].size() == 1) {
    phase = axial_phase(r.orders[0], r.arguments[1][0], r.arguments[2][0], r.arguments[3][0]);
  }
  // Outgoing (Hankel) and regular (Bessel) evaluations use separate thresholds for going parallel:
  // 64 and 512 elements.
  QX_TRY_ASSIGN(auto values, elements(r.n, r.singular ? kParallelSingular : kParallelRegular, [&](std::uint64_t i) {
                  const CylindricalElement e = r.element(i);
                  return cylindrical_jet(e.order, e.arguments, r.singular, phase);
                }));
  return std::pair{std::move(values), std::move(residual)};
}

}  // namespace quorix_core::cw::polar
