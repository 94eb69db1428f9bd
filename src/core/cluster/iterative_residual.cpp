// Tangents and cotangents of iterative sphere-cluster solves: one tangent
// (or adjoint) GMRES solve per recorded column, the coupling differentiated
// pair by pair from the plan's derivative table, never as a matrix.
#include <cmath>
#include <utility>

#include "core/cluster/iterative.hpp"
#include "core/numerics/complex.hpp"
#include "core/numerics/parallel/parallel.hpp"

namespace quorix_core::cluster::iterative {

namespace {

using numerics::mul;

bool finite(const Point& p) { return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]); }

// Exposes the column-major data of m as one span, matching the packed column layout the cluster
// operators expect.
std::span<const cplx> flat(const Matrix& m) { return {m.data(), static_cast<std::size_t>(m.size())}; }

// Copies v into a new column-major matrix with the given rows and columns.
Matrix to_matrix(const std::vector<cplx>& v, Eigen::Index rows, Eigen::Index cols) {
  return Eigen::Map<const Matrix>(v.data(), rows, cols);
}

// Cotangents of the positions and of k0 from the coupling.
struct CouplingGradient {
  std::vector<Point> positions;
  double k0 = 0.0;
};

}  // namespace

// The fields are rtol, atol, restart and max_iterations, in that order. A recorded rtol of 0
// becomes 1e-10, and atol is set to 0.
GmresOptions IterativeResidual::derivative_options() const {
  return {options.rtol > 0.0 ? options.rtol : 1e-10, 0.0, options.restart, options.max_iterations};
}

Result<Matrix> IterativeResidual::response() const {
  // Computes u = a + C x. incident and solution have the same shape, so their entries add one to
  // one.
  QX_TRY_ASSIGN(std::vector<cplx> u, cluster->coupling(flat(solution), static_cast<std::uint64_t>(solution.cols()), false));
  const cplx* a = incident.data();
  for (std::size_t e = 0; e < u.size(); ++e) u[e] += a[e];
  return to_matrix(u, solution.rows(), solution.cols());
}

Result<std::pair<Matrix, std::vector<ColumnConvergence>>> IterativeResidual::pushforward(
    std::span<const double> dradii, std::span<const cplx> depsilon, double dk0, std::span<const Point> dpositions,
    const Matrix& dincident) const {
  const IterativeSphereCluster& c = *cluster;
  const std::uint64_t n = c.radii.size();
  // Each tangent needs one entry per sphere, dincident must have the solution's shape, and all
  // values must be finite.
  bool ok = std::isfinite(dk0) && dradii.size() == n && depsilon.size() == n && dpositions.size() == n &&
            dincident.rows() == solution.rows() && dincident.cols() == solution.cols() &&
            numerics::memory::all_finite(dincident);
  for (std::uint64_t j = 0; ok && j < n; ++j) {
    ok = std::isfinite(dradii[j]) && std::isfinite(depsilon[j].real()) && std::isfinite(depsilon[j].imag()) &&
         finite(dpositions[j]);
  }
  if (!ok) return Error::invalid_input("invalid illumination tangents");
  QX_TRY_ASSIGN(const Matrix u, response());
  // dM of every sphere and degree: size tangent dk0 r + k0 dr, material (deps, 0, 0), vacuum fixed.
  SphereBlocks dm(n);
  for (std::uint64_t j = 0; j < n; ++j) {
    // Tangent of the size k0 r. With k0 = 2, r = 0.5, dk0 = 0.1 and dr = 0.01, dsize = 0.05 + 0.02
    // = 0.07.
    const double dsize = dk0 * c.radii[j] + c.k0 * dradii[j];
    // Only the sphere's permittivity varies, so the vacuum tangent is zero.
    const coeffs::material::Material dmat[2] = {{depsilon[j], cplx(0.0, 0.0), cplx(0.0, 0.0)},
                                                {cplx(0.0, 0.0), cplx(0.0, 0.0), cplx(0.0, 0.0)}};
    dm[j].reserve(c.mie_residuals[j].size());
    for (const MieResidual& r : c.mie_residuals[j]) {
      QX_TRY_ASSIGN(const Mat2 block, r.pushforward(std::span<const double>(&dsize, 1), dmat));
      dm[j].push_back(block);
    }
  }
  const std::uint64_t columns = static_cast<std::uint64_t>(solution.cols());
  // p = dT u, the change of the Mie blocks applied to the exciting field.
  const std::vector<cplx> p = c.apply_local(flat(u), dm);
  QX_TRY_ASSIGN(std::vector<cplx> q, c.coupling_tangent(flat(solution), columns, dpositions, dk0));
  const cplx* da = dincident.data();
  for (std::size_t e = 0; e < q.size(); ++e) q[e] += da[e];
  // Forms T (dC x + da) + dT u, the right-hand side of (I - T C) dx.
  std::vector<cplx> rhs = c.local(q, false);
  for (std::size_t e = 0; e < rhs.size(); ++e) rhs[e] += p[e];
  // Uses the same operator as the original solve, with the tolerances from derivative_options.
  QX_TRY_ASSIGN(BatchSolution dx, c.solve_rhs(to_matrix(rhs, solution.rows(), solution.cols()), derivative_options(), false));
  return std::pair{std::move(dx.solution), std::move(dx.convergence)};
}

