// Seeded lattice-sum inputs, gradient unpacking, tangents and the wave factors.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "core/lattice/inputs.hpp"
#include "core/lattice/wave.hpp"
#include "test_support.hpp"

namespace {

using namespace quorix_core::lattice;
using inputs::Inputs;
using quorix_core::numerics::jet::Jet;
using quorix_test::error_text;

// Keeps the top-left d by d block of a fixed matrix and zeros the rest; for d = 2 the rows are
// {1.1, 0.2, 0}, {0.3, 0.9, 0}, {0, 0, 0}.
Matrix3 cell_of(std::uint64_t d) {
  const Matrix3 full = {{{1.1, 0.2, -0.1}, {0.3, 0.9, 0.25}, {-0.2, 0.1, 1.3}}};
  Matrix3 a{};
  for (std::uint64_t i = 0; i < d; ++i)
    for (std::uint64_t j = 0; j < d; ++j) a[i][j] = full[i][j];
  return a;
}

// The width must be 4 + d + d^2 (6, 10, 16 for d = 1, 2, 3): slot 0 is k, 1 to 3 are r, then d
// Bloch slots, then the d^2 lattice entries.
template <std::size_t N>
void check_seeds(std::uint64_t d) {
  const Matrix3 a = cell_of(d);
  const auto lattice = *cell::BlochLattice::from_array(a, {0.3, -0.4, 0.5}, d);
  const auto in = Inputs<N>::make(lattice, {0.1, 0.2, 0.3}, {1.5, 0.1}, WaveKind::Spherical);
  EXPECT_EQ(in.k.derivatives[0], cplx(1.0, 0.0));
  for (std::size_t j = 0; j < 3; ++j) EXPECT_EQ(in.r[j].derivatives[1 + j], cplx(1.0, 0.0));
  for (std::uint64_t c = 0; c < d; ++c) EXPECT_EQ(in.bloch[c].derivatives[4 + c], cplx(1.0, 0.0));
  // Each lattice entry is moved by plus and minus h, and the seeded derivatives of the reciprocal
  // matrix and of the absolute volume are compared with central differences.
  const double h = 1e-6;
  for (std::uint64_t b = 0; b < d; ++b) {
    for (std::uint64_t c = 0; c < d; ++c) {
      Matrix3 plus = a, minus = a;
      plus[b][c] += h;
      minus[b][c] -= h;
      const Matrix3 bp = *geometry::reciprocal(plus, d), bm = *geometry::reciprocal(minus, d);
      const double vp = std::fabs(*geometry::volume(plus, d)), vm = std::fabs(*geometry::volume(minus, d));
      // For d = 2, b = 1, c = 0 the slot is 4 + 2 + 2 + 0 = 8.
      const std::size_t dir = 4 + d + b * d + c;
      EXPECT_EQ(in.lattice[b][c].derivatives[dir], cplx(1.0, 0.0));
      for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j)
          EXPECT_NEAR(in.reciprocal[i][j].derivatives[dir].real(), (bp[i][j] - bm[i][j]) / (2 * h), 1e-7);
      EXPECT_NEAR(in.volume.derivatives[dir].real(), (vp - vm) / (2 * h), 1e-8);
    }
  }
}

TEST(LatticeInputs, SeedsAreTheDerivativesOfTheLatticeQuantities) {
  check_seeds<6>(1);
  check_seeds<10>(2);
  check_seeds<16>(3);
  // the split direction seeds nothing
  const auto lattice = *cell::BlochLattice::from_array(cell_of(2), {0.3, -0.4, 0}, 2);
  const auto split = Inputs<10>::make(lattice, {}, 1.0, WaveKind::Spherical, inputs::Direction::Split);
  // k keeps its value 1 with no derivative in any direction.
  EXPECT_TRUE((split.k - Jet<10>::constant(1.0)).is_zero());
  EXPECT_TRUE((split.volume - Jet<10>::constant(lattice.volume)).is_zero());
  // Width 1 holds only slot 0, which is k, so r gets no seed.
  const auto one = Inputs<1>::make(lattice, {}, 2.0, WaveKind::Spherical);
  EXPECT_EQ(one.k.derivatives[0], cplx(1.0, 0.0));
  EXPECT_EQ(one.r[0].derivatives[0], cplx(0.0, 0.0));
}

