/*
 * Checks the rotation module: Wigner d tables, the spherical and cylindrical rotation residuals
 * built by sw_rotation and cw_rotation, the single element cw_rotate, validation order, tangent
 * propagation, and the saved-state format with its size formula. Residual entries are often
 * compared bitwise against formulas rebuilt here, so the grouping of floating-point products
 * matters. Reference rows come from rotation_reference.inc, chosen by the macros defined just
 * before each include. The state tests compute byte offsets from the size formula and corrupt
 * single fields to check that restoring refuses them.
 */
#include "core/rotation/rotation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "linalg/linalg_support.hpp"
#include "test_support.hpp"

namespace {

using namespace quorix_core;
using quorix_core::rotation::Angles;
using quorix_core::rotation::cplx;
using quorix_core::rotation::RotationResidual;
using quorix_core::rotation::Table;
using quorix_test::error_text;
using quorix_test::same_bits;
using Matrix = numerics::memory::Matrix;
using SwBasis = basis::Basis<sw::Mode>;
using CwBasis = basis::Basis<cw::Mode>;

constexpr double kPi = std::numbers::pi;

// All orders of the degrees l0..l1 for one polarization at position 0.
SwBasis degrees(std::uint32_t l0, std::uint32_t l1, std::uint8_t pol = 0) {
  // Modes are appended by degree, then by ascending order, so degrees(1, 3) gives 3 + 5 + 7 = 15
  // modes.
  SwBasis b;
  b.positions = {{0.0, 0.0, 0.0}};
  for (std::uint32_t l = l0; l <= l1; ++l)
    for (std::int32_t m = -static_cast<std::int32_t>(l); m <= static_cast<std::int32_t>(l); ++m)
      b.modes.push_back({0, {l, m, pol}});
  return b;
}

// Two positions, both polarizations, l = 1..2: modes that share a degree but
// not a position or polarization must not couple.
SwBasis mixed() {
  // Both positions sit at the origin, so coupling must follow the position index rather than
  // coordinates; 2 positions x 2 polarizations x (3 + 5) orders make 32 modes.
  SwBasis b;
  b.positions = {{0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}};
  for (std::uint64_t p = 0; p < 2; ++p)
    for (std::uint8_t pol = 0; pol < 2; ++pol)
      for (std::uint32_t l = 1; l <= 2; ++l)
        for (std::int32_t m = -static_cast<std::int32_t>(l); m <= static_cast<std::int32_t>(l); ++m)
          b.modes.push_back({p, {l, m, pol}});
  return b;
}

RotationResidual sw(const SwBasis& d, const SwBasis& s, const Angles& a) {
  // Records a failure if the residual cannot be built, then takes its value.
  auto r = rotation::sw_rotation(d, s, a);
  EXPECT_TRUE(r) << error_text(r);
  return std::move(r).value();
}

double max_abs(const Matrix& m) { return m.size() == 0 ? 0.0 : m.cwiseAbs().maxCoeff(); }

std::string scientific(double x) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3e", x);
  return buf;
}

bool same_matrix(const Matrix& a, const Matrix& b) { return quorix_test::linalg::same_bits(a, b); }

// ---------------------------------------------------------------- tables

// Wigner's explicit sum in mpmath (l <= 40) and, for l <= 3, sympy's tables.
TEST(RotationTable, MatchesHighPrecisionReferences) {
  struct Row {
    int l, mp, m;
    double theta, d;
  };
  const Row rows[] = {
#define ROTATION_SMALL_D
#define ROTATION_SYMPY
#include "rotation/rotation_reference.inc"
#undef ROTATION_SYMPY
#undef ROTATION_SMALL_D
  };
  double worst = 0.0;
  for (const Row& r : rows) {
    const Table t = rotation::wigner_table(r.l, r.theta);
    // Row m' + l and column m + l map orders -l..l onto 0..2l.
    const double err = std::abs(t(r.mp + r.l, r.m + r.l) - r.d);
    worst = std::max(worst, err);
    EXPECT_LE(err, 1e-13) << "l=" << r.l << " m'=" << r.mp << " m=" << r.m << " theta=" << r.theta;
  }
  RecordProperty("worst_abs_error", scientific(worst));
}

TEST(RotationTable, DegreeOneConvention) {
  for (const double theta : {0.3, -1.7, 2.9}) {
    // The signs of the two off-diagonal entries fix the convention, checked at a negative angle
    // and one beyond pi/2 too.
    const Table t = rotation::wigner_table(1, theta);
    const double s = std::sin(theta) / std::sqrt(2.0);
    EXPECT_NEAR(t(2, 1), -s, 1e-15);                        // d_{1,0}
    EXPECT_NEAR(t(1, 2), s, 1e-15);                         // d_{0,1}
    EXPECT_NEAR(t(2, 2), (1 + std::cos(theta)) / 2, 1e-15);  // d_{1,1}
    EXPECT_NEAR(t(0, 2), (1 - std::cos(theta)) / 2, 1e-15);  // d_{-1,1}
    EXPECT_NEAR(t(1, 1), std::cos(theta), 1e-15);           // d_{0,0}
  }
}

