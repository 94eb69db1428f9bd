/*
 * Checks the residual objects returned by pf::field and pf::phases. Their pushforward and pullback
 * must be exact adjoints. The phase pullback must equal a direct double sum whatever the chunking
 * and strides. Saved states must round-trip, and every corrupted byte string must be refused with
 * one shared message. Inputs come from a seeded Fixture, so each run sees the same numbers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "core/pw/field.hpp"
#include "core/pw/polarization.hpp"
#include "test_support.hpp"

namespace pf = quorix_core::pw::field;
using cplx = std::complex<double>;
using quorix_test::error_text;

namespace {

// from_state and state_size report every rejection with this one text.
const char* kInvalid = "invalid native derivative state";

struct Fixture {
  std::vector<pf::WaveVector> k;
  std::vector<std::uint8_t> pols;
  std::vector<pf::Point> r;
};

Fixture fixture(std::size_t m, std::size_t p, unsigned seed) {
  std::mt19937_64 g(seed);
  std::normal_distribution<double> n;
  Fixture f;
  for (std::size_t j = 0; j < m; ++j) {
    // Imaginary parts scaled by 0.05 make the wave vectors slightly complex; polarizations
    // alternate 0, 1, 0, ...
    f.k.push_back({cplx(n(g), 0.05 * n(g)), cplx(n(g), 0.05 * n(g)), cplx(n(g), 0.05 * n(g))});
    f.pols.push_back(j % 2);
  }
  for (std::size_t i = 0; i < p; ++i) f.r.push_back({n(g), n(g), n(g)});
  return f;
}

// The real pairing Re vdot(G, T) of two column-major matrices.
double pairing(const pf::Matrix& g, const pf::Matrix& t) {
  double s = 0;
  // Walking raw storage is valid because both matrices have the same shape and column-major
  // layout.
  for (Eigen::Index i = 0; i < g.size(); ++i) s += (std::conj(g.data()[i]) * t.data()[i]).real();
  return s;
}

}  // namespace

// Both loop orders of the pullback (fewer modes than points and the reverse)
// are adjoint to the pushforward, weighted and operator, fixed and moving.
TEST(PlaneFieldResidual, PullbackIsTheAdjointInBothLoopOrders) {
  // Fewer modes than points, more modes than points and equal counts cover both loop orders of the
  // pullback.
  for (auto [m, p] : {std::pair<std::size_t, std::size_t>{3, 40}, {40, 3}, {5, 5}}) {
    for (bool weighted : {false, true}) {
      for (bool fixed : {false, true}) {
        Fixture f = fixture(m, p, 7 + m);
        std::optional<std::vector<cplx>> c;
        // The weighted case passes one coefficient per mode; otherwise coefficients are absent and
        // dw stays empty.
        if (weighted) c = std::vector<cplx>(m, cplx(0.3, -0.7));
        auto made = pf::field(f.k, f.pols, f.r, c, true, fixed);
        ASSERT_TRUE(made) << error_text(made);
        const pf::FieldResidual& res = made->second;
        std::vector<cplx> dw(weighted ? m : 0, cplx(0.2, 0.1));
        std::vector<pf::Point> dr(p, pf::Point{0.3, -0.1, 0.4});
        std::vector<pf::WaveVector> dk(m, pf::WaveVector{cplx(0.1, 0.2), cplx(-0.3, 0), cplx(0.05, -0.1)});
        auto t = res.pushforward(dw, dr, dk);
        ASSERT_TRUE(t) << error_text(t);
        pf::Matrix g = pf::Matrix::Random(t->rows(), t->cols());
        auto back = res.pullback(g);
        ASSERT_TRUE(back) << error_text(back);
        // rhs pairs each pullback part with its tangent: Re conj(coefficient) dw, point gradient
        // times dr, and Re conj(vector gradient) dk.
        double rhs = 0;
        for (std::size_t j = 0; j < dw.size(); ++j) rhs += (std::conj(back->coefficients[j]) * dw[j]).real();
        for (std::size_t i = 0; i < p; ++i) {
          for (int c3 = 0; c3 < 3; ++c3) rhs += back->points[i][c3] * dr[i][c3];
        }
        for (std::size_t j = 0; j < m; ++j) {
          for (int c3 = 0; c3 < 3; ++c3) {
            // With fixed wave vectors the vector gradients must be exact zeros, and dk adds
            // nothing.
            if (fixed) { EXPECT_EQ(back->vectors[j][c3], cplx(0)); }
            rhs += (std::conj(back->vectors[j][c3]) * (fixed ? cplx(0) : dk[j][c3])).real();
          }
        }
        const double lhs = pairing(g, *t);
        // The tolerance is 1e-11, relative once |lhs| exceeds 1.
        EXPECT_NEAR(lhs, rhs, 1e-11 * std::max(1.0, std::abs(lhs))) << m << " " << p << weighted << fixed;
      }
    }
  }
}

TEST(PlaneFieldResidual, SavedStateReaderTestsInOrder) {
  Fixture f = fixture(2, 3, 1);
  auto made = pf::field(f.k, f.pols, f.r, std::vector<cplx>{cplx(1, 2), cplx(0, -0.5)}, true, false);
  ASSERT_TRUE(made);
  auto bytes = made->second.save_state();
  ASSERT_TRUE(bytes);
  // Three points, two modes and coefficients: the saved length must equal the predicted size.
  ASSERT_EQ(bytes->size(), *pf::FieldResidual::state_size(3, 2, true));
  auto back = pf::FieldResidual::from_state(*bytes);
  ASSERT_TRUE(back) << error_text(back);
  EXPECT_EQ(*back->save_state(), *bytes);
  const auto corrupt = [&](auto edit) {
    std::vector<std::uint8_t> b = *bytes;
    edit(b);
    return error_text(pf::FieldResidual::from_state(b));
  };
  // Truncation to 15 or to 18 bytes is refused.
  EXPECT_EQ(corrupt([](auto& b) { b.resize(15); }), kInvalid);
  EXPECT_EQ(corrupt([](auto& b) { b.resize(18); }), kInvalid);
  // The bytes at 16, 17 and 18 act as flags; the value 2 is refused in each.
  for (std::size_t flag : {16, 17, 18}) EXPECT_EQ(corrupt([&](auto& b) { b[flag] = 2; }), kInvalid);
  EXPECT_EQ(corrupt([](auto& b) { std::memset(b.data() + 8, 0, 8); }), kInvalid);
  EXPECT_EQ(corrupt([](auto& b) { b.push_back(0); }), kInvalid);
  // Setting byte 16 to 0, a legal flag value, is refused as well, because it contradicts the rest
  // of the saved data.
  EXPECT_EQ(corrupt([](auto& b) { b[16] = 0; }), kInvalid);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A NaN written just after the flag bytes is refused, and so is one in the last eight bytes
  // below.
  EXPECT_EQ(corrupt([&](auto& b) { std::memcpy(b.data() + 19, &nan, 8); }), kInvalid);
  EXPECT_EQ(corrupt([&](auto& b) { b[19 + 72 + 96 + 1] = 2; }), kInvalid);
  EXPECT_EQ(corrupt([&](auto& b) { std::memcpy(b.data() + b.size() - 8, &nan, 8); }), kInvalid);
  // The first count that state_size refuses, followed by the largest count it accepts.
  EXPECT_EQ(error_text(pf::FieldResidual::state_size(768614336404564650ull, 0, false)), kInvalid);
  EXPECT_TRUE(pf::FieldResidual::state_size(768614336404564649ull, 0, false));
}

// The chunked phase pullback equals the plain double sum over all pairs, for
// either side chunked, and reads any strides.
TEST(PlanePhasesResidual, ChunkedPullbackEqualsThePlainSum) {
  // Square, tall, wide and zero-point cases, so either side can be the chunked one.
  for (auto [p, v] : {std::pair<std::size_t, std::size_t>{100, 100}, {1000, 3}, {3, 1000}, {0, 4}}) {
    Fixture f = fixture(v, p, 3);
    auto made = pf::phases(f.r, f.k);
    ASSERT_TRUE(made);
    const pf::Matrix g = pf::Matrix::Random(p, v);
    const pf::Matrix gt = g.transpose();
    // The view is data, rows, columns, row stride, column stride: a reads g column-major, and b
    // reads its transpose with the strides swapped.
    auto a = made->second.pullback({g.data(), p, v, 1, static_cast<std::ptrdiff_t>(p)});
    auto b = made->second.pullback({gt.data(), p, v, static_cast<std::ptrdiff_t>(v), 1});
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->points.size(), p);
    ASSERT_EQ(a->vectors.size(), v);
    for (std::size_t i = 0; i < p; ++i) {
      for (int c = 0; c < 3; ++c) {
        double s = 0;
        for (std::size_t j = 0; j < v; ++j) {
          // The derivative of the phase in r_c is i k_c times the phase; below, the derivative in
          // k_c is i r_c times the phase.
          s += (g(i, j) * std::conj(cplx(0, 1) * f.k[j][c] * pf::phase(f.k[j], f.r[i]))).real();
        }
        EXPECT_NEAR(a->points[i][c], s, 1e-10 * std::max(1.0, std::abs(s)));
        // Both layouts must give bitwise-equal gradients, not just close ones.
        EXPECT_EQ(a->points[i][c], b->points[i][c]);
      }
    }
    for (std::size_t j = 0; j < v; ++j) {
      for (int c = 0; c < 3; ++c) {
        cplx s{};
        for (std::size_t i = 0; i < p; ++i) s += g(i, j) * std::conj(cplx(0, f.r[i][c]) * pf::phase(f.k[j], f.r[i]));
        EXPECT_LT(std::abs(a->vectors[j][c] - s), 1e-10 * std::max(1.0, std::abs(s)));
        EXPECT_EQ(a->vectors[j][c], b->vectors[j][c]);
      }
    }
  }
}

TEST(PlanePhasesResidual, ErrorsAndStates) {
  EXPECT_EQ(error_text(pf::phases({{0, 0, 0}}, {})), "require finite displacements and nonempty finite wavevectors");
  // Here k.r = -1000 i, so i k.r = 1000 and exp(1000) overflows.
  EXPECT_EQ(error_text(pf::phases({{0, 0, -1}}, {{0, 0, cplx(0, 1000)}})), "plane translation phase overflow");
  EXPECT_EQ(*pf::PhasesResidual::state_size(2, 3), 208u);
  Fixture f = fixture(2, 3, 5);
  auto made = pf::phases(f.r, f.k);
  auto bytes = made->second.save_state();
  ASSERT_TRUE(bytes);
  EXPECT_TRUE(pf::PhasesResidual::from_state(*bytes));
  std::vector<std::uint8_t> v0 = *bytes;
  std::memset(v0.data() + 8, 0, 8);
  EXPECT_EQ(error_text(pf::PhasesResidual::from_state(v0)), kInvalid);
  // One point tangent and no vector tangents do not match the three points and two wave vectors.
  auto pushed = made->second.pushforward({{0, 0, 0}}, {});
  EXPECT_EQ(error_text(pushed), "invalid plane-phase tangents");
  // i k.r = 800 overflows; with the opposite sign, exp(-800) underflows and the result is an exact
  // zero.
  EXPECT_EQ(error_text(pf::translate({cplx(0, -800), 0, 0}, {1, 0, 0})), "non-finite plane translation");
  EXPECT_EQ(*pf::translate({cplx(0, 800), 0, 0}, {1, 0, 0}), cplx(0));
}
