/*
 * Builds, for n wave vectors k and a cyclic turn t of their x, y, z components, a 2 x n matrix
 * whose column j holds the two amplitudes that wave j's polarization takes in the frame of its
 * turned vector k'. Each column comes from a pair (g, h), found by the closed form when k is well
 * scaled, else from the polar frames of k and k', else by projecting the turned M of k on the
 * basis of k'. Jet versions of the same paths give derivatives along kx, ky, kz. The residual uses
 * them to push tangents forward and pull cotangents back, and saves itself as a fixed header
 * followed by the vectors and polarizations.
 */
#include "core/pw/permute.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <type_traits>

#include "core/numerics/parallel/parallel.hpp"
#include "core/pw/saved_elements.hpp"
#include "core/special/legendre/factor_pair.hpp"

namespace quorix_core::pw::permute {

namespace {

using numerics::is_finite;
using numerics::is_zero;
using numerics::mul;
using numerics::ratio;
using special::legendre::scalar::root;
using special::legendre::scalar::times;
using special::legendre::scalar::value_of;
namespace qs = quorix_core::saved;

// The closed form needs every part of k in [1e-70, 1e70] in magnitude (the
// squares and their products stay normal) and |H|^2 in [1e-140, 1e140].
constexpr double kClosedSmall = 1e-70;
constexpr double kClosedLarge = 1e70;
constexpr double kProductSmall = 1e-140;
constexpr double kProductLarge = 1e140;

// Component a of the turned vector is component kSource[t][a] of the vector.
constexpr std::array<std::array<std::size_t, 3>, 3> kSource{{{0, 1, 2}, {2, 0, 1}, {1, 2, 0}}};

// For v = (a, b, c), t = 1 gives (c, a, b) and t = 2 gives (b, c, a); t must be 0, 1 or 2, since
// it indexes kSource directly.
template <class V>
V turned(const V& v, std::uint64_t t) {
  const auto& s = kSource[t];
  return V{v[s[0]], v[s[1]], v[s[2]]};
}

// Multiplying by i or -i by swapping parts, with no complex product.
cplx times_i(cplx z) noexcept { return {-z.imag(), z.real()}; }
cplx times_minus_i(cplx z) noexcept { return {z.imag(), -z.real()}; }
J3 times_i(const J3& j) noexcept { return j * cplx{0.0, 1.0}; }
J3 times_minus_i(const J3& j) noexcept { return j * cplx{0.0, -1.0}; }

// For jets, component i of k becomes the seed variable i, so the derivatives come out along kx,
// ky, kz.
template <class T>
T input(cplx v, std::size_t i) noexcept {
  if constexpr (std::is_same_v<T, cplx>) {
    return v;
  } else {
    return J3::variable(v, i);
  }
}

template <class T>
T quotient(const T& a, const T& b) noexcept {
  if constexpr (std::is_same_v<T, cplx>) {
    return ratio(a, b);
  } else {
    return a / b;
  }
}

// Used for the scale test only, so it takes the real and imaginary parts separately rather than a
// modulus.
double largest_part(const Vector3& k) noexcept {
  double m = 0.0;
  for (const cplx& c : k) m = std::max({m, std::fabs(c.real()), std::fabs(c.imag())});
  return m;
}

bool all_finite(const Vector3& k) noexcept { return std::all_of(k.begin(), k.end(), [](cplx c) { return is_finite(c); }); }

// The closed form, or nothing when k is badly scaled or one of the two waves
// lies near its polar axis.
template <class T>
std::optional<Pair<T>> closed_form(const Vector3& k, std::uint64_t t) {
  const double m = largest_part(k);
  if (!all_finite(k) || !(m >= kClosedSmall && m <= kClosedLarge)) return std::nullopt;
  const T kx = input<T>(k[0], 0), ky = input<T>(k[1], 1), kz = input<T>(k[2], 2);
  // The squares are bilinear (no conjugate), so for complex k, k_rho and k_norm are complex square
  // roots.
  const T rho2 = times(kx, kx) + times(ky, ky);
  const T k_rho = root(rho2);
  // For t = 1 the turned vector is (kz, kx, ky), so its transverse part is (kz, kx); for t = 2 it
  // is (ky, kz, kx), with transverse part (ky, kz).
  const T turned_rho = t == 1 ? root(times(kx, kx) + times(kz, kz)) : root(times(ky, ky) + times(kz, kz));
  const T k_norm = root(rho2 + times(kz, kz));
  const T h_product = times(k_rho, turned_rho);
  const cplx hv = value_of(h_product);
  const double h2 = hv.real() * hv.real() + hv.imag() * hv.imag();
  // A wave on either polar axis makes H zero and fails here. For example, k = (1, 0, 0) with t = 2
  // has turned_rho = 0.
  if (!(h2 >= kProductSmall && h2 <= kProductLarge) || is_zero(value_of(k_norm))) return std::nullopt;
  T one;
  if constexpr (std::is_same_v<T, cplx>) {
    one = cplx{1.0, 0.0};
  } else {
    one = J3::constant({1.0, 0.0});
  }
  const T inverse = quotient(one, h_product);
  // For t = 1 and k = (1, 0, 0): H = 1 and k_norm = 1, so g = -0 and h = -i.
  if (t == 1) return Pair<T>{times(-times(ky, kz), inverse), times(times_minus_i(times(k_norm, kx)), inverse)};
  return Pair<T>{times(-times(kx, kz), inverse), times(times_i(times(k_norm, ky)), inverse)};
}

// From the polar frames of k (cos phi, sin phi, k) and of k' (cos phi',
// sin phi', k'_rho), both transverse parts nonzero.
template <class T>
Pair<T> frame_form(std::uint64_t t, const T& cos_phi, const T& sin_phi, const T& k_norm, const T& cos_turned,
                   const T& sin_turned, const T& turned_rho) {
  // Matches closed_form after substituting cos phi = kx / k_rho, sin phi = ky / k_rho, and the
  // turned cosine and sine; the product k_rho * k'_rho becomes H.
  const T scale = quotient(k_norm, turned_rho);
  if (t == 1) return {-times(cos_turned, sin_phi), times(times_minus_i(cos_phi), scale)};
  return {-times(sin_turned, cos_phi), times(times_i(sin_phi), scale)};
}

// Bilinear, with no conjugate on either side, like the products in closed_form.
cplx dot(const Vector3& a, const Vector3& b) noexcept { return mul(a[0], b[0]) + mul(a[1], b[1]) + mul(a[2], b[2]); }

// A jet along the turned components re-expressed along (kx, ky, kz).
J3 unturned(const J3& j, std::uint64_t t) noexcept {
  J3 out{j.value, {}};
  // Derivative a of the turned jet belongs to original component kSource[t][a], the inverse of
  // turned().
  for (std::size_t a = 0; a < 3; ++a) out.derivatives[kSource[t][a]] = j.derivatives[a];
  return out;
}

// Rows 0 and 1 of the column of a wave of polarization q.
template <class T>
std::array<T, 2> amplitudes(const Pair<T>& pair, std::uint8_t q, bool helicity) {
  // Rows not set stay zero. With g = 0.6 and h = 0.8: in helicity mode q = 1 gives {0, 1.4};
  // otherwise q = 0 gives {0.6, 0.8}.
  std::array<T, 2> out{};
  if (helicity) {
    out[q] = q == 1 ? pair.g + pair.h : pair.g - pair.h;
  } else {
    out[q] = pair.g;
    out[1 - q] = pair.h;
  }
  return out;
}

// Exact comparison, so only bit-equal vectors share a pair.
bool equal(const Vector3& a, const Vector3& b) noexcept { return a[0] == b[0] && a[1] == b[1] && a[2] == b[2]; }

bool is_zero_vector(const Vector3& v) noexcept { return is_zero(v[0]) && is_zero(v[1]) && is_zero(v[2]); }

}  // namespace

Result<Pair<cplx>> permutation_pair(const Vector3& k, std::uint64_t t) {
  // No turn gives the identity pair, but wavenumbers still rejects a k it cannot take.
  if (t == 0) {
    QX_TRY(polarization::wavenumbers(k));
    return Pair<cplx>{cplx{1.0, 0.0}, cplx{}};
  }
  if (auto closed = closed_form<cplx>(k, t)) return *closed;
  QX_TRY_ASSIGN(const polarization::Frame f, polarization::wavenumbers(k));
  const Vector3 kt = turned(k, t);
  QX_TRY_ASSIGN(const polarization::Transverse ft, polarization::transverse_values(kt[0], kt[1]));
  // Both transverse parts are nonzero, so frame_form divides by a nonzero k'_rho.
  if (!is_zero(f.k_rho) && !is_zero(ft.k_rho)) {
    return frame_form<cplx>(t, f.cos_phi, f.sin_phi, f.k, ft.cos_phi, ft.sin_phi, ft.k_rho);
  }
  // One wave on its polar axis: the turned M of k in the basis (M', N') of k'.
  QX_TRY_ASSIGN(const Vector3 m, polarization::polarization(k, 0, false));
  QX_TRY_ASSIGN(const Vector3 mt, polarization::polarization(kt, 0, false));
  QX_TRY_ASSIGN(const Vector3 nt, polarization::polarization(kt, 1, false));
  const Vector3 pm = turned(m, t);
  return Pair<cplx>{-dot(pm, mt), dot(pm, nt)};
}

Result<Pair<J3>> permutation_pair_jet(const Vector3& k, std::uint64_t t) {
  if (t == 0) {
    QX_TRY(polarization::wavenumbers(k));
    return Pair<J3>{J3::constant({1.0, 0.0}), J3{}};
  }
  if (auto closed = closed_form<J3>(k, t)) return *closed;
  QX_TRY_ASSIGN(const polarization::Frame f, polarization::wavenumbers(k));
  const Vector3 kt = turned(k, t);
  QX_TRY_ASSIGN(const polarization::Transverse ft, polarization::transverse_values(kt[0], kt[1]));
  QX_TRY_ASSIGN(const auto d, polarization::Direction::from_parts(k, f.cos_phi, f.sin_phi, f.k, f.k_rho));
  // The turned frame reuses f.k, because a cyclic turn leaves kx^2 + ky^2 + kz^2 unchanged. Its
  // jets are seeded along the turned components, which unturned maps back.
  QX_TRY_ASSIGN(const auto dt, polarization::Direction::from_parts(kt, ft.cos_phi, ft.sin_phi, f.k, ft.k_rho));
  return frame_form<J3>(t, d.cos_phi, d.sin_phi, d.k, unturned(dt.cos_phi, t), unturned(dt.sin_phi, t),
                        unturned(dt.k_rho, t));
}

Result<cplx> permute_xyz(const Vector3& k, std::uint8_t p, std::uint8_t q, std::uint64_t turns, bool helicity) {
  if (p >= 2 || q >= 2) return Error::invalid_input(polarization::kPolarizationIndex);
  // turns is reduced mod 3 here, so any count of turns is accepted.
  QX_TRY_ASSIGN(const Pair<cplx> pair, permutation_pair(k, turns % 3));
  const cplx a = amplitudes(pair, q, helicity)[p];
  if (!is_finite(a)) return Error::non_finite(kNonFinitePermutation);
  return a;
}

Status check_counts(std::uint64_t vectors, std::uint64_t polarizations) {
  if (vectors == 0 || polarizations != vectors) return Error::invalid_input(kPermutationInputs);
  return {};
}

Result<Permutation> permutation(std::vector<Vector3> vectors, std::vector<std::uint8_t> polarizations,
                                std::uint64_t turns, bool helicity) {
  const std::uint64_t n = vectors.size();
  QX_TRY(check_counts(n, polarizations.size()));
  // Polarization values other than 0 and 1 are rejected before any work, since amplitudes indexes
  // out[q] and out[1 - q].
  if (std::any_of(polarizations.begin(), polarizations.end(), [](std::uint8_t p) { return p > 1; })) {
    return Error::invalid_input(kPermutationInputs);
  }
  const std::uint64_t t = turns % 3;
  QX_TRY_ASSIGN(Matrix values, numerics::memory::zeros(2, n));
  // Chunks of two waves; the second reuses the first's pair for an equal k.
  const auto fill = [&](std::uint64_t chunk, std::span<cplx> out) -> Status {
    std::optional<Pair<cplx>> pair;
    for (std::uint64_t w = 0; 2 * w < out.size(); ++w) {
      const std::uint64_t j = 2 * chunk + w;
      // Only w = 1 can reuse a pair, and only when the first wave's vector is bit-equal, so pair
      // is always set before amplitudes reads it.
      if (!(w == 1 && equal(vectors[j], vectors[j - 1]))) {
        QX_TRY_ASSIGN(pair, permutation_pair(vectors[j], t));
      }
      const auto a = amplitudes(*pair, polarizations[j], helicity);
      out[2 * w] = a[0];
      out[2 * w + 1] = a[1];
    }
    return {};
  };
  QX_TRY(numerics::parallel::try_fill_chunks(std::span<cplx>(values.data(), 2 * n), 4, n >= kParallelWaves, fill));
  // The pair paths can overflow without an error, so the whole matrix is checked after the fill.
  for (std::uint64_t i = 0; i < 2 * n; ++i) {
    if (!is_finite(values.data()[i])) return Error::non_finite(kPermutationOverflow);
  }
  return Permutation{std::move(values),
                     PermutationResidual{std::move(vectors), std::move(polarizations), t, helicity}};
}

Result<Matrix> PermutationResidual::pushforward(std::span<const Vector3> tangents) const {
  const std::uint64_t n = vectors.size();
  if (tangents.size() != n || !std::all_of(tangents.begin(), tangents.end(), all_finite)) {
    return Error::invalid_input(kPermutationTangent);
  }
  QX_TRY_ASSIGN(Matrix out, numerics::memory::zeros(2, n));
  // With no turn the pair is constant, so every derivative is zero.
  if (turns == 0) return out;
  const auto fill = [&](std::uint64_t chunk, std::span<cplx> column) -> Status {
    std::optional<Pair<J3>> pair;
    std::uint64_t evaluated = 0;
    for (std::uint64_t w = 0; 2 * w < column.size(); ++w) {
      const std::uint64_t j = 2 * chunk + w;
      const Vector3& dk = tangents[j];
      // A zero tangent leaves its column zero and skips the jet evaluation for that wave.
      if (is_zero_vector(dk)) continue;
      // Reuses the last evaluated pair whenever the vector is bit-equal to the one it came from;
      // evaluated starts at 0, and the empty pair forces the first evaluation.
      if (!(pair && equal(vectors[j], vectors[evaluated]))) {
        QX_TRY_ASSIGN(pair, permutation_pair_jet(vectors[j], turns));
        evaluated = j;
      }
      const auto d = amplitudes(*pair, polarizations[j], helicity);
      for (std::size_t p = 0; p < 2; ++p) {
        cplx t{};
        // Directional derivative: the sum over c of dA_p/dk_c times dk_c.
        for (std::size_t c = 0; c < 3; ++c) t += mul(d[p].derivatives[c], dk[c]);
        column[2 * w + p] = t;
      }
    }
    return {};
  };
  QX_TRY(numerics::parallel::try_fill_chunks(std::span<cplx>(out.data(), 2 * n), 4, n >= kParallelWaves, fill));
  return out;
}

Result<std::vector<Vector3>> PermutationResidual::pullback(const Matrix& cotangent) const {
  const std::uint64_t n = vectors.size();
  if (static_cast<std::uint64_t>(cotangent.rows()) != 2 || static_cast<std::uint64_t>(cotangent.cols()) != n) {
    return Error::invalid_input(kPermutationCotangent);
  }
  for (std::uint64_t i = 0; i < 2 * n; ++i) {
    if (!is_finite(cotangent.data()[i])) return Error::invalid_input(kPermutationCotangent);
  }
  QX_TRY_ASSIGN(std::vector<Vector3> out, numerics::memory::allocate<Vector3>(n));
  if (turns == 0) return out;
  // Chunks here cover 2 waves each, one slot per wave, so j = 2 * chunk + w maps back to the wave
  // index.
  const auto fill = [&](std::uint64_t chunk, std::span<Vector3> slots) -> Status {
    std::optional<Pair<J3>> pair;
    for (std::uint64_t w = 0; w < slots.size(); ++w) {
      const std::uint64_t j = 2 * chunk + w;
      if (!(w == 1 && equal(vectors[j], vectors[j - 1]))) {
        QX_TRY_ASSIGN(pair, permutation_pair_jet(vectors[j], turns));
      }
      const auto d = amplitudes(*pair, polarizations[j], helicity);
      const cplx g0 = cotangent(0, static_cast<Eigen::Index>(j)), g1 = cotangent(1, static_cast<Eigen::Index>(j));
      for (std::size_t c = 0; c < 3; ++c) {
        cplx s{};
        // Adjoint of the pushforward: each derivative is conjugated and multiplied by the
        // cotangent entry of its row.
        s += mul(std::conj(d[0].derivatives[c]), g0);
        s += mul(std::conj(d[1].derivatives[c]), g1);
        slots[w][c] = s;
      }
    }
    return {};
  };
  QX_TRY(numerics::parallel::try_fill_chunks(std::span<Vector3>(out), 2, n >= kParallelWaves, fill));
  return out;
}

Result<std::uint64_t> PermutationResidual::state_size(std::uint64_t n) {
  // The 17 header bytes are n and turns (8 each) and the helicity flag (1). Each wave then adds
  // kVectorBytes plus one polarization byte.
  return qs::StateSize{}.add(17).add(n, saved::kVectorBytes + 1).total();
}

Result<qs::Bytes> PermutationResidual::save_state() const {
  QX_TRY_ASSIGN(const std::uint64_t size, state_size(vectors.size()));
  QX_TRY_ASSIGN(qs::Writer w, qs::Writer::with_capacity(size));
  w.usize(vectors.size());
  w.usize(turns);
  w.flag(helicity);
  saved::write_vectors(w, vectors);
  saved::write_polarizations(w, polarizations);
  return std::move(w).finish();
}

Result<PermutationResidual> PermutationResidual::from_state(qs::ByteView bytes) {
  // Byte 16 is the helicity flag, written after the two 8-byte counts. It is checked before
  // parsing.
  if (bytes.size() <= 16 || bytes[16] > 1) return qs::invalid();
  qs::Reader r(bytes);
  QX_TRY_ASSIGN(const std::uint64_t n, r.usize());
  QX_TRY_ASSIGN(const std::uint64_t turns, r.usize());
  QX_TRY_ASSIGN(const std::uint8_t helicity, r.byte());
  if (n == 0 || turns >= 3) return qs::invalid();
  QX_TRY_ASSIGN(const std::uint64_t size, state_size(n));
  // The total length must match n exactly, so trailing or missing bytes are rejected before the
  // vectors are read.
  if (size != bytes.size()) return qs::invalid();
  PermutationResidual out;
  QX_TRY_ASSIGN(out.vectors, saved::read_vectors(r, n));
  QX_TRY_ASSIGN(out.polarizations, saved::read_polarizations(r, n));
  QX_TRY(std::move(r).finish());
  out.turns = turns;
  out.helicity = helicity == 1;
  return out;
}

}  // namespace quorix_core::pw::permute
