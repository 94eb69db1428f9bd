// Sphere clusters: X against a dense solve with T from the sphere T-matrices
// and C from the expansion of the cluster basis with itself, the factor's
// solves, the particle-cluster route, validation order, the error of the
// lowest failing sphere or block column, derivatives and saved states.
#include "core/cluster/spheres.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>

#include "core/cluster/particles.hpp"
#include "linalg/linalg_support.hpp"
#include "sw/particles.hpp"
#include "test_support.hpp"

namespace {

using namespace quorix_core::cluster;
using spheres::Point;
using spheres::SphereClusterResidual;
using quorix_test::error_text;
using quorix_test::ThreadBudget;
using quorix_test::linalg::max_abs;
using quorix_test::linalg::random_matrix;
using quorix_test::linalg::same_bits;
using cplx = std::complex<double>;
using Matrix = interaction::Matrix;

const double kNan = std::numeric_limits<double>::quiet_NaN();
// Expected for a k0 or radius that is nonpositive or not finite, for no spheres, for mismatched
// lengths, and for a permittivity or coordinate that is not finite.
const char* kSphereMessage = "require positive finite k0 and radii, and matching finite permittivities and positions";
// Expected when two spheres touch or overlap, or when a coordinate difference is not finite.
const char* kSeparation = "spherical particles must have finite separation and must not touch or overlap";

// Default cluster: three separated spheres with lmax 2, so 16 modes each and 48 in all. Tests copy
// and edit it.
struct Cluster {
  std::uint32_t lmax = 2;
  double k0 = 2.0;
  std::vector<double> radii{0.3, 0.25, 0.2};
  std::vector<cplx> eps{{4.0, 0.1}, {2.25, 0.0}, {6.0, 0.5}};
  std::vector<Point> positions{{0.0, 0.0, 0.0}, {0.8, 0.1, -0.2}, {-0.1, 0.7, 0.5}};

