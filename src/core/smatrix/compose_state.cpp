// Saved stacking residual:
//   n u64 | L01 | L11 | U00 | U10 (n x n each) | Y (n x 2n) | internal solve (n rows, 2n columns)
#include "core/saved/state.hpp"
#include "core/smatrix/compose.hpp"

namespace quorix_core::smatrix::compose {

using quorix_core::saved::invalid;
using quorix_core::saved::read_matrix;
using quorix_core::saved::Reader;
using quorix_core::saved::StateSize;
using quorix_core::saved::Writer;

// Rejects n of 2^63 or more so that 2n, the column count of Y and of the inner solve, cannot wrap.
// The 96 bytes per n² entry cover six n² complex entries of 16 bytes each: the four n×n blocks
// plus Y's two. For example, n = 2 gives 8 + 4·96 = 392 bytes plus the inner solve.
Result<std::uint64_t> AddResidual::state_size(std::uint64_t n) {
  if (n >= (std::uint64_t{1} << 63)) return invalid();
  QX_TRY_ASSIGN(const std::uint64_t inner, solve::InternalSolve::state_size(n, 2 * n));
  std::uint64_t sq = 0;
  if (__builtin_mul_overflow(n, n, &sq)) return invalid();
  return StateSize{}.add(8).add(sq, 96).add(inner).total();
}

void AddResidual::write_state(Writer& out) const {
  out.usize(order());
  // The matrices are written in this order: L01, L11, U00, U10, then Y. read_state reads them back
  // in the same order.
  for (const Matrix* m : {&l01, &l11, &u00, &u10, &y}) out.matrix(*m);
  solve.write_state(out);
}

Result<quorix_core::saved::Bytes> AddResidual::save_state() const {
  return quorix_core::saved::save_exact(state_size(order()), [&](Writer& w) { write_state(w); });
}

// Reads the body after the order has been read. The solve gets a raw slice of exactly its
// predicted size, so its own parser sees only its bytes.
Result<AddResidual> AddResidual::read_state(Reader& in, std::uint64_t n) {
  AddResidual r;
  for (Matrix* m : {&r.l01, &r.l11, &r.u00, &r.u10}) {
    QX_TRY_ASSIGN(*m, read_matrix(in, n, n));
  }
  QX_TRY_ASSIGN(r.y, read_matrix(in, n, 2 * n));
  QX_TRY_ASSIGN(const std::uint64_t inner, solve::InternalSolve::state_size(n, 2 * n));
  QX_TRY_ASSIGN(const auto bytes, in.raw(inner));
  QX_TRY_ASSIGN(r.solve, solve::InternalSolve::from_state(bytes));
  // A solve state can parse with other dimensions, so its solution must be n × 2n to match the
  // matrices read above.
  if (static_cast<std::uint64_t>(r.solve.solution.rows()) != n ||
      static_cast<std::uint64_t>(r.solve.solution.cols()) != 2 * n) {
    return invalid();
  }
  return r;
}

Result<AddResidual> AddResidual::from_state(quorix_core::saved::ByteView bytes) {
  // Fewer than 8 bytes cannot hold the order.
  if (bytes.size() < 8) return invalid();
  Reader in(bytes);
  QX_TRY_ASSIGN(const std::uint64_t n, in.usize());
  QX_TRY_ASSIGN(const std::uint64_t size, state_size(n));
  // The whole buffer must equal the size predicted from n before any matrix is read.
  if (size != bytes.size()) return invalid();
  QX_TRY_ASSIGN(AddResidual r, read_state(in, n));
  QX_TRY(std::move(in).finish());
  return r;
}

}  // namespace quorix_core::smatrix::compose
