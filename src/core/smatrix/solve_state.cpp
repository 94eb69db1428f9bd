// Saved internal solve:
//   n u64 | c u64 | kind u8 | X (n x c) | factor section of 16 n^2 + 24 n bytes
// The section holds zeros (kind 0), M then 24 n zero bytes (kind 1), or the
// LU section (kind 2, exactly that size).
#include "core/linalg/lu.hpp"
#include "core/saved/state.hpp"
#include "core/smatrix/solve.hpp"

namespace quorix_core::smatrix::solve {
namespace {

using quorix_core::saved::invalid;
using quorix_core::saved::Reader;
using quorix_core::saved::StateSize;
using quorix_core::saved::Writer;

// Byte count of the factor section, 16 n^2 + 24 n. An n * n that overflows 64 bits is rejected
// before StateSize adds the terms; for n = 3 the section is 144 + 72 = 216 bytes.
Result<std::uint64_t> section_size(std::uint64_t n) {
  std::uint64_t sq = 0;
  if (__builtin_mul_overflow(n, n, &sq)) return invalid();
  return StateSize{}.add(sq, 16).add(n, 24).total();
}

// Consumes exactly count bytes and fails on the first nonzero one, so padding that carries no data
// is still checked rather than skipped.
Status zeros_only(Reader& in, std::uint64_t count) {
  QX_TRY_ASSIGN(auto bytes, in.raw(count));
  for (std::uint8_t b : bytes)
    if (b != 0) return invalid();
  return {};
}

}  // namespace

// The total is 17 header bytes (two u64 counts and the kind byte), then 16 bytes per complex entry
// of X, then the factor section. For n = 2 and c = 1 this is 17 + 32 + 112 = 161. Zero dimensions
// and overflowing products are invalid.
Result<std::uint64_t> InternalSolve::state_size(std::uint64_t n, std::uint64_t c) {
  if (n == 0 || c == 0) return invalid();
  std::uint64_t nc = 0;
  if (__builtin_mul_overflow(n, c, &nc)) return invalid();
  QX_TRY_ASSIGN(const std::uint64_t section, section_size(n));
  return StateSize{}.add(17).add(nc, 16).add(section).total();
}

void InternalSolve::write_state(Writer& out) const {
  const auto n = static_cast<std::uint64_t>(solution.rows());
  out.usize(n);
  out.usize(static_cast<std::uint64_t>(solution.cols()));
  out.byte(kind());
  out.matrix(solution);
  // The LU path returns early because its own section already fills the full size, so nothing is
  // padded after it.
  if (const auto* f = std::get_if<linalg::Lu>(&factor)) {
    f->write_state(out);
    return;
  }
  // Padding keeps all three kinds the same length, so state_size depends on n and c alone. M takes
  // 16 n^2 bytes, which leaves 24 n bytes to pad for kind 1.
  std::uint64_t zeros = 16 * n * n + 24 * n;
  if (const auto* f = std::get_if<Formed>(&factor)) {
    out.matrix(f->operator_);
    zeros = 24 * n;
  }
  for (std::uint64_t i = 0; i < zeros; ++i) out.byte(0);
}

Result<quorix_core::saved::Bytes> InternalSolve::save_state() const {
  return quorix_core::saved::save_exact(
      state_size(static_cast<std::uint64_t>(solution.rows()), static_cast<std::uint64_t>(solution.cols())),
      [&](Writer& w) { write_state(w); });
}

Result<InternalSolve> InternalSolve::from_state(quorix_core::saved::ByteView bytes) {
  // The header must be readable before its counts can be checked against the exact size.
  if (bytes.size() < 17) return invalid();
  Reader in(bytes);
  QX_TRY_ASSIGN(const std::uint64_t n, in.usize());
  QX_TRY_ASSIGN(const std::uint64_t c, in.usize());
  QX_TRY_ASSIGN(const std::uint8_t kind, in.byte());
  QX_TRY_ASSIGN(const std::uint64_t size, state_size(n, c));
  // The length is compared with the declared dimensions before any matrix is read, so a mismatched
  // count fails here rather than partway through. Kind values of 3 and above are rejected.
  if (size != bytes.size() || kind >= 3) return invalid();
  QX_TRY_ASSIGN(Matrix x, quorix_core::saved::read_matrix(in, n, c));
  // The state starts matrix-free, and the branches below replace the factor for kinds 1 and 2.
  InternalSolve s{std::move(x), MatrixFree{}};
  if (kind == 0) {
    QX_TRY(zeros_only(in, 16 * n * n + 24 * n));
  } else if (kind == 1) {
    QX_TRY_ASSIGN(Matrix m, quorix_core::saved::read_matrix(in, n, n));
    QX_TRY(zeros_only(in, 24 * n));
    s.factor = Formed{std::move(m)};
  } else {
    QX_TRY_ASSIGN(linalg::Lu lu, linalg::Lu::read_state(in, n));
    s.factor = std::move(lu);
  }
  QX_TRY(std::move(in).finish());
  return s;
}

}  // namespace quorix_core::smatrix::solve
