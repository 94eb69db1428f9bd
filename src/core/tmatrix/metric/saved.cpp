// Saved state of a metric residual, 16 n² + 25 bytes:
//
//   n (u64) | status (u8) | gk[0], gk[1] (f64) | n² complex, column-major
//
// status 0: the gradient follows; status k + 1: its derivative is the deferred
// NotDifferentiable error of kind k and the n² numbers are all zero.
#include "core/tmatrix/metric/metric.hpp"

namespace quorix_core::tmatrix::metric {

namespace {

// This bound keeps 16 bytes per entry within 64 bits: 16 (2^60 − 1) is below 2^64.
constexpr std::uint64_t kMaxEntries = (std::uint64_t{1} << 60) - 1;

}  // namespace

Result<std::uint64_t> MetricResidual::state_size(std::uint64_t n) {
  std::uint64_t entries = 0;
  // n = 0 is rejected; for example, n = 2 gives 4 entries and 4·16 + 25 = 89 bytes, the 25 being
  // n, status and both gk values.
  if (n == 0 || __builtin_mul_overflow(n, n, &entries) || entries > kMaxEntries) return saved::invalid();
  return saved::StateSize().add(entries, 16).add(25).total();
}

Result<saved::Bytes> MetricResidual::save_state() const {
  std::uint8_t status = 0;
  if (deferred) {
    // Only NotDifferentiable errors have a status code; kind k is stored as k + 1.
    if (deferred->tag() != ErrorTag::NotDifferentiable) return saved::invalid();
    status = static_cast<std::uint8_t>(deferred->kind()) + 1;
  } else if (gradient.rows() != static_cast<Eigen::Index>(dimension) ||
             gradient.cols() != static_cast<Eigen::Index>(dimension)) {
    return saved::invalid();
  }
  QX_TRY_ASSIGN(const std::uint64_t size, state_size(dimension));
  QX_TRY_ASSIGN(saved::Writer w, saved::Writer::with_capacity(size));
  w.usize(dimension);
  w.byte(status);
  w.f64(gk[0]);
  w.f64(gk[1]);
  if (status == 0) {
    w.matrix(gradient);
  } else {
    // A deferred residual writes n² zero complexes, so the size depends only on n.
    for (std::uint64_t k = 0; k < dimension * dimension; ++k) w.complex({0.0, 0.0});
  }
  return std::move(w).finish();
}

Result<MetricResidual> MetricResidual::from_state(saved::ByteView bytes) {
  saved::Reader r(bytes);
  // n must be read before the expected size is known, and the whole buffer must then match that
  // size exactly.
  if (r.remaining() < 8) return saved::invalid();
  QX_TRY_ASSIGN(const std::uint64_t n, r.usize());
  QX_TRY_ASSIGN(const std::uint64_t size, state_size(n));
  if (size != bytes.size()) return saved::invalid();
  QX_TRY_ASSIGN(const std::uint8_t status, r.byte());
  // Statuses above 4 are rejected, so only deferred kinds 0 to 3 can be restored.
  if (status > 4) return saved::invalid();
  MetricResidual out;
  out.dimension = n;
  QX_TRY_ASSIGN(out.gk[0], r.f64());
  QX_TRY_ASSIGN(out.gk[1], r.f64());
  if (status == 0) {
    QX_TRY_ASSIGN(out.gradient, linalg::dense_zeros(n, n));
    for (std::uint64_t j = 0; j < n; ++j)
      for (std::uint64_t i = 0; i < n; ++i) {
        QX_TRY_ASSIGN(out.gradient(i, j), r.complex());
      }
  } else {
    for (std::uint64_t k = 0; k < n * n; ++k) {
      QX_TRY_ASSIGN(const std::complex<double> z, r.complex());
      // The zero payload of a deferred record is checked, not just skipped.
      if (z.real() != 0.0 || z.imag() != 0.0) return saved::invalid();
    }
    out.deferred = Error::not_differentiable(static_cast<NotDifferentiableKind>(status - 1));
  }
  QX_TRY(std::move(r).finish());
  return out;
}

}  // namespace quorix_core::tmatrix::metric
