/*
 * Evaluates the incomplete gamma function and the Kambe integral element by element over broadcast
 * inputs, and builds residuals that keep those inputs for differentiation. Each array function
 * first creates its residual, which only checks the lengths and fixes the output count, then maps
 * the checked scalar function over that count. A residual's pushforward combines per-element
 * partial derivatives with argument tangents. Its pullback multiplies each cotangent by the
 * conjugated derivative and folds the contributions back onto length-1 arguments by summing them.
 * Degrees and orders travel with the residual but receive no derivatives.
 */
#include "core/special/integrals/arrays.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>

#include "core/numerics/broadcast/gamma_tangent.hpp"
#include "core/numerics/broadcast/index.hpp"
#include "core/numerics/broadcast/map.hpp"
#include "core/numerics/broadcast/pushforward.hpp"
#include "core/numerics/complex.hpp"
#include "core/special/integrals/complex_ops.hpp"
#include "core/special/integrals/gamma.hpp"
#include "core/special/integrals/kambe.hpp"

namespace quorix_core::special::integrals {
namespace {

using numerics::is_finite;
using numerics::is_zero;
using numerics::mul;
using numerics::broadcast::at;
using numerics::broadcast::broadcasts;

// Output length: 0 when any input is empty, else the longest input; every
// input must have length 1 or that.
Result<std::uint64_t> broadcast_count(std::initializer_list<std::size_t> lengths) {
  // Example: lengths {3, 1} give n = 3 and both pass; {3, 2} fails because 2 is neither 1 nor 3;
  // with an empty input n stays 0 and every length is then checked against 0.
  std::uint64_t n = 0;
  if (std::find(lengths.begin(), lengths.end(), 0u) == lengths.end()) n = std::max(lengths);
  for (std::size_t len : lengths) {
    if (!broadcasts(len, n)) return Error::invalid_input(kIntegralLengths);
  }
  return n;
}

// Wraps a residual's stored vector as a span so it goes through the same broadcast index as the
// tangent spans.
template <class T>
const T& at(const std::vector<T>& a, std::uint64_t i) {
  return at(std::span<const T>(a), i);
}

// An empty span passes, so a zero-length output accepts an empty cotangent.
bool finite_all(std::span<const cplx> a) {
  return std::all_of(a.begin(), a.end(), [](cplx v) { return is_finite(v); });
}

// Cotangent of one argument from the per-element contributions: the
// contributions themselves, or their sum in index order from +0 for a
// length-1 argument.
std::vector<cplx> accumulate(std::vector<cplx> contributions, std::size_t argument_length) {
  // Example: contributions {a, b, c} for a length-1 argument become {a + b + c}; with an empty
  // output the result is {0}, one element for the one-element argument.
  if (argument_length != 1) return contributions;
  cplx sum{0.0, 0.0};
  for (const cplx& c : contributions) sum += c;
  return {sum};
}

bool valid_degree(double l) noexcept {
  // Accepts exactly the integers and half-integers: l = 2.5 gives 2l = 5 and passes, l = 0.3
  // fails; a NaN or infinite l is rejected before the trunc comparison.
  return std::isfinite(l) && 2.0 * l == std::trunc(2.0 * l) && std::fabs(l) <= kMaxGammaDegree;
}

bool valid_order(std::int32_t n) noexcept { return n >= -kMaxKambeOrder && n <= kMaxKambeOrder; }

// The two partial derivatives of I_n(z, eta). A residual rebuilt from outside
// may hold any label and argument: the value path's domain check runs before
// any arithmetic, so n + 2 cannot overflow and the kernel never sees a
// non-finite argument.
struct KambePartials {
  std::int32_t n;
  cplx z, eta;

  // The same domain as intkambe, so a residual element accepted here is one the value path would
  // also accept.
  bool in_domain() const noexcept { return valid_order(n) && is_finite(z) && is_finite(eta); }

