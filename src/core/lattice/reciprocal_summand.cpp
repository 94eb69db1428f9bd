/*
 * Evaluates the reciprocal-space Ewald term of one visited lattice point: the point's geometry (q,
 * w, the Gaussian exponent m and the phase e^(-i q.r)) is built, refused at a diffraction
 * threshold, and passed to reciprocal_term, whose result and rounding are multiplied by the phase.
 * Geometry can be kept in the shared spherical cache, indexed by the order of calls through
 * `visit`, so repeated passes over the same points in the same order reuse it.
 */
#include "core/lattice/reciprocal_summand.hpp"

#include <cmath>
#include <optional>

namespace quorix_core::lattice {

namespace reciprocal {

namespace {

// s + e accumulates x y exactly up to one final rounding.
struct Dot {
  double s = 0.0;
  double e = 0.0;
  void add(double x, double y) noexcept {
    const double p = x * y;
    // fma yields the exact rounding error of the product x*y.
    const double ep = std::fma(x, y, -p);
    const double sn = s + p;
    const double t = sn - s;
    // TwoSum error of s + p plus the product's error, kept apart from s until result().
    e = e + (((s - (sn - t)) + ep) + (p - t));
    s = sn;
  }
  double result() const noexcept { return s + e; }
};

}  // namespace

std::complex<double> compensated_threshold_distance(const std::array<std::complex<double>, 3>& q,
                                                    std::complex<double> k) noexcept {
  Dot re, im;
  for (const auto& c : q) {
    re.add(c.real(), c.real());
    re.add(-c.imag(), c.imag());
  }
  // Re(k^2) = kr^2 - ki^2 enters with the opposite sign, hence -kr*kr and +ki*ki.
  re.add(-k.real(), k.real());
  re.add(k.imag(), k.imag());
  // Im(c^2) = 2 re im, so 2 re is formed exactly (doubling never rounds).
  for (const auto& c : q) im.add(c.real() + c.real(), c.imag());
  im.add(-2.0 * k.real(), k.imag());
  return {re.result(), im.result()};
}

}  // namespace reciprocal

namespace ewald {

namespace {

using numerics::cplx;
using numerics::jet::Jet;

// The ordinary quotient a conj(b) / |b|^2.
cplx plain_quotient(cplx a, cplx b) noexcept {
  const double d = b.real() * b.real() + b.imag() * b.imag();
  return {(a.real() * b.real() + a.imag() * b.imag()) / d, (a.imag() * b.real() - a.real() * b.imag()) / d};
}

}  // namespace

template <std::size_t N>
Result<Jet<N>> ReciprocalPass<N>::operator()(const geometry::visit_cube::Point& n, accuracy::Rounding<N>&) {
  const std::uint64_t d = in->d;
  const auto geometry_of = [&]() -> Result<ReciprocalEntry<N>> {
    const Vector3 c = {static_cast<double>(n[0]), static_cast<double>(n[1]), static_cast<double>(n[2])};
    const inputs::Vec3<N> G = in->lattice_point(c, rows);
    ReciprocalEntry<N> e;
    for (std::uint64_t i = 0; i < d; ++i) e.geometry.q[in->axes[i]] = bloch[i] + G[i];
    const auto& q = e.geometry.q;
    const Jet<N> qr = q[0] * in->r[0] + q[1] * in->r[1] + q[2] * in->r[2];
    e.phase = (qr * cplx{0.0, -1.0}).exp();
    const Jet<N> qq = q[0] * q[0] + q[1] * q[1] + q[2] * q[2];
    const Jet<N> k2 = in->k * in->k;
    const cplx two_eta2 = (2.0 * eta) * eta;
    e.geometry.w = qq / k2;
    e.geometry.m = (e.geometry.w - Jet<N>::constant({1.0, 0.0})) / two_eta2;
    const cplx w = e.geometry.w.value;
    // Max-norm distance of w = q.q/k^2 from 1.
    const double near = std::fmax(std::fabs(w.real() - 1.0), std::fabs(w.imag()));
    // Only at the origin of an unshifted pass is q the Bloch vector itself; there m's value alone
    // is recomputed from the compensated q.q - k^2, derivatives untouched.
    if (!bloch_shifted && n[0] == 0 && n[1] == 0 && n[2] == 0 && near < 0.0625) {
      const cplx D = reciprocal::compensated_threshold_distance({q[0].value, q[1].value, q[2].value}, in->k.value);
      e.geometry.m.value = plain_quotient(plain_quotient(D, in->k.value * in->k.value), two_eta2);
    }
    cplx& m = e.geometry.m.value;
    if (m.imag() == 0.0) m = {m.real(), -0.0};
    // |m| at or below 1e-14 is treated as the threshold and refused.
    if (std::hypot(m.real(), m.imag()) <= 1e-14) return Error::invalid_input(reciprocal::kThreshold);
    return e;
  };

  std::optional<ReciprocalEntry<N>> local;
  ReciprocalEntry<N>* entry = nullptr;
  std::vector<ReciprocalEntry<N>>* entries = nullptr;
  if (cache != nullptr && !mode.cylindrical()) {
    const std::uint32_t l = mode.first < 0 ? 0u : static_cast<std::uint32_t>(mode.first);
    const std::uint64_t i = visit++;
    // Cache capacity shrinks with the order: l = 0 keeps 512 visits, l = 6 keeps 128; later visits
    // are computed locally.
    if (i < 1024u / (l + 2u)) {
      entries = &cache->reciprocal.take();
      // Entries are appended in visit order, so the first pass fills the cache and later passes
      // read it.
      if (i == entries->size()) {
        auto made = geometry_of();
        if (!made) {
          // take() must be paired with release() on every path.
          cache->reciprocal.release();
          return std::move(made).error();
        }
        entries->push_back(std::move(*made));
      }
      entry = &(*entries)[i];
    }
  }
  if (entry == nullptr) {
    QX_TRY_ASSIGN(local, geometry_of());
    entry = &*local;
  }
  accuracy::Rounding<N> rho{}, pieces{};
  auto term = reciprocal::reciprocal_term<N>(mode, d, in->k, entry->geometry, in->r, eta, branch, in->volume, rho,
                                             entries != nullptr ? &entry->plane : nullptr, &constants,
                                             collect_pieces ? &pieces : nullptr);
  const Jet<N> phase = entry->phase;
  // Released only after the phase is copied, since entry points into the cache.
  if (entries != nullptr) cache->reciprocal.release();
  if (!term) return std::move(term).error();
  if (!rho.is_zero()) rounding += accuracy::Rounding<N>::times(rho, phase);
  mass += accuracy::Rounding<N>::times(pieces, phase);
  return *term * phase;
}

template struct ReciprocalPass<0>;
template struct ReciprocalPass<1>;
template struct ReciprocalPass<6>;
template struct ReciprocalPass<10>;
template struct ReciprocalPass<16>;

}  // namespace ewald
}  // namespace quorix_core::lattice
