/*
 * Evaluates the reduced integrals I_n of one record (a, b, sheet) together with their error
 * scales. value picks a method by |b| and the parity of n, and keeps the two latest results in
 * recent_. That method is one of plane_limit at b = 0, the power series over a downward gamma
 * ladder, one Kambe integral, or a lazily built even-order Kambe table. get assembles partials
 * from value(n + 2), value(n) and value(n - 2). weigh records how the caller combines the odd
 * orders; prefers_single may then switch those orders to single Kambe integrals, and that switch
 * clears recent_.
 */
#include "core/lattice/reduced.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/lattice/geometry.hpp"
#include "core/lattice/rounding.hpp"
#include "core/numerics/complex.hpp"
#include "core/special/bessel/kernel.hpp"
#include "core/special/factorial.hpp"
#include "core/special/integrals/kambe.hpp"

namespace quorix_core::lattice::reduced {

namespace {

using numerics::mul;
using numerics::powi;

// A series term stops the sum once its 1-norm falls to this fraction of the running sum of term
// 1-norms.
constexpr double kSeriesTail = 5.551115123125783e-17;  // 2^-54
// Caps the series at j = 63, so at most 64 terms are summed.
constexpr int kMaxSeriesTerm = 63;


// The same, scaled by the larger part of d when |d|^2 leaves the normal range
// (a power (-z)^(n/2) of a deep order overflows or underflows when squared
// although the quotient is representable).
cplx guarded_quotient(cplx c, cplx d) noexcept {
  // A NaN, subnormal or overflowing squared modulus fails this range test and goes to
  // numerics::ratio.
  const double n = d.real() * d.real() + d.imag() * d.imag();
  if (n >= std::numeric_limits<double>::min() && n <= std::numeric_limits<double>::max()) return plain_quotient(c, d);
  return numerics::ratio(c, d);
}

// (-z-)^(n/2): (-z-)^(n>>1), times sqrt(-z-) for odd n.
cplx half_power(std::int32_t n, cplx zm) noexcept {
  // Example n = -3: n >> 1 rounds down to -2, so the result is (-z-)^-2 times sqrt(-z-), which is
  // (-z-)^(-3/2).
  const cplx minus{-zm.real(), -zm.imag()};
  cplx p = powi(minus, n >> 1);
  if (n & 1) p = mul(p, numerics::complex_sqrt(minus));
  return p;
}

// The Kambe argument pair of a record: r' = polar sqrt(-2ab) (never with a
// zero imaginary part) and v = -i / s.
struct KambeArguments {
  cplx r;
  cplx v;
};
KambeArguments kambe_arguments(cplx a, cplx s) noexcept {
  // -2.0 * +0.0 would give -0.0, so a real a keeps a +0 imaginary part here; polar_sqrt reads the
  // sign of that zero as the side of the cut.
  const cplx c{-2.0 * a.real(), a.imag() == 0.0 ? 0.0 : -2.0 * a.imag()};
  // s c s = -2 a s^2 = -2ab, because s^2 = b.
  cplx r = polar_sqrt(mul(s, mul(c, s)));
  if (r.imag() == 0.0) r = {r.real(), 1e-100};
  const double n = s.real() * s.real() + s.imag() * s.imag();
  // -i / s is formed as -i conj(s) / |s|^2, which gives real part -Im s / |s|^2 and imaginary part
  // -Re s / |s|^2.
  return {r, {-s.imag() / n, -s.real() / n}};
}

// The Kambe endpoint v is defined up to its sign; the integral represents
// I_n only from the endpoint on the side where Re(r v e) >= 0, e = e^(-i theta/2)
// for a sheet angle theta, else conj(sqrt(a-)). True when v must be negated.
bool flip_endpoint(const KambeArguments& k, Sheet sheet, cplx a) noexcept {
  const cplx w = mul(k.r, k.v);
  const cplx e = sheet.kind == Sheet::Kind::Angle ? cplx{std::cos(-sheet.angle / 2.0), std::sin(-sheet.angle / 2.0)}
                                                  : std::conj(numerics::complex_sqrt(below(a)));
  // This is Re(w e) < 0, written out as the real part of the product.
  return w.real() * e.real() < w.imag() * e.imag();
}

// Largest |Re a| for the gamma ladder: e^(-a) and the scaled values stay
// well inside the double range.
constexpr double kLadderReal = 500.0;

// The principal ladder Gamma(s, a-) / (a-)^s from s = top / 2 downward.
special::integrals::gamma::ScaledGammaLadder principal_ladder(std::int32_t top, cplx am) noexcept {
  special::integrals::gamma::ScaledGammaLadder ladder;
  // Each next_lower() call yields the ladder value one order lower, that is, s drops by 1 and the
  // order n drops by 2.
  ladder.degree = top * 0.5;
  ladder.z = am;
  ladder.threshold = std::hypot(am.real(), am.imag());
  ladder.exp_minus_z = numerics::exp(-am);
  // No flip and zero turns: the ladder stays on the principal branch.
  ladder.flip = false;
  ladder.turns = 0;
  return ladder;
}

// A ladder value q of order n as G_n on the sheet: (a-)^(n/2) / (-a-)^(n/2)
// is (-1)^(n/2) for even n and +-i (-1)^(n>>1) for odd n.
cplx ladder_limit(std::int32_t n, cplx q, cplx a, bool adjust, double turns) noexcept {
  // sigma is (-1)^(n >> 1) in two's complement, so it also holds for negative n. Examples: n = -1
  // gives -1 and n = -2 gives -1.
  const double sigma = (n & 2) ? -1.0 : 1.0;
  cplx c{sigma, 0.0};
  // For odd n the factor is +i sigma above the real axis and -i sigma on or below it.
  const bool upper = below(a).imag() > 0.0;
  if (n & 1) c = upper ? cplx{0.0, sigma} : cplx{0.0, -sigma};
  if (turns != 0.0) return on_sheet(n, adjust, a, mul(q, c), turns);
  // on_sheet without turns: only odd orders above the axis change sign
  if (adjust && (n & 1) && upper) c = -c;
  return mul(q, c);
}

}  // namespace

cplx polar_sqrt(cplx z) noexcept {
  const double x = z.real(), y = z.imag();
  if (y == 0.0) {
    // A non-negative real keeps the signed zero of y. For a negative real, the sign of that zero
    // picks +i or -i. Example: -4 - 0i gives (0, -2).
    if (!std::signbit(x)) return {std::sqrt(x), y};
    return {0.0, std::copysign(std::sqrt(-x), y)};
  }
  if (x == 0.0) {
    // On the imaginary axis the root is h(1 +- i). Example: 2i gives 1 + i.
    const double h = std::sqrt(std::fabs(y) / 2.0);
    return {h, std::copysign(h, y)};
  }
  const double m = std::sqrt(std::hypot(x, y));
  const double theta = std::atan2(y, x);
  return {m * std::cos(theta / 2.0), m * std::sin(theta / 2.0)};
}

cplx on_sheet(std::int32_t n, bool adjust, cplx z, cplx value, double turns) noexcept {
  // Without adjust every order keeps its principal value.
  if (!adjust) return value;
  if (n % 2 == 0) {
    // Positive even orders are single-valued, and zero turns change nothing.
    if (n > 0 || turns == 0.0) return value;
    const std::int32_t k = -(n / 2);
    // log k! comes from the table for k <= 256 and from lgamma_r above that; exp(-log k!) then
    // gives 1/k!.
    const double log_k = k <= 256 ? special::log_factorial_table()[static_cast<std::size_t>(k)]
                                  : [&] {
                                      int sign = 0;
                                      return ::lgamma_r(static_cast<double>(k) + 1.0, &sign);
                                    }();
    const cplx t = mul(cplx{0.0, kTwoPi * turns}, powi(z, k));
    const double f = std::exp(-log_k);
    // Example n = -4: k = 2, and the value loses 2 pi i turns z^2 / 2.
    return {value.real() - t.real() * f, value.imag() - t.imag() * f};
  }
  const cplx zm = below(z);
  const double half = turns * 0.5;
  // half has a nonzero fraction only for an odd whole number of turns. Example: turns 3 gives 1.5
  // and subtracts; turns 2 gives 1.0 and does not; turns -1 gives -0.5 and subtracts.
  if (turns != 0.0 && half - std::trunc(half) != 0.0) {
    const double g = 2.0 * std::tgamma(n * 0.5);
    value -= guarded_quotient({g, 0.0}, half_power(n, zm));
  }
  // The negation applies after the turn correction and whatever the number of turns.
  if (zm.imag() > 0.0) value = -value;
  return value;
}

cplx gamma_limit(std::int32_t n, bool adjust, cplx a, double turns) noexcept {
  const cplx am = below(a);
  const cplx g = special::integrals::gamma::upper_gamma(n * 0.5, am);
  // G_n is Gamma(n/2, a-) / (-a-)^(n/2), then moved to the sheet.
  return on_sheet(n, adjust, a, guarded_quotient(g, half_power(n, am)), turns);
}

Bounded reduced_kambe(std::int32_t n, Sheet sheet, cplx a, cplx s) noexcept {
  // Negating s leaves b = s^2 unchanged, so Re s >= 0 can be imposed freely.
  if (s.real() < 0.0) s = -s;
  KambeArguments arguments = kambe_arguments(a, s);
  // The flip is applied before the integral is taken, so k and its bound e come from the chosen
  // endpoint.
  if (flip_endpoint(arguments, sheet, a)) arguments.v = -arguments.v;
  const auto [r, v] = arguments;
  auto [k, e] = special::integrals::kambe::kambe_with_bound(n - 1, r, v);
  if (sheet.kind == Sheet::Kind::Angle) {
    // The integral from the chosen endpoint represents I_n on the sheet where
    // arg a = 2 arg(r v), within pi of the requested angle unless a further
    // turn separates them.
    const cplx rv = mul(r, v);
    // x counts the whole turns between the requested angle and the sheet that the endpoint gives.
    // Example: a difference of 2.2 pi rounds to x = 1.
    const double x = std::round((sheet.angle - 2.0 * std::atan2(rv.imag(), rv.real())) / kTwoPi);
    if (x != 0.0) {
      const double phi = x * kTwoPi * -0.5;
      // kk = |n/2|. Example: n = 2 gives J / r, and n = -4 gives r^2 J.
      const std::int32_t kk = std::abs(n / 2);
      const auto bessel = special::bessel::bessel(special::bessel::BesselKind::J, false, 0, kk, r);
      // When the Bessel routine returns nothing, NaN is carried into the result instead of a
      // silent zero.
      const cplx j = bessel ? *bessel : cplx{NAN, NAN};
      cplx xx;
      if (n >= 2) {
        const cplx rk = powi(r, kk);
        // Both parts are divided by the larger part of r^kk, so that plain_quotient's |d|^2 stays
        // in range.
        double sigma = std::fmax(std::fabs(rk.real()), std::fabs(rk.imag()));
        if (std::isnan(std::fabs(rk.real()))) sigma = std::fabs(rk.imag());
        xx = plain_quotient(j / sigma, rk / sigma);
      } else if (n == 0) {
        xx = j;
      } else {
        xx = mul(powi(r, kk), j) * ((kk & 1) ? -1.0 : 1.0);
      }
      const cplx y = mul(cplx{0.0, phi}, xx);
      k += y;
      // The correction's modulus, scaled by |r| + 8, is added to the bound.
      e += std::abs(y) * (std::abs(r) + 8.0);
    }
  }
  const cplx p = powi(s, n);
  // I_n = s^n 2K; the bound is scaled the same way through |s^n|.
  return {mul(p, 2.0 * k), std::abs(p) * (2.0 * e)};
}

template <std::size_t N>
Reduced<N>::Reduced(const Jet& a, const Jet& b, Sheet sheet)
    : sheet_(sheet), a_(a), b_(b), sqrt_b_(polar_sqrt(b.value)) {
  // b_varies_ is set when any partial of b is nonzero. Only then does get evaluate I_(n-2).
  for (std::size_t k = 0; k < N; ++k) b_varies_ = b_varies_ || !(b.derivatives[k] == cplx{});
}

template <std::size_t N>
typename Reduced<N>::SheetPair Reduced<N>::sheet_pair() {
  // The pair is computed on the first call and reused for the life of the record.
  if (!sheet_turns_) {
    switch (sheet_.kind) {
      case Sheet::Kind::Plain:
        sheet_turns_ = SheetPair{false, 0.0};
        break;
      case Sheet::Kind::Lower:
        sheet_turns_ = SheetPair{true, 0.0};
        break;
      case Sheet::Kind::Angle: {
        const cplx am = below(a_.value);
        // Example: angle 3 pi and arg a- = pi/2 give 2.5 pi / 2 pi = 1.25, which rounds to 1 turn.
        sheet_turns_ = SheetPair{true, std::round((sheet_.angle - std::atan2(am.imag(), am.real())) / kTwoPi)};
        break;
      }
    }
  }
  return *sheet_turns_;
}

template <std::size_t N>
Bounded Reduced<N>::series(std::int32_t n) {
  const SheetPair pair = sheet_pair();
  // Term j is w G_(n-2j) with w = (b/2)^j / j!, and w is built up one factor r/j per step.
  const cplx r{b_.value.real() * 0.5, b_.value.imag() * 0.5};
  const double r_abs = std::hypot(r.real(), r.imag());
  cplx w{1.0, 0.0};
  cplx sum{};
  double magnitude = 0.0;
  for (int j = 0;; ++j) {
    if (j > 0) {
      w = mul(w, cplx{r.real() / j, r.imag() / j});
      // Once w underflows to zero, every later term is zero as well.
      if (w.real() == 0.0 && w.imag() == 0.0) break;
    }
    const std::int32_t m = n - 2 * j;
    // The first series call fixes the ladder's top order. Later calls reuse the stored values,
    // indexed by off / 2.
    if (ladder_values_.empty()) ladder_start_ = ladder_next_ = m;
    const std::int32_t off = ladder_start_ - m;
    cplx g;
    // Orders two or more above the ladder's top cannot come from a downward ladder, so each gets a
    // direct gamma limit.
    if (off <= -2) {
      g = gamma_limit(m, pair.adjust, a_.value, pair.turns);
    } else {
      if (!ladder_) ladder_ = principal_ladder(ladder_start_, below(a_.value));
      // The ladder is extended only as far down as order m needs, and every value it produces is
      // stored.
      while (ladder_next_ >= m) {
        ladder_values_.push_back(
            ladder_limit(ladder_next_, ladder_->next_lower(), a_.value, pair.adjust, pair.turns));
        ladder_next_ -= 2;
      }
      g = ladder_values_[static_cast<std::size_t>(off / 2)];
    }
    const cplx t = mul(w, g);
    sum += t;
    magnitude += one_norm(t);
    // The stopping tests start at j = 1, so at least two terms are summed.
    if (j == 0) continue;
    if (j >= kMaxSeriesTerm) break;
    // stop once the term is negligible and j >= |b|; NaN goes on
    if (one_norm(t) <= kSeriesTail * magnitude && 2.0 * r_abs <= j) break;
  }
  return {sum, magnitude};
}

template <std::size_t N>
void Reduced<N>::build_even_table() {
  KambeArguments k = kambe_arguments(a_.value, sqrt_b_);
  double sign = 2.0;
  // The Plain sheet never flips. A flip negates v and gives the table the sign -2 in place of 2.
  if (sheet_.kind != Sheet::Kind::Plain && flip_endpoint(k, sheet_, a_.value)) {
    k.v = -k.v;
    sign = -2.0;
  }
  even_.emplace(EvenTable{special::integrals::kambe::EvenKambe(k.r, k.v), k.r, k.v, sign});
}

template <std::size_t N>
Bounded Reduced<N>::value(std::int32_t n) {
  // Only the two latest orders are remembered, so alternating among three orders recomputes each
  // of them.
  for (const Entry& e : recent_)
    if (e.filled && e.order == n) return e.result;
  Bounded result;
  const cplx b = b_.value;
  if (b.real() == 0.0 && b.imag() == 0.0) {
    // Zero b uses the record's own plane_ cache; the scale is 0.
    result = {plane_limit(n, plane_), 0.0};
  } else {
    const double beta = std::hypot(b.real(), b.imag());
    if (n % 2 == 0) {
      // Even orders below -2 accept the series up to |b| = 1; the others switch to one Kambe
      // integral above |b| = 0.01.
      const bool by_series = n < -2 ? beta <= 1.0 : beta <= 0.01;
      result = by_series ? series(n) : reduced_kambe(n, sheet_, a_.value, sqrt_b_);
    } else if (beta <= 1.0) {
      // The series scale is dropped for odd orders.
      result = {series(n).value, 0.0};
    } else {
      const cplx s_n = powi(sqrt_b_, n);
      cplx k;
      if (use_singles_) {
        // Single values are indexed by i = (1 - n)/2. Example: n = -3 gives i = 2, the integral of
        // order -4.
        const std::int32_t i = (1 - n) >> 1;
        k = i >= 0 && static_cast<std::size_t>(i) < single_values_.size()
                ? single_values_[static_cast<std::size_t>(i)]
                : special::integrals::kambe::kambe_with_bound(n - 1, even_->r, even_->v).value;
      } else {
        if (!even_) build_even_table();
        k = even_->table.get(n - 1);
      }
      result = {mul(s_n, even_->sign * k), 0.0};
    }
  }
  recent_[1] = recent_[0];
  // The older entry shifts to slot 1 and the new result takes slot 0.
  recent_[0] = Entry{true, n, result};
  return result;
}

template <std::size_t N>
Got<N> Reduced<N>::get(std::int32_t n) {
  Got<N> out;
  if constexpr (N == 0) {
    const Bounded v = value(n);
    out.jet = Jet::constant(v.value);
    out.scale = v.scale;
    return out;
  } else {
    // dI/da = I_(n+2) and dI/db = I_(n-2)/2, so partial k is a'_k I_(n+2) + b'_k I_(n-2)/2.
    const Bounded c2 = value(n + 2);
    const Bounded c0 = value(n);
    Bounded cm{};
    if (b_varies_) cm = value(n - 2);
    out.jet.value = c0.value;
    out.scale = c0.scale;
    const cplx half{cm.value.real() / 2.0, cm.value.imag() / 2.0};
    // Scales stay zero unless an order used for the partials carries a nonzero scale.
    const bool scaled = !(c2.scale == 0.0 && (!b_varies_ || cm.scale == 0.0));
    for (std::size_t k = 0; k < N; ++k) {
      cplx d = mul(a_.derivatives[k], c2.value);
      if (b_varies_) d += mul(b_.derivatives[k], half);
      out.jet.derivatives[k] = d;
      if (scaled) {
        double s = c2.scale * one_norm(a_.derivatives[k]);
        if (b_varies_) s += cm.scale / 2.0 * one_norm(b_.derivatives[k]);
        out.scales[k] = s;
      }
    }
    return out;
  }
}

template <std::size_t N>
cplx Reduced<N>::plane_limit(std::int32_t n, PlaneCache& cache) {
  // Odd orders list from 3 down and even orders from 2 down. Example: n = -3 sits at index 3.
  const std::int32_t top = (n & 1) != 0 ? 3 : 2;
  // a list of this parity exists only for an argument the ladder serves
  if (cache.top == top && n <= top) {
    const auto i = static_cast<std::size_t>((top - n) / 2);
    if (i < cache.values.size()) return cache.values[i];
  }
  const SheetPair pair = sheet_pair();
  const cplx am = below(a_.value);
  // Orders above the top, the other parity, a zero, non-finite or very large
  // argument: one gamma limit, not stored.
  if (n > top || (cache.top != 0 && cache.top != top) || !numerics::is_finite(am) ||
      (am.real() == 0.0 && am.imag() == 0.0) || !(std::fabs(am.real()) <= kLadderReal)) {
    return gamma_limit(n, pair.adjust, a_.value, pair.turns);
  }
  cache.top = top;
  const auto i = static_cast<std::size_t>((top - n) / 2);
  // Capacity grows to at least 16 entries at a time.
  if (cache.values.capacity() <= i) cache.values.reserve(std::max<std::size_t>(i + 1, 16));
  while (cache.values.size() <= i) {
    if (!cache.ladder) cache.ladder = principal_ladder(top, am);
    const auto order = top - 2 * static_cast<std::int32_t>(cache.values.size());
    cache.values.push_back(ladder_limit(order, cache.ladder->next_lower(), a_.value, pair.adjust, pair.turns));
  }
  return cache.values[i];
}

template <std::size_t N>
typename Reduced<N>::Jet Reduced<N>::get_plane_cached(std::int32_t n, PlaneCache& cache) {
  if constexpr (N == 0) {
    return Jet::constant(plane_limit(n, cache));
  } else {
    const cplx g2 = plane_limit(n + 2, cache);
    Jet out{plane_limit(n, cache), {}};
    // Only a contributes to the partials here; partials of b are not used.
    for (std::size_t k = 0; k < N; ++k) out.derivatives[k] = mul(a_.derivatives[k], g2);
    return out;
  }
}

template <std::size_t N>
void Reduced<N>::weigh(std::int32_t n, cplx weight) {
  // Only odd n <= 1 with |b| > 1 and no switch made yet are recorded; these are the orders the
  // Kambe table serves.
  if (use_singles_ || n % 2 == 0 || n > 1) return;
  if (!(std::hypot(b_.value.real(), b_.value.imag()) > 1.0)) return;
  // Example: n = 1 maps to index 0 and n = -1 to index 1. Weights for the same order add up.
  const auto i = static_cast<std::size_t>((1 - n) / 2);
  if (weights_.size() < i + 1) weights_.resize(i + 1);
  weights_[i] += weight;
}

template <std::size_t N>
std::vector<cplx> Reduced<N>::table_weights() const {
  // I_(1-2i) = sign s^(1-2i) K_(-2i), s = sqrt(b)
  const std::size_t count = weights_.size();
  std::vector<cplx> coefficients(count);
  const cplx s2 = mul(sqrt_b_, sqrt_b_);
  // even_ must exist. Coefficient i is sign s^(1-2i) weight_i: the factor starts at sign s and is
  // divided by s^2 per index.
  cplx factor = even_->sign * sqrt_b_;
  for (std::size_t i = 0; i < count; ++i) {
    coefficients[i] = mul(factor, weights_[i]);
    factor = plain_quotient(factor, s2);
  }
  return coefficients;
}

template <std::size_t N>
double Reduced<N>::weighted_bound() const {
  if (use_singles_) return single_bound_;
  if (!even_ || weights_.empty()) return 0.0;
  return even_->table.sum_bounds(table_weights()).first;
}

template <std::size_t N>
bool Reduced<N>::prefers_single() {
  if (!even_ || use_singles_ || weights_.empty()) return false;
  const std::size_t count = weights_.size();
  const std::vector<cplx> coefficients = table_weights();
  const auto [bound, scale] = even_->table.sum_bounds(coefficients);
  // With a NaN bound, or a table scale that already reaches its bound, no switch is made.
  if (std::isnan(bound) || scale >= bound) return false;
  std::vector<cplx> singles(count);
  double total = -0.0;
  for (std::size_t i = 0; i < count; ++i) {
    // Single K_(-2i) is taken at the table's own r and v.
    const auto k = special::integrals::kambe::kambe_with_bound(-2 * static_cast<std::int32_t>(i), even_->r, even_->v);
    singles[i] = k.value;
    total += one_norm(coefficients[i]) * k.bound;
  }
  // The switch happens only when the weighted single bounds are strictly below the table's bound.
  if (std::isnan(total) || total >= bound) return false;
  use_singles_ = true;
  single_bound_ = total;
  single_values_ = std::move(singles);
  // Clearing recent_ makes odd orders taken from the table get recomputed from the singles.
  recent_ = {};
  return true;
}

// Only these N are instantiated; any other N would fail to link.
template class Reduced<0>;
template class Reduced<1>;
template class Reduced<6>;
template class Reduced<10>;
template class Reduced<16>;

}  // namespace quorix_core::lattice::reduced
