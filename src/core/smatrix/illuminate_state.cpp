// Saved illumination residual, little-endian, back to back:
//   n u64 | columns u64 | L00..L11, U00..U11 stored (flag byte + n x n each)
//   | up | down | d (n x columns each) | internal solve (n, columns)
#include "core/smatrix/illuminate.hpp"

namespace quorix_core::smatrix::illuminate {

using quorix_core::saved::invalid;
using quorix_core::saved::read_matrix;
using quorix_core::saved::StateSize;
using quorix_core::saved::Writer;

// 128 per n² covers the eight stored n × n blocks at 16 bytes per entry. 24 covers the two u64
// headers plus eight flag bytes. 48 per n·columns covers up, down and d. For example, n = 2 and
// columns = 3 give 512 + 24 + 288 = 824 bytes plus the inner solve.
Result<std::uint64_t> IlluminateResidual::state_size(std::uint64_t n, std::uint64_t columns) {
  QX_TRY_ASSIGN(const std::uint64_t inner, solve::InternalSolve::state_size(n, columns));
  std::uint64_t nn = 0, nc = 0;
  if (__builtin_mul_overflow(n, n, &nn) || __builtin_mul_overflow(n, columns, &nc)) return invalid();
  return StateSize{}.add(nn, 128).add(24).add(nc, 48).add(inner).total();
}

Result<quorix_core::saved::Bytes> IlluminateResidual::save_state() const {
  // The write order here must match what from_state reads.
  return quorix_core::saved::save_exact(state_size(order(), columns()), [&](Writer& w) {
    w.usize(order());
    w.usize(columns());
    for (const auto* side : {&lower, &upper})
      for (const StoredBlock& b : *side) saved::write_stored(w, b);
    w.matrix(up);
    w.matrix(down);
    w.matrix(d);
    solve.write_state(w);
  });
}

Result<IlluminateResidual> IlluminateResidual::from_state(quorix_core::saved::ByteView bytes) {
  // Sixteen bytes are needed for the two headers.
  if (bytes.size() < 16) return invalid();
  quorix_core::saved::Reader in(bytes);
  QX_TRY_ASSIGN(const std::uint64_t n, in.usize());
  QX_TRY_ASSIGN(const std::uint64_t columns, in.usize());
  QX_TRY_ASSIGN(const std::uint64_t size, state_size(n, columns));
  // The exact length is checked against the headers before any block is read.
  if (size != bytes.size()) return invalid();
  IlluminateResidual r;
  for (auto* side : {&r.lower, &r.upper})
    for (StoredBlock& b : *side) {
      QX_TRY_ASSIGN(b, saved::read_stored(in, n));
    }
  for (Matrix* m : {&r.up, &r.down, &r.d}) {
    QX_TRY_ASSIGN(*m, read_matrix(in, n, columns));
  }
  QX_TRY_ASSIGN(const std::uint64_t inner, solve::InternalSolve::state_size(n, columns));
  // The solve parses only its own slice of exactly inner bytes.
  QX_TRY_ASSIGN(const auto slice, in.raw(inner));
  QX_TRY_ASSIGN(r.solve, solve::InternalSolve::from_state(slice));
  // order() and columns() come from the solution's shape, so it must agree with the headers.
  if (r.order() != n || r.columns() != columns) return invalid();
  QX_TRY(std::move(in).finish());
  return r;
}

}  // namespace quorix_core::smatrix::illuminate