  // The residual and the factor take the same inputs, and the validation test expects identical
  // messages from both.
  auto residual() const { return spheres::sphere_cluster(lmax, k0, radii, eps, positions); }
  auto factor() const { return spheres::sphere_cluster_factor(lmax, k0, radii, eps, positions); }
};

interaction::Blocks sphere_blocks(const Cluster& c) {
  interaction::Blocks out;
  for (std::size_t i = 0; i < c.radii.size(); ++i) {
    // Sphere i has permittivity eps[i] inside an outer layer of permittivity 1.
    const quorix_core::tmatrix::sphere::Material layers[2] = {{c.eps[i], 1.0, 0.0}, {1.0, 1.0, 0.0}};
    // One radius per sphere, passed as a single-element span.
    auto s = quorix_core::tmatrix::sphere::sphere(c.lmax, std::span<const double>(&c.radii[i], 1), layers, c.k0);
    EXPECT_TRUE(s) << error_text(s);
    const auto e = static_cast<Eigen::Index>(s->matrix.rows());
    // The T-matrix data is viewed as e x e in Eigen's default column-major order and copied into
    // the block.
    out.push_back(Eigen::Map<const Matrix>(s->matrix.data(), e, e));
  }
  return out;
}

quorix_core::sw::expansion::SwBasis cluster_basis(const Cluster& c) {
  return quorix_test::particles({c.positions.begin(), c.positions.end()}, c.lmax);
}

// (I - T C)^-1 T with T dense and C the outgoing expansion of the basis with itself.
Matrix dense_reference(const Cluster& c) {
  const interaction::Blocks t = sphere_blocks(c);
  // Every sphere shares lmax, so all blocks have the same order e and block i starts at row i * e.
  const Eigen::Index e = t[0].rows(), n = e * static_cast<Eigen::Index>(t.size());
  Matrix dense = Matrix::Zero(n, n);
  for (std::size_t i = 0; i < t.size(); ++i) dense.block(i * e, i * e, e, e) = t[i];
  // Both wavenumbers equal k0, and C is the expansion of the cluster basis with itself.
  auto coupling = quorix_core::sw::expansion::expansion(cluster_basis(c), cluster_basis(c), {c.k0, c.k0}, true, true);
  EXPECT_TRUE(coupling) << error_text(coupling);
  return (Matrix::Identity(n, n) - dense * coupling->first).partialPivLu().solve(dense);
}

TEST(SphereCluster, MatchesDenseSolveFactorAndParticleCluster) {
  const Cluster c;
  auto r = c.residual();
  ASSERT_TRUE(r) << error_text(r);
  const Matrix& x = r->interaction.interacting;
  const Matrix expected = dense_reference(c);
  // 3 spheres times 16 modes for lmax 2.
  ASSERT_EQ(x.rows(), 48);
  EXPECT_LT(max_abs(x - expected), 1e-13 * max_abs(expected));

  // The factor solves (I - T C) y = T a for the same X.
  auto f = c.factor();
  ASSERT_TRUE(f) << error_text(f);
  const Matrix a = random_matrix(48, 3, 7);
  // ta = T a, built from the factor's own local blocks.
  auto ta = interaction::LocalMatrix::apply(f->local.blocks, a, false);
  ASSERT_TRUE(ta);
  // solve_system returns y with (I - T C) y = T a, so y must equal X a.
  auto y = f->solve_system(*ta);
  ASSERT_TRUE(y) << error_text(y);
  EXPECT_LT(max_abs(*y - x * a), 1e-13 * max_abs(x * a));

  // The same spheres as a particle cluster of their T-matrices.
  auto p = particles::particle_cluster(sphere_blocks(c), cluster_basis(c), {c.k0, c.k0}, true);
  ASSERT_TRUE(p) << error_text(p);
  EXPECT_LT(max_abs(p->interaction_residual.interacting - x), 1e-13 * max_abs(x));

  // One sphere: C = 0 and X is its T-matrix.
  const Cluster one{1, 3.0, {0.4}, {{5.0, 0.2}}, {{0.1, -2.0, 3.0}}};
  auto single = one.residual();
  ASSERT_TRUE(single);
  // isZero(0.0) requires every coupling entry to be exactly zero, with no tolerance.
  EXPECT_TRUE(single->interaction.factor.coupling.isZero(0.0));
  EXPECT_LT(max_abs(single->interaction.interacting - sphere_blocks(one)[0]), 1e-16);
}

TEST(SphereCluster, ValidationOrderAndMessages) {
  struct Case {
    const char* what;
    Cluster cluster;
    std::string message;
  };
  // Base for each case: two spheres of radii 0.3 and 0.2 at distance 0.6, so 0.1 apart, with one
  // field then changed.
  auto with = [](auto change) {
    Cluster c;
    c.radii = {0.3, 0.2};
    c.eps = {{4.0, 0.0}, {2.0, 0.0}};
    c.positions = {{0.0, 0.0, 0.0}, {0.0, 0.0, 0.6}};
    change(c);
    return c;
  };
  // The cases run in this order: k0, counts, radii and permittivities, then finiteness before pair
  // separation, then separation, then lmax, then a failure inside the T-matrix. Touching exactly
  // is radii 0.25 + 0.25 at distance 0.5. Overlapping is distance 0.3 against 0.5. 1e308 -
  // (-1e308) overflows to infinity.
  const std::vector<Case> cases = {
      {"k0 zero", with([](Cluster& c) { c.k0 = 0.0; }), kSphereMessage},
      {"k0 infinite", with([](Cluster& c) { c.k0 = INFINITY; }), kSphereMessage},
      {"no spheres", with([](Cluster& c) { c.radii = {}, c.eps = {}, c.positions = {}; }), kSphereMessage},
      {"eps length", with([](Cluster& c) { c.eps.pop_back(); }), kSphereMessage},
      {"negative radius", with([](Cluster& c) { c.radii[1] = -0.2; }), kSphereMessage},
      {"NaN permittivity", with([](Cluster& c) { c.eps[1] = cplx(2.0, kNan); }), kSphereMessage},
      // A non-finite coordinate is caught before any pair is tested.
      {"NaN coordinate", with([](Cluster& c) { c.positions[1][0] = kNan, c.positions[0] = c.positions[1]; }),
       kSphereMessage},
      {"touching exactly", with([](Cluster& c) { c.positions[1] = {0.0, 0.0, 0.5}, c.radii = {0.25, 0.25}; }),
       kSeparation},
      {"overlapping", with([](Cluster& c) { c.positions[1] = {0.1, 0.2, 0.2}; }), kSeparation},
      {"difference overflows", with([](Cluster& c) { c.positions = {{1e308, 0, 0}, {-1e308, 0, 0}}; }), kSeparation},
      // Invalid spheres are reported before lmax.
      {"lmax 0, bad radius", with([](Cluster& c) { c.lmax = 0, c.radii[0] = 0.0; }), kSphereMessage},
      {"lmax 0", with([](Cluster& c) { c.lmax = 0; }), "require 1 <= lmax <= 128"},
      {"lmax 129", with([](Cluster& c) { c.lmax = 129; }), "require 1 <= lmax <= 128"},
      // Zero passes validation and fails in the sphere's T-matrix.
      {"zero permittivity", with([](Cluster& c) { c.eps[1] = 0.0; }),
       "require finite materials with nonzero epsilon and mu"},
  };
  // The residual and the factor must report the same first failure.
  for (const Case& k : cases) {
    EXPECT_EQ(error_text(k.cluster.residual()), k.message) << k.what;
    EXPECT_EQ(error_text(k.cluster.factor()), k.message) << k.what;
  }
  // Touching is refused, the next larger distance accepted.
  Cluster near = with([](Cluster& c) { c.radii = {0.25, 0.25}, c.lmax = 1; });
  // The smallest double above 0.5 puts the centres just beyond the sum of the radii.
  near.positions[1][2] = std::nextafter(0.5, 1.0);
  EXPECT_TRUE(near.residual());
}

TEST(SphereCluster, LowestFailingIndexWins) {
  // Sphere 2 fails in its material check, sphere 4 in its Bessel functions;
  // whichever is first in sphere order is reported, for any thread count.
  Cluster c;
  // Six spheres of radius 0.1 at spacing 0.3 along x pass separation, so failures come only from
  // single spheres.
  c.radii.assign(6, 0.1);
  c.eps.assign(6, cplx(4.0, 0.0));
  c.positions.clear();
  for (int i = 0; i < 6; ++i) c.positions.push_back({0.3 * i, 0.0, 0.0});
  const std::string material = "require finite materials with nonzero epsilon and mu";
  // The Bessel failure text is taken from a single sphere with permittivity 1e300 rather than
  // written out.
  const std::string bessel = error_text(Cluster{c.lmax, c.k0, {0.1}, {1e300}, {{0, 0, 0}}}.residual());
  // It must be an error, and a different one from the material message, so the two orderings can
  // be told apart.
  ASSERT_NE(bessel, "<ok>");
  ASSERT_NE(bessel, material);
  // Each ordering is checked with thread budgets of 1 and 8.
  for (std::uint64_t threads : {1, 8}) {
    ThreadBudget budget(threads);
    // Sphere 2 fails first, so its material message wins over the Bessel failure of sphere 4.
    c.eps[2] = 0.0, c.eps[4] = 1e300;
    EXPECT_EQ(error_text(c.residual()), material) << threads;
    // Swapped: sphere 2 now fails in its Bessel functions and sphere 4 in its material, so the
    // Bessel text is expected.
    c.eps[2] = 1e300, c.eps[4] = 0.0;
    EXPECT_EQ(error_text(c.residual()), bessel) << threads;
  }

  // Coupling blocks: the lowest failing block column, and within it the
  // lowest destination sphere, gives the error; diagonal blocks are never asked.
  auto block = [](std::uint64_t i, std::uint64_t j) -> quorix_core::Result<std::vector<cplx>> {
    if (i == j) return quorix_core::Error::invalid_input("diagonal block requested");
    // Failing pairs, with i the destination sphere and j the block column: (2,5), (7,3), (4,3) and
    // (0,9).
    if ((j == 5 && i == 2) || (j == 3 && (i == 7 || i == 4)) || (j == 9 && i == 0)) {
      return quorix_core::Error::invalid_input("block " + std::to_string(i) + " " + std::to_string(j));
    }
    // Four entries fill a 2 x 2 block for order 2, each equal to (i, j), so entries show which
    // block they came from.
    return std::vector<cplx>(4, cplx(static_cast<double>(i), static_cast<double>(j)));
  };
  for (std::uint64_t threads : {1, 8}) {
    ThreadBudget budget(threads);
    // With 12 spheres the lowest failing column is 3, and within it destination 4 comes before 7.
    // That gives "block 4 3", even though (2,5) and (0,9) also fail.
    EXPECT_EQ(error_text(spheres::coupling_matrix(12, 2, block)), "block 4 3") << threads;
    // With 3 spheres no requested pair fails.
    auto ok = spheres::coupling_matrix(3, 2, block);
    ASSERT_TRUE(ok) << error_text(ok);
    // Row 5 lies in sphere 2 (rows 4 and 5) and column 0 in sphere 0, so the entry comes from
    // block(2, 0) = (2, 0).
    EXPECT_EQ((*ok)(5, 0), cplx(2.0, 0.0));
    // Entry (1,1) lies inside the diagonal block of sphere 0, which is never requested and stays
    // zero.
    EXPECT_EQ((*ok)(1, 1), cplx(0.0, 0.0));
  }
  // 2^33 spheres of order 2^31 report the size error instead of any block failure.
  EXPECT_EQ(error_text(spheres::coupling_matrix(std::uint64_t{1} << 33, std::uint64_t{1} << 31, block)),
            "cluster is too large");
}

// Tangent directions of every input, shared by the difference and the adjoint tests.
struct Direction {
  double k0;
  std::vector<double> radii;
  std::vector<cplx> eps;
  std::vector<Point> positions;
};

// Returns the cluster with every input moved by h times the direction, sphere by sphere.
Cluster moved(Cluster c, const Direction& d, double h) {
  c.k0 += h * d.k0;
  for (std::size_t i = 0; i < c.radii.size(); ++i) {
    c.radii[i] += h * d.radii[i];
    c.eps[i] += h * d.eps[i];
    for (int k = 0; k < 3; ++k) c.positions[i][k] += h * d.positions[i][k];
  }
  return c;
}

TEST(SphereClusterDerivatives, DifferencesAdjointAndTranslation) {
  const Cluster c;
  auto r = c.residual();
  ASSERT_TRUE(r);
  const Direction d{0.3, {0.2, -0.1, 0.15}, {{0.5, -0.2}, {-0.3, 0.4}, {0.1, 0.2}},
                    {{0.2, -0.3, 0.1}, {-0.4, 0.1, 0.3}, {0.1, 0.2, -0.2}}};
  // dX along all inputs at once.
  auto dx = r->pushforward(d.k0, d.radii, d.eps, d.positions);
  ASSERT_TRUE(dx) << error_text(dx);
  const double h = 1e-5;
  // Central difference of X along the same direction.
  const Matrix fd = (moved(c, d, h).residual()->interaction.interacting -
                     moved(c, d, -h).residual()->interaction.interacting) / (2 * h);
  EXPECT_LT(max_abs(*dx - fd), 1e-7 * max_abs(fd));

  // Re tr(G^H dX) equals the pairing of the input cotangents with the tangents.
  const Matrix g = random_matrix(48, 48, 3);
  auto bar = r->pullback(g);
  ASSERT_TRUE(bar) << error_text(bar);
  // k0 and the radii are real, so their cotangents pair by plain products; permittivities pair as
  // Re(conj(bar) * d).
  double rhs = bar->k0 * d.k0;
  Point sum{0, 0, 0};
  for (std::size_t i = 0; i < 3; ++i) {
    rhs += bar->radii[i] * d.radii[i] + (std::conj(bar->epsilon[i]) * d.eps[i]).real();
    for (int k = 0; k < 3; ++k) rhs += bar->positions[i][k] * d.positions[i][k], sum[k] += bar->positions[i][k];
  }
  const double lhs = (g.conjugate().cwiseProduct(*dx)).sum().real();
  EXPECT_NEAR(lhs, rhs, 1e-11 * std::abs(lhs));
  // Translation invariance: the position cotangents summed over spheres vanish on each axis.
  for (double s : sum) EXPECT_LT(std::abs(s), 1e-11 * std::abs(bar->positions[0][0]));

  // A rigid translation changes nothing.
  const std::vector<Point> shift(3, Point{0.3, -0.7, 0.2});
  auto rigid = r->pushforward(0.0, std::vector<double>(3, 0.0), std::vector<cplx>(3), shift);
  ASSERT_TRUE(rigid);
  // The exact answer is zero, so the error is measured against the scale of the difference
  // quotient.
  EXPECT_LT(max_abs(*rigid), 1e-13 * max_abs(fd));

  // Values and gradients do not depend on the thread count.
  std::vector<Matrix> runs;
  for (std::uint64_t threads : {1, 8}) {
    ThreadBudget budget(threads);
    auto again = c.residual();
    auto push = again->pushforward(d.k0, d.radii, d.eps, d.positions);
    auto pull = again->pullback(g);
    runs.push_back(again->interaction.interacting);
    runs.push_back(*push);
    runs.push_back(Eigen::Map<const Matrix>(pull->epsilon.data(), 3, 1));
    // The three points are read as one contiguous run of nine coordinates.
    runs.push_back(Eigen::Map<const Eigen::VectorXd>(pull->positions[0].data(), 9).cast<cplx>());
  }
  for (std::size_t k = 0; k < 4; ++k) EXPECT_TRUE(same_bits(runs[k], runs[k + 4])) << k;

  const char* message = "sphere tangents must be finite and match the recorded cluster";
  EXPECT_EQ(error_text(r->pushforward(INFINITY, d.radii, d.eps, d.positions)), message);
  // Only two radii for three recorded spheres.
  EXPECT_EQ(error_text(r->pushforward(0.0, {d.radii.data(), 2}, d.eps, d.positions)), message);
  std::vector<cplx> bad_eps = d.eps;
  // A NaN in the imaginary part alone is enough to refuse the tangent.
  bad_eps[2] = cplx(0.0, kNan);
  EXPECT_EQ(error_text(r->pushforward(0.0, d.radii, bad_eps, d.positions)), message);
  std::vector<Point> bad_positions = d.positions;
  bad_positions[1][2] = kNan;
  EXPECT_EQ(error_text(r->pushforward(0.0, d.radii, d.eps, bad_positions)), message);
}

TEST(SphereClusterDerivatives, OneSphereHasOnlyItsOwnTerms) {
  const Cluster one{2, 3.0, {0.4}, {{5.0, 0.2}}, {{0.1, -2.0, 3.0}}};
  auto r = one.residual();
  ASSERT_TRUE(r);
  auto bar = r->pullback(random_matrix(16, 16, 9));
  ASSERT_TRUE(bar) << error_text(bar);
  // With one sphere and no coupling, X does not depend on its position, so that cotangent is
  // exactly zero; k0 still enters through the T-matrix.
  EXPECT_EQ(bar->positions[0], (Point{0.0, 0.0, 0.0}));
  EXPECT_NE(bar->k0, 0.0);
}

void put_f64(quorix_core::saved::Bytes& b, std::size_t offset, double x) { std::memcpy(b.data() + offset, &x, 8); }

TEST(SphereClusterState, SizesRoundTripAndCorruptions) {
  const char* cluster_state = "invalid native sphere-cluster state";
  const char* derivative_state = "invalid native derivative state";
  // The first argument is lmax and the second the sphere count. No spheres gives the cluster-state
  // message; an lmax outside 1..128 gives the derivative-state message.
  EXPECT_EQ(*SphereClusterResidual::state_size(1, 1), 3776u);
  EXPECT_EQ(error_text(SphereClusterResidual::state_size(1, 0)), cluster_state);
  EXPECT_EQ(error_text(SphereClusterResidual::state_size(0, 1)), derivative_state);
  EXPECT_EQ(error_text(SphereClusterResidual::state_size(129, 1)), derivative_state);
  // A count near 2^60 at the largest lmax is refused rather than sized.
  EXPECT_EQ(error_text(SphereClusterResidual::state_size(128, std::uint64_t{1} << 60)),
            "invalid cluster derivative state");

  const Cluster c;
  auto r = c.residual();
  ASSERT_TRUE(r);
  auto bytes = r->save_state();
  ASSERT_TRUE(bytes) << error_text(bytes);
  // The saved size equals state_size for lmax 2 and three spheres.
  EXPECT_EQ(bytes->size(), *SphereClusterResidual::state_size(2, 3));
  auto back = SphereClusterResidual::from_state(*bytes);
  ASSERT_TRUE(back) << error_text(back);
  // Restoring and saving again reproduces the bytes.
  EXPECT_EQ(*back->save_state(), *bytes);
  const Direction d{0.3, {0.2, -0.1, 0.15}, {{0.5, -0.2}, {-0.3, 0.4}, {0.1, 0.2}},
                    {{0.2, -0.3, 0.1}, {-0.4, 0.1, 0.3}, {0.1, 0.2, -0.2}}};
  // The restored residual gives bit-identical pushforwards.
  EXPECT_TRUE(same_bits(*back->pushforward(d.k0, d.radii, d.eps, d.positions),
                        *r->pushforward(d.k0, d.radii, d.eps, d.positions)));
  const Matrix g = random_matrix(48, 48, 4);
  auto p0 = r->pullback(g), p1 = back->pullback(g);
  EXPECT_EQ(p0->radii, p1->radii);
  EXPECT_EQ(p0->epsilon, p1->epsilon);
  EXPECT_EQ(p0->positions, p1->positions);
  EXPECT_EQ(p0->k0, p1->k0);

  struct Corruption {
    const char* what;
    quorix_core::saved::Bytes bytes;
    const char* message;
  };
  auto edited = [&](auto change) {
    quorix_core::saved::Bytes b = *bytes;
    change(b);
    return b;
  };
  // As the edits show, byte 0 holds lmax and offset 16 holds k0. A 15-byte buffer or lmax 0 gives
  // the derivative-state message. A wrong total length, an invalid k0 or a NaN coordinate gives
  // the cluster-state message.
  const std::vector<Corruption> cases = {
      {"15 bytes", edited([](auto& b) { b.resize(15); }), derivative_state},
      {"one byte short", edited([](auto& b) { b.pop_back(); }), cluster_state},
      {"one byte more", edited([](auto& b) { b.push_back(0); }), cluster_state},
      {"k0 zero", edited([](auto& b) { put_f64(b, 16, 0.0); }), cluster_state},
      {"k0 negative", edited([](auto& b) { put_f64(b, 16, -2.0); }), cluster_state},
      {"NaN coordinate", edited([](auto& b) { put_f64(b, 24 + 8 * 7, kNan); }), cluster_state},
      {"lmax 0", edited([](auto& b) { b[0] = 0; }), derivative_state},
  };
  for (const Corruption& k : cases) EXPECT_EQ(error_text(SphereClusterResidual::from_state(k.bytes)), k.message) << k.what;
}

}  // namespace