TEST(RotationTable, IdentityAtBothZerosAndAntidiagonalAtPi) {
  for (const double zero : {0.0, -0.0}) {
    const Table t = rotation::wigner_table(7, zero);
    // Both zeros must give the identity exactly, compared with ==.
    EXPECT_TRUE(t == Table::Identity(15, 15));
  }
  for (const int l : {1, 4, 33, 128}) {
    const Table t = rotation::wigner_table(l, kPi);
    double err = 0.0;
    for (int r = 0; r <= 2 * l; ++r)
      for (int c = 0; c <= 2 * l; ++c) {
        const int mp = r - l;
        // At pi only the column c = 2l - r (m = -m') is nonzero, with sign (-1)^(l + m'); for l =
        // 1 that is +1 at m' = 1 and -1 at m' = 0.
        const double expected = c == 2 * l - r ? (((l + mp) % 2 == 0) ? 1.0 : -1.0) : 0.0;
        err = std::max(err, std::abs(t(r, c) - expected));
      }
    EXPECT_LE(err, 1e-12) << l;
  }
}

TEST(RotationTable, OrthogonalRowsAndColumnsAtTheLargestDegree) {
  const Table t = rotation::wigner_table(128, 1.234);
  ASSERT_EQ(t.rows(), 257);
  // At degree 128 (257 rows) the table must stay orthogonal both ways to 1e-12.
  EXPECT_LE((t * t.transpose() - Table::Identity(257, 257)).cwiseAbs().maxCoeff(), 1e-12);
  EXPECT_LE((t.transpose() * t - Table::Identity(257, 257)).cwiseAbs().maxCoeff(), 1e-12);
  for (Eigen::Index k = 0; k < 257; ++k) {
    EXPECT_NEAR(t.row(k).norm(), 1.0, 1e-13);
    EXPECT_NEAR(t.col(k).norm(), 1.0, 1e-13);
  }
}

TEST(RotationTable, IdenticalForAnyThreadCount) {
  Table first;
  for (std::uint64_t threads : {1, 8}) {
    // Tables built under a Budget of 1 and then of 8 must be byte-identical.
    quorix_test::linalg::Budget budget(threads);
    const Table t = rotation::wigner_table(128, 0.77);
    if (threads == 1) first = t;
    else EXPECT_EQ(std::memcmp(t.data(), first.data(), sizeof(double) * t.size()), 0);
  }
}

// ---------------------------------------------------------------- spherical

TEST(RotationSpherical, EveryBlockIsUnitary) {
  std::mt19937_64 gen(7);
  std::uniform_real_distribution<double> u(-kPi, kPi);
  double worst = 0.0;
  for (std::uint32_t l = 1; l <= 128; ++l) {
    const SwBasis b = degrees(l, l);
    const RotationResidual r = sw(b, b, {u(gen), u(gen), u(gen)});
    // A single degree's block is 2l + 1 wide, and D D^H must be the identity for each l from 1 to
    // 128.
    const Eigen::Index n = 2 * l + 1;
    worst = std::max(worst, max_abs(r.matrix * r.matrix.adjoint() - Matrix::Identity(n, n)));
  }
  EXPECT_LE(worst, 1e-12);
  RecordProperty("worst_unitarity_error", scientific(worst));
}

TEST(RotationSpherical, GroupPropertyAgainstComposedRotations) {
  struct Row {
    double a[3], b[3], c[3];
  };
  const Row rows[] = {
#define ROTATION_COMPOSITION
#include "rotation/rotation_reference.inc"
#undef ROTATION_COMPOSITION
  };
  const SwBasis b = degrees(1, 20);
  for (const Row& row : rows) {
    const Matrix d1 = sw(b, b, {row.a[0], row.a[1], row.a[2]}).matrix;
    const Matrix d2 = sw(b, b, {row.b[0], row.b[1], row.b[2]}).matrix;
    const Matrix d12 = sw(b, b, {row.c[0], row.c[1], row.c[2]}).matrix;
    // The product of the first two rotations must match the composed angles of the third, on
    // degrees 1..20.
    EXPECT_LE(max_abs(d1 * d2 - d12), 1e-10) << "theta1=" << row.a[1] << " theta2=" << row.b[1];
  }
}

