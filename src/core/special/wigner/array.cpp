/*
 * Evaluates Wigner D over broadcast arrays and gives the residual its forward and reverse
 * derivative maps. wigner_d_array first builds a WignerDResidual with create, which checks the
 * lengths and keeps the inputs, then maps wigner_d over every element. pushforward and pullback
 * later recompute each element's phase, d and d/dtheta through wigner_d_parts from those kept
 * inputs. Every element reads its arguments through at, so a length-1 array serves all elements.
 */
#include "core/special/wigner/array.hpp"

#include <algorithm>

#include "core/numerics/broadcast/index.hpp"
#include "core/numerics/broadcast/map.hpp"
#include "core/numerics/broadcast/pushforward.hpp"
#include "core/numerics/complex.hpp"
#include "core/special/wigner/rotation.hpp"
#include "core/threads/threads.hpp"

namespace quorix_core::special::wigner {
namespace {

using numerics::is_finite;
using numerics::is_zero;
using numerics::mul;
using numerics::broadcast::at;

// Spans over the stored vectors, in the form that at reads.
template <class T>
std::span<const T> view(const std::vector<T>& a) {
  return {a.data(), a.size()};
}

// One element's gradient for the three angles; value-initialised, so a skipped element adds zero.
struct Triple {
  cplx phi{}, theta{}, psi{};
};

}  // namespace

Result<WignerDResidual> WignerDResidual::create(std::vector<WignerLabel> labels, std::vector<cplx> phi,
                                                std::vector<cplx> theta, std::vector<cplx> psi) {
  const std::size_t lengths[] = {labels.size(), phi.size(), theta.size(), psi.size()};
  std::uint64_t n = 0;
  // n stays 0 when any array is empty; the loop below then accepts only lengths 0 and 1.
  if (std::find(std::begin(lengths), std::end(lengths), 0u) == std::end(lengths)) {
    n = *std::max_element(std::begin(lengths), std::end(lengths));
  }
  for (std::size_t len : lengths) {
    // For example, lengths {1, 4, 1, 4} give n = 4, while {1, 4, 3, 4} fail on the 3.
    if (len != 1 && len != n) return Error::invalid_input(kWignerLengths);
  }
  WignerDResidual r;
  r.labels_ = std::move(labels);
  r.phi_ = std::move(phi);
  r.theta_ = std::move(theta);
  r.psi_ = std::move(psi);
  r.count_ = n;
  return r;
}

Result<WignerDArray> wigner_d_array(std::vector<WignerLabel> labels, std::vector<cplx> phi, std::vector<cplx> theta,
                                    std::vector<cplx> psi) {
  QX_TRY_ASSIGN(WignerDResidual residual,
                WignerDResidual::create(std::move(labels), std::move(phi), std::move(theta), std::move(psi)));
  // The lambda reads the residual's own vectors, which are moved into the WignerDArray only after
  // map has returned.
  const auto ls = view(residual.labels());
  const auto ph = view(residual.phi()), th = view(residual.theta()), ps = view(residual.psi());
  QX_TRY_ASSIGN(std::vector<cplx> values,
                numerics::broadcast::map(residual.count(), kWignerParallelThreshold, 1, [&](std::uint64_t i) {
                  const WignerLabel& a = at(ls, i);
                  return wigner_d(a.l, a.m, a.k, at(ph, i), at(th, i), at(ps, i));
                }));
  return WignerDArray{std::move(values), std::move(residual)};
}

Result<std::vector<cplx>> WignerDResidual::pushforward(std::span<const cplx> dphi, std::span<const cplx> dtheta,
                                                       std::span<const cplx> dpsi) const {
  const auto labels = view(labels_);
  const auto phi = view(phi_), theta = view(theta_), psi = view(psi_);
  const numerics::broadcast::Tangents<3> tangents{dphi, dtheta, dpsi};
  const auto element = [&](std::uint64_t i, cplx tp, cplx tt, cplx ts) -> Result<cplx> {
    // All-zero tangents give 0 without evaluating, so such an element never reaches the checks in
    // wigner_d_parts.
    if (is_zero(tp) && is_zero(tt) && is_zero(ts)) return cplx{};
    const WignerLabel& a = at(labels, i);
    QX_TRY_ASSIGN(const WignerDParts p, wigner_d_parts(a.l, a.m, a.k, at(phi, i), at(theta, i), at(psi, i)));
    // Orders outside the degree make D identically zero, so its derivative is zero too.
    if (p.zero) return cplx{};
    // dD = e d' dtheta - i (m dphi + k dpsi) e d
    const cplx w = static_cast<double>(a.m) * tp + static_cast<double>(a.k) * ts;
    // -i (x + iy) = y - ix.
    const cplx minus_i_w{w.imag(), -w.real()};
    const cplx D = mul(p.phase, p.d);
    const cplx dD = mul(mul(p.phase, p.d_theta), tt) + mul(mul(minus_i_w, p.phase), p.d);
    // D is tested as well as dD, so a derivative fails wherever the value would fail.
    if (!is_finite(D) || !is_finite(dD)) return Error::special_function(kWignerNonFiniteDerivative);
    return dD;
  };
  return numerics::broadcast::pushforward(count_, tangents, kWignerTangents, kWignerParallelThreshold, 1, element);
}

Result<WignerDGradients> WignerDResidual::pullback(std::span<const cplx> cotangent) const {
  // The cotangent must have exactly count_ entries, all finite, before any element is evaluated.
  if (cotangent.size() != count_ ||
      !std::all_of(cotangent.begin(), cotangent.end(), [](cplx z) { return is_finite(z); })) {
    return Error::invalid_input(kWignerCotangent);
  }
  const auto labels = view(labels_);
  const auto phi = view(phi_), theta = view(theta_), psi = view(psi_);

  // conj(A) c for A = dD/dphi = -i m D, dD/dtheta = e d', dD/dpsi = -i k D.
  const auto element = [&](std::uint64_t i) -> Result<Triple> {
    const cplx c = cotangent[i];
    // A zero cotangent contributes nothing, so its element is never evaluated.
    if (is_zero(c)) return Triple{};
    const WignerLabel& a = at(labels, i);
    QX_TRY_ASSIGN(const WignerDParts p, wigner_d_parts(a.l, a.m, a.k, at(phi, i), at(theta, i), at(psi, i)));
    if (p.zero) return Triple{};
    const cplx D = mul(p.phase, p.d);
    const cplx minus_i_D{D.imag(), -D.real()};
    const cplx a_phi = static_cast<double>(a.m) * minus_i_D;
    const cplx a_theta = mul(p.phase, p.d_theta);
    const cplx a_psi = static_cast<double>(a.k) * minus_i_D;
    const Triple g{mul(std::conj(a_phi), c), mul(std::conj(a_theta), c), mul(std::conj(a_psi), c)};
    if (!is_finite(D) || !is_finite(g.phi) || !is_finite(g.theta) || !is_finite(g.psi)) {
      return Error::special_function(kWignerNonFiniteDerivative);
    }
    return g;
  };

  WignerDGradients out;
  // Each gradient is as long as its angle array, so a length-1 angle gets a single summed entry.
  out.phi.assign(phi_.size(), cplx{});
  out.theta.assign(theta_.size(), cplx{});
  out.psi.assign(psi_.size(), cplx{});
  // A length-1 angle receives the sum of the element gradients in index
  // order, a length-n angle each element's own gradient.
  const auto put = [](std::vector<cplx>& slot, std::uint64_t i, cplx g) {
    // For example, with phi of length 1 and n = 3, out.phi[0] becomes g0 + g1 + g2, added in that
    // order.
    if (slot.size() == 1) slot[0] += g;
    else slot[i] = g;
  };
  const auto accumulate = [&](std::uint64_t i, const Triple& g) {
    put(out.phi, i, g.phi);
    put(out.theta, i, g.theta);
    put(out.psi, i, g.psi);
  };

  // On the serial path, the first failing element in index order stops the loop and supplies the
  // error.
  if (count_ < kWignerParallelThreshold || threads::current_num_threads() < 2) {
    for (std::uint64_t i = 0; i < count_; ++i) {
      QX_TRY_ASSIGN(const Triple g, element(i));
      accumulate(i, g);
    }
    return out;
  }
  // One slot per element in parallel, then the sums in index order here.
  QX_TRY_ASSIGN(const std::vector<Triple> slots,
                numerics::broadcast::map(count_, kWignerParallelThreshold, 1, element));
  for (std::uint64_t i = 0; i < count_; ++i) accumulate(i, slots[i]);
  return out;
}

}  // namespace quorix_core::special::wigner
