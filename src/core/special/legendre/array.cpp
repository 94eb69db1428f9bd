/*
 * Builds a broadcast residual of one angular function and evaluates it element by element. create
 * fixes the common length; value and argument_derivative read element i through bc::at;
 * pushforward and pullback apply each element's argument derivative to tangents and cotangents
 * through the broadcast helpers. The residual is returned alongside the values so that later
 * derivative calls reuse the validated arrays.
 */
#include "core/special/legendre/array.hpp"

#include <algorithm>

#include "core/numerics/broadcast/index.hpp"
#include "core/numerics/broadcast/map.hpp"
#include "core/numerics/broadcast/pushforward.hpp"

namespace quorix_core::special::legendre {

namespace bc = numerics::broadcast;

Result<AngularResidual> AngularResidual::create(std::vector<double> degrees, std::vector<double> orders,
                                                std::vector<cplx> arguments, AngularFunction function) {
  const std::uint64_t a = degrees.size(), b = orders.size(), c = arguments.size();
  // Example: lengths (1, 4, 4) give n = 4 and pass, (2, 4, 4) fail because 2 is neither 1 nor 4,
  // and any empty array makes n = 0.
  const std::uint64_t n = (a == 0 || b == 0 || c == 0) ? 0 : std::max({a, b, c});
  if (!bc::broadcasts(a, n) || !bc::broadcasts(b, n) || !bc::broadcasts(c, n)) {
    return Error::invalid_input(kAngularLengths);
  }
  return AngularResidual(std::move(degrees), std::move(orders), std::move(arguments), n, function);
}

Result<cplx> AngularResidual::value(std::uint64_t i) const {
  return angular_value(function_, bc::at<double>(degrees_, i), bc::at<double>(orders_, i),
                       bc::at<cplx>(arguments_, i));
}

Result<cplx> AngularResidual::argument_derivative(std::uint64_t i) const {
  return detail::angular_derivative(function_, bc::at<double>(degrees_, i), bc::at<double>(orders_, i),
                                    bc::at<cplx>(arguments_, i));
}

Result<std::vector<cplx>> AngularResidual::pushforward(std::span<const cplx> tangent) const {
  const bc::Tangents<1> tangents{tangent};
  return bc::pushforward<1>(length_, tangents, kAngularTangent, kAngularParallelThreshold, 1,
                            [this](std::uint64_t i, cplx t) -> Result<cplx> {
                              if (numerics::is_zero(t)) return t;  // no evaluation, cannot fail
                              QX_TRY_ASSIGN(const cplx d, argument_derivative(i));
                              return numerics::mul(d, t);
                            });
}

Result<std::vector<cplx>> AngularResidual::pullback(std::span<const cplx> cotangent) const {
  // The cotangent is never broadcast: it must hold exactly length_ finite entries.
  if (cotangent.size() != length_ ||
      !std::all_of(cotangent.begin(), cotangent.end(), [](cplx g) { return numerics::is_finite(g); })) {
    return Error::invalid_input(kAngularCotangent);
  }
  // One slot per element (serially in index order, or filled on the pool).
  QX_TRY_ASSIGN(std::vector<cplx> slots,
                bc::map(length_, kAngularParallelThreshold, 1, [&](std::uint64_t i) -> Result<cplx> {
                  const cplx g = cotangent[i];
                  // A zero cotangent entry returns without evaluating, so an element whose
                  // derivative would fail does not fail the pullback.
                  if (numerics::is_zero(g)) return g;
                  QX_TRY_ASSIGN(const cplx d, argument_derivative(i));
                  // conj(d) g
                  return cplx{d.real() * g.real() + d.imag() * g.imag(), d.real() * g.imag() - d.imag() * g.real()};
                }));
  // With one shared argument, every element's contribution belongs to that argument, so the slots
  // are summed serially in index order and the sum is the same whether the slots came from the
  // pool or not; a zero-length residual gives a single zero.
  if (arguments_.size() != 1) return slots;
  cplx sum{0.0, 0.0};
  for (const cplx& s : slots) sum += s;
  return std::vector<cplx>{sum};
}

Result<AngularArray> angular_array(std::vector<double> degrees, std::vector<double> orders,
                                   std::vector<cplx> arguments, AngularFunction function) {
  QX_TRY_ASSIGN(AngularResidual residual,
                AngularResidual::create(std::move(degrees), std::move(orders), std::move(arguments), function));
  QX_TRY_ASSIGN(std::vector<cplx> values,
                bc::map(residual.length(), kAngularParallelThreshold, 1,
                        [&residual](std::uint64_t i) { return residual.value(i); }));
  return AngularArray{std::move(values), std::move(residual)};
}

}  // namespace quorix_core::special::legendre
