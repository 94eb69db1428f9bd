/*
 * Tests the T-matrix of a layered sphere built by sphere from lmax, radii, per-region materials
 * and k0. It covers input errors and their order, the place of each degree's Mie block in column-
 * or row-major storage, and bit-identical results across threads. It also checks the residual's
 * derivatives by central differences and a dot-product identity, and its saved state. Expected
 * blocks come from mie with size parameters k0 * radius, which ties the sphere matrix to the Mie
 * coefficients entry by entry.
 */
#include "core/tmatrix/sphere/sphere.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace {

namespace ts = quorix_core::tmatrix::sphere;
namespace mie = quorix_core::coeffs::mie;
using quorix_core::coeffs::material::Material;
using quorix_core::coeffs::small::Mat2;
using quorix_core::numerics::memory::ZeroedMatrix;
using cplx = std::complex<double>;

// Two radii with three materials, one per region, each given as epsilon, mu and kappa.
const std::vector<double> kRadii{0.5, 1.1};
const std::vector<Material> kLayers{
    {{3.0, 0.2}, {1.1, 0.0}, {0.2, 0.0}}, {{2.0, 0.0}, {1.0, 0.05}, {-0.1, 0.01}}, {{1.0, 0.0}, {1.0, 0.0}, {}}};
constexpr double kK0 = 1.4;

// Reports a failed build through gtest instead of returning an error, so tests can use the sphere
// directly.
ts::Sphere run(std::uint32_t lmax, double k0 = kK0, const std::vector<double>& radii = kRadii,
               const std::vector<Material>& layers = kLayers, ts::Layout layout = ts::Layout::ColumnMajor) {
  auto r = ts::sphere(lmax, radii, layers, k0, layout);
  if (!r) ADD_FAILURE() << r.error().display();
  return std::move(r).value();
}

TEST(SphereTmatrix, ErrorsInOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  const char* const kK = "k0 must be finite and positive";
  struct Case {
    std::uint32_t lmax;
    double k0;
    std::vector<double> radii;
    const char* expected;
  } cases[] = {
      {0, 0.0, kRadii, kK},  {1, -0.0, kRadii, kK}, {1, -1.0, kRadii, kK},
      {1, inf, kRadii, kK},  {1, nan, kRadii, kK},  {0, 1.0, kRadii, "require 1 <= lmax <= 128"},
      {129, 1.0, kRadii, "require 1 <= lmax <= 128"},
  };
  // The first case has both lmax 0 and k0 = 0 yet reports the k0 message, so k0 is checked before
  // lmax. -0.0, infinity and NaN also fail the k0 rule, and lmax 0 and 129 bound the range 1 to
  // 128.
  for (const Case& c : cases) EXPECT_EQ(quorix_test::error_text(ts::sphere(c.lmax, c.radii, kLayers, c.k0)), c.expected);
  // radii [1, 1]: the layer check's own message, from degree 1
  const std::vector<double> equal{1.0, 1.0};
  // With k0 = 1 the size parameters equal the radii, so mie sees the same inputs and sphere must
  // pass its layer message on unchanged.
  const std::string layer_message = quorix_test::error_text(mie::mie(1, equal, kLayers));
  EXPECT_NE(layer_message, "<ok>");
  EXPECT_EQ(quorix_test::error_text(ts::sphere(3, equal, kLayers, 1.0)), layer_message);
}

