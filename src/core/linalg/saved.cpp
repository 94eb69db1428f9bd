/*
 * Saves and restores the LU factor and three residual types as flat byte states. Every state
 * begins with little-endian u64 header fields (order or shape), and state_size fixes the total
 * byte count from those fields alone. Each from_state reads the header, recomputes the size,
 * rejects any byte count that differs, then reads the sections in the order save_state wrote them.
 * Readers reject values that would break the types' invariants: a zero on U's diagonal,
 * out-of-range or repeated permutation entries, non-finite or non-positive scales, and negative
 * singular values.
 */
#include "core/linalg/saved.hpp"

#include <cmath>

#include "core/linalg/eig.hpp"
#include "core/linalg/lu.hpp"
#include "core/linalg/solve.hpp"
#include "core/linalg/svd.hpp"
#include "core/numerics/reserve.hpp"

namespace quorix_core::linalg {
namespace {

using quorix_core::saved::invalid;
using quorix_core::saved::StateSize;

// At most 2^60 - 1 entries, so that 16 bytes per complex entry still fits in a u64.
constexpr std::uint64_t kMaxEntries = (std::uint64_t{1} << 60) - 1;

// rows * cols entries, at most 2^60 - 1.
Result<std::uint64_t> entries(std::uint64_t rows, std::uint64_t cols) {
  std::uint64_t count = 0;
  if (__builtin_mul_overflow(rows, cols, &count) || count > kMaxEntries) return invalid();
  return count;
}

// Scales and the eigen residual's scale: finite and strictly positive.
Result<double> positive(saved::Reader& in) {
  QX_TRY_ASSIGN(const double x, in.f64());
  // Written as a negation so that NaN, for which every comparison is false, is rejected too.
  if (!(std::isfinite(x) && x > 0.0)) return invalid();
  return x;
}

// Writes an LU section of order n for the identity: unit factors, the identity permutation and
// unit scales. It has exactly the byte count of a real section, so the state size stays fixed.
void write_identity_section(saved::Writer& out, std::uint64_t n) {
  for (std::uint64_t j = 0; j < n; ++j)
    for (std::uint64_t i = 0; i < n; ++i) out.complex(i == j ? cplx(1.0, 0.0) : cplx{});
  for (std::uint64_t i = 0; i < n; ++i) out.usize(i);
  for (std::uint64_t i = 0; i < 2 * n; ++i) out.f64(1.0);
}

// The first u64 of a state (header fields), or invalid when too short.
Result<std::uint64_t> header(saved::ByteView bytes, std::uint64_t index) {
  if (bytes.size() < 8 * (index + 1)) return invalid();
  std::uint64_t v = 0;
  // Little-endian: byte 8 * index + 7 is the most significant, so the bytes 03 00 00 00 00 00 00
  // 00 give 3.
  for (int b = 7; b >= 0; --b) v = (v << 8) | bytes[8 * index + static_cast<std::uint64_t>(b)];
  return v;
}

}  // namespace

namespace saved {

void write_matrix(Writer& out, View v) {
  for (std::uint64_t j = 0; j < v.cols; ++j)
    for (std::uint64_t i = 0; i < v.rows; ++i) out.complex(v(i, j));
}

Result<Matrix> read_dense(Reader& in, std::uint64_t rows, std::uint64_t cols) {
  return quorix_core::saved::read_matrix(in, rows, cols);
}

}  // namespace saved

// ---- LU section ----------------------------------------------------------------

Result<std::uint64_t> Lu::state_size(std::uint64_t n) {
  if (n == 0) return invalid();
  QX_TRY_ASSIGN(const std::uint64_t n2, entries(n, n));
  // The factors take 16 n^2 bytes; the permutation (8 n) and the two scale vectors (16 n) add 24
  // n. For n = 2 that is 64 + 48 = 112 bytes.
  return StateSize().add(n2, 16).add(n, 24).total();
}

void Lu::write_state(saved::Writer& out) const {
  const std::uint64_t n = order();
  saved::write_matrix(out, view(factors));
  for (std::uint64_t p : perm) out.usize(p);
  if (equilibration) {
    for (double s : equilibration->row_scales) out.f64(s);
    for (double s : equilibration->column_scales) out.f64(s);
  } else {
    // An unscaled factor stores unit scales, and read_state maps all-unit scales back to an absent
    // equilibration.
    for (std::uint64_t i = 0; i < 2 * n; ++i) out.f64(1.0);
  }
}

Result<Lu> Lu::read_state(saved::Reader& in, std::uint64_t n) {
  QX_TRY_ASSIGN(Matrix factors, quorix_core::saved::read_matrix(in, n, n));
  for (std::uint64_t k = 0; k < n; ++k) {
    // A zero pivot on U's diagonal means a singular factor, so such a state is refused.
    if (factors(k, k) == cplx{}) return invalid();  // -0 compares equal to 0
  }
  QX_TRY_ASSIGN(std::vector<std::uint64_t> perm, numerics::memory::allocate<std::uint64_t>(n));
  QX_TRY_ASSIGN(std::vector<std::uint64_t> perm_inv, numerics::memory::allocate<std::uint64_t>(n));
  QX_TRY_ASSIGN(std::vector<bool> seen, numerics::memory::allocate<bool>(n));
  for (std::uint64_t i = 0; i < n; ++i) {
    QX_TRY_ASSIGN(const std::uint64_t p, in.usize());
    // `seen` catches repeats. With n entries each below n and none repeated, perm is a
    // permutation, so perm_inv gets every slot filled.
    if (p >= n || seen[p]) return invalid();
    seen[p] = true;
    perm[i] = p;
    perm_inv[p] = i;
  }
  Equilibration e;
  QX_TRY_ASSIGN(e.row_scales, numerics::memory::allocate<double>(n));
  QX_TRY_ASSIGN(e.column_scales, numerics::memory::allocate<double>(n));
  // Tracks whether every scale is exactly 1.0; only then is the equilibration left absent.
  bool unit = true;
  for (double& s : e.row_scales) {
    QX_TRY_ASSIGN(s, positive(in));
    unit = unit && s == 1.0;
  }
  for (double& s : e.column_scales) {
    QX_TRY_ASSIGN(s, positive(in));
    unit = unit && s == 1.0;
  }
  std::optional<Equilibration> equilibration;
  if (!unit) equilibration = std::move(e);
  return Lu{std::move(factors), std::move(equilibration), std::move(perm), std::move(perm_inv)};
}

// ---- solve -----------------------------------------------------------------------

Result<std::uint64_t> SolveResidual::state_size(std::uint64_t n, std::uint64_t m) {
  QX_TRY_ASSIGN(const std::uint64_t lu, Lu::state_size(n));
  // Lu::state_size has already rejected n = 0; a solution with no columns is refused here.
  if (m == 0) return invalid();
  QX_TRY_ASSIGN(const std::uint64_t nm, entries(n, m));
  // The layout is 16 header bytes (n, m), then the LU section, then the n x m solution at 16 bytes
  // an entry.
  return StateSize().add(lu).add(16).add(nm, 16).total();
}

Result<saved::Bytes> SolveResidual::save_state() const {
  const auto n = static_cast<std::uint64_t>(solution.rows()), m = static_cast<std::uint64_t>(solution.cols());
  QX_TRY_ASSIGN(const std::uint64_t size, state_size(n, m));
  QX_TRY_ASSIGN(saved::Writer out, saved::Writer::with_capacity(size));
  out.usize(n);
  out.usize(m);
  lu.write_state(out);
  saved::write_matrix(out, view(solution));
  return std::move(out).finish();
}

Result<SolveResidual> SolveResidual::from_state(saved::ByteView bytes) {
  QX_TRY_ASSIGN(const std::uint64_t n, header(bytes, 0));
  QX_TRY_ASSIGN(const std::uint64_t m, header(bytes, 1));
  QX_TRY_ASSIGN(const std::uint64_t size, state_size(n, m));
  if (size != bytes.size()) return invalid();
  // Skips the two header fields, which are already validated through the size check.
  saved::Reader in(bytes.subspan(16));
  QX_TRY_ASSIGN(Lu lu, Lu::read_state(in, n));
  QX_TRY_ASSIGN(Matrix solution, quorix_core::saved::read_matrix(in, n, m));
  QX_TRY(std::move(in).finish());
  return SolveResidual{std::move(lu), std::move(solution)};
}

// ---- eigen -------------------------------------------------------------------------

Result<std::uint64_t> EigResidual::state_size(std::uint64_t n) {
  if (n == 0) return invalid();
  QX_TRY_ASSIGN(const std::uint64_t n2, entries(n, n));
  QX_TRY_ASSIGN(const std::uint64_t lu, Lu::state_size(n));
  // 16 n^2 for the vectors; 17 = 8 header + 8 scale + 1 flag byte; 24 n = 16 n for the values + 8
  // n for the pivots; then the LU section.
  return StateSize().add(n2, 16).add(17).add(n, 24).add(lu).total();
}

Result<saved::Bytes> EigResidual::save_state() const {
  const std::uint64_t n = order();
  QX_TRY_ASSIGN(const std::uint64_t size, state_size(n));
  Result<const Lu*> factor = vectors_lu();
  // A Singular factor of the vectors is not a failure: it is recorded by flag 1 below. Any other
  // error ends the save.
  if (!factor && factor.error().tag() != ErrorTag::Singular) return std::move(factor).error();
  QX_TRY_ASSIGN(saved::Writer out, saved::Writer::with_capacity(size));
  out.usize(n);
  for (const cplx& v : values) out.complex(v);
  saved::write_matrix(out, view(vectors));
  for (std::uint64_t p : pivots) out.usize(p);
  out.f64(scale);
  if (factor) {
    out.byte(0);
    (*factor)->write_state(out);
  } else {
    out.byte(1);
    // A placeholder that keeps the state length independent of the flag.
    write_identity_section(out, n);
  }
  return std::move(out).finish();
}

Result<EigResidual> EigResidual::from_state(saved::ByteView bytes) {
  QX_TRY_ASSIGN(const std::uint64_t n, header(bytes, 0));
  QX_TRY_ASSIGN(const std::uint64_t size, state_size(n));
  if (size != bytes.size()) return invalid();
  saved::Reader in(bytes.subspan(8));
  EigResidual r;
  QX_TRY_ASSIGN(r.values, numerics::memory::allocate<cplx>(n));
  for (cplx& v : r.values) {
    QX_TRY_ASSIGN(v, quorix_core::saved::read_complex(in));
  }
  QX_TRY_ASSIGN(r.vectors, quorix_core::saved::read_matrix(in, n, n));
  QX_TRY_ASSIGN(r.pivots, numerics::memory::allocate<std::uint64_t>(n));
  for (std::uint64_t& p : r.pivots) {
    QX_TRY_ASSIGN(p, in.usize());
    // Pivots are only bounded by n; repeats are allowed here, unlike the LU permutation.
    if (p >= n) return invalid();
  }
  QX_TRY_ASSIGN(r.scale, positive(in));
  QX_TRY_ASSIGN(const std::uint8_t flag, in.byte());
  if (flag > 1) return invalid();
  // The LU section is read and checked for either flag, and with flag 1 the identity placeholder
  // is then dropped.
  QX_TRY_ASSIGN(Lu lu, Lu::read_state(in, n));
  QX_TRY(std::move(in).finish());
  r.set_vectors_lu(flag == 0 ? std::optional<Lu>(std::move(lu)) : std::nullopt);
  return r;
}

// ---- singular values ------------------------------------------------------------------

Result<std::uint64_t> SvdvalsResidual::state_size(std::uint64_t m, std::uint64_t n) {
  // k = min(m, n) is the number of singular values; u is m x k and v is n x k.
  const std::uint64_t k = std::min(m, n);
  if (k == 0) return invalid();
  QX_TRY_ASSIGN(const std::uint64_t mk, entries(m, k));
  QX_TRY_ASSIGN(const std::uint64_t nk, entries(n, k));
  if (k >= (std::uint64_t{1} << 61)) return invalid();
  // The layout is 16 header bytes, u and v at 16 bytes an entry, then k values at 8 bytes each.
  return StateSize().add(mk, 16).add(16).add(nk, 16).add(k, 8).total();
}

Result<saved::Bytes> SvdvalsResidual::save_state() const {
  // The shape comes from the row counts of u and v, not from values.
  const auto m = static_cast<std::uint64_t>(u.rows()), n = static_cast<std::uint64_t>(v.rows());
  QX_TRY_ASSIGN(const std::uint64_t size, state_size(m, n));
  QX_TRY_ASSIGN(saved::Writer out, saved::Writer::with_capacity(size));
  out.usize(m);
  out.usize(n);
  saved::write_matrix(out, view(u));
  saved::write_matrix(out, view(v));
  for (double s : values) out.f64(s);
  return std::move(out).finish();
}

Result<SvdvalsResidual> SvdvalsResidual::from_state(saved::ByteView bytes) {
  QX_TRY_ASSIGN(const std::uint64_t m, header(bytes, 0));
  QX_TRY_ASSIGN(const std::uint64_t n, header(bytes, 1));
  QX_TRY_ASSIGN(const std::uint64_t size, state_size(m, n));
  if (size != bytes.size()) return invalid();
  const std::uint64_t k = std::min(m, n);
  saved::Reader in(bytes.subspan(16));
  SvdvalsResidual r;
  QX_TRY_ASSIGN(r.u, saved::read_dense(in, m, k));
  QX_TRY_ASSIGN(r.v, saved::read_dense(in, n, k));
  QX_TRY_ASSIGN(r.values, numerics::memory::allocate<double>(k));
  for (double& s : r.values) {
    QX_TRY_ASSIGN(s, in.f64());
    // Singular values must be finite and non-negative.
    if (!std::isfinite(s) || s < 0.0) return invalid();  // -0 passes
  }
  QX_TRY(std::move(in).finish());
  return r;
}

}  // namespace quorix_core::linalg
