// Chains of spherical waves expanded in cylindrical waves: the Poisson
// identity against a direct lattice sum of the wave kernel, single
// amplitudes and their checks, tangents against central differences, the
// dot-product test, saved states and thread-count independence.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <cstring>
#include <numbers>
#include <vector>

#include "core/sw/periodic_to_cw.hpp"
#include "cw/conversion_checks.hpp"
#include "cw/wave_fields.hpp"
#include "test_support.hpp"

namespace {

namespace conversion = quorix_test::conversion;
using quorix_core::basis::Position;
using quorix_core::cw::to_sw::to_sw;
using quorix_core::sw::periodic_to_cw::CwBasis;
using quorix_core::sw::periodic_to_cw::Matrix;
using quorix_core::sw::periodic_to_cw::periodic_entry;
using quorix_core::sw::periodic_to_cw::periodic_entry_derivatives;
using quorix_core::sw::periodic_to_cw::periodic_to_cw;
using quorix_core::sw::periodic_to_cw::periodic_to_cw_matrix;
using quorix_core::sw::periodic_to_cw::PeriodicToCwGradient;
using quorix_core::sw::periodic_to_cw::PeriodicToCwResidual;
using quorix_core::sw::periodic_to_cw::SwBasis;
using quorix_core::sw::periodic_to_cw::Wavenumbers;
using quorix_test::error_text;
using quorix_test::ThreadBudget;
using quorix_test::waves::cylindrical_wave;
using quorix_test::waves::distance;
using quorix_test::waves::norm;
using quorix_test::waves::spherical_wave;
using quorix_test::waves::Vec;
using cplx = std::complex<double>;
using CwMode = quorix_core::cw::Mode;
using SwMode = quorix_core::sw::Mode;

// A chain of copies of one spherical wave, spaced a along z and weighted by the Bloch phase exp(i
// kz0 j a), is compared at two points with the cylindrical waves of the computed column. The loss
// (Im k = 0.3) is what lets the direct sum, cut at |j| = 140, converge.
TEST(SwPeriodicToCw, PoissonIdentityInALossyMedium) {
  const cplx k{1.0, 0.3};
  const double a = 1.3, kz0 = 0.4;
  struct Case {
    SwMode mode;
    bool helicity;
  };
  const Case cases[] = {{{2, 1, 1}, true}, {{1, 0, 0}, true}, {{3, -2, 0}, false}, {{2, 1, 1}, false}};
  const Position points[] = {{0.5, 0.3, 0.2}, {-0.9, 0.4, -1.1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mode.l << " " << c.mode.m << " " << int(c.mode.pol) << " " << c.helicity);
    CwBasis dst;
    dst.positions = {{0.0, 0.0, 0.0}};
    // The destination holds the diffraction orders kz = kz0 + 2 pi n / a for n from -14 to 14, in
    // both polarizations and with the source's m. For example, n = 1 gives 0.4 + 2 pi / 1.3, about
    // 5.23, which makes 58 modes in all.
    for (int n = -14; n <= 14; ++n) {
      for (const std::uint8_t p : {0, 1}) {
        dst.modes.push_back({0, {kz0 + 2.0 * std::numbers::pi * n / a, c.mode.m, p}});
      }
    }
    SwBasis src;
    src.positions = {{0.0, 0.0, 0.0}};
    src.modes = {{0, c.mode}};
    // dst is cloned because its modes are read again below. src is moved in because it is not used
    // afterwards. r->first is the destination x source matrix, here 58 x 1.
    const auto r = periodic_to_cw_matrix(*dst.clone(), std::move(src), {k, k}, a, c.helicity);
    ASSERT_TRUE(r) << error_text(r);
    for (const Position& p : points) {
      Vec chain{};
      for (int j = -140; j <= 140; ++j) {
        const cplx phase = std::exp(cplx{0.0, kz0 * j * a});
        const Vec w = spherical_wave(c.mode, k, {0.0, 0.0, j * a}, p, c.helicity, true);
        for (int q = 0; q < 3; ++q) chain[q] += phase * w[q];
      }
      Vec cylinders{};
      for (std::size_t i = 0; i < dst.modes.size(); ++i) {
        // Entries that are exactly zero add nothing, so their cylindrical wave is not evaluated.
        if (r->first(i, 0) == cplx{}) continue;
        const Vec w = cylindrical_wave(dst.modes[i].second, k, {0.0, 0.0, 0.0}, p, c.helicity, true);
        for (int q = 0; q < 3; ++q) cylinders[q] += r->first(i, 0) * w[q];
      }
      // The tolerance is relative to the chain's own field, so it holds at both points whatever
      // their size.
      EXPECT_LT(distance(chain, cylinders), 1e-10 * norm(chain));
    }
  }
}

// The single amplitude is the cylinder-to-sphere coefficient from to_sw, times (-1)^(l - m),
// divided by 4 a k. For {3, 1, 1}, l - m = 2 gives +1; for {4, 1, 0}, l - m = 3 gives -1.
TEST(SwPeriodicToCw, SingleAmplitudes) {
  const cplx k{1.2, 0.1};
  const double a = 0.8;
  for (const bool helicity : {true, false}) {
    for (const SwMode sw : {SwMode{3, 1, 1}, SwMode{4, 1, 0}, SwMode{2, -2, 1}}) {
      const CwMode cw{0.35, sw.m, 1};
      const cplx c = *to_sw(sw, cw, helicity, k);
      const double sign = (sw.l - sw.m) % 2 == 0 ? 1.0 : -1.0;
      const cplx got = *periodic_to_cw(cw, sw, helicity, k, a);
      EXPECT_NEAR(std::abs(got - sign * c / (4.0 * a * k)), 0.0, 1e-15 * std::abs(got));
      // The single-amplitude function gives bit-identical results for a and -a. The matrix builder
      // instead rejects negative periods.
      EXPECT_EQ(*periodic_to_cw(cw, sw, helicity, k, -a), got);
      // Moving the cylindrical mode along the axis only adds its axial phase;
      // off the axis the matrix entry goes through the translation.
      const cplx moved = *periodic_entry(cw, sw, {0.0, 0.0, 0.9}, helicity, k, a);
      // Here the shift is 0.9 along z and kz is 0.35, so the expected factor is exp(0.315 i).
      EXPECT_NEAR(std::abs(moved - got * std::exp(cplx{0.0, 0.35 * 0.9})), 0.0, 1e-14 * std::abs(got));
    }
  }
  // With helicity on, entries between different m (2 against 1) or different polarizations (0
  // against 1) are exactly zero, even after an axial shift.
  EXPECT_EQ(*periodic_to_cw({0.3, 2, 1}, {3, 1, 1}, true, k, a), cplx{});
  EXPECT_EQ(*periodic_to_cw({0.3, 1, 0}, {3, 1, 1}, true, k, a), cplx{});
  EXPECT_EQ(*periodic_entry({0.3, 2, 1}, {3, 1, 1}, {0.0, 0.0, 0.5}, true, k, a), cplx{});
  // At the cutoff the amplitude needs no translation; the derivatives fail.
  EXPECT_TRUE(bool(periodic_to_cw({1.2, 1, 1}, {3, 1, 1}, true, {1.2, 0.0}, a)));
  EXPECT_EQ(error_text(periodic_entry_derivatives({1.2, 1, 1}, {3, 1, 1}, {0.0, 0.0, 0.0}, true, {1.2, 0.0}, a)),
            "cylindrical conversion cutoff requires a limiting formulation");

  // Each row holds inputs and the first error they must report. The first row is wrong in every
  // argument yet reports the cylindrical mode, and the fourth reports the spherical mode before
  // the zero k and period. Together they fix the order of the checks: cylindrical mode, then
  // spherical mode, then wavenumber and period.
  struct Bad {
    CwMode cw;
    SwMode sw;
    cplx k;
    double a;
    const char* text;
  };
  const double inf = INFINITY;
  const Bad bad[] = {
      {{inf, 0, 0}, {0, 0, 0}, {0.0, 0.0}, 0.0, "require finite kz, |m| <= 128 and polarization 0 or 1"},
      {{0.1, 129, 0}, {1, 0, 0}, k, a, "require finite kz, |m| <= 128 and polarization 0 or 1"},
      {{0.1, 1, 2}, {1, 0, 0}, k, a, "require finite kz, |m| <= 128 and polarization 0 or 1"},
      {{0.1, 1, 0}, {0, 0, 0}, {0.0, 0.0}, 0.0, "invalid spherical mode"},
      {{0.1, 1, 0}, {2, 3, 0}, k, a, "invalid spherical mode"},
      {{0.1, 1, 0}, {2, 1, 0}, {0.0, 0.0}, a, "finite nonzero wavenumber and period required"},
      {{0.1, 1, 0}, {2, 1, 0}, k, 0.0, "finite nonzero wavenumber and period required"},
      {{0.1, 1, 0}, {2, 1, 0}, k, NAN, "finite nonzero wavenumber and period required"},
      {{0.1, 1, 0}, {2, 1, 0}, k, -inf, "finite nonzero wavenumber and period required"},
  };
  // Every row is checked with helicity on.
  for (const Bad& b : bad) EXPECT_EQ(error_text(periodic_to_cw(b.cw, b.sw, true, b.k, b.a)), b.text);
}

// Cylinders on two axes, one of them shared with a chain; spheres up to l = 2.
struct Fixture {
  CwBasis destination;
  SwBasis source;
  // There are two wavenumbers. The parity basis (helicity false) needs them equal, as the check
  // after this fixture shows.
  Wavenumbers ks{cplx{1.3, 0.05}, cplx{1.7, 0.02}};
  double period = 1.4;
  bool helicity = true;
  Fixture() {
    // Source position 0 has the same x and y as destination position 0, so these two share the z
    // axis.
    destination.positions = {{0.3, -0.2, 0.9}, {-0.8, 0.6, 0.2}};
    int n = 0;
    for (std::uint64_t p = 0; p < 2; ++p) {
      for (const int m : {-1, 0, 1, 2}) {
        // kz = 0.15 n - 1 for n = 1..16 runs from -0.85 to 1.4, so no two of the 16 destination
        // modes share kz.
        for (const std::uint8_t pol : {0, 1}) destination.modes.push_back({p, {0.15 * (++n) - 1.0, m, pol}});
      }
    }
    source.positions = {{0.3, -0.2, 0.1}, {1.1, 0.4, -0.5}};
    const auto modes = quorix_core::sw::modes(2);
    for (std::uint64_t p = 0; p < 2; ++p) {
      for (const SwMode& m : *modes) source.modes.push_back({p, m});
    }
  }
  // build is const and the builder consumes its bases, so each call passes fresh clones. This lets
  // one fixture be built again and again.
  auto build() const { return periodic_to_cw_matrix(*destination.clone(), *source.clone(), ks, period, helicity); }
};

// A Tangent is one direction in input space: a displacement for each destination and source
// position, one value per wavenumber, one kz per destination mode and one for the period.
struct Tangent {
  std::vector<Position> cw, sw;
  Wavenumbers ks;
  std::vector<double> kz;
  double period;
};

// The values are arbitrary but nonzero, and sized to match the fixture. sin(1 + i) gives each kz a
// different rate.
Tangent some_tangent(const Fixture& f) {
  Tangent t;
  for (std::size_t i = 0; i < f.destination.positions.size(); ++i) t.cw.push_back({0.3 - i, 0.7, -0.4 + 0.2 * i});
  for (std::size_t i = 0; i < f.source.positions.size(); ++i) t.sw.push_back({-0.5, 0.1 * i, 0.9});
  t.ks = {cplx{0.4, -0.3}, cplx{-0.2, 0.6}};
  for (std::size_t i = 0; i < f.destination.modes.size(); ++i) t.kz.push_back(std::sin(1.0 + i));
  t.period = 0.6;
  return t;
}

// f is taken by copy. Every input moves by h along the tangent, and the matrix is rebuilt, so the
// central difference (M(h) - M(-h)) / 2h can be formed.
Matrix shifted(Fixture f, const Tangent& t, double h) {
  for (std::size_t i = 0; i < f.destination.positions.size(); ++i) {
    for (int a = 0; a < 3; ++a) f.destination.positions[i][a] += h * t.cw[i][a];
  }
  for (std::size_t i = 0; i < f.source.positions.size(); ++i) {
    for (int a = 0; a < 3; ++a) f.source.positions[i][a] += h * t.sw[i][a];
  }
  for (std::size_t i = 0; i < f.destination.modes.size(); ++i) f.destination.modes[i].second.kz += h * t.kz[i];
  for (int p = 0; p < 2; ++p) f.ks[p] += h * t.ks[p];
  f.period += h * t.period;
  return f.build()->first;
}

TEST(SwPeriodicToCw, PushforwardMatchesCentralDifferences) {
  for (const bool helicity : {true, false}) {
    Fixture f;
    f.helicity = helicity;
    // The parity basis rejects unequal wavenumbers, so both the values and their tangents are made
    // equal there.
    if (!helicity) f.ks[1] = f.ks[0];
    Tangent t = some_tangent(f);
    if (!helicity) t.ks[1] = t.ks[0];
    // The argument order of pushforward (positions, period, ks, kz) differs from the field order
    // of Tangent.
    const auto d = f.build()->second.pushforward(t.cw, t.sw, t.period, t.ks, t.kz);
    ASSERT_TRUE(d) << error_text(d);
    conversion::expect_central_difference(*d, [&](double h) { return shifted(f, t, h); });
  }
}

// This is the dot-product test: the pairing of a cotangent with J t must equal the pairing of the
// pullback with t, summed over positions, wavenumbers, period and every kz.
TEST(SwPeriodicToCw, PullbackIsAdjoint) {
  const Fixture f;
  const auto built = f.build();
  const PeriodicToCwResidual& r = built->second;
  const Tangent t = some_tangent(f);
  const Matrix d = *r.pushforward(t.cw, t.sw, t.period, t.ks, t.kz);
  const Matrix ct = conversion::sample_cotangent(d.rows(), d.cols());
  const auto g = r.pullback(ct);
  ASSERT_TRUE(g) << error_text(g);
  const double lhs = conversion::pairing(ct, d);
  std::array<double, 3> sum{};
  // input_pairing also fills sum with a three-component total, which must vanish to the same
  // tolerance.
  double rhs = conversion::input_pairing(g->positions, t.cw, t.sw, t.ks, sum) + g->period * t.period;
  for (std::size_t i = 0; i < t.kz.size(); ++i) rhs += g->kz[i] * t.kz[i];
  EXPECT_NEAR(lhs, rhs, 1e-11 * std::abs(lhs));
  for (const double s : sum) EXPECT_NEAR(s, 0.0, 1e-11 * std::abs(lhs));

  // The matrix scales as 1 / a.
  const Matrix& m = built->first;
  const std::vector<Position> zero_cw(t.cw.size()), zero_sw(t.sw.size());
  const std::vector<double> zero_kz(t.kz.size());
  // Only the period moves here, by da = a. Since M scales as 1 / a, dM/da = -M / a, so the
  // pushforward is -M.
  const Matrix scaled = *r.pushforward(zero_cw, zero_sw, f.period, {}, zero_kz);
  EXPECT_LT((scaled + m).cwiseAbs().maxCoeff(), 1e-15 * m.cwiseAbs().maxCoeff());
  const auto gm = r.pullback(m);
  // Pulling M back gives its pairing with dM/da = -M / a, which is -|M|^2 / a.
  EXPECT_NEAR(gm->period, -m.squaredNorm() / f.period, 1e-13 * m.squaredNorm());
}

TEST(SwPeriodicToCw, ChecksOfMatrixAndDerivatives) {
  const Fixture f;
  const Wavenumbers& ks = f.ks;
  CwBasis bad_cw = *f.destination.clone();
  bad_cw.modes[0].second.m = 129;
  SwBasis bad_sw = *f.source.clone();
  bad_sw.modes[0].second.l = 0;
  // Both bases are bad, and the cylindrical error is the one reported.
  EXPECT_EQ(error_text(periodic_to_cw_matrix(*bad_cw.clone(), *bad_sw.clone(), ks, 1.0, true)),
            "require finite kz, |m| <= 128 and polarization 0 or 1");
  EXPECT_EQ(error_text(periodic_to_cw_matrix(*f.destination.clone(), *bad_sw.clone(), ks, 1.0, true)),
            "invalid spherical mode");
  // The wavenumbers are zero here, yet the period error wins, so the period is checked first.
  // Zero, negative zero, infinity, NaN and subnormals such as 5e-324 and 2.2e-308 are all
  // rejected.
  for (const double a : {0.0, -0.0, -1.0, double(INFINITY), double(NAN), 5e-324, -5e-324, 2.2e-308}) {
    EXPECT_EQ(error_text(periodic_to_cw_matrix(*f.destination.clone(), *f.source.clone(), {cplx{}, cplx{}}, a, true)),
              "period must be positive and finite")
        << a;
  }
  // The smallest normal double is accepted, so the lower limit sits exactly at the normal range.
  EXPECT_TRUE(bool(periodic_to_cw_matrix(*f.destination.clone(), *f.source.clone(), ks, 2.2250738585072014e-308, true)));
  EXPECT_EQ(error_text(periodic_to_cw_matrix(*f.destination.clone(), *f.source.clone(), {cplx{}, ks[1]}, 1.0, true)),
            "medium wavenumbers must be finite and nonzero");
  EXPECT_EQ(error_text(periodic_to_cw_matrix(*f.destination.clone(), *f.source.clone(), ks, 1.0, false)),
            "parity polarization requires equal wavenumbers (an achiral medium)");

  const auto built = f.build();
  const PeriodicToCwResidual& r = built->second;
  Tangent t = some_tangent(f);
  // On the shared axis entries of different orders are exactly zero.
  for (std::size_t i = 0; i < f.destination.modes.size(); ++i) {
    for (std::size_t j = 0; j < f.source.modes.size(); ++j) {
      const auto& [c, cw] = f.destination.modes[i];
      const auto& [q, sw] = f.source.modes[j];
      if (c == 0 && q == 0 && cw.m != sw.m) {
        EXPECT_EQ(built->first(i, j), cplx{});
      }
    }
  }
  std::vector<Position> longer = t.cw;
  longer.push_back({});
  // kz is empty as well, yet the position error is reported, so positions are checked before kz.
  EXPECT_EQ(error_text(r.pushforward(longer, t.sw, t.period, t.ks, {})),
            "expansion tangents must be finite and match inputs");
  std::vector<double> short_kz(t.kz.begin(), t.kz.end() - 1), nan_kz = t.kz;
  nan_kz[3] = NAN;
  // A short kz list, a NaN kz and an infinite period tangent all give the same axial message.
  for (const auto& [kz, da] : {std::pair{short_kz, 0.0}, std::pair{nan_kz, 0.0}, std::pair{t.kz, double(INFINITY)}}) {
    EXPECT_EQ(error_text(r.pushforward(t.cw, t.sw, da, t.ks, kz)),
              "axial and period tangents must be finite and match inputs");
  }
  const Eigen::Index rows = f.destination.modes.size(), cols = f.source.modes.size();
  // A cotangent with the transposed shape is rejected.
  EXPECT_EQ(error_text(r.pullback(Matrix::Zero(cols, rows))), "invalid periodic conversion cotangent");
  Matrix nan = Matrix::Zero(rows, cols);
  nan(2, 1) = cplx{NAN, 0.0};
  EXPECT_EQ(error_text(r.pullback(nan)), "invalid periodic conversion cotangent");

  // At the cutoff: the values exist at d = 0, a nonzero cotangent fails, a zero one evaluates nothing.
  CwBasis cut;
  cut.positions = {{0.0, 0.0, 0.0}};
  cut.modes = {{0, {1.5, 1, 1}}};
  SwBasis one;
  one.positions = {{0.0, 0.0, 0.0}};
  one.modes = {{0, {2, 1, 1}}};
  const auto c = periodic_to_cw_matrix(std::move(cut), std::move(one), {cplx{1.5}, cplx{1.5}}, 1.0, true);
  ASSERT_TRUE(c) << error_text(c);
  // A zero cotangent needs no derivative, so the pullback succeeds. A nonzero one must evaluate
  // the derivative and fails.
  EXPECT_TRUE(bool(c->second.pullback(Matrix::Zero(1, 1))));
  EXPECT_EQ(error_text(c->second.pullback(Matrix::Constant(1, 1, cplx{1.0}))),
            "cylindrical conversion cutoff requires a limiting formulation");
}

TEST(SwPeriodicToCw, SavedState) {
  // The arguments are destination modes, destination positions, source modes and source positions,
  // as the size check below shows. With all counts zero the state is 73 bytes.
  EXPECT_EQ(*PeriodicToCwResidual::state_size(0, 0, 0, 0), 73u);
  // A source-mode count near 2^64 / 17 is reported as invalid instead of producing a size.
  EXPECT_EQ(error_text(PeriodicToCwResidual::state_size(0, 0, ~std::uint64_t{0} / 17, 0)),
            "invalid native derivative state");
  const Fixture f;
  const auto built = f.build();
  const PeriodicToCwResidual& r = built->second;
  const auto bytes = r.save_state();
  ASSERT_TRUE(bytes) << error_text(bytes);
  EXPECT_EQ(bytes->size(), *PeriodicToCwResidual::state_size(f.destination.modes.size(), 2, f.source.modes.size(), 2));
  const auto back = PeriodicToCwResidual::from_state(*bytes);
  ASSERT_TRUE(back) << error_text(back);
  // Loading and saving again gives the same bytes.
  EXPECT_EQ(*back->save_state(), *bytes);

  // corrupt edits a copy of the saved bytes and returns the load error, or "<ok>" when loading
  // succeeds.
  auto corrupt = [&](auto&& edit) {
    std::vector<std::uint8_t> b = *bytes;
    edit(b);
    return error_text(PeriodicToCwResidual::from_state(b));
  };
  // The period takes the 8 bytes just before the last byte.
  const std::size_t period_at = bytes->size() - 9;
  auto put_period = [&](double a) {
    return corrupt([&](auto& b) { std::memcpy(&b[period_at], &a, 8); });
  };
  // These are the same rules as the builder: nonpositive values, negative zero, subnormals,
  // infinity and NaN are rejected.
  for (const double a : {0.0, -1.0, -0.0, 5e-324, 1e-310, double(INFINITY), double(NAN)}) {
    EXPECT_EQ(put_period(a), "invalid native derivative state") << a;
  }
  EXPECT_EQ(put_period(2.5), "<ok>");
  EXPECT_EQ(corrupt([](auto& b) { b.push_back(0); }), "invalid native derivative state");
  EXPECT_EQ(corrupt([](auto& b) { b.pop_back(); }), "invalid native derivative state");
  // A last byte of 2 is rejected, as are an extra byte or a missing one.
  EXPECT_EQ(corrupt([](auto& b) { b.back() = 2; }), "invalid native derivative state");
  const std::int32_t m129 = 129;
  // Loading checks mode contents with the builder's own message.
  EXPECT_EQ(corrupt([&](auto& b) { std::memcpy(&b[8 + 16], &m129, 4); }),  // m of the first cylindrical mode
            "require finite kz, |m| <= 128 and polarization 0 or 1");
}

// Values, tangents and gradients must be bit-identical whether one thread or eight are allowed.
TEST(SwPeriodicToCw, SameForAnyThreadCount) {
  const Fixture f;
  const Tangent t = some_tangent(f);
  const Matrix ct = Matrix::Constant(f.destination.modes.size(), f.source.modes.size(), cplx{0.3, -0.8});
  std::vector<Matrix> values, tangents;
  std::vector<PeriodicToCwGradient> gradients;
  for (const std::uint64_t n : {1, 8}) {
    // The budget is scoped to one pass, so the build runs under it too.
    ThreadBudget budget(n);
    const auto r = f.build();
    values.push_back(r->first);
    tangents.push_back(*r->second.pushforward(t.cw, t.sw, t.period, t.ks, t.kz));
    gradients.push_back(*r->second.pullback(ct));
  }
  EXPECT_TRUE(conversion::same_matrix(values[0], values[1]));
  EXPECT_TRUE(conversion::same_matrix(tangents[0], tangents[1]));
  EXPECT_EQ(gradients[0].positions.destination_positions, gradients[1].positions.destination_positions);
  EXPECT_EQ(gradients[0].positions.source_positions, gradients[1].positions.source_positions);
  EXPECT_EQ(gradients[0].positions.ks, gradients[1].positions.ks);
  EXPECT_EQ(gradients[0].kz, gradients[1].kz);
  EXPECT_EQ(gradients[0].period, gradients[1].period);
}

}  // namespace
