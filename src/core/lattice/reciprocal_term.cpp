#include "core/lattice/reciprocal_term.hpp"

#include <cmath>
#include <limits>

#include "core/lattice/exponential_kernel.hpp"
#include "core/lattice/half_integer_orders.hpp"
#include "core/lattice/shell_limits.hpp"
#include "core/lattice/wave.hpp"
#include "core/special/factorial.hpp"
#include "core/special/harmonics.hpp"

namespace quorix_core::lattice::reciprocal {

namespace {

using numerics::mul;
using numerics::powi;

constexpr double kPi = 3.141592653589793;
constexpr double kSqrt2 = 1.4142135623730951;
constexpr double kSqrtPi = 1.7724538509055159;
constexpr double kHalfPi = 1.5707963267948966;
constexpr double kHugeLog = 8.988465674311579e307;
constexpr cplx kMinusI{0.0, -1.0};

double lf(std::int32_t n) noexcept { return special::log_factorial(n); }

// sqrt((a)! (b)!) as exp((L_a + L_b) / 2), halving first when a sum could overflow.
double sqrt_factorials(std::int32_t a, std::int32_t b) noexcept {
  const double la = lf(a), lb = lf(b);
  const double m = std::fabs(la) <= kHugeLog && std::fabs(lb) <= kHugeLog ? (la + lb) * 0.5 : la * 0.5 + lb * 0.5;
  return std::exp(m);
}

using inputs::scaled;
using reduced::plain_quotient;
using shells::kSmallSplit;

// A constant over a jet, scaled by the jet's value (the quotient rule with a
// constant numerator).
template <std::size_t N>
Jet<N> over(cplx c, const Jet<N>& den) noexcept {
  return Jet<N>::constant(c) / den;
}

cplx squared(cplx z) noexcept { return mul(z, z); }

// Rounding mass per unit size of a piece of a 1D series whose factorial
// factors reach n!: 8 for its products, and 4 ln n! for its factorial factor,
// exp of a sum of log-factorials whose exponent carries an absolute error of
// up to about 2 ln n! units (doubled for the powers and the integral's own
// recurrence, which the observed errors at large splits need).
double piece_weight(std::int32_t n) noexcept { return 8.0 + 4.0 * lf(n); }

// mass += weight x the 1-norm sizes of the pieces carried through the exact
// prefactor f.
template <std::size_t N>
void carry_mass(accuracy::Rounding<N>* mass, const accuracy::Rounding<N>& pieces, const Jet<N>& f,
                double weight) noexcept {
  if (mass != nullptr) *mass += accuracy::Rounding<N>::times(pieces, scaled(f, weight));
}

// ---- spherical waves, 3D lattice ---------------------------------------------

template <std::size_t N>
Jet<N> spherical_3d(std::int32_t l, std::int32_t m, const Jet<N>& k, const TermGeometry<N>& point, cplx eta,
                    const Jet<N>& volume) {
  const double norm = std::sqrt((2.0 * l + 1.0) / 12.566370614359172) *
                     special::factorial_ratio_sqrt(l, special::harmonics::normalization_order(l, m));
  const cplx p = powi(kMinusI, l);
  cplx c = mul(cplx{0.0, 2.0}, p);
  c = kPi * c;
  const Jet<N> k2 = k * k;
  const Jet<N> k3 = k * k2;
  const Jet<N> den = k3 * volume;
  const auto quotient = [&](const inputs::Vec3<N>& q, const Jet<N>& kl) {
    Jet<N> s;
    if constexpr (N == 0) {
      const special::harmonics::Point at = {q[0].value.real(), q[1].value.real(), q[2].value.real()};
      s = Jet<0>::constant(special::harmonics::solid_in_range<special::harmonics::Carry::Values>(l, m, at).value);
    } else {
      s = wave::solid_jet(l, m, q);
    }
    const Jet<N> a = scaled(s, norm);
    Jet<N> t = a * over(c, den);
    return t / kl.powi(l);
  };
  Jet<N> t = quotient(point.q, k);
  if (!t.finite()) {
    // R_l^m(q) / k^l = R_l^m(2^-e q) / (2^-e k)^l: past the range in R_l^m(q) only
    const int e = wave::unit_exponent(point.q);
    t = quotient(wave::times_power_of_two(point.q, -e), scaled(k, std::ldexp(1.0, -e)));
  }
  return (exponential_kernel(point.m) * t) / squared(eta);
}

// ---- spherical waves, 2D lattice ---------------------------------------------

template <std::size_t N>
Jet<N> spherical_2d(std::int32_t l, std::int32_t m, const Jet<N>& k, const TermGeometry<N>& point,
                    const inputs::Vec3<N>& r, cplx eta, const SheetReference& sheet, const Jet<N>& volume,
                    reduced::PlaneCache* cached, TermConstants<N>* constants, accuracy::Rounding<N>* mass) {
  const std::int32_t am = m < 0 ? -m : m;
  const Jet<N> u = wave::azimuthal(point.q[0], point.q[1], m) / k;
  const Jet<N> a = k * r[2];
  const cplx kv = k.value;
  reduced::Sheet sh = reduced::Sheet::plain();
  if (!(kv.real() * eta.real() > kv.imag() * eta.imag())) {
    sh = reduced::Sheet::plain();
  } else {
    const cplx qx = point.q[0].value, qy = point.q[1].value;
    sh = sheet_of(sheet.k_squared - squared(qx) - squared(qy), sheet);
  }
  const Jet<N> e = a * eta;
  const Jet<N> w = e * e;
  reduced::Reduced<N> record(point.m, w, sh);
  const bool flat = a.value.real() == 0.0 && a.value.imag() == 0.0;
  const std::int32_t j = flat ? (N == 0 ? (l - am) / 2 : (l - am + 1) / 2) : l - am;
  const cplx c0 = plain_quotient({1.0, 0.0}, kSqrt2 * eta);
  const PlaneCoefficient<N> coefficient{l, m, a, point.w, u, {},
                                        constants != nullptr ? &constants->plane_coefficients : nullptr};
  accuracy::Rounding<N> pieces{};
  const Jet<N> h = half_integer_orders<N>(record, j, c0, eta, coefficient, sheet.small_split, cached,
                                          mass != nullptr ? &pieces : nullptr);

  const auto factor = [&] {
    cplx p = powi(kMinusI, m);
    const double root = std::sqrt(2.0 * l + 1.0);
    p = {p.real() * root, p.imag() * root};
    p = p * sqrt_factorials(l + m, l - m);
    double minus_two = 1.0;
    for (std::int32_t i = 0; i < l; ++i) minus_two *= -2.0;
    const Jet<N> den = scaled(k * (k * volume), minus_two);
    return over(p, den);
  };
  if (constants == nullptr) {
    const Jet<N> f = factor();
    carry_mass(mass, pieces, f, piece_weight(l));
    return h * f;
  }
  if (!constants->plane_factor) constants->plane_factor = factor();
  carry_mass(mass, pieces, *constants->plane_factor, piece_weight(l));
  return h * *constants->plane_factor;
}

// ---- spherical waves, 1D lattice ---------------------------------------------

template <std::size_t N>
Jet<N> spherical_1d(std::int32_t l, std::int32_t m, const Jet<N>& k, const TermGeometry<N>& point,
                    const inputs::Vec3<N>& r, cplx eta, const SheetReference& sheet, const Jet<N>& volume,
                    accuracy::Rounding<N>& rounding, accuracy::Rounding<N>* mass) {
  const std::int32_t am = m < 0 ? -m : m;
  const reduced::Sheet sh = sheet_of(sheet.k_squared - squared(point.q[2].value), sheet);
  const Jet<N> rho2 = r[0] * r[0] + r[1] * r[1];
  const Jet<N> kk = (k * k) * rho2;
  const cplx eta2 = squared(eta);
  const Jet<N> v = kk * eta2;
  reduced::Reduced<N> record(point.m, v, sh);
  const Jet<N> c = point.q[2] / k;
  const Jet<N> q = -(k * wave::azimuthal(r[0], r[1], m));
  const cplx h{eta2.real() / 2.0, eta2.imag() / 2.0};

  Jet<N> sum{};
  accuracy::Rounding<N> bound{}, pieces{};
  cplx hj = powi(h, am);
  for (std::int32_t j = am; j <= l; ++j) {
    if (j > am) hj = mul(hj, h);
    Jet<N> s{};
    for (std::int32_t t = j; t <= std::min(l, 2 * j - am); ++t) {
      if ((t - m) % 2 != 0) continue;
      const std::int32_t p = (2 * j - t - am) / 2;
      Jet<N> term = p == 0 ? Jet<N>::constant(1.0) : kk.powi(p);
      if (t != l) term = term * c.powi(l - t);
      s += scaled(term, std::exp(-lf(p) - lf(p + am) - lf(l - t) - lf(t - j)));
    }
    const Jet<N> aj = am == 0 ? s : q.powi(am) * s;
    if (aj.is_zero()) continue;
    const reduced::Got<N> got = record.get(-2 * j);
    const Jet<N> piece = (got.jet * hj) * aj;
    sum += piece;
    if (mass != nullptr) pieces += accuracy::Rounding<N>::relative(piece, 1.0);
    accuracy::Rounding<N> scale;
    scale[0] = got.scale;
    for (std::size_t i = 0; i < N; ++i) scale[i + 1] = got.scales[i];
    const auto weighted = accuracy::Rounding<N>::times(scale, aj * hj);
    for (std::size_t i = 0; i <= N; ++i) bound[i] += weighted[i];
  }
  const cplx pre = mul(kMinusI, powi(kMinusI, l - m)) * std::sqrt((2.0 * l + 1.0) / kPi) * sqrt_factorials(l + m, l - m);
  const Jet<N> f = over(pre, scaled(k * volume, 2.0));
  const auto added = accuracy::Rounding<N>::times(bound, f);
  for (std::size_t i = 0; i <= N; ++i) rounding[i] += added[i];
  carry_mass(mass, pieces, f, piece_weight(l));
  return f * sum;
}

// ---- cylindrical waves ---------------------------------------------------------

// |z| without hypot, for a bound formed at every recurrence step: from the
// squares where they stay in the normal range, else the 1-norm (at most
// sqrt2 larger).
double size(cplx z) noexcept {
  const double n = z.real() * z.real() + z.imag() * z.imag();
  if (n >= std::numeric_limits<double>::min() && n <= std::numeric_limits<double>::max()) return std::sqrt(n);
  return one_norm(z);
}

template <std::size_t N>
Jet<N> cylindrical_2d(std::int32_t m, const Jet<N>& k, const TermGeometry<N>& point, cplx eta, const Jet<N>& volume) {
  const std::int32_t am = m < 0 ? -m : m;
  const cplx a = powi(kMinusI, m);
  Jet<N> f = over(mul(cplx{0.0, 2.0}, a), k * (k * volume));
  if (am != 0) f = f * (wave::azimuthal(point.q[0], point.q[1], m) / k).powi(am);
  return (f * exponential_kernel(point.m)) / squared(eta);
}

// The value instance at r_y = 0: sum over i of |m|!/(i! (|m| - 2i)!) u^(|m|-2i)
// h^i g_i / (sqrt2 eta'), g_i = G_(1-2i)(z) on the vector's sheet, by the
// first-order recurrence of the incomplete gamma function from one gamma
// limit (downward from order 1/2 for |z| <= 4, upward from 1/2 - J beyond).
// A downward step multiplies the error of g by |z| / (i + 1/2), an upward
// one by (i - 1/2) / |z|, so either run amplifies the error of its start on
// one side of i = |z|: at a large split, |z| between 4 and J, the upward run
// by up to (J - 1/2)! / |z|^J, and the pieces then cancel far below it.
// `centred` starts from i0 = min(floor |z|, J) instead and runs downward to J
// and upward to 0, contracting on both sides. `pieces` gains |piece|_1 of
// every piece; `drift`, when given, the error that the recurrence carries
// into the pieces (a modulus, units of 2^-52).
class LineClosedForm {
 public:
  LineClosedForm(std::int32_t m, cplx u, cplx z, cplx h, cplx root_eta, double* drift)
      : am_(m < 0 ? -m : m), u_(u), z_(z), h_(h), root_eta_(root_eta), drift_(drift),
        modulus_(std::hypot(z.real(), z.imag())),
        e_(am_ >= 2 ? mul(kMinusI, numerics::exp(-z)) : cplx{}), e_size_(size(e_)) {}