TEST(RotationSpherical, ZeroThetaGivesExactPhasesOnTheDiagonal) {
  const SwBasis b = degrees(1, 3);
  const double phi = 0.4, psi = -1.1;
  for (const double zero : {0.0, -0.0}) {
    const RotationResidual r = sw(b, b, {phi, zero, psi});
    for (Eigen::Index i = 0; i < r.matrix.rows(); ++i)
      for (Eigen::Index j = 0; j < r.matrix.cols(); ++j) {
        const sw::Mode& mi = b.modes[i].second;
        const sw::Mode& mj = b.modes[j].second;
        cplx expected = 0.0;
        // Equal l and m get exp(-i m phi) exp(-i m psi) exactly, whichever sign theta's zero has.
        if (mi.l == mj.l && mi.m == mj.m) {
          expected = std::exp(cplx(0.0, -mi.m * phi)) * std::exp(cplx(0.0, -mj.m * psi));
        }
        // Coupled elements off the diagonal are zeros of either sign.
        EXPECT_TRUE(expected == 0.0 ? r.matrix(i, j) == 0.0 : same_bits(r.matrix(i, j), expected))
            << i << "," << j << " " << r.matrix(i, j);
      }
  }
}

TEST(RotationSpherical, CouplesOnlyEqualPositionDegreeAndPolarization) {
  const SwBasis d = mixed();
  SwBasis s = mixed();
  // The degree-3 source mode has no destination partner, so its column stays zero and only tables
  // for degrees 1 and 2 are built.
  s.modes.push_back({1, {3, 2, 1}});  // a degree the destination lacks
  const Angles a{0.3, 1.1, -0.6};
  const RotationResidual r = sw(d, s, a);
  EXPECT_EQ(r.spherical->tables.size(), 2u);
  EXPECT_EQ(max_abs(r.matrix.col(r.matrix.cols() - 1)), 0.0);
  for (Eigen::Index i = 0; i < r.matrix.rows(); ++i)
    for (Eigen::Index j = 0; j + 1 < r.matrix.cols(); ++j) {
      const auto& [pi, mi] = d.modes[i];
      const auto& [pj, mj] = s.modes[j];
      // Position index, degree and polarization must agree; the orders need not.
      const bool couples = pi == pj && mi.l == mj.l && mi.pol == mj.pol;
      if (!couples) {
        EXPECT_EQ(r.matrix(i, j), 0.0) << i << "," << j;
        continue;
      }
      const Table t = rotation::wigner_table(mi.l, a[1]);
      // The element is d^l_{m'm}(theta) times exp(-i m' phi) exp(-i m psi), grouped as here so
      // that same_bits can match.
      const cplx expected = t(mi.m + mi.l, mj.m + mj.l) * (std::exp(cplx(0.0, -mi.m * a[0])) *
                                                          std::exp(cplx(0.0, -mj.m * a[2])));
      EXPECT_TRUE(same_bits(r.matrix(i, j), expected)) << i << "," << j;
    }
  // Pairs in source order, destinations ascending within a source.
  for (std::size_t k = 1; k < r.pairs.size(); ++k) {
    const auto [i0, j0] = r.pairs[k - 1];
    const auto [i1, j1] = r.pairs[k];
    EXPECT_TRUE(j0 < j1 || (j0 == j1 && i0 < i1));
  }
}

TEST(RotationSpherical, RepeatedDestinationModesEachReceiveTheElement) {
  SwBasis d;
  d.positions = {{0.0, 0.0, 0.0}};
  d.modes = {{0, {2, 1, 0}}, {0, {2, 1, 0}}};
  const SwBasis s = degrees(2, 2);
  const RotationResidual r = sw(d, s, {0.2, 0.9, 0.4});
  // Two identical destinations times five degree-2 source orders give 10 pairs, and the two rows
  // must be bitwise equal.
  EXPECT_EQ(r.pairs.size(), 10u);
  EXPECT_TRUE(same_matrix(Matrix(r.matrix.row(0)), Matrix(r.matrix.row(1))));
  EXPECT_GT(max_abs(r.matrix), 0.1);
}

// ---------------------------------------------------------------- cylindrical

CwBasis cylinder(std::vector<cw::Mode> modes) {
  CwBasis b;
  b.positions = {{0.0, 0.0, 0.0}};
  for (const cw::Mode& m : modes) b.modes.push_back({0, m});
  return b;
}

TEST(RotationCylindrical, PhasesAboutZAndSignedZeroKeys) {
  const double kz = 0.7;
  // d's last kz is one ulp above 0.7, so it pairs with nothing, and d's (0.7, -3, 0) finds no
  // source with that order and polarization.
  const CwBasis d = cylinder({{0.0, 2, 0}, {kz, -3, 1}, {kz, -3, 0}, {std::nextafter(kz, 1.0), 1, 0}});
  const CwBasis s = cylinder({{-0.0, 2, 0}, {kz, -3, 1}, {kz, 1, 0}, {kz, 2, 0}});
  const double phi = 0.9, psi = -2.3;
  // theta = -0.0 is accepted, and the +0.0 and -0.0 kz keys pair, giving pairs (0,0) and (1,1).
  auto r = rotation::cw_rotation(d, s, {phi, -0.0, psi});
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_FALSE(r->spherical);
  const std::vector<rotation::Pair> pairs{{0, 0}, {1, 1}};
  EXPECT_EQ(r->pairs, pairs);
  // The element is exp(-i m (phi + psi)): m = 2 gives exp(-2 i (phi + psi)), and m = -3 gives
  // exp(3 i (phi + psi)).
  EXPECT_TRUE(same_bits(r->matrix(0, 0), std::exp(cplx(0.0, -2 * (phi + psi)))));
  EXPECT_TRUE(same_bits(r->matrix(1, 1), std::exp(cplx(0.0, 3 * (phi + psi)))));
  // Two unit-modulus entries and zeros elsewhere sum to 2.
  EXPECT_EQ(r->matrix.cwiseAbs().sum(), 2.0);
}