TEST(SphereTmatrix, DegreeBlocksOnEveryPairBitForBit) {
  for (ts::Layout layout : {ts::Layout::ColumnMajor, ts::Layout::RowMajor}) {
    const std::uint32_t lmax = 3;
    const ts::Sphere s = run(lmax, kK0, kRadii, kLayers, layout);
    // n counts two polarizations per (l, m) pair with 1 <= l <= lmax: 2 * sum(2l + 1) = 2 * lmax *
    // (lmax + 2), which is 30 for lmax 3.
    const std::uint64_t n = 2 * lmax * (lmax + 2);
    ASSERT_EQ(s.matrix.rows(), n);
    const std::vector<double> sizes{kK0 * kRadii[0], kK0 * kRadii[1]};
    const auto degree = ts::degree_indices(lmax);
    ASSERT_EQ(degree.size(), n / 2);
    // Reads entry (r, c) from raw storage, so the indexing of each layout is itself under test.
    auto get = [&](std::uint64_t r, std::uint64_t c) {
      return layout == ts::Layout::ColumnMajor ? s.matrix.data()[r + c * n] : s.matrix.data()[r * n + c];
    };
    std::uint64_t k = 0;
    for (std::uint32_t l = 1; l <= lmax; ++l) {
      const Mat2 b = mie::mie(l, sizes, kLayers).value().block;
      for (std::int32_t m = -static_cast<std::int32_t>(l); m <= static_cast<std::int32_t>(l); ++m, ++k) {
        // Pairs run by l, then by m, so k = l^2 - 1 + (m + l): l = 1, m = -1 gives 0, and l = 2, m
        // = -2 gives 3.
        ASSERT_EQ(k, l * l - 1 + (m + l));
        EXPECT_EQ(degree[k], l - 1);
        // Row and column 2k take Mie index 1, and 2k + 1 take index 0, so the 2 x 2 Mie block
        // appears with both indices swapped. same_bits compares exact bit patterns.
        EXPECT_TRUE(quorix_test::same_bits(get(2 * k, 2 * k), b(1, 1)));
        EXPECT_TRUE(quorix_test::same_bits(get(2 * k, 2 * k + 1), b(1, 0)));
        EXPECT_TRUE(quorix_test::same_bits(get(2 * k + 1, 2 * k), b(0, 1)));
        EXPECT_TRUE(quorix_test::same_bits(get(2 * k + 1, 2 * k + 1), b(0, 0)));
      }
    }
    // Every entry outside the 2 x 2 diagonal blocks must be +0.0 bit for bit, so even -0.0 fails.
    for (std::uint64_t c = 0; c < n; ++c)
      for (std::uint64_t r = 0; r < n; ++r)
        if (r / 2 != c / 2) { ASSERT_TRUE(quorix_test::same_bits(get(r, c), cplx(0.0))) << r << ' ' << c; }
  }
  // degree_indices gives l - 1 for each (l, m) pair: three zeros for l = 1, then five ones for l =
  // 2.
  EXPECT_EQ(ts::degree_indices(1), (std::vector<std::uint32_t>{0, 0, 0}));
  EXPECT_EQ(ts::degree_indices(2), (std::vector<std::uint32_t>{0, 0, 0, 1, 1, 1, 1, 1}));
}

TEST(SphereTmatrix, ConcurrentCallsAgreeBitForBit) {
  // the cluster solvers build one sphere per worker task
  const ts::Sphere one = run(6);
  // The saved residual state is compared too, so workers must agree on the derivative data as well
  // as the matrix.
  const auto state = one.residual.save_state().value();
  const std::uint64_t bytes = one.matrix.rows() * one.matrix.cols() * sizeof(cplx);
  std::vector<int> same(8, 0);
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; ++w) {
    workers.emplace_back([&, w] {
      auto s = ts::sphere(6, kRadii, kLayers, kK0);
      // Each worker writes only its own slot of same. Both the matrix bytes and the saved state
      // must match the single-thread build.
      same[w] = s && std::memcmp(s->matrix.data(), one.matrix.data(), bytes) == 0 &&
                s->residual.save_state().value() == state;
    });
  }
  for (std::thread& t : workers) t.join();
  for (int w = 0; w < 8; ++w) EXPECT_TRUE(same[w]) << w;
}

// Tangent directions for every sphere input: k0, each radius, and each material's epsilon, mu and
// kappa.
struct Tangents {
  double k0;
  std::vector<double> radii;
  std::vector<Material> materials;
};

