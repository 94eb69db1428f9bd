/*
 * Builds and applies the matrix-free multiple-scattering operator of a sphere cluster. create
 * validates the spheres and computes each sphere's Mie residuals for degrees 1 to lmax. assemble
 * then derives the degree index, the shared translation plan, its helicity regrouping and the
 * vector dimension. local and apply_local apply 2 x 2 blocks to each (l, m) pair, while coupling
 * and coupling_tangent apply the sphere-to-sphere translations through coupling_action. solve
 * multiplies the incident columns by the Mie blocks and passes the result to solve_rhs, which
 * wraps x - T C x (or its adjoint) as the operator for batched GMRES.
 */
#include "core/cluster/iterative.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "core/basis/spherical.hpp"
#include "core/numerics/complex.hpp"
#include "core/numerics/parallel/parallel.hpp"
#include "core/tmatrix/sphere/sphere.hpp"

namespace quorix_core::cluster::iterative {

namespace {

using numerics::mul;
using sw::plan::ConstMatrixView;
using sw::plan::MatrixView;
using sw::plan::PairValue;

// Componentwise a - b. The forward coupling uses positions[t] - positions[i], the displacement
// from source to destination.
Point difference(const Point& a, const Point& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }

// Rows [offset, offset + rows) of every column of packed columns of length n.
ConstMatrixView rows_of(std::span<const cplx> x, std::uint64_t n, std::uint64_t offset, std::uint64_t rows,
                        std::uint64_t columns) {
  // Row stride is 1 and column stride is n, so entry (r, col) is x[offset + r + col n]. With n =
  // 48, offset = 16 and rows = 16, column 1 reads x[64, 80).
  return {x.data() + offset, rows, columns, 1, static_cast<std::int64_t>(n)};
}

// One B x columns block per destination sphere t, each the sum over sources
// i != t in increasing order of pair(t, i, x_i, block); destinations run in
// parallel and the blocks are scattered in sphere order, so the result does
// not depend on the thread count.
template <class Pair>
Result<std::vector<cplx>> coupling_action(const IterativeSphereCluster& c, std::span<const cplx> x,
                                          std::uint64_t columns, Pair&& pair) {
  const std::uint64_t n = c.radii.size();
  const std::uint64_t b = c.block_size();
  const std::uint64_t d = c.dimension;
  // Each destination builds its own block, so the threads write nothing shared. An error from any
  // pair ends the map and is returned.
  QX_TRY_ASSIGN(auto blocks, numerics::parallel::try_map(n, true, [&](std::uint64_t t) -> Result<std::vector<cplx>> {
    // pair adds into y, so the block must start at zero for the sum over sources to hold.
    QX_TRY_ASSIGN(std::vector<cplx> block, numerics::memory::allocate<cplx>(b * columns));
    // The block is packed with column stride b, while the columns of x have stride d.
    const MatrixView y{block.data(), b, columns, 1, static_cast<std::int64_t>(b)};
    for (std::uint64_t i = 0; i < n; ++i) {
      if (i == t) continue;
      // Source i contributes its b rows, taken from every column of x.
      QX_TRY(pair(t, i, rows_of(x, d, i * b, b, columns), y));
    }
    return block;
  }));
  QX_TRY_ASSIGN(std::vector<cplx> out, numerics::memory::allocate<cplx>(d * columns));
  // Column col of block t lands at out[col d + t b]. With b = 16 and d = 48, column 1 of block 2
  // fills out[64, 80).
  for (std::uint64_t t = 0; t < n; ++t) {
    for (std::uint64_t col = 0; col < columns; ++col) {
      std::copy_n(blocks[t].begin() + static_cast<std::ptrdiff_t>(col * b), b,
                  out.begin() + static_cast<std::ptrdiff_t>(col * d + t * b));
    }
  }
  return out;
}

// out = the block-diagonal operator with block(j, l - 1) on every (l, m)
// pair of sphere j (or its adjoint) applied to whole columns of x.
template <class Block>
std::vector<cplx> block_diagonal(const IterativeSphereCluster& c, std::span<const cplx> x, bool adjoint,
                                 Block&& block) {
  std::vector<cplx> out(x.size());
  const std::uint64_t n = c.radii.size();
  const std::uint64_t pairs = c.degree_index.size();
  // The column count comes from the length. A zero dimension gives no columns instead of a
  // division by zero.
  const std::uint64_t columns = c.dimension == 0 ? 0 : x.size() / c.dimension;
  for (std::uint64_t col = 0; col < columns; ++col) {
    for (std::uint64_t j = 0; j < n; ++j) {
      for (std::uint64_t k = 0; k < pairs; ++k) {
        // degree_index maps pair k to l - 1, the index into the per-degree blocks.
        const Mat2& m = block(j, c.degree_index[k]);
        // 2 pairs is the block size B, so this is slot 0 of pair k of sphere j in column col.
        const std::uint64_t at = col * c.dimension + j * 2 * pairs + 2 * k;
        // Slot 0 holds polarisation 1 and slot 1 holds polarisation 0, so the matrix indices
        // follow polarisation, not slot.
        const cplx x1 = x[at], x0 = x[at + 1];
        if (adjoint) {
          // This is the conjugate transpose: entry (p, q) of M^H is conj(m(q, p)).
          out[at] = mul(std::conj(m(1, 1)), x1) + mul(std::conj(m(0, 1)), x0);
          out[at + 1] = mul(std::conj(m(0, 0)), x0) + mul(std::conj(m(1, 0)), x1);
        } else {
          out[at] = mul(m(1, 1), x1) + mul(m(1, 0), x0);
          out[at + 1] = mul(m(0, 0), x0) + mul(m(0, 1), x1);
        }
      }
    }
  }
  return out;
}

// y += T x (or T^H x) for the translation block whose harmonic values are
// `list`, the pairs in `replaced` taking their listed values.
void apply_pair(const IterativeSphereCluster& c, std::span<const cplx> list, std::span<const PairValue> replaced,
                ConstMatrixView x, MatrixView y, bool adjoint) {
  // HelicityPairs is empty when the plan could not be regrouped. In that case the general table
  // product performs the same accumulation.
  if (c.pairs.empty()) {
    c.plan.apply_table(list, x, y, adjoint, replaced);
  } else {
    c.pairs.apply(list, x, y, adjoint, replaced);
  }
}

bool finite_columns(const Matrix& m) { return numerics::memory::all_finite(m); }

}  // namespace

Result<IterativeSphereCluster> IterativeSphereCluster::create(std::uint32_t lmax, double k0,
                                                              std::span<const double> radii,
                                                              std::span<const cplx> epsilon,
                                                              std::span<const Point> positions) {
  // Validation runs first, so the loops below can index epsilon and positions by sphere.
  QX_TRY(spheres::validate_spheres(k0, radii, epsilon, positions));
  QX_TRY_ASSIGN(const std::vector<sw::Mode> modes, sw::modes(lmax));
  const std::uint64_t n = radii.size();
  // Keeps n times the modes per sphere, which later becomes the dimension, within 64 bits.
  if (n > std::numeric_limits<std::uint64_t>::max() / modes.size()) {
    return Error::invalid_input("cluster is too large");
  }
  std::vector<std::vector<MieResidual>> mie_residuals(n);
  for (std::uint64_t j = 0; j < n; ++j) {
    // Mie size parameter k0 r of sphere j.
    const double size = k0 * radii[j];
    // The first material is the sphere with its permittivity, and the second is the surrounding
    // vacuum.
    const coeffs::material::Material materials[2] = {{epsilon[j], cplx(1.0, 0.0), cplx(0.0, 0.0)},
                                                     {cplx(1.0, 0.0), cplx(1.0, 0.0), cplx(0.0, 0.0)}};
    mie_residuals[j].reserve(lmax);
    // Degree l is stored at index l - 1, the indexing that degree_index and lmax() rely on.
    for (std::uint32_t l = 1; l <= lmax; ++l) {
      QX_TRY_ASSIGN(MieResidual m, coeffs::mie::mie(l, std::span<const double>(&size, 1), materials));
      mie_residuals[j].push_back(std::move(m));
    }
  }
  return assemble(k0, std::vector<double>(radii.begin(), radii.end()),
                  std::vector<Point>(positions.begin(), positions.end()), std::move(mie_residuals));
}

Result<IterativeSphereCluster> IterativeSphereCluster::assemble(double k0, std::vector<double> radii,
                                                                std::vector<Point> positions,
                                                                std::vector<std::vector<MieResidual>> mie_residuals) {
  IterativeSphereCluster c;
  // lmax is read back from the first sphere's residual count, so a cluster without spheres gets
  // lmax 0.
  const auto lmax = static_cast<std::uint32_t>(mie_residuals.empty() ? 0 : mie_residuals[0].size());
  QX_TRY_ASSIGN(const std::vector<sw::Mode> modes, sw::modes(lmax));
  c.degree_index = tmatrix::sphere::degree_indices(lmax);
  QX_TRY_ASSIGN(c.plan, sw::plan::TranslationPlan::between(modes, modes, true));
  // from_plan returns an empty regrouping, not an error, when the plan lacks the helicity
  // structure.
  QX_TRY_ASSIGN(c.pairs, HelicityPairs::from_plan(c.plan, modes.size()));
  // Computed before radii is moved from, because after the move the parameter no longer holds the
  // spheres.
  c.dimension = radii.size() * modes.size();
  c.radii = std::move(radii);
  c.positions = std::move(positions);
  c.mie_residuals = std::move(mie_residuals);
  c.k0 = k0;
  return c;
}

std::vector<cplx> IterativeSphereCluster::local(std::span<const cplx> x, bool adjoint) const {
  return block_diagonal(*this, x, adjoint,
                        [&](std::uint64_t j, std::uint32_t l) -> const Mat2& { return mie_residuals[j][l].block; });
}

std::vector<cplx> IterativeSphereCluster::apply_local(std::span<const cplx> u, const SphereBlocks& blocks) const {
  // Forward only, with caller-supplied blocks indexed [sphere][l - 1] used in place of the Mie
  // blocks.
  return block_diagonal(*this, u, false, [&](std::uint64_t j, std::uint32_t l) -> const Mat2& { return blocks[j][l]; });
}

Result<std::vector<cplx>> IterativeSphereCluster::coupling(std::span<const cplx> x, std::uint64_t columns,
                                                           bool adjoint) const {
  const cplx k(k0, 0.0);
  return coupling_action(*this, x, columns,
                         [&](std::uint64_t t, std::uint64_t i, ConstMatrixView xi, MatrixView y) -> Status {
                           // Block (t, i) of C^H is the adjoint of C(i, t), whose displacement is
                           // r_i - r_t. apply_pair then applies that block transposed and
                           // conjugated.
                           const Point r = adjoint ? difference(positions[i], positions[t])
                                                   : difference(positions[t], positions[i]);
                           // Harmonic values are recomputed for every pair on every call, so
                           // nothing is cached between applications.
                           QX_TRY_ASSIGN(const std::vector<cplx> values, plan.values(r, true, k));
                           // Pairs that need normalised values get them here, and apply_pair uses
                           // these in place of the summed terms.
                           QX_TRY_ASSIGN(const auto replaced, plan.normalised_pair_values(r, true, k, values));
                           apply_pair(*this, values, replaced, xi, y, adjoint);
                           return {};
                         });
}

Result<std::vector<cplx>> IterativeSphereCluster::coupling_tangent(std::span<const cplx> x, std::uint64_t columns,
                                                                   std::span<const Point> dpositions,
                                                                   double dk0) const {
  const cplx k(k0, 0.0);
  return coupling_action(*this, x, columns,
                         [&](std::uint64_t t, std::uint64_t i, ConstMatrixView xi, MatrixView y) -> Status {
                           // Only a forward tangent exists, so the displacement here is always r_t
                           // - r_i.
                           const Point r = difference(positions[t], positions[i]);
                           QX_TRY_ASSIGN(const auto table, plan.table(r, true, k));
                           const Point dr = difference(dpositions[t], dpositions[i]);
                           // Listed pairs take their tangent values from the plan instead of the
                           // sum over differentiated terms.
                           QX_TRY_ASSIGN(const auto replaced,
                                         plan.normalised_pair_tangents(r, true, table, dr, k, cplx(dk0, 0.0)));
                           QX_TRY_ASSIGN(std::vector<cplx> tangent, numerics::memory::allocate<cplx>(table.size()));
                           // Entries 1 to 4 of each table row are weighted by dr and dk0, giving
                           // each harmonic value's directional derivative.
                           for (std::size_t h = 0; h < table.size(); ++h) {
                             const auto& e = table[h];
                             tangent[h] = e[1] * dr[0] + e[2] * dr[1] + e[3] * dr[2] + e[4] * dk0;
                           }
                           apply_pair(*this, tangent, replaced, xi, y, false);
                           return {};
                         });
}

Result<BatchSolution> IterativeSphereCluster::solve(const Matrix& incident, const GmresOptions& options) const {
  QX_TRY(options.validate());
  // Each column needs dimension rows (n B entries), and at least one column is required.
  if (incident.cols() < 1 || static_cast<std::uint64_t>(incident.rows()) != dimension || !finite_columns(incident)) {
    return Error::invalid_input(
        "incident coefficients must be finite, with one row per local multipole and at least one column");
  }
  // The right-hand side is T a, so the solution x satisfies (I - T C) x = T a.
  const std::vector<cplx> b = local(std::span<const cplx>(incident.data(), static_cast<std::size_t>(incident.size())), false);
  const Matrix rhs = Eigen::Map<const Matrix>(b.data(), incident.rows(), incident.cols());
  return solve_rhs(rhs, options, false);
}

Result<BatchSolution> IterativeSphereCluster::solve_rhs(const Matrix& rhs, const GmresOptions& options,
                                                        bool adjoint) const {
  // A x = x - T C x, or A^H x = x - C^H T^H x.
  const linalg::gmres::PackedOperator apply = [&](std::span<const cplx> x,
                                                  std::uint64_t columns) -> Result<std::vector<cplx>> {
    std::vector<cplx> y;
    if (adjoint) {
      // In the adjoint, T^H is applied first and then C^H, the reverse of the forward order.
      QX_TRY_ASSIGN(y, coupling(local(x, true), columns, true));
    } else {
      QX_TRY_ASSIGN(const std::vector<cplx> cx, coupling(x, columns, false));
      y = local(cx, false);
    }
    // Relies on the coupling output having the same length as x, d entries per column.
    for (std::size_t e = 0; e < y.size(); ++e) y[e] = x[e] - y[e];
    return y;
  };
  return linalg::gmres::gmres_batch(apply, rhs, options);
}

}  // namespace quorix_core::cluster::iterative
