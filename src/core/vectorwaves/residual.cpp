/*
 * VectorWaveResidual keeps one label column and six argument columns, each of length 1 or n, and
 * evaluates, pushes forward and pulls back every element through the kernel, using broadcast::map
 * for the per-element loop. make fixes n and checks the lengths, and element gathers one element's
 * label and arguments. When a plane wave has a single label and a single wave vector, values,
 * pushforward and pullback compute the polarization once and form each element's field directly.
 * The pullback sums the cotangents of length-one slots over all elements.
 */
#include "core/vectorwaves/residual.hpp"

#include <algorithm>

#include "core/numerics/broadcast/index.hpp"
#include "core/numerics/broadcast/map.hpp"
#include "core/numerics/reserve.hpp"
#include "core/pw/polarization.hpp"
#include "core/vectorwaves/derivatives.hpp"

namespace quorix_core::vectorwaves {

namespace {

namespace pol = pw::polarization;
using numerics::is_finite;
using numerics::mul;

// Passed to broadcast::map as its parallel threshold and minimum piece size.
constexpr std::uint64_t kParallelThreshold = 1024;
constexpr std::uint64_t kMinPiece = 16;

template <class Element>
auto map(std::size_t n, Element&& element) {
  return numerics::broadcast::map(n, kParallelThreshold, kMinPiece, std::forward<Element>(element));
}

cplx at(std::span<const cplx> slot, std::size_t i) { return numerics::broadcast::at(slot, i); }

bool finite_entries(std::span<const cplx> values) {
  return std::all_of(values.begin(), values.end(), [](const cplx& v) { return is_finite(v); });
}

// exp(i s), as the plane-wave field forms it.
cplx phase(cplx s) noexcept { return numerics::exp(mul(cplx{0.0, 1.0}, s)); }

}  // namespace

Result<VectorWaveResidual> VectorWaveResidual::make(std::uint8_t kind, bool singular, std::vector<Label> labels,
                                                    Slots arguments, bool helicity) {
  // n is the longest column length, but any empty column makes n zero. For example, lengths 1, 5
  // and 0 give n = 0.
  std::size_t n = labels.size();
  bool empty = labels.empty();
  for (const auto& slot : arguments) {
    n = std::max(n, slot.size());
    empty = empty || slot.empty();
  }
  if (empty) n = 0;
  // Every column must pass broadcasts against n, or make fails with kWaveLengths.
  const auto fits = [n](std::size_t len) { return numerics::broadcast::broadcasts(len, n); };
  if (!fits(labels.size())) return Error::invalid_input(kWaveLengths);
  for (const auto& slot : arguments) {
    if (!fits(slot.size())) return Error::invalid_input(kWaveLengths);
  }
  VectorWaveResidual r;
  r.labels_ = std::move(labels);
  r.arguments_ = std::move(arguments);
  r.n_ = n;
  r.kind_ = kind;
  r.singular_ = singular;
  r.helicity_ = helicity;
  return r;
}

std::pair<Label, Arguments> VectorWaveResidual::element(std::size_t i) const {
  Arguments a;
  for (std::size_t j = 0; j < 6; ++j) a[j] = at(arguments_[j], i);
  return {numerics::broadcast::at(std::span<const Label>(labels_), i), a};
}

// Holds for a plane wave with at least two elements, one label and single entries for kx, ky and
// kz. In that case the polarization is the same for every element.
bool VectorWaveResidual::shared_direction() const noexcept {
  return kind_ == kind::Plane && n_ >= 2 && labels_.size() == 1 && arguments_[0].size() == 1 &&
         arguments_[1].size() == 1 && arguments_[2].size() == 1;
}

Result<std::vector<Vector3>> VectorWaveResidual::values() const {
  if (shared_direction()) {
    const auto [label, a0] = element(0);
    // Running the full kernel on element 0 makes an invalid label or k fail with the same error as
    // the per-element path.
    QX_TRY(vector_wave(kind::Plane, singular_, label, a0, helicity_));
    const pol::Vector3 k{a0[0], a0[1], a0[2]};
    // Computed once and reused for all n elements.
    QX_TRY_ASSIGN(const pol::Vector3 p, pol::polarization_jet(k, label.pol, helicity_));
    return map(n_, [&](std::uint64_t i) -> Result<Vector3> {
      return pol::field_value(p, k, {at(arguments_[3], i), at(arguments_[4], i), at(arguments_[5], i)});
    });
  }
  return map(n_, [&](std::uint64_t i) -> Result<Vector3> {
    const auto [label, a] = element(i);
    return vector_wave(kind_, singular_, label, a, helicity_);
  });
}

Result<std::vector<Vector3>> VectorWaveResidual::pushforward(const SlotViews& tangents) const {
  const bool shared = shared_direction();
  // element(0) is read only when there is an element; with n_ = 0, shared is false and k is
  // unused.
  const auto [label, a0] = n_ > 0 ? element(0) : std::pair<Label, Arguments>{};
  const pol::Vector3 k{a0[0], a0[1], a0[2]};
  pol::JetVector<3> dp{};
  if (shared) {
    // The polarization derivative is needed only when some k tangent entry is nonzero. With zero k
    // tangents, the pushforward succeeds even on the polarization axis, where that derivative
    // fails.
    const bool moves = !std::all_of(tangents.begin(), tangents.begin() + 3, [](std::span<const cplx> s) {
      return std::all_of(s.begin(), s.end(), [](const cplx& v) { return numerics::is_zero(v); });
    });
    if (moves) {
      QX_TRY_ASSIGN(dp, pol::polarization_derivative(k, label.pol, helicity_));
    } else {
      QX_TRY_ASSIGN(const pol::Vector3 p, pol::polarization_jet(k, label.pol, helicity_));
      // Constant jets have zero derivatives, so the dP term below vanishes.
      for (std::size_t c = 0; c < 3; ++c) dp[c] = numerics::jet::Jet<3>::constant(p[c]);
    }
  }
  for (const auto& t : tangents) {
    // Each tangent column must have length 1 or n_ and finite entries.
    if ((t.size() != 1 && t.size() != n_) || !finite_entries(t)) return Error::invalid_input(kResidualTangents);
  }
  if (shared) {
    return map(n_, [&](std::uint64_t i) -> Result<Vector3> {
      const cplx x = at(arguments_[3], i), y = at(arguments_[4], i), z = at(arguments_[5], i);
      const cplx t[6] = {at(tangents[0], i), at(tangents[1], i), at(tangents[2], i),
                         at(tangents[3], i), at(tangents[4], i), at(tangents[5], i)};
      const cplx e = phase(mul(k[0], x) + mul(k[1], y) + mul(k[2], z));
      // By the product rule, ds = d(k.r) = t_k.r + k.t_r.
      const cplx ds = (mul(t[0], x) + mul(k[0], t[3])) + (mul(t[1], y) + mul(k[1], t[4])) +
                      (mul(t[2], z) + mul(k[2], t[5]));
      Vector3 out;
      for (std::size_t c = 0; c < 3; ++c) {
        const cplx d = mul(dp[c].derivatives[0], t[0]) + mul(dp[c].derivatives[1], t[1]) +
                       mul(dp[c].derivatives[2], t[2]);
        // out = e (dP + i ds P), which is the derivative of P exp(i k.r). With zero k tangents, d
        // = 0 and out = i e ds P.
        out[c] = mul(e, d + mul(cplx{0.0, 1.0}, mul(ds, dp[c].value)));
        if (!is_finite(out[c])) return Error::non_finite(kPlanePushforward);
      }
      return out;
    });
  }
  return map(n_, [&](std::uint64_t i) -> Result<Vector3> {
    const auto [label_i, a] = element(i);
    Arguments t;
    for (std::size_t j = 0; j < 6; ++j) t[j] = at(tangents[j], i);
    return vector_wave_pushforward(kind_, singular_, label_i, a, helicity_, t);
  });
}

Result<Slots> VectorWaveResidual::pullback(std::span<const Vector3> cotangent) const {
  // An all-zero cotangent keeps the per-element path, so no shared polarization derivative is
  // required, and each element is still validated.
  const bool nonzero = std::any_of(cotangent.begin(), cotangent.end(), [](const Vector3& g) {
    return !numerics::is_zero(g[0]) || !numerics::is_zero(g[1]) || !numerics::is_zero(g[2]);
  });
  const bool shared = shared_direction() && nonzero;
  const auto [label, a0] = n_ > 0 ? element(0) : std::pair<Label, Arguments>{};
  const pol::Vector3 k{a0[0], a0[1], a0[2]};
  pol::JetVector<3> dp{};
  if (shared) {
    QX_TRY_ASSIGN(dp, pol::polarization_derivative(k, label.pol, helicity_));
  }
  // The cotangent needs exactly n_ entries; unlike the tangents, it is not broadcast.
  if (cotangent.size() != n_) return Error::invalid_input(kResidualCotangent);
  for (const Vector3& g : cotangent) {
    if (!finite_entries(g)) return Error::invalid_input(kResidualCotangent);
  }

  // One row of six slot cotangents per element, then the shared slots summed
  // in element order.
  Result<std::vector<Arguments>> rows = shared
      ? map(n_, [&](std::uint64_t i) -> Result<Arguments> {
          const Vector3& g = cotangent[i];
          const cplx r[3] = {at(arguments_[3], i), at(arguments_[4], i), at(arguments_[5], i)};
          const cplx e = phase(mul(k[0], r[0]) + mul(k[1], r[1]) + mul(k[2], r[2]));
          Arguments out{};
          for (std::size_t j = 0; j < 3; ++j) {
            for (std::size_t c = 0; c < 3; ++c) {
              const cplx p = dp[c].value;
              // Along k_j, d(P_c e) = e (dP_c/dk_j + i r_j P_c); along r_j it is e i k_j P_c.
              // Their conjugates times g_c accumulate as in vector_wave_pullback.
              const cplx dk = mul(e, dp[c].derivatives[j] + mul(cplx{0.0, 1.0}, mul(r[j], p)));
              const cplx dr = mul(e, mul(cplx{0.0, 1.0}, mul(k[j], p)));
              out[j] += mul(std::conj(dk), g[c]);
              out[3 + j] += mul(std::conj(dr), g[c]);
            }
          }
          if (!finite_entries(out)) return Error::non_finite(kPlanePullback);
          return out;
        })
      : map(n_, [&](std::uint64_t i) -> Result<Arguments> {
          const auto [label_i, a] = element(i);
          return vector_wave_pullback(kind_, singular_, label_i, a, helicity_, cotangent[i]);
        });
  // An error from any element ends the pullback.
  if (!rows) return std::move(rows).error();

  Slots out;
  for (std::size_t j = 0; j < 6; ++j) {
    // A length-one slot is shared by every element, so its cotangent is the sum over all rows. For
    // example, with n = 3, out[j] = row0[j] + row1[j] + row2[j]. The sum runs in element order.
    if (arguments_[j].size() == 1) {
      cplx sum{};
      for (const Arguments& row : *rows) sum += row[j];
      out[j] = {sum};
    } else {
      // A failed reservation is returned as the error before any entries are pushed.
      QX_TRY(numerics::memory::reserve(out[j], n_));
      for (const Arguments& row : *rows) out[j].push_back(row[j]);
    }
  }
  return out;
}

}  // namespace quorix_core::vectorwaves