TEST(RotationElement, CylindricalElement) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Equal labels with m = 0: exactly one.
  auto one = rotation::cw_rotate(0, 1, 0, 1, 0.5, 0.5, 1.3);
  ASSERT_TRUE(one);
  EXPECT_TRUE(same_bits(*one, cplx(1.0, 0.0)));
  // m = -5 and phi = 0.25 give exp(1.25 i), that is exp(-i m phi); kz -0.0 and 0.0 count as equal.
  auto v = rotation::cw_rotate(-5, 0, -5, 0, -0.0, 0.0, 0.25);
  ASSERT_TRUE(v);
  EXPECT_TRUE(same_bits(*v, cplx(std::cos(1.25), std::sin(1.25))));
  // Labels that differ in kz, order or polarization give zero.
  for (const auto& z : {rotation::cw_rotate(2, 0, 2, 0, 0.5, 0.6, 0.7), rotation::cw_rotate(2, 0, 1, 0, 0.5, 0.5, 0.7),
                        rotation::cw_rotate(2, 1, 2, 0, 0.5, 0.5, 0.7)}) {
    ASSERT_TRUE(z);
    EXPECT_EQ(*z, cplx(0.0, 0.0));
  }
  struct Bad {
    std::int64_t mu;
    std::uint64_t pol;
    std::int64_t m;
    std::uint64_t qol;
    double kz, qz, phi;
    const char* message;
  };
  const std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
  // Polarizations are checked before orders and values; |order| up to 128 is allowed, so 129, -129
  // and the lowest int64 fail, as do a NaN kz and an infinite phi.
  const Bad bad[] = {
      {lowest, 2, 0, 0, 0.0, 0.0, 0.0, rotation::kPolarization},
      {0, 0, 0, 7, 0.0, 0.0, 0.0, rotation::kPolarization},
      {129, 0, 0, 0, 0.0, 0.0, 0.0, rotation::kElementArguments},
      {0, 0, lowest, 0, 0.0, 0.0, 0.0, rotation::kElementArguments},
      {0, 0, -129, 0, 0.0, 0.0, 0.0, rotation::kElementArguments},
      {0, 0, 0, 0, nan, 0.0, 0.0, rotation::kElementArguments},
      {0, 0, 0, 0, 0.0, 0.0, INFINITY, rotation::kElementArguments},
  };
  for (const Bad& b : bad) {
    EXPECT_EQ(error_text(rotation::cw_rotate(b.mu, b.pol, b.m, b.qol, b.kz, b.qz, b.phi)), b.message) << b.mu;
  }
  // Orders -128 and 128 are in range; unequal orders only make the value zero.
  EXPECT_TRUE(rotation::cw_rotate(-128, 0, 128, 0, 0.0, 0.0, 0.0));
}

TEST(RotationErrors, InputsAreCheckedInOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const SwBasis good = degrees(1, 1);
  SwBasis empty;
  SwBasis bad_mode = good;
  bad_mode.modes[0].second.m = 3;
  // The empty basis is reported before the bad mode and the NaN angle, and the bad mode is
  // reported before the angle.
  EXPECT_EQ(error_text(rotation::sw_rotation(empty, bad_mode, {nan, 0, 0})),
            "basis must be nonempty with finite positions");
  EXPECT_EQ(error_text(rotation::sw_rotation(good, bad_mode, {nan, 0, 0})), "invalid spherical mode");
  for (const Angles& a : {Angles{nan, 0, 0}, Angles{0, INFINITY, 0}, Angles{0, 0, -INFINITY}}) {
    EXPECT_EQ(error_text(rotation::sw_rotation(good, good, a)), rotation::kAnglesNotFinite);
  }
  const CwBasis c = cylinder({{0.1, 1, 0}});
  const CwBasis bad_c = cylinder({{0.1, 129, 0}});
  EXPECT_EQ(error_text(rotation::cw_rotation(c, bad_c, {0, 1, 0})),
            "require finite kz, |m| <= 128 and polarization 0 or 1");
  // Cylindrical rotations need theta to be exactly zero, so even 1e-300 is refused, as are
  // non-finite phi or psi.
  for (const Angles& a : {Angles{0, 1e-300, 0}, Angles{nan, 0, 0}, Angles{0, 0, INFINITY}, Angles{0, nan, 0}}) {
    EXPECT_EQ(error_text(rotation::cw_rotation(c, c, a)), rotation::kCylindricalAngles);
  }
}

// ---------------------------------------------------------------- derivatives

