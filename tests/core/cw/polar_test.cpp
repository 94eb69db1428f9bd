// Cylindrical translation kernels and their broadcast arrays.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "core/cw/polar/array.hpp"
#include "core/cw/polar/kernels.hpp"
#include "core/special/bessel/kernel.hpp"
#include "core/threads/threads.hpp"
#include "test_support.hpp"

namespace {

namespace qc = quorix_core::cw::polar;
using quorix_test::error_text;
using quorix_test::same_bits;
using cplx = std::complex<double>;

// Scope guard for the global thread count: the constructor sets it, and the destructor resets it
// to nullopt. The budget therefore ends with the enclosing scope, even when a failing ASSERT
// returns early.
struct ThreadBudget {
  explicit ThreadBudget(std::uint64_t n) { quorix_core::threads::set_num_threads(n); }
  ~ThreadBudget() { quorix_core::threads::set_num_threads(std::nullopt); }
};

// One row of the included reference table. It holds the order difference n, whether the outgoing
// (singular) kernel is used, the arguments x, phi, z and kz (passed to cylindrical_jet in that
// order), and the expected coefficient c.
struct Reference {
  int n;
  bool singular;
  cplx x, phi, z, kz, c;
};

TEST(CwPolar, CylindricalJetAgainstScipy) {
  const std::vector<Reference> refs{
#include "cylindrical_reference.inc"
  };
  // Guards against an empty or truncated include, which would let the loop pass with nothing
  // checked.
  ASSERT_GT(refs.size(), 200u);
  double worst = 0.0;
  for (const auto& r : refs) {
    const auto got = qc::cylindrical_jet(r.n, {r.x, r.phi, r.z, r.kz}, r.singular, std::nullopt);
    ASSERT_TRUE(got) << error_text(got);
    // The error is relative to |c|. A zero reference would make err infinite or NaN, and the
    // EXPECT_LE below would fail.
    const double err = std::abs(*got - r.c) / std::abs(r.c);
    worst = std::max(worst, err);
    EXPECT_LE(err, 1e-13) << "n " << r.n << " x " << r.x << " singular " << r.singular;
  }
  std::printf("worst relative error of the cylindrical coefficient: %.2e\n", worst);
}

TEST(CwPolar, LabelsAndPolarizations) {
  const std::array<cplx, 3> a{cplx{1.3, 0.2}, cplx{0.4, 0.0}, cplx{-0.7, 0.0}};
  // The axial labels 0.5 and 0.5000000001 differ by only 1e-10, yet the result is exactly zero,
  // because only equal labels couple.
  EXPECT_EQ(*qc::tl_vcw(1, 3, a, false, 0.5, 0.5000000001), cplx{});
  const cplx j2 = *quorix_core::special::bessel::bessel(quorix_core::special::bessel::BesselKind::J, false, 0, 2, a[0]);
  // Expected value for orders 1 and 3: the order difference 3 - 1 = 2 gives J_2(a[0]) times
  // exp(i(2 a[1] + 0.5 a[2])), that is, the order difference times phi plus the axial label times
  // z.
  const cplx want = j2 * std::exp(cplx{0.0, 1.0} * (2.0 * a[1] + 0.5 * a[2]));
  EXPECT_LE(std::abs(*qc::tl_vcw(1, 3, a, false, 0.5, 0.5) - want), 1e-15 * std::abs(want));
  // order -256 is evaluated (J_-256 of a small argument is tiny but finite)
  EXPECT_TRUE(qc::tl_vcw(128, -128, {cplx{200.0, 0.0}, 0.0, 0.0}, false, 0.1, 0.1));
  const std::string labels = "finite axial labels and |orders| <= 128 required";
  // Order 129, the most negative int64 and a NaN label all fail the same label check.
  EXPECT_EQ(error_text(qc::tl_vcw(0, 129, a, false, 0.1, 0.1)), labels);
  EXPECT_EQ(error_text(qc::tl_vcw(std::numeric_limits<std::int64_t>::min(), 0, a, false, 0.1, 0.1)), labels);
  EXPECT_EQ(error_text(qc::tl_vcw(0, 0, a, false, NAN, 0.1)), labels);
  // Polarizations 0 and 1 do not couple, so the result is exactly zero. A polarization of 2 is
  // rejected in either position; in the second call this happens even though the order 999 is also
  // out of range.
  EXPECT_EQ(*qc::translate(0, 0, 1, 1, a, 0.1, 0.1, false), cplx{});
  EXPECT_EQ(error_text(qc::translate(0, 2, 1, 0, a, 0.1, 0.1, false)), "polarization must be 0 or 1");
  EXPECT_EQ(error_text(qc::translate(0, 0, 999, 2, a, 0.1, 0.1, false)), "polarization must be 0 or 1");
  // the outgoing self term at zero displacement, whatever phi and the labels
  for (const std::array<cplx, 3>& zero : {std::array<cplx, 3>{0.0, 5.0, 0.0}, std::array<cplx, 3>{1e-17, 1.0, 1e-17}}) {
    EXPECT_EQ(*qc::translate(0, 1, 3, 1, zero, 0.1, 0.1, true), cplx{});
    EXPECT_EQ(*qc::translate(0, 1, 300, 1, zero, NAN, 0.1, true), cplx{});
    EXPECT_EQ(*qc::translate(0, 1, 300, 0, zero, NAN, 0.1, true), cplx{});
  }
  // Here x is zero but z = 1, so the zero-displacement shortcut does not apply, and the outgoing
  // Hankel function at zero radius makes the call fail.
  EXPECT_FALSE(qc::translate(0, 1, 3, 1, {0.0, 0.0, 1.0}, 0.1, 0.1, true));  // no shortcut: H1 at 0
  // With the regular kernel, equal orders at zero displacement give J_0(0) = 1 exactly.
  EXPECT_EQ(*qc::translate(0, 1, 0, 1, {0.0, 0.0, 0.0}, 0.1, 0.1, false), cplx(1.0));  // J_0(0)
  EXPECT_EQ(error_text(qc::cylindrical_jet(257, {1.0, 0.0, 0.0, 0.0}, false, std::nullopt)),
            "require |order difference| <= 256 and finite arguments");
  // An imaginary phi of -1000i overflows the phase factor. This is reported as a non-finite
  // result, not as an argument error.
  EXPECT_EQ(error_text(qc::cylindrical_jet(1, {1.0, {0.0, -1000.0}, 0.0, 0.0}, false, std::nullopt)),
            "non-finite cylindrical translation or derivative");
  EXPECT_EQ(error_text(qc::cylindrical_jet(1, {1.0, 0.0, {0.0, INFINITY}, 0.0}, false, std::nullopt)),
            "require |order difference| <= 256 and finite arguments");
}

// Fills the four argument columns (x, phi, z, kz) with n values each, column by column. The real
// part of x lies in [0.2, 3.2], which keeps it away from zero radius; the other real parts lie in
// [-1, 1]. With complex set, each value also gets an imaginary part in [-0.2, 0.2].
qc::CylindricalArguments random_arguments(std::uint64_t n, std::mt19937& rng, bool complex) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  qc::CylindricalArguments a;
  for (int k = 0; k < 4; ++k) {
    for (std::uint64_t i = 0; i < n; ++i) {
      const double re = k == 0 ? 0.2 + 3.0 * std::abs(u(rng)) : u(rng);
      a[k].push_back({re, complex ? 0.2 * u(rng) : 0.0});
    }
  }
  return a;
}

