#include "core/sw/polar/translation.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>

#include "core/coeffs/scaled_radial.hpp"
#include "core/numerics/complex.hpp"
#include "core/numerics/jet.hpp"
#include "core/numerics/scaled.hpp"
#include "core/special/bessel/kernel.hpp"
#include "core/special/bessel/radial.hpp"
#include "core/special/legendre/angular.hpp"
#include "core/special/normalised_harmonics.hpp"
#include "core/sw/range_checks.hpp"

namespace quorix_core::sw::polar {
namespace {

using numerics::mul;
namespace normalised = special::harmonics::normalised;
using numerics::jet::Jet;

constexpr double kSeriesRadius = 0.5;

bool finite(const PolarArgument& a) noexcept {
  return numerics::is_finite(a[0]) && numerics::is_finite(a[1]) && numerics::is_finite(a[2]);
}

template <std::size_t K>
Jet<K> divided(Jet<K> j, double d) noexcept {
  j.value /= d;
  for (auto& x : j.derivatives) x /= d;
  return j;
}

template <std::size_t K>
Jet<K> scaled(const Jet<K>& j, double f) noexcept {
  Jet<K> r{f * j.value, {}};
  for (std::size_t i = 0; i < K; ++i) r.derivatives[i] = f * j.derivatives[i];
  return r;
}

// Radial values of the terms' degrees, with the derivative in k r when K > 0.
template <std::size_t K>
class Radials {
 public:
  // Hankel values cover the degrees lowest .. highest (+1 with derivatives).
  static Result<Radials> make(const PolarTranslation& t, cplx x, std::int32_t lowest, std::int32_t highest) {
    Radials r;
    r.x_ = x;
    if (t.singular) {
      if (x.real() * x.real() + x.imag() * x.imag() == 0.0)
        return Error::invalid_input("outgoing spherical waves are singular at zero");
      r.first_ = std::max(lowest, 0);
      const std::int32_t last = std::max(highest, 0) + (K > 0 ? 1 : 0);
      QX_TRY_ASSIGN(r.hankels_, special::bessel::spherical_hankels(static_cast<std::uint32_t>(r.first_),
                                                                  static_cast<std::uint32_t>(last), x));
    }
    return r;
  }

  // (z_p, z_p') at x; z_p' is only formed when K > 0.
  Result<std::pair<cplx, cplx>> at(const PolarTranslation& t, std::int32_t p) {
    if (t.singular) {
      const auto i = static_cast<std::size_t>(p - first_);
      if constexpr (K == 0) return std::pair{hankels_[i], cplx{}};
      return std::pair{hankels_[i], derivative(p, hankels_[i], hankels_[i + 1])};
    }
    if constexpr (K == 0) {
      QX_TRY_ASSIGN(const cplx j, bessel(p));
      return std::pair{j, cplx{}};
    } else {
      if (std::hypot(x_.real(), x_.imag()) < kSeriesRadius) {
        // no division by a small argument
        QX_TRY_ASSIGN(const auto r, special::bessel::spherical_radial(static_cast<std::uint32_t>(p), false, x_));
        return std::pair{r.value, r.first};
      }
      QX_TRY_ASSIGN(const cplx j, bessel(p));
      QX_TRY_ASSIGN(const cplx next, bessel(p + 1));
      return std::pair{j, derivative(p, j, next)};
    }
  }

 private:
  // z_p' = (p / x) z_p - z_(p+1), 1/x as conj(x) / |x|^2.
  cplx derivative(std::int32_t p, cplx z, cplx next) const noexcept {
    const double m = x_.real() * x_.real() + x_.imag() * x_.imag();
    const cplx inv{x_.real() / m, -x_.imag() / m};
    return static_cast<double>(p) * mul(z, inv) - next;
  }

  // j_p(x) on demand, once per degree.
  Result<cplx> bessel(std::int32_t p) {
    if (auto it = regular_.find(p); it != regular_.end()) return it->second;
    QX_TRY_ASSIGN(const cplx j, special::bessel::bessel(special::bessel::BesselKind::J, true, 0, p, x_));
    regular_.emplace(p, j);
    return j;
  }

