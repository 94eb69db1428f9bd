// The Ewald driver: reduces the shift and the Bloch vector into their cells,
// returns parity zeros at once, sums the real-space part over lattice points
// and the reciprocal-space part over reciprocal vectors shell by shell, adds
// the self correction at lattice points and controls the accuracy: at a small
// split the two parts cancel, so both are continued to the scale of the sum and
// their rounding is compared with it; a one-dimensional spherical sum may take
// the series over diffraction orders instead; a line sum at the automatic split
// is judged against the size of its terms where a symmetry cancels them; a
// real-space part accepted at its shell limit is checked against the sum at the
// automatic split.
#include "core/lattice/ewald.hpp"

#include <array>
#include <cmath>
#include <optional>

#include "core/lattice/accuracy.hpp"
#include "core/lattice/direct.hpp"
#include "core/lattice/real_term.hpp"
#include "core/lattice/reciprocal_summand.hpp"
#include "core/lattice/self_term.hpp"
#include "core/lattice/shell_limits.hpp"
#include "core/lattice/shells.hpp"
#include "core/lattice/spectral.hpp"
#include "core/lattice/unit.hpp"

namespace quorix_core::lattice {

namespace {

using accuracy::kUnitRoundoff;
using numerics::cplx;
using numerics::jet::Jet;
using shells::Shells;

constexpr double kTwoPi = 6.283185307179586;
constexpr double kTwoTo52 = 4503599627370496.0;
constexpr const char* kKambeLoss = "Ewald sum lost its accuracy to cancelling Kambe integrals; reduce the split parameter";
constexpr const char* kNeither = ", neither at this split nor at the automatic one";

double at_least_one(double x) noexcept { return std::isnan(x) ? 1.0 : std::fmax(x, 1.0); }
double modulus(cplx z) noexcept { return std::hypot(z.real(), z.imag()); }
bool zero(cplx z) noexcept { return z.real() == 0.0 && z.imag() == 0.0; }

bool is_shell_limit(const Error& e) {
  return e.tag() == ErrorTag::NotConverged && e.message() == shells::kNotConverged;
}

// Every component finite with a finite modulus. The accuracy tests weigh
// rounding against max(|S|, 1): once |S| overflows they pass anything, and
// such a value is the debris of terms that overflowed on their way.
template <std::size_t N>
bool measurable(const Jet<N>& v) noexcept {
  return v.finite() && std::isfinite(v.norm());
}

// A measurable spectral value whose rounding estimate stays within the loss
// bound.
template <class Series>
bool within_loss(const std::optional<Series>& series) noexcept {
  return series && measurable(series->value) &&
         1e-3 * at_least_one(modulus(series->value.value)) >= kUnitRoundoff * series->bound[0];
}

// The spectral slot: filled at most once per evaluation.
template <std::size_t N>
struct SpectralSlot {
  bool done = false;
  std::optional<spectral::Series<N>> series;
};

template <std::size_t N>
class Driver {
 public:
  Driver(const Mode& mode, const cell::BlochLattice& lattice, inputs::Inputs<N>& in, Part part, std::uint64_t shell,
         cplx eta, bool automatic, ewald::SphericalCache<N>* cache, const Vector3& shift)
      : mode_(mode), lattice_(lattice), in_(in), part_(part), shell_(shell), eta_(eta), automatic_(automatic),
        cache_(cache), shift_(shift) {}

  Result<Jet<N>> run();

 private:
  void reduce();
  bool parity_zero() const;
  bool line_parity_zero() const;
  std::optional<spectral::Series<N>>& spectrum();
  Result<Jet<N>> controls(Jet<N> v, std::optional<Error> kept, const Jet<N>& T);

  const Mode& mode_;
  const cell::BlochLattice& lattice_;
  inputs::Inputs<N>& in_;
  Part part_;
  std::uint64_t shell_;
  cplx eta_;
  bool automatic_;  // eta_ is the automatic split
  ewald::SphericalCache<N>* cache_;
  Vector3 shift_;

  std::uint64_t d_ = 0;
  Jet<N> phase_{};
  inputs::Rows<N> a_{};
  inputs::Rows<N> b_{};
  inputs::Vec3<N> kpar_{};
  bool shifted_ = false;
  bool small_ = false;
  shells::Limits real_limits_{};
  std::int32_t reciprocal_min_ = 0;
  std::int32_t reciprocal_limit_ = 0;
  std::optional<special::integrals::kambe::SmallSplitKambe> table_;
  accuracy::LossChecks<N> checks_{};
  real::RealPass<N> real_pass_{};
  real::RealSummand<N> real_summand_{};
  ewald::ReciprocalPass<N> reciprocal_{};
  std::optional<Shells<N>> real_sum_;
  std::optional<Shells<N>> reciprocal_sum_;
  SpectralSlot<N> slot_;
  std::array<double, N> scales_{};  // c_j of every partial
  bool spherical_1d_ = false;
  bool parity_ = false;
  std::array<bool, N> k_only_{};
  accuracy::Rounding<N> term_sizes_{};  // a line's term sizes through the phase (automatic split)

