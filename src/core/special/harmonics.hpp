// Regular solid harmonics R_l^m(r) = |r|^l P_l^m(cos theta) e^(i m phi) of a
// real point r = (x, y, z), with their Cartesian gradient and Hessian.
//
// P_l^m carries the Condon-Shortley phase and no normalisation, so
//   R_m^m = (-1)^m (2m - 1)!! (x + iy)^m,
//   R_l^-m = (-1)^m (l - m)! / (l + m)! conj(R_l^m)   (real point).
// Everything runs on polynomial recurrences in x, y, z; no angles are formed,
// so the axis and the origin are ordinary points:
//   sectoral   R_k^k = -(2k - 1) (x + iy) R_(k-1)^(k-1),
//   degree     (k - a) R_k^a = (2k - 1) z R_(k-1)^a - (k + a - 1) |r|^2 R_(k-2)^a
// (DLMF 14.10.3 multiplied through by |r|^k), with the derivatives carried
// along by the product rule.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <vector>

#include "core/numerics/complex.hpp"

namespace quorix_core::special::harmonics {

using cplx = std::complex<double>;
using Point = std::array<double, 3>;

// value R_l^m, gradient d/dx, d/dy, d/dz and the Hessian in row order
// [xx, xy, xz, yx, yy, yz, zx, zy, zz]; parts that are not carried stay 0.
struct SolidHarmonic {
  cplx value{};
  std::array<cplx, 3> gradient{};
  std::array<cplx, 9> hessian{};
};

// What a recurrence carries besides the value.
enum class Carry { Values, Gradient, Hessian };

// sqrt((2l + 1) / (4 pi)) sqrt((l - m)! / (l + m)!): times R_l^m gives |r|^l Y_l^m.
double harmonic_normalization(std::int32_t l, std::int32_t m);

namespace detail {

using numerics::mul;

inline cplx times_i(cplx z) noexcept { return {-z.imag(), z.real()}; }

// S <- c (x + iy) S with the derivatives of the product; d(x + iy) = (1, i, 0).
template <Carry C>
inline void sectoral_step(SolidHarmonic& s, double c, double x, double y) noexcept {
  const cplx w{x, y};
  const cplx cw{c * x, c * y};
  if constexpr (C == Carry::Hessian) {
    const std::array<cplx, 3> e{cplx{1.0, 0.0}, cplx{0.0, 1.0}, cplx{0.0, 0.0}};
    std::array<cplx, 9> h;
    for (int u = 0; u < 3; ++u) {
      for (int v = 0; v < 3; ++v) {
        h[3 * u + v] = c * (mul(w, s.hessian[3 * u + v]) + mul(s.gradient[u], e[v]) + mul(s.gradient[v], e[u]));
      }
    }
    s.hessian = h;
  }
  if constexpr (C != Carry::Values) {
    s.gradient[0] = mul(cw, s.gradient[0]) + c * s.value;
    s.gradient[1] = mul(cw, s.gradient[1]) + c * times_i(s.value);
    s.gradient[2] = mul(cw, s.gradient[2]);
  }
  s.value = mul(cw, s.value);
}

// r2 <- (A z) r1 - (B rr) r2, i.e. R_k from R_(k-1) (r1) and R_(k-2) (r2);
// afterwards r1 holds R_k and r2 holds R_(k-1).
template <Carry C>
inline void degree_step(SolidHarmonic& r1, SolidHarmonic& r2, double A, double B, const Point& p, double rr) noexcept {
  const double z = p[2];
  const double az = A * z, brr = B * rr;
  SolidHarmonic next;
  next.value = az * r1.value - brr * r2.value;
  if constexpr (C == Carry::Hessian) {
    for (int u = 0; u < 3; ++u) {
      for (int v = 0; v < 3; ++v) {
        cplx a = z * r1.hessian[3 * u + v];
        if (u == 2) a += r1.gradient[v];
        if (v == 2) a += r1.gradient[u];
        cplx b = (u == v) ? 2.0 * r2.value : cplx{};
        b += 2.0 * p[u] * r2.gradient[v];
        b += 2.0 * p[v] * r2.gradient[u];
        b += rr * r2.hessian[3 * u + v];
        next.hessian[3 * u + v] = A * a - B * b;
      }
    }
  }
  if constexpr (C != Carry::Values) {
    for (int u = 0; u < 3; ++u) {
      cplx a = z * r1.gradient[u];
      if (u == 2) a += r1.value;
      const cplx b = 2.0 * p[u] * r2.value + rr * r2.gradient[u];
      next.gradient[u] = A * a - B * b;
    }
  }
  r2 = r1;
  r1 = next;
}

// |r|^2 summed as z^2 + (y^2 + x^2).
inline double squared_length(const Point& p) noexcept { return p[2] * p[2] + (p[1] * p[1] + p[0] * p[0]); }

// Every component replaced by f conj(component).
inline SolidHarmonic conj_scaled(const SolidHarmonic& h, double f) noexcept {
  SolidHarmonic out;
  out.value = f * std::conj(h.value);
  for (int u = 0; u < 3; ++u) out.gradient[u] = f * std::conj(h.gradient[u]);
  for (int u = 0; u < 9; ++u) out.hessian[u] = f * std::conj(h.hessian[u]);
  return out;
}

// (-1)^a (l - a)! / (l + a)!, the factor from conj(R_l^a) to R_l^-a.
double negative_order_factor(std::int32_t l, std::int32_t a);

// The factors A, B of one degree step.
struct DegreeFactors {
  double A = 0.0, B = 0.0;
};

// The factors of R_l^m itself: sectoral -(2k - 1), degree
// A = (2k - 1) / (k - a), B = (k + a - 1) / (k - a).
inline double plain_sectoral(std::int32_t k) noexcept { return -(2.0 * k - 1.0); }
inline DegreeFactors plain_degree(std::int32_t k, std::int32_t a) noexcept {
  const double d = static_cast<double>(k - a);
  return {(2.0 * k - 1.0) / d, (static_cast<double>(a) + k - 1.0) / d};
}

// The recurrence of one order a >= 0 up to degree l: the sectoral steps with
// factors sectoral(k), k = 1..a, then the degree steps with degree(k, a),
// k = a + 1..l (any pair of factors A, B). Every scaling of the harmonics (plain or normalised) runs on
// it with its own factors.
template <Carry C, class Sectoral, class Degree>
SolidHarmonic order_recurrence(std::int32_t l, std::int32_t a, const Point& p, Sectoral&& sectoral,
                               Degree&& degree) noexcept {
  SolidHarmonic s;
  s.value = 1.0;
  for (std::int32_t k = 1; k <= a; ++k) sectoral_step<C>(s, sectoral(k), p[0], p[1]);
  SolidHarmonic r1 = s, r2;
  const double rr = squared_length(p);
  for (std::int32_t k = a + 1; k <= l; ++k) {
    const auto [A, B] = degree(k, a);
    degree_step<C>(r1, r2, A, B, p, rr);
  }
  return r1;
}

// Every (l, m) up to a degree on the same recurrences, in the order of
// SolidTable::visit; a negative order is negative(index, m) conj(R_l^m).
template <Carry C, class Sectoral, class Degree, class Negative, class Callback>
void visit_orders(std::int32_t degree, const Point& p, Sectoral&& sectoral, Degree&& step, Negative&& negative,
                  Callback&& callback) {
  const double rr = squared_length(p);
  SolidHarmonic diagonal;
  diagonal.value = 1.0;
  for (std::int32_t m = 0; m <= degree; ++m) {
    if (m > 0) sectoral_step<C>(diagonal, sectoral(m), p[0], p[1]);
    SolidHarmonic r1 = diagonal, r2;
    for (std::int32_t l = m; l <= degree; ++l) {
      if (l > m) {
        const auto [A, B] = step(l, m);
        degree_step<C>(r1, r2, A, B, p, rr);
      }
      const std::size_t center = static_cast<std::size_t>(l) * static_cast<std::size_t>(l + 1);
      callback(center + static_cast<std::size_t>(m), l, static_cast<const SolidHarmonic&>(r1));
      if (m > 0) {
        const std::size_t index = center - static_cast<std::size_t>(m);
        callback(index, l, static_cast<const SolidHarmonic&>(conj_scaled(r1, negative(index, m))));
      }
    }
  }
}

}  // namespace detail

// R_l^m with its gradient (Carry::Gradient, Hessian 0) or with gradient and
// Hessian (Carry::Hessian). |m| > l gives all zeros. Inputs are not validated.
template <Carry C = Carry::Gradient>
SolidHarmonic solid(std::int32_t l, std::int32_t m, const Point& p) noexcept {
  const std::int32_t a = m < 0 ? -m : m;
  if (l < a) return {};
  const SolidHarmonic r1 = detail::order_recurrence<C>(l, a, p, detail::plain_sectoral, detail::plain_degree);
  if (m < 0) return detail::conj_scaled(r1, detail::negative_order_factor(l, a));
  return r1;
}

// Whether the negative order m = -a of degree l is taken from its mirror:
// (l - a)! / (l + a)! lies below the normal double range (from (86, -86) on;
// at degree 128 from order -74), where f conj(R_l^a) would lose digits or
// vanish and the normalisation of order m would grow past 1e150 to match.
// Depends on (l, m) alone.
bool mirrored_order(std::int32_t l, std::int32_t m) noexcept;

// The order whose normalisation goes with `solid_in_range`: |m| for a
// mirrored order, m otherwise.
inline std::int32_t normalization_order(std::int32_t l, std::int32_t m) noexcept {
  return mirrored_order(l, m) ? -m : m;
}

// R_l^m, or for a mirrored order R_l^m (l + a)! / (l - a)! = (-1)^a conj(R_l^a).
// harmonic_normalization(l, normalization_order(l, m)) times it is
// harmonic_normalization(l, m) R_l^m: |r|^l Y_l^m, kept in range.
template <Carry C = Carry::Gradient>
SolidHarmonic solid_in_range(std::int32_t l, std::int32_t m, const Point& p) noexcept {
  if (!mirrored_order(l, m)) return solid<C>(l, m, p);
  return detail::conj_scaled(solid<C>(l, -m, p), (m & 1) ? -1.0 : 1.0);
}

// Negative-order factors (-1)^m (l - |m|)! / (l + |m|)! for every (l, m) up
// to a degree, at index l(l + 1) + m; built once, shared read-only.
class SolidTable {
 public:
  explicit SolidTable(std::int32_t degree);

  std::int32_t degree() const noexcept { return degree_; }
  const std::vector<double>& factors() const noexcept { return factors_; }

  // callback(index, l, const SolidHarmonic&) once for every 0 <= l <= L,
  // -l <= m <= l, index = l(l + 1) + m; order: m = 0 for l = 0..L, then for
  // each m = 1..L the pairs (l, m), (l, -m) for l = m..L. C chooses what is
  // carried besides the value.
  template <Carry C, class Callback>
  void visit(const Point& p, Callback&& callback) const {
    detail::visit_orders<C>(
        degree_, p, detail::plain_sectoral, detail::plain_degree,
        [this](std::size_t index, std::int32_t) { return factors_[index]; }, callback);
  }

 private:
  std::vector<double> factors_;
  std::int32_t degree_ = -1;
};

}  // namespace quorix_core::special::harmonics