// For both kernels, checks the pushforward against a central difference with h = 1e-6 along random
// complex tangents. It then checks the pullback against the pushforward by the dot-product
// identity.
TEST(CwPolar, DerivativesAgainstCentralDifferences) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (bool singular : {false, true}) {
    const std::vector<std::int32_t> orders{0, 2, -3, 7, 1};
    const auto args = random_arguments(orders.size(), rng, true);
    const auto [values, r] = *qc::polar_translation_array(orders, args, singular);
    qc::CylindricalArguments tangents;
    for (auto& t : tangents)
      for (std::size_t i = 0; i < orders.size(); ++i) t.push_back({u(rng), u(rng)});
    const auto tangent = *r.pushforward(tangents);
    const double h = 1e-6;
    auto shifted = [&](double s) {
      qc::CylindricalArguments a = args;
      for (int k = 0; k < 4; ++k)
        for (std::size_t i = 0; i < orders.size(); ++i) a[k][i] += s * tangents[k][i];
      // Each shifted evaluation rebuilds the whole array from the moved arguments, with the same
      // orders and kernel.
      return qc::polar_translation_array(orders, a, singular)->first;
    };
    const auto up = shifted(h), down = shifted(-h);
    for (std::size_t i = 0; i < orders.size(); ++i)
      EXPECT_LE(std::abs(tangent[i] - (up[i] - down[i]) / (2 * h)), 1e-7 * (1.0 + std::abs(tangent[i]))) << i;
    // pullback against pushforward
    std::vector<cplx> w;
    for (std::size_t i = 0; i < orders.size(); ++i) w.push_back({u(rng), u(rng)});
    const auto g = *r.pullback(w);
    // Dot-product test: the sum of conj(w) times J t must equal the sum of conj(J^H w) times t,
    // taken over all four argument columns.
    cplx lhs{}, rhs{};
    for (std::size_t i = 0; i < orders.size(); ++i) {
      lhs += std::conj(w[i]) * tangent[i];
      for (int k = 0; k < 4; ++k) rhs += std::conj(g[k][i]) * tangents[k][i];
    }
    EXPECT_LE(std::abs(lhs - rhs), 1e-12 * std::abs(lhs));
  }
}