TEST(RotationDerivatives, ThetaDerivativeAgainstCentralDifferences) {
  const SwBasis b = degrees(1, 6);
  const Angles a{0.4, 1.3, -0.8};
  const double h = 1e-5;
  const RotationResidual r = sw(b, b, a);
  const Matrix plus = sw(b, b, {a[0], a[1] + h, a[2]}).matrix;
  const Matrix minus = sw(b, b, {a[0], a[1] - h, a[2]}).matrix;
  double worst = 0.0;
  // Only coupled pairs are compared, with h = 1e-5 central differences and a 1e-8 tolerance.
  for (const auto& [i, j] : r.pairs) {
    const cplx fd = (plus(i, j) - minus(i, j)) / (2 * h);
    worst = std::max(worst, std::abs(r.theta_derivative(i, j) - fd));
  }
  EXPECT_LE(worst, 1e-8);
}

TEST(RotationDerivatives, ThetaDerivativeAtZeroIsTheLadder) {
  const SwBasis b = degrees(3, 3);
  const double phi = 0.3, psi = 0.5;
  const RotationResidual r = sw(b, b, {phi, 0.0, psi});
  for (const auto& [i, j] : r.pairs) {
    const int mp = b.modes[i].second.m, m = b.modes[j].second.m;
    const cplx phase = std::exp(cplx(0.0, -mp * phi)) * std::exp(cplx(0.0, -m * psi));
    double c = 0.0;
    // For l = 3, l(l+1) = 12; for example m' = 0, m = 1 gives 0.5 sqrt 12 ≈ 1.732, and m' = 0, m =
    // -1 gives -1.732.
    if (m == mp + 1) c = 0.5 * std::sqrt(12.0 - mp * (mp + 1.0));
    if (m == mp - 1) c = -0.5 * std::sqrt(12.0 - mp * (mp - 1.0));
    EXPECT_NEAR(std::abs(r.theta_derivative(i, j) - c * phase), 0.0, 1e-15) << mp << "," << m;
  }
}

// <G, pushforward(t)> (real inner product) equals <pullback(G), t>.
void expect_dot_product_identity(const RotationResidual& r, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  const Matrix g = quorix_test::linalg::random_matrix(r.matrix.rows(), r.matrix.cols(), seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  const Angles t{u(gen), u(gen), u(gen)};
  auto push = r.pushforward(t);
  auto pull = r.pullback(g);
  ASSERT_TRUE(push && pull);
  // The real inner product Re sum conj(G) * pushforward(t) must equal pullback(G) . t.
  const double left = (g.conjugate().cwiseProduct(*push)).sum().real();
  const double right = (*pull)[0] * t[0] + (*pull)[1] * t[1] + (*pull)[2] * t[2];
  EXPECT_NEAR(left, right, 1e-12 * (1 + std::abs(left)));
}

TEST(RotationDerivatives, PushforwardAgainstDifferencesAndPullbackByDotProduct) {
  const SwBasis d = mixed();
  // The source has polarization 1 only, so the polarization-0 destination modes of mixed() stay
  // uncoupled.
  const SwBasis s = degrees(1, 2, 1);
  const Angles a{0.7, 2.1, -0.4};
  const Angles t{0.3, -0.8, 1.1};
  const double h = 1e-6;
  const RotationResidual r = sw(d, s, a);
  auto push = r.pushforward(t);
  ASSERT_TRUE(push);
  const Matrix fd = (sw(d, s, {a[0] + h * t[0], a[1] + h * t[1], a[2] + h * t[2]}).matrix -
                     sw(d, s, {a[0] - h * t[0], a[1] - h * t[1], a[2] - h * t[2]}).matrix) /
                    (2 * h);
  EXPECT_LE(max_abs(*push - fd), 1e-8);
  expect_dot_product_identity(r, 11);
}

TEST(RotationDerivatives, CylindricalResidualHasNoThetaDependence) {
  const CwBasis b = cylinder({{0.2, -4, 0}, {0.2, 3, 1}, {-1.0, 0, 0}});
  auto r = rotation::cw_rotation(b, b, {0.6, 0.0, -0.2});
  ASSERT_TRUE(r);
  // The theta tangent 123 must have no effect.
  auto push = r->pushforward({0.5, 123.0, -0.25});
  ASSERT_TRUE(push);
  for (const auto& [i, j] : r->pairs) {
    // The derivative of exp(-i(m_i phi + m_j psi)) is -i rate v, written as rate (Im v, -Re v).
    const double rate = b.modes[j].second.m * -0.25 + b.modes[i].second.m * 0.5;
    const cplx v = r->matrix(i, j);
    EXPECT_TRUE(same_bits((*push)(i, j), cplx(0.0, 0.0) + rate * cplx(v.imag(), -v.real())));
  }
  auto pull = r->pullback(quorix_test::linalg::random_matrix(3, 3, 5));
  ASSERT_TRUE(pull);
  // The theta component of the pullback is exactly zero.
  EXPECT_EQ((*pull)[1], 0.0);
  expect_dot_product_identity(*r, 12);
}

TEST(RotationDerivatives, NonFiniteTangentsAndBadCotangentsAreRefused) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const SwBasis b = degrees(1, 1);
  const RotationResidual s = sw(b, b, {0.1, 0.2, 0.3});
  auto c = rotation::cw_rotation(cylinder({{0.0, 1, 0}}), cylinder({{0.0, 1, 0}}), {0, 0, 0});
  ASSERT_TRUE(c);
  for (const RotationResidual* r : std::initializer_list<const RotationResidual*>{&s, &*c}) {
    for (const Angles& t : {Angles{nan, 0, 0}, Angles{0, nan, 0}, Angles{0, 0, nan}, Angles{0, INFINITY, 0}}) {
      EXPECT_EQ(error_text(r->pushforward(t)), rotation::kTangentsNotFinite);
    }
    const Eigen::Index rows = r->matrix.rows(), cols = r->matrix.cols();
    // A cotangent one column too wide is refused.
    EXPECT_EQ(error_text(r->pullback(Matrix::Zero(rows, cols + 1))), rotation::kInvalidCotangent);
    Matrix g = Matrix::Zero(rows, cols);
    g(rows - 1, 0) = cplx(0.0, nan);
    EXPECT_EQ(error_text(r->pullback(g)), rotation::kInvalidCotangent);
  }
  // A NaN outside the coupled pairs is refused as well.
  const RotationResidual sparse = sw(mixed(), mixed(), {0.1, 0.2, 0.3});
  Matrix g = Matrix::Zero(sparse.matrix.rows(), sparse.matrix.cols());
  // This entry lies outside the coupled pairs (its matrix value is zero), yet its NaN is still
  // refused.
  g(0, sparse.matrix.cols() - 1) = nan;
  ASSERT_EQ(sparse.matrix(0, sparse.matrix.cols() - 1), 0.0);
  EXPECT_EQ(error_text(sparse.pullback(g)), rotation::kInvalidCotangent);
}

