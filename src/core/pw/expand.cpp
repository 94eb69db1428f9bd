/*
 * Builds the matrix of plane-wave coefficients in a spherical or cylindrical multipole basis, with
 * one row per mode and one column per wave, plus the residual that differentiates it. Each entry
 * is the phase exp(i k.r) at the mode's position times an angular value. AngularLabels::of groups
 * modes that share (l, m, pol) or (kz, m, pol), and wave_values evaluates each group once per
 * wave, together with the phases at every position. pushforward and pullback rebuild the labels
 * and per-mode position indices from the stored basis, then use the same per-wave values in value
 * or J3 derivative form. save_state and from_state write and read the residual in one fixed field
 * order.
 */
#include "core/pw/expand.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>
#include <utility>
#include <variant>

#include "core/numerics/parallel/parallel.hpp"
#include "core/pw/saved_elements.hpp"
#include "core/saved/basis.hpp"
#include "core/special/factorial.hpp"
#include "core/special/legendre/factor_pair.hpp"

namespace quorix_core::pw::expand {

namespace {

using numerics::is_finite;
using numerics::is_zero;
using numerics::mul;
using numerics::powi;
using numerics::ratio;
using polarization::Direction;
using polarization::DirectionOf;
namespace legendre = special::legendre;
namespace qs = quorix_core::saved;

constexpr double kPi = 3.141592653589793;
constexpr cplx kI{0.0, 1.0};

cplx scaled(cplx z, double f) noexcept { return {z.real() * f, z.imag() * f}; }

// Alternative 0 of the basis variant is spherical and alternative 1 is cylindrical, matching the
// get_if<0> and get<1> branches of AngularLabels::evaluate.
bool is_cylindrical(const basis::MultipoleBasis& b) noexcept { return b.index() == 1; }

std::uint64_t mode_count(const basis::MultipoleBasis& b) noexcept {
  return std::visit([](const auto& x) -> std::uint64_t { return x.modes.size(); }, b);
}

const std::vector<Position>& positions_of(const basis::MultipoleBasis& b) noexcept {
  return std::visit([](const auto& x) -> const std::vector<Position>& { return x.positions; }, b);
}

// The position index of every mode, read once per operation.
Result<std::vector<std::uint64_t>> position_indices(const basis::MultipoleBasis& b) {
  return std::visit(
      [](const auto& x) -> Result<std::vector<std::uint64_t>> {
        // Allocation failure comes back as an error result rather than an exception. Entry i is
        // the position index paired with mode i, which selects its phase.
        QX_TRY_ASSIGN(std::vector<std::uint64_t> out, numerics::memory::allocate<std::uint64_t>(x.modes.size()));
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = x.modes[i].first;
        return out;
      },
      b);
}

// c_lm = 2 sqrt(pi (2l + 1) / (l (l + 1))) sqrt((l - m)! / (l + m)!) i^l.
cplx spherical_factor(const sw::Mode& mode) {
  const auto l = static_cast<std::int32_t>(mode.l);
  // The division needs l >= 1, which to_sw checks. Example l = 1, m = 0: norm = 2 sqrt(3 pi / 2) ≈
  // 4.342, the factorial ratio is 1 and i^1 = i, so the factor is about 4.342i.
  const double norm = 2.0 * std::sqrt(kPi * static_cast<double>(2 * l + 1) / static_cast<double>(l * (l + 1)));
  return scaled(powi(kI, l), norm * special::factorial_ratio_sqrt(l, mode.m));
}

// exp(i k.r) = exp(-Im s) (cos Re s + i sin Re s), s = kx x + ky y + kz z.
cplx phase(const Vector3& k, const Position& r) noexcept {
  const cplx s = scaled(k[0], r[0]) + scaled(k[1], r[1]) + scaled(k[2], r[2]);
  const double magnitude = std::exp(-s.imag());
  return {magnitude * std::cos(s.real()), magnitude * std::sin(s.real())};
}

// |kz_mode - kz| <= 2^-48 max(|kz|, |kz_mode|), for a real axial component.
bool axial_match(double mode_kz, double kz) noexcept {
  // The tolerance scales with the larger magnitude. Example kz = 1 and mode_kz = 1 + 1e-15: the
  // difference 1e-15 is below 3.55e-15, so they couple. If the wave's kz is 0, the bound is
  // kAxialMatch |mode_kz|, so only a mode kz of exactly zero matches.
  return std::fabs(mode_kz - kz) <= kAxialMatch * std::max(std::fabs(kz), std::fabs(mode_kz));
}

bool finite_vector(const Vector3& v) noexcept {
  return is_finite(v[0]) && is_finite(v[1]) && is_finite(v[2]);
}

// Phases of one wave at every position.
Status fill_phases(const Vector3& k, const std::vector<Position>& positions, std::vector<cplx>& out) {
  // Reserving first returns an allocation failure as an error before the buffer is changed. clear
  // keeps the capacity, so a WaveValues reused across waves, as in pullback, refills the same
  // storage.
  QX_TRY(numerics::memory::reserve(out, positions.size()));
  out.clear();
  for (const Position& r : positions) out.push_back(phase(k, r));
  return {};
}

// Hash key of an angular label: the first word carries l or the kz bits, and the second packs m
// and pol.
struct LabelKey {
  std::uint64_t first, second;
  friend bool operator==(const LabelKey&, const LabelKey&) = default;
};
struct LabelHash {
  std::size_t operator()(const LabelKey& k) const noexcept {
    // The multiplication mixes first before it is combined with second.
    return std::hash<std::uint64_t>{}(k.first * 0x9E3779B97F4A7C15ull ^ k.second);
  }
};

LabelKey key_of(const sw::Mode& mode) noexcept {
  // m is kept as its 32-bit two's-complement pattern shifted past the low 8 bits, where pol sits.
  // pol values below 256 therefore never overlap m. Example m = -1, pol = 1 gives 0xFFFFFFFF01.
  return {mode.l, (std::uint64_t{static_cast<std::uint32_t>(mode.m)} << 8) | mode.pol};
}
LabelKey key_of(const cw::Mode& mode) noexcept {
  std::uint64_t bits = 0;
  // kz is keyed by its exact bit pattern, so modes merge into one label only for bit-identical kz.
  // 0.0 and -0.0 form separate labels, which evaluate to the same values.
  std::memcpy(&bits, &mode.kz, sizeof bits);
  return {bits, (std::uint64_t{static_cast<std::uint32_t>(mode.m)} << 8) | mode.pol};
}
cplx factor_of(const sw::Mode& mode) { return spherical_factor(mode); }
// Cylindrical labels carry no factor; the cylindrical branches of evaluate never read it.
cplx factor_of(const cw::Mode&) noexcept { return {}; }

// The one-wave work of the expansion and its derivatives: the frame, the
// label values and the phases of wave j, in the values or derivative form.
struct WaveValues {
  std::vector<cplx> angular;
  std::vector<J3> jets;
  std::vector<cplx> phases;
  // Tells which of angular (value form) or jets (derivative form) was filled. phases is filled in
  // both forms.
  bool derivative = false;
};

}  // namespace

cplx spherical_coefficient(const sw::Mode& mode, const Direction& frame, std::uint8_t p, bool helicity,
                           cplx prefactor, cplx kz) {
  // In the helicity basis a mode couples only to a wave of its own polarization.
  if (helicity && mode.pol != p) return {};
  cplx azimuth{1.0, 0.0}, cos_theta, sin_theta;
  // On the axis, azimuth stays 1. Dividing by |k|^2 does not change the sign. Example kz = -2, k =
  // 2 gives -4 / 4 = -1, so cos theta = -1.
  if (is_zero(frame.k_rho)) {
    const cplx k = frame.k;
    const double sign = (kz.real() * k.real() + kz.imag() * k.imag()) / (k.real() * k.real() + k.imag() * k.imag());
    cos_theta = {sign >= 0.0 ? 1.0 : -1.0, 0.0};
    sin_theta = ratio(frame.k_rho, frame.k);
  } else {
    // (cos phi - i sin phi)^m is exp(-i m phi), and powi handles negative m. With m = 0 the power
    // is skipped, so the value is exactly 1.
    if (mode.m != 0) azimuth = powi(frame.cos_phi - mul(kI, frame.sin_phi), mode.m);
    cos_theta = ratio(kz, frame.k);
    sin_theta = ratio(frame.k_rho, frame.k);
  }
  return legendre::times_polarized_angular(mul(prefactor, azimuth), static_cast<std::int32_t>(mode.l), mode.m,
                                           cos_theta, sin_theta, {mode.pol, p}, helicity);
}

cplx cylindrical_angular(std::int32_t m, const Direction& frame) {
  // On the axis the frame has no azimuth, so only i^m remains.
  if (is_zero(frame.k_rho)) return powi(kI, m);
  if (m == 0) return {1.0, 0.0};
  // sin phi + i cos phi = i (cos phi - i sin phi) = i exp(-i phi), so one power gives i^m exp(-i m
  // phi).
  return powi(frame.sin_phi + mul(kI, frame.cos_phi), m);
}

Result<cplx> to_sw(const sw::Mode& mode, const Vector3& k, std::uint8_t p, bool helicity) {
  const std::int64_t m = mode.m;
  // Accepted spherical modes have 1 <= l <= 128, |m| <= l and pol 0 or 1. m is widened to 64 bits
  // before negation. Example l = 2, m = -3 is rejected.
  if (mode.l < 1 || mode.l > 128 || (m < 0 ? -m : m) > mode.l || mode.pol > 1) {
    return Error::invalid_input(kInvalidSphericalMode);
  }
  if (p >= 2) return Error::invalid_input(polarization::kPolarizationIndex);
  QX_TRY_ASSIGN(const Direction frame, Direction::make(k));
  return spherical_coefficient(mode, frame, p, helicity, spherical_factor(mode), k[2]);
}

Result<cplx> to_cw(const cw::Mode& mode, const Vector3& k, std::uint8_t p) {
  const std::int64_t m = mode.m;
  if (!std::isfinite(mode.kz) || (m < 0 ? -m : m) > 128 || mode.pol > 1) {
    return Error::invalid_input(kInvalidCylindricalMode);
  }
  // A non-finite k, a complex axial component or a polarization above 1 is an input error, not a
  // zero coefficient.
  if (p >= 2 || !finite_vector(k) || k[2].imag() != 0.0) return Error::invalid_input(kCylindricalWave);
  // A mode that does not couple gives 0 without building the frame. Here kz must match exactly,
  // unlike the relative tolerance used by AngularLabels::evaluate.
  if (mode.pol != p || mode.kz != k[2].real()) return cplx{};
  QX_TRY_ASSIGN(const Direction frame, Direction::make(k));
  return cylindrical_angular(mode.m, frame);
}

Result<AngularLabels> AngularLabels::of(const basis::MultipoleBasis& b) {
  return std::visit(
      [](const auto& x) -> Result<AngularLabels> {
        AngularLabels out;
        // One label index per mode, filled in mode order below.
        QX_TRY_ASSIGN(out.mode_labels, numerics::memory::allocate<std::uint64_t>(x.modes.size()));
        // The map and the push_back can throw std::bad_alloc, which becomes an out-of-memory
        // error.
        try {
          std::unordered_map<LabelKey, std::uint64_t, LabelHash> known;
          for (std::uint64_t i = 0; i < x.modes.size(); ++i) {
            const auto& mode = x.modes[i].second;
            // try_emplace proposes the next label index; fresh means the key is new, so a label is
            // appended that remembers this first mode and its factor. Example, same pol
            // throughout: modes (pos 0, l 1, m 0), (pos 1, l 1, m 0), (pos 0, l 1, m 1) give
            // labels [mode 0, mode 2] and mode_labels [0, 0, 1].
            const auto [at, fresh] = known.try_emplace(key_of(mode), out.labels.size());
            if (fresh) out.labels.push_back({i, factor_of(mode)});
            out.mode_labels[i] = at->second;
          }
        } catch (const std::bad_alloc&) {
          return Error::out_of_memory(x.modes.size(), sizeof(AngularLabel));
        }
        return out;
      },
      b);
}

void AngularLabels::evaluate(const basis::MultipoleBasis& b, const Direction& frame, std::uint8_t p, cplx kz,
                             bool helicity, std::span<cplx> out) const {
  // Precondition: out holds labels.size() entries, and b is the basis the labels were built from,
  // since first_mode indexes its modes.
  if (const auto* s = std::get_if<0>(&b)) {
    for (std::size_t a = 0; a < labels.size(); ++a) {
      const sw::Mode& mode = s->modes[labels[a].first_mode].second;
      out[a] = spherical_coefficient(mode, frame, p, helicity, labels[a].factor, kz);
    }
    return;
  }
  const auto& c = std::get<1>(b);
  for (std::size_t a = 0; a < labels.size(); ++a) {
    const cw::Mode& mode = c.modes[labels[a].first_mode].second;
    // A cylindrical mode couples only to a wave with a real kz, the same polarization and a
    // matching axial component; every other mode gets 0.
    const bool couples = kz.imag() == 0.0 && mode.pol == p && axial_match(mode.kz, kz.real());
    out[a] = couples ? cylindrical_angular(mode.m, frame) : cplx{};
  }
}

void AngularLabels::evaluate(const basis::MultipoleBasis& b, const DirectionOf<J3>& frame, std::uint8_t p,
                             cplx kz, bool helicity, std::span<J3> out) const {
  if (const auto* s = std::get_if<0>(&b)) {
    // kz is seeded as jet variable 2, the d/dkz direction, so cos theta carries its kz derivative
    // along with the derivatives of k.
    const J3 cos_theta = J3::variable(kz, 2) / frame.k;
    const J3 sin_theta = frame.k_rho / frame.k;
    const J3 conj_azimuth = frame.cos_phi - frame.sin_phi * kI;  // exp(-i phi)
    for (std::size_t a = 0; a < labels.size(); ++a) {
      const sw::Mode& mode = s->modes[labels[a].first_mode].second;
      // The zero jet: the value and all three derivatives vanish.
      if (helicity && mode.pol != p) {
        out[a] = J3{};
        continue;
      }
      // m = 0 uses the constant jet, so the azimuth has value exactly 1 and no derivative.
      const J3 azimuth = mode.m == 0 ? J3::constant({1.0, 0.0}) : conj_azimuth.powi(mode.m);
      out[a] = legendre::times_polarized_angular(azimuth * labels[a].factor, static_cast<std::int32_t>(mode.l),
                                                 mode.m, cos_theta, sin_theta, {mode.pol, p}, helicity);
    }
    return;
  }
  const auto& c = std::get<1>(b);
  const J3 z = frame.sin_phi + frame.cos_phi * kI;  // i exp(-i phi)
  for (std::size_t a = 0; a < labels.size(); ++a) {
    const cw::Mode& mode = c.modes[labels[a].first_mode].second;
    const bool couples = kz.imag() == 0.0 && mode.pol == p && axial_match(mode.kz, kz.real());
    if (!couples) {
      out[a] = J3{};
    } else if (is_zero(frame.k_rho.value)) {
      out[a] = J3::constant(powi(kI, mode.m));
    } else {
      out[a] = mode.m == 0 ? J3::constant({1.0, 0.0}) : z.powi(mode.m);
    }
  }
}

namespace {

// Frame, label values and phases of wave j; the derivative form fails on the
// polar axis.
Status wave_values(const ExpansionResidual& r, const AngularLabels& labels, std::uint64_t j, bool derivative,
                   WaveValues& out) {
  const Vector3& k = r.vectors[j];
  // The value frame is built in both forms; the derivative form builds its jets from that frame's
  // cos phi, sin phi, k and k_rho.
  QX_TRY_ASSIGN(const Direction frame, Direction::make(k));
  out.derivative = derivative;
  if (derivative) {
    QX_TRY_ASSIGN(const auto jets, Direction::from_parts(k, frame.cos_phi, frame.sin_phi, frame.k, frame.k_rho));
    // reserve reports out-of-memory as an error; the resize then gives one entry per label for
    // evaluate to overwrite.
    QX_TRY(numerics::memory::reserve(out.jets, labels.labels.size()));
    out.jets.resize(labels.labels.size());
    labels.evaluate(r.basis, jets, r.polarizations[j], k[2], r.helicity, out.jets);
  } else {
    QX_TRY(numerics::memory::reserve(out.angular, labels.labels.size()));
    out.angular.resize(labels.labels.size());
    labels.evaluate(r.basis, frame, r.polarizations[j], k[2], r.helicity, out.angular);
  }
  // Phases do not depend on the form and are computed for every position of the basis.
  return fill_phases(k, positions_of(r.basis), out.phases);
}

}  // namespace

Result<Expansion> expansion(basis::MultipoleBasis basis, std::vector<Vector3> vectors,
                            std::vector<std::uint8_t> polarizations, bool helicity, bool fixed_vectors) {
  // The basis checks its own modes before any label is built.
  QX_TRY(std::visit([](const auto& b) { return b.validate(); }, basis));
  const std::uint64_t n = vectors.size();
  const bool cylindrical = is_cylindrical(basis);
  // Rejects no waves, a polarization count that differs from the wave count, and any polarization
  // above 1. For a cylindrical basis it also rejects any wave whose kz imaginary part is not
  // exactly 0; the negated comparison rejects a NaN imaginary part too.
  if (n == 0 || polarizations.size() != n ||
      std::any_of(polarizations.begin(), polarizations.end(), [](std::uint8_t p) { return p > 1; }) ||
      (cylindrical && std::any_of(vectors.begin(), vectors.end(), [](const Vector3& k) { return !(k[2].imag() == 0.0); }))) {
    return Error::invalid_input(kExpansionInputs);
  }
  // The inputs are moved into the residual; everything below reads them through residual, which is
  // returned with the values.
  ExpansionResidual residual{std::move(basis), std::move(vectors), std::move(polarizations), helicity, fixed_vectors};
  QX_TRY_ASSIGN(const AngularLabels labels, AngularLabels::of(residual.basis));
  QX_TRY_ASSIGN(const std::vector<std::uint64_t> at, position_indices(residual.basis));
  const std::uint64_t modes = mode_count(residual.basis);
  // Starts as zeros of size modes x n. Chunks of length modes make chunk j column j.
  QX_TRY_ASSIGN(Matrix values, numerics::memory::zeros(modes, n));
  const auto column = [&](std::uint64_t j, std::span<cplx> out) -> Status {
    WaveValues w;
    QX_TRY(wave_values(residual, labels, j, false, w));
    for (std::uint64_t i = 0; i < modes; ++i) {
      // Each entry is the phase at the mode's position times its label's value, so modes sharing a
      // label reuse one angular value.
      out[i] = mul(w.phases[at[i]], w.angular[labels.mode_labels[i]]);
    }
    return {};
  };
  // Columns are filled in parallel only when there are two or more waves.
  QX_TRY(numerics::parallel::try_fill_chunks(std::span<cplx>(values.data(), modes * n), modes, n >= 2, column));
  return Expansion{std::move(values), std::move(residual)};
}

// The tangent counts must equal the number of basis positions and of waves, and every component
// must be finite.
Status ExpansionResidual::validate_tangents(std::span<const Position> dr, std::span<const Vector3> dk) const {
  const bool ok = dr.size() == positions_of(basis).size() && dk.size() == vectors.size() &&
                  std::all_of(dr.begin(), dr.end(),
                              [](const Position& p) {
                                return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
                              }) &&
                  std::all_of(dk.begin(), dk.end(), finite_vector);
  if (!ok) return Error::invalid_input(kExpansionTangents);
  return {};
}

Result<Matrix> ExpansionResidual::pushforward(std::span<const Position> dr, std::span<const Vector3> dk) const {
  QX_TRY(validate_tangents(dr, dk));
  QX_TRY_ASSIGN(const AngularLabels labels, AngularLabels::of(basis));
  QX_TRY_ASSIGN(const std::vector<std::uint64_t> at, position_indices(basis));
  const std::uint64_t modes = mode_count(basis), n = vectors.size();
  // A cylindrical basis moves only kx and ky: its kz is a label, so that tangent is dropped.
  const std::size_t directions = is_cylindrical(basis) ? 2 : 3;
  const std::vector<Position>& rs = positions_of(basis);
  QX_TRY_ASSIGN(Matrix out, numerics::memory::zeros(modes, n));
  const auto column = [&](std::uint64_t j, std::span<cplx> col) -> Status {
    const Vector3& k = vectors[j];
    const Vector3& dkj = dk[j];
    bool moves = false;
    // The wave moves if any used component of its tangent is nonzero.
    for (std::size_t c = 0; c < directions; ++c) moves = moves || !is_zero(dkj[c]);
    // The derivative form is needed only when vectors are free and this wave moves. Otherwise the
    // value form is used and every dk term drops out, including the dk.r phase term. Waves on the
    // polar axis, where the derivative form fails, can then still push forward position tangents.
    const bool derivative = !fixed_vectors && moves;
    WaveValues w;
    QX_TRY(wave_values(*this, labels, j, derivative, w));
    // t_q = i (k.dr_q + dk.r_q), the logarithmic derivative of the phase.
    std::vector<cplx> t;
    QX_TRY(numerics::memory::reserve(t, rs.size()));
    for (std::size_t q = 0; q < rs.size(); ++q) {
      // k.dr_q uses all three components of k, including a complex kz.
      cplx s = scaled(k[0], dr[q][0]) + scaled(k[1], dr[q][1]) + scaled(k[2], dr[q][2]);
      if (derivative) {
        for (std::size_t c = 0; c < directions; ++c) s += scaled(dkj[c], rs[q][c]);
      }
      t.push_back(mul(kI, s));
    }
    for (std::uint64_t i = 0; i < modes; ++i) {
      const std::uint64_t q = at[i], a = labels.mode_labels[i];
      if (derivative) {
        const J3& g = w.jets[a];
        // Product rule on phase times label value: t_q g plus the change of g along dk, all
        // multiplied by the phase.
        cplx d = mul(t[q], g.value);
        for (std::size_t c = 0; c < directions; ++c) d += mul(dkj[c], g.derivatives[c]);
        col[i] = mul(d, w.phases[q]);
      } else {
        // The label value is constant here, so only the phase changes.
        col[i] = mul(mul(w.angular[a], t[q]), w.phases[q]);
      }
    }
    return {};
  };
  QX_TRY(numerics::parallel::try_fill_chunks(std::span<cplx>(out.data(), modes * n), modes, n >= 2, column));
  return out;
}

Result<ExpansionGradient> ExpansionResidual::pullback(const Matrix& g) const {
  const std::uint64_t modes = mode_count(basis), n = vectors.size();
  // The cotangent must be modes x n, with every entry finite.
  if (static_cast<std::uint64_t>(g.rows()) != modes || static_cast<std::uint64_t>(g.cols()) != n) {
    return Error::invalid_input(kExpansionCotangent);
  }
  for (std::uint64_t e = 0; e < modes * n; ++e) {
    if (!is_finite(g.data()[e])) return Error::invalid_input(kExpansionCotangent);
  }
  QX_TRY_ASSIGN(const AngularLabels labels, AngularLabels::of(basis));
  QX_TRY_ASSIGN(const std::vector<std::uint64_t> at, position_indices(basis));
  const std::vector<Position>& rs = positions_of(basis);
  const std::size_t directions = is_cylindrical(basis) ? 2 : 3;
  ExpansionGradient out;
  QX_TRY_ASSIGN(out.vectors, numerics::memory::allocate<Vector3>(n));
  // At most 64 blocks of consecutive waves; each owns its waves' slots.
  const std::uint64_t per_block = std::max<std::uint64_t>(1, (n + 63) / 64);
  const std::uint64_t blocks = (n + per_block - 1) / per_block;
  QX_TRY_ASSIGN(std::vector<std::uint64_t> items, numerics::memory::allocate<std::uint64_t>(blocks));
  for (std::uint64_t b = 0; b < blocks; ++b) items[b] = b;
  using Acc = std::vector<Position>;
  const auto fold = [&](Acc acc, std::uint64_t block) -> Result<Acc> {
    const std::uint64_t end = std::min(n, (block + 1) * per_block);
    // Reused across the block's waves; wave_values overwrites its buffers for each wave.
    WaveValues w;
    for (std::uint64_t j = block * per_block; j < end; ++j) {
      // Unlike pushforward, the derivative form is used whenever vectors are free, because every
      // wave-vector cotangent is returned.
      QX_TRY(wave_values(*this, labels, j, !fixed_vectors, w));
      const Vector3& k = vectors[j];
      Vector3& slot = out.vectors[j];
      for (std::uint64_t i = 0; i < modes; ++i) {
        const std::uint64_t q = at[i], a = labels.mode_labels[i];
        const cplx gi = g(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
        const cplx value = w.derivative ? w.jets[a].value : w.angular[a];
        // W = conj(phase * label value) * g_ij, the weight shared by both cotangents.
        const cplx big_w = mul(std::conj(mul(w.phases[q], value)), gi);
        // Position cotangent Re(conj(i k_c) W), written out as Im W Re k_c - Re W Im k_c. It is
        // summed over all modes at position q, for all three components even in the cylindrical
        // case.
        for (std::size_t c = 0; c < 3; ++c) acc[q][c] += big_w.imag() * k[c].real() - big_w.real() * k[c].imag();
        // In the value form the wave-vector slot receives nothing.
        if (!w.derivative) continue;
        for (std::size_t c = 0; c < directions; ++c) {
          // d = dg/dk_c + i r_c g is the derivative of phase times label value along k_c, divided
          // by the phase.
          const cplx d = w.jets[a].derivatives[c] + mul(cplx{0.0, rs[q][c]}, value);
          slot[c] += mul(std::conj(mul(w.phases[q], d)), gi);
        }
      }
    }
    return acc;
  };
  // Merges the position accumulators of two blocks, component by component.
  const auto reduce = [](Acc left, Acc right) -> Result<Acc> {
    for (std::size_t q = 0; q < left.size(); ++q) {
      for (std::size_t c = 0; c < 3; ++c) left[q][c] += right[q][c];
    }
    return left;
  };
  // Each block starts from a zero accumulator with one triple per basis position; the folded
  // result becomes the position cotangents.
  QX_TRY_ASSIGN(out.positions, numerics::parallel::try_fold_ordered(
                                   std::move(items), true, [&] { return Acc(rs.size(), Position{}); }, fold, reduce));
  return out;
}

Result<std::uint64_t> ExpansionResidual::state_size(std::uint64_t modes, std::uint64_t positions, std::uint64_t waves,
                                                    bool cylindrical) {
  QX_TRY_ASSIGN(const std::uint64_t block,
                qs::basis_block_size(modes, positions,
                                     cylindrical ? qs::kCylindricalRecordSize : qs::kSphericalRecordSize));
  // The total is the basis block, 11 fixed bytes, and kVectorBytes + 1 bytes per wave: the vector
  // plus its polarization byte.
  return qs::StateSize{}.add(block).add(11).add(waves, saved::kVectorBytes + 1).total();
}

Result<qs::Bytes> ExpansionResidual::save_state() const {
  // The size is computed exactly, so the writer is allocated once.
  QX_TRY_ASSIGN(const std::uint64_t size,
                state_size(mode_count(basis), positions_of(basis).size(), vectors.size(), is_cylindrical(basis)));
  QX_TRY_ASSIGN(qs::Writer w, qs::Writer::with_capacity(size));
  // The field order here must match from_state: count, two flags, basis, vectors, polarizations.
  w.usize(vectors.size());
  w.flag(helicity);
  w.flag(fixed_vectors);
  qs::write_basis(w, basis);
  saved::write_vectors(w, vectors);
  saved::write_polarizations(w, polarizations);
  return std::move(w).finish();
}

Result<ExpansionResidual> ExpansionResidual::from_state(qs::ByteView bytes) {
  // The first 8 bytes hold n.
  if (bytes.size() < 8) return qs::invalid();
  qs::Reader r(bytes);
  QX_TRY_ASSIGN(const std::uint64_t n, r.usize());
  // Each wave needs at least kVectorBytes + 1 bytes after the count, so a larger n is rejected
  // before any size is computed or memory is reserved. Example: 100 bytes at 49 bytes per wave
  // allow n <= 1.
  if (n > (bytes.size() - 8) / (saved::kVectorBytes + 1)) return qs::invalid();
  // Bytes 8 and 9 are the two flags and must be 0 or 1. They are checked in the raw bytes before
  // the reader consumes them.
  if (bytes.size() == 8 || bytes[8] > 1) return qs::invalid();
  if (bytes.size() == 9 || bytes[9] > 1) return qs::invalid();
  ExpansionResidual out;
  QX_TRY_ASSIGN(out.helicity, r.byte());
  QX_TRY_ASSIGN(out.fixed_vectors, r.byte());
  QX_TRY_ASSIGN(out.basis, qs::read_basis(r));
  // A residual with no waves is rejected, as expansion rejects n = 0.
  if (n == 0) return qs::invalid();
  const bool cylindrical = is_cylindrical(out.basis);
  QX_TRY_ASSIGN(const std::uint64_t size,
                state_size(mode_count(out.basis), positions_of(out.basis).size(), n, cylindrical));
  // The length must equal the size implied by the counts exactly.
  if (size != bytes.size()) return qs::invalid();
  QX_TRY_ASSIGN(out.vectors, saved::read_vectors(r, n));
  // As in expansion, a cylindrical basis requires real axial components.
  if (cylindrical &&
      std::any_of(out.vectors.begin(), out.vectors.end(), [](const Vector3& k) { return k[2].imag() != 0.0; })) {
    return qs::invalid();
  }
  QX_TRY_ASSIGN(out.polarizations, saved::read_polarizations(r, n));
  QX_TRY(std::move(r).finish());
  return out;
}

}  // namespace quorix_core::pw::expand