  cplx x_;
  std::int32_t first_ = 0;
  std::vector<cplx> hankels_;
  std::map<std::int32_t, cplx> regular_;
};

// cos theta and s = sin theta (non-negative real part) as jets of the first K
// directions of theta.
template <std::size_t K>
std::pair<Jet<K>, Jet<K>> trig(const Jet<K>& angle) noexcept {
  Jet<3> theta{angle.value, {}};
  for (std::size_t i = 0; i < K; ++i) theta.derivatives[i] = angle.derivatives[i];
  const auto [c3, s3] = special::legendre::polar_trig(theta);
  Jet<K> c{c3.value, {}}, s{s3.value, {}};
  for (std::size_t i = 0; i < K; ++i) {
    c.derivatives[i] = c3.derivatives[i];
    s.derivatives[i] = s3.derivatives[i];
  }
  return {c, s};
}

using range::below_normal;
using range::surely_normal;
using range::underflowed;

// The unnormalised sum T, whether a term may have left the double range, and
// whether a factor did: the sine power or the phase of F, or a radial value
// (at k r != 0), which the normalised terms share.
template <std::size_t K>
struct Unnormalised {
  Jet<K> sum{};
  bool any = false;
  bool factor_outside = false;
};

// Per term, whether it left the double range (a coefficient that underflowed,
// left out of the sum, or is subnormal, a Legendre value below the normal
// range, or a product that underflowed), and what it added (zero when left out).
template <std::size_t K>
struct TermRecord {
  std::vector<char> out_of_range;
  std::vector<Jet<K>> products;
};

// T as a jet of K directions from jets of the arguments: sum of
// (c_t z_p)(F L_p). The arguments are finite and the translation has terms.
// With Record, `record` receives every term's loss and product and `any` is
// exact. Without, for translations whose coefficients are all in range (so
// normal: |c|^2 > 0 needs |c| above 1e-162), `any` is a superset of the
// losses: each other way of leaving the range needs L_p or one of the three
// products below the normal range, so a screen of their magnitudes is all the
// common case pays, and it allocates nothing for it.
template <std::size_t K, bool Record>
Result<Unnormalised<K>> evaluate(const PolarTranslation& t, const std::array<Jet<K>, 3>& a,
                                 [[maybe_unused]] TermRecord<K>* record = nullptr) {
  const auto [c, s] = trig(a[1]);
  const std::int32_t q = t.q;
  const std::int32_t aq = q < 0 ? -q : q;
  const Jet<K> power = s.powi(aq);
  const Jet<K> f = power * (a[2] * cplx{0.0, static_cast<double>(q)}).exp();
  // an exact zero (s on the axis) is no loss; the screens may also pass
  // values just above the range, whose scaled sums the plain one then keeps
  bool factor_outside = !(surely_normal(power.value) && surely_normal(f.value)) && !numerics::is_zero(s.value);

  // L_l = P_l^q / s^|q|, l = |q| .. highest degree, written in place (the
  // sum pays per degree only for the recurrence)
  std::vector<Jet<K>> legendre;
  if (t.highest_degree >= aq) {
    legendre.resize(static_cast<std::size_t>(t.highest_degree - aq + 1));
    Jet<K>* out = legendre.data();
    double start = 1.0;
    for (std::int32_t k = 1; k <= aq; ++k) start *= q > 0 ? -(2.0 * k - 1.0) : 1.0 / (2.0 * k);
    out[0] = Jet<K>::constant(start);
    if (t.highest_degree > aq) out[1] = divided(scaled(c, 2.0 * aq + 1.0) * out[0], static_cast<double>(aq - q + 1));
    for (std::int32_t l = aq + 2; l <= t.highest_degree; ++l) {
      const auto i = static_cast<std::size_t>(l - aq);
      out[i] = divided(scaled(c, 2.0 * l - 1.0) * out[i - 1] - scaled(out[i - 2], static_cast<double>(l + q - 1)),
                       static_cast<double>(l - q));
    }
  }

  QX_TRY_ASSIGN(auto radials, t.lowest_degree <= t.highest_degree
                                  ? Radials<K>::make(t, a[0].value, t.lowest_degree, t.highest_degree)
                                  : Radials<K>::make(t, a[0].value, 0, 0));
  if constexpr (Record) {
    record->out_of_range.assign(t.terms.size(), 0);
    record->products.assign(t.terms.size(), Jet<K>{});
  }
  Jet<K> sum{};
  bool any = false;
  for (const auto& term : t.terms) {
    [[maybe_unused]] const auto i = static_cast<std::size_t>(&term - t.terms.data());
    if constexpr (Record) {
      if (!coupling::in_range(term.coefficient)) {
        record->out_of_range[i] = 1;
        any = true;
        continue;
      }
    }
    QX_TRY_ASSIGN(const auto z, radials.at(t, term.p));
    factor_outside = factor_outside || !surely_normal(z.first);
    Jet<K> radial{mul(term.coefficient, z.first), {}};
    const cplx dz = mul(term.coefficient, z.second);
    for (std::size_t j = 0; j < K; ++j) radial.derivatives[j] = mul(dz, a[0].derivatives[j]);
    const Jet<K>& lp = legendre[static_cast<std::size_t>(term.p - aq)];
    const Jet<K> angular = f * lp;
    const Jet<K> product = radial * angular;
    sum += product;
    if constexpr (Record) {
      const bool lost = below_normal(term.coefficient) || below_normal(lp.value) ||
                        underflowed(term.coefficient, z.first, radial.value) ||
                        underflowed(f.value, lp.value, angular.value) ||
                        underflowed(radial.value, angular.value, product.value);
      any = any || lost;
      record->out_of_range[i] = lost;
      record->products[i] = product;
    } else {
      any = any || !(surely_normal(lp.value) && surely_normal(radial.value) && surely_normal(angular.value) &&
                     surely_normal(product.value));
    }
  }
  return Unnormalised<K>{sum, any, factor_outside};
}

// The degree range of all terms.
std::pair<std::int32_t, std::int32_t> degree_range(const PolarTranslation& t) noexcept {
  std::int32_t lowest = t.terms.front().p, highest = t.terms.front().p;
  for (const auto& term : t.terms) {
    lowest = std::min(lowest, term.p);
    highest = std::max(highest, term.p);
  }
  return {lowest, highest};
}

// M_l = N_l^q / s^|q| for l = |q| .. highest at c = cos theta.
template <std::size_t K>
std::vector<Jet<K>> normalised_legendre(const Jet<K>& c, std::int32_t q, std::int32_t highest) {
  const std::int32_t aq = q < 0 ? -q : q;
  std::vector<Jet<K>> m;
  if (highest >= aq) {
    m.reserve(static_cast<std::size_t>(highest - aq + 1));
    m.push_back(Jet<K>::constant(normalised::start(q)));
    for (std::int32_t l = aq + 1; l <= highest; ++l) {
      const auto step = normalised::degree_step(l, aq);
      Jet<K> next = scaled(c, step.alpha) * m.back();
      if (l > aq + 1) next = next - scaled(m[m.size() - 2], step.beta);
      m.push_back(next);
    }
  }
  return m;
}

// The terms r_t z_p (F M_p) with the reduced coefficients r_t and the
// normalised Legendre functions s^|q| M_p = N_p^q, one jet per term.
template <std::size_t K>
Result<std::vector<Jet<K>>> normalised_terms(const PolarTranslation& t, const std::array<Jet<K>, 3>& a) {
  const auto [c, s] = trig(a[1]);
  const std::int32_t q = t.q;
  const std::int32_t aq = q < 0 ? -q : q;
  const Jet<K> f = s.powi(aq) * (a[2] * cplx{0.0, static_cast<double>(q)}).exp();
  const auto [lowest, highest] = degree_range(t);
  const std::vector<Jet<K>> m = normalised_legendre(c, q, highest);
  QX_TRY_ASSIGN(auto radials, Radials<K>::make(t, a[0].value, lowest, highest));
  std::vector<Jet<K>> out;
  out.reserve(t.terms.size());
  for (const auto& term : t.terms) {
    QX_TRY_ASSIGN(const auto z, radials.at(t, term.p));
    Jet<K> radial{z.first, {}};
    for (std::size_t j = 0; j < K; ++j) radial.derivatives[j] = mul(z.second, a[0].derivatives[j]);
    const Jet<K> v = radial * (f * m[static_cast<std::size_t>(term.p - aq)]);
    Jet<K> r{mul(term.reduced, v.value), {}};
    for (std::size_t j = 0; j < K; ++j) r.derivatives[j] = mul(term.reduced, v.derivatives[j]);
    out.push_back(r);
  }
  return out;
}

// T from the normalised terms with every factor as mantissa and exponent
// (numerics/scaled.hpp): the sine power, the phase, and z_p from the scaled
// radial functions (coeffs/scaled_radial.hpp), for arguments where one of
// them leaves the double range while the terms need not (s^|q| below 1e-308
// near the axis beside h_p near 1e300 at a small k r; h_p below 1e-308 at a
// large Im(k r) beside the Legendre functions of a complex angle). Each term
// is rounded to a double once; the sum is not tested here.
template <std::size_t K>
Result<Jet<K>> scaled_sum(const PolarTranslation& t, const std::array<Jet<K>, 3>& a) {
  using Scaled = numerics::Scaled<Jet<K>>;
  const auto [c, s] = trig(a[1]);
  const std::int32_t q = t.q;
  const std::int32_t aq = q < 0 ? -q : q;
  const Jet<K> w = a[2] * cplx{0.0, static_cast<double>(q)};
  const numerics::Scaled<cplx> phase = numerics::scaled_exp(w.value);
  const Scaled f = numerics::scaled_power(numerics::normalized(s), static_cast<std::uint64_t>(aq)) *
                   numerics::normalized(w.chain(phase.mantissa, phase.mantissa), phase.exponent);
  const auto [lowest, highest] = degree_range(t);
  const std::vector<Jet<K>> m = normalised_legendre(c, q, highest);
  // z_p with z_p' d(k r), one per degree from the lowest
  std::vector<std::optional<Scaled>> radials(static_cast<std::size_t>(highest - lowest + 1));
  Jet<K> sum{};
  for (const auto& term : t.terms) {
    auto& z = radials[static_cast<std::size_t>(term.p - lowest)];
    if (!z) {
      QX_TRY_ASSIGN(const auto pair, coeffs::scaled::spherical(static_cast<std::uint32_t>(term.p), a[0].value));
      const auto& r = t.singular ? pair.outgoing : pair.regular;
      z = numerics::normalized(a[0].chain(r.triple.value, r.triple.first), r.exponent);
    }
    const Scaled angular = f * numerics::normalized(m[static_cast<std::size_t>(term.p - aq)]);
    sum += numerics::unscaled(numerics::normalized(Jet<K>::constant(term.reduced)) * (*z * angular));
  }
  return sum;
}

// range::negligible against the unnormalised sum in the value and every
// derivative.
template <std::size_t K>
bool negligible(const Jet<K>& term, const Jet<K>& sum) noexcept {
  if (!range::negligible(term.value, sum.value)) return false;
  for (std::size_t j = 0; j < K; ++j) {
    if (!range::negligible(term.derivatives[j], sum.derivatives[j])) return false;
  }
  return true;
}

// T from the unnormalised sum with its record: kept unless it is not
// finite, or a term that left the double range differs from its normalised
// value by more than the rounding error of the sum; then the sum
// of the normalised terms (in term order) is taken, and its failures (a
// radial function or the sum leaving the double range) are the result's: a
// finite unnormalised sum that lost such a term is no value of T.
template <std::size_t K>
Result<Jet<K>> recorded_translation(const PolarTranslation& t, const std::array<Jet<K>, 3>& a,
                                    bool& factor_outside) {
  // the sum with which term left the range and what each added
  TermRecord<K> record;
  QX_TRY_ASSIGN(const auto u, (evaluate<K, true>(t, a, &record)));
  factor_outside = u.factor_outside;
  const bool finite = u.sum.finite();
  QX_TRY_ASSIGN(const auto n, normalised_terms<K>(t, a));
  if (finite) {
    bool keep = true;
    for (std::size_t i = 0; i < n.size() && keep; ++i) {
      if (record.out_of_range[i]) keep = negligible(n[i] - record.products[i], u.sum);
    }
    if (keep) return u.sum;
  }
  Jet<K> sum{};
  for (const auto& term : n) sum += term;
  if (!sum.finite()) return Error::non_finite(kNonFiniteTranslation);
  return sum;
}

// Where a factor of the terms left the double range, or the evaluation r
// failed (a radial function past the range, a non-finite sum): the finite
// scaled sum, unless r is finite and differs from it by a negligible part
// (what the range took stays below the rounding of the sum); else r.
template <std::size_t K>
[[gnu::noinline]] Result<Jet<K>> or_scaled(const PolarTranslation& t, const std::array<Jet<K>, 3>& a,
                                           Result<Jet<K>> r) {
  auto scaled = scaled_sum(t, a);
  if (!scaled || !scaled->finite() || (r && r->finite() && negligible(*scaled - *r, *r))) return r;
  return scaled;
}

// T with its K derivatives: the plain sum where no term and no factor left
// the range (a coefficient out of range is a lost term at every argument),
// else recorded_translation, and where a factor left the range, or_scaled.
template <std::size_t K>
Result<Jet<K>> translation(const PolarTranslation& t, const std::array<Jet<K>, 3>& a) {
  if (t.coefficients_in_range) {
    auto plain = evaluate<K, false>(t, a);
    if (!plain) return or_scaled<K>(t, a, std::move(plain).error());
    if (plain->sum.finite() && !plain->any && !plain->factor_outside) return plain->sum;
  }
  bool factor_outside = false;
  Result<Jet<K>> r = recorded_translation(t, a, factor_outside);
  if (r && !factor_outside) return r;
  return or_scaled<K>(t, a, std::move(r));
}

}  // namespace

Result<PolarTranslation> PolarTranslation::prepare(const Mode& destination, const Mode& source, bool helicity,
                                                   bool singular) {
  if (!is_valid(destination) || !is_valid(source)) return Error::invalid_input("invalid spherical mode");
  PolarTranslation t;
  t.terms = coupling::terms(destination, source, helicity);
  for (const auto& term : t.terms) {
    if (!coupling::in_range(term.coefficient)) {
      t.coefficients_in_range = false;
      continue;
    }
    t.lowest_degree = std::min(t.lowest_degree, term.p);
    t.highest_degree = std::max(t.highest_degree, term.p);
  }
  t.q = source.m - destination.m;
  t.singular = singular;
  return t;
}

Result<cplx> PolarTranslation::value(const PolarArgument& arguments) const {
  if (!finite(arguments)) return Error::invalid_input("translation arguments must be finite");
  if (terms.empty()) return cplx{};
  QX_TRY_ASSIGN(const auto t, translation<0>(*this, {Jet<0>{arguments[0], {}}, Jet<0>{arguments[1], {}},
                                                  Jet<0>{arguments[2], {}}}));
  return t.value;
}

Result<PolarArgument> PolarTranslation::pullback(const PolarArgument& arguments, cplx cotangent) const {
  if (!numerics::is_finite(cotangent)) return Error::invalid_input("translation cotangent must be finite");
  if (numerics::is_zero(cotangent)) {
    QX_TRY(value(arguments));
    return PolarArgument{};
  }
  if (!finite(arguments)) return Error::invalid_input("translation arguments must be finite");
  if (terms.empty()) return PolarArgument{};
  QX_TRY_ASSIGN(const auto t,
                translation<3>(*this, {Jet<3>::variable(arguments[0], 0), Jet<3>::variable(arguments[1], 1),
                                       Jet<3>::variable(arguments[2], 2)}));
  return PolarArgument{mul(std::conj(t.derivatives[0]), cotangent), mul(std::conj(t.derivatives[1]), cotangent),
                       mul(std::conj(t.derivatives[2]), cotangent)};
}

Result<cplx> PolarTranslation::pushforward(const PolarArgument& arguments, const PolarArgument& tangents) const {
  if (!finite(arguments)) return Error::invalid_input("translation arguments must be finite");
  if (terms.empty()) return cplx{};
  QX_TRY_ASSIGN(const auto t,
                translation<1>(*this, {Jet<1>{arguments[0], {tangents[0]}}, Jet<1>{arguments[1], {tangents[1]}},
                                       Jet<1>{arguments[2], {tangents[2]}}}));
  return t.derivatives[0];
}

}  // namespace quorix_core::sw::polar
