// Cylindrical-to-spherical conversion: fields rebuilt from the vector-wave
// kernel, single coefficients and their checks, tangents against central
// differences, the dot-product test of the cotangents, saved states and
// thread-count independence.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <cstring>
#include <numbers>
#include <vector>

#include "core/cw/to_sw.hpp"
#include "cw/conversion_checks.hpp"
#include "cw/wave_fields.hpp"
#include "test_support.hpp"

namespace {

namespace conversion = quorix_test::conversion;
using quorix_core::basis::Position;
using quorix_core::cw::cartesian::cartesian_translation;
using quorix_core::cw::to_sw::coefficient;
using quorix_core::cw::to_sw::CwBasis;
using quorix_core::cw::to_sw::Matrix;
using quorix_core::cw::to_sw::SwBasis;
using quorix_core::cw::to_sw::to_sw;
using quorix_core::cw::to_sw::to_sw_matrix;
using quorix_core::cw::to_sw::ToSwResidual;
using quorix_core::cw::to_sw::Wavenumbers;
using quorix_test::error_text;
using quorix_test::ThreadBudget;
using cplx = std::complex<double>;
using CwMode = quorix_core::cw::Mode;
using SwMode = quorix_core::sw::Mode;
using quorix_test::waves::cylindrical_wave;
using quorix_test::waves::distance;
using quorix_test::waves::norm;
using quorix_test::waves::spherical_wave;
using quorix_test::waves::Vec;

// Every mode up to degree lmax at one position.
SwBasis spheres(std::vector<Position> positions, std::uint32_t lmax) {
  // Positions form the outer loop, so all modes of position 0 come first, each paired with its
  // position index.
  SwBasis b;
  b.positions = std::move(positions);
  const auto modes = quorix_core::sw::modes(lmax);
  for (std::uint64_t p = 0; p < b.positions.size(); ++p) {
    for (const SwMode& m : *modes) b.modes.push_back({p, m});
  }
  return b;
}

// For each case, rebuilds the cylindrical field at three points from the degree-18 spherical
// expansion about r_sw. The sum of m(i, 0) times the spherical wave must match the directly
// evaluated cylindrical wave to 1e-10 relative.
TEST(CwToSw, RebuildsTheCylindricalField) {
  struct Case {
    const char* name;
    CwMode mode;
    cplx k;
    bool helicity;
    Position r_cw;
  };
  const Position r_sw{0.2, -0.1, 0.3};
  const Case cases[] = {
      {"helicity, off axis", {0.4, 1, 1}, {1.2, 0.0}, true, {-0.5, 0.4, -0.2}},
      {"helicity, negative, on axis", {-0.3, -2, 0}, {1.0, 0.0}, true, {0.2, -0.1, -0.8}},
      {"parity M, lossy", {0.5, 0, 0}, {1.1, 0.2}, false, {0.6, 0.3, 0.1}},
      {"parity N, lossy", {-0.2, 2, 1}, {0.9, 0.3}, false, {-0.4, -0.5, 0.0}},
      {"evanescent", {1.6, 1, 1}, {1.0, 0.0}, true, {0.7, -0.3, 0.5}},
      {"evanescent parity, on axis", {1.4, 0, 1}, {1.0, 0.1}, false, {0.2, -0.1, 0.9}},
      // A lossless medium with Re k < 0: k_rho and sin t = k_rho / k of the small-loss limit.
      {"Re k < 0, evanescent", {1.6, 1, 1}, {-1.0, 0.0}, true, {0.7, -0.3, 0.5}},
      {"Re k < 0, evanescent, negative kz", {-1.3, -2, 0}, {-1.0, 0.0}, true, {-0.4, 0.2, 0.1}},
      {"Re k < 0, evanescent parity", {1.4, 2, 0}, {-1.1, 0.0}, false, {0.3, 0.5, -0.2}},
      {"Re k < 0, evanescent parity, on axis", {-1.5, 0, 1}, {-1.1, 0.0}, false, {0.2, -0.1, 0.9}},
      {"Re k < 0, propagating", {0.4, 1, 0}, {-1.2, 0.0}, true, {-0.5, 0.4, -0.2}},
  };
  const Position points[] = {{0.5, 0.1, 0.4}, {0.0, -0.3, 0.1}, {0.2, -0.1, 0.75}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SwBasis dst = spheres({r_sw}, 18);
    CwBasis src;
    src.positions = {c.r_cw};
    src.modes = {{0, c.mode}};
    // Both entries of the wavenumber pair are set to the case's k, which keeps the medium achiral,
    // so the parity cases remain valid.
    const auto r = to_sw_matrix(*dst.clone(), std::move(src), {c.k, c.k}, c.helicity);
    ASSERT_TRUE(r) << error_text(r);
    const Matrix& m = r->first;
    for (const Position& p : points) {
      const Vec want = cylindrical_wave(c.mode, c.k, c.r_cw, p, c.helicity);
      Vec got{};
      for (std::size_t i = 0; i < dst.modes.size(); ++i) {
        // Exact zeros belong to uncoupled orders. Skipping them saves evaluating spherical waves
        // that would add nothing.
        if (m(i, 0) == cplx{}) continue;
        const Vec w = spherical_wave(dst.modes[i].second, c.k, r_sw, p, c.helicity);
        for (int a = 0; a < 3; ++a) got[a] += m(i, 0) * w[a];
      }
      EXPECT_LT(distance(got, want), 1e-10 * std::max(1.0, norm(want)));
    }
  }
}

TEST(CwToSw, SingleCoefficients) {
  const cplx k{1.3, 0.2};
  // Uncoupled pairs are exactly zero; parity pairs pick tau or pi.
  EXPECT_EQ(*to_sw({3, 1, 0}, {0.4, 2, 0}, true, k), cplx{});
  EXPECT_EQ(*to_sw({3, 1, 0}, {0.4, 1, 1}, true, k), cplx{});
  EXPECT_NE(*to_sw({3, 1, 0}, {0.4, 1, 1}, false, k), cplx{});
  EXPECT_NE(*to_sw({3, 1, 0}, {0.4, 1, 1}, false, k), *to_sw({3, 1, 0}, {0.4, 1, 0}, false, k));

  // kz = 0 in the helicity basis: i^(l - m) N (tau + (2p - 1) pi) at t = pi / 2.
  // l = 2, m = 1: P_2^1(x) = -3 x sqrt(1 - x^2), tau = dP/dt = -3 cos 2t = 3, pi = m P / sin t = 0.
  const double n21 = std::sqrt(4.0 * std::numbers::pi * 5.0 / 6.0) * std::sqrt(1.0 / 6.0);
  EXPECT_NEAR(std::abs(*to_sw({2, 1, 1}, {0.0, 1, 1}, true, k) - cplx{0.0, 1.0} * n21 * 3.0), 0.0, 1e-14);
  // l = 1, m = 1: P_1^1 = -sin t: tau = 0, pi = -1 at t = pi/2; phase 1.
  const double n11 = std::sqrt(4.0 * std::numbers::pi * 3.0 / 2.0) * std::sqrt(0.5);
  EXPECT_NEAR(std::abs(*to_sw({1, 1, 0}, {0.0, 1, 0}, true, k) - n11), 0.0, 1e-14);

  // kz = k: finite, nonzero only for |m| = 1.
  const cplx kr{1.5, 0.0};
  EXPECT_TRUE(std::isfinite(std::abs(*to_sw({4, 1, 1}, {1.5, 1, 1}, true, kr))));
  EXPECT_NE(*to_sw({4, 1, 1}, {1.5, 1, 1}, true, kr), cplx{});
  EXPECT_EQ(std::abs(*to_sw({4, 2, 1}, {1.5, 2, 1}, true, kr)), 0.0);
  // |kz| > |k| with real k: complex angle, finite coefficient.
  EXPECT_TRUE(std::isfinite(std::abs(*to_sw({6, -3, 0}, {4.0, -3, 0}, false, kr))));

  struct Bad {
    SwMode sw;
    CwMode cw;
    cplx k;
    const char* text;
  };
  const double inf = INFINITY;
  // The rows also fix the order of the checks. The first row is bad in the spherical mode, kz and
  // k at once, yet reports the spherical mode. The fifth row is bad in kz and k but reports the
  // cylindrical check. So the spherical mode is checked first, then the cylindrical mode, then the
  // wavenumber.
  const Bad bad[] = {
      {{0, 0, 0}, {inf, 0, 0}, {0.0, 0.0}, "invalid spherical mode"},
      {{129, 0, 0}, {0.1, 0, 0}, k, "invalid spherical mode"},
      {{2, 3, 0}, {0.1, 0, 0}, k, "invalid spherical mode"},
      {{2, 1, 2}, {0.1, 0, 0}, k, "invalid spherical mode"},
      {{2, 1, 0}, {inf, 0, 0}, {0.0, 0.0}, "require finite kz, |m| <= 128 and polarization 0 or 1"},
      {{2, 1, 0}, {0.1, 129, 0}, k, "require finite kz, |m| <= 128 and polarization 0 or 1"},
      {{2, 1, 0}, {0.1, 1, 2}, k, "require finite kz, |m| <= 128 and polarization 0 or 1"},
      {{2, 1, 0}, {0.1, 1, 0}, {0.0, 0.0}, "finite nonzero wavenumber required"},
      {{2, 1, 0}, {0.1, 1, 0}, {NAN, 1.0}, "finite nonzero wavenumber required"},
      {{2, 1, 0}, {0.1, 1, 0}, {1.0, inf}, "finite nonzero wavenumber required"},
  };
  for (const Bad& b : bad) EXPECT_EQ(error_text(to_sw(b.sw, b.cw, true, b.k)), b.text);
}

// Entry (i, j) = T(r_sw - r_cw) C: the translation to the sphere's order times
// the coefficient at a common origin, whatever the caches share. At a common
// origin this is the column of single coefficients.
TEST(CwToSw, EntriesAreTranslationTimesCoefficient) {
  const cplx k{1.1, 0.1};
  for (const bool helicity : {true, false}) {
    for (const Position shift : {Position{0.0, 0.0, 0.0}, Position{0.4, -0.3, 0.2}}) {
      SwBasis dst = spheres({{0.0, 0.0, 0.0}, {0.0, 0.0, 0.6}, {-0.5, 0.2, 0.1}}, 3);
      // Appends a copy of mode 5, so two rows share a mode and must agree.
      dst.modes.push_back(dst.modes[5]);  // a duplicate mode
      CwBasis src;
      src.positions = {shift};
      src.modes = {{0, {0.3, 1, 1}}, {0, {-0.7, -2, 0}}};
      const auto r = to_sw_matrix(*dst.clone(), *src.clone(), {k, k}, helicity);
      ASSERT_TRUE(r) << error_text(r);
      for (std::size_t j = 0; j < src.modes.size(); ++j) {
        const CwMode& cw = src.modes[j].second;
        for (std::size_t i = 0; i < dst.modes.size(); ++i) {
          const auto& [q, sw] = dst.modes[i];
          const Position& p = dst.positions[q];
          const std::array<double, 3> d{p[0] - shift[0], p[1] - shift[1], p[2] - shift[2]};
          // Translates the cylindrical mode to the sphere's order m, keeping kz and the
          // polarization, across d = sphere position minus axis position. This is then multiplied
          // by the single coefficient of that translated mode.
          const auto t = cartesian_translation({cw.kz, sw.m, cw.pol}, cw, d, false, k);
          const cplx want = t->value * *to_sw(sw, {cw.kz, sw.m, cw.pol}, helicity, k);
          EXPECT_NEAR(std::abs(r->first(i, j) - want), 0.0, 1e-14 * std::max(1.0, std::abs(want)));
          // shift[0] == 0 only for the zero shift. Positions 0 and 1, at the origin and at (0, 0,
          // 0.6), then lie on the cylinder's axis. Position 1 differs from the common-origin
          // column only by the axial phase exp(i kz 0.6).
          if (shift[0] == 0.0 && q < 2) {  // on the common axis: the column times the axial phase
            const cplx c = *to_sw(sw, cw, helicity, k) * (q == 1 ? std::exp(cplx{0.0, cw.kz * 0.6}) : 1.0);
            EXPECT_NEAR(std::abs(r->first(i, j) - c), 0.0, 1e-14 * std::max(1.0, std::abs(c)));
          }
        }
      }
    }
  }
}

TEST(CwToSw, MatrixChecks) {
  const cplx k{1.0, 0.0};
  SwBasis dst = spheres({{0.0, 0.0, 0.0}}, 2);
  CwBasis src;
  src.positions = {{0.0, 0.0, 0.0}};
  src.modes = {{0, {0.3, 1, 1}}};
  SwBasis bad_dst = *dst.clone();
  bad_dst.modes[0].second.l = 0;
  CwBasis bad_src = *src.clone();
  bad_src.modes[0].second.m = 129;
  // Both bases are bad here, and the spherical mode is reported first.
  EXPECT_EQ(error_text(to_sw_matrix(*bad_dst.clone(), *bad_src.clone(), {k, k}, true)), "invalid spherical mode");
  EXPECT_EQ(error_text(to_sw_matrix(*dst.clone(), *bad_src.clone(), {k, k}, true)),
            "require finite kz, |m| <= 128 and polarization 0 or 1");
  EXPECT_EQ(error_text(to_sw_matrix(*dst.clone(), *src.clone(), {k, cplx{}}, true)),
            "medium wavenumbers must be finite and nonzero");
  // Unequal wavenumbers are allowed only with the helicity basis.
  EXPECT_EQ(error_text(to_sw_matrix(*dst.clone(), *src.clone(), {k, 2.0 * k}, false)),
            "parity polarization requires equal wavenumbers (an achiral medium)");
  // A coupled pair at the cutoff needs the translation, which refuses it.
  CwBasis cutoff = *src.clone();
  // kz = 1 equals k = 1, which is the cutoff.
  cutoff.modes[0].second.kz = 1.0;
  EXPECT_EQ(error_text(to_sw_matrix(*dst.clone(), *cutoff.clone(), {k, k}, true)),
            "cylindrical cutoff requires a limiting formulation");
}

// A chiral fixture with shared and distinct axes.
struct Fixture {
  // Two spheres of degree 3 and two cylinder axes. The first axis passes through the x and y of
  // the first sphere, and the other axis does not. The two wavenumbers differ, which makes the
  // medium chiral.
  SwBasis destination = spheres({{0.3, -0.2, 0.1}, {1.1, 0.4, -0.5}}, 3);
  CwBasis source;
  Wavenumbers ks{cplx{1.3, 0.05}, cplx{1.7, 0.02}};
  bool helicity = true;
  Fixture() {
    source.positions = {{0.3, -0.2, 0.9}, {-0.8, 0.6, 0.2}};
    int n = 0;
    for (std::uint64_t p = 0; p < 2; ++p) {
      // n runs from 1 to 8, so kz = 0.2 n - 0.9 steps from -0.7 to 0.7 and the polarization
      // alternates as n % 2. For example, n = 1 gives kz -0.7, m -2 and polarization 1.
      for (const int m : {-2, 0, 1, 3}) source.modes.push_back({p, {0.2 * (++n) - 0.9, m, std::uint8_t(n % 2)}});
    }
  }
  // Both accessors convert clones of the bases, so the fixture stays unchanged and can be
  // evaluated repeatedly.
  Matrix matrix() const { return to_sw_matrix(*destination.clone(), *source.clone(), ks, helicity)->first; }
  ToSwResidual residual() const { return to_sw_matrix(*destination.clone(), *source.clone(), ks, helicity)->second; }
};

struct Tangent {
  std::vector<Position> dst, src;
  Wavenumbers ks;
};

Tangent some_tangent(const Fixture& f) {
  Tangent t;
  for (std::size_t i = 0; i < f.destination.positions.size(); ++i) t.dst.push_back({0.3 - i, 0.7, -0.4 + 0.2 * i});
  for (std::size_t i = 0; i < f.source.positions.size(); ++i) t.src.push_back({-0.5, 0.1 * i, 0.9});
  t.ks = {cplx{0.4, -0.3}, cplx{-0.2, 0.6}};
  return t;
}

// The fixture is taken by value, so the positions and wavenumbers are shifted in a copy.
Matrix shifted(Fixture f, const Tangent& t, double h) {
  for (std::size_t i = 0; i < f.destination.positions.size(); ++i) {
    for (int a = 0; a < 3; ++a) f.destination.positions[i][a] += h * t.dst[i][a];
  }
  for (std::size_t i = 0; i < f.source.positions.size(); ++i) {
    for (int a = 0; a < 3; ++a) f.source.positions[i][a] += h * t.src[i][a];
  }
  for (int p = 0; p < 2; ++p) f.ks[p] += h * t.ks[p];
  return f.matrix();
}

TEST(CwToSw, PushforwardMatchesCentralDifferences) {
  for (const bool helicity : {true, false}) {
    Fixture f;
    f.helicity = helicity;
    // The parity basis rejects unequal wavenumbers, so the wavenumbers and their tangents are kept
    // equal. Otherwise the shifted matrices would fail.
    if (!helicity) f.ks[1] = f.ks[0];
    Tangent t = some_tangent(f);
    if (!helicity) t.ks[1] = t.ks[0];
    const auto d = f.residual().pushforward(t.dst, t.src, t.ks);
    ASSERT_TRUE(d) << error_text(d);
    conversion::expect_central_difference(*d, [&](double h) { return shifted(f, t, h); });
  }
}

TEST(CwToSw, PullbackIsAdjoint) {
  const Fixture f;
  const ToSwResidual r = f.residual();
  const Tangent t = some_tangent(f);
  const Matrix d = *r.pushforward(t.dst, t.src, t.ks);
  const Matrix ct = conversion::sample_cotangent(d.rows(), d.cols());
  const auto g = r.pullback(ct);
  ASSERT_TRUE(g) << error_text(g);
  // The pairing of the cotangent with the pushforward must equal the pairing of the pullback with
  // the input tangent. input_pairing also writes three components into sum, which must vanish
  // relative to lhs.
  const double lhs = conversion::pairing(ct, d);
  std::array<double, 3> sum{};
  const double rhs = conversion::input_pairing(*g, t.dst, t.src, t.ks, sum);
  EXPECT_NEAR(lhs, rhs, 1e-11 * std::abs(lhs));
  for (const double s : sum) EXPECT_NEAR(s, 0.0, 1e-11 * std::abs(lhs));

  // A common translation of every position leaves the matrix unchanged.
  std::vector<Position> dst(f.destination.positions.size(), Position{0.3, -0.7, 0.2});
  std::vector<Position> src(f.source.positions.size(), Position{0.3, -0.7, 0.2});
  // Moving every position by the same vector, with zero wavenumber tangents, must give a zero
  // derivative matrix.
  EXPECT_LT(r.pushforward(dst, src, {})->cwiseAbs().maxCoeff(), 1e-12);
}

TEST(CwToSw, DerivativeChecksAndTheCutoff) {
  const Fixture f;
  const ToSwResidual r = f.residual();
  const Tangent t = some_tangent(f);
  std::vector<Position> longer = t.dst;
  longer.push_back({});
  std::vector<Position> nan_src = t.src;
  nan_src[0][1] = NAN;
  // The cases are an extra destination tangent, a NaN source tangent and an infinite wavenumber
  // tangent.
  EXPECT_EQ(error_text(r.pushforward(longer, t.src, t.ks)), "expansion tangents must be finite and match inputs");
  EXPECT_EQ(error_text(r.pushforward(t.dst, nan_src, t.ks)), "expansion tangents must be finite and match inputs");
  EXPECT_EQ(error_text(r.pushforward(t.dst, t.src, {cplx{INFINITY, 0.0}, cplx{}})),
            "expansion tangents must be finite and match inputs");
  const Eigen::Index rows = f.destination.modes.size(), cols = f.source.modes.size();
  // One column too many is rejected, as is the infinite entry below.
  EXPECT_EQ(error_text(r.pullback(Matrix::Zero(rows, cols + 1))), "invalid conversion cotangent");
  Matrix inf = Matrix::Zero(rows, cols);
  inf(1, 2) = cplx{0.0, INFINITY};
  EXPECT_EQ(error_text(r.pullback(inf)), "invalid conversion cotangent");

  // Only polarization 0 in the parity basis: ks[1] gets nothing.
  Fixture p;
  p.helicity = false;
  p.ks[1] = p.ks[0];
  // Every source mode gets polarization 0.
  for (auto& [q, m] : p.source.modes) m.pol = 0;
  const auto gp = p.residual().pullback(Matrix::Constant(rows, cols, cplx{0.5, -0.25}));
  ASSERT_TRUE(gp) << error_text(gp);
  EXPECT_NE(gp->ks[0], cplx{});
  EXPECT_EQ(gp->ks[1], cplx{});

  // At the cutoff (kz = k, sin t = 0) the values exist on the shared axis
  // (uncoupled orders are skipped), the derivatives of orders one apart
  // fail, and a zero cotangent evaluates nothing.
  SwBasis dst = spheres({{0.0, 0.0, 0.0}}, 2);
  CwBasis src;
  src.positions = {{0.0, 0.0, 0.0}};
  // kz = 1 equals k = 1. Degree 2 has no order 3, so every value entry is uncoupled and skipped,
  // and the matrix exists. Order 2, which is one apart from 3, is what makes the derivatives fail.
  src.modes = {{0, {1.0, 3, 1}}};
  const auto cut = to_sw_matrix(*dst.clone(), *src.clone(), {cplx{1.0}, cplx{1.0}}, true);
  ASSERT_TRUE(cut) << error_text(cut);
  const Eigen::Index n = dst.modes.size();
  // A zero cotangent succeeds and gives exactly zero for the wavenumbers.
  const auto zero = cut->second.pullback(Matrix::Zero(n, 1));
  ASSERT_TRUE(zero) << error_text(zero);
  EXPECT_EQ(zero->ks[1], cplx{});
  EXPECT_EQ(error_text(cut->second.pullback(Matrix::Constant(n, 1, cplx{1.0, 0.0}))),
            "cylindrical conversion cutoff requires a limiting formulation");
  const std::vector<Position> origin{{0.0, 0.0, 0.0}};
  EXPECT_EQ(error_text(cut->second.pushforward(origin, origin, {})),
            "cylindrical conversion cutoff requires a limiting formulation");
}

// The cylinder's axis passes through the sphere's centre, 0.7 above it. Only order 1 couples in
// the values. Moving the sphere along x gives nonzero derivatives at orders 0 and 2 (polarization
// 1, l >= 2) and zero at orders -1 and 3.
TEST(CwToSw, OnTheAxisOnlyOrdersOneApartCarryTransverseDerivatives) {
  SwBasis dst = spheres({{0.0, 0.0, 0.0}}, 3);
  CwBasis src;
  src.positions = {{0.0, 0.0, 0.7}};
  src.modes = {{0, {0.4, 1, 1}}};
  const auto r = to_sw_matrix(*dst.clone(), *src.clone(), {cplx{1.2}, cplx{1.2}}, true);
  ASSERT_TRUE(r) << error_text(r);
  const std::vector<Position> along_x{{1.0, 0.0, 0.0}}, still{{0.0, 0.0, 0.0}};
  const auto dx = r->second.pushforward(along_x, still, {});
  ASSERT_TRUE(dx) << error_text(dx);
  for (std::size_t i = 0; i < dst.modes.size(); ++i) {
    const SwMode& m = dst.modes[i].second;
    if (m.m != 1) {
      EXPECT_EQ(r->first(i, 0), cplx{});
    }
    if (m.pol == 1 && m.l >= 2 && (m.m == 0 || m.m == 2)) {
      EXPECT_NE((*dx)(i, 0), cplx{});
    }
    if (m.m == -1 || m.m == 3) {
      EXPECT_EQ((*dx)(i, 0), cplx{});
    }
  }
}

TEST(CwToSw, SavedState) {
  // Empty bases still take 65 bytes, and an oversized mode count is rejected.
  EXPECT_EQ(*ToSwResidual::state_size(0, 0, 0, 0), 65u);
  EXPECT_EQ(error_text(ToSwResidual::state_size(~std::uint64_t{0} / 17 + 1, 0, 0, 0)),
            "invalid native derivative state");
  const Fixture f;
  const ToSwResidual r = f.residual();
  const auto bytes = r.save_state();
  ASSERT_TRUE(bytes) << error_text(bytes);
  // The sizes are the sphere mode count, 2 sphere positions, the cylinder mode count and 2 axis
  // positions.
  EXPECT_EQ(bytes->size(), *ToSwResidual::state_size(f.destination.modes.size(), 2, f.source.modes.size(), 2));
  const auto back = ToSwResidual::from_state(*bytes);
  ASSERT_TRUE(back) << error_text(back);
  // Reloading and saving again gives the same bytes, and the reloaded state gives the same
  // pushforward.
  EXPECT_EQ(*back->save_state(), *bytes);
  const Tangent t = some_tangent(f);
  EXPECT_EQ(*back->pushforward(t.dst, t.src, t.ks), *r.pushforward(t.dst, t.src, t.ks));

  const std::size_t n_sw = f.destination.modes.size();
  auto corrupt = [&](auto&& edit) {
    std::vector<std::uint8_t> b = *bytes;
    edit(b);
    return error_text(ToSwResidual::from_state(b));
  };
  auto put_u64 = [](std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v) { std::memcpy(&b[at], &v, 8); };
  auto put_f64 = [](std::vector<std::uint8_t>& b, std::size_t at, double v) { std::memcpy(&b[at], &v, 8); };
  // The two wavenumbers take the 32 bytes before the last byte. The last byte is the basis flag: 2
  // is invalid, and 0 (parity) fails because the fixture's wavenumbers differ.
  const std::size_t ks_at = bytes->size() - 33;
  EXPECT_EQ(corrupt([](auto& b) { b.pop_back(); }), "invalid native derivative state");
  EXPECT_EQ(corrupt([](auto& b) { b.push_back(0); }), "invalid native derivative state");
  EXPECT_EQ(corrupt([](auto& b) { b.back() = 2; }), "invalid native derivative state");
  // The first 8 bytes hold a count that must agree with the data length.
  EXPECT_EQ(corrupt([&](auto& b) { put_u64(b, 0, n_sw + 1000); }), "invalid native derivative state");
  EXPECT_EQ(corrupt([&](auto& b) { put_u64(b, 0, ~std::uint64_t{0} / 17); }), "invalid native derivative state");
  EXPECT_EQ(corrupt([&](auto& b) { std::memset(&b[8 + 8], 0, 4); }), "invalid spherical mode");  // l of mode 0
  // Zeroing both parts of the first wavenumber gives a zero wavenumber, which is rejected.
  EXPECT_EQ(corrupt([&](auto& b) { put_f64(b, ks_at, 0.0); put_f64(b, ks_at + 8, 0.0); }),
            "medium wavenumbers must be finite and nonzero");
  EXPECT_EQ(corrupt([&](auto& b) { b.back() = 0; }),
            "parity polarization requires equal wavenumbers (an achiral medium)");
}

// Values, tangents and every part of the gradients must match exactly between 1 and 8 threads.
TEST(CwToSw, SameForAnyThreadCount) {
  const Fixture f;
  const Tangent t = some_tangent(f);
  Matrix ct = Matrix::Constant(f.destination.modes.size(), f.source.modes.size(), cplx{0.3, -0.8});
  std::vector<Matrix> values, tangents;
  std::vector<quorix_core::basis::ExpansionGradient> gradients;
  for (const std::uint64_t n : {1, 8}) {
    ThreadBudget budget(n);
    const auto r = to_sw_matrix(*f.destination.clone(), *f.source.clone(), f.ks, true);
    values.push_back(r->first);
    tangents.push_back(*r->second.pushforward(t.dst, t.src, t.ks));
    gradients.push_back(*r->second.pullback(ct));
  }
  EXPECT_TRUE(conversion::same_matrix(values[0], values[1]));
  EXPECT_TRUE(conversion::same_matrix(tangents[0], tangents[1]));
  EXPECT_EQ(gradients[0].destination_positions, gradients[1].destination_positions);
  EXPECT_EQ(gradients[0].source_positions, gradients[1].source_positions);
  EXPECT_EQ(gradients[0].ks, gradients[1].ks);
}

}  // namespace