  // A plane's spherical sum at an explicit split that is not small: the
  // pieces of its reciprocal terms grow like (k eta)^n as on a line.
  bool plane_pieces() const noexcept { return d_ == 2 && !mode_.cylindrical() && !automatic_ && !small_; }
  void build_checks();
  double loss_scale(const Jet<N>& v, std::size_t c, double s) const noexcept;
  bool line_cancels(const Jet<N>& v, const Jet<N>& T, const std::array<bool, N + 1>& replaced) const;
  void parity_treatment(Jet<N>& v) const noexcept;
  Status small_split_loss(const Shells<N>& part, const Jet<N>& v);
  std::optional<Error> sum_reciprocal();
  void measure_terms(const Jet<N>& T);
  bool recentred(Jet<N>& v, const Jet<N>& T, const std::array<bool, N + 1>& replaced);
  Status kambe_loss(const Jet<N>& v) const;
  Result<Jet<N>> at_split(Part part, cplx eta) const;
};

// Partial j moves only k when no shift, Bloch or lattice jet carries it.
template <std::size_t N>
void Driver<N>::build_checks() {
  const double k = modulus(in_.k.value);
  for (std::size_t j = 0; j < N; ++j) {
    bool only = true;
    for (std::size_t c = 0; c < 3; ++c) {
      only = only && zero(in_.r[c].derivatives[j]) && zero(in_.bloch[c].derivatives[j]);
      for (std::size_t e = 0; e < 3; ++e) only = only && zero(in_.lattice[c][e].derivatives[j]);
    }
    k_only_[j] = only;
    const bool inverse = N == 1 || j == 0 || (j >= 4 && j < 4 + d_);
    if (part_ == Part::SplitDerivative || (parity_ && only)) {
      checks_.scales[j].reset();
    } else {
      checks_.scales[j] = inverse ? 1.0 / k : k;
    }
    scales_[j] = inverse ? 1.0 / k : k;
  }
  checks_.value = !parity_;
}

// On a line the pieces of the reciprocal terms grow like (k eta)^n with the
// split and cancel within each term and across the vectors, so a large split
// loses digits that neither the convergence test (relative to the sum) nor
// the shell limit (which a line keeps at 200 shells or more) notices. Their
// rounding mass, with the self term's, carried through the Bloch phase, must
// stay within the loss bound of every checked component that the Ewald sum
// gave.
template <std::size_t N>
bool Driver<N>::line_cancels(const Jet<N>& v, const Jet<N>& T, const std::array<bool, N + 1>& replaced) const {
  accuracy::Rounding<N> mass = reciprocal_.mass;
  mass += accuracy::Rounding<N>::relative(T, 8.0);
  const accuracy::Rounding<N> U = accuracy::Rounding<N>::times(mass, phase_);
  for (std::size_t c = 0; c <= N; ++c) {
    if (replaced[c] || (c == 0 ? !checks_.value : !checks_.scales[c - 1])) continue;
    const double scale = loss_scale(v, c, c == 0 ? 0.0 : *checks_.scales[c - 1]);
    const double loss = kUnitRoundoff * U[c];
    if (std::isnan(loss) || loss > accuracy::kLossThreshold * scale) return true;
  }
  return false;
}

// What the loss of component c of a line sum is judged against: max(|S|, 1)
// for the value, |dS_j| + max(|S|, 1) s_j for partial j. Near kpar = 0 and the
// zone edge the terms at R and at its mirror image nearly cancel (exactly, at a
// parity zero): S is far smaller than its terms while its rounding is not, and
// it carries the error that it has at a neighbouring kpar, where it is as large
// as its terms. So at the automatic split, whose real-space and reciprocal
// parts do not cancel each other, |S| stands for the larger of |S| and the
// 1-norm size of the terms it is summed from (real-space, reciprocal and self
// term, through the Bloch phase), and |dS_j| for the larger of |dS_j| and the
// size of the terms of partial j. A partial that nearly vanishes with S (along
// k) is thus held to the size of its terms like S; one that does not (along
// kpar, or the shift along the line) is about as large as its terms and keeps
// nearly the test it had. Any other split keeps max(|S|, 1): there the two
// parts may cancel each other, and their sizes say nothing of the sum's.
template <std::size_t N>
double Driver<N>::loss_scale(const Jet<N>& v, std::size_t c, double s) const noexcept {
  double M = at_least_one(modulus(v.value));
  if (automatic_) M = std::fmax(M, term_sizes_[0]);
  if (c == 0) return M;
  double D = modulus(v.derivatives[c - 1]);
  if (automatic_) D = std::fmax(D, term_sizes_[c]);
  return std::fma(M, s, D);
}

// The reciprocal-space part over its shells, up to the limit of the pass;
// the error that stops it, if any.
template <std::size_t N>
std::optional<Error> Driver<N>::sum_reciprocal() {
  std::optional<Error> error;
  Shells<N> acc = Shells<N>::fresh(reciprocal_min_, small_);
  auto converged = acc.extend(d_, reciprocal_limit_, reciprocal_, false, 0.0);
  if (!converged) {
    error = std::move(converged).error();
  } else if (!*converged) {
    error = shells::not_converged();
  }
  reciprocal_sum_ = std::move(acc);
  return error;
}

// The 1-norm sizes of a line's terms through the phase.
template <std::size_t N>
void Driver<N>::measure_terms(const Jet<N>& T) {
  accuracy::Rounding<N> sizes = reciprocal_sum_->sizes;
  if (real_sum_) sizes += real_sum_->sizes;
  sizes += accuracy::Rounding<N>::relative(T, 1.0);
  term_sizes_ = accuracy::Rounding<N>::times(sizes, phase_);
}

// The values of a cylindrical line at r_y = 0 take the closed form of the
// reciprocal terms, whose incomplete-gamma recurrence runs from an end and
// loses the terms at a large split. A sum that fails for it is taken again
// with the recurrence started where it contracts both ways, and kept if that
// passes; a sum that passes at first keeps its value.
template <std::size_t N>
bool Driver<N>::recentred(Jet<N>& v, const Jet<N>& T, const std::array<bool, N + 1>& replaced) {
  if constexpr (N != 0) {
    return false;
  } else {
    if (!mode_.cylindrical() || d_ != 1 || !zero(in_.r[1].value) || reciprocal_.branch.centred_recurrence)
      return false;
    reciprocal_.branch.centred_recurrence = true;
    reciprocal_.mass = {};
    reciprocal_.rounding = {};
    if (sum_reciprocal()) return false;
    const Jet<N> real_total = real_sum_ ? real_sum_->total : Jet<N>{};
    const Jet<N> w = phase_ * (T + (reciprocal_sum_->total + real_total));
    if (automatic_) measure_terms(T);
    if (line_cancels(w, T, replaced)) return false;
    v = w;
    return true;
  }
}

// A parity zero: the value and the partials along k alone vanish exactly.
template <std::size_t N>
void Driver<N>::parity_treatment(Jet<N>& v) const noexcept {
  if (!parity_) return;
  v.value = {};
  for (std::size_t j = 0; j < N; ++j)
    if (k_only_[j]) v.derivatives[j] = {};
}

// The loss of a lone real-space part at a small split.
template <std::size_t N>
Status Driver<N>::small_split_loss(const Shells<N>& part, const Jet<N>& v) {
  if constexpr (N == 0) {
    const double loss =
        kUnitRoundoff * (one_norm(part.total.value) + part.bound[0]) / at_least_one(modulus(v.value));
    if (std::isnan(loss) || loss > accuracy::kLossThreshold) return accuracy::too_small(false, loss);
    return {};
  } else {
    const std::array<const Shells<N>*, 1> parts{&part};
    QX_TRY(accuracy::cancellation<N>(std::span<const Shells<N>* const>(parts.data(), 1), Jet<N>{}, v,
                                     phase_.derivatives, checks_, 0.0));
    return {};
  }
}

// The loss of the Kambe factors of the real-space terms (cylindrical, at an
// explicit split that is not small). Their odd orders have no closed form: a
// small split far from the real axis leaves the series and the recurrences
// cancelling by up to exp(|v| - Re v), v = 1/(2 eta^2), while the terms and
// the sum stay finite, so the convergence tests cannot see it.
// Their bound is pessimistic (a sum of worst cases), so a sum that it flags
// is still taken where it agrees with the sum at the automatic split within
// the accepted loss.
template <std::size_t N>
Status Driver<N>::kambe_loss(const Jet<N>& v) const {
  const accuracy::Rounding<N> U = accuracy::Rounding<N>::times(real_pass_.kambe_mass, phase_);
  std::optional<Error> failed;
  for (std::size_t c = 0; c <= N && !failed; ++c) {
    if (c == 0 ? !checks_.value : !checks_.scales[c - 1]) continue;
    const double loss = kUnitRoundoff * U[c] / loss_scale(v, c, c == 0 ? 0.0 : *checks_.scales[c - 1]);
    if (std::isnan(loss) || loss > accuracy::kLossThreshold) failed = accuracy::too_small(c > 0, loss);
  }
  if (!failed) return {};
  if (part_ != Part::Whole && part_ != Part::Real) return std::move(*failed);
  // A real-space part is held to the whole sum at the automatic split less
  // the reciprocal part at this split.
  auto automatic = at_split(Part::Whole, cplx{});
  if (!automatic) return std::move(*failed);
  if (part_ == Part::Real) {
    const auto reciprocal = at_split(Part::Reciprocal, eta_);
    if (!reciprocal) return std::move(*failed);
    *automatic = *automatic - *reciprocal;
  }
  const double M = at_least_one(modulus(automatic->value));
  if (!(modulus(v.value - automatic->value) <= accuracy::kLossThreshold * M)) return std::move(*failed);
  for (std::size_t j = 0; j < N; ++j) {
    if (!checks_.scales[j]) continue;
    const double D = std::fma(M, *checks_.scales[j], modulus(automatic->derivatives[j]));
    if (!(modulus(v.derivatives[j] - automatic->derivatives[j]) <= accuracy::kLossThreshold * D))
      return std::move(*failed);
  }
  return {};
}

// Another part of the same request, at split eta (0: the automatic split).
template <std::size_t N>
Result<Jet<N>> Driver<N>::at_split(Part part, cplx eta) const {
  if constexpr (N == 1) {
    return evaluate(mode_, lattice_, shift_, part, shell_, in_.k.value, eta);
  } else {
    return evaluate_shared<N>(mode_, lattice_, shift_, part, shell_, in_.k.value, eta, nullptr);
  }
}

template <std::size_t N>
void Driver<N>::reduce() {
  d_ = lattice_.dim;
  Vector3 t{};
  for (std::uint64_t i = 0; i < d_; ++i) {
    double s = 0.0;
    for (std::uint64_t j = 0; j < d_; ++j) s += lattice_.reciprocal[i][j] * in_.r[in_.axes[j]].value.real();
    t[i] = s / kTwoPi;
  }
  const auto& lr = lattice_.lattice_reduction;
  const Vector3 n = cell::Reduction::given(lr, cell::Reduction::round(lr, t, d_), d_);
  const inputs::Vec3<N> R0 = in_.lattice_point(n, in_.lattice);
  for (std::uint64_t j = 0; j < d_; ++j) in_.r[in_.axes[j]] -= R0[j];
  phase_ = (in_.bloch_dot(R0) * cplx{0.0, -1.0}).exp();

  a_ = in_.lattice;
  b_ = in_.reciprocal;
  if (lr) {
    for (std::uint64_t i = 0; i < d_; ++i) a_[i] = in_.lattice_point(lr->matrix[i], in_.lattice);
  }
  const auto& rr = lattice_.reciprocal_reduction;
  if (rr) {
    for (std::uint64_t i = 0; i < d_; ++i) b_[i] = in_.lattice_point(rr->matrix[i], in_.reciprocal);
  }
  Vector3 c{};
  for (std::uint64_t i = 0; i < d_; ++i) {
    double s = 0.0;
    for (std::uint64_t j = 0; j < d_; ++j) s += lattice_.lattice[i][j] * lattice_.bloch[j];
    c[i] = s / kTwoPi;
  }
  const Vector3 m = cell::Reduction::round(rr, c, d_);
  kpar_ = in_.bloch;
  if (m[0] != 0.0 || m[1] != 0.0 || m[2] != 0.0) {
    const inputs::Vec3<N> G0 = in_.lattice_point(m, b_);
    for (std::uint64_t j = 0; j < d_; ++j) kpar_[j] = in_.bloch[j] - G0[j];
    shifted_ = true;
  }
}

// An odd sum whose reduced shift is half a lattice vector (and whose reduced
// Bloch vector is zero) pairs every point with its mirror image: it vanishes.
template <std::size_t N>
bool Driver<N>::parity_zero() const {
  if ((mode_.first & 1) == 0) return false;
  for (std::size_t j = 0; j < 3; ++j)
    if (!zero(kpar_[j].value)) return false;
  for (std::size_t axis = 0; axis < 3; ++axis) {
    bool lattice_axis = false;
    for (std::uint64_t j = 0; j < d_; ++j) lattice_axis = lattice_axis || in_.axes[j] == axis;
    if (!lattice_axis && !zero(in_.r[axis].value)) return false;
  }
  std::uint64_t total = 1;
  for (std::uint64_t j = 0; j < d_; ++j) total *= 3;
  static constexpr double kDigit[3] = {0.0, 1.0, -1.0};
  for (std::uint64_t index = 0; index < total; ++index) {
    Vector3 c{};
    std::uint64_t rest = index;
    for (std::uint64_t j = 0; j < d_; ++j) {
      c[j] = kDigit[rest % 3];
      rest /= 3;
    }
    const inputs::Vec3<N> p = in_.lattice_point(c, a_);
    bool equal = true;
    for (std::uint64_t j = 0; j < d_ && equal; ++j)
      equal = p[j].value.real() == 2.0 * in_.r[in_.axes[j]].value.real();
    if (equal) return true;
  }
  return false;
}

// On a line the mirror that maps the plane of the reduced shift to itself
// (z -> 2 z' - z) sends every point to another point when 2 z' is 0 or +-a,
// and turns the Bloch factor of R into its conjugate times e^(-i kpar 2 z'):
// at kpar' = 0 or +-b/2 the sum equals (-1)^(p + s c) times itself, s = 1 at
// the zone edge (else 0), c = 1 at a half-pitch shift (else 0), p = l + m for a
// spherical wave (the mirror keeps x and y: Y_lm picks up (-1)^(l+m)) and p =
// m for a cylindrical one, whose mirror is a point reflection only on the
// line (y = 0). An odd p + s c makes the sum vanish.
template <std::size_t N>
bool Driver<N>::line_parity_zero() const {
  if (d_ != 1) return false;
  const cplx q = kpar_[0].value;
  const double b = b_[0][0].value.real();
  if (q.imag() != 0.0) return false;
  int s = 0;
  if (q.real() != 0.0) {
    if (2.0 * q.real() != b && 2.0 * q.real() != -b) return false;
    s = 1;
  }
  const cplx t = 2.0 * in_.r[in_.axes[0]].value;
  const double a = a_[0][0].value.real();
  if (t.imag() != 0.0) return false;
  int c = 0;
  if (t.real() != 0.0) {
    if (t.real() != a && t.real() != -a) return false;
    c = 1;
  }
  std::int64_t p = mode_.first;
  if (mode_.cylindrical()) {
    for (std::size_t axis = 0; axis < 3; ++axis)
      if (axis != in_.axes[0] && !zero(in_.r[axis].value)) return false;
  } else {
    p += mode_.second;
  }
  return ((p + s * c) & 1) != 0;
}

template <std::size_t N>
std::optional<spectral::Series<N>>& Driver<N>::spectrum() {
  if (slot_.done) return slot_.series;
  slot_.done = true;
  if constexpr (N == 0 || N == 1 || N == 6) {
    if (!spherical_1d_) return slot_.series;
    spectral::SeriesInputs<N> s;
    s.l = mode_.first;
    s.m = mode_.second;
    s.k = in_.k;
    s.x = in_.r[0];
    s.y = in_.r[1];
    s.z = in_.r[2];
    s.volume = in_.volume;
    s.kpar = kpar_[0];
    s.b = b_[0][0];
    s.subtract_real = part_ == Part::Reciprocal;
    s.phase = phase_;
    const auto real_part = [&]() -> Result<Jet<N>> {
      real::RealSummand<N> summand = real_summand_;
      summand.visit = 0;
      QX_TRY_ASSIGN(const Shells<N> r, Shells<N>::sum(d_, real_limits_, summand, false, small_));
      return r.total;
    };
    slot_.series = spectral::diffraction_series<N>(s, real_part);
  }
  return slot_.series;
}

template <std::size_t N>
Result<Jet<N>> Driver<N>::run() {
  reduce();
  parity_ = parity_zero() || line_parity_zero();
  if (parity_ && (N == 0 || part_ == Part::SplitDerivative)) return Jet<N>{};
  build_checks();

  const cplx k = in_.k.value;
  small_ = half_inverse_square(eta_) > shells::kSmallSplit;
  const cplx z = k * eta_;
  const cplx z2 = z * z;
  double shift_length = 0.0, kpar_length = 0.0;
  Vector3 kpar_values{};
  for (std::size_t j = 0; j < 3; ++j) {
    shift_length += std::norm(in_.r[j].value);
    kpar_length += std::norm(kpar_[j].value);
    kpar_values[j] = kpar_[j].value.real();
  }
  shift_length = std::sqrt(shift_length);
  kpar_length = std::sqrt(kpar_length);
  real_limits_.limit = shells::real_shells(lattice_, k, eta_);
  real_limits_.min_count = shells::peak_shells(mode_, d_, N > 0, lattice_.reciprocal, lattice_.lattice_reduction,
                                               z2.real(), shift_length);
  reciprocal_min_ = shells::peak_shells(mode_, d_, N > 0, lattice_.lattice, lattice_.reciprocal_reduction,
                                        (1.0 / z2).real(), kpar_length);

  if (small_ && part_ != Part::SplitDerivative) table_.emplace(eta_);
  const bool accept_at_limit = small_ && part_ == Part::Whole;
  real_pass_.part = part_;
  real_pass_.shell = shell_;
  real_pass_.lattice = &lattice_;
  real_pass_.k = k;
  real_pass_.shift = shift_;
  real_pass_.mode = mode_;
  real_pass_.table = table_ ? &*table_ : nullptr;
  real_pass_.checks = &checks_;
  real_pass_.guarded = accept_at_limit;
  real_pass_.weigh_kambe = mode_.cylindrical() && !automatic_ && !small_ && part_ != Part::SplitDerivative;
  real_summand_.in = &in_;
  real_summand_.rows = a_;
  real_summand_.pass = &real_pass_;
  real_summand_.eta = eta_;
  real_summand_.cache = small_ || part_ == Part::SplitDerivative ? nullptr : cache_;
  real_summand_.mode = mode_;

  if (part_ == Part::Real || part_ == Part::SplitDerivative) {
    QX_TRY_ASSIGN(const Shells<N> S, Shells<N>::sum(d_, real_limits_, real_summand_, false, small_));
    Jet<N> v = phase_ * S.total;
    if (small_) QX_TRY(small_split_loss(S, v));
    if (real_pass_.weigh_kambe) QX_TRY(kambe_loss(v));
    parity_treatment(v);
    if (!measurable(v)) return Error::non_finite(shells::kNonFiniteSummand);
    return v;
  }

  spherical_1d_ = !mode_.cylindrical() && d_ == 1;
  if (spherical_1d_) {
    const double rho = std::hypot(std::abs(in_.r[0].value), std::abs(in_.r[1].value));
    if ((rho * std::abs(k)) * std::abs(eta_) >= 2.5) {
      const auto& series = spectrum();
      if (series && measurable(series->value) &&
          1e-12 * at_least_one(modulus(series->value.value)) >= kUnitRoundoff * series->bound[0]) {
        Jet<N> v = series->value;
        parity_treatment(v);
        return v;
      }
    }
  }

  std::optional<Error> real_error;
  if (part_ == Part::Whole) {
    auto S = Shells<N>::sum(d_, real_limits_, real_summand_, accept_at_limit, small_);
    if (S) {
      real_sum_ = std::move(*S);
    } else {
      real_error = std::move(S).error();
    }
  }

  const shells::ReciprocalLimits limits = shells::reciprocal_shells(lattice_, kpar_values, k, eta_);
  const std::int32_t reciprocal_limit = spherical_1d_ ? limits.first : limits.second;
  reciprocal_.in = &in_;
  reciprocal_.rows = b_;
  reciprocal_.bloch = kpar_;
  reciprocal_.branch = reciprocal::SheetReference::make(k, eta_);
  reciprocal_.eta = eta_;
  reciprocal_.cache = d_ == 2 && !small_ && zero(in_.r[2].value) ? cache_ : nullptr;
  reciprocal_.mode = mode_;
  reciprocal_.bloch_shifted = shifted_;
  reciprocal_.collect_pieces = d_ == 1 || plane_pieces();
  reciprocal_limit_ = reciprocal_limit;
  std::optional<Error> reciprocal_error = sum_reciprocal();

  Jet<N> T{};
  if (zero(in_.r[0].value) && zero(in_.r[1].value) && zero(in_.r[2].value)) {
    T = ewald::self_term(mode_, in_.k, eta_, in_.r);
  }

  std::optional<Error> kept;
  if (real_error) {
    kept = std::move(real_error);
  } else if (reciprocal_error) {
    kept = std::move(reciprocal_error);
  }
  Jet<N> v{};
  if (!kept) {
    const Jet<N> real_total = real_sum_ ? real_sum_->total : Jet<N>{};
    v = phase_ * (T + (reciprocal_sum_->total + real_total));
    if (real_sum_ && real_pass_.weigh_kambe) QX_TRY(kambe_loss(v));
  }
  return controls(v, std::move(kept), T);
}

template <std::size_t N>
Result<Jet<N>> Driver<N>::controls(Jet<N> v, std::optional<Error> kept, const Jet<N>& T) {
  const shells::ReciprocalLimits limits =
      shells::reciprocal_shells(lattice_, {kpar_[0].value.real(), kpar_[1].value.real(), kpar_[2].value.real()},
                                in_.k.value, eta_);
  double U_c = 0.0, tail_total = 0.0;
  accuracy::Rounding<N> E{};
  if (small_ && !kept) {
    const double scale = at_least_one(v.norm());
    double tail = 0.0;
    auto step = reciprocal_sum_->extend(d_, limits.first, reciprocal_, true, scale);
    if (!step) {
      kept = std::move(step).error();
    } else {
      if (!*step) tail += reciprocal_sum_->last_size + reciprocal_sum_->previous_size;
      if (part_ == Part::Whole) {
        const bool was_at_limit = real_sum_->at_limit;
        auto real_step = real_sum_->extend(d_, real_limits_.limit, real_summand_, true, scale);
        if (!real_step) {
          kept = std::move(real_step).error();
        } else if (!*real_step) {
          tail += was_at_limit ? real_sum_->last_modulus + real_sum_->previous_modulus
                               : real_sum_->last_size + real_sum_->previous_size;
        }
      }
    }
    if (!kept) {
      const Jet<N> real_total = real_sum_ ? real_sum_->total : Jet<N>{};
      v = phase_ * (T + (reciprocal_sum_->total + real_total));
      std::array<const Shells<N>*, 2> parts{};
      std::size_t count = 0;
      if (real_sum_) parts[count++] = &*real_sum_;
      parts[count++] = &*reciprocal_sum_;
      auto masses = accuracy::cancellation<N>(std::span<const Shells<N>* const>(parts.data(), count), T, v,
                                              phase_.derivatives, checks_, tail);
      if (!masses) {
        kept = std::move(masses).error();
      } else {
        E = *masses;
        U_c = E[0];
        tail_total = tail;
      }
    }
  }

  if (d_ == 1 && automatic_ && !kept) measure_terms(T);

  bool from_spectrum = false;
  std::array<bool, N + 1> replaced{};
  if (kept) {
    if (!spherical_1d_) return std::move(*kept);
    const ErrorTag tag = kept->tag();
    if (tag != ErrorTag::SpecialFunction && tag != ErrorTag::NonFinite && tag != ErrorTag::NotConverged)
      return std::move(*kept);
    const auto& series = spectrum();
    if (!within_loss(series)) return std::move(*kept);
    kept.reset();
    v = series->value;
    U_c = 0.0;
    from_spectrum = true;
    if (!(1e-3 * at_least_one(modulus(v.value)) >= kUnitRoundoff * series->bound[0]))
      return Error::not_converged(kKambeLoss);
  } else if (spherical_1d_) {
    // Rounding estimates of every component: the cancelling parts, the tail
    // and the reciprocal terms carried through the phase.
    const accuracy::Rounding<N> A = accuracy::Rounding<N>::times(reciprocal_.rounding, phase_);
    accuracy::Rounding<N> U;
    U[0] = kTwoTo52 * tail_total + (A[0] + E[0]);
    for (std::size_t j = 1; j <= N; ++j) U[j] = E[j] + A[j];
    const double M = at_least_one(modulus(v.value));
    std::array<bool, N + 1> flagged{};
    bool any = false;
    for (std::size_t c = 0; c <= N; ++c) {
      const double limit = c == 0 ? M : std::fma(M, scales_[c - 1], modulus(v.derivatives[c - 1]));
      flagged[c] = std::isnan(U[c]) || kUnitRoundoff * U[c] > 1e-12 * limit;
      any = any || flagged[c];
    }
    if (any) {
      const auto& series = spectrum();
      if (series) {
        for (std::size_t c = 0; c <= N; ++c) {
          const double B = series->bound[c];
          if (flagged[c] && std::isfinite(B) && (std::isnan(U[c]) || B < U[c])) {
            component(v, c) = component(series->value, c);
            U[c] = B;
            replaced[c] = true;
          }
        }
      }
    }
    // A parity zero's value is known; its estimate is not tested.
    if (!parity_ && !(1e-3 * loss_scale(v, 0, 0.0) >= kUnitRoundoff * U[0])) return Error::not_converged(kKambeLoss);
  }
  if ((d_ == 1 || plane_pieces()) && !small_ && !from_spectrum && line_cancels(v, T, replaced) &&
      !recentred(v, T, replaced)) {
    // As for a failed sum, a spherical line may take the series over the
    // diffraction orders instead.
    if (!spherical_1d_ || !within_loss(spectrum())) return Error::not_converged(kKambeLoss);
    v = slot_.series->value;
  }
  parity_treatment(v);
  // Finite terms can still add up to an overflowing sum: the pieces of the
  // reciprocal terms grow like (k eta)^n with the split, the self term like
  // eta^(2l + 1). No relative test above sees it, for max(|S|, 1) overflows
  // with S. It is a failed sum: a spherical line may take the series over
  // the diffraction orders instead.
  if (!measurable(v)) {
    if (!spherical_1d_ || from_spectrum || !within_loss(spectrum()))
      return Error::non_finite(shells::kNonFiniteSummand);
    v = slot_.series->value;
    parity_treatment(v);
  }

  if (real_sum_ && real_sum_->at_limit) {
    auto automatic = at_split(part_, cplx{});
    if (!automatic) {
      Error e = std::move(automatic).error();
      if (is_shell_limit(e)) return Error::not_converged(std::string(shells::kNotConverged) + kNeither);
      return e;
    }
    const double m_a = at_least_one(modulus(automatic->value));
    const double t = std::fma((from_spectrum ? 0.0 : U_c) / m_a, kUnitRoundoff, 8e-13);
    const auto settled = [&](cplx x, cplx y) { return modulus(x - y) <= t * (modulus(y) + m_a); };
    if (!settled(v.value, automatic->value)) return shells::not_converged();
    for (std::size_t j = 0; j < N; ++j)
      if (!settled(v.derivatives[j], automatic->derivatives[j])) return shells::not_converged();
  }
  return v;
}

}  // namespace

double half_inverse_square(cplx eta) noexcept {
  const cplx e2 = {eta.real() * eta.real() - eta.imag() * eta.imag(), 2.0 * eta.real() * eta.imag()};
  const double n2 = e2.real() * e2.real() + e2.imag() * e2.imag();
  return 0.5 * e2.real() / n2;
}

Error larger_split(Error error, cplx split) {
  if (!is_shell_limit(error)) return error;
  if (half_inverse_square(split) > shells::kSmallSplit)
    return Error::not_converged(std::string(shells::kNotConverged) + kLargerSplit);
  return error;
}

namespace {

// The checks shared by every entry, in their order.
Status check_request(const Mode& mode, const cell::BlochLattice& lattice, const Vector3& shift, Part part,
                     std::uint64_t shell, cplx k, cplx eta) {
  const std::uint64_t d = lattice.dim;
  if (mode.cylindrical()) {
    if (mode.first < -128 || mode.first > 128 || d > 2) return Error::invalid_input(kInvalidMode);
  } else {
    const std::uint32_t l = static_cast<std::uint32_t>(mode.first);
    const std::int64_t m = mode.second;
    if (l > 128 || (m < 0 ? -m : m) > static_cast<std::int64_t>(l)) return Error::invalid_input(kInvalidMode);
  }
  if (part == Part::Shell && shell > 2147483647u) return Error::invalid_input(kShellIndex);
  if (!numerics::is_finite(k) || zero(k) || !numerics::is_finite(eta) || !std::isfinite(shift[0]) ||
      !std::isfinite(shift[1]) || !std::isfinite(shift[2]))
    return Error::invalid_input(kNonFiniteRequest);
  if (mode.cylindrical() && shift[2] != 0.0) return Error::invalid_input(kCylindricalShift);
  if (part != Part::Shell) {
    if (k.imag() < 0.0) return Error::invalid_input(kGainMedium);
    if (!mode.cylindrical() && k.real() < 0.0) return Error::invalid_input(kNegativeReal);
  }
  if (static_cast<std::uint64_t>(part) > 4) internal_error("unknown lattice-sum part");
  return {};
}

template <std::size_t N>
Result<Jet<N>> run_entry(const Mode& mode, const cell::BlochLattice& lattice, const Vector3& shift, Part part,
                         std::uint64_t shell, cplx k, cplx eta, ewald::SphericalCache<N>* cache) {
  const auto direction = part == Part::SplitDerivative ? inputs::Direction::Split : inputs::Direction::Wavenumber;
  inputs::Inputs<N> in = inputs::Inputs<N>::make(lattice, shift, k, mode.kind, direction);
  if (part == Part::Shell) {
    return direct::direct_shell<N>(mode, in, static_cast<std::int64_t>(shell), lattice.lattice[0][0]);
  }
  const cplx split = cell::resolve_split(lattice.dim, k, lattice.volume, eta);
  const cplx automatic = cell::resolve_split(lattice.dim, k, lattice.volume, cplx{});
  const cplx s2 = {split.real() * split.real() - split.imag() * split.imag(), 2.0 * split.real() * split.imag()};
  if (!numerics::is_finite(s2)) return Error::invalid_input(kSplitSquare);
  Driver<N> driver(mode, lattice, in, part, shell, split, split == automatic, cache, shift);
  auto result = driver.run();
  if (!result) return larger_split(std::move(result).error(), split);
  return result;
}

// A spherical Ewald sum or part at the unit cell (unit.hpp); the direct
// shells and the cylindrical sums keep the caller's unit. Partials that leave
// the double range on their way back are refused like an overflowing sum.
template <std::size_t N>
Result<Jet<N>> run_in_unit(const Mode& mode, const cell::BlochLattice& lattice, const Vector3& shift, Part part,
                           std::uint64_t shell, cplx k, cplx eta, ewald::SphericalCache<N>* cache) {
  std::optional<unit::Scaled> scaled;
  if (!mode.cylindrical() && part != Part::Shell) scaled = unit::to_unit_cell(lattice, shift, k);
  if (!scaled) return run_entry<N>(mode, lattice, shift, part, shell, k, eta, cache);
  QX_TRY_ASSIGN(Jet<N> v, run_entry<N>(mode, scaled->lattice, scaled->shift, part, shell, scaled->k, eta, cache));
  const auto direction = part == Part::SplitDerivative ? inputs::Direction::Split : inputs::Direction::Wavenumber;
  unit::restore(v, scaled->exponent, lattice.dim, direction);
  if (!measurable(v)) return Error::non_finite(shells::kNonFiniteSummand);
  return v;
}

}  // namespace

template <std::size_t N>
Result<Jet<N>> evaluate_shared(const Mode& mode, const cell::BlochLattice& lattice, const Vector3& shift, Part part,
                               std::uint64_t shell, cplx k, cplx eta, ewald::SphericalCache<N>* cache) {
  QX_TRY(check_request(mode, lattice, shift, part, shell, k, eta));
  if (part == Part::SplitDerivative) internal_error("split derivative requested of a full evaluation");
  return run_in_unit<N>(mode, lattice, shift, part, shell, k, eta, cache);
}

Result<Jet<1>> evaluate(const Mode& mode, const cell::BlochLattice& lattice, const Vector3& shift, Part part,
                        std::uint64_t shell, cplx k, cplx eta) {
  QX_TRY(check_request(mode, lattice, shift, part, shell, k, eta));
  return run_in_unit<1>(mode, lattice, shift, part, shell, k, eta, nullptr);
}

template Result<Jet<0>> evaluate_shared<0>(const Mode&, const cell::BlochLattice&, const Vector3&, Part,
                                           std::uint64_t, cplx, cplx, ewald::SphericalCache<0>*);
template Result<Jet<6>> evaluate_shared<6>(const Mode&, const cell::BlochLattice&, const Vector3&, Part,
                                           std::uint64_t, cplx, cplx, ewald::SphericalCache<6>*);
template Result<Jet<10>> evaluate_shared<10>(const Mode&, const cell::BlochLattice&, const Vector3&, Part,
                                             std::uint64_t, cplx, cplx, ewald::SphericalCache<10>*);
template Result<Jet<16>> evaluate_shared<16>(const Mode&, const cell::BlochLattice&, const Vector3&, Part,
                                             std::uint64_t, cplx, cplx, ewald::SphericalCache<16>*);

}  // namespace quorix_core::lattice