  cplx sum(reduced::Sheet sh, bool centred, double& pieces) {
    const std::int32_t big_j = am_ / 2;
    double winding = 0.0;
    if (sh.kind == reduced::Sheet::Kind::Angle) {
      const cplx zm = reduced::below(z_);
      winding = std::round((sh.angle - std::atan2(zm.imag(), z_.real())) / kTwoPi);
    }
    const bool downward = !(modulus_ > 4.0);
    std::int32_t i0 = downward ? 0 : big_j;
    if (centred && !downward) i0 = modulus_ < big_j ? static_cast<std::int32_t>(modulus_) : big_j;
    const cplx g0 = reduced::gamma_limit(1 - 2 * i0, true, z_, winding);
    // the error of g (modulus, units of 2^-52): the gamma limit's, then each step's
    const double error0 = 16.0 * size(g0);
    cplx total{};
    cplx g = g0;
    double error = error0;
    // from i0 down in order to J, or (the plain run at |z| > 4) up to 0
    const bool down = downward || centred;
    const std::int32_t last = down ? big_j : 0;
    for (std::int32_t i = i0;; i += down ? 1 : -1) {
      total += piece(i, g, error, pieces);
      if (i == last) break;
      step(i, down, g, error);
    }
    if (!centred || downward) return total;
    // then from i0 up in order to 0
    g = g0;
    error = error0;
    for (std::int32_t i = i0; i > 0; --i) {
      step(i, false, g, error);
      total += piece(i - 1, g, error, pieces);
    }
    return total;
  }