// ---------------------------------------------------------------- states

void expect_same_residual(const RotationResidual& a, const RotationResidual& b) {
  // Compares the stored fields, then the pushforward and pullback bitwise, so a restored residual
  // must act exactly like the original.
  EXPECT_EQ(a.destination_orders, b.destination_orders);
  EXPECT_EQ(a.source_orders, b.source_orders);
  EXPECT_EQ(a.pairs, b.pairs);
  EXPECT_TRUE(same_matrix(a.matrix, b.matrix));
  ASSERT_EQ(a.spherical.has_value(), b.spherical.has_value());
  const Angles t{0.3, -0.7, 0.9};
  EXPECT_TRUE(same_matrix(*a.pushforward(t), *b.pushforward(t)));
  const Matrix g = quorix_test::linalg::random_matrix(a.matrix.rows(), a.matrix.cols(), 3);
  const Angles pa = *a.pullback(g), pb = *b.pullback(g);
  for (int k = 0; k < 3; ++k) EXPECT_TRUE(quorix_test::same_double(pa[k], pb[k]));
}

RotationResidual restore(const saved::Bytes& bytes) {
  auto r = RotationResidual::from_state(bytes);
  EXPECT_TRUE(r) << error_text(r);
  return std::move(r).value();
}

TEST(RotationState, RoundTripsAndPredictedLengths) {
  const SwBasis d = mixed();
  SwBasis s = degrees(1, 3, 1);
  // An extra source position holding a degree-2 mode whose position index no destination has.
  s.positions.push_back({1.0, 0.0, 0.0});
  s.modes.push_back({1, {2, -2, 0}});
  const RotationResidual r = sw(d, s, {0.2, 0.8, -1.4});
  const saved::Bytes state = *r.save_state();
  // The first byte marks the kind: 1 for spherical here, 0 for cylindrical below.
  EXPECT_EQ(state[0], 1);
  EXPECT_EQ(state.size(), *RotationResidual::sw_state_size(d.modes, s.modes));
  const RotationResidual back = restore(state);
  expect_same_residual(r, back);
  EXPECT_EQ(*back.save_state(), state);

  const CwBasis cd = cylinder({{0.5, 1, 0}, {-0.0, -2, 1}, {0.5, 1, 0}});
  const CwBasis cs = cylinder({{0.5, 1, 0}, {0.0, -2, 1}});
  auto c = rotation::cw_rotation(cd, cs, {0.1, 0.0, 0.4});
  ASSERT_TRUE(c);
  const saved::Bytes cstate = *c->save_state();
  // -0.0 and 0.0 match, so destinations 0 and 2 pair with source 0 and destination 1 with source
  // 1, giving P = 3.
  const std::uint64_t D = 3, S = 2, P = 3;
  EXPECT_EQ(cstate[0], 0);
  // 25 + 4 (3 + 2) + 16 * 3 + 16 * 3 * 2 = 25 + 20 + 48 + 96 = 189: a header, a 4-byte order per
  // mode, two 8-byte indices per pair, and a dense complex matrix.
  EXPECT_EQ(cstate.size(), 25 + 4 * (D + S) + 16 * P + 16 * D * S);
  EXPECT_EQ(cstate.size(), *RotationResidual::cw_state_size(cd.modes, cs.modes));
  expect_same_residual(*c, restore(cstate));

  std::vector<std::pair<std::uint64_t, sw::Mode>> bad_sw{{0, {1, 2, 0}}};
  // The size functions validate modes with the same messages as the rotation builders.
  EXPECT_EQ(error_text(RotationResidual::sw_state_size(d.modes, bad_sw)), "invalid spherical mode");
  std::vector<std::pair<std::uint64_t, cw::Mode>> bad_cw{{0, {NAN, 0, 0}}};
  EXPECT_EQ(error_text(RotationResidual::cw_state_size(bad_cw, cs.modes)),
            "require finite kz, |m| <= 128 and polarization 0 or 1");
}

