/*
 * Computes the complex Bloch wavenumbers of a periodic layer and their derivatives. bands turns
 * the S-matrix into a transfer matrix with periodic, diagonalizes it with linalg::eig and maps
 * each eigenvalue λ to k = -i log(λ) / period. BandsResidual keeps the transfer residual, the
 * eigensystem and the wavenumbers. pushforward and pullback chain the transfer and eigen
 * derivatives with the derivative of that map, and the saved state nests the transfer and
 * eigensystem states after the wavenumbers.
 */
#include <cmath>

#include "core/saved/state.hpp"
#include "core/smatrix/periodic.hpp"

namespace quorix_core::smatrix::periodic {
namespace {

using quorix_core::saved::invalid;

bool finite(cplx z) { return std::isfinite(z.real()) && std::isfinite(z.imag()); }

// dk/dλ = (-i / p) / λ: the numerator (-0 - i) / p divided by λ after scaling
// both by max(|Re λ|, |Im λ|), which keeps |λ|^2 from overflowing.
cplx wavenumber_factor(cplx lambda, double period) {
  double u = -0.0 / period, v = -1.0 / period;
  double x = lambda.real(), y = lambda.imag();
  const double s = std::fmax(std::fabs(x), std::fabs(y));
  u /= s;
  v /= s;
  x /= s;
  y /= s;
  // After scaling, the larger of |x| and |y| is 1, so d lies in [1, 2]; λ = 3 + 4i gives s = 4, x
  // = 0.75, y = 1 and d = 1.5625.
  const double d = x * x + y * y;
  // Complex division (u + i v) / (x + i y) = ((u x + v y) + i (v x - u y)) / d.
  return {(u * x + v * y) / d, (v * x - u * y) / d};
}

}  // namespace

cplx bloch_wavenumber(cplx lambda, double period) {
  // hypot and atan2 give |λ| and arg λ in (-π, π] without overflow, so Re k = arg λ / period and
  // Im k = -log|λ| / period.
  const double r = std::hypot(lambda.real(), lambda.imag());
  const double phi = std::atan2(lambda.imag(), lambda.real());
  const double l = std::log(r);
  return {(phi - 0.0 * l) / period, ((-0.0) * phi - l) / period};
}

Result<BandsResidual> bands(SMatrix s, double period) {
  // The test is negated so that a NaN period fails as well.
  if (!(std::isfinite(period) && period > 0.0)) {
    return Error::invalid_input("band period must be finite and positive");
  }
  QX_TRY_ASSIGN(auto transfer, periodic(std::move(s)));
  auto& [t, residual] = transfer;
  QX_TRY_ASSIGN(linalg::EigResidual eigensystem, linalg::eig(t));
  // Once its eigensystem exists, the transfer matrix is released; only its residual is kept.
  t = Matrix();
  std::vector<cplx> k(eigensystem.values.size());
  for (std::size_t j = 0; j < k.size(); ++j) {
    k[j] = bloch_wavenumber(eigensystem.values[j], period);
    // A zero multiplier gives log 0 = -inf and therefore an infinite Im k, so such a layer is
    // rejected here.
    if (!finite(k[j])) return Error::non_finite("zero or non-finite Bloch multiplier");
  }
  return BandsResidual{std::move(residual), std::move(eigensystem), std::move(k), period};
}

Result<std::pair<std::vector<cplx>, Matrix>> BandsResidual::pushforward(const SMatrix& ds, double dperiod) const {
  if (!std::isfinite(dperiod)) return Error::invalid_input("invalid band period tangent");
  QX_TRY_ASSIGN(Matrix dt, transfer.pushforward(ds));
  QX_TRY_ASSIGN(auto moved, eigensystem.pushforward(dt));
  auto& [dl, dv] = moved;
  // Since k = -i log λ / period, dk = (dk/dλ) dλ - k dperiod / period.
  const double rate = dperiod / period;
  std::vector<cplx> dk(wavenumbers.size());
  for (std::size_t j = 0; j < dk.size(); ++j) {
    dk[j] = wavenumber_factor(eigensystem.values[j], period) * dl[j] - wavenumbers[j] * rate;
  }
  return std::pair{std::move(dk), std::move(dv)};
}

Result<std::pair<SMatrix, double>> BandsResidual::pullback(const std::vector<cplx>& gk, Matrix gv) const {
  if (gk.size() != wavenumbers.size()) return Error::invalid_input("invalid Bloch wavenumber cotangent");
  for (const cplx& g : gk) {
    if (!finite(g)) return Error::invalid_input("invalid Bloch wavenumber cotangent");
  }
  double sigma = -0.0;
  std::vector<cplx> gl(gk.size());
  for (std::size_t j = 0; j < gk.size(); ++j) {
    // sigma accumulates Re sum conj(gk) k, the pairing of the cotangent with k, which yields the
    // period cotangent -sigma / period.
    sigma += wavenumbers[j].imag() * gk[j].imag() + wavenumbers[j].real() * gk[j].real();
    // The cotangent of λ is conj(dk/dλ) gk, the adjoint of the tangent map.
    gl[j] = std::conj(wavenumber_factor(eigensystem.values[j], period)) * gk[j];
  }
  QX_TRY_ASSIGN(Matrix gt, eigensystem.pullback(gl, std::move(gv)));
  QX_TRY_ASSIGN(SMatrix gs, transfer.pullback(gt));
  return std::pair{std::move(gs), -sigma / period};
}

// 16 + 32 n + transfer(n) + eigensystem(2n) = 224 n^2 + 152 n + 57.
Result<std::uint64_t> BandsResidual::state_size(std::uint64_t n) {
  // Keeping n below 2^59 keeps 32 n and 2 n within 64 bits; StateSize still checks the sums for
  // overflow.
  if (n == 0 || (n >> 59) != 0) return invalid();
  QX_TRY_ASSIGN(const std::uint64_t transfer_size, PeriodicResidual::state_size(n));
  QX_TRY_ASSIGN(const std::uint64_t eigen_size, linalg::EigResidual::state_size(2 * n));
  // 16 bytes hold n and the period, then each of the n modes adds 32 bytes for two of the 2 n
  // complex wavenumbers.
  return quorix_core::saved::StateSize{}.add(16).add(n, 32).add(transfer_size).add(eigen_size).total();
}

// n | period | wavenumbers (2n complex) | transfer state | eigensystem state (2n)
Result<quorix_core::saved::Bytes> BandsResidual::save_state() const {
  const auto size = state_size(order());
  if (!size) return size.error().clone();
  // The nested states are serialized before the buffer is reserved, so their errors come first;
  // each is then copied whole with raw.
  QX_TRY_ASSIGN(const quorix_core::saved::Bytes transfer_bytes, transfer.save_state());
  QX_TRY_ASSIGN(const quorix_core::saved::Bytes eigen_bytes, eigensystem.save_state());
  return quorix_core::saved::save_exact(size, [&](quorix_core::saved::Writer& w) {
    w.usize(order());
    w.f64(period);
    for (const cplx& k : wavenumbers) w.complex(k);
    w.raw(transfer_bytes);
    w.raw(eigen_bytes);
  });
}

Result<BandsResidual> BandsResidual::from_state(quorix_core::saved::ByteView bytes) {
  if (bytes.size() < 8) return invalid();
  quorix_core::saved::Reader in(bytes);
  QX_TRY_ASSIGN(const std::uint64_t n, in.usize());
  QX_TRY_ASSIGN(const std::uint64_t size, state_size(n));
  // The exact total is checked first, so every later read, including the nested slices, finds its
  // bytes.
  if (size != bytes.size()) return invalid();
  QX_TRY_ASSIGN(const double period, quorix_core::saved::read_f64(in));
  // read_f64 has already rejected non-finite values; this test adds positivity, rejecting zero,
  // -0.0 and negative periods.
  if (!(period > 0.0)) return invalid();
  std::vector<cplx> k(2 * n);
  for (cplx& z : k) {
    QX_TRY_ASSIGN(z, quorix_core::saved::read_complex(in));
  }
  QX_TRY_ASSIGN(const std::uint64_t transfer_size, PeriodicResidual::state_size(n));
  // Each nested state gets its exact slice, so its own from_state, ending with finish, checks that
  // slice alone.
  QX_TRY_ASSIGN(const quorix_core::saved::ByteView transfer_bytes, in.raw(transfer_size));
  QX_TRY_ASSIGN(PeriodicResidual transfer, PeriodicResidual::from_state(transfer_bytes));
  QX_TRY_ASSIGN(const std::uint64_t eigen_size, linalg::EigResidual::state_size(2 * n));
  QX_TRY_ASSIGN(const quorix_core::saved::ByteView eigen_bytes, in.raw(eigen_size));
  QX_TRY_ASSIGN(linalg::EigResidual eigensystem, linalg::EigResidual::from_state(eigen_bytes));
  // The nested orders must be n and 2 n, the same relation bands produces.
  if (transfer.order() != n || eigensystem.order() != 2 * n) return invalid();
  QX_TRY(std::move(in).finish());
  return BandsResidual{std::move(transfer), std::move(eigensystem), std::move(k), period};
}

}  // namespace quorix_core::smatrix::periodic
