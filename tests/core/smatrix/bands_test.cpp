/*
 * Tests periodic::bands, which takes one period's S matrix and the period length and returns Bloch
 * wavenumbers with the periodic transfer's eigensystem, and bloch_wavenumber, which maps a single
 * multiplier. The checks cover known multipliers and phase-only periods, then a lossless two-layer
 * crystal whose wavenumbers must match the analytic cos(K Λ) for TE and TM. A quarter-wave stack's
 * gap width is found by bisection and compared with its closed form. The remaining tests cover
 * error messages, derivatives checked by differences and a dot product, and the saved state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

#include "core/smatrix/layers.hpp"
#include "core/smatrix/periodic.hpp"
#include "smatrix/smatrix_support.hpp"
#include "test_support.hpp"

namespace {

using namespace quorix_core::smatrix;
using periodic::bands;
using periodic::BandsResidual;
using periodic::bloch_wavenumber;
using quorix_test::error_text;
using quorix_test::smatrix::axial;
using quorix_test::smatrix::combine;
using quorix_test::smatrix::invertible_smatrix;
using quorix_test::smatrix::pairing;
using quorix_test::smatrix::random_block;
using quorix_test::smatrix::random_smatrix;

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kPi = std::numbers::pi;


TEST(Bands, WavenumbersOfSimpleMultipliers) {
  struct Case {
    cplx lambda;
    double period;
    cplx k;
  };
  // Each expected k equals -i log(λ) / p on the principal branch: λ = 0.5, p = 2 gives i ln 2 / 2,
  // and λ = 2i gives (π/2, -ln 2). For λ = -1, the sign of the zero imaginary part picks the side
  // of the cut, +π/3 or -π/3.
  const Case cases[] = {
      {{0.5, 0.0}, 2.0, {0.0, std::log(2.0) / 2.0}},
      {{-1.0, 0.0}, 3.0, {kPi / 3.0, -0.0}},
      {{-1.0, -0.0}, 3.0, {-kPi / 3.0, 0.0}},
      {{0.0, 2.0}, 1.0, {kPi / 2.0, -std::log(2.0)}},
  };
  for (const Case& c : cases) {
    const cplx k = bloch_wavenumber(c.lambda, c.period);
    EXPECT_NEAR(k.real(), c.k.real(), 1e-15) << c.lambda;
    EXPECT_NEAR(k.imag(), c.k.imag(), 1e-15) << c.lambda;
  }
  // λ = 1 must give an imaginary part that is a negative zero, and λ = 0 must give a NaN real part
  // rather than an error.
  const cplx one = bloch_wavenumber({1.0, 0.0}, 1.0);
  EXPECT_EQ(one.real(), 0.0);
  EXPECT_TRUE(one.imag() == 0.0 && std::signbit(one.imag()));
  EXPECT_TRUE(std::isnan(bloch_wavenumber({0.0, 0.0}, 1.0).real()));
}

TEST(Bands, TransparentAndPropagationPeriods) {
  auto clear = bands(identity(2), 1.5);
  ASSERT_TRUE(clear) << error_text(clear);
  for (const cplx& k : clear->wavenumbers) EXPECT_EQ(k, cplx(0.0));
  // Propagation over p with |q p| < pi: q twice and -q twice. Beyond pi the
  // real part folds back into [-pi, pi] / p.
  for (double q : {0.7, 2.5}) {
    // With p = 2, q = 0.7 stays below π / p, but q = 2.5 gives q p = 5 > π and folds to 2.5 - π ≈
    // -0.64. Both blocks are scaled by exp(i q p), so two wavenumbers equal +folded and two equal
    // -folded.
    const double p = 2.0, folded = q * p < kPi ? q : q - 2 * kPi / p;
    SMatrix s = identity(2);
    s[0] *= std::exp(cplx(0.0, q * p));
    s[3] *= std::exp(cplx(0.0, q * p));
    auto b = bands(s, p);
    ASSERT_TRUE(b);
    int up = 0, down = 0;
    for (const cplx& k : b->wavenumbers) {
      EXPECT_NEAR(k.imag(), 0.0, 1e-14);
      up += std::abs(k.real() - folded) < 1e-13;
      down += std::abs(k.real() + folded) < 1e-13;
    }
    EXPECT_EQ(up, 2) << q;
    EXPECT_EQ(down, 2) << q;
  }
}

// One period of a lossless two-layer crystal in medium A: [A | B (dB) | A (dA) | A].
struct Crystal {
  // Refractive indices and thicknesses of layers A and B, and the transverse wavenumber q shared
  // by all layers.
  double na, nb, da, db;
  double q;
  // Builds the stack A | B | A | A with k = n k0 for both entries of every KPair and impedance 1 /
  // n. It passes thicknesses db and da for the two inner layers, then runs bands on the first S
  // matrix with period da + db.
  quorix_core::Result<BandsResidual> at(double k0) const {
    std::vector<layers::KPair> ks{{na * k0, na * k0}, {nb * k0, nb * k0}, {na * k0, na * k0}, {na * k0, na * k0}};
    std::vector<cplx> zs{1.0 / na, 1.0 / nb, 1.0 / na, 1.0 / na};
    auto s = layers::layer_stack(std::move(ks), zs, {{q, 0.0}}, {db, da}, 2, false);
    if (!s) return s.error().clone();
    return bands(std::move(s->first[0]), da + db);
  }
  // cos(K Λ) of the TE (tm = false) or TM modes.
  cplx cosine(double k0, bool tm) const {
    const cplx ka = na * k0, kb = nb * k0, kza = axial(ka, q), kzb = axial(kb, q);
    // Admittance of each layer, formed differently for TM and TE. Only the ratios ya / yb and yb /
    // ya enter the dispersion relation below.
    const cplx ya = tm ? ka / (kza / na) : kza / (ka / na), yb = tm ? kb / (kzb / nb) : kzb / (kb / nb);
    return std::cos(kza * da) * std::cos(kzb * db) - 0.5 * (ya / yb + yb / ya) * std::sin(kza * da) * std::sin(kzb * db);
  }
};

TEST(Bands, PhotonicCrystalDispersion) {
  const Crystal crystal{1.5, 2.5, 0.35, 0.2, 0.4};
  bool gap_seen = false;
  // Matching on cos(K Λ) rather than on K makes folding and the sign of K irrelevant, so each k0
  // must give exactly two TE and two TM matches. gap_seen requires at least one sample with |cos|
  // > 1, where K is complex.
  for (double k0 = 0.5; k0 < 12.0; k0 += 0.37) {
    auto b = crystal.at(k0);
    ASSERT_TRUE(b) << error_text(b);
    const cplx te = crystal.cosine(k0, false), tm = crystal.cosine(k0, true);
    gap_seen = gap_seen || std::abs(te.real()) > 1.0 || std::abs(tm.real()) > 1.0;
    int te_count = 0, tm_count = 0;
    for (const cplx& k : b->wavenumbers) {
      const cplx c = std::cos(k * (crystal.da + crystal.db));
      te_count += std::abs(c - te) < 1e-10;
      tm_count += std::abs(c - tm) < 1e-10;
    }
    EXPECT_EQ(te_count, 2) << k0;
    EXPECT_EQ(tm_count, 2) << k0;
  }
  EXPECT_TRUE(gap_seen);
  // Eigenvectors: T v = λ v with unit norm.
  const SMatrix s = invertible_smatrix(2, 3);
  auto b = bands(s, 1.0);
  auto t = periodic::periodic(s);
  const auto& e = b->eigensystem;
  for (Eigen::Index j = 0; j < 4; ++j) {
    EXPECT_NEAR(e.vectors.col(j).norm(), 1.0, 1e-14);
    EXPECT_LT((t->first * e.vectors.col(j) - e.values[j] * e.vectors.col(j)).norm(), 1e-13);
  }
}

TEST(Bands, QuarterWaveGapWidth) {
  // n_A d_A = n_B d_B = 1/4 at k0 = 2 pi: the gap around it has relative width
  // (4 / pi) asin(|n_B - n_A| / (n_A + n_B)).
  const double na = 1.4, nb = 2.3;
  // With d = 0.25 / n, each layer has n d = 1/4, so at k0 = 2π each layer has phase π/2 and the
  // centre lies in a gap.
  const Crystal crystal{na, nb, 0.25 / na, 0.25 / nb, 0.0};
  auto in_gap = [&](double k0) {
    auto b = crystal.at(k0);
    double im = 0.0;
    // The frequency counts as in the gap when any wavenumber has |Im k| > 1e-6.
    for (const cplx& k : b->wavenumbers) im = std::max(im, std::abs(k.imag()));
    return im > 1e-6;
  };
  const double centre = 2 * kPi;
  ASSERT_TRUE(in_gap(centre));
  // Bisection keeps lo outside and hi inside the gap. After 60 halvings hi is within (centre / 2)
  // 2^-60 of the edge.
  auto edge = [&](double outside) {
    double lo = outside, hi = centre;
    for (int i = 0; i < 60; ++i) {
      const double mid = 0.5 * (lo + hi);
      (in_gap(mid) ? hi : lo) = mid;
    }
    return hi;
  };
  // The upper edge is searched from 1.5 centre and the lower from 0.5 centre. With n = 1.4 and 2.3
  // the formula gives 4/π asin(0.9 / 3.7) ≈ 0.313.
  const double width = (edge(1.5 * centre) - edge(0.5 * centre)) / centre;
  EXPECT_NEAR(width, 4 / kPi * std::asin((nb - na) / (na + nb)), 1e-6);
}

TEST(Bands, FailuresCarryTheirMessages) {
  // The S matrix here is invalid too, yet the period message is returned, so the period is
  // validated first.
  for (double p : {0.0, -0.0, -1.0, kNan, kInf}) {
    EXPECT_EQ(error_text(bands(random_smatrix(1, 1, kNan), p)), "band period must be finite and positive") << p;
  }
  // A subnormal period passes the check; its wavenumbers overflow.
  EXPECT_TRUE(bands(invertible_smatrix(1, 1), 1e-300));
  EXPECT_EQ(error_text(bands(invertible_smatrix(1, 1), std::numeric_limits<double>::denorm_min())),
            "zero or non-finite Bloch multiplier");
  // Zeroing block 3 makes the linear system behind the transfer singular.
  SMatrix singular = invertible_smatrix(2, 2);
  singular[3].setZero();
  EXPECT_EQ(error_text(bands(singular, 1.0)), "singular linear system");
  // With blocks 0 and 1 zero, a multiplier comes out zero or non-finite, which has no logarithm.
  SMatrix dead = invertible_smatrix(1, 2);
  dead[0].setZero();
  dead[1].setZero();
  EXPECT_EQ(error_text(bands(dead, 1.0)), "zero or non-finite Bloch multiplier");

  auto b = bands(invertible_smatrix(2, 5), 1.0);
  ASSERT_TRUE(b);
  // pushforward needs a finite period tangent and an S tangent of the stored size. pullback needs
  // 2n = 4 finite wavenumber cotangents.
  EXPECT_EQ(error_text(b->pushforward(random_smatrix(2, 1), kNan)), "invalid band period tangent");
  EXPECT_EQ(error_text(b->pushforward(random_smatrix(3, 1), 0.0)), "invalid periodic transfer tangent");
  EXPECT_EQ(error_text(b->pullback(std::vector<cplx>(3), Matrix::Zero(4, 4))), "invalid Bloch wavenumber cotangent");
  EXPECT_EQ(error_text(b->pullback({0.0, 0.0, cplx(0.0, kNan), 0.0}, Matrix::Zero(4, 4))),
            "invalid Bloch wavenumber cotangent");
  // Normal incidence on an achiral stack: degenerate TE and TM modes.
  const Crystal crystal{1.5, 2.5, 0.35, 0.2, 0.0};
  auto degenerate = crystal.at(2.0);
  ASSERT_TRUE(degenerate);
  EXPECT_EQ(error_text(degenerate->pushforward(random_smatrix(2, 1), 0.0)),
            "individual eigenmodes have no pushforward at repeated eigenvalues");
}

// The index in b of the wavenumber nearest to k.
Eigen::Index nearest(const BandsResidual& b, cplx k) {
  Eigen::Index best = 0;
  for (Eigen::Index j = 1; j < static_cast<Eigen::Index>(b.wavenumbers.size()); ++j)
    if (std::abs(b.wavenumbers[j] - k) < std::abs(b.wavenumbers[best] - k)) best = j;
  return best;
}

TEST(Bands, DerivativesMatchDifferencesAndEachOther) {
  const SMatrix s = invertible_smatrix(2, 21);
  const double p = 1.3, dp = 0.4, h = 1e-6;
  const SMatrix ds = random_smatrix(2, 22, 1.0);
  auto b = bands(s, p);
  ASSERT_TRUE(b);
  // Away from the logarithm's cut on the negative real axis.
  for (const cplx& lambda : b->eigensystem.values) ASSERT_LT(std::abs(std::arg(lambda)), 3.0);
  auto d = b->pushforward(ds, dp);
  ASSERT_TRUE(d) << error_text(d);
  auto plus = bands(combine(s, 1.0, ds, h), p + h * dp), minus = bands(combine(s, 1.0, ds, -h), p - h * dp);
  ASSERT_TRUE(plus && minus);
  for (Eigen::Index j = 0; j < 4; ++j) {
    const Eigen::Index jp = nearest(*plus, b->wavenumbers[j]), jm = nearest(*minus, b->wavenumbers[j]);
    EXPECT_LT(std::abs((plus->wavenumbers[jp] - minus->wavenumbers[jm]) / (2 * h) - d->first[j]), 1e-7) << j;
    // The eigenvectors are differenced directly, so this relies on bands fixing the same
    // normalization and phase in the perturbed runs.
    const Matrix dv = (plus->eigensystem.vectors.col(jp) - minus->eigensystem.vectors.col(jm)) / (2 * h);
    EXPECT_LT((dv - d->second.col(j)).cwiseAbs().maxCoeff(), 1e-7) << j;
  }

  // Dot-product test: <gk, dk> + <gV, dV> = <gS, dS> + gp dp.
  const std::vector<cplx> gk{{0.3, -1.0}, {0.2, 0.5}, {-0.7, 0.1}, {1.1, 0.4}};
  const Matrix gv = random_block(4, 23);
  auto g = b->pullback(gk, gv);
  ASSERT_TRUE(g) << error_text(g);
  // The pairing is the real part of the conjugate product, summed over eigenvectors and
  // wavenumbers. It is compared with the S cotangent paired with ds plus the period cotangent
  // times dp.
  double lhs = (gv.conjugate().cwiseProduct(d->second)).sum().real();
  for (std::size_t j = 0; j < 4; ++j) lhs += std::real(std::conj(gk[j]) * d->first[j]);
  EXPECT_NEAR(lhs, pairing(g->first, ds) + g->second * dp, 1e-12 * std::abs(lhs));

  // A period tangent alone scales the wavenumbers: dk = -k dp / p, dV = 0.
  SMatrix zero = random_smatrix(2, 1, 0.0);
  auto stretch = b->pushforward(zero, dp);
  ASSERT_TRUE(stretch);
  for (std::size_t j = 0; j < 4; ++j) {
    EXPECT_LT(std::abs(stretch->first[j] + b->wavenumbers[j] * dp / p), 1e-15);
  }
  EXPECT_EQ(stretch->second.cwiseAbs().maxCoeff(), 0.0);
}

TEST(Bands, StateRoundTripAndCorruptions) {
  // Sizes for n = 1 and 2; n = 0, and n = 2^59 whose byte count would be enormous, are refused.
  EXPECT_EQ(*BandsResidual::state_size(1), 433u);
  EXPECT_EQ(*BandsResidual::state_size(2), 1257u);
  for (std::uint64_t n : {std::uint64_t{0}, std::uint64_t{1} << 59}) {
    EXPECT_EQ(error_text(BandsResidual::state_size(n)), "invalid native derivative state");
  }
  auto b = bands(invertible_smatrix(2, 31), 0.8);
  ASSERT_TRUE(b);
  auto bytes = b->save_state();
  ASSERT_TRUE(bytes);
  ASSERT_EQ(bytes->size(), 1257u);
  auto back = BandsResidual::from_state(*bytes);
  ASSERT_TRUE(back) << error_text(back);
  EXPECT_EQ(*back->save_state(), *bytes);
  const SMatrix ds = random_smatrix(2, 32);
  // A restored residual must give exactly the same pushforward, compared with zero tolerance.
  auto d0 = b->pushforward(ds, 0.2), d1 = back->pushforward(ds, 0.2);
  ASSERT_TRUE(d0 && d1);
  EXPECT_EQ(d0->first, d1->first);
  EXPECT_EQ((d0->second - d1->second).cwiseAbs().maxCoeff(), 0.0);

  auto longer = *bytes;
  longer.push_back(0);
  auto shorter = *bytes;
  shorter.pop_back();
  auto zero_period = *bytes;
  // Zeroes the 8 bytes at offset 8, which the test treats as the period. The NaN goes at offset
  // 16, where the test places the first wavenumber.
  std::memset(zero_period.data() + 8, 0, 8);
  auto nan_wavenumber = *bytes;
  std::memcpy(nan_wavenumber.data() + 16, &kNan, 8);
  for (const auto& s : {longer, shorter, zero_period, nan_wavenumber}) {
    EXPECT_EQ(error_text(BandsResidual::from_state(s)), "invalid native derivative state");
  }
}

}  // namespace
