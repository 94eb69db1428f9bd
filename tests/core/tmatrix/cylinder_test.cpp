/*
 * Tests the T-matrix of a layered cylinder over a set of axial wavenumbers kz and orders m up to
 * mmax: one 2x2 Mie block per (kz, m) mode, placed on the diagonal, zeros elsewhere. The returned
 * residual keeps per-block derivative state, shares it between mirrored modes, and serves
 * pushforward, pullback and a byte-level save and restore. Each test checks the assembled result
 * against the single-block mie_cyl routine or against finite differences, and checks the exact
 * error text of every rejected input. Layout decides whether the matrix buffer is column-major or
 * its transpose.
 */
#include "core/tmatrix/cylinder/cylinder.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "core/threads/threads.hpp"
#include "test_support.hpp"

namespace {

namespace tc = quorix_core::tmatrix::cylinder;
namespace mc = quorix_core::coeffs::mie_cyl;
using quorix_core::coeffs::material::Material;
using quorix_core::coeffs::small::Mat2;
using cplx = std::complex<double>;

// Two radii with three materials, one more than the radii; the last is the lossless medium whose
// wavenumber equals kK0, which the cutoff case below relies on.
const std::vector<double> kRadii{0.5, 1.1};
const std::vector<Material> kLayers{
    {{3.0, 0.2}, {1.1, 0.0}, {0.2, 0.0}}, {{2.0, 0.0}, {1.0, 0.05}, {-0.1, 0.01}}, {{1.0, 0.0}, {1.0, 0.0}, {}}};
constexpr double kK0 = 1.4;

// Failures are reported through ADD_FAILURE with the error's display text; column-major unless the
// caller asks otherwise.
tc::Cylinder run(const std::vector<double>& kzs, std::uint32_t mmax, tc::Layout layout = tc::Layout::ColumnMajor) {
  auto r = tc::cylinder(kzs, mmax, kK0, kRadii, kLayers, layout);
  if (!r) ADD_FAILURE() << r.error().display();
  return std::move(r).value();
}

// Reads entry (r, c) of a column-major matrix; with 40 rows, (2, 1) is data()[42].
cplx at(const quorix_core::numerics::memory::ZeroedMatrix& t, std::uint64_t r, std::uint64_t c) {
  return t.data()[r + c * t.rows()];
}

// Each case fails exactly one check, so the text shows which check runs first: the argument check,
// then uniqueness, then the cutoff.
TEST(CylinderTmatrix, ValidationInOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  const char* const kArgs = "require finite nonempty kzs and mmax <= 128";
  struct Case {
    std::vector<double> kzs;
    std::uint32_t mmax;
    const char* expected;
  } cases[] = {
      {{}, 1, kArgs},
      {{0.1, nan}, 1, kArgs},
      {{inf}, 1, kArgs},
      {{0.1}, 129, kArgs},
      {{0.0, -0.0}, 1, "axial wavenumbers must be unique"},
      {{0.5, 0.2, 0.5}, 1, "axial wavenumbers must be unique"},
      // kz at the lossless medium's wavenumber: cutoff of one block fails the call
      {{0.2, kK0}, 1, "cylindrical cutoff k_rho=0 is not supported"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quorix_test::error_text(tc::cylinder(c.kzs, c.mmax, kK0, kRadii, kLayers)), c.expected);
  }
}

TEST(CylinderTmatrix, BlocksInModeOrderAndZeroElsewhere) {
  // 4 kzs times 5 orders give 20 modes and a 40 by 40 matrix.
  const std::vector<double> kzs{0.3, -0.3, 0.0, -0.7};
  const std::uint32_t mmax = 2;
  const tc::Cylinder c = run(kzs, mmax);
  const std::uint64_t modes = kzs.size() * (2 * mmax + 1);
  ASSERT_EQ(c.matrix.rows(), 2 * modes);
  // distinct blocks: 5 for 0.3 (shared with -0.3), 3 for 0, 5 for -0.7
  EXPECT_EQ(c.residual.residuals.size(), 13u);
  for (std::uint64_t j = 0; j < modes; ++j) {
    // j = 7 is kz index 7 / 5 = 1, kz -0.3, with m = 7 % 5 - 2 = 0.
    const double kz = kzs[j / (2 * mmax + 1)];
    const auto m = static_cast<std::int32_t>(j % (2 * mmax + 1)) - static_cast<std::int32_t>(mmax);
    const Mat2 b = mc::mie_cyl(kz, m, kK0, kRadii, kLayers).value().block;
    // Tolerances are relative to the larger diagonal entry of the block.
    const double scale = std::max(std::abs(b(0, 0)), std::abs(b(1, 1)));
    // rows 2j: polarization 1, 2j + 1: polarization 0
    EXPECT_LE(std::abs(at(c.matrix, 2 * j, 2 * j) - b(1, 1)), 1e-14 * scale) << j;
    EXPECT_LE(std::abs(at(c.matrix, 2 * j + 1, 2 * j) - b(0, 1)), 1e-14 * scale) << j;
    EXPECT_LE(std::abs(at(c.matrix, 2 * j, 2 * j + 1) - b(1, 0)), 1e-14 * scale) << j;
    EXPECT_LE(std::abs(at(c.matrix, 2 * j + 1, 2 * j + 1) - b(0, 0)), 1e-14 * scale) << j;
    // A mode is mirrored when its negative kz has the positive partner in the list, or when kz is
    // 0 and m is negative; -0.7 has no partner 0.7, so it is stored as is.
    const bool mirrored = (kz < 0 && kz != -0.7) || (kz == 0.0 && m < 0);
    EXPECT_EQ(c.residual.blocks[j].mirrored, mirrored) << j;
  }
  for (std::uint64_t col = 0; col < 2 * modes; ++col)
    for (std::uint64_t row = 0; row < 2 * modes; ++row) {
      // Entries outside the 2x2 diagonal blocks must be exact zeros, not just small.
      if (row / 2 != col / 2) {
        ASSERT_EQ(at(c.matrix, row, col), cplx(0.0)) << row << " " << col;
      }
    }
  // the mirrored pair shares residuals exactly: (-0.3, m) is (0.3, -m)
  for (std::int32_t m = -2; m <= 2; ++m) {
    // The block of -0.3 starts at j = 5, and (0.3, -m) sits at 2 - m; m = 1 gives j = 8 and
    // partner 1.
    const std::uint64_t j = 5 + static_cast<std::uint64_t>(m + 2), partner = static_cast<std::uint64_t>(2 - m);
    EXPECT_EQ(c.residual.blocks[j].residual, c.residual.blocks[partner].residual);
  }
  // row-major layout is the transpose in memory
  const tc::Cylinder r = run(kzs, mmax, tc::Layout::RowMajor);
  // In row-major order element k is at row k / 40 and column k % 40.
  for (std::uint64_t k = 0; k < 4 * modes * modes; ++k) {
    const std::uint64_t row = k / (2 * modes), col = k % (2 * modes);
    ASSERT_EQ(r.matrix.data()[k], at(c.matrix, row, col));
  }
  // One negative kz without a positive partner keeps all 2 * 3 + 1 = 7 residuals.
  EXPECT_EQ(run({-1.0}, 3).residual.residuals.size(), 7u);
  // every order up to 128 of a homogeneous cylinder with k0 r = 5
  const std::vector<Material> glass{{{2.25, 0.0}, {1.0, 0.0}, {}}, {{1.0, 0.0}, {1.0, 0.0}, {}}};
  // mmax 128 is the largest order the argument check accepts; every entry must still be finite.
  const auto high = tc::cylinder(std::vector<double>{0.2}, 128, 1.0, std::vector<double>{5.0}, glass);
  ASSERT_TRUE(high) << high.error().display();
  for (std::uint64_t k = 0; k < high->matrix.rows() * high->matrix.cols(); ++k) {
    ASSERT_TRUE(std::isfinite(high->matrix.data()[k].real()) && std::isfinite(high->matrix.data()[k].imag()));
  }
}

// Tangent directions matching the inputs of a run: one per kz, one per radius, one for k0 and one
// per material.
struct Tangents {
  std::vector<double> kzs, radii;
  double k0;
  std::vector<Material> materials;
};

// Arbitrary nonzero values, with k kzs, two radii and three materials to match kRadii and kLayers.
Tangents tangents(std::size_t k) {
  Tangents t{{}, {0.3, -0.2}, 0.45, {}};
  for (std::size_t i = 0; i < k; ++i) t.kzs.push_back(0.2 + 0.3 * i);
  for (std::size_t j = 0; j < 3; ++j) t.materials.push_back({{0.1 * j, -0.2}, {0.3, 0.1}, {-0.05, 0.02 * j}});
  return t;
}

TEST(CylinderTmatrix, DerivativesAgreeWithTheBlocks) {
  const std::vector<double> kzs{0.3, -0.3, 0.0};
  const std::uint32_t mmax = 2;
  const tc::Cylinder c = run(kzs, mmax);
  const Tangents t = tangents(kzs.size());
  // The derivative matrix has the same shape and layout as the T-matrix, so at() reads it too.
  const auto d = c.residual.pushforward(t.kzs, t.k0, t.radii, t.materials).value();
  for (std::uint64_t j = 0; j < c.residual.blocks.size(); ++j) {
    const std::uint64_t i = j / (2 * mmax + 1);
    const auto m = static_cast<std::int32_t>(j % (2 * mmax + 1)) - static_cast<std::int32_t>(mmax);
    const auto own = mc::mie_cyl(kzs[i], m, kK0, kRadii, kLayers).value();
    // The single-block pushforward takes its arguments in a different order: radii, materials,
    // then kz and k0.
    const Mat2 b = own.pushforward(t.radii, t.materials, t.kzs[i], t.k0).value();
    const double scale = std::abs(b(0, 0)) + std::abs(b(1, 1));
    EXPECT_LE(std::abs(at(d, 2 * j, 2 * j) - b(1, 1)), 1e-12 * scale) << j;
    EXPECT_LE(std::abs(at(d, 2 * j + 1, 2 * j) - b(0, 1)), 1e-12 * scale) << j;
    EXPECT_LE(std::abs(at(d, 2 * j + 1, 2 * j + 1) - b(0, 0)), 1e-12 * scale) << j;
  }

  // pullback against pushforward, and the same bits on 1 and 8 threads
  const std::uint64_t size = d.rows();
  // A dense, deterministic cotangent that also fills entries outside the blocks.
  std::vector<cplx> cot(size * size);
  for (std::uint64_t k = 0; k < cot.size(); ++k) cot[k] = {std::sin(0.7 * k), std::cos(1.3 * k)};
  // The view spans size by size elements with steps 1 and size, the layout that at() reads.
  const tc::CotangentView view{cot.data(), size, size, 1, static_cast<std::int64_t>(size)};
  // The thread count is restored to the default right after each pullback, so later tests are not
  // affected.
  auto pull = [&](std::uint64_t threads) {
    quorix_core::threads::set_num_threads(threads);
    auto g = c.residual.pullback(view).value();
    quorix_core::threads::set_num_threads(std::nullopt);
    return g;
  };
  const tc::CylinderGradient g = pull(8), g1 = pull(1);
  double lhs = 0.0;
  // lhs is the real inner product of the cotangent with the pushforward; rhs is the gradient
  // applied to the tangents, and the two agree when pullback is the adjoint of pushforward.
  for (std::uint64_t k = 0; k < cot.size(); ++k) lhs += (std::conj(cot[k]) * d.data()[k]).real();
  double rhs = g.k0 * t.k0;
  for (std::size_t i = 0; i < kzs.size(); ++i) rhs += g.kzs[i] * t.kzs[i];
  for (std::size_t i = 0; i < kRadii.size(); ++i) rhs += g.layers.radii[i] * t.radii[i];
  for (std::size_t j = 0; j < kLayers.size(); ++j) {
    rhs += (std::conj(g.layers.epsilon[j]) * t.materials[j].epsilon).real();
    rhs += (std::conj(g.layers.mu[j]) * t.materials[j].mu).real();
    rhs += (std::conj(g.layers.kappa[j]) * t.materials[j].kappa).real();
  }
  EXPECT_NEAR(lhs, rhs, 1e-12 * std::abs(lhs));
  // The gradient must be bit for bit the same on 8 threads as on 1.
  EXPECT_TRUE(quorix_test::same_double(g.k0, g1.k0));
  for (std::size_t i = 0; i < kzs.size(); ++i) EXPECT_TRUE(quorix_test::same_double(g.kzs[i], g1.kzs[i]));
  for (std::size_t j = 0; j < kLayers.size(); ++j) EXPECT_TRUE(quorix_test::same_bits(g.layers.epsilon[j], g1.layers.epsilon[j]));

  // zero tangents, and the checks in order
  const auto zero = c.residual.pushforward(std::vector<double>(3), 0.0, std::vector<double>(2), std::vector<Material>(3));
  for (std::uint64_t k = 0; k < size * size; ++k) ASSERT_EQ(zero->data()[k], cplx(0.0));
  // The radii have the right count here, so the wavenumber check fails.
  EXPECT_EQ(quorix_test::error_text(c.residual.pushforward(std::vector<double>(2), 0.0, std::vector<double>(2),
                                                           std::vector<Material>(3))),
            "wavenumber tangents must be finite and match the recorded inputs");
  // With both counts wrong the layer message appears, so the layer tangents are checked before the
  // wavenumbers.
  EXPECT_EQ(quorix_test::error_text(c.residual.pushforward(std::vector<double>(2), 0.0, std::vector<double>(1),
                                                           std::vector<Material>(3))),
            "layer tangents must be finite and match the recorded inputs");
  // One column short of the matrix is rejected.
  const tc::CotangentView narrow{cot.data(), size, size - 1, 1, static_cast<std::int64_t>(size)};
  EXPECT_EQ(quorix_test::error_text(c.residual.pullback(narrow)), "invalid cylinder T-matrix cotangent");
  // Index 5 is row 5 of column 0, outside every block, yet a NaN there still rejects the whole
  // cotangent.
  cot[5] = {std::numeric_limits<double>::quiet_NaN(), 0.0};  // off the diagonal blocks
  EXPECT_EQ(quorix_test::error_text(c.residual.pullback(view)), "invalid cylinder T-matrix cotangent");
}

// Checks the kz derivative of mirrored blocks against a central difference, where a wrong sign
// would show up at once.
TEST(CylinderTmatrix, MirroredKzDerivativeChangesSign) {
  // kzs = [-0.4, 0.4]: every mode of -0.4 is mirrored.
  const tc::Cylinder c = run({-0.4, 0.4}, 1);
  // Only the first kz has a nonzero tangent, so d is the derivative with respect to -0.4 alone.
  const Tangents zero{{1.0, 0.0}, {0.0, 0.0}, 0.0, std::vector<Material>(3)};
  const auto d = c.residual.pushforward(zero.kzs, zero.k0, zero.radii, zero.materials).value();
  // With h = 1e-6 the central difference is accurate far beyond the 1e-7 tolerance.
  const double h = 1e-6;
  const tc::Cylinder plus = run({-0.4 + h, 0.4}, 1), minus = run({-0.4 - h, 0.4}, 1);
  for (std::uint64_t k = 0; k < d.rows() * d.cols(); ++k) {
    const cplx fd = (plus.matrix.data()[k] - minus.matrix.data()[k]) / (2 * h);
    EXPECT_LE(std::abs(d.data()[k] - fd), 1e-7) << k;
  }
}

TEST(CylinderTmatrix, StateSizesRoundTripAndFaults) {
  // Zero first or third arguments, mmax above 128 and an overflowing count are rejected; a zero
  // third argument gives the Mie-specific message.
  EXPECT_EQ(tc::CylinderResidual::state_size(1, 0, 1).value(), 1449u);
  EXPECT_EQ(quorix_test::error_text(tc::CylinderResidual::state_size(0, 0, 1)), "invalid native derivative state");
  EXPECT_EQ(quorix_test::error_text(tc::CylinderResidual::state_size(1, 129, 1)), "invalid native derivative state");
  EXPECT_EQ(quorix_test::error_text(tc::CylinderResidual::state_size(1, 0, 0)), "invalid cylindrical Mie derivative state");
  EXPECT_EQ(quorix_test::error_text(tc::CylinderResidual::state_size(~0ull, 128, 1)), "invalid native derivative state");

  const tc::Cylinder c = run({0.3, -0.3}, 1);
  const auto bytes = c.residual.save_state().value();
  EXPECT_EQ(bytes.size(), tc::CylinderResidual::state_size(2, 1, 2).value());
  // Restoring unshares the residuals, giving 6 for 2 kzs times 3 orders, yet it saves the same
  // bytes and pushes forward to the same bits.
  const auto back = tc::CylinderResidual::from_state(bytes).value();
  EXPECT_EQ(back.residuals.size(), 6u);  // one per mode after restoring
  EXPECT_EQ(back.save_state().value(), bytes);
  const Tangents t = tangents(2);
  const auto d0 = c.residual.pushforward(t.kzs, t.k0, t.radii, t.materials).value();
  const auto d1 = back.pushforward(t.kzs, t.k0, t.radii, t.materials).value();
  EXPECT_EQ(std::memcmp(d0.data(), d1.data(), d0.rows() * d0.cols() * sizeof(cplx)), 0);

  const char* const kNative = "invalid native derivative state";
  // Copies the saved bytes, overwrites n of them at offset and returns the restore error.
  auto patched = [&](std::size_t offset, const void* value, std::size_t n) {
    auto b = bytes;
    std::memcpy(b.data() + offset, value, n);
    return quorix_test::error_text(tc::CylinderResidual::from_state(b));
  };
  // 4 gives an even N / K and 2 is a kz index equal to K, one past the last of two; a mirrored
  // byte of 2 is neither 0 nor 1.
  const std::uint64_t even = 4, big_index = 2;
  const std::uint8_t two = 2;
  EXPECT_EQ(patched(16, &even, 8), kNative);      // N / K even
  EXPECT_EQ(patched(24, &big_index, 8), kNative);  // kz index = K
  EXPECT_EQ(patched(32, &two, 1), kNative);        // mirrored byte 2
  // The length must match exactly: one byte more or one less is rejected.
  auto longer = bytes, shorter = bytes;
  longer.push_back(0);
  shorter.pop_back();
  EXPECT_EQ(quorix_test::error_text(tc::CylinderResidual::from_state(longer)), kNative);
  EXPECT_EQ(quorix_test::error_text(tc::CylinderResidual::from_state(shorter)), kNative);
  EXPECT_EQ(quorix_test::error_text(tc::CylinderResidual::from_state(std::vector<std::uint8_t>(23, 0))), kNative);
}

}  // namespace
