#include "core/special/wigner/three_j.hpp"

#include <algorithm>
#include <cmath>

#include "core/error.hpp"
#include "core/special/factorial.hpp"

namespace quorix_core::special::wigner {
namespace {

using i32 = std::int32_t;

// Label arithmetic is exact 32-bit integer arithmetic; an overflow is a broken
// invariant (the callers' label limits keep it out of reach).
i32 add(i32 a, i32 b) {
  i32 r;
  if (__builtin_add_overflow(a, b, &r)) internal_error("Wigner 3j label overflow");
  return r;
}
i32 sub(i32 a, i32 b) {
  i32 r;
  if (__builtin_sub_overflow(a, b, &r)) internal_error("Wigner 3j label overflow");
  return r;
}
i32 mul(i32 a, i32 b) {
  i32 r;
  if (__builtin_mul_overflow(a, b, &r)) internal_error("Wigner 3j label overflow");
  return r;
}
i32 iabs(i32 a) { return a < 0 ? sub(0, a) : a; }

double L(i32 n) { return log_factorial(n); }

// A symbol that is exactly zero comes out of its two-term step as the
// rounding residue of a - b with a = b in exact arithmetic. The residue is the
// error the step's inputs have gathered along the recurrence, which grows
// about linearly with the number of steps n from the exact closed form (at
// most 6.4 n u (|a| + |b|) over the 3,895 exact zeros met in 700,000 seeded
// rows with j1, j2 <= 260), so a step whose difference stays within
// kZeroSlack n u (|a| + |b|) gives an exact zero. Nonzero symbols lie far
// above that bound: by a factor of at least 1.5e7 over every symbol with
// j <= 12 and a seeded sample up to j1 + j2 = 520, checked against exact
// Racah sums (both figures from scripts/special/check_wigner_zeros.py).
constexpr double kUnitRoundoff = 0x1p-53;
constexpr double kZeroSlack = 64.0;

// A difference that is already 0 keeps its sign.
bool vanishes(double a, double b, double steps) {
  const double r = std::fabs(a - b);
  return r != 0.0 && r <= (kZeroSlack * kUnitRoundoff) * steps * (std::fabs(a) + std::fabs(b));
}

// One recurrence value; zero: the symbol it stands for is exactly 0 (reported
// as +0). The recurrence carries on with the computed value, so that every
// other symbol of the row keeps its rounding.
struct Step {
  double value;
  bool zero;
};

// Row labels with the derived m3, jmin and jmax.
struct Row {
  i32 j1, j2, m1, m2, m3, jmin, jmax;
  Row(i32 j1_, i32 j2_, i32 m1_, i32 m2_) : j1(j1_), j2(j2_), m1(m1_), m2(m2_) {
    m3 = sub(sub(0, m1), m2);
    jmin = std::max(iabs(sub(j1, j2)), iabs(m3));
    jmax = add(j1, j2);
  }

  // A(j) = sqrt((j^2 - m3^2) ((j1 + j2 + 1)^2 - j^2) (j^2 - (j1 - j2)^2)).
  double A(i32 j) const {
    const double jj = static_cast<double>(j) * static_cast<double>(j);
    const double mm = static_cast<double>(m3) * static_cast<double>(m3);
    const double s = static_cast<double>(add(jmax, 1));
    const double t = static_cast<double>(sub(j1, j2));
    return std::sqrt((jj - mm) * ((s * s - jj) * (jj - t * t)));
  }
  double D(i32 j) const { return detail::d(j1, j2, j, m1, m2, m3); }

