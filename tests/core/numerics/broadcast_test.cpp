/*
 * Tests the broadcast helpers. map evaluates a callback per index, serially below a threshold and
 * on the thread pool at or above it. at reads a length-one input as shared by every index.
 * pushforward validates tangent lists before any evaluation. gamma_tangent gives the tangent in z
 * of Gamma(s, z). The fixture restores the default thread count after each test because several
 * tests set it.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <complex>
#include <limits>
#include <vector>

#include "core/numerics/broadcast/gamma_tangent.hpp"
#include "core/numerics/broadcast/index.hpp"
#include "core/numerics/broadcast/map.hpp"
#include "core/numerics/broadcast/pushforward.hpp"

namespace qc = quorix_core;
namespace qb = quorix_core::numerics::broadcast;
namespace qt = quorix_core::threads;

using cplx = std::complex<double>;

namespace {

class Broadcast : public ::testing::Test {
 protected:
  void TearDown() override { qt::set_num_threads(std::nullopt); }
};

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

TEST_F(Broadcast, ThresholdDecidesSerialOrParallel) {
  qt::set_num_threads(4);
  const std::uint64_t threshold = 64;
  for (std::uint64_t n : {threshold - 1, threshold}) {
    std::atomic<int> on_pool{0};
    auto r = qb::map(n, threshold, 1, [&](std::uint64_t i) -> qc::Result<double> {
      // A non-null current executor means the call runs on a pool worker, so the counter tells the
      // serial path from the parallel one.
      if (quorix_platform::pool::Executor::current() != nullptr) on_pool.fetch_add(1);
      return std::sqrt(static_cast<double>(i));
    });
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), n);
    for (std::uint64_t i = 0; i < n; ++i) EXPECT_EQ((*r)[i], std::sqrt(static_cast<double>(i)));
    // n = 63 is below the threshold and must stay off the pool; n = 64 must run every index there.
    EXPECT_EQ(on_pool.load(), n < threshold ? 0 : static_cast<int>(n)) << n;
  }
}

TEST_F(Broadcast, IndexRule) {
  const std::vector<double> a{1.5}, b{10, 11, 12, 13}, c{-2};
  const std::span<const double> sa(a), sb(b), sc(c);
  auto r = qb::map(4, 1, 1, [&](std::uint64_t i) -> qc::Result<std::array<double, 3>> {
    // a and c have one element and are read at index 0 for every i, while b is read at i.
    return std::array<double, 3>{qb::at(sa, i), qb::at(sb, i), qb::at(sc, i)};
  });
  ASSERT_TRUE(r);
  for (std::uint64_t i = 0; i < 4; ++i) {
    EXPECT_EQ((*r)[i], (std::array<double, 3>{1.5, 10.0 + i, -2}));
  }
  EXPECT_THROW((void)qb::at(sb, 4), qc::InternalError);
  EXPECT_EQ(qb::quarter_pieces(100, 4), 6u);
  EXPECT_EQ(qb::quarter_pieces(3, 1), 1u);
  EXPECT_EQ(qb::quarter_pieces(1000, ~std::uint64_t{0}), 1u);  // 4t saturates
}

TEST_F(Broadcast, PushforwardRejectsBadTangentsBeforeAnyWork) {
  const char* message = "gamma tangent must be finite and broadcast to output";
  const std::vector<cplx> ok5(5, cplx(1, 0)), ok1{cplx(2, 0)}, short3(3), empty;
  const std::vector<cplx> nan_re{cplx(1, 0), cplx(kNaN, 0), cplx(), cplx(), cplx()};
  const std::vector<cplx> inf_im{cplx(0, -kInf)};
  struct Case {
    std::vector<cplx> first, second;
  };
  // The cases are a short or empty first list, a NaN real part, an infinite imaginary part in a
  // length-one list, and the same faults in the second list. Each must fail with the given message
  // and tag.
  const Case cases[] = {{short3, ok5}, {empty, ok5}, {nan_re, ok5}, {inf_im, ok1}, {ok5, short3}, {ok1, nan_re}};
  for (const auto& c : cases) {
    int calls = 0;
    auto r = qb::pushforward<2>(5, {std::span<const cplx>(c.first), std::span<const cplx>(c.second)}, message, 1, 1,
                                [&](std::uint64_t, cplx a, cplx b) -> qc::Result<cplx> {
                                  ++calls;
                                  return a + b;
                                });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().tag(), qc::ErrorTag::InvalidInput);
    EXPECT_EQ(r.error().display(), message);
    // Zero calls shows that validation finishes before any element is computed.
    EXPECT_EQ(calls, 0);
  }
}

TEST_F(Broadcast, PushforwardReadsTangentsByTheIndexRule) {
  qt::set_num_threads(3);
  const std::uint64_t n = 2000;
  std::vector<cplx> per_element(n);
  for (std::uint64_t i = 0; i < n; ++i) per_element[i] = cplx(static_cast<double>(i), 1);
  const std::vector<cplx> shared{cplx(0.5, -0.5)};
  // Threshold 1 forces the pool and n + 1 forces the serial path; both must give the same exact
  // values.
  for (std::uint64_t threshold : {std::uint64_t{1}, n + 1}) {  // parallel, serial
    auto r = qb::pushforward<3>(n, {std::span<const cplx>(shared), std::span<const cplx>(per_element), std::span<const cplx>(shared)},
                                "unused", threshold, 1,
                                [](std::uint64_t i, cplx a, cplx b, cplx c) -> qc::Result<cplx> {
                                  return a * static_cast<double>(i) + b - c;
                                });
    ASSERT_TRUE(r);
    for (std::uint64_t i = 0; i < n; ++i) {
      ASSERT_EQ((*r)[i], shared[0] * static_cast<double>(i) + per_element[i] - shared[0]);
    }
  }
}

TEST_F(Broadcast, GammaTangentCases) {
  struct Case {
    double s;
    cplx z, dz, expected;
  };
  // The expected values follow -z^(s-1) e^(-z) dz. For s = 1 at z = 0 this gives -dz. For s = 2 it
  // gives 0 at z = 0 and -e^-1 = -0.3678... at z = 1. A zero tangent comes back unchanged, signs
  // included, even where z^(s-1) would overflow, as for s = -3 at z = 1e-300.
  const Case cases[] = {
      {1.0, {0, 0}, {2, 0}, {-2, 0}},
      {1.0, {-0.0, 0}, {2, 0}, {-2, 0}},  // -0 is zero as well
      {2.0, {0, 0}, {1, 1}, {0, 0}},
      {2.0, {1, 0}, {1, 0}, {-0.36787944117144233, -0.0}},
      {0.5, {0, 0}, {-0.0, 0.0}, {-0.0, 0.0}},  // zero tangent passes through, signs kept
      {-3.0, {1e-300, 0}, {0.0, -0.0}, {0.0, -0.0}},
  };
  for (const auto& c : cases) {
    auto r = qb::gamma_tangent(c.s, c.z, c.dz);
    ASSERT_TRUE(r) << c.s;
    EXPECT_EQ(r->real(), c.expected.real()) << c.s;
    EXPECT_EQ(r->imag(), c.expected.imag()) << c.s;
    EXPECT_EQ(std::signbit(r->real()), std::signbit(c.expected.real())) << c.s;
    EXPECT_EQ(std::signbit(r->imag()), std::signbit(c.expected.imag())) << c.s;
  }
  // z^(s-1) is infinite at z = 0 for s = 0.5 and s = -1, and e^800 overflows for z = -800.
  for (const auto& [s, z, dz] : {std::tuple{0.5, cplx(0, 0), cplx(1, 0)}, std::tuple{-1.0, cplx(0, 0), cplx(0, 1)},
                                 std::tuple{2.0, cplx(-800, 0), cplx(1, 0)}}) {
    auto r = qb::gamma_tangent(s, z, dz);
    ASSERT_FALSE(r) << s;
    EXPECT_EQ(r.error().tag(), qc::ErrorTag::SpecialFunction);
    EXPECT_EQ(r.error().display(), "special-function evaluation failed: gamma derivative is singular or overflowed");
  }
}

TEST_F(Broadcast, GammaTangentMatchesTheDerivative) {
  // d/dz Gamma(s, z) = -z^(s-1) e^(-z), principal branch (DLMF 8.8.13).
  for (double s : {-2.5, -1.0, 0.0, 0.5, 1.0, 3.0, 7.25}) {
    // The points include both sides of the negative real cut at -2 ± 0.5i and a large imaginary
    // part.
    for (cplx z : {cplx(0.3, 0.0), cplx(1.5, 0.7), cplx(-2.0, 0.5), cplx(-2.0, -0.5), cplx(10.0, -30.0)}) {
      const cplx dz(0.3, -0.2);
      const cplx expected = -std::pow(z, s - 1.0) * std::exp(-z) * dz;
      auto r = qb::gamma_tangent(s, z, dz);
      ASSERT_TRUE(r);
      EXPECT_LT(std::abs(*r - expected), 1e-13 * std::abs(expected)) << s << " " << z;
    }
  }
}