TEST(LatticeInputs, AxesPointsAndImages) {
  // One lattice direction of length 2 along x, Bloch component 0.5.
  const auto line = *cell::BlochLattice::from_array({{{2.0, 0, 0}}}, {0.5, 0, 0}, 1);
  const auto sph = Inputs<0>::make(line, {0.1, 0.2, 0.3}, 1.0, WaveKind::Spherical);
  // For a spherical line the lattice direction is placed on coordinate 2, so the image below has
  // -r_x and -r_y first and -(r_z + 6) = -6.3 last.
  EXPECT_EQ(sph.axes, (std::array<std::size_t, 3>{2, 0, 1}));
  const auto R = sph.lattice_point({3, 0, 0}, sph.lattice);
  EXPECT_EQ(R[0].value, cplx(6.0, 0.0));
  const auto p = sph.image(R);
  EXPECT_EQ(p[0].value, cplx(-0.1, 0.0));
  EXPECT_EQ(p[1].value, cplx(-0.2, 0.0));
  EXPECT_EQ(p[2].value, cplx(-6.3, 0.0));
  // 0.5 times 6 = 3.
  EXPECT_EQ(sph.bloch_dot(R).value, cplx(3.0, 0.0));
  const auto cyl = Inputs<0>::make(line, {0.1, 0.2, 0.0}, 1.0, WaveKind::Cylindrical);
  // The cylindrical line keeps the identity order, so the lattice lands on x and the image x is
  // -(0.1 + 6) = -6.1.
  EXPECT_EQ(cyl.axes, (std::array<std::size_t, 3>{0, 1, 2}));
  EXPECT_EQ(cyl.image(R)[0].value, cplx(-6.1, 0.0));
}

TEST(LatticeInputs, UnpackLayout) {
  Jet<16> j{{7.0, 0.0}, {}};
  // Each slot holds its own index, so every unpacked field shows which slot it was read from.
  for (std::size_t i = 0; i < 16; ++i) j.derivatives[i] = {static_cast<double>(i), 0.0};
  // For d = 3, dr comes from slots 1 to 3, dkpar from 4 to 6 and da[i][j] from 7 + 3i + j; dk
  // reads slot 0, and deta reads 0 as well.
  const SumGradient g3 = inputs::unpack(j, 3);
  EXPECT_EQ(g3.value, cplx(7.0, 0.0));
  EXPECT_EQ(g3.dk, cplx(0.0, 0.0));
  EXPECT_EQ(g3.deta, cplx(0.0, 0.0));
  EXPECT_EQ(g3.dr[2], cplx(3.0, 0.0));
  EXPECT_EQ(g3.dkpar[2], cplx(6.0, 0.0));
  EXPECT_EQ(g3.da[0][0], cplx(7.0, 0.0));
  EXPECT_EQ(g3.da[2][2], cplx(15.0, 0.0));
  Jet<6> j1{};
  for (std::size_t i = 0; i < 6; ++i) j1.derivatives[i] = {static_cast<double>(i), 0.0};
  // For d = 1 only dkpar[0] (slot 4) and da[0][0] (slot 5) are filled; every other entry stays
  // zero.
  const SumGradient g1 = inputs::unpack(j1, 1);
  EXPECT_EQ(g1.dkpar, (std::array<cplx, 3>{4.0, 0.0, 0.0}));
  EXPECT_EQ(g1.da[0][0], cplx(5.0, 0.0));
  EXPECT_EQ(g1.da[0][1], cplx(0.0, 0.0));
}