TEST(RotationState, SizeFormulaAndItsLimits) {
  // D = 2, S = 3, P = 4 give 25 + 20 + 64 + 96 = 205 bytes without tables.
  EXPECT_EQ(*rotation::state_size(2, 3, 4, std::nullopt), 25u + 20 + 64 + 96);
  // Tables add a 4-byte degree per destination (8), 16 bytes of phase per destination and source
  // mode (80), an 8-byte table count, and 4 + 8 (2l + 1)^2 per table: 76 bytes for l = 1 and 204
  // for l = 2.
  EXPECT_EQ(*rotation::state_size(2, 3, 4, std::set<std::int32_t>{1, 2}),
            25u + 20 + 64 + 96 + 8 + 80 + 8 + (4 + 8 * 9) + (4 + 8 * 25));
  for (const std::int32_t l : {0, 129}) {
    EXPECT_EQ(error_text(rotation::state_size(1, 1, 1, std::set<std::int32_t>{l})), kInvalidState);
  }
  // D = S = 2^32 make D * S = 2^64, and 2^61 pairs at 16 bytes give 2^65; both exceed 64 bits and
  // are refused.
  EXPECT_EQ(error_text(rotation::state_size(std::uint64_t{1} << 32, std::uint64_t{1} << 32, 0, std::nullopt)),
            kInvalidState);
  EXPECT_EQ(error_text(rotation::state_size(0, 0, std::uint64_t{1} << 61, std::nullopt)), kInvalidState);
}

// Byte offsets of a kind-1 state of one degree-1 destination mode and one
// source mode: D = S = P = 1, one table of degree 1.
struct Layout {
  // A 25-byte header, two 4-byte orders, a 16-byte pair, a 16-byte matrix entry, a 4-byte degree,
  // two 16-byte phases and an 8-byte table count, then one degree-1 table of 4 + 72 bytes, ending
  // at 185.
  static constexpr std::size_t kind = 0, dest_order = 25, source_order = 29, row = 33, column = 41, matrix = 49,
                               degree = 65, dest_phase = 69, source_phase = 85, table_count = 101, table_degree = 109,
                               table = 113, end = 113 + 72;
};

// Each helper overwrites bytes in place at the given offset, so the vector must already reach that
// far.
void put_i32(saved::Bytes& b, std::size_t at, std::int32_t v) { std::memcpy(&b[at], &v, 4); }
void put_u64(saved::Bytes& b, std::size_t at, std::uint64_t v) { std::memcpy(&b[at], &v, 8); }
void put_f64(saved::Bytes& b, std::size_t at, double v) { std::memcpy(&b[at], &v, 8); }

