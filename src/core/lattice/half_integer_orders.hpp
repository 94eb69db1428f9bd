// The finite series over the half-integer orders 1/2 - u of the reciprocal
// term in the geometries whose complement of the lattice has one dimension
// (spherical waves on 2D lattices, cylindrical waves on 1D lattices):
//   T = sum_{u=0}^{t} p0 (2 x^2)^u I_(1-2u) C(u),
// I the reduced integrals of the vector (Reduced) and C(u) one of the two
// coefficient families below. With a small split the first pass also weighs
// each order for the record, which may then switch its odd orders to single
// Kambe integrals; the pass is then repeated with the switched values.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/lattice/inputs.hpp"
#include "core/lattice/reduced.hpp"
#include "core/lattice/rounding.hpp"
#include "core/numerics/jet.hpp"
#include "core/special/factorial.hpp"

namespace quorix_core::lattice::reciprocal {

using numerics::jet::Jet;
using cplx = std::complex<double>;

namespace detail {

inline double lf(std::int32_t n) noexcept { return special::log_factorial(n); }

}  // namespace detail

// Spherical waves on a 2D lattice, degree n and order m, c = k r_z,
// d = q.q/k^2, e = (q_x +- i q_y)/k:
//   C(u) = e^|m| sum_j (-c)^(2u-j) d^((n-|m|-j)/2)
//          / ((2u-j)! (j-u)! ((n+|m|-j)/2)! ((n-|m|-j)/2)!),
// j from u (from 2u, or 2u - 1 for jets, when c is exactly 0: the higher
// powers of -c and their first derivatives vanish) to min(n - |m|, 2u),
// n - |m| - j even.
template <std::size_t N>
struct PlaneCoefficient {
  std::int32_t n;
  std::int32_t m;
  Jet<N> c, d, e;
  // e^|m|, formed on the first call: the same for every u
  mutable std::optional<Jet<N>> e_power{};
  // Optional store of the factorial factors, shared by the vectors of one
  // sum: index u (u + 1) / 2 + j - u, 0 while not yet formed.
  std::vector<double>* factors = nullptr;

  Jet<N> operator()(std::int32_t u) const noexcept {
    const std::int32_t M = m < 0 ? -m : m;
    const std::int32_t jmax = std::min(n - M, 2 * u);
    std::int32_t j0 = u;
    if (c.value.real() == 0.0 && c.value.imag() == 0.0) j0 = N == 0 ? 2 * u : std::max(u, 2 * u - 1);
    Jet<N> sum{};
    const Jet<N> minus_c = -c;
    for (std::int32_t j = j0; j <= jmax; ++j) {
      if ((n - M - j) % 2 != 0) continue;
      const std::int32_t half = (n - M - j) / 2;
      const Jet<N> p = minus_c.powi(2 * u - j) * d.powi(half);
      sum += inputs::scaled(p, factor(u, j, M, half));
    }
    if (!e_power) e_power = e.powi(M);
    return *e_power * sum;
  }

 private:
  double factor(std::int32_t u, std::int32_t j, std::int32_t M, std::int32_t half) const {
    using detail::lf;
    const auto form = [&] { return std::exp(-lf(2 * u - j) - lf(j - u) - lf((n + M - j) / 2) - lf(half)); };
    if (factors == nullptr) return form();
    const auto i = static_cast<std::size_t>(u) * static_cast<std::size_t>(u + 1) / 2 + static_cast<std::size_t>(j - u);
    if (factors->size() <= i) factors->resize(i + 1, 0.0);
    double& f = (*factors)[i];
    if (f == 0.0) f = form();
    return f;
  }
};

// Cylindrical waves on a 1D lattice, order m, alpha = +-k r_y, beta = q_x/k:
//   C(u) = sum_{D=u}^{min(|m|,2u)} |m|! 2^-D (-alpha)^(2u-D) beta^(|m|-D)
//          / ((2u-D)! (|m|-D)! (D-u)!).
template <std::size_t N>
struct LineCoefficient {
  std::int32_t m;
  Jet<N> alpha, beta;

  Jet<N> operator()(std::int32_t u) const noexcept {
    constexpr double kLn2 = 0.6931471805599453;
    const std::int32_t M = m < 0 ? -m : m;
    Jet<N> sum{};
    const Jet<N> minus_alpha = -alpha;
    for (std::int32_t D = u; D <= std::min(M, 2 * u); ++D) {
      using detail::lf;
      const Jet<N> p = minus_alpha.powi(2 * u - D) * beta.powi(M - D);
      const double f = std::exp(lf(M) - lf(2 * u - D) - lf(M - D) - lf(D - u) - D * kLn2);
      sum += inputs::scaled(p, f);
    }
    return sum;
  }
};

// One pass, then a second one when the split is small and the record prefers
// single integrals after the first. `reduced` is a reduced::Reduced<N> (or
// anything with its weigh / get / get_plane_cached / prefers_single).
// `mass`, when given, receives |piece|_1 of every piece of the pass that
// gives the result, per component. The record is told the weights of the
// odd orders when the split is small, and always with `weigh_always`.
template <std::size_t N, class Record, class Coefficient>
Jet<N> half_integer_orders(Record& reduced, std::int32_t t, cplx p0, cplx x, const Coefficient& coefficient,
                           bool small_split, reduced::PlaneCache* cache, accuracy::Rounding<N>* mass = nullptr,
                           bool weigh_always = false) {
  const cplx step = numerics::mul(2.0 * x, x);
  const auto pass = [&]() {
    Jet<N> sum{};
    if (mass != nullptr) *mass = {};
    if (t < 0) return sum;
    cplx p = p0;
    for (std::int32_t u = 0;; ++u) {
      const Jet<N> c = coefficient(u);
      if (!c.is_zero()) {
        const std::int32_t order = 1 - 2 * u;
        if (small_split || weigh_always) reduced.weigh(order, numerics::mul(p, c.value));
        const Jet<N> r = cache != nullptr ? reduced.get_plane_cached(order, *cache) : reduced.get(order).jet;
        const Jet<N> piece = (r * p) * c;
        sum += piece;
        if (mass != nullptr) *mass += accuracy::Rounding<N>::relative(piece, 1.0);
      }
      if (u == t) break;
      p = numerics::mul(p, step);
    }
    return sum;
  };
  Jet<N> result = pass();
  if (small_split && reduced.prefers_single()) result = pass();
  return result;
}

}  // namespace quorix_core::lattice::reciprocal
