// Matrix-free clusters of homogeneous spheres in vacuum: illuminations
// (I - T C) x = T a solved by batched restarted GMRES (linalg/gmres/batch.hpp)
// without forming C. T is block diagonal with the 2 x 2 Mie block of each
// sphere and degree on every (l, m) pair; C(t, i), t != i, is the translation
// of outgoing waves of sphere i to the centre of sphere t (displacement
// r_t - r_i, helicity basis), applied pair by pair from one shared plan.
//
// A coefficient vector holds n blocks of B = 2 lmax (lmax + 2) entries in the
// order of sw::modes: entry j B + 2k + s is sphere j, (l, m) pair k, slot s
// (slot 0 polarisation 1, slot 1 polarisation 0). Several columns are stored
// one after another (column-major).
//
// Derivatives (iterative_residual.cpp): with u = a + C x,
//   (I - T C) dx = dT u + T (dC x + da),
// and for the cotangent g of x, lambda = (I - T C)^-H g, mu = T^H lambda:
//   a_bar = mu,  C_bar(t, i) = mu_t x_i^H,  M_bar(j, l) = sum lambda u^H
// over the (l, m) pairs of degree l of sphere j.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "core/cluster/spheres.hpp"
#include "core/coeffs/mie/mie.hpp"
#include "core/linalg/gmres/batch.hpp"
#include "core/saved/reader.hpp"
#include "core/saved/writer.hpp"
#include "core/sw/plan/plan.hpp"

namespace quorix_core::cluster::iterative {

using coeffs::mie::MieResidual;
using coeffs::small::Mat2;
using linalg::gmres::BatchSolution;
using linalg::gmres::ColumnConvergence;
using linalg::gmres::GmresOptions;
using spheres::cplx;
using spheres::Matrix;
using spheres::Point;
using spheres::SphereClusterGradient;

// 2 x 2 blocks per sphere and degree (index l - 1).
using SphereBlocks = std::vector<std::vector<Mat2>>;

// The translation plan regrouped by (l, m) pairs. In the helicity basis the
// block of polarisation 1 is A + B and that of polarisation 0 is A - B
// (A, B the two series of the coupling coefficients) over the same
// harmonics, so one pass over the terms of polarisation 1, summing the two
// series apart, gives both blocks.
struct HelicityPairs {
  std::vector<sw::plan::PlanTerm> terms;
  // Pair (destination a, source b) at a + P b: the A terms in
  // [starts[k], splits[k]), the B terms in [splits[k], starts[k + 1]).
  std::vector<std::uint64_t> starts, splits;
  std::uint64_t orders = 0;  // P, the (l, m) pairs of the mode list

  // Empty when the plan does not have this structure.
  static Result<HelicityPairs> from_plan(const sw::plan::TranslationPlan& plan, std::uint64_t modes);
  bool empty() const noexcept { return starts.empty(); }
  // y += T x, or y += T^H x, as TranslationPlan::apply_table.
  void apply(std::span<const cplx> list, sw::plan::ConstMatrixView x, sw::plan::MatrixView y, bool adjoint,
             std::span<const sw::plan::PairValue> replaced = {}) const;
};

struct IterativeSphereCluster {
  std::vector<double> radii;
  std::vector<Point> positions;
  std::vector<std::vector<MieResidual>> mie_residuals;  // per sphere, degrees 1 ... lmax
  std::vector<std::uint32_t> degree_index;              // l - 1 per (l, m) pair
  sw::plan::TranslationPlan plan;
  HelicityPairs pairs;  // the plan regrouped for the coupling products
  double k0 = 0.0;
  std::uint64_t dimension = 0;

  static Result<IterativeSphereCluster> create(std::uint32_t lmax, double k0, std::span<const double> radii,
                                               std::span<const cplx> epsilon, std::span<const Point> positions);
  // A cluster of already computed parts (saved states); nothing is validated.
  static Result<IterativeSphereCluster> assemble(double k0, std::vector<double> radii, std::vector<Point> positions,
                                                 std::vector<std::vector<MieResidual>> mie_residuals);

  std::uint64_t lmax() const noexcept { return mie_residuals.empty() ? 0 : mie_residuals[0].size(); }
  std::uint64_t block_size() const noexcept { return degree_index.size() * 2; }

  // T x or T^H x for whole columns.
  std::vector<cplx> local(std::span<const cplx> x, bool adjoint) const;
  // The block-diagonal operator with blocks[j][l - 1] in place of the Mie blocks.
  std::vector<cplx> apply_local(std::span<const cplx> u, const SphereBlocks& blocks) const;
  // C x or C^H x for `columns` columns.
  Result<std::vector<cplx>> coupling(std::span<const cplx> x, std::uint64_t columns, bool adjoint) const;
  // dC x for position tangents and a k0 tangent.
  Result<std::vector<cplx>> coupling_tangent(std::span<const cplx> x, std::uint64_t columns,
                                             std::span<const Point> dpositions, double dk0) const;

  // Checks the options and the incident columns, then solves for T a.
  Result<BatchSolution> solve(const Matrix& incident, const GmresOptions& options) const;
  // (I - T C) X = rhs, or (I - C^H T^H) X = rhs with adjoint.
  Result<BatchSolution> solve_rhs(const Matrix& rhs, const GmresOptions& options, bool adjoint) const;
};

struct IterativeGradient {
  SphereClusterGradient inputs;  // radii, epsilon, positions, k0
  Matrix incident;
  std::vector<ColumnConvergence> convergence;
};

struct IterativeResidual {
  Matrix incident;  // a, as given to the solve
  Matrix solution;  // x
  std::vector<ColumnConvergence> convergence;
  std::shared_ptr<const IterativeSphereCluster> cluster;
  GmresOptions options;

  // u = a + C x: the field exciting each sphere.
  Result<Matrix> response() const;
  Result<std::pair<Matrix, std::vector<ColumnConvergence>>> pushforward(std::span<const double> dradii,
                                                                       std::span<const cplx> depsilon, double dk0,
                                                                       std::span<const Point> dpositions,
                                                                       const Matrix& dincident) const;
  Result<IterativeGradient> pullback(const Matrix& cotangent) const;
  // Tangent and adjoint solves: the recorded rtol (1e-10 when it is 0), atol 0.
  GmresOptions derivative_options() const;

  static Result<std::uint64_t> state_size(std::uint64_t lmax, std::uint64_t particles, std::uint64_t columns);
  Result<saved::Bytes> save_state() const;
  static Result<IterativeResidual> from_state(saved::ByteView bytes);
};

}  // namespace quorix_core::cluster::iterative