  Result<cplx> dz() const {
    if (!in_domain()) return Error::invalid_input(kKambeDomain);
    // dI/dz = -z I_(n+2); at z = 0 the product is 0 for n <= -3, where
    // I_(n+2) is finite (for larger n, I_(n+2) = +inf and the product is not).
    if (n <= -3 && is_zero(z)) return cplx{0.0, 0.0};
    // The sum is formed in 64 bits and narrowed; in_domain bounds n to at most 260, so the result
    // always fits.
    const auto high = static_cast<std::int32_t>(static_cast<std::int64_t>(n) + 2);
    return mul(-z, kambe::kambe_or_path(high, z, eta));
  }
  Result<cplx> deta() const {
    if (!in_domain()) return Error::invalid_input(kKambeDomain);
    // The eta partial uses only the closed form, after the same domain check as dz.
    return kambe_eta_derivative(n, z, eta);
  }
};

}  // namespace

cplx kambe_eta_derivative(std::int32_t n, cplx z, cplx eta) noexcept {
  // The exponent and its exponential are both handed to boundary_term, and the result is negated
  // to give minus the integrand at the lower limit.
  const cplx x = kambe::detail::boundary_exponent(z, eta);
  return -kambe::detail::boundary_term(eta, n, cexp(x), x);
}

Result<cplx> incgamma(double l, cplx z) {
  // Rejected inputs return kGammaDomain without any evaluation.
  if (!valid_degree(l) || !is_finite(z)) return Error::invalid_input(kGammaDomain);
  return gamma::upper_gamma(l, z);
}

Result<cplx> intkambe(std::int32_t n, cplx z, cplx eta) {
  if (!valid_order(n) || !is_finite(z) || !is_finite(eta)) return Error::invalid_input(kKambeDomain);
  return kambe::kambe_or_path(n, z, eta);
}

Result<IncgammaResidual> IncgammaResidual::create(std::vector<double> degrees, std::vector<cplx> arguments) {
  // The inputs are moved in only after the length check passes; nothing is evaluated.
  QX_TRY_ASSIGN(const std::uint64_t n, broadcast_count({degrees.size(), arguments.size()}));
  IncgammaResidual r;
  r.degrees_ = std::move(degrees);
  r.arguments_ = std::move(arguments);
  r.count_ = n;
  return r;
}

Result<IncgammaArray> incgamma_array(std::vector<double> degrees, std::vector<cplx> arguments) {
  // The residual is created first because the inputs are moved into it; the mapping lambda then
  // reads them back through its accessors.
  QX_TRY_ASSIGN(IncgammaResidual residual, IncgammaResidual::create(std::move(degrees), std::move(arguments)));
  QX_TRY_ASSIGN(std::vector<cplx> values,
                numerics::broadcast::map(residual.count(), kIntegralParallelThreshold, 1,
                                         [&](std::uint64_t i) -> Result<cplx> {
                                           // Any element error propagates through QX_TRY_ASSIGN
                                           // and fails the whole array.
                                           return incgamma(at(residual.degrees(), i), at(residual.arguments(), i));
                                         }));
  return IncgammaArray{std::move(values), std::move(residual)};
}

Result<std::vector<cplx>> IncgammaResidual::pushforward(std::span<const cplx> tangent) const {
  return numerics::broadcast::pushforward<1>(
      count_, {tangent}, kGammaTangent, kIntegralParallelThreshold, 1, [&](std::uint64_t i, cplx dz) {
        // Only the argument carries a tangent; the degree is read as a fixed label.
        return numerics::broadcast::gamma_tangent(at(degrees_, i), at(arguments_, i), dz);
      });
}

Result<std::vector<cplx>> IncgammaResidual::pullback(std::span<const cplx> cotangent) const {
  // Unlike tangents, the cotangent does not broadcast: it must have exactly count_ elements.
  if (cotangent.size() != count_ || !finite_all(cotangent)) return Error::invalid_input(kIntegralCotangent);
  QX_TRY_ASSIGN(std::vector<cplx> contributions,
                numerics::broadcast::map(count_, kIntegralParallelThreshold, 1, [&](std::uint64_t i) -> Result<cplx> {
                  const cplx c = cotangent[i];
                  // A zero cotangent skips the derivative, so an element whose derivative is
                  // singular or overflows cannot fail the pullback through 0 times inf.
                  if (is_zero(c)) return c;
                  // dGamma/dz itself: the tangent element at a unit tangent.
                  QX_TRY_ASSIGN(const cplx d,
                                numerics::broadcast::gamma_tangent(at(degrees_, i), at(arguments_, i), {1.0, 0.0}));
                  // The conjugate makes this the pullback of a complex-linear map: for example d =
                  // i and c = 1 give g = -i.
                  const cplx g = mul(c, std::conj(d));
                  if (!is_finite(g)) return Error::special_function(kGammaDerivative);
                  return g;
                }));
  // Only the argument's length decides whether contributions are summed; degrees get no cotangent.
  return accumulate(std::move(contributions), arguments_.size());
}

Result<IntkambeResidual> IntkambeResidual::create(std::vector<std::int32_t> orders,
                                                  std::array<std::vector<cplx>, 2> z_eta) {
  // The order and both arguments broadcast together to one count.
  QX_TRY_ASSIGN(const std::uint64_t n, broadcast_count({orders.size(), z_eta[0].size(), z_eta[1].size()}));
  IntkambeResidual r;
  r.orders_ = std::move(orders);
  r.z_ = std::move(z_eta[0]);
  r.eta_ = std::move(z_eta[1]);
  r.count_ = n;
  return r;
}

Result<IntkambeArray> intkambe_array(std::vector<std::int32_t> orders, std::array<std::vector<cplx>, 2> z_eta) {
  QX_TRY_ASSIGN(IntkambeResidual residual, IntkambeResidual::create(std::move(orders), std::move(z_eta)));
  QX_TRY_ASSIGN(std::vector<cplx> values,
                numerics::broadcast::map(residual.count(), kIntegralParallelThreshold, 1,
                                         [&](std::uint64_t i) -> Result<cplx> {
                                           return intkambe(at(residual.orders(), i), at(residual.z(), i),
                                                           at(residual.eta(), i));
                                         }));
  return IntkambeArray{std::move(values), std::move(residual)};
}

Result<std::vector<cplx>> IntkambeResidual::pushforward(std::array<std::span<const cplx>, 2> tangents) const {
  return numerics::broadcast::pushforward<2>(
      count_, {tangents[0], tangents[1]}, kKambeTangent, kIntegralParallelThreshold, 1,
      [&](std::uint64_t i, cplx dz, cplx deta) -> Result<cplx> {
        // With both tangents zero the element is 0 without evaluating any partial.
        if (is_zero(dz) && is_zero(deta)) return cplx{0.0, 0.0};
        const KambePartials p{at(orders_, i), at(z_, i), at(eta_, i)};
        cplx from_z{0.0, 0.0}, from_eta{0.0, 0.0};
        // Each partial is evaluated only when its own tangent is nonzero, so a singular partial
        // paired with a zero tangent does not raise an error.
        if (!is_zero(dz)) {
          QX_TRY_ASSIGN(const cplx d, p.dz());
          from_z = mul(d, dz);
        }
        if (!is_zero(deta)) {
          QX_TRY_ASSIGN(const cplx d, p.deta());
          from_eta = mul(d, deta);
        }
        const cplx t = from_z + from_eta;
        // A finite tangent can still overflow through a large partial; that is reported as a
        // derivative failure.
        if (!is_finite(t)) return Error::special_function(kKambeDerivative);
        return t;
      });
}

Result<std::array<std::vector<cplx>, 2>> IntkambeResidual::pullback(std::span<const cplx> cotangent) const {
  if (cotangent.size() != count_ || !finite_all(cotangent)) return Error::invalid_input(kIntegralCotangent);
  QX_TRY_ASSIGN(auto contributions,
                numerics::broadcast::map(count_, kIntegralParallelThreshold, 1,
                                         [&](std::uint64_t i) -> Result<std::array<cplx, 2>> {
                                           const cplx c = cotangent[i];
                                           // A zero cotangent contributes zero to both arguments
                                           // without evaluating either partial.
                                           if (is_zero(c)) return std::array<cplx, 2>{c, c};
                                           const KambePartials p{at(orders_, i), at(z_, i), at(eta_, i)};
                                           // Both partials are needed here, so a failure in either
                                           // one fails the pullback.
                                           QX_TRY_ASSIGN(const cplx dz, p.dz());
                                           QX_TRY_ASSIGN(const cplx deta, p.deta());
                                           const std::array<cplx, 2> g{mul(c, std::conj(dz)),
                                                                       mul(c, std::conj(deta))};
                                           if (!is_finite(g[0]) || !is_finite(g[1])) {
                                             return Error::special_function(kKambeDerivative);
                                           }
                                           return g;
                                         }));
  // The contribution pairs are split into one vector per argument.
  std::vector<cplx> gz, geta;
  gz.reserve(contributions.size());
  geta.reserve(contributions.size());
  for (const auto& g : contributions) {
    gz.push_back(g[0]);
    geta.push_back(g[1]);
  }
  // Each vector is folded by its own argument's length: with z of length 1 and eta of length n, z
  // gets one sum and eta keeps n elements.
  return std::array<std::vector<cplx>, 2>{accumulate(std::move(gz), z_.size()),
                                          accumulate(std::move(geta), eta_.size())};
}

}  // namespace quorix_core::special::integrals