Result<IterativeGradient> IterativeResidual::pullback(const Matrix& cotangent) const {
  if (cotangent.rows() != solution.rows() || cotangent.cols() != solution.cols() ||
      !numerics::memory::all_finite(cotangent)) {
    return Error::invalid_input("invalid illumination cotangent");
  }
  const IterativeSphereCluster& c = *cluster;
  // lambda = (I - T C)^-H g, obtained from the adjoint operator.
  QX_TRY_ASSIGN(BatchSolution adjoint, c.solve_rhs(cotangent, derivative_options(), true));
  const Matrix& lambda = adjoint.solution;
  QX_TRY_ASSIGN(const Matrix u, response());
  // mu = T^H lambda, which is also the cotangent of the incident columns.
  const std::vector<cplx> mu = c.local(flat(lambda), true);

  const std::uint64_t n = c.radii.size();
  const std::uint64_t b = c.block_size();
  const std::uint64_t d = c.dimension;
  const std::uint64_t columns = static_cast<std::uint64_t>(solution.cols());
  const cplx k(c.k0, 0.0);
  // Pair cotangents mu_h x_i^H reduced through the plan, destinations in
  // chunks of ceil(n / 64) spheres folded in order: the sums do not depend on
  // the thread count.
  const std::uint64_t chunk = std::max<std::uint64_t>(1, (n + 63) / 64);
  std::vector<std::uint64_t> starts;
  for (std::uint64_t h = 0; h < n; h += chunk) starts.push_back(h);
  auto zero = [&] { return CouplingGradient{std::vector<Point>(n, Point{0.0, 0.0, 0.0}), 0.0}; };
  QX_TRY_ASSIGN(CouplingGradient coupling, numerics::parallel::try_fold_ordered(
      std::move(starts), true, zero,
      [&](CouplingGradient acc, std::uint64_t first) -> Result<CouplingGradient> {
        // G is stored s-major at entry s b + dd, the layout passed to plan.pullback.
        std::vector<cplx> g(b * b);
        for (std::uint64_t h = first; h < std::min(n, first + chunk); ++h) {
          for (std::uint64_t i = 0; i < n; ++i) {
            if (i == h) continue;
            // G[dd][s] = sum over columns of mu[h B + dd] conj(x[i B + s]), column-major.
            for (std::uint64_t s = 0; s < b; ++s) {
              for (std::uint64_t dd = 0; dd < b; ++dd) {
                cplx sum{};
                for (std::uint64_t col = 0; col < columns; ++col) {
                  sum += mul(mu[col * d + h * b + dd], std::conj(solution(static_cast<Eigen::Index>(i * b + s),
                                                                          static_cast<Eigen::Index>(col))));
                }
                g[s * b + dd] = sum;
              }
            }
            const Point r{c.positions[h][0] - c.positions[i][0], c.positions[h][1] - c.positions[i][1],
                          c.positions[h][2] - c.positions[i][2]};
            // Returns the displacement and k cotangents for the single translation block (h, i).
            QX_TRY_ASSIGN(const auto pg, c.plan.pullback(r, true, g, k));
            for (int e = 0; e < 3; ++e) {
              // The displacement is r_h - r_i, so its cotangent adds to sphere h and subtracts
              // from sphere i.
              acc.positions[h][e] += pg.displacement[e];
              acc.positions[i][e] -= pg.displacement[e];
            }
            // k0 is real, so only the real part of the complex k cotangent is kept.
            acc.k0 += pg.k.real();
          }
        }
        return acc;
      },
      [](CouplingGradient left, CouplingGradient right) -> Result<CouplingGradient> {
        for (std::size_t j = 0; j < left.positions.size(); ++j) {
          for (int e = 0; e < 3; ++e) left.positions[j][e] += right.positions[j][e];
        }
        left.k0 += right.k0;
        return left;
      }));

  IterativeGradient out;
  // Radii and epsilon receive only Mie contributions, so they start at zero. Positions and k0
  // start from the coupling sums.
  out.inputs.radii.assign(n, 0.0);
  out.inputs.epsilon.assign(n, cplx(0.0, 0.0));
  out.inputs.positions = std::move(coupling.positions);
  out.inputs.k0 = coupling.k0;
  const std::uint64_t pairs = c.degree_index.size();
  for (std::uint64_t j = 0; j < n; ++j) {
    // G_l[p][q] = sum over orders and columns of lambda_p conj(u_q); slot 0 is p = 1.
    std::vector<Mat2> gl(c.mie_residuals[j].size());
    for (std::uint64_t kk = 0; kk < pairs; ++kk) {
      // Every m of degree l adds into the same 2 x 2 cotangent.
      Mat2& g = gl[c.degree_index[kk]];
      for (std::uint64_t col = 0; col < columns; ++col) {
        const auto at = static_cast<Eigen::Index>(j * b + 2 * kk);
        const auto cc = static_cast<Eigen::Index>(col);
        // Slot 0 holds polarisation 1, so slot 0 of lambda feeds row 1 of the block.
        const cplx l1 = lambda(at, cc), l0 = lambda(at + 1, cc);
        const cplx u1 = std::conj(u(at, cc)), u0 = std::conj(u(at + 1, cc));
        g(1, 1) += mul(l1, u1);
        g(1, 0) += mul(l1, u0);
        g(0, 1) += mul(l0, u1);
        g(0, 0) += mul(l0, u0);
      }
    }
    for (std::size_t l = 0; l < gl.size(); ++l) {
      QX_TRY_ASSIGN(const coeffs::mie::MieGradient mg, c.mie_residuals[j][l].pullback(gl[l]));
      // Chain rule through size = k0 r: d size / d r = k0 and d size / d k0 = r.
      out.inputs.radii[j] += c.k0 * mg.sizes[0];
      out.inputs.k0 += c.radii[j] * mg.sizes[0];
      // Index 0 is the sphere material; the vacuum has no cotangent.
      out.inputs.epsilon[j] += mg.epsilon[0];
    }
  }
  // a_bar = mu, because a enters only through T a.
  out.incident = to_matrix(mu, solution.rows(), solution.cols());
  out.convergence = std::move(adjoint.convergence);
  return out;
}

}  // namespace quorix_core::cluster::iterative
