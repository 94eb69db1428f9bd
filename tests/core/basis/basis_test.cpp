/*
 * Unit tests for the basis layer: the ordered spherical mode list, validation of spherical and
 * cylindrical bases and of medium wavenumbers, deep cloning, and the transverse wavenumber with
 * its jet derivatives. The validation cases are table-driven and compare error_text of each result
 * with an expected message or "<ok>", so each row also pins which check fires first when several
 * could.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>

#include "core/basis/basis.hpp"
#include "core/basis/cylindrical.hpp"
#include "core/basis/spherical.hpp"
#include "test_support.hpp"

namespace {

namespace qb = quorix_core::basis;
namespace sw = quorix_core::sw;
namespace cw = quorix_core::cw;
using cplx = std::complex<double>;
using quorix_core::numerics::jet::Jet;
using quorix_test::error_text;
using quorix_test::same_bits;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::int32_t kMinInt = std::numeric_limits<std::int32_t>::min();

constexpr const char* kNonempty = "basis must be nonempty with finite positions";
constexpr const char* kSwMode = "invalid spherical mode";
constexpr const char* kCwMode = "require finite kz, |m| <= 128 and polarization 0 or 1";
constexpr const char* kIndex = "basis position index outside positions";

TEST(SphericalModes, StandardListOrderAndLimits) {
  const auto one = sw::modes(1);
  ASSERT_TRUE(one.ok());
  const std::vector<sw::Mode> expected{{1, -1, 1}, {1, -1, 0}, {1, 0, 1}, {1, 0, 0}, {1, 1, 1}, {1, 1, 0}};
  EXPECT_EQ(*one, expected);
  for (std::uint32_t lmax : {2u, 7u, 128u}) {
    const auto list = sw::modes(lmax);
    ASSERT_TRUE(list.ok());
    // There are 2 lmax (lmax + 2) modes: lmax = 1 gives the six listed above, and lmax = 128 gives
    // 2·128·130 = 33280, which is checked again below.
    ASSERT_EQ(list->size(), 2u * lmax * (lmax + 2));
    // Strictly increasing in (l, m, 1 - pol).
    for (std::size_t i = 1; i < list->size(); ++i) {
      const auto& a = (*list)[i - 1];
      const auto& b = (*list)[i];
      EXPECT_LT(std::make_tuple(a.l, a.m, 1 - a.pol), std::make_tuple(b.l, b.m, 1 - b.pol));
    }
    // Because pol is ordered through 1 - pol, pol 1 comes before pol 0, so the last mode is (lmax,
    // lmax, 0).
    EXPECT_EQ(list->back(), (sw::Mode{lmax, std::int32_t(lmax), 0}));
  }
  EXPECT_EQ(sw::modes(128)->size(), 33280u);
  // Zero, one past 128 and the largest uint32 are all rejected with the same message.
  for (std::uint32_t bad : {0u, 129u, 0xFFFFFFFFu}) {
    EXPECT_EQ(error_text(sw::modes(bad)), "require 1 <= lmax <= 128") << bad;
  }
}

TEST(Basis, SphericalValidation) {
  using B = qb::Basis<sw::Mode>;
  const std::vector<qb::Position> one{{0.0, 1.0, -2.0}};
  struct Case {
    const char* name;
    B basis;
    const char* message;  // nullptr: valid
  };
  // The rows pin the order of the checks: non-finite positions are reported before an invalid
  // mode, a mode's validity before its position index, and an earlier failing entry before a later
  // one. Unused or shared positions are accepted.
  const Case cases[] = {
      {"valid", {{{0, {1, -1, 0}}, {0, {128, 128, 1}}}, one}, nullptr},
      {"unused and shared positions", {{{1, {2, 0, 1}}, {1, {2, 0, 1}}}, {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}}}, nullptr},
      {"no modes", {{}, one}, kNonempty},
      {"no modes, no positions", {{}, {}}, kNonempty},
      {"NaN coordinate beats an invalid mode", {{{0, {0, 5, 9}}}, {{0.0, kNaN, 0.0}}}, kNonempty},
      {"infinite coordinate", {{{0, {1, 0, 0}}}, {{0.0, 0.0, 0.0}, {-kInf, 0.0, 0.0}}}, kNonempty},
      {"l = 0", {{{0, {0, 0, 0}}}, one}, kSwMode},
      {"|m| > l", {{{0, {2, -3, 0}}}, one}, kSwMode},
      {"pol = 2", {{{0, {1, 0, 2}}}, one}, kSwMode},
      {"l = 129", {{{0, {129, 0, 0}}}, one}, kSwMode},
      {"m = -2^31", {{{0, {128, kMinInt, 0}}}, one}, kSwMode},
      {"index = positions", {{{0, {1, 0, 0}}, {1, {1, 0, 0}}}, one}, kIndex},
      {"invalid mode checked before its index", {{{5, {1, 2, 0}}}, one}, kSwMode},
      {"first failure wins", {{{5, {1, 0, 0}}, {0, {0, 0, 0}}}, one}, kIndex},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_text(c.basis.validate()), c.message ? c.message : "<ok>") << c.name;
  }
}

TEST(Basis, CylindricalValidation) {
  using B = qb::Basis<cw::Mode>;
  const std::vector<qb::Position> one{{0.0, 0.0, 0.0}};
  struct Case {
    cw::Mode mode;
    bool valid;
  };
  // kz may be any finite value, even -1e300. |m| up to 128 with pol 0 or 1 passes, and anything
  // else, including m = -2^31, fails with the single cylindrical message.
  const Case cases[] = {
      {{0.5, 128, 1}, true},     {{-1e300, -128, 0}, true}, {{0.0, -129, 0}, false}, {{0.0, 129, 0}, false},
      {{kInf, 0, 0}, false},     {{kNaN, 0, 0}, false},     {{0.0, 0, 2}, false},    {{0.0, kMinInt, 0}, false},
  };
  for (const Case& c : cases) {
    const B b{{{0, c.mode}}, one};
    EXPECT_EQ(error_text(b.validate()), c.valid ? "<ok>" : kCwMode) << c.mode.kz << " " << c.mode.m;
  }
  // A position index equal to the position count and an empty mode list each get their own
  // message.
  EXPECT_EQ(error_text(B{{{1, {0.0, 0, 0}}}, one}.validate()), kIndex);
  EXPECT_EQ(error_text(B{{}, one}.validate()), kNonempty);
}

TEST(Basis, CloneIsDeep) {
  qb::Basis<cw::Mode> b{{{0, {0.25, -3, 1}}, {1, {-0.5, 2, 0}}}, {{1, 2, 3}, {4, 5, 6}}};
  auto copy = b.clone();
  ASSERT_TRUE(copy.ok());
  EXPECT_EQ(*copy, b);
  // Changing the copy's positions and modes must leave the original untouched.
  copy->positions[0][0] = 9.0;
  copy->modes.pop_back();
  EXPECT_EQ(b.positions[0][0], 1.0);
  EXPECT_EQ(b.modes.size(), 2u);
}

TEST(Basis, MediumWavenumbers) {
  const char* nonzero = "medium wavenumbers must be finite and nonzero";
  const char* finite = "medium wavenumbers must be finite";
  const char* parity = "parity polarization requires equal wavenumbers (an achiral medium)";
  struct Case {
    cplx k0, k1;
    bool helicity, allow_zero;
    const char* message;
  };
  // Parity polarization (helicity false) needs exactly equal wavenumbers, so a 1e-16 imaginary
  // difference fails it while helicity accepts it; +0 and -0 count as equal. Zeros pass only with
  // allow_zero. Without allow_zero, a non-finite part gets the finite-and-nonzero message; with
  // it, the finite message. Finiteness is reported before parity, even for two NaNs.
  const Case cases[] = {
      {{1, 0}, {1, 1e-16}, false, false, parity},
      {{1, 0}, {1, 1e-16}, true, false, nullptr},
      {{2, 0.1}, {2, 0.1}, false, false, nullptr},
      {{0.0, 0.0}, {0.0, -0.0}, false, true, nullptr},  // -0 equals +0
      {{-0.0, 0.0}, {1, 0}, true, false, nonzero},
      {{-0.0, 0.0}, {1, 0}, true, true, nullptr},
      {{1, 0}, {0.0, -0.0}, true, false, nonzero},
      {{1, kNaN}, {1, 0}, true, false, nonzero},
      {{1, 0}, {kInf, 0}, true, true, finite},
      {{kNaN, 0}, {kNaN, 0}, false, true, finite},  // finiteness first
      {{1, 0}, {2, 0}, false, true, parity},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_text(qb::validate_wavenumbers({c.k0, c.k1}, c.helicity, c.allow_zero)),
              c.message ? c.message : "<ok>")
        << c.k0 << " " << c.k1 << " helicity " << c.helicity << " allow_zero " << c.allow_zero;
  }
}

TEST(Cylindrical, TransverseWavenumberHasNonNegativeImaginaryPart) {
  // k = 1 with kz = 2 gives 1 - 4 = -3, whose root is taken as i·sqrt(3). With kz = 0 the result
  // is ±k, negated when the imaginary part of k is negative.
  EXPECT_TRUE(same_bits(cw::transverse_wavenumber({1.0, 0.0}, 2.0), {0.0, std::sqrt(3.0)}));
  const cplx up{1.5, 0.25}, down{1.5, -0.25};
  EXPECT_EQ(cw::transverse_wavenumber(up, 0.0), up);
  EXPECT_EQ(cw::transverse_wavenumber(down, 0.0), -down);
  // Against the principal root of k^2 - kz^2 with the sign chosen by hand.
  for (cplx k : {cplx{1.0, 0.3}, cplx{2.0, -0.7}, cplx{-1.2, 0.4}, cplx{0.3, 1e-3}}) {
    for (double kz : {-3.0, -0.4, 0.0, 0.9, 5.0}) {
      cplx expected = std::sqrt(k * k - kz * kz);
      if (expected.imag() < 0) expected = -expected;
      const cplx got = cw::transverse_wavenumber(k, kz);
      EXPECT_LT(std::abs(got - expected), 1e-15 * std::abs(expected)) << k << " " << kz;
      EXPECT_GE(got.imag(), 0.0);
    }
  }
  // A NaN input carries through to the imaginary part of the result.
  const cplx nan = cw::transverse_wavenumber({kNaN, 0.0}, 1.0);
  EXPECT_TRUE(std::isnan(nan.imag()));
}

TEST(Cylindrical, TransverseJetMatchesCentralDifferences) {
  // k along direction 0, kz along direction 1; the other three stay zero.
  for (cplx k : {cplx{1.0, 0.3}, cplx{1.0, -0.5}, cplx{-2.0, 0.1}, cplx{0.4, 0.0}}) {
    for (double kz : {-0.3, 0.2, 1.7}) {
      using J = Jet<5>;
      // The jet's value must match the scalar function bit for bit. Its two seeded derivatives are
      // checked against central differences with h = 1e-6 at a relative tolerance of 1e-8.
      const J t = cw::transverse(J::variable(k, 0), J::variable({kz, 0.0}, 1));
      EXPECT_TRUE(same_bits(t.value, cw::transverse_wavenumber(k, kz))) << k << " " << kz;
      const double h = 1e-6;
      const cplx dk = (cw::transverse_wavenumber(k + h, kz) - cw::transverse_wavenumber(k - h, kz)) / (2 * h);
      const cplx dz = (cw::transverse_wavenumber(k, kz + h) - cw::transverse_wavenumber(k, kz - h)) / (2 * h);
      EXPECT_LT(std::abs(t.derivatives[0] - dk), 1e-8 * std::abs(dk)) << k << " " << kz;
      EXPECT_LT(std::abs(t.derivatives[1] - dz), 1e-8 * std::abs(dz)) << k << " " << kz;
      // Directions 2 to 4 are never seeded, so their derivatives must be exactly zero.
      for (int i = 2; i < 5; ++i) EXPECT_EQ(std::abs(t.derivatives[i]), 0.0);
    }
  }
}

}  // namespace
