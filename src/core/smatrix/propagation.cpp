/*
 * Builds the free-propagation S-matrix from one phase pair per mode, keeping a residual that holds
 * the wave vectors, the phases and the displacement. The residual's pushforward turns tangents
 * (dk, dr) into the derivative S-matrix, and its pullback turns a cotangent S-matrix back into
 * wave-vector and displacement gradients. Both reuse the stored phases instead of recomputing
 * them, so they match whatever propagation or from_state left. save_state and from_state write and
 * read that residual in a fixed-size layout.
 */
#include "core/smatrix/propagation.hpp"

#include <cmath>

#include "core/saved/state.hpp"
#include "core/smatrix/phase.hpp"

namespace quorix_core::smatrix::interface {
namespace {

using quorix_core::saved::invalid;

bool finite(cplx z) { return std::isfinite(z.real()) && std::isfinite(z.imag()); }

bool finite(const WaveVector& k) { return finite(k[0]) && finite(k[1]) && finite(k[2]); }

bool finite(const Displacement& r) {
  return std::isfinite(r[0]) && std::isfinite(r[1]) && std::isfinite(r[2]);
}

// Only blocks 0 and 3 (the transmissions) get the diagonal entries; blocks 1 and 2 stay zero
// because propagation never reflects.
SMatrix diagonal(const std::vector<std::array<cplx, 2>>& entries) {
  const auto n = static_cast<Eigen::Index>(entries.size());
  SMatrix s{Matrix::Zero(n, n), Matrix::Zero(n, n), Matrix::Zero(n, n), Matrix::Zero(n, n)};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto k = static_cast<Eigen::Index>(i);
    s[0](k, k) = entries[i][0];
    s[3](k, k) = entries[i][1];
  }
  return s;
}

constexpr cplx kI{0.0, 1.0};

}  // namespace

Result<std::pair<SMatrix, PropagationResidual>> propagation(std::vector<WaveVector> k, const Displacement& r) {
  bool ok = !k.empty() && finite(r);
  for (const WaveVector& v : k) ok = ok && finite(v);
  if (!ok) return Error::invalid_input("propagation requires finite nonempty wavevectors and displacement");
  std::vector<std::array<cplx, 2>> phases(k.size());
  bool phases_finite = true;
  for (std::size_t i = 0; i < k.size(); ++i) {
    // The down phase flips only the transverse part. For example, k = (1, 0, 2) and r = (0.5, 0,
    // 1) give t = 0.5 and u = 2, so p = exp(2.5i) and d = exp(1.5i).
    const cplx t = k[i][0] * r[0] + k[i][1] * r[1];
    const cplx u = k[i][2] * r[2];
    phases[i] = {phase_exp_i(t + u), phase_exp_i(u - t)};
    phases_finite = phases_finite && finite(phases[i][0]) && finite(phases[i][1]);
  }
  // Finite inputs do not by themselves make the phases finite, since complex wave vectors enter an
  // exponential; such modes are refused here.
  if (!phases_finite) return Error::non_finite("non-finite propagation phase");
  SMatrix s = diagonal(phases);
  return std::pair{std::move(s), PropagationResidual{std::move(k), std::move(phases), r}};
}

Result<SMatrix> PropagationResidual::pushforward(const std::vector<WaveVector>& dk, const Displacement& dr) const {
  bool ok = dk.size() == wave_vectors.size() && finite(dr);
  for (const WaveVector& v : dk) ok = ok && finite(v);
  if (!ok) return Error::invalid_input("propagation tangents must be finite and match inputs");
  const Displacement& r = displacement;
  std::vector<std::array<cplx, 2>> entries(dk.size());
  for (std::size_t i = 0; i < dk.size(); ++i) {
    const WaveVector& k = wave_vectors[i];
    const cplx dt = (dk[i][0] * r[0] + k[0] * dr[0]) + (dk[i][1] * r[1] + k[1] * dr[1]);
    const cplx du = dk[i][2] * r[2] + k[2] * dr[2];
    // Differentiating exp(i theta) gives i exp(i theta) dtheta, with the product rule on k r. The
    // down entry uses du - dt to match its phase u - t.
    entries[i] = {kI * phases[i][0] * (dt + du), kI * phases[i][1] * (du - dt)};
  }
  SMatrix s = diagonal(entries);
  QX_TRY(dimension(s));
  return s;
}

