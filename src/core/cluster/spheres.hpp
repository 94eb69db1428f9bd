// Clusters of homogeneous, achiral spheres in vacuum: the interacting
// T-matrix X = (I - T C)^-1 T with T the block diagonal of the sphere
// T-matrices (Mie solution) and C the coupling of outgoing waves, block
// (i, j) re-expanding the waves of sphere j about the centre of sphere i
// (helicity basis, displacement r_i - r_j, zero diagonal blocks).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "core/cluster/interaction.hpp"
#include "core/sw/plan/plan.hpp"
#include "core/tmatrix/sphere/sphere.hpp"

namespace quorix_core::cluster::spheres {

using interaction::Blocks;
using interaction::cplx;
using interaction::Matrix;
using Point = std::array<double, 3>;

struct ClusterParts {
  Blocks local;
  std::vector<tmatrix::sphere::SphereResidual> spheres;
  sw::plan::TranslationPlan plan;
  Matrix coupling;
};

struct SphereClusterGradient {
  std::vector<double> radii;
  std::vector<cplx> epsilon;
  std::vector<Point> positions;
  double k0 = 0.0;
};

struct SphereClusterResidual {
  std::vector<Point> positions;
  sw::plan::TranslationPlan plan;
  std::vector<tmatrix::sphere::SphereResidual> spheres;
  interaction::InteractionResidual interaction;
  double k0 = 0.0;

  Result<Matrix> pushforward(double dk0, std::span<const double> dradii, std::span<const cplx> depsilon,
                             std::span<const Point> dpositions) const;
  Result<SphereClusterGradient> pullback(const Matrix& cotangent) const;

  // lmax, n, k0, the positions, the sphere residuals, the interaction residual.
  static Result<std::uint64_t> state_size(std::uint64_t lmax, std::uint64_t n);
  Result<saved::Bytes> save_state() const;
  static Result<SphereClusterResidual> from_state(saved::ByteView bytes);
};

Status validate_spheres(double k0, std::span<const double> radii, std::span<const cplx> epsilon,
                        std::span<const Point> positions);
// The part of validate_spheres that needs only k0 and the counts (its first
// test, with its message), for callers that check before they copy.
Status check_counts(double k0, std::uint64_t radii, std::uint64_t epsilon, std::uint64_t positions);

Result<ClusterParts> cluster_parts(std::uint32_t lmax, double k0, std::span<const double> radii,
                                   std::span<const cplx> epsilon, std::span<const Point> positions);

// An n e x n e matrix whose off-diagonal block (i, j) is block(i, j) (e x e,
// column-major); block columns are filled in parallel.
using BlockFunction = std::function<Result<std::vector<cplx>>(std::uint64_t i, std::uint64_t j)>;
Result<Matrix> coupling_matrix(std::uint64_t n, std::uint64_t e, const BlockFunction& block);

Result<SphereClusterResidual> sphere_cluster(std::uint32_t lmax, double k0, std::span<const double> radii,
                                             std::span<const cplx> epsilon, std::span<const Point> positions);

Result<interaction::InteractionFactor> sphere_cluster_factor(std::uint32_t lmax, double k0,
                                                             std::span<const double> radii,
                                                             std::span<const cplx> epsilon,
                                                             std::span<const Point> positions);

Error invalid_state();

}  // namespace quorix_core::cluster::spheres