TEST(CwPolar, ArraysBroadcastAndShareThePhase) {
  std::mt19937 rng(9);
  auto args = random_arguments(1000, rng, false);
  // x keeps 1000 values, while phi, z and kz are cut to length 1. The scalars broadcast, and each
  // output must match a single cylindrical_jet call bit for bit.
  for (int k = 1; k < 4; ++k) args[k].resize(1);
  const std::vector<std::int32_t> order{3};
  const auto [values, r] = *qc::polar_translation_array(order, args, true);
  ASSERT_EQ(values.size(), 1000u);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto one = *qc::cylindrical_jet(3, {args[0][i], args[1][0], args[2][0], args[3][0]}, true, std::nullopt);
    EXPECT_TRUE(same_bits(values[i], one)) << i;
  }
  const std::string bad = "require |order difference| <= 256 and equal lengths or scalar inputs";
  EXPECT_EQ(error_text(qc::PolarTranslationResidual::make({257}, {{{1.0}, {0.0}, {0.0}, {0.0}}}, false)), bad);
  // Lengths 3 and 4 are neither equal nor scalar, so the call is rejected.
  EXPECT_EQ(error_text(qc::PolarTranslationResidual::make({1}, {{{1.0, 2.0, 3.0}, {0.0, 1.0, 2.0, 3.0}, {0.0}, {0.0}}},
                                                          false)),
            bad);
  // empty: no values, one zero for each length-1 argument
  const auto [none, empty] = *qc::polar_translation_array({1}, {{{}, {0.0}, {0.0}, {0.0}}}, false);
  // With an empty x and scalar phi, z and kz, there are no values. The empty pullback then gives
  // an empty gradient for x and a single zero for each length-1 argument.
  EXPECT_TRUE(none.empty());
  const auto g = *empty.pullback({});
  EXPECT_TRUE(g[0].empty());
  EXPECT_EQ(g[1], std::vector<cplx>{cplx{}});
  // errors of the derivatives
  EXPECT_EQ(error_text(r.pullback(std::vector<cplx>(1001))), "cotangent must be finite and match output");
  EXPECT_EQ(error_text(r.pushforward({{{1.0, 2.0}, {0.0}, {0.0}, {0.0}}})),
            "translation tangents must be finite and match output");
  // Length-1 tangents are accepted for every argument, including x, which has 1000 values.
  EXPECT_TRUE(r.pushforward({{{1.0}, {0.0}, {0.0}, {0.0}}}));
  // the phase overflows
  const auto huge = *qc::PolarTranslationResidual::make({1}, {{{1.0}, {cplx{0.0, -1000.0}}, {0.0}, {0.0}}}, false);
  const std::string non_finite = "non-finite cylindrical translation or derivative";
  EXPECT_EQ(error_text(huge.pushforward({{{1.0}, {0.0}, {0.0}, {0.0}}})), non_finite);
  EXPECT_EQ(error_text(huge.pullback({1.0})), non_finite);
  EXPECT_EQ(error_text(huge.pullback({0.0})), non_finite);
  // a residual rebuilt without evaluation, with a non-finite argument
  const auto rebuilt = *qc::PolarTranslationResidual::make({2}, {{{1.0, NAN}, {0.0}, {0.0}, {0.0}}}, false);
  EXPECT_EQ(error_text(rebuilt.pullback({0.0, 0.0})), "require |order difference| <= 256 and finite arguments");
  EXPECT_EQ(error_text(rebuilt.pushforward({{{1.0}, {0.0}, {0.0}, {0.0}}})),
            "require |order difference| <= 256 and finite arguments");
}

// Serial (one thread) and parallel (eight) runs agree bit for bit, on both
// sides of the thresholds, values and index-ordered cotangent sums alike.
TEST(CwPolar, IdenticalForAnyThreadCount) {
  for (bool singular : {false, true}) {
    for (std::uint64_t n : {63u, 64u, 511u, 512u, 5000u}) {
      // Each size gets its own seed, so the serial and parallel runs see identical inputs.
      std::mt19937 rng(static_cast<unsigned>(n));
      auto args = random_arguments(n, rng, true);
      args[3].resize(1);  // kz shared: its cotangent is a sum
      std::vector<std::int32_t> orders;
      // The orders cycle through -5 to 5.
      for (std::uint64_t i = 0; i < n; ++i) orders.push_back(static_cast<std::int32_t>(i % 11) - 5);
      std::vector<cplx> w(n);
      for (std::uint64_t i = 0; i < n; ++i) w[i] = {std::sin(1.0 * i), 0.5};
      std::vector<std::vector<cplx>> values, kz;
      for (std::uint64_t threads : {1u, 8u}) {
        ThreadBudget budget(threads);
        auto [v, r] = *qc::polar_translation_array(orders, args, singular);
        values.push_back(v);
        // Index 3 is the kz gradient. Because kz is shared, it has length 1 and sums contributions
        // from every output, which is where summation order could differ between thread counts.
        kz.push_back((*r.pullback(w))[3]);
      }
      ASSERT_EQ(values[0].size(), n);
      for (std::uint64_t i = 0; i < n; ++i) ASSERT_TRUE(same_bits(values[0][i], values[1][i])) << n << " " << i;
      ASSERT_EQ(kz[0].size(), 1u);
      EXPECT_TRUE(same_bits(kz[0][0], kz[1][0]));
    }
  }
}

}  // namespace