 private:
  cplx piece(std::int32_t i, cplx g, double error, double& pieces) const {
    const double coefficient = std::exp(lf(am_) - lf(i) - lf(am_ - 2 * i));
    const cplx term = mul(powi(u_, am_ - 2 * i), powi(h_, i));
    const cplx weight = plain_quotient(coefficient * term, root_eta_);
    const cplx p = mul(weight, g);
    pieces += one_norm(p);
    if (drift_ != nullptr) *drift_ += size(weight) * error;
    return p;
  }

  // g_i to g_(i+1) (down in order) or g_(i-1) (up), with its error.
  void step(std::int32_t i, bool down, cplx& g, double& error) const {
    const cplx sign_e = (i % 2 == 0) ? e_ : -e_;
    const double g_size = size(g);
    if (down) {
      const cplx num = sign_e - mul(z_, g);
      const double den = -0.5 - i;
      g = {num.real() / den, num.imag() / den};
      error = (modulus_ * (error + 4.0 * g_size) + 4.0 * e_size_) / -den;
    } else {
      g = -plain_quotient((0.5 - i) * g + sign_e, z_);
      error = (std::fabs(0.5 - i) * (error + 4.0 * g_size) + 4.0 * e_size_) / modulus_;
    }
    error += 4.0 * size(g);
  }

