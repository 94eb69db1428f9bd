/*
 * Evaluates a batch of independent lattice sums. `at` reads each input array at index i, or at 0
 * when the array holds one entry. make checks lengths and splits once. values, pushforward and
 * pullback then map every element through try_map, which runs in parallel from eight elements on.
 * Each element computes its own value or gradient with nothing shared.
 */
#include "core/lattice/batch.hpp"

#include <algorithm>
#include <cmath>

#include "core/lattice/ewald.hpp"
#include "core/lattice/gradient.hpp"
#include "core/numerics/parallel/parallel.hpp"

namespace quorix_core::lattice::batch {

namespace {

using cplx = std::complex<double>;

// Below this length try_map is told to run serially.
constexpr std::uint64_t kParallelFrom = 8;

// Every scalar of a tangent is checked, real and imaginary parts of dk and deta included.
bool finite(const SumTangent& t) noexcept {
  bool ok = std::isfinite(t.dk.real()) && std::isfinite(t.dk.imag()) && std::isfinite(t.deta.real()) &&
            std::isfinite(t.deta.imag());
  for (std::size_t i = 0; i < 3; ++i) {
    ok = ok && std::isfinite(t.dr[i]) && std::isfinite(t.dkpar[i]);
    for (std::size_t j = 0; j < 3; ++j) ok = ok && std::isfinite(t.da[i][j]);
  }
  return ok;
}

double real_dot(cplx c, cplx g) noexcept { return c.real() * g.real() + c.imag() * g.imag(); }

}  // namespace

Result<SumResidual> SumResidual::make(std::vector<Mode> modes, std::vector<cplx> k,
                                      std::vector<cell::BlochLattice> geometries, std::vector<Vector3> shifts,
                                      std::vector<cplx> splits, std::vector<PartRecord> parts) {
  const std::uint64_t lengths[] = {modes.size(), k.size(), geometries.size(),
                                   shifts.size(), splits.size(), parts.size()};
  // Example lengths {4,1,4,1,1,4} give len 4 and pass. A 3 among them fails because it is neither
  // 1 nor 4. Any empty array makes len 0, and then each array must be empty or hold one entry.
  std::uint64_t len = *std::max_element(std::begin(lengths), std::end(lengths));
  if (std::find(std::begin(lengths), std::end(lengths), 0u) != std::end(lengths)) len = 0;
  for (const std::uint64_t n : lengths)
    if (n != 1 && n != len && !(len == 0 && n == 0)) return Error::invalid_input(kLengths);
  // Once any element is a Real or Reciprocal part, every split entry must be nonzero, including
  // those of whole-sum elements.
  const bool ewald_part = std::any_of(parts.begin(), parts.end(), [](const PartRecord& p) {
    return p.part == Part::Real || p.part == Part::Reciprocal;
  });
  if (ewald_part) {
    for (const cplx& eta : splits)
      if (eta.real() == 0.0 && eta.imag() == 0.0) return Error::invalid_input(kExplicitSplit);
  }
  SumResidual r;
  r.modes_ = std::move(modes);
  r.k_ = std::move(k);
  r.geometries_ = std::move(geometries);
  r.shifts_ = std::move(shifts);
  r.splits_ = std::move(splits);
  r.parts_ = std::move(parts);
  r.len_ = len;
  return r;
}

// The full gradient of element i by derivatives_part. Both pushforward and pullback reduce it
// against their inputs.
Result<SumGradient> SumResidual::gradient(std::uint64_t i) const {
  const PartRecord& p = at(parts_, i);
  return derivatives_part(at(modes_, i), at(geometries_, i), at(shifts_, i), p.part, p.shell, at(k_, i),
                          at(splits_, i));
}

Result<std::vector<cplx>> SumResidual::values() const {
  // Jet width 0 gives only the value, with no derivative work.
  return numerics::parallel::try_map(len_, len_ >= kParallelFrom, [&](std::uint64_t i) -> Result<cplx> {
    const PartRecord& p = at(parts_, i);
    QX_TRY_ASSIGN(const auto v, evaluate_shared<0>(at(modes_, i), at(geometries_, i), at(shifts_, i), p.part,
                                                   p.shell, at(k_, i), at(splits_, i), nullptr));
    return v.value;
  });
}

Result<std::vector<cplx>> SumResidual::pushforward(const std::vector<SumTangent>& tangents) const {
  // A single tangent is shared by every element through at.
  if (tangents.size() != 1 && tangents.size() != len_) return Error::invalid_input(kTangents);
  for (const SumTangent& t : tangents)
    if (!finite(t)) return Error::invalid_input(kTangents);
  return numerics::parallel::try_map(len_, len_ >= kParallelFrom, [&](std::uint64_t i) -> Result<cplx> {
    QX_TRY_ASSIGN(const SumGradient g, gradient(i));
    return Derivatives::pushforward(g, at(tangents, i));
  });
}

Result<std::vector<SumCotangent>> SumResidual::pullback(const std::vector<cplx>& cotangents) const {
  // Cotangents are never broadcast: exactly one per element.
  if (cotangents.size() != len_) return Error::invalid_input(kCotangent);
  for (const cplx& c : cotangents)
    if (!std::isfinite(c.real()) || !std::isfinite(c.imag())) return Error::invalid_input(kCotangent);
  return numerics::parallel::try_map(len_, len_ >= kParallelFrom, [&](std::uint64_t i) -> Result<SumCotangent> {
    SumCotangent out;
    const cplx c = cotangents[i];
    // A zero cotangent skips the gradient, so that element yields zeros even where its gradient
    // would fail.
    if (c.real() == 0.0 && c.imag() == 0.0) return out;
    QX_TRY_ASSIGN(const SumGradient g, gradient(i));
    // Complex inputs k and eta get c times the conjugate gradient. Real inputs get Re(c conj(g)),
    // which real_dot computes as cr gr + ci gi.
    out.dk = c * std::conj(g.dk);
    out.deta = c * std::conj(g.deta);
    for (std::size_t j = 0; j < 3; ++j) {
      out.dr[j] = real_dot(c, g.dr[j]);
      out.dkpar[j] = real_dot(c, g.dkpar[j]);
      for (std::size_t e = 0; e < 3; ++e) out.da[j][e] = real_dot(c, g.da[j][e]);
    }
    return out;
  });
}

}  // namespace quorix_core::lattice::batch
