// Double-double arithmetic: a real number as the unevaluated sum hi + lo of
// two doubles, about 106 bits. Error-free transformations after Dekker and
// Knuth; products use a fused multiply-add for the low part.
#pragma once

#include <cmath>

namespace quorix_core::special::integrals::dd {

struct Real {
  double hi = 0.0;
  double lo = 0.0;
};

// a + b = s + e exactly.
inline Real two_sum(double a, double b) noexcept {
  const double s = a + b;
  const double bb = s - a;
  return {s, (a - (s - bb)) + (b - bb)};
}

// a + b = s + e exactly, for |a| >= |b|.
inline Real fast_two_sum(double a, double b) noexcept {
  const double s = a + b;
  return {s, b - (s - a)};
}

// a b = p + e exactly.
inline Real two_prod(double a, double b) noexcept {
  const double p = a * b;
  return {p, std::fma(a, b, -p)};
}

inline Real add(Real x, Real y) noexcept {
  Real s = two_sum(x.hi, y.hi);
  const Real t = two_sum(x.lo, y.lo);
  s.lo += t.hi;
  s = fast_two_sum(s.hi, s.lo);
  s.lo += t.lo;
  return fast_two_sum(s.hi, s.lo);
}

inline Real neg(Real x) noexcept { return {-x.hi, -x.lo}; }
inline Real sub(Real x, Real y) noexcept { return add(x, neg(y)); }

inline Real mul(Real x, Real y) noexcept {
  Real p = two_prod(x.hi, y.hi);
  p.lo += x.hi * y.lo + x.lo * y.hi;
  return fast_two_sum(p.hi, p.lo);
}

// x / y with one correction step: q1 = x/y, then q2 = (x - q1 y)/y.
inline Real div(Real x, Real y) noexcept {
  const double q1 = x.hi / y.hi;
  const Real r = sub(x, mul(y, {q1, 0.0}));
  return fast_two_sum(q1, r.hi / y.hi);
}

inline Real div(Real x, double d) noexcept { return div(x, Real{d, 0.0}); }

struct Complex {
  Real re;
  Real im;
};

inline Complex mul(const Complex& a, const Complex& b) noexcept {
  return {sub(mul(a.re, b.re), mul(a.im, b.im)), add(mul(a.re, b.im), mul(a.im, b.re))};
}

}  // namespace quorix_core::special::integrals::dd
