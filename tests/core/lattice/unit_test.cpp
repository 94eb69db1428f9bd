// The unit cell of a spherical lattice sum: which cells move, that the moved
// lattice is the one built from scaled inputs, and that a sum at a cell of
// 2^j returns the bits of the unit cell with exact chain factors.
#include <gtest/gtest.h>

#include <cmath>

#include "core/lattice/ewald.hpp"
#include "core/lattice/unit.hpp"

namespace {

using namespace quorix_core::lattice;
using cplx = std::complex<double>;

const Matrix3 kPlane = {{{1.0, 0.0, 0.0}, {0.3, 1.1, 0.0}, {}}};
const Vector3 kBloch = {1.2880529879718114, 0.1, 0.0};
const Vector3 kShift = {0.1, 0.2, 0.15};

Matrix3 times(const Matrix3& m, double s) {
  Matrix3 out = m;
  for (auto& row : out)
    for (double& x : row) x *= s;
  return out;
}

Vector3 times(const Vector3& v, double s) { return {v[0] * s, v[1] * s, v[2] * s}; }

cell::BlochLattice plane(double s) { return *cell::BlochLattice::from_array(times(kPlane, s), times(kBloch, 1 / s), 2); }

TEST(LatticeUnit, CellsOfUnitSizeStay) {
  EXPECT_FALSE(unit::to_unit_cell(plane(1.0), kShift, {1.7, 0.05}));
  EXPECT_FALSE(unit::to_unit_cell(plane(1.8), kShift, {1.7, 0.05}));  // largest entry 1.98
  const auto half = unit::to_unit_cell(plane(0.5), kShift, {1.7, 0.05});
  ASSERT_TRUE(half);
  EXPECT_EQ(half->exponent, -1);
  // A wavenumber that would leave the double range keeps the caller's unit.
  EXPECT_FALSE(unit::to_unit_cell(plane(0x1p20), kShift, {1.7e307, 0.0}));
}

TEST(LatticeUnit, TheMovedLatticeIsTheOneBuiltAtUnitSize) {
  for (const double s : {0x1p-30, 0x1p23, 0x1p-500}) {
    const auto moved = unit::to_unit_cell(plane(s), times(kShift, s), cplx{1.7 / s, 0.05 / s});
    ASSERT_TRUE(moved) << s;
    EXPECT_EQ(moved->exponent, std::ilogb(s));
    EXPECT_TRUE(moved->lattice == plane(1.0)) << s;
    EXPECT_EQ(moved->shift, kShift);
    EXPECT_EQ(moved->k, cplx(1.7, 0.05));
  }
}

TEST(LatticeUnit, GradientsReturnWithExactChainFactors) {
  const Mode mode{WaveKind::Spherical, 48, 0};
  const auto one = evaluate_shared<10>(mode, plane(1.0), kShift, Part::Whole, 0, {1.7, 0.05}, {}, nullptr);
  ASSERT_TRUE(one);
  const double s = 0x1p23;
  const auto big = evaluate_shared<10>(mode, plane(s), times(kShift, s), Part::Whole, 0, {1.7 / s, 0.05 / s}, {},
                                       nullptr);
  ASSERT_TRUE(big) << big.error().message();
  EXPECT_EQ(big->value, one->value);
  // k, the shift (3), the Bloch vector (2), the lattice (4)
  const double factor[10] = {s, 1 / s, 1 / s, 1 / s, s, s, 1 / s, 1 / s, 1 / s, 1 / s};
  for (std::size_t j = 0; j < 10; ++j) EXPECT_EQ(big->derivatives[j], one->derivatives[j] * factor[j]) << j;

  // Along the dimensionless split the partial keeps its size; along k it scales.
  const auto split_one = evaluate(mode, plane(1.0), kShift, Part::SplitDerivative, 0, {1.7, 0.05}, {0.5, 0.0});
  const auto split_big =
      evaluate(mode, plane(s), times(kShift, s), Part::SplitDerivative, 0, {1.7 / s, 0.05 / s}, {0.5, 0.0});
  ASSERT_TRUE(split_one && split_big);
  EXPECT_EQ(split_big->derivatives[0], split_one->derivatives[0]);
  const auto k_one = evaluate(mode, plane(1.0), kShift, Part::Real, 0, {1.7, 0.05}, {0.5, 0.0});
  const auto k_big = evaluate(mode, plane(s), times(kShift, s), Part::Real, 0, {1.7 / s, 0.05 / s}, {0.5, 0.0});
  ASSERT_TRUE(k_one && k_big);
  EXPECT_EQ(k_big->value, k_one->value);
  EXPECT_EQ(k_big->derivatives[0], k_one->derivatives[0] * s);
}

}  // namespace