TEST(SphereTmatrix, PushforwardAgainstDifferencesAndPullbackByDotProduct) {
  const std::uint32_t lmax = 3;
  const ts::Sphere s = run(lmax);
  const Tangents t{0.3, {0.2, -0.1},
                   {{{0.1, -0.2}, {0.05, 0.0}, {0.02, 0.01}},
                    {{-0.3, 0.1}, {0.0, 0.04}, {0.01, -0.02}},
                    {{0.2, 0.0}, {0.1, 0.1}, {0.03, 0.0}}}};
  // Derivative of the whole T-matrix along t; the difference loop below compares it entry by entry
  // with the matrix storage.
  const ZeroedMatrix d = s.residual.pushforward(t.k0, t.radii, t.materials).value();
  const double h = 1e-6;
  // Moves every input by sign * h along t at once and rebuilds the sphere, for a central
  // difference with h = 1e-6.
  auto shifted = [&](double sign) {
    std::vector<double> radii = kRadii;
    std::vector<Material> layers = kLayers;
    for (std::size_t i = 0; i < radii.size(); ++i) radii[i] += sign * h * t.radii[i];
    for (std::size_t j = 0; j < layers.size(); ++j) {
      layers[j].epsilon += sign * h * t.materials[j].epsilon;
      layers[j].mu += sign * h * t.materials[j].mu;
      layers[j].kappa += sign * h * t.materials[j].kappa;
    }
    return run(lmax, kK0 + sign * h * t.k0, radii, layers);
  };
  const ts::Sphere plus = shifted(1.0), minus = shifted(-1.0);
  const std::uint64_t n = d.rows();
  for (std::uint64_t k = 0; k < n * n; ++k) {
    const cplx fd = (plus.matrix.data()[k] - minus.matrix.data()[k]) / (2 * h);
    ASSERT_LE(std::abs(d.data()[k] - fd), 1e-8) << k;
  }

  std::vector<cplx> cot(n * n);
  for (std::uint64_t k = 0; k < cot.size(); ++k) cot[k] = {std::sin(0.7 * k), std::cos(1.3 * k)};
  // View over cot with n rows, n columns and steps 1 and n. This matches the r + c * n indexing
  // used for off below.
  const ts::CotangentView view{cot.data(), n, n, 1, static_cast<std::int64_t>(n)};
  const ts::SphereGradient g = s.residual.pullback(view).value();
  double lhs = 0.0;
  for (std::uint64_t k = 0; k < cot.size(); ++k) lhs += (std::conj(cot[k]) * d.data()[k]).real();
  double rhs = g.k0 * t.k0;
  for (std::size_t i = 0; i < kRadii.size(); ++i) rhs += g.radii[i] * t.radii[i];
  for (std::size_t j = 0; j < kLayers.size(); ++j) {
    rhs += (std::conj(g.epsilon[j]) * t.materials[j].epsilon).real();
    rhs += (std::conj(g.mu[j]) * t.materials[j].mu).real();
    rhs += (std::conj(g.kappa[j]) * t.materials[j].kappa).real();
  }
  // Pullback must be the adjoint of pushforward: Re<cot, d> equals the gradient paired with t,
  // with complex inputs paired by Re(conj(g) * t). The tolerance is relative to lhs.
  EXPECT_NEAR(lhs, rhs, 1e-12 * std::abs(lhs));

  // a cotangent off the diagonal blocks pulls back to zero
  std::vector<cplx> off(n * n);
  for (std::uint64_t c = 0; c < n; ++c)
    for (std::uint64_t r = 0; r < n; ++r)
      if (r / 2 != c / 2) off[r + c * n] = {1.0, -2.0};
  const ts::SphereGradient z = s.residual.pullback({off.data(), n, n, 1, static_cast<std::int64_t>(n)}).value();
  // Only the diagonal blocks depend on the inputs, so an off-block cotangent gives exactly zero
  // for k0 and for every epsilon.
  EXPECT_EQ(z.k0, 0.0);
  for (std::size_t j = 0; j < kLayers.size(); ++j) EXPECT_EQ(z.epsilon[j], cplx(0.0));

  // the checks in order
  const char* const kLayer = "layer tangents must be finite and match the recorded inputs";
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A wrong radius count together with a NaN k0 tangent reports the layer message, so radius and
  // material tangents are checked before k0.
  EXPECT_EQ(quorix_test::error_text(s.residual.pushforward(nan, std::vector<double>(1), t.materials)), kLayer);
  EXPECT_EQ(quorix_test::error_text(s.residual.pushforward(0.0, t.radii, std::vector<Material>(2))), kLayer);
  auto bad = t.materials;
  bad[1].kappa = {0.0, nan};
  EXPECT_EQ(quorix_test::error_text(s.residual.pushforward(0.0, t.radii, bad)), kLayer);
  // Once the layer tangents are valid, the NaN k0 tangent gets its own message.
  EXPECT_EQ(quorix_test::error_text(s.residual.pushforward(nan, t.radii, t.materials)), "k0 tangent must be finite");
  const char* const kCot = "invalid spherical T-matrix cotangent";
  // A cotangent view with n - 1 columns fails the shape check.
  EXPECT_EQ(quorix_test::error_text(s.residual.pullback({cot.data(), n, n - 1, 1, static_cast<std::int64_t>(n)})), kCot);
  cot[7] = {0.0, nan};  // off the diagonal blocks
  // The NaN lies outside the diagonal blocks, where it cannot reach the gradient, yet the whole
  // view is still rejected.
  EXPECT_EQ(quorix_test::error_text(s.residual.pullback(view)), kCot);
  // pullback_blocks expects one 2 x 2 block per (l, m) pair, 15 for lmax 3, so three blocks fail.
  EXPECT_EQ(quorix_test::error_text(s.residual.pullback_blocks(std::vector<Mat2>(3))), kCot);
}