Result<std::pair<std::vector<WaveVector>, Displacement>> PropagationResidual::pullback(const SMatrix& c) const {
  QX_TRY_ASSIGN(const std::uint64_t n, dimension(c));
  // The cotangent must have one diagonal entry per stored mode.
  if (n != wave_vectors.size()) return Error::invalid_input("propagation cotangent shape mismatch");
  const Displacement& r = displacement;
  std::vector<WaveVector> kbar(n);
  Displacement rbar{0.0, 0.0, 0.0};
  for (std::size_t i = 0; i < n; ++i) {
    const auto d = static_cast<Eigen::Index>(i);
    const WaveVector& k = wave_vectors[i];
    // Only the diagonals of blocks 0 and 3 are read, because the other entries of c do not depend
    // on k or r. g and h are the gradients with respect to the up and down phase arguments.
    const cplx g = -kI * std::conj(phases[i][0]) * c[0](d, d);
    const cplx h = -kI * std::conj(phases[i][1]) * c[3](d, d);
    kbar[i] = {r[0] * (g - h), r[1] * (g - h), r[2] * (g + h)};
    // r is real, so its gradient keeps only the real part. The down phase's transverse sign makes
    // h subtract in x and y but add in z.
    rbar[0] += std::real(std::conj(k[0]) * g);
    rbar[0] -= std::real(std::conj(k[0]) * h);
    rbar[1] += std::real(std::conj(k[1]) * g);
    rbar[1] -= std::real(std::conj(k[1]) * h);
    rbar[2] += std::real(std::conj(k[2]) * g);
    rbar[2] += std::real(std::conj(k[2]) * h);
  }
  return std::pair{std::move(kbar), rbar};
}

// n u64 | wave vectors (n x 3 complex) | displacement (3 f64) | phases (n x (p, d))
Result<quorix_core::saved::Bytes> PropagationResidual::save_state() const {
  const std::uint64_t n = wave_vectors.size();
  // The header is 8 bytes for n plus 24 for the displacement. Each mode adds 3 complex wave-vector
  // components and 2 complex phases, 80 bytes. So n = 2 gives 192 bytes. An empty residual is
  // refused.
  auto size = n == 0 ? Result<std::uint64_t>(invalid()) : quorix_core::saved::StateSize{}.add(32).add(n, 80).total();
  return quorix_core::saved::save_exact(size, [&](quorix_core::saved::Writer& w) {
    w.usize(n);
    for (const WaveVector& k : wave_vectors)
      for (const cplx& z : k) w.complex(z);
    for (double x : displacement) w.f64(x);
    for (const auto& p : phases) {
      w.complex(p[0]);
      w.complex(p[1]);
    }
  });
}

Result<PropagationResidual> PropagationResidual::from_state(quorix_core::saved::ByteView bytes) {
  // The 8-byte count must be present before n can be read.
  if (bytes.size() < 8) return invalid();
  quorix_core::saved::Reader in(bytes);
  QX_TRY_ASSIGN(const std::uint64_t n, in.usize());
  QX_TRY_ASSIGN(const std::uint64_t size, quorix_core::saved::StateSize{}.add(32).add(n, 80).total());
  // The length must match the size computed from n exactly, and n = 0 is refused, as it is on
  // save.
  if (n == 0 || size != bytes.size()) return invalid();
  PropagationResidual res;
  res.wave_vectors.resize(n);
  res.phases.resize(n);
  for (WaveVector& k : res.wave_vectors)
    for (cplx& z : k) {
      QX_TRY_ASSIGN(z, quorix_core::saved::read_complex(in));
    }
  for (double& x : res.displacement) {
    QX_TRY_ASSIGN(x, quorix_core::saved::read_f64(in));
  }
  for (auto& p : res.phases)
    for (cplx& z : p) {
      QX_TRY_ASSIGN(z, quorix_core::saved::read_complex(in));
    }
  QX_TRY(std::move(in).finish());
  return res;
}

}  // namespace quorix_core::smatrix::interface
