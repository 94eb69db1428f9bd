/*
 * Evaluates one Bessel or Hankel function over broadcast arrays of orders and arguments, and keeps
 * a residual that carries derivatives in the argument forward and back. create checks only the
 * lengths and the derivative order. bessel_array then maps element() over every index. pushforward
 * and pullback call element() one derivative order higher and scale each tangent, or
 * conjugate-scale each cotangent, by that value. All three element loops use the same parallel
 * threshold and chunk floor.
 */
#include "core/special/bessel/array.hpp"

#include <algorithm>
#include <utility>

#include "core/numerics/broadcast/index.hpp"
#include "core/numerics/broadcast/map.hpp"
#include "core/numerics/broadcast/pushforward.hpp"
#include "core/numerics/complex.hpp"
#include "core/special/bessel/kernel.hpp"
#include "core/threads/threads.hpp"

namespace quorix_core::special::bessel {
namespace {

namespace bc = numerics::broadcast;

// Chunk floor for every parallel map, computed from the element count and the current thread
// budget.
std::uint64_t min_chunk(std::uint64_t n) {
  return bc::quarter_pieces(n, threads::current_num_threads());
}

}  // namespace

Result<BesselResidual> BesselResidual::create(std::vector<double> orders, std::vector<cplx> arguments,
                                              BesselKind kind, bool spherical,
                                              std::uint8_t derivative) {
  const std::uint64_t a = orders.size(), b = arguments.size();
  // For example, orders of length 1 and arguments of length 5 give n = 5. Lengths 3 and 5 fail
  // fits. Empty orders with arguments of length 3 give n = 0, and fits(3) then fails.
  const std::uint64_t n = (a == 0 || b == 0) ? 0 : std::max(a, b);
  const auto fits = [n](std::uint64_t len) { return len == 1 || len == n; };
  if (derivative > 1 || !fits(a) || !fits(b)) return Error::invalid_input(kBesselLengths);
  BesselResidual r;
  r.orders_ = std::move(orders);
  r.arguments_ = std::move(arguments);
  r.length_ = n;
  r.kind_ = kind;
  r.spherical_ = spherical;
  r.derivative_ = derivative;
  return r;
}

Result<cplx> BesselResidual::element(std::uint64_t i, std::uint8_t d) const {
  const double order = bc::at(std::span<const double>(orders_), i);
  const cplx z = bc::at(std::span<const cplx>(arguments_), i);
  return bessel(kind_, spherical_, d, order, z);
}

Result<std::vector<cplx>> BesselResidual::pushforward(std::span<const cplx> tangent) const {
  // This is the z-derivative of the stored value. derivative_ is at most 1, so d is at most 2,
  // which is the highest order bessel() accepts.
  const std::uint8_t d = derivative_ + 1;
  return bc::pushforward<1>(length_, {tangent}, kBesselTangent, kBesselParallelThreshold,
                            min_chunk(length_), [&](std::uint64_t i, cplx t) -> Result<cplx> {
                              // A zero tangent is passed through without evaluating, so that
                              // element cannot fail.
                              if (numerics::is_zero(t)) return t;
                              QX_TRY_ASSIGN(const cplx D, element(i, d));
                              return numerics::mul(D, t);
                            });
}

Result<std::vector<cplx>> BesselResidual::pullback(std::span<const cplx> cotangent) const {
  if (cotangent.size() != length_) return Error::invalid_input(kBesselCotangent);
  for (const cplx& g : cotangent)
    if (!numerics::is_finite(g)) return Error::invalid_input(kBesselCotangent);
  const std::uint8_t d = derivative_ + 1;
  QX_TRY_ASSIGN(auto parts, bc::map(length_, kBesselParallelThreshold, min_chunk(length_),
                                    [&](std::uint64_t i) -> Result<cplx> {
                                      const cplx g = cotangent[i];
                                      if (numerics::is_zero(g)) return g;
                                      QX_TRY_ASSIGN(const cplx D, element(i, d));
                                      // conj(D) g
                                      return cplx(D.real() * g.real() + D.imag() * g.imag(),
                                                  D.real() * g.imag() - D.imag() * g.real());
                                    }));
  // When there is a single argument, every element depends on it, so the parts are summed serially
  // in index order into one gradient. With orders of length 3, the three parts become one value.
  // If n is 0, the result is a single zero.
  if (arguments_.size() != 1) return parts;
  cplx sum = 0.0;
  for (const cplx& p : parts) sum += p;
  return std::vector<cplx>{sum};
}

Result<BesselArray> bessel_array(std::vector<double> orders, std::vector<cplx> arguments,
                                 BesselKind kind, bool spherical, std::uint8_t derivative) {
  QX_TRY_ASSIGN(auto residual, BesselResidual::create(std::move(orders), std::move(arguments), kind,
                                                      spherical, derivative));
  const std::uint64_t n = residual.length();
  QX_TRY_ASSIGN(auto values, bc::map(n, kBesselParallelThreshold, min_chunk(n),
                                     [&](std::uint64_t i) { return residual.element(i, derivative); }));
  return BesselArray{std::move(values), std::move(residual)};
}

}  // namespace quorix_core::special::bessel