TEST(SphereTmatrix, StateSizesRoundTripAndFaults) {
  const char* const kNative = "invalid native derivative state";
  // state_size takes lmax and b, the number of interfaces each Mie state declares. lmax outside
  // 1..128 gives the native message, and b of 0 or 2^62 the Mie one. (128, 2^53) gives the native
  // one again.
  EXPECT_EQ(ts::SphereResidual::state_size(1, 1).value(), 1264u);
  EXPECT_EQ(ts::SphereResidual::state_size(2, 2).value(), 4600u);
  EXPECT_EQ(quorix_test::error_text(ts::SphereResidual::state_size(0, 1)), kNative);
  EXPECT_EQ(quorix_test::error_text(ts::SphereResidual::state_size(129, 1)), kNative);
  EXPECT_EQ(quorix_test::error_text(ts::SphereResidual::state_size(1, 0)), "invalid Mie derivative state");
  EXPECT_EQ(quorix_test::error_text(ts::SphereResidual::state_size(1, 1ull << 62)), "invalid Mie derivative state");
  EXPECT_EQ(quorix_test::error_text(ts::SphereResidual::state_size(128, 1ull << 53)), kNative);

  const ts::Sphere s = run(2);
  const auto bytes = s.residual.save_state().value();
  ASSERT_EQ(bytes.size(), 4600u);
  // Besides the byte round trip, the restored residual's pushforward must match the original's bit
  // for bit.
  const ts::SphereResidual back = ts::SphereResidual::from_state(bytes).value();
  EXPECT_EQ(back.save_state().value(), bytes);
  const Tangents t{0.3, {0.2, -0.1}, std::vector<Material>(3, {{0.1, 0.2}, {0.0, 0.1}, {0.01, 0.0}})};
  const ZeroedMatrix d0 = s.residual.pushforward(t.k0, t.radii, t.materials).value();
  const ZeroedMatrix d1 = back.pushforward(t.k0, t.radii, t.materials).value();
  EXPECT_EQ(std::memcmp(d0.data(), d1.data(), d0.rows() * d0.cols() * sizeof(cplx)), 0);

  // Overwrites eight bytes at offset with a 64-bit value in native byte order and returns
  // from_state's message.
  auto patched = [&](const std::vector<std::uint8_t>& base, std::size_t offset, std::uint64_t value) {
    auto b = base;
    std::memcpy(b.data() + offset, &value, 8);
    return quorix_test::error_text(ts::SphereResidual::from_state(b));
  };
  // Offset 0 holds lmax, where 0 and 129 are out of range. Offset 8 holds b, and zero there is
  // caught by the Mie check.
  EXPECT_EQ(patched(bytes, 0, 0), kNative);
  EXPECT_EQ(patched(bytes, 0, 129), kNative);
  EXPECT_EQ(patched(bytes, 8, 0), "invalid Mie derivative state");
  auto longer = bytes, shorter = bytes;
  longer.push_back(0);
  shorter.pop_back();
  // Any length other than the declared one is rejected, including an empty buffer.
  EXPECT_EQ(quorix_test::error_text(ts::SphereResidual::from_state(longer)), kNative);
  EXPECT_EQ(quorix_test::error_text(ts::SphereResidual::from_state(shorter)), kNative);
  EXPECT_EQ(quorix_test::error_text(ts::SphereResidual::from_state({})), kNative);

  // lmax 2, b 1 (2496 bytes) whose first Mie state declares 2 interfaces:
  // the header, then a whole b = 2 Mie state, padded to the declared length
  std::vector<std::uint8_t> mixed(bytes.begin(), bytes.begin() + 32);
  const std::uint64_t one = 1;
  std::memcpy(mixed.data() + 8, &one, 8);
  const std::vector<double> sizes{kK0 * kRadii[0], kK0 * kRadii[1]};
  const auto two = mie::mie(1, sizes, kLayers).value().save_state().value();
  mixed.insert(mixed.end(), two.begin(), two.end());
  // Padding brings the length to state_size(2, 1), so length alone does not reject this buffer.
  // The embedded state's 2 interfaces disagree with b = 1.
  mixed.resize(ts::SphereResidual::state_size(2, 1).value(), 0);
  EXPECT_EQ(quorix_test::error_text(ts::SphereResidual::from_state(mixed)), kNative);
}

}  // namespace