  // f(j) from f(j-1) and f(j-2) with a = A(j-1), aj = A(j) (upward); f(J-1)
  // from f(J) and f(J+1) with a = A(J+1), aJ = A(J) (downward). The runs pass
  // each A on to the next step; n is the step count from the closed form.
  Step up(i32 j, double f1, double f2, double a, double aj, double n) const {
    if (j == 1 && jmin == 0) return {f1 * static_cast<double>(sub(m1, m2)) / aj, false};
    const double t = -D(sub(j, 1)) * f1;
    const double u = static_cast<double>(j) * a * f2;
    return {(t - u) / (static_cast<double>(sub(j, 1)) * aj), vanishes(t, u, n)};
  }
  Step down(i32 J, double f0, double f1, double a, double aJ, double n) const {
    const double t = -D(J) * f0;
    const double u = static_cast<double>(J) * a * f1;
    return {(t - u) / (static_cast<double>(add(J, 1)) * aJ), vanishes(t, u, n)};
  }
};

// exp(S / 2) with the sign applied afterwards.
double closed_form(double S, bool negative) {
  const double v = std::exp(0.5 * S);
  return negative ? -v : v;
}

// The symbol at j = a - b (a >= b), mc = -ma - mb.
double initial_j(i32 a, i32 b, i32 ma, i32 mb) {
  const i32 mc = sub(sub(0, ma), mb);
  const i32 ab = sub(a, b);
  double S = L(sub(a, ma));
  S += L(add(a, ma));
  S += L(mul(2, ab));
  S += L(mul(2, b));
  S -= L(sub(b, mb));
  S -= L(add(b, mb));
  S -= L(add(ab, mc));
  S -= L(sub(ab, mc));
  S -= L(add(mul(2, a), 1));
  return closed_form(S, (add(a, ma) & 1) != 0);
}

// The symbol at j = ma + mb (>= 0).
double initial_m(i32 a, i32 b, i32 ma, i32 mb) {
  const i32 m = add(ma, mb);
  double S = L(add(a, ma));
  S += L(add(b, mb));
  S += L(sub(add(a, b), m));
  S += L(mul(2, m));
  S -= L(sub(a, ma));
  S -= L(sub(b, mb));
  S -= L(add(sub(a, b), m));
  S -= L(add(sub(b, a), m));
  S -= L(add(add(add(a, b), m), 1));
  return closed_form(S, (add(b, mb) & 1) != 0);
}

// Evaluates f(j) for every j in [lo, hi] (within [jmin, jmax]) and hands each
// to sink(j, value) exactly once.
template <class Sink>
void visit(i32 j1, i32 j2, i32 m1, i32 m2, i32 lo, i32 hi, Sink&& sink) {
  const Row row(j1, j2, m1, m2);
  const i32 T = detail::turn(j1, j2, m1, m2, row.jmin, row.jmax, lo, hi);

  if (T > lo) {
    double f2 = 0.0, f1 = detail::lowest(j1, j2, m1, m2, row.jmin);
    if (row.jmin >= lo) sink(row.jmin, f1);
    const i32 end = std::min(add(hi, 1), T);
    double a = 0.0, n = 0.0;  // A(jmin) = 0
    for (i32 j = add(row.jmin, 1); j < end; ++j) {
      const double aj = row.A(j);
      const Step f = row.up(j, f1, f2, a, aj, n += 1.0);
      a = aj;
      f2 = f1;
      f1 = f.value;
      if (j >= lo) sink(j, f.zero ? 0.0 : f.value);
    }
  }

  if (T <= hi) {
    double f1 = 0.0, f0 = detail::highest(j1, j2, m1, m2);
    if (row.jmax <= hi) sink(row.jmax, f0);
    const i32 stop = std::max(T, lo);
    if (stop < row.jmax) {
      double a = row.A(row.jmax), n = 1.0;
      const double f = -f0 * row.D(row.jmax) / (static_cast<double>(add(row.jmax, 1)) * a);
      f1 = f0;
      f0 = f;
      i32 J = sub(row.jmax, 1);
      if (J <= hi) sink(J, f0);
      while (J > stop) {
        const double aJ = row.A(J);
        const Step g = row.down(J, f0, f1, a, aJ, n += 1.0);
        a = aJ;
        f1 = f0;
        f0 = g.value;
        --J;
        if (J <= hi) sink(J, g.zero ? 0.0 : f0);
      }
    }
  }
}

}  // namespace

namespace detail {

double d(i32 j1, i32 j2, i32 j, i32 m1, i32 m2, i32 m3) {
  const i32 jj = mul(j, add(j, 1));
  const i32 jdiff = sub(mul(j2, add(j2, 1)), mul(j1, add(j1, 1)));
  const i32 mdiff = sub(m2, m1);
  const i32 twoj1 = add(mul(2, j), 1);
  return (static_cast<double>(m3) * static_cast<double>(jdiff) +
          static_cast<double>(mdiff) * static_cast<double>(jj)) *
         static_cast<double>(twoj1);
}

i32 turn(i32 j1, i32 j2, i32 m1, i32 m2, i32 jmin, i32 jmax, i32 lo, i32 hi) {
  const Row row(j1, j2, m1, m2);
  const i32 low = iabs(sub(j1, j2));
  const i32 Q = add(low, sub(add(j1, j2), low) / 4);

  // Upward ratios r(j) = f(j) / f(j - 1), starting from r(jmin) = +inf; a
  // carries A(j - 1) from the step before, as in the runs (A(jmin) = 0: its
  // factor j^2 - m3^2 or j^2 - (j1 - j2)^2 vanishes there).
  i32 t = add(hi, 1);
  double r = HUGE_VAL, a = 0.0;
  for (i32 j = add(jmin, 1); j <= hi; ++j) {
    const double aj = row.A(j);
    if (j == 1 && jmin == 0) {
      r = static_cast<double>(sub(m1, m2)) / aj;
    } else {
      const double jd = static_cast<double>(j);
      r = (-row.D(sub(j, 1)) - jd * a / r) / (static_cast<double>(sub(j, 1)) * aj);
    }
    a = aj;
    if (std::fabs(r) < 1.0) {
      t = j;
      break;
    }
  }
  if (t == add(hi, 1)) return t;

  const i32 tp = std::max(t, lo);
  if (tp >= Q) return tp;

  // Downward ratios s(J) = f(J - 1) / f(J); a carries A(J + 1).
  a = row.A(jmax);
  double s = -row.D(jmax) / (static_cast<double>(add(jmax, 1)) * a);
  for (i32 J = jmax;;) {
    if (std::fabs(s) < 1.0) return std::min(Q, J);
    --J;
    if (J <= tp) return tp;
    const double Jd = static_cast<double>(J);
    const double aJ = row.A(J);
    s = (-row.D(J) - Jd * a / s) / (static_cast<double>(add(J, 1)) * aJ);
    a = aJ;
  }
}

double lowest(i32 j1, i32 j2, i32 m1, i32 m2, i32 jmin) {
  if (jmin == sub(j1, j2)) return initial_j(j1, j2, m1, m2);
  if (jmin == sub(j2, j1)) return initial_j(j2, j1, m2, m1);
  if (jmin == add(m1, m2)) return initial_m(j1, j2, m1, m2);
  return initial_m(j2, j1, sub(0, m2), sub(0, m1));
}

double highest(i32 j1, i32 j2, i32 m1, i32 m2) {
  const i32 jmax = add(j1, j2);
  const i32 m3 = sub(sub(0, m1), m2);
  double S = L(mul(2, j1));
  S += L(mul(2, j2));
  S += L(add(jmax, m3));
  S += L(sub(jmax, m3));
  S -= L(add(mul(2, jmax), 1));
  S -= L(sub(j1, m1));
  S -= L(add(j1, m1));
  S -= L(sub(j2, m2));
  S -= L(add(j2, m2));
  return closed_form(S, (sub(jmax, m3) & 1) != 0);
}

}  // namespace detail

double wigner3j(i32 j1, i32 j2, i32 j3, i32 m1, i32 m2, i32 m3) {
  // Selection rules in 64 bits: |INT32_MIN| and j1 + j2 do not overflow here.
  using i64 = std::int64_t;
  const i64 J1 = j1, J2 = j2, J3 = j3, M1 = m1, M2 = m2, M3 = m3;
  if (J1 < 0 || J2 < 0 || J3 < 0) return 0.0;
  if (J3 < (J1 > J2 ? J1 - J2 : J2 - J1)) return 0.0;
  if (J3 > J1 + J2) return 0.0;
  if ((M1 < 0 ? -M1 : M1) > J1 || (M2 < 0 ? -M2 : M2) > J2 || (M3 < 0 ? -M3 : M3) > J3) return 0.0;
  if (M1 + M2 + M3 != 0) return 0.0;
  double slot = 0.0;
  visit(j1, j2, m1, m2, j3, j3, [&](i32, double v) { slot = v; });
  return slot;
}

Wigner3jRow::Wigner3jRow(i32 j1, i32 j2, i32 m1, i32 m2) {
  using i64 = std::int64_t;
  const i64 M1 = m1, M2 = m2;
  if (j1 < 0 || j2 < 0 || (M1 < 0 ? -M1 : M1) > j1 || (M2 < 0 ? -M2 : M2) > j2) return;
  const Row row(j1, j2, m1, m2);
  const i64 count = static_cast<i64>(row.jmax) - row.jmin + 1;
  if (count > 0) values_.assign(static_cast<std::size_t>(count), 0.0);
  first_ = row.jmin;
  visit(j1, j2, m1, m2, row.jmin, row.jmax, [&](i32 j, double v) {
    const i64 k = static_cast<i64>(j) - first_;
    if (k >= 0 && k < static_cast<i64>(values_.size())) values_[static_cast<std::size_t>(k)] = v;
  });
}

}  // namespace quorix_core::special::wigner
