/*
 * Solves multiple scattering in a cluster by factoring I - T C once and reusing that LU for every
 * solve, tangent and cotangent. factorize applies the block-diagonal T to C, negates the result,
 * adds one to the diagonal and factors it. solve_interacting solves against the dense T, and
 * record solves against T a, keeping E = a + C x. Tangents solve forward through the factor;
 * cotangents first solve the adjoint system (solve_with true) and then apply T^H block by block.
 * IlluminateResidual holds the factor through a shared_ptr to const, so many illuminations can use
 * one LU.
 */
#include "core/cluster/interaction.hpp"

#include "core/linalg/product.hpp"
#include "core/linalg/solve.hpp"

namespace quorix_core::cluster::interaction {
namespace {

using linalg::Form;
using linalg::MutView;
using linalg::View;

// Shared message of validate, used for incident columns and for cotangents.
constexpr const char* kColumns = "require finite channel-by-illumination columns matching the factorization";

// rows() >= 1 rejects a 0 x 0 block, which would pass the square test alone.
bool finite_square(const Matrix& m) { return m.rows() >= 1 && m.cols() == m.rows() && linalg::all_finite(m); }

// Rows [offset, offset + count) of m, all columns.
View rows_of(const Matrix& m, std::uint64_t offset, std::uint64_t count) {
  // The view starts at row offset of the first column and steps m.rows() entries between columns,
  // which selects a band of rows across all columns of a column-major Eigen matrix.
  return {m.data() + offset, count, static_cast<std::uint64_t>(m.cols()), 1, m.rows()};
}
MutView rows_of(Matrix& m, std::uint64_t offset, std::uint64_t count) {
  return {m.data() + offset, count, static_cast<std::uint64_t>(m.cols()), 1, m.rows()};
}

bool same_shape(const Matrix& a, const Matrix& b) { return a.rows() == b.rows() && a.cols() == b.cols(); }

}  // namespace

// Each block is square, so its row count is its order. For example, blocks of 2 x 2 and 3 x 3 give
// N = 5.
std::uint64_t order(const Blocks& blocks) {
  std::uint64_t n = 0;
  for (const Matrix& b : blocks) n += static_cast<std::uint64_t>(b.rows());
  return n;
}

// ---- local matrix -----------------------------------------------------------------

constexpr const char* kLocalInput = "local matrix must be finite, square and nonempty";
constexpr const char* kCouplingInput = "invalid cluster coupling matrix";

// Gives the first failure only. For example, local 3 x 3 with coupling 3 x 4 passes the local test
// and fails with the coupling message.
Status check_dense_shapes(std::uint64_t local_rows, std::uint64_t local_cols, std::uint64_t coupling_rows,
                          std::uint64_t coupling_cols) {
  if (local_rows < 1 || local_cols != local_rows) return Error::invalid_input(kLocalInput);
  if (coupling_rows != local_rows || coupling_cols != local_rows) return Error::invalid_input(kCouplingInput);
  return {};
}

// The whole matrix becomes a single block (K = 1), so no block structure is used for a dense
// input.
Result<LocalMatrix> LocalMatrix::from_dense(Matrix matrix) {
  if (!finite_square(matrix)) return Error::invalid_input(kLocalInput);
  Blocks blocks;
  blocks.push_back(std::move(matrix));
  return LocalMatrix{std::move(blocks)};
}

Result<LocalMatrix> LocalMatrix::from_blocks(Blocks blocks) {
  bool ok = !blocks.empty();
  for (const Matrix& b : blocks) ok = ok && finite_square(b);
  if (!ok) return Error::invalid_input("local blocks must be finite nonempty square matrices");
  return LocalMatrix{std::move(blocks)};
}

Result<Matrix> LocalMatrix::apply(const Blocks& blocks, const Matrix& x, bool adjoint) {
  QX_TRY_ASSIGN(Matrix out, linalg::dense_zeros(order(blocks), static_cast<std::uint64_t>(x.cols())));
  apply_blocks_into(blocks, out, x, adjoint);
  return out;
}

// Block k reads and writes only the rows [offset, offset + n). For example, with blocks of orders
// 2 and 3, block 0 uses rows 0–1 and block 1 uses rows 2–4. The adjoint uses the transposed view
// with a conjugated left factor, which gives B_k^H. x must have N rows; this method does not check
// that.
void LocalMatrix::apply_blocks_into(const Blocks& blocks, Matrix& out, const Matrix& x, bool adjoint) {
  std::uint64_t offset = 0;
  for (const Matrix& b : blocks) {
    const auto n = static_cast<std::uint64_t>(b.rows());
    const View block = adjoint ? linalg::view(b).transposed() : linalg::view(b);
    linalg::product_into(rows_of(out, offset, n), block, rows_of(x, offset, n),
                         adjoint ? Form::LeftConjugated : Form::Plain);
    offset += n;
  }
}

// Only the n x n diagonal blocks of Y E^H are formed, from matching row bands of y and e; the
// off-diagonal products are never computed.
Blocks LocalMatrix::block_gradients(const Blocks& blocks, const Matrix& y, const Matrix& e) {
  Blocks out;
  out.reserve(blocks.size());
  std::uint64_t offset = 0;
  for (const Matrix& b : blocks) {
    const auto n = static_cast<std::uint64_t>(b.rows());
    out.push_back(linalg::product_views(rows_of(y, offset, n), rows_of(e, offset, n).transposed(),
                                        Form::RightConjugated));
    offset += n;
  }
  return out;
}

// ---- factor ----------------------------------------------------------------------------

Result<InteractionFactor> InteractionFactor::factorize(LocalMatrix local, Matrix coupling) {
  // N comes from the local blocks, so C must be N x N and finite before any product is formed.
  const auto n = static_cast<Eigen::Index>(order(local.blocks));
  if (coupling.rows() != n || coupling.cols() != n || !linalg::all_finite(coupling)) {
    return Error::invalid_input(kCouplingInput);
  }
  // These three steps build I - T C: apply T to C, negate, then add one to each diagonal entry.
  QX_TRY_ASSIGN(Matrix m, LocalMatrix::apply(local.blocks, coupling, false));
  m = -m;
  m.diagonal().array() += 1.0;
  // Any failure of the LU creation is returned unchanged; T and C are then moved into the factor
  // for later tangents and cotangents.
  QX_TRY_ASSIGN(linalg::Lu lu, linalg::Lu::create(std::move(m)));
  return InteractionFactor{std::move(local), std::move(coupling), std::move(lu)};
}

Status InteractionFactor::validate(const Blocks& blocks, const Matrix& m) {
  // Rows must equal N and there must be at least one column; zero-column inputs are rejected.
  if (static_cast<std::uint64_t>(m.rows()) != order(blocks) || m.cols() < 1 || !linalg::all_finite(m)) {
    return Error::invalid_input(kColumns);
  }
  return {};
}

Status InteractionFactor::validate_tangents(const Blocks& local_tangents, const Matrix& coupling_tangent) const {
  bool ok = local_tangents.size() == local.blocks.size();
  // The loop stops at the first block whose shape or finiteness fails, and a count mismatch skips
  // the loop entirely.
  for (std::size_t k = 0; ok && k < local_tangents.size(); ++k) {
    ok = same_shape(local_tangents[k], local.blocks[k]) && linalg::all_finite(local_tangents[k]);
  }
  if (!ok) return Error::invalid_input("local tangent blocks must be finite and match the local matrices");
  if (!same_shape(coupling_tangent, coupling) || !linalg::all_finite(coupling_tangent)) {
    return Error::invalid_input("coupling tangent must be finite and match the coupling matrix");
  }
  return {};
}

Result<Matrix> InteractionFactor::solve_system(Matrix b) const {
  QX_TRY(lu.solve_with(linalg::mut_view(b), false));
  // The LU solve can succeed yet give infinities or NaNs for a nearly singular system; those are
  // reported as singular instead of being returned.
  if (!linalg::all_finite(b)) return Error::singular();
  return b;
}

// Solves the adjoint system on a copy of g, so the caller's matrix is unchanged, and then applies
// T^H.
Result<Matrix> InteractionFactor::pullback_incident(const Matrix& g) const {
  QX_TRY(validate(local.blocks, g));
  Matrix y = g;
  QX_TRY(lu.solve_with(linalg::mut_view(y), true));
  return LocalMatrix::apply(local.blocks, y, true);
}

// ---- interacting matrix -------------------------------------------------------------

Result<InteractionResidual> solve_interacting(LocalMatrix local, Matrix coupling) {
  QX_TRY_ASSIGN(InteractionFactor factor, InteractionFactor::factorize(std::move(local), std::move(coupling)));
  const std::uint64_t n = factor.dimension();
  // The right-hand side of (I - T C) X = T must be dense, so the blocks are copied onto the
  // diagonal of an N x N zero matrix. With orders 2 and 3, the second block lands at (2, 2).
  QX_TRY_ASSIGN(Matrix dense, linalg::dense_zeros(n, n));
  Eigen::Index offset = 0;
  for (const Matrix& b : factor.local.blocks) {
    dense.block(offset, offset, b.rows(), b.cols()) = b;
    offset += b.rows();
  }
  QX_TRY_ASSIGN(Matrix x, factor.solve_system(std::move(dense)));
  return InteractionResidual{std::move(factor), std::move(x)};
}

Result<InteractionResidual> interaction_blocks(Blocks blocks, Matrix coupling) {
  QX_TRY_ASSIGN(LocalMatrix local, LocalMatrix::from_blocks(std::move(blocks)));
  return solve_interacting(std::move(local), std::move(coupling));
}

namespace {

// E = C X + I (or C x + a): the exciting field.
Matrix exciting(const Matrix& coupling, const Matrix& x) {
  // Returns only C X; each caller adds the identity or the incident field itself.
  return linalg::product_views(linalg::view(coupling), linalg::view(x));
}

// (I - T C)^-1 (dT E + T (dC x + extra)), extra added to dC x when given.
Result<Matrix> tangent(const InteractionFactor& f, const Blocks& dt, const Matrix& dc, const Matrix& e,
                       const Matrix& x, const Matrix* extra) {
  // w starts at zero in x's shape, then receives dT E. Next, T (dC x + extra) is added, and the
  // sum is solved through the stored factor.
  QX_TRY_ASSIGN(Matrix w, linalg::dense_zeros(static_cast<std::uint64_t>(x.rows()), static_cast<std::uint64_t>(x.cols())));
  LocalMatrix::apply_blocks_into(dt, w, e, false);
  Matrix v = linalg::product_views(linalg::view(dc), linalg::view(x));
  if (extra) v += *extra;
  QX_TRY_ASSIGN(Matrix u, LocalMatrix::apply(f.local.blocks, v, false));
  w += u;
  return f.solve_system(std::move(w));
}

}  // namespace

Result<Matrix> InteractionResidual::pushforward_blocks(const Blocks& local_tangents,
                                                       const Matrix& coupling_tangent) const {
  QX_TRY(factor.validate_tangents(local_tangents, coupling_tangent));
  // E = I + C X for the interacting matrix, where the identity plays the role of the incident
  // field.
  Matrix e = exciting(factor.coupling, interacting);
  e.diagonal().array() += 1.0;
  return tangent(factor, local_tangents, coupling_tangent, e, interacting, nullptr);
}

namespace {

// Scratch for one cotangent: coupling_cotangent overwrites both fields in place.
struct Adjoint {
  Matrix e, y;
};

Result<Adjoint> adjoint_solve(const InteractionResidual& r, const Matrix& g) {
  // The cotangent must have X's shape, N x N.
  if (!same_shape(g, r.interacting) || !linalg::all_finite(g)) {
    return Error::invalid_input("invalid interacting-matrix cotangent");
  }
  Matrix e = exciting(r.factor.coupling, r.interacting);
  e.diagonal().array() += 1.0;
  Matrix y = g;
  QX_TRY(r.factor.lu.solve_with(linalg::mut_view(y), true));
  return Adjoint{std::move(e), std::move(y)};
}

// C_bar = T^H Y X^H, with T^H Y in E's storage and C_bar in Y's.
Matrix coupling_cotangent(const InteractionResidual& r, Adjoint& a) {
  // After this call a.e holds T^H Y and E is gone, so block_gradients must read a.e before
  // coupling_cotangent runs.
  LocalMatrix::apply_blocks_into(r.factor.local.blocks, a.e, a.y, true);
  // Forms (T^H Y) X^H in y's storage, which is then moved out as C_bar.
  linalg::product_adjoint_right_into(a.y, a.e, r.interacting);
  return std::move(a.y);
}

}  // namespace

Result<std::pair<Blocks, Matrix>> InteractionResidual::pullback_blocks(const Matrix& cotangent) const {
  QX_TRY_ASSIGN(Adjoint a, adjoint_solve(*this, cotangent));
  // Must run before coupling_cotangent, which overwrites a.e.
  Blocks local_bar = LocalMatrix::block_gradients(factor.local.blocks, a.y, a.e);
  Matrix coupling_bar = coupling_cotangent(*this, a);
  return std::pair<Blocks, Matrix>{std::move(local_bar), std::move(coupling_bar)};
}

Result<std::pair<Matrix, Matrix>> InteractionResidual::pullback(const Matrix& cotangent) const {
  QX_TRY_ASSIGN(Adjoint a, adjoint_solve(*this, cotangent));
  // The dense variant keeps all of Y E^H, including the off-diagonal blocks that block_gradients
  // drops.
  Matrix local_bar = linalg::product_adjoint_right(a.y, a.e);
  Matrix coupling_bar = coupling_cotangent(*this, a);
  return std::pair<Matrix, Matrix>{std::move(local_bar), std::move(coupling_bar)};
}

// ---- illumination ---------------------------------------------------------------------

Result<IlluminateResidual> InteractionFactor::record(std::shared_ptr<const InteractionFactor> factor,
                                                     Matrix incident) {
  const InteractionFactor& f = *factor;
  // Validation fixes the incident shape at N rows with at least one column.
  QX_TRY(validate(f.local.blocks, incident));
  QX_TRY_ASSIGN(Matrix t, LocalMatrix::apply(f.local.blocks, incident, false));
  QX_TRY_ASSIGN(Matrix x, f.solve_system(std::move(t)));
  // The incident matrix's own storage becomes E = a + C x, so no separate exciting buffer is
  // allocated.
  incident += exciting(f.coupling, x);
  return IlluminateResidual{std::move(incident), std::move(x), std::move(factor)};
}

Result<Matrix> IlluminateResidual::pushforward(const Blocks& local_tangents, const Matrix& coupling_tangent,
                                               const Matrix& incident_tangent) const {
  QX_TRY(factor->validate_tangents(local_tangents, coupling_tangent));
  if (!same_shape(incident_tangent, scattered) || !linalg::all_finite(incident_tangent)) {
    return Error::invalid_input("incident tangent must be finite and match the incident fields");
  }
  // The incident tangent goes in as extra, so T da is added to T dC x before the solve.
  return tangent(*factor, local_tangents, coupling_tangent, exciting, scattered, &incident_tangent);
}

Result<std::tuple<Blocks, Matrix, Matrix>> IlluminateResidual::pullback(const Matrix& cotangent) const {
  const InteractionFactor& f = *factor;
  QX_TRY(InteractionFactor::validate(f.local.blocks, cotangent));
  // validate checks only the rows, so the column count is compared with the scattered fields
  // separately.
  if (cotangent.cols() != scattered.cols()) {
    return Error::invalid_input("cotangent shape must match scattered fields");
  }
  Matrix y = cotangent;
  QX_TRY(f.lu.solve_with(linalg::mut_view(y), true));
  // a_bar = T^H Y; it is reused below, since C_bar = T^H Y X^H = a_bar X^H.
  QX_TRY_ASSIGN(Matrix incident_bar, LocalMatrix::apply(f.local.blocks, y, true));
  Blocks local_bar = LocalMatrix::block_gradients(f.local.blocks, y, exciting);
  Matrix coupling_bar = linalg::product_adjoint_right(incident_bar, scattered);
  return std::tuple<Blocks, Matrix, Matrix>{std::move(local_bar), std::move(coupling_bar),
                                            std::move(incident_bar)};
}

}  // namespace quorix_core::cluster::interaction