TEST(RotationState, CorruptStatesAreRefused) {
  SwBasis one;
  one.positions = {{0.0, 0.0, 0.0}};
  one.modes = {{0, {1, 1, 0}}};
  const saved::Bytes good = *sw(one, one, {0.1, 0.5, 0.2}).save_state();
  ASSERT_EQ(good.size(), Layout::end);
  ASSERT_TRUE(RotationResidual::from_state(good));

  using Edit = void (*)(saved::Bytes&);
  // Each edit alone must make from_state refuse the state: a changed length, a wrong kind,
  // out-of-range indices, orders or degrees, a degree with no table, a count without its tables, a
  // repeated table, or a non-finite number.
  const Edit edits[] = {
      [](saved::Bytes& b) { b.push_back(0); },
      [](saved::Bytes& b) { b.pop_back(); },
      [](saved::Bytes& b) { b[Layout::kind] = 2; },
      [](saved::Bytes& b) { b[Layout::kind] = 0; },  // the spherical fields remain
      [](saved::Bytes& b) { b.resize(24); },
      [](saved::Bytes& b) { b.clear(); },
      [](saved::Bytes& b) { put_u64(b, 1, ~std::uint64_t{0}); },
      [](saved::Bytes& b) { put_u64(b, Layout::row, 1); },
      [](saved::Bytes& b) { put_u64(b, Layout::column, 1); },
      [](saved::Bytes& b) { put_i32(b, Layout::dest_order, 129); },
      [](saved::Bytes& b) { put_i32(b, Layout::source_order, std::numeric_limits<std::int32_t>::min()); },
      [](saved::Bytes& b) { put_i32(b, Layout::table_degree, 0); },
      [](saved::Bytes& b) { put_i32(b, Layout::table_degree, 129); },
      [](saved::Bytes& b) { put_i32(b, Layout::degree, 2); },  // no table of degree 2
      [](saved::Bytes& b) { put_u64(b, Layout::table_count, 2); },
      // The same table twice.
      [](saved::Bytes& b) {
        put_u64(b, Layout::table_count, 2);
        b.insert(b.end(), b.begin() + Layout::table_degree, b.begin() + Layout::end);
      },
      // Non-finite values in the matrix, the phases and the tables.
      [](saved::Bytes& b) { put_f64(b, Layout::matrix + 8, std::numeric_limits<double>::quiet_NaN()); },
      [](saved::Bytes& b) { put_f64(b, Layout::dest_phase, INFINITY); },
      [](saved::Bytes& b) { put_f64(b, Layout::source_phase + 8, std::numeric_limits<double>::quiet_NaN()); },
      [](saved::Bytes& b) { put_f64(b, Layout::table + 8 * 4, -INFINITY); },
  };
  for (std::size_t k = 0; k < std::size(edits); ++k) {
    saved::Bytes b = good;
    edits[k](b);
    EXPECT_EQ(error_text(RotationResidual::from_state(b)), kInvalidState) << "edit " << k;
  }
}

TEST(RotationState, OrdersBeyondTheirDegreesAndRepeatedPairsAreRefused) {
  // D = 2 modes of degree 1 and 2, S = 1 mode of order 2.
  SwBasis d;
  d.positions = {{0.0, 0.0, 0.0}};
  d.modes = {{0, {2, 1, 0}}, {0, {1, 1, 0}}};
  SwBasis s;
  s.positions = d.positions;
  s.modes = {{0, {2, 2, 0}}};
  const RotationResidual r = sw(d, s, {0.1, 0.5, 0.2});
  ASSERT_EQ(r.pairs.size(), 1u);
  const saved::Bytes good = *r.save_state();
  // With D = 2 and S = 1 the orders fill bytes 25..36, and the single pair starts at 37 with its
  // destination index.
  const std::size_t dest_orders = 25, pair = 25 + 12;
  {  // A destination order beyond its degree: mode 1 has l = 1.
    saved::Bytes b = good;
    put_i32(b, dest_orders + 4, 2);
    EXPECT_EQ(error_text(RotationResidual::from_state(b)), kInvalidState);
  }
  {  // A pair whose source order exceeds the destination degree.
    saved::Bytes b = good;
    put_u64(b, pair, 1);
    EXPECT_EQ(error_text(RotationResidual::from_state(b)), kInvalidState);
  }
  {  // The same pair twice.
    // A copied residual with a repeated pair is saved as is and must be refused on restore.
    RotationResidual twice = r;
    twice.pairs.push_back(twice.pairs[0]);
    const saved::Bytes b = *twice.save_state();
    EXPECT_EQ(error_text(RotationResidual::from_state(b)), kInvalidState);
    twice.pairs.back() = {1, 0};  // distinct, but order 2 under degree 1
    EXPECT_EQ(error_text(RotationResidual::from_state(*twice.save_state())), kInvalidState);
  }
}

TEST(RotationState, TablesInAnyOrderAndExtraDegreesAreAccepted) {
  const SwBasis b = degrees(1, 2);
  RotationResidual r = sw(b, b, {0.3, 0.6, 0.9});
  // A degree-5 table that no mode uses is kept in the state.
  r.spherical->tables.emplace(5, rotation::wigner_table(5, 0.6));  // a degree no mode has
  const saved::Bytes ascending = *r.save_state();
  // Rewrite the three tables in descending degree.
  const std::size_t tables = ascending.size() - (3 * 4 + 8 * (9 + 25 + 121));
  saved::Bytes descending(ascending.begin(), ascending.begin() + tables);
  for (auto it = r.spherical->tables.rbegin(); it != r.spherical->tables.rend(); ++it) {
    const std::size_t at = descending.size();
    descending.resize(at + 4 + 8 * it->second.size());
    put_i32(descending, at, it->first);
    std::memcpy(&descending[at + 4], it->second.data(), 8 * it->second.size());
  }
  ASSERT_EQ(descending.size(), ascending.size());
  ASSERT_NE(descending, ascending);
  const RotationResidual back = restore(descending);
  EXPECT_EQ(back.spherical->tables.size(), 3u);
  expect_same_residual(r, back);
  // Saving the restored residual writes the tables in ascending degree again, whatever order they
  // were read in.
  EXPECT_EQ(*back.save_state(), ascending);
}

}  // namespace