TEST(LatticeInputs, TangentsAndPushforward) {
  const double bloch[2] = {0.5, -1.0};
  const double lattice[4] = {1, 2, 3, 4};
  // The Bloch tangent is padded with zeros to three entries, and the 2 by 2 lattice tangent fills
  // the top-left block of da.
  const auto t = *SumTangent::with_lattice(bloch, lattice, 2, 2, 2);
  EXPECT_EQ(t.dkpar, (Vector3{0.5, -1.0, 0}));
  EXPECT_EQ(t.da, (Matrix3{{{1, 2, 0}, {3, 4, 0}, {0, 0, 0}}}));
  const char* text = "lattice tangent must be finite and match the lattice dimension";
  // A length that does not match the dimension, or a non-finite entry, gives the same message.
  EXPECT_EQ(error_text(SumTangent::with_lattice(std::span(bloch, 2), lattice, 2, 2, 3)), text);
  const double three[3] = {0, 0, 0};
  EXPECT_EQ(error_text(SumTangent::with_lattice(three, lattice, 2, 2, 3)), text);
  const double nan[4] = {1, NAN, 0, 1};
  EXPECT_EQ(error_text(SumTangent::with_lattice(bloch, nan, 2, 2, 2)), text);

  SumGradient g;
  g.value = 1e300;
  // The pushforward sums only the derivative fields against the tangent, so even a huge value adds
  // nothing when the tangent is zero.
  EXPECT_EQ(Derivatives::pushforward(g, t), cplx(0.0, 0.0));
  g.dk = {1, 2};
  g.deta = {0, 1};
  g.dr = {cplx(1, 0), cplx(0, 1), cplx(2, 0)};
  g.dkpar = {cplx(3, 0), cplx(0, 0), cplx(0, 0)};
  g.da[1][1] = {0, 5};
  SumTangent u;
  u.dk = {0, 1};
  u.deta = {2, 0};
  u.dr = {1, 1, 1};
  u.dkpar = {2, 0, 0};
  u.da[1][1] = 3;
  // (1+2i) i + 2i + (1 + i + 2) + 6 + 15i
  EXPECT_EQ(Derivatives::pushforward(g, u), cplx(-2 + 3 + 6, 1 + 2 + 1 + 15));
  EXPECT_EQ(Derivatives::pushforward(g, SumTangent{}), cplx(0.0, 0.0));
}

// A point as jets along three directions: the wave factors against central
// differences of their values.
TEST(LatticeWave, AzimuthalAndSolidJetAgainstDifferences) {
  const auto c = [](double v) { return Jet<3>::constant({v, 0.0}); };
  // The checks read x + iy for m > 0, x - iy for m < 0, and m = 0 giving the same value as m = 1.
  EXPECT_EQ(wave::azimuthal(c(3), c(4), 2).value, cplx(3, 4));
  EXPECT_EQ(wave::azimuthal(c(3), c(4), -2).value, cplx(3, -4));
  EXPECT_EQ(wave::azimuthal(c(3), c(4), 0).value, wave::azimuthal(c(3), c(4), 1).value);

  const double x0 = 0.3, y0 = -0.7, z0 = 0.45;
  // each coordinate moves along all three directions (a generic Jacobian)
  const double J[3][3] = {{1.0, 0.2, -0.3}, {0.1, 0.8, 0.4}, {-0.5, 0.3, 1.1}};
  inputs::Vec3<3> p;
  const double base[3] = {x0, y0, z0};
  for (int i = 0; i < 3; ++i) {
    p[i] = Jet<3>::constant({base[i], 0.0});
    for (int dir = 0; dir < 3; ++dir) p[i].derivatives[dir] = {J[i][dir], 0.0};
  }
  const double h = 1e-6;
  for (const auto& [l, m] : {std::pair{0, 0}, {1, 0}, {2, 1}, {3, -2}, {4, 4}}) {
    const Jet<3> s = wave::solid_jet(l, m, p);
    const Jet<3> az = wave::azimuthal(p[0], p[1], m);
    for (int dir = 0; dir < 3; ++dir) {
      quorix_core::special::harmonics::Point plus, minus;
      for (int i = 0; i < 3; ++i) plus[i] = base[i] + h * J[i][dir], minus[i] = base[i] - h * J[i][dir];
      // The finite difference moves the point along column dir of J, matching what the jet's
      // direction dir carries.
      const cplx fd = (quorix_core::special::harmonics::solid(l, m, plus).value -
                       quorix_core::special::harmonics::solid(l, m, minus).value) /
                      (2 * h);
      EXPECT_LT(std::abs(s.derivatives[dir] - fd), 1e-8) << l << m << dir;
      const double sign = m < 0 ? -1.0 : 1.0;
      // The azimuthal factor is linear in x and y, so its derivative is exact: J[0][dir] plus or
      // minus i J[1][dir], following the sign of m.
      EXPECT_EQ(az.derivatives[dir], cplx(J[0][dir], sign * J[1][dir]));
    }
    // The l = 0 solid harmonic is the constant 1, with no derivatives.
    if (l == 0) { EXPECT_TRUE((s - Jet<3>::constant(1.0)).is_zero()); }
  }
  // l = 1, m = 0 with only z moving along direction 2: the z component of the gradient, 1
  inputs::Vec3<3> q = {c(0.3), c(0.4), c(0.5)};
  q[2].derivatives[2] = 1.0;
  const Jet<3> s10 = wave::solid_jet(1, 0, q);
  EXPECT_EQ(s10.derivatives[2], cplx(1.0, 0.0));
  EXPECT_EQ(s10.derivatives[0], cplx(0.0, 0.0));
}

}  // namespace