  std::int32_t am_;
  cplx u_, z_, h_, root_eta_;
  double* drift_;
  double modulus_;
  cplx e_;
  double e_size_;
};

template <std::size_t N>
Jet<N> cylindrical_1d(std::int32_t m, const Jet<N>& k, const TermGeometry<N>& point, const inputs::Vec3<N>& r,
                      cplx eta, const SheetReference& sheet, const Jet<N>& volume,
                      accuracy::Rounding<N>* mass) {
  const reduced::Sheet sh = sheet_of(sheet.k_squared - squared(point.q[0].value), sheet);
  const Jet<N> u = point.q[0] / k;
  const Jet<N> w = (k * r[1]) * cplx{m < 0 ? -1.0 : 1.0, 0.0};
  const cplx kv = k.value;
  // eta' = -eta when Re(k eta) < 0; eta itself at Re(k eta) = 0
  const cplx eta_prime = kv.imag() * eta.imag() > kv.real() * eta.real() ? -eta : eta;
  const cplx root_eta = kSqrt2 * eta_prime;
  const cplx eta2 = squared(eta);
  const cplx pre = 2.0 * powi(kMinusI, m);
  if constexpr (N == 0) {
    const cplx ry = r[1].value;
    if (ry.real() == 0.0 && ry.imag() == 0.0) {
      const cplx h{eta2.real() / 2.0, eta2.imag() / 2.0};
      double pieces = 0.0, drift = 0.0;
      LineClosedForm form(m, u.value, point.m.value, h, root_eta, mass != nullptr ? &drift : nullptr);
      const cplx rr = form.sum(sh, sheet.centred_recurrence, pieces);
      const cplx den = mul(kSqrtPi * k.value, volume.value);
      const cplx f = plain_quotient(pre, den);
      // the drift is a modulus: sqrt2 bounds its 1-norm
      if (mass != nullptr)
        (*mass)[0] += (piece_weight(m < 0 ? -m : m) * pieces + kSqrt2 * drift) * one_norm(f);
      return Jet<0>::constant(mul(f, rr));
    }
  }
  const Jet<N> ew = w * eta;
  reduced::Reduced<N> record(point.m, ew * ew, sh);
  const std::int32_t am = m < 0 ? -m : m;
  const LineCoefficient<N> coefficient{m, w, u};
  accuracy::Rounding<N> pieces{};
  const Jet<N> rr = half_integer_orders<N>(record, am, plain_quotient({1.0, 0.0}, root_eta), eta, coefficient,
                                           sheet.small_split, nullptr, mass != nullptr ? &pieces : nullptr,
                                           mass != nullptr);
  const Jet<N> f = over(pre, scaled(k * volume, kSqrtPi));
  carry_mass(mass, pieces, f, piece_weight(am));
  // the odd orders from Kambe integrals (|k r_y eta| > 1) lose more in their
  // recurrence than their size shows
  if (mass != nullptr) (*mass)[0] += record.weighted_bound() * one_norm(f.value);
  return f * rr;
}

}  // namespace

SheetReference SheetReference::make(std::complex<double> k, std::complex<double> eta) noexcept {
  SheetReference s;
  const cplx ke = mul(k, eta);
  const cplx ke2 = mul(ke, ke);
  s.theta = std::atan2(ke2.imag(), ke2.real());
  const double t = std::fabs(s.theta) + 0.5;
  if (t < kHalfPi) {
    s.bounded = true;
    const double tn = std::tan(t);
    s.tan_squared = tn * tn;
  }
  s.k_squared = mul(k, k);
  const cplx eta2 = mul(eta, eta);
  s.small_split = 0.5 * eta2.real() / (eta2.real() * eta2.real() + eta2.imag() * eta2.imag()) > kSmallSplit;
  return s;
}

reduced::Sheet sheet_of(std::complex<double> d, const SheetReference& sheet) noexcept {
  if (sheet.bounded && !(d.real() > 0.0 && sheet.tan_squared * (d.real() * d.real()) >= d.imag() * d.imag())) {
    return reduced::Sheet::lower();
  }
  double a;
  if (d.imag() == 0.0) {
    a = d.real() > 0.0 ? 0.0 : kPi;
  } else {
    a = std::fmod(std::atan2(d.imag(), d.real()), kTwoPi);
    if (a < 0.0) a += kTwoPi;
  }
  return reduced::Sheet::at(a - kPi - sheet.theta);
}

template <std::size_t N>
Result<Jet<N>> reciprocal_term(const Mode& mode, std::uint64_t d, const Jet<N>& k, const TermGeometry<N>& point,
                               const inputs::Vec3<N>& r, cplx eta, const SheetReference& sheet, const Jet<N>& volume,
                               accuracy::Rounding<N>& rounding, reduced::PlaneCache* cached,
                               TermConstants<N>* constants, accuracy::Rounding<N>* mass) {
  if (mode.kind == WaveKind::Cylindrical) {
    if (d == 2) return cylindrical_2d(mode.first, k, point, eta, volume);
    if (d == 1) return cylindrical_1d(mode.first, k, point, r, eta, sheet, volume, mass);
    return Error::invalid_input(kInvalidDimension);
  }
  const std::int32_t l = mode.first, m = mode.second;
  if (d == 1) return spherical_1d(l, m, k, point, r, eta, sheet, volume, rounding, mass);
  if (d == 2) return spherical_2d(l, m, k, point, r, eta, sheet, volume, cached, constants, mass);
  if (d == 3) return spherical_3d(l, m, k, point, eta, volume);
  return Error::invalid_input(kInvalidDimension);
}

#define QX_RECIPROCAL_TERM(N)                                                                                       \
  template Result<Jet<N>> reciprocal_term<N>(const Mode&, std::uint64_t, const Jet<N>&, const TermGeometry<N>&,     \
                                             const inputs::Vec3<N>&, cplx, const SheetReference&, const Jet<N>&,   \
                                             accuracy::Rounding<N>&, reduced::PlaneCache*, TermConstants<N>*,     \
                                             accuracy::Rounding<N>*);
QX_RECIPROCAL_TERM(0)
QX_RECIPROCAL_TERM(1)
QX_RECIPROCAL_TERM(6)
QX_RECIPROCAL_TERM(10)
QX_RECIPROCAL_TERM(16)
#undef QX_RECIPROCAL_TERM

}  // namespace quorix_core::lattice::reciprocal
