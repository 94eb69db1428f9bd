// Byte layouts (little-endian, no header):
//   factor:       K | n_1 .. n_K | blocks (column-major, in order) | C (N x N) | LU section of order N
//   interaction:  factor | X (N x N)
//   illumination: n | factor | E (N x n) | x (N x n)

#include "core/cluster/interaction.hpp"
#include "core/linalg/saved.hpp"

namespace quorix_core::cluster::interaction {

namespace state {

// Every layout or size failure in the cluster state maps to this one error.
Error invalid() { return Error::invalid_input("invalid cluster derivative state"); }

// Returns N as the sum of the orders and S as the sum of their squares, rejecting zero orders and
// any overflow. For example, sizes {2, 3} give N = 5 and S = 4 + 9 = 13.
Result<std::pair<std::uint64_t, std::uint64_t>> dimensions(const std::vector<std::uint64_t>& sizes) {
  if (sizes.empty()) return invalid();
  std::uint64_t n = 0, s = 0;
  for (std::uint64_t k : sizes) {
    std::uint64_t sq = 0;
    if (k == 0 || __builtin_mul_overflow(k, k, &sq) || __builtin_add_overflow(n, k, &n) ||
        __builtin_add_overflow(s, sq, &s)) {
      return invalid();
    }
  }
  return std::pair{n, s};
}

Result<std::vector<std::uint64_t>> read_sizes(saved::Reader& in) {
  QX_TRY_ASSIGN(const std::uint64_t k, in.usize());
  // Each order takes 8 bytes, so K above remaining / 8 cannot fit. Rejecting it before allocation
  // bounds the vector by the input length.
  if (k == 0 || k > in.remaining() / 8) return invalid();
  std::vector<std::uint64_t> sizes(k);
  for (std::uint64_t& n : sizes) {
    QX_TRY_ASSIGN(n, in.usize());
  }
  return sizes;
}

// Sums 8 bytes for K, 8 per order, 16 per block entry, 16 per coupling entry and the LU section.
// For example, K = 2, N = 5, S = 13 gives 8 + 16 + 208 + 400 = 632 bytes plus the LU section.
Result<std::uint64_t> factor_size(std::uint64_t k, std::uint64_t n, std::uint64_t s) {
  std::uint64_t n2 = 0;
  // This check on N^2 is what lets later size code form n * n without its own overflow test.
  if (__builtin_mul_overflow(n, n, &n2)) return invalid();
  const Result<std::uint64_t> body = saved::StateSize().add(8).add(k, 8).add(s, 16).add(n2, 16).total();
  if (!body) return invalid();
  QX_TRY_ASSIGN(const std::uint64_t lu, linalg::Lu::state_size(n));
  std::uint64_t total = 0;
  if (__builtin_add_overflow(*body, lu, &total)) return invalid();
  return total;
}

Result<Matrix> read_matrix(saved::Reader& in, std::uint64_t rows, std::uint64_t cols) {
  std::uint64_t count = 0;
  // Each complex entry takes 16 bytes. The count is checked against the remaining input before
  // allocation, so a huge stated shape fails without a large allocation.
  if (__builtin_mul_overflow(rows, cols, &count) || count > in.remaining() / 16) return saved::invalid();
  QX_TRY_ASSIGN(Matrix m, linalg::dense_zeros(rows, cols));
  cplx* p = m.data();
  for (std::uint64_t i = 0; i < count; ++i) {
    // Entries are filled in storage order, which for these matrices is column by column.
    QX_TRY_ASSIGN(p[i], in.complex());
  }
  return m;
}

}  // namespace state

namespace {

std::vector<std::uint64_t> block_sizes(const InteractionFactor& f) {
  std::vector<std::uint64_t> sizes;
  sizes.reserve(f.local.blocks.size());
  for (const Matrix& b : f.local.blocks) sizes.push_back(static_cast<std::uint64_t>(b.rows()));
  return sizes;
}

Result<std::uint64_t> factor_size_of(const std::vector<std::uint64_t>& sizes) {
  QX_TRY_ASSIGN(const auto ns, state::dimensions(sizes));
  return state::factor_size(sizes.size(), ns.first, ns.second);
}

// Size arithmetic whose overflow is the cluster-state error.
Result<std::uint64_t> plus(std::uint64_t base, std::uint64_t count, std::uint64_t element) {
  // Computes base + count * element; an overflow there is turned into the cluster-state error.
  const Result<std::uint64_t> t = saved::StateSize().add(base).add(count, element).total();
  if (!t) return state::invalid();
  return *t;
}

}  // namespace

// The write order must match read_sizes followed by read_body, and the sizes must sum to
// factor_size.
void InteractionFactor::write_state(saved::Writer& out) const {
  out.usize(local.blocks.size());
  for (const Matrix& b : local.blocks) out.usize(static_cast<std::uint64_t>(b.rows()));
  for (const Matrix& b : local.blocks) out.matrix(b);
  out.matrix(coupling);
  lu.write_state(out);
}

// The orders come from read_sizes, and n is their sum. Blocks are read before C and the LU
// section, and none is tested for finiteness.
Result<InteractionFactor> InteractionFactor::read_body(saved::Reader& in, const std::vector<std::uint64_t>& sizes,
                                                       std::uint64_t n) {
  Blocks blocks;
  blocks.reserve(sizes.size());
  for (std::uint64_t k : sizes) {
    QX_TRY_ASSIGN(Matrix b, state::read_matrix(in, k, k));
    blocks.push_back(std::move(b));
  }
  QX_TRY_ASSIGN(Matrix coupling, state::read_matrix(in, n, n));
  QX_TRY_ASSIGN(linalg::Lu lu, linalg::Lu::read_state(in, n));
  return InteractionFactor{LocalMatrix{std::move(blocks)}, std::move(coupling), std::move(lu)};
}

// ---- interaction residual -------------------------------------------------------------

Result<std::uint64_t> InteractionResidual::state_size(const std::vector<std::uint64_t>& sizes) {
  QX_TRY_ASSIGN(const std::uint64_t factor, factor_size_of(sizes));
  const std::uint64_t n = state::dimensions(sizes)->first;
  // Adds 16 bytes for each of the N^2 entries of X after the factor.
  return plus(factor, n * n, 16);  // n * n fits: factor_size checked it
}

void InteractionResidual::write_state(saved::Writer& out) const {
  factor.write_state(out);
  out.matrix(interacting);
}

Result<InteractionResidual> InteractionResidual::read_state(saved::Reader& in) {
  QX_TRY_ASSIGN(const std::vector<std::uint64_t> sizes, state::read_sizes(in));
  QX_TRY_ASSIGN(const std::uint64_t size, state_size(sizes));
  // K and the orders (8 + 8 K bytes) have already been consumed, so they are subtracted. This is
  // only a lower bound; from_state's finish rejects trailing bytes.
  if (in.remaining() < size - 8 - 8 * sizes.size()) return state::invalid();
  const std::uint64_t n = state::dimensions(sizes)->first;
  QX_TRY_ASSIGN(InteractionFactor factor, InteractionFactor::read_body(in, sizes, n));
  QX_TRY_ASSIGN(Matrix x, state::read_matrix(in, n, n));
  return InteractionResidual{std::move(factor), std::move(x)};
}

Result<saved::Bytes> InteractionResidual::save_state() const {
  // The size is recomputed from the current block orders, which fixes the same layout that
  // write_state emits.
  return saved::save_exact(state_size(block_sizes(factor)), [&](saved::Writer& w) { write_state(w); });
}

Result<InteractionResidual> InteractionResidual::from_state(saved::ByteView bytes) {
  saved::Reader in(bytes);
  QX_TRY_ASSIGN(InteractionResidual r, read_state(in));
  QX_TRY(std::move(in).finish());
  return r;
}

// ---- illumination residual -------------------------------------------------------------

Result<std::uint64_t> IlluminateResidual::state_size(const std::vector<std::uint64_t>& sizes,
                                                     std::uint64_t columns) {
  // Zero columns are rejected, matching validate's rule of at least one column.
  if (columns == 0) return state::invalid();
  QX_TRY_ASSIGN(const std::uint64_t factor, factor_size_of(sizes));
  const std::uint64_t n = state::dimensions(sizes)->first;
  std::uint64_t nn = 0, nn32 = 0, total = 0;
  // Adds 8 bytes for the column count, then E and x at N x columns complex entries each, so 32
  // bytes per entry. For example, N = 5 and 2 columns add 8 + 320 bytes.
  if (__builtin_mul_overflow(n, columns, &nn) || __builtin_mul_overflow(nn, 32, &nn32) ||
      __builtin_add_overflow(factor, 8, &total) || __builtin_add_overflow(total, nn32, &total)) {
    return state::invalid();
  }
  return total;
}

Result<saved::Bytes> IlluminateResidual::save_state() const {
  const auto columns = static_cast<std::uint64_t>(scattered.cols());
  return saved::save_exact(state_size(block_sizes(*factor), columns), [&](saved::Writer& w) {
    w.usize(columns);
    factor->write_state(w);
    w.matrix(exciting);
    w.matrix(scattered);
  });
}

Result<IlluminateResidual> IlluminateResidual::from_state(saved::ByteView bytes) {
  saved::Reader in(bytes);
  QX_TRY_ASSIGN(const std::uint64_t columns, in.usize());
  QX_TRY_ASSIGN(const std::vector<std::uint64_t> sizes, state::read_sizes(in));
  QX_TRY_ASSIGN(const std::uint64_t size, state_size(sizes, columns));
  // The exact total is compared before any matrix is read, so truncated or padded input fails
  // before the large allocations.
  if (size != bytes.size()) return state::invalid();
  const std::uint64_t n = state::dimensions(sizes)->first;
  QX_TRY_ASSIGN(InteractionFactor factor, InteractionFactor::read_body(in, sizes, n));
  QX_TRY_ASSIGN(Matrix e, state::read_matrix(in, n, columns));
  QX_TRY_ASSIGN(Matrix x, state::read_matrix(in, n, columns));
  QX_TRY(std::move(in).finish());
  // The restored factor gets its own new shared_ptr and is shared with no other residual.
  return IlluminateResidual{std::move(e), std::move(x), std::make_shared<const InteractionFactor>(std::move(factor))};
}

}  // namespace quorix_core::cluster::interaction