#include "core/lattice/exponential_kernel.hpp"

namespace {

TEST(LatticeReciprocal, ExponentialKernel) {
  // The checks match exp(-z)/(-z) with derivative (1 + z) exp(-z)/z^2: at z = 1 the value is
  // -e^-1, the derivative along slot 0 is 2e^-1, and slot 1, seeded with 2i, carries 4i e^-1.
  const auto k1 = reciprocal::exponential_kernel(Jet<2>{{1.0, 0.0}, {cplx(1.0, 0.0), cplx(0.0, 2.0)}});
  const double e = std::exp(-1.0);
  EXPECT_NEAR(k1.value.real(), -e, 1.2e-16);
  EXPECT_EQ(k1.value.imag(), 0.0);
  EXPECT_NEAR(k1.derivatives[0].real(), 2 * e, 2.4e-16);
  EXPECT_NEAR(k1.derivatives[1].imag(), 4 * e, 4.8e-16);
  const cplx z(0.0, 2.0);
  const auto k2 = reciprocal::exponential_kernel(Jet<1>{z, {cplx(1.0, 0.0)}});
  const cplx phase = std::exp(-z);
  // At z = 2i, exp(-z)/(-z) equals (i/2) exp(-z).
  EXPECT_LT(std::abs(k2.value - cplx(0, 0.5) * phase), 1e-16);
  EXPECT_LT(std::abs(k2.derivatives[0] - (-(1.0 + z) * phase / 4.0)), 1e-16);
  EXPECT_EQ(reciprocal::exponential_kernel(Jet<0>::constant(z)).value, k2.value);
  // far out the kernel underflows to zero, derivatives too
  const auto far = reciprocal::exponential_kernel(Jet<1>{{800.0, 1.0}, {cplx(1.0, 0.0)}});
  EXPECT_EQ(std::abs(far.value), 0.0);
  EXPECT_EQ(std::abs(far.derivatives[0]), 0.0);
  // against central differences at a generic point
  const cplx w(0.7, -1.3);
  const double h = 1e-6;
  const auto kw = reciprocal::exponential_kernel(Jet<1>{w, {cplx(1.0, 0.0)}});
  const auto f = [](cplx x) { return reciprocal::exponential_kernel(Jet<0>::constant(x)).value; };
  EXPECT_LT(std::abs(kw.derivatives[0] - (f(w + h) - f(w - h)) / (2 * h)), 1e-9);
}

}  // namespace
