// Cylindrical translations at Cartesian displacements: values against SciPy,
// derivatives against central differences (on the axis too), the meeting of
// the series and Bessel paths, the harmonic at every jet width, and the
// uncoupled, zero and failing cases.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/cw/cartesian.hpp"
#include "core/cw/polar/kernels.hpp"
#include "test_support.hpp"

namespace {

using quorix_core::cw::Mode;
using quorix_core::cw::cartesian::cartesian_translation;
using quorix_core::cw::cartesian::CartesianTranslation;
using quorix_core::cw::cartesian::regular_harmonic;
using quorix_core::numerics::jet::Jet;
using quorix_test::error_text;
using cplx = std::complex<double>;
using Point = std::array<double, 3>;

// One reference case: order difference n, wave kind, displacement x y z, complex wavenumber kr + i
// ki, axial kz, and the expected coefficient cr + i ci.
struct Reference {
  int n;
  bool singular;
  double x, y, z, kr, ki, kz, cr, ci;
};

const std::vector<Reference> kReference = {
#include "cw/cartesian_reference.inc"
};

// Destination order 0 and source order n, so that the order difference is n;
// orders beyond 128 split between the two modes.
std::pair<Mode, Mode> modes_for(int n, double kz, std::uint8_t pol = 0) {
  // Keeps both orders within +-128. Example: n = 200 gives d = -72 and source order 128, a
  // difference of 200; n = -200 gives d = 72 and source -128; for |n| <= 128, d = 0.
  const int d = n > 128 ? -(n - 128) : (n < -128 ? -(n + 128) : 0);
  return {Mode{kz, d, pol}, Mode{kz, n + d, pol}};
}

// On failure the check is recorded and a default (zero) translation is returned, so the
// surrounding loops keep running.
CartesianTranslation translate(int n, bool singular, const Point& r, cplx k, double kz) {
  const auto [d, s] = modes_for(n, kz);
  const auto t = cartesian_translation(d, s, r, singular, k);
  EXPECT_TRUE(t) << error_text(t);
  return t ? *t : CartesianTranslation{};
}

// The 1e-300 floor keeps the relative error finite when the reference is zero.
double rel(cplx a, cplx b) { return std::abs(a - b) / std::max(std::abs(b), 1e-300); }

TEST(CwCartesian, ValuesAgainstScipy) {
  for (const Reference& c : kReference) {
    const auto t = translate(c.n, c.singular, {c.x, c.y, c.z}, {c.kr, c.ki}, c.kz);
    const cplx want{c.cr, c.ci};
    SCOPED_TRACE("n = " + std::to_string(c.n) + (c.singular ? " singular" : " regular"));
    // Exact zero references must be reproduced exactly, not just to a relative tolerance.
    if (want == cplx{}) {
      EXPECT_EQ(t.value, cplx{});
    } else {
      EXPECT_LT(rel(t.value, want), 2e-13) << t.value << " vs " << want;
    }
  }
}

// The same coefficient by the polar kernel: Z_n(k_rho rho) e^(i (n phi + kz z)).
TEST(CwCartesian, AgreesWithThePolarKernel) {
  // Fixed seed makes failures reproducible; n lands within +-16, and odd trials use the outgoing
  // kind.
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u(-2.0, 2.0);
  for (int trial = 0; trial < 200; ++trial) {
    const Point r{u(rng), u(rng), u(rng)};
    const cplx k{1.0 + std::abs(u(rng)), 0.2 * std::abs(u(rng))};
    const double kz = 0.4 * u(rng);
    const int n = static_cast<int>(8 * u(rng));
    const bool singular = trial % 2 == 1;
    const auto t = translate(n, singular, r, k, kz);
    const cplx kr = quorix_core::cw::transverse_wavenumber(k, kz);
    const double rho = std::hypot(r[0], r[1]);
    const auto [d, s] = modes_for(n, kz);
    // The polar kernel takes (k_rho rho, phi, z), with the same kz for both modes.
    const auto p = quorix_core::cw::polar::tl_vcw(d.m, s.m, {kr * rho, std::atan2(r[1], r[0]), r[2]}, singular, kz, kz);
    ASSERT_TRUE(p) << error_text(p);
    // The scale is floored at 1e-3, so values near zero are compared absolutely.
    EXPECT_LT(std::abs(t.value - *p), 1e-13 * std::max(std::abs(*p), 1e-3)) << n << " " << t.value << " " << *p;
  }
}

// The five derivatives against central differences of the value, in x, y,
// z, kz and in k along the real and the imaginary axis.
TEST(CwCartesian, DerivativesMatchCentralDifferences) {
  struct Case {
    int n;
    bool singular;
    Point r;
    cplx k;
    double kz;
  };
  const std::vector<Case> cases = {
      {2, false, {0.9, -0.4, 0.5}, {1.3, 0.0}, 0.4},     // Bessel path
      {-3, true, {0.9, -0.4, 0.5}, {1.3, 0.2}, 0.4},     // Hankel
      {1, false, {0.05, 0.08, 0.3}, {1.3, 0.2}, 0.4},    // series path
      {-2, false, {0.04, -0.03, 0.3}, {2.0, 0.0}, -0.7}, // series, negative order
      {0, false, {0.0, 0.0, 0.6}, {1.5, 0.1}, 0.3},      // on the axis
      {1, false, {0.0, 0.0, -0.6}, {1.5, 0.0}, 0.3},
      {-1, false, {0.0, 0.0, 0.2}, {1.5, 0.0}, 0.3},
      {4, false, {2.0, 1.0, 0.0}, {0.8, 0.0}, 1.1},      // evanescent
  };
  // With h = 1e-6, truncation error is of order 1e-12 and rounding about 1e-10, both below the
  // 1e-7 tolerance.
  const double h = 1e-6;
  for (const Case& c : cases) {
    SCOPED_TRACE("n = " + std::to_string(c.n));
    const auto t = translate(c.n, c.singular, c.r, c.k, c.kz);
    auto value = [&](const Point& r, cplx k, double kz) { return translate(c.n, c.singular, r, k, kz).value; };
    // Floor at 1e-3 keeps near-zero cases (on the axis, for nonzero order) from demanding
    // impossible relative accuracy.
    const double scale = std::max(std::abs(t.value), 1e-3);
    for (int a = 0; a < 3; ++a) {
      Point p = c.r, m = c.r;
      p[a] += h;
      m[a] -= h;
      const cplx fd = (value(p, c.k, c.kz) - value(m, c.k, c.kz)) / (2 * h);
      EXPECT_LT(std::abs(t.gradient[a] - fd), 1e-7 * scale) << "axis " << a;
    }
    // The derivative in k along the real axis and along the imaginary axis must both equal dk, so
    // the value must be complex-differentiable in k.
    const cplx fk = (value(c.r, c.k + h, c.kz) - value(c.r, c.k - h, c.kz)) / (2 * h);
    EXPECT_LT(std::abs(t.dk - fk), 1e-7 * scale);
    const cplx ih{0.0, h};
    const cplx fki = (value(c.r, c.k + ih, c.kz) - value(c.r, c.k - ih, c.kz)) / (2.0 * ih);
    EXPECT_LT(std::abs(t.dk - fki), 1e-7 * scale);
    // The difference in kz also moves k_rho, so dkz must include that dependence.
    const cplx fkz = (value(c.r, c.k, c.kz + h) - value(c.r, c.k, c.kz - h)) / (2 * h);
    EXPECT_LT(std::abs(t.dkz - fkz), 1e-7 * scale);
  }
}

// Just below |k_rho rho| = 0.5 the series serves, just above the Bessel
// kernel; value and derivatives agree to rounding.
TEST(CwCartesian, SeriesAndBesselPathsMeet) {
  for (const int n : {0, 1, -2, 5}) {
    for (const cplx k : {cplx{1.3, 0.0}, cplx{1.1, 0.4}}) {
      const double kz = 0.4;
      const cplx kr = quorix_core::cw::transverse_wavenumber(k, kz);
      // rho puts |k_rho rho| exactly at 0.5, and the 1e-14 relative shifts below and above cross
      // the switch between series and Bessel paths.
      const double rho = 0.5 / std::abs(kr);
      // (0.6, 0.8) is a unit direction, since 0.36 + 0.64 = 1, so the in-plane distance stays rho.
      const double c = 0.6, s = 0.8;
      const auto below = translate(n, false, {c * rho * (1 - 1e-14), s * rho * (1 - 1e-14), 0.3}, k, kz);
      const auto above = translate(n, false, {c * rho * (1 + 1e-14), s * rho * (1 + 1e-14), 0.3}, k, kz);
      const double scale = std::max(std::abs(below.value), 1e-2);
      SCOPED_TRACE("n = " + std::to_string(n));
      EXPECT_LT(std::abs(below.value - above.value), 1e-13 * scale);
      for (int a = 0; a < 3; ++a) EXPECT_LT(std::abs(below.gradient[a] - above.gradient[a]), 1e-12 * scale);
      EXPECT_LT(std::abs(below.dk - above.dk), 1e-12 * scale);
      EXPECT_LT(std::abs(below.dkz - above.dkz), 1e-12 * scale);
    }
  }
}

// One series at every jet width: the plain values and the four-direction
// form are the five-direction jet less its later directions.
TEST(CwCartesian, HarmonicAtEveryWidth) {
  const Point r{0.07, -0.11, 0.4};
  const cplx k{1.2, 0.1};
  const double kz = 0.5;
  for (const int n : {-3, 0, 2}) {
    // Directions 0 to 2 are x, y, z, direction 3 is k and direction 4 is kz.
    const Jet<5> k5 = Jet<5>::variable(k, 3), kz5 = Jet<5>::variable({kz, 0.0}, 4);
    const Jet<5> five = regular_harmonic<5>(n, quorix_core::cw::transverse(k5, kz5),
                                            {Jet<5>::variable({r[0], 0}, 0), Jet<5>::variable({r[1], 0}, 1),
                                             Jet<5>::variable({r[2], 0}, 2)},
                                            kz5);
    const cplx kr = quorix_core::cw::transverse_wavenumber(k, kz);
    Jet<4> kr4 = Jet<4>::constant(kr);
    // Direction 3 of the four-wide jet gets k/kr as the k-derivative of k_rho; kz is constant
    // there, which is why only four derivatives are compared.
    kr4.derivatives[3] = k / kr;
    const Jet<4> four = regular_harmonic<4>(n, kr4,
                                            {Jet<4>::variable({r[0], 0}, 0), Jet<4>::variable({r[1], 0}, 1),
                                             Jet<4>::variable({r[2], 0}, 2)},
                                            Jet<4>::constant({kz, 0.0}));
    const Jet<0> plain = regular_harmonic<0>(n, Jet<0>::constant(kr),
                                             {Jet<0>::constant({r[0], 0}), Jet<0>::constant({r[1], 0}),
                                              Jet<0>::constant({r[2], 0})},
                                             Jet<0>::constant({kz, 0.0}));
    const double scale = std::abs(five.value);
    EXPECT_LT(std::abs(plain.value - five.value), 1e-15 * scale);
    EXPECT_LT(std::abs(four.value - five.value), 1e-15 * scale);
    for (int i = 0; i < 4; ++i) EXPECT_LT(std::abs(four.derivatives[i] - five.derivatives[i]), 1e-14 * scale);
  }
}

TEST(CwCartesian, UncoupledAndZeroDisplacement) {
  const cplx k{1.3, 0.0};
  // Every field must be exactly zero, not small.
  auto all_zero = [](const CartesianTranslation& t) {
    return t.value == cplx{} && t.gradient == std::array<cplx, 3>{} && t.dk == cplx{} && t.dkz == cplx{};
  };
  // Different kz or polarization: zero, even where k_rho would vanish.
  EXPECT_TRUE(all_zero(*cartesian_translation({1.3, 0, 0}, {0.2, 3, 0}, {1, 2, 3}, false, k)));
  // Equal kz but different polarization is also uncoupled.
  EXPECT_TRUE(all_zero(*cartesian_translation({0.2, 0, 0}, {0.2, 0, 1}, {1, 2, 3}, true, k)));
  // Outgoing at zero displacement: zero; regular: 1 for equal orders, else 0.
  EXPECT_TRUE(all_zero(*cartesian_translation({0.2, 1, 0}, {0.2, 1, 0}, {0, 0, 0}, true, k)));
  // Negative zeros must count as zero displacement too.
  EXPECT_TRUE(all_zero(*cartesian_translation({0.2, 1, 0}, {0.2, 1, 0}, {-0.0, 0, -0.0}, true, k)));
  const auto self = cartesian_translation({0.2, 1, 1}, {0.2, 1, 1}, {0, 0, 0}, false, k);
  ASSERT_TRUE(self);
  EXPECT_EQ(self->value, cplx(1.0, 0.0));
  const auto other = cartesian_translation({0.2, 1, 1}, {0.2, 3, 1}, {0, 0, 0}, false, k);
  EXPECT_EQ(other->value, cplx{});
  // Orders +-128 reach order differences of +-256.
  for (const bool singular : {false, true}) {
    // Destination order -128 and source order 128 give the extreme order difference of 256.
    const auto far = cartesian_translation({0.2, -128, 0}, {0.2, 128, 0}, {150, 200, 0}, singular, k);
    EXPECT_TRUE(far) << error_text(far);
  }
}

TEST(CwCartesian, ErrorMessages) {
  const cplx k{1.3, 0.0};
  struct Case {
    Mode d, s;
    Point r;
    bool singular;
    cplx k;
    const char* text;
  };
  const double inf = INFINITY, nan = NAN;
  // The fifth case has unequal kz yet still fails on the zero wavenumber, so input checks run
  // before the uncoupled shortcut; kz = k = 1.3 puts k_rho at zero, the cutoff case.
  const std::vector<Case> cases = {
      {{0.2, 129, 0}, {0.2, 0, 0}, {1, 0, 0}, false, k, "require finite kz, |m| <= 128 and polarization 0 or 1"},
      {{0.2, 0, 0}, {nan, 0, 0}, {1, 0, 0}, false, k, "require finite kz, |m| <= 128 and polarization 0 or 1"},
      {{0.2, 0, 2}, {0.2, 0, 0}, {1, 0, 0}, false, k, "require finite kz, |m| <= 128 and polarization 0 or 1"},
      {{0.2, 0, 0}, {0.2, 0, 0}, {1, 0, 0}, false, {0, 0}, "require a finite nonzero wavenumber and finite displacement"},
      {{0.2, 0, 0}, {0.3, 0, 0}, {1, 0, 0}, false, {0, 0}, "require a finite nonzero wavenumber and finite displacement"},
      {{0.2, 0, 0}, {0.2, 0, 0}, {1, inf, 0}, false, k, "require a finite nonzero wavenumber and finite displacement"},
      {{0.2, 0, 0}, {0.2, 0, 0}, {1, 0, 0}, false, {nan, 0}, "require a finite nonzero wavenumber and finite displacement"},
      {{1.3, 0, 0}, {1.3, 2, 0}, {1, 0, 0}, false, k, "cylindrical cutoff requires a limiting formulation"},
      {{0.2, 0, 0}, {0.2, 1, 0}, {0, 0, 0.5}, true, k, "outgoing cylindrical waves are singular at zero"},
  };
  for (const Case& c : cases) {
    const auto t = cartesian_translation(c.d, c.s, c.r, c.singular, c.k);
    // Messages are compared as exact strings, so their wording is part of what these tests pin
    // down.
    EXPECT_EQ(error_text(t), c.text);
  }
}

}  // namespace
