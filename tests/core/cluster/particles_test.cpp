// Particle clusters in spherical and cylindrical bases: X against a dense
// solve, the grouping rules and their messages, derivatives (differences and
// the dot-product test), saved states with their framing faults, and the
// crafted state whose sections disagree on the number of positions.
#include "core/cluster/particles.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "linalg/linalg_support.hpp"
#include "test_support.hpp"

namespace {

using namespace quorix_core::cluster;
using particles::ParticleClusterResidual;
using quorix_core::basis::Position;
using quorix_test::error_text;
using quorix_test::linalg::max_abs;
using quorix_test::linalg::random_matrix;
using quorix_test::linalg::same_bits;
using cplx = std::complex<double>;
using Matrix = interaction::Matrix;
using SwBasis = quorix_core::sw::expansion::SwBasis;
using CwBasis = quorix_core::cw::expansion::CwBasis;
using quorix_core::cw::Mode;

const char* kGrouping = "particle modes must be grouped at distinct positions";
const char* kPerPosition = "one local matrix and mode block required per position";
const char* kClusterState = "invalid native particle-cluster state";

// Particle p gets the modes up to lmax[p], all at position p.
SwBasis sw_particles(const std::vector<Position>& positions, const std::vector<std::uint32_t>& lmax) {
  SwBasis b;
  b.positions = positions;
  for (std::uint64_t p = 0; p < positions.size(); ++p) {
    // The block orders used with this helper give 6 modes for lmax 1 and 16 for lmax 2, so lmax
    // needs at least one entry per position.
    const auto modes = quorix_core::sw::modes(lmax[p]);
    // Appending position by position keeps each position's modes in one contiguous run, which is
    // the grouping the cluster builders require. The interleaved basis in GroupingAndInputErrors
    // breaks exactly this.
    for (const quorix_core::sw::Mode& m : *modes) b.modes.push_back({p, m});
  }
  return b;
}

// Two axial wavenumbers, orders -1..1, both polarizations at every position.
CwBasis cw_particles(const std::vector<Position>& positions) {
  CwBasis b;
  b.positions = positions;
  for (std::uint64_t p = 0; p < positions.size(); ++p) {
    for (double kz : {0.3, -0.5}) {
      for (int m = -1; m <= 1; ++m) {
        // Within a position the local index is 6 * (kz index) + 2 * (m + 1) + (pol == 0). That
        // gives 12 modes per cylinder, matching the 12 x 12 local blocks; for example, local index
        // 8 is kz -0.5, m 0, pol 1.
        for (std::uint8_t pol : {1, 0}) b.modes.push_back({p, Mode{kz, m, pol}});
      }
    }
  }
  return b;
}

interaction::Blocks local_blocks(const std::vector<std::uint64_t>& orders, std::uint64_t seed, double scale = 0.3) {
  interaction::Blocks out;
  // The seed advances per block, so the same orders and seed rebuild identical blocks. References
  // and difference quotients rely on this to regenerate T apart from the cluster under test.
  for (std::uint64_t r : orders) out.push_back(random_matrix(r, r, seed++) * scale);
  return out;
}

// Reference X = (I - T C)^-1 T by a dense LU solve, with T the block-diagonal matrix of the local
// blocks and C the coupling.
Matrix dense_solve(const interaction::Blocks& t, const Matrix& c) {
  const Eigen::Index n = c.rows();
  Matrix dense = Matrix::Zero(n, n);
  Eigen::Index o = 0;
  // Blocks go down the diagonal in order, and their orders must sum to c.rows(). Callers arrange
  // this by matching block orders to the mode counts per position.
  for (const Matrix& b : t) dense.block(o, o, b.rows(), b.rows()) = b, o += b.rows();
  return (Matrix::Identity(n, n) - dense * c).partialPivLu().solve(dense);
}

const std::vector<Position> kSwPositions{{0.0, 0.0, 0.0}, {1.1, 0.2, -0.3}, {-0.4, 0.9, 0.6}};
const std::vector<Position> kCwPositions{{0.0, 0.0, 0.0}, {1.2, 0.3, 0.4}, {-0.5, 1.0, -0.2}};
// Unequal wavenumbers, so the spherical cluster must use helicity; parity is refused for them, as
// GroupingAndInputErrors checks.
const particles::Wavenumbers kSwKs{cplx(2.0, 0.1), cplx(2.4, 0.05)};
// Equal wavenumbers, so the cylindrical cluster may use parity polarization (helicity false).
const particles::Wavenumbers kCwKs{cplx(1.8, 0.1), cplx(1.8, 0.1)};

auto sw_cluster() {
  // Block orders 6, 16, 6 match the mode counts for lmax 1, 2, 1 at the three positions. The
  // reference and derivative tests reuse seed 1 to get the same T.
  return particles::particle_cluster(local_blocks({6, 16, 6}, 1), sw_particles(kSwPositions, {1, 2, 1}), kSwKs, true);
}
auto cw_cluster() {
  return particles::cylindrical_particle_cluster(local_blocks({12, 12, 12}, 5), cw_particles(kCwPositions), kCwKs,
                                                 false);
}

TEST(ParticleCluster, MatchesDenseSolve) {
  auto sw = sw_cluster();
  ASSERT_TRUE(sw) << error_text(sw);
  // The expansion of the cluster basis with itself supplies C as first, the coupling the cluster
  // should use.
  auto c = quorix_core::sw::expansion::expansion(sw_particles(kSwPositions, {1, 2, 1}),
                                                 sw_particles(kSwPositions, {1, 2, 1}), kSwKs, true, true);
  Matrix expected = dense_solve(local_blocks({6, 16, 6}, 1), c->first);
  // The tolerance is relative, scaled by the largest entry of the reference.
  EXPECT_LT(max_abs(sw->interaction_residual.interacting - expected), 1e-13 * max_abs(expected));

  auto cw = cw_cluster();
  ASSERT_TRUE(cw) << error_text(cw);
  auto cc = quorix_core::cw::expansion::expansion(cw_particles(kCwPositions), cw_particles(kCwPositions), kCwKs, true);
  expected = dense_solve(local_blocks({12, 12, 12}, 5), cc->first);
  EXPECT_LT(max_abs(cw->interaction_residual.interacting - expected), 1e-13 * max_abs(expected));
  // Modes of different kz do not couple: X keeps the kz blocks apart.
  EXPECT_NE(cc->first(0, 12 + 2), cplx(0.0));
  // Row 0 is position 0, kz 0.3, m -1, pol 1. Column 14 (local 2) has the same kz and couples,
  // while column 20 (local 8) has kz -0.5 and must be exactly zero.
  EXPECT_EQ(cc->first(0, 12 + 8), cplx(0.0));
}

TEST(ParticleCluster, GroupingAndInputErrors) {
  auto sw = [](interaction::Blocks local, SwBasis b, bool helicity = true, particles::Wavenumbers ks = kSwKs) {
    return error_text(particles::particle_cluster(std::move(local), std::move(b), ks, helicity));
  };
  auto cw = [](interaction::Blocks local, CwBasis b, bool helicity = false, particles::Wavenumbers ks = kCwKs) {
    return error_text(particles::cylindrical_particle_cluster(std::move(local), std::move(b), ks, helicity));
  };
  const std::vector<Position> two{{0.0, 0.0, 0.0}, {0.0, 0.0, 1.0}};
  SwBasis interleaved = sw_particles(two, {1, 1});
  // Reassigning mode k to position k % 2 keeps six modes per position but alternates them, so only
  // the grouping check can reject it.
  for (std::size_t k = 0; k < interleaved.modes.size(); ++k) interleaved.modes[k].first = k % 2;
  // -0.0 compares equal to 0.0, so these two positions coincide and are refused like identical
  // ones.
  SwBasis minus_zero = sw_particles({{0.0, 0.0, 0.0}, {-0.0, 0.0, 0.0}}, {1, 1});
  SwBasis bad_mode = sw_particles(two, {1, 1});
  // Mode 7 belongs to position 1 (modes 6 to 11), and m = 2 is out of range for lmax 1.
  bad_mode.modes[7].second.m = 2;

  EXPECT_EQ(sw(local_blocks({6, 6}, 1), interleaved), kGrouping);
  EXPECT_EQ(sw(local_blocks({6, 6}, 1), sw_particles({two[0], two[0]}, {1, 1})), kGrouping);
  EXPECT_EQ(sw(local_blocks({6, 6}, 1), minus_zero), kGrouping);
  // Three blocks for two positions, then a 5 x 5 block against six modes: both are count or order
  // mismatches.
  EXPECT_EQ(sw(local_blocks({6, 6, 6}, 1), sw_particles(two, {1, 1})), kPerPosition);
  EXPECT_EQ(sw(local_blocks({6, 5}, 1), sw_particles(two, {1, 1})), kPerPosition);
  // The basis is checked first, the local matrices' shape last.
  EXPECT_EQ(sw(local_blocks({6}, 1), bad_mode), "invalid spherical mode");
  // A 6 x 5 second block fails the square check even though the counts match.
  EXPECT_EQ(sw({random_matrix(6, 6, 1), random_matrix(6, 5, 2)}, sw_particles(two, {1, 1})),
            "local blocks must be finite nonempty square matrices");
  // Parity polarization (false) with the unequal kSwKs.
  EXPECT_EQ(sw(local_blocks({6, 6}, 1), sw_particles(two, {1, 1}), false),
            "parity polarization requires equal wavenumbers (an achiral medium)");

  // The two positions differ only in z, so the cylinders share a transverse position.
  EXPECT_EQ(cw(local_blocks({12, 12}, 1), cw_particles(two)), "cylinders require distinct transverse positions");
  // Identical positions fail both checks, and the grouping message is the one reported.
  EXPECT_EQ(cw(local_blocks({12, 12}, 1), cw_particles({two[0], two[0]})), kGrouping);
  EXPECT_EQ(cw(local_blocks({12, 12}, 1), cw_particles({two[0], {1.0, 0.0, 0.0}}), false, {1.0, 1.5}),
            "parity polarization requires equal wavenumbers (an achiral medium)");
  // Helicity allows unequal wavenumbers, so the zero second wavenumber is what fails here.
  EXPECT_EQ(cw(local_blocks({12, 12}, 1), cw_particles({two[0], {1.0, 0.0, 0.0}}), true, {1.0, 0.0}),
            "medium wavenumbers must be finite and nonzero");
  // The wavenumbers are checked before the transverse positions.
  EXPECT_EQ(cw(local_blocks({12, 12}, 1), cw_particles(two), false, {1.0, 1.5}),
            "parity polarization requires equal wavenumbers (an achiral medium)");
}

// Pairing of the pullback with tangents of (T, positions, ks) equals Re tr(G^H dX).
template <class Make>
void check_derivatives(const Make& make, const std::vector<std::uint64_t>& orders, std::uint64_t seed) {
  // With s = 0, make returns the unperturbed cluster whose derivative methods are tested.
  auto r = make(local_blocks(orders, seed), 0.0, particles::Wavenumbers{});
  ASSERT_TRUE(r) << error_text(r);
  const std::uint64_t count = orders.size();
  // Tangent of the local blocks: same orders, a different seed and no scaling.
  const interaction::Blocks dt = local_blocks(orders, seed + 50, 1.0);
  std::vector<Position> dp;
  // These position tangents must match the ones displaced adds. Otherwise dX and the difference
  // quotient follow different directions.
  for (std::uint64_t p = 0; p < count; ++p) dp.push_back({0.3 - 0.2 * p, 0.1 * p, -0.2 + 0.15 * p});
  const particles::Wavenumbers dks{cplx(0.2, -0.1), cplx(0.2, -0.1)};
  auto dx = r->pushforward(dt, dp, dks);
  ASSERT_TRUE(dx) << error_text(dx);

  // Central differences along the same direction.
  const double h = 1e-5;
  // Rebuilds the cluster through make at T + s dT, with positions and wavenumbers moved by s along
  // the same tangents.
  auto at = [&](double s) {
    interaction::Blocks t = local_blocks(orders, seed);
    for (std::size_t k = 0; k < t.size(); ++k) t[k] += s * dt[k];
    return make(std::move(t), s, dks)->interaction_residual.interacting;
  };
  // Central difference along the combined tangent; its truncation error is of order h squared.
  const Matrix fd = (at(h) - at(-h)) / (2 * h);
  EXPECT_LT(max_abs(*dx - fd), 1e-7 * max_abs(fd));

  // A random cotangent G with the shape of X.
  const Matrix g = random_matrix(dx->rows(), dx->cols(), seed + 99);
  auto bar = r->pullback(g);
  ASSERT_TRUE(bar) << error_text(bar);
  double rhs = 0.0;
  Position sum{0, 0, 0};
  for (std::uint64_t p = 0; p < count; ++p) {
    // Re sum(conj(bar) * dT) is Re tr(bar^H dT), the real pairing of each local cotangent with its
    // tangent.
    rhs += (bar->local[p].conjugate().cwiseProduct(dt[p])).sum().real();
    // Position cotangents are real and pair directly; their sum per axis is kept for the
    // translation check below.
    for (int k = 0; k < 3; ++k) rhs += bar->positions[p][k] * dp[p][k], sum[k] += bar->positions[p][k];
  }
  // Wavenumber cotangents use the same conjugated real pairing as the local blocks.
  for (int i = 0; i < 2; ++i) rhs += (std::conj(bar->ks[i]) * dks[i]).real();
  const double lhs = (g.conjugate().cwiseProduct(*dx)).sum().real();
  // Adjoint identity: Re tr(G^H dX) from the pushforward must equal the pairing of the pullback
  // with every input tangent.
  EXPECT_NEAR(lhs, rhs, 1e-11 * std::abs(lhs));
  // X depends only on relative positions, so the position cotangents summed over particles vanish
  // on each axis.
  for (double s : sum) EXPECT_LT(std::abs(s), 1e-11 * std::abs(bar->positions[0][0]));
}

// The cluster with positions moved by s dp (dp as in check_derivatives) and ks by s dks.
template <class Basis, class Build>
auto displaced(const Build& build, Basis base, particles::Wavenumbers ks, bool helicity) {
  // Captures the base basis, wavenumbers and polarization by value, so each call starts from the
  // unmoved cluster.
  return [=](interaction::Blocks t, double s, const particles::Wavenumbers& dks) {
    Basis b = base;
    for (std::uint64_t p = 0; p < b.positions.size(); ++p) {
      // Same tangent formula as dp in check_derivatives; the two must stay in step.
      const Position dp{0.3 - 0.2 * p, 0.1 * p, -0.2 + 0.15 * p};
      for (int k = 0; k < 3; ++k) b.positions[p][k] += s * dp[k];
    }
    return build(std::move(t), std::move(b), particles::Wavenumbers{ks[0] + s * dks[0], ks[1] + s * dks[1]},
                 helicity);
  };
}

TEST(ParticleClusterDerivatives, DifferencesAndAdjoint) {
  check_derivatives(displaced(particles::particle_cluster, sw_particles(kSwPositions, {1, 2, 1}), kSwKs, true),
                    {6, 16, 6}, 1);
  check_derivatives(displaced(particles::cylindrical_particle_cluster, cw_particles(kCwPositions), kCwKs, false),
                    {12, 12, 12}, 5);
}

// Writes x in host byte order over 8 existing bytes at offset, so the buffer must already be long
// enough.
void put_u64(quorix_core::saved::Bytes& b, std::size_t offset, std::uint64_t x) { std::memcpy(b.data() + offset, &x, 8); }

// The framing of a particle-cluster state around two section byte strings.
quorix_core::saved::Bytes framed(std::uint8_t kind, const quorix_core::saved::Bytes& e,
                                 const quorix_core::saved::Bytes& i) {
  // The header is 17 bytes: the kind byte, then the expansion and interaction section lengths as
  // 8-byte integers at offsets 1 and 9. The sections follow in that order.
  quorix_core::saved::Bytes out(17);
  out[0] = kind;
  put_u64(out, 1, e.size());
  put_u64(out, 9, i.size());
  out.insert(out.end(), e.begin(), e.end());
  out.insert(out.end(), i.begin(), i.end());
  return out;
}

TEST(ParticleClusterState, SizesRoundTripsAndFraming) {
  // In these calls the flag is false for the spherical sections and true for the cylindrical ones.
  auto sph = ParticleClusterResidual::section_sizes({6, 6}, false);
  auto cyl = ParticleClusterResidual::section_sizes({2, 2}, true);
  EXPECT_EQ(*sph, (std::pair<std::uint64_t, std::uint64_t>{570, 8376}));
  EXPECT_EQ(*cyl, (std::pair<std::uint64_t, std::uint64_t>{329, 1016}));
  // An empty order list or a zero order is refused.
  EXPECT_EQ(error_text(ParticleClusterResidual::section_sizes({}, false)), "invalid cluster derivative state");
  EXPECT_EQ(error_text(ParticleClusterResidual::section_sizes({6, 0}, true)), "invalid cluster derivative state");

  const std::vector<Position> two{{0.0, 0.0, 0.0}, {0.2, 0.5, 1.0}};
  auto small = particles::particle_cluster(local_blocks({6, 6}, 3), sw_particles(two, {1, 1}), kSwKs, true);
  ASSERT_TRUE(small);
  auto bytes = small->save_state();
  ASSERT_TRUE(bytes);
  // 8963 = 17-byte header + 570 + 8376, the section sizes shown above for two 6 x 6 spherical
  // blocks.
  ASSERT_EQ(bytes->size(), 8963u);
  // Kind byte 0 marks a spherical cluster and 1 a cylindrical one, as the loop below checks.
  EXPECT_EQ((*bytes)[0], 0);

  for (int kind : {0, 1}) {
    auto made = kind == 0 ? sw_cluster() : cw_cluster();
    ASSERT_TRUE(made);
    auto saved = made->save_state();
    ASSERT_TRUE(saved) << error_text(saved);
    EXPECT_EQ((*saved)[0], kind);
    auto back = ParticleClusterResidual::from_state(*saved);
    ASSERT_TRUE(back) << error_text(back);
    // Saving the restored state reproduces the bytes exactly.
    EXPECT_EQ(*back->save_state(), *saved);
    const auto n = static_cast<std::uint64_t>(made->interaction_residual.interacting.rows());
    const Matrix g = random_matrix(n, n, 8);
    auto p0 = made->pullback(g), p1 = back->pullback(g);
    EXPECT_EQ(p0->positions, p1->positions);
    EXPECT_EQ(p0->ks, p1->ks);
    // Both clusters have three particles, and their local cotangents must agree bit for bit.
    for (std::size_t k = 0; k < 3; ++k) EXPECT_TRUE(same_bits(p0->local[k], p1->local[k]));
  }

  const char* derivative_state = "invalid native derivative state";
  auto edited = [&](auto change) {
    // Each edit starts from the two-particle spherical state checked above.
    quorix_core::saved::Bytes b = *bytes;
    change(b);
    return error_text(ParticleClusterResidual::from_state(b));
  };
  // Empty input and input shorter than the header give the generic derivative-state message. An
  // unknown kind, a trailing byte, or section lengths that do not add up give the cluster-state
  // message.
  EXPECT_EQ(edited([](auto& b) { b.clear(); }), derivative_state);
  EXPECT_EQ(edited([](auto& b) { b[0] = 2; }), kClusterState);
  EXPECT_EQ(edited([](auto& b) { b.resize(16); }), derivative_state);
  EXPECT_EQ(edited([](auto& b) { b.push_back(0); }), kClusterState);
  // A length near 2^64, whose sum with the header and the other length wraps, is refused rather
  // than read.
  EXPECT_EQ(edited([](auto& b) { put_u64(b, 1, ~std::uint64_t{0} - 10); }), kClusterState);
  EXPECT_EQ(edited([](auto& b) { b[0] = 1; }), derivative_state);  // a spherical section read as cylindrical

  // Sections that each read back but disagree: an expansion of the same 12
  // modes at one position beside an interaction of two 6 x 6 blocks. The
  // pullback adds cotangents position by position, so this is refused.
  auto expansion_bytes = [](const std::vector<Position>& positions) {
    // Each position gets lmax 1, so 6 modes.
    SwBasis b = sw_particles(positions, std::vector<std::uint32_t>(positions.size(), 1));
    if (positions.size() == 1) {
      const auto once = b.modes;
      // At a single position the mode list is doubled to 12 modes. That matches the 12 rows of the
      // interaction section, but as one group.
      b.modes.insert(b.modes.end(), once.begin(), once.end());
    }
    auto e = quorix_core::sw::expansion::expansion(b, b, kSwKs, true, true);
    return *e->second.save_state();
  };
  // Two 6 x 6 local blocks with zero coupling make an interaction of order 12, whose state is
  // reused in both framings.
  auto solved = interaction::interaction_blocks(local_blocks({6, 6}, 3), Matrix::Zero(12, 12));
  ASSERT_TRUE(solved);
  const quorix_core::saved::Bytes interaction_bytes = *solved->save_state();
  // Two positions with six modes each agree with the two blocks, so this framing loads.
  EXPECT_TRUE(ParticleClusterResidual::from_state(framed(0, expansion_bytes(two), interaction_bytes)));
  // Twelve modes at one position against two blocks: each section loads alone, but together they
  // are refused.
  EXPECT_EQ(error_text(ParticleClusterResidual::from_state(framed(0, expansion_bytes({two[0]}), interaction_bytes))),
            kClusterState);
}

}  // namespace
