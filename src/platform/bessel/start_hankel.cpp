// Starting values for large |z|: Hankel's expansion.
#include <cmath>

#include "platform/bessel/detail.hpp"
#include "platform/bessel/v2.hpp"

namespace cbessel::detail {
namespace {

// The factors a_k / a_{k-1} = (4 nu^2 - (2k-1)^2) / (8k) at nu = 0 and 1,
// k = 1 .. 200, rounded once as the loop below forms them at other orders
// (the operands are exact integers, so the quotient is the correctly rounded one).
struct IntegerRatios {
  double v[2][201];
};
constexpr IntegerRatios make_integer_ratios() {
  IntegerRatios r{};
  for (int nu = 0; nu < 2; ++nu) {
    for (int k = 1; k <= 200; ++k) {
      const double odd = 2.0 * k - 1.0;
      r.v[nu][k] = (4.0 * nu * nu - odd * odd) / (8.0 * k);
    }
  }
  return r;
}
constexpr IntegerRatios integer_ratios = make_integer_ratios();

// The sums of one order: s1 = sum i^k a_k/z^k (H1), s2 = sum (-i)^k a_k/z^k
// (H2), in two-double vectors with the roundings of the complex formulas:
// t_k = mul(t_{k-1}, f_k i/z) as t (f r1) + swap(t) (f r2) with r1 = (Re w,
// Re w), r2 = (-Im w, Im w), w = i/z (see v2.hpp). The H2 terms are (-1)^k
// times the H1 terms, exactly: each is the previous one times the negated
// factor, and negation commutes with the rounding of the product.
struct Sums {
  v2 t = {1.0, 0.0}, s1 = {1.0, 0.0}, s2 = {1.0, 0.0};
  double four_nu2;
  const double* ratio;  // the factors at an integer order, else null

  // Adds term k; true once the sums have converged. For |z| >= 25 and
  // nu^2 <= 2|z| the terms decrease at least like 1/k! at first and the
  // smallest lies below e^{-2|z|}, far under the rounding error. H1 alone
  // (without `second`) may end a term earlier than the pair, when only the H2
  // sum still wanted terms; those lie below a quarter of the rounding unit of
  // s1 (the terms decrease for k < 2|z|).
  [[gnu::always_inline]] bool add(int k, v2 r1, v2 r2, bool second) {
    double f;
    if (ratio != nullptr) {
      f = ratio[k];
    } else {
      const double odd = 2.0 * k - 1.0;
      f = (four_nu2 - odd * odd) / (8.0 * k);
    }
    const v2 ff = {f, f};
    t = t * (ff * r1) + swap(t) * (ff * r2);
    s1 += t;
    const double mt = vabs1(t), m1 = vabs1(s1);
    if (!second) return mt <= 0.25 * eps * m1;
    s2 += (k & 1) ? -t : t;
    return mt <= 0.25 * eps * m1 && mt <= 0.25 * eps * vabs1(s2);
  }
  static double vabs1(v2 v) { return max2(std::fabs(v[0]), std::fabs(v[1])); }
};

}  // namespace

// H1_nu(z) = (2/(pi z))^{1/2} e^{i w} sum_k i^k a_k(nu) / z^k       (10.17.5)
// H2_nu(z) = (2/(pi z))^{1/2} e^{-i w} sum_k (-i)^k a_k(nu) / z^k   (10.17.6)
// w = z - nu pi/2 - pi/4, a_k = a_{k-1} (4 nu^2 - (2k-1)^2) / (8k).
// Returned without e^{+-iz}; the phase e^{-+i(nu/2 + 1/4) pi} is taken with
// exact quarter points instead of forming w. Two orders' sums are
// independent chains and go side by side, each with its own end. Without
// `second`, only the H1 expansions are summed (the H2 slots are left untouched).
Status hankel_expansions(double mu, complex z, int orders, complex out[4], bool second) {
  const complex iz = complex(0.0, 1.0) * recip(z);  // i/z
  // (2/(pi z))^{1/2} from z^{1/2} = (q, y/(2q)), q = ((|z| + x)/2)^{1/2}, in
  // the first quadrant without cancellation, and 1/z^{1/2} = conj(z^{1/2})/|z|.
  const double az = modulus(z);
  const double q = std::sqrt(0.5 * (az + z.real()));
  const double k = std::sqrt(2.0 / pi) / az;
  const complex pre(k * q, -k * (0.5 * z.imag() / q));
  complex phase = expipi(-(0.5 * mu + 0.25));
  if (orders == 1) {
    // One order (at the order itself): the plain loop, the same roundings.
    const double four_nu2 = 4.0 * mu * mu;
    complex t1 = 1.0, s1 = 1.0, s2 = 1.0;
    for (int k = 1;; ++k) {
      if (k > 200) return Status::no_convergence;
      const double odd = 2.0 * k - 1.0;
      const double ratio = (four_nu2 - odd * odd) / (8.0 * k);
      t1 = mul(t1, ratio * iz);
      s1 += t1;
      if (!second) {
        if (cabs1(t1) <= 0.25 * eps * cabs1(s1)) break;
        continue;
      }
      s2 += (k & 1) ? -t1 : t1;
      if (cabs1(t1) <= 0.25 * eps * cabs1(s1) && cabs1(t1) <= 0.25 * eps * cabs1(s2)) break;
    }
    out[0] = pre * phase * s1;
    if (second) out[1] = pre * std::conj(phase) * s2;
    return Status::ok;
  }
  const bool integer = mu == 0.0;
  Sums a{.four_nu2 = 4.0 * mu * mu, .ratio = integer ? integer_ratios.v[0] : nullptr};
  const double nu1 = mu + 1;
  Sums b{.four_nu2 = 4.0 * nu1 * nu1, .ratio = integer ? integer_ratios.v[1] : nullptr};
  const v2 r1 = {iz.real(), iz.real()}, r2 = {-iz.imag(), iz.imag()};
  bool run_a = true, run_b = true;
  for (int i = 1; run_a || run_b; ++i) {
    if (i > 200) return Status::no_convergence;
    if (run_a) run_a = !a.add(i, r1, r2, second);
    if (run_b) run_b = !b.add(i, r1, r2, second);
  }
  out[0] = pre * phase * as_complex(a.s1);
  if (second) out[1] = pre * std::conj(phase) * as_complex(a.s2);
  phase = complex(phase.imag(), -phase.real());  // times e^{-i pi/2}: order mu + 1
  out[2] = pre * phase * as_complex(b.s1);
  if (second) out[3] = pre * std::conj(phase) * as_complex(b.s2);
  return Status::ok;
}

}  // namespace cbessel::detail
