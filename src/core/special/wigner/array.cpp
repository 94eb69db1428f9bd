#include "core/special/wigner/array.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>

#include "core/fpenv/restore.hpp"
#include "core/numerics/complex.hpp"
#include "core/special/wigner/rotation.hpp"
#include "core/threads/threads.hpp"

namespace quorix_core::special::wigner {
namespace {

using numerics::is_finite;
using numerics::is_zero;
using numerics::mul;

template <class T>
const T& at(const std::vector<T>& a, std::uint64_t i) {
  return a.size() == 1 ? a[0] : a[i];
}
template <class T>
const T& at(std::span<const T> a, std::uint64_t i) {
  return a.size() == 1 ? a[0] : a[i];
}

bool finite_all(std::span<const cplx> a) {
  return std::all_of(a.begin(), a.end(), [](cplx z) { return is_finite(z); });
}

// out[i] = element(i) for i in [0, n): serially in index order below the
// threshold or with fewer than two threads, else in consecutive pieces on the
// worker pool. Either way the error reported is that of the lowest failing
// index; indices above a known failure are skipped.
template <class T, class Element>
Status for_each_element(std::uint64_t n, std::vector<T>& out, Element&& element) {
  if (n < kWignerParallelThreshold || threads::current_num_threads() < 2) {
    for (std::uint64_t i = 0; i < n; ++i) {
      auto r = element(i);
      if (!r) return std::move(r).error();
      out[i] = std::move(*r);
    }
    return {};
  }
  std::atomic<std::uint64_t> first_failure{n};
  std::mutex mutex;
  std::optional<Error> error;
  threads::detail::dispatch([&](threads::Executor* executor) {
    quorix_platform::pool::for_range(executor, n, 1, [&](std::uint64_t lo, std::uint64_t hi) {
      fpenv::Restore guard;
      for (std::uint64_t i = lo; i < hi; ++i) {
        if (i > first_failure.load(std::memory_order_relaxed)) return;
        auto r = element(i);
        if (r) {
          out[i] = std::move(*r);
          continue;
        }
        std::lock_guard lock(mutex);
        if (i < first_failure.load(std::memory_order_relaxed)) {
          first_failure.store(i, std::memory_order_relaxed);
          error.emplace(std::move(r).error());
        }
        return;
      }
    });
    return 0;
  });
  if (error) return std::move(*error);
  return {};
}

// Length of a broadcast tangent or cotangent check.
bool broadcasts(std::size_t length, std::uint64_t n) { return length == 1 || length == n; }

struct Triple {
  cplx phi{}, theta{}, psi{};
};

}  // namespace

Result<WignerDResidual> WignerDResidual::create(std::vector<WignerLabel> labels, std::vector<cplx> phi,
                                                std::vector<cplx> theta, std::vector<cplx> psi) {
  const std::size_t lengths[] = {labels.size(), phi.size(), theta.size(), psi.size()};
  std::uint64_t n = 0;
  if (std::find(std::begin(lengths), std::end(lengths), 0u) == std::end(lengths)) {
    n = *std::max_element(std::begin(lengths), std::end(lengths));
  }
  for (std::size_t len : lengths) {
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
  const std::uint64_t n = residual.count();
  std::vector<cplx> values(n);
  QX_TRY(for_each_element(n, values, [&](std::uint64_t i) {
    const WignerLabel& a = at(residual.labels(), i);
    return wigner_d(a.l, a.m, a.k, at(residual.phi(), i), at(residual.theta(), i), at(residual.psi(), i));
  }));
  return WignerDArray{std::move(values), std::move(residual)};
}

Result<std::vector<cplx>> WignerDResidual::pushforward(std::span<const cplx> dphi, std::span<const cplx> dtheta,
                                                       std::span<const cplx> dpsi) const {
  for (const auto& t : {dphi, dtheta, dpsi}) {
    if (!broadcasts(t.size(), count_) || !finite_all(t)) return Error::invalid_input(kWignerTangents);
  }
  std::vector<cplx> out(count_);
  QX_TRY(for_each_element(count_, out, [&](std::uint64_t i) -> Result<cplx> {
    const cplx tp = at(dphi, i), tt = at(dtheta, i), ts = at(dpsi, i);
    if (is_zero(tp) && is_zero(tt) && is_zero(ts)) return cplx{};
    const WignerLabel& a = at(labels_, i);
    QX_TRY_ASSIGN(const WignerDParts p, wigner_d_parts(a.l, a.m, a.k, at(phi_, i), at(theta_, i), at(psi_, i)));
    if (p.zero) return cplx{};
    // dD = e d' dtheta - i (m dphi + k dpsi) e d
    const cplx w = static_cast<double>(a.m) * tp + static_cast<double>(a.k) * ts;
    const cplx minus_i_w{w.imag(), -w.real()};
    const cplx D = mul(p.phase, p.d);
    const cplx dD = mul(mul(p.phase, p.d_theta), tt) + mul(mul(minus_i_w, p.phase), p.d);
    if (!is_finite(D) || !is_finite(dD)) return Error::special_function(kWignerNonFiniteDerivative);
    return dD;
  }));
  return out;
}

Result<WignerDGradients> WignerDResidual::pullback(std::span<const cplx> cotangent) const {
  if (cotangent.size() != count_ || !finite_all(cotangent)) return Error::invalid_input(kWignerCotangent);

  // conj(A) c for A = dD/dphi = -i m D, dD/dtheta = e d', dD/dpsi = -i k D.
  const auto element = [&](std::uint64_t i) -> Result<Triple> {
    const cplx c = cotangent[i];
    if (is_zero(c)) return Triple{};
    const WignerLabel& a = at(labels_, i);
    QX_TRY_ASSIGN(const WignerDParts p, wigner_d_parts(a.l, a.m, a.k, at(phi_, i), at(theta_, i), at(psi_, i)));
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
  out.phi.assign(phi_.size(), cplx{});
  out.theta.assign(theta_.size(), cplx{});
  out.psi.assign(psi_.size(), cplx{});
  // A length-1 angle receives the sum of the element gradients in index
  // order, a length-n angle each element's own gradient.
  const auto put = [](std::vector<cplx>& slot, std::uint64_t i, cplx g) {
    if (slot.size() == 1) slot[0] += g;
    else slot[i] = g;
  };
  const auto accumulate = [&](std::uint64_t i, const Triple& g) {
    put(out.phi, i, g.phi);
    put(out.theta, i, g.theta);
    put(out.psi, i, g.psi);
  };

  if (count_ < kWignerParallelThreshold || threads::current_num_threads() < 2) {
    for (std::uint64_t i = 0; i < count_; ++i) {
      QX_TRY_ASSIGN(const Triple g, element(i));
      accumulate(i, g);
    }
    return out;
  }
  std::vector<Triple> slots(count_);
  QX_TRY(for_each_element(count_, slots, element));
  for (std::uint64_t i = 0; i < count_; ++i) accumulate(i, slots[i]);
  return out;
}

}  // namespace quorix_core::special::wigner
