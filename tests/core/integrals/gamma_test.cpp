#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <vector>

#include "core/special/integrals/complex_ops.hpp"
#include "core/special/integrals/gamma.hpp"
#include "integrals/reference_data.hpp"

namespace gm = quorix_core::special::integrals::gamma;
using cplx = std::complex<double>;
using quorix_test::relative_error;

namespace {

constexpr double kEps = std::numeric_limits<double>::epsilon();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Relative condition number of Gamma(s, .) at z: |z d/dz Gamma| / |Gamma| =
// |z^s e^(-z)| / |Gamma(s, z)|, formed in logarithms.
double condition(double s, cplx z, cplx value) {
  return std::exp(s * std::log(std::abs(z)) - z.real() - std::log(std::abs(value)));
}

// Rounding of the argument alone moves the value by about condition * eps.
double allowed_error(double kappa) { return std::fmax(1e-13, 16.0 * kEps * kappa); }

}  // namespace

TEST(UpperGamma, AgreesWithMpmathOverTheWholeGridAndAtEverySeam) {
  const auto grid = quorix_test::read_table("gamma_reference.txt");
  const auto seams = quorix_test::read_table("gamma_seams_reference.txt");
  ASSERT_GT(grid.size(), 40000u);
  ASSERT_GT(seams.size(), 80u);
  quorix_test::ErrorStats well, moderate, ill, cut, at_seams, scaled;
  int failures = 0;
  auto check = [&](double s, cplx z, cplx want, quorix_test::ErrorStats* stats) {
    const cplx got = gm::upper_gamma(s, z);
    const double err = relative_error(got, want);
    const double kappa = condition(s, z, want);
    if (stats) stats->add(err);
    scaled.add(err / (kEps * std::fmax(1.0, kappa)));
    if (err > allowed_error(kappa) && ++failures <= 20) {
      ADD_FAILURE() << "s=" << s << " z=" << z << " got " << got << " want " << want << " rel " << err << " cond "
                    << kappa;
    }
    return kappa;
  };
  for (const auto& r : grid) {
    const double s = r[0];
    const cplx z{r[1], r[2]}, ref{r[3], r[4]};
    const double kappa = condition(s, z, ref);
    check(s, z, ref, kappa <= 10.0 ? &well : kappa <= 1e3 ? &moderate : &ill);
    // Lower side of the cut: Gamma(s, conj z) = conj Gamma(s, z).
    if (z.imag() == 0.0 && z.real() < 0.0) check(s, {z.real(), -0.0}, std::conj(ref), &cut);
  }
  for (const auto& r : seams) check(r[0], {r[1], r[2]}, {r[3], r[4]}, &at_seams);
  EXPECT_EQ(failures, 0);
  std::printf("upper_gamma vs mpmath.gammainc, relative error:\n");
  well.print("condition <= 10");
  moderate.print("10 < condition <= 1e3");
  ill.print("condition > 1e3");
  cut.print("lower side of the cut (conj symmetry)");
  at_seams.print("method switches, +-1e-11");
  scaled.print("error / (eps * max(1, condition))");
}

TEST(UpperGamma, RecurrenceAndErfcIdentities) {
  // Gamma(s+1, z) = s Gamma(s, z) + z^s e^(-z) (DLMF 8.8.2), relative to the
  // largest term.
  double worst = 0.0;
  for (int twice = -60; twice <= 60; ++twice) {
    const double s = twice / 2.0;
    for (cplx z : {cplx{0.3, 0.2}, cplx{2.5, -1.0}, cplx{-3.0, 0.5}, cplx{7.0, 7.0}, cplx{0.01, -0.02}, cplx{-20.0, -4.0},
                   cplx{15.0, 0.0}, cplx{-0.5, 0.0}}) {
      const cplx lhs = gm::upper_gamma(s + 1.0, z);
      const cplx a = s * gm::upper_gamma(s, z);
      const cplx b = gm::half_power(z, s) * std::exp(-z);
      const double scale = std::max({std::abs(lhs), std::abs(a), std::abs(b)});
      if (!std::isfinite(scale) || scale > 1e290) continue;
      const double e = std::abs(lhs - a - b) / scale;
      worst = std::max(worst, e);
      EXPECT_LE(e, 1e-13) << "s=" << s << " z=" << z;
    }
  }
  std::printf("recurrence identity, worst residual / largest term: %.2e\n", worst);

  // Gamma(1/2, x) = sqrt(pi) erfc(sqrt x) (DLMF 8.4.6); the condition
  // number in x is about 1 + x.
  for (double x : {1e-8, 1e-3, 0.1, 0.5, 1.0, 2.0, 4.5, 10.0, 50.0, 300.0}) {
    const cplx g = gm::upper_gamma(0.5, {x, 0.0});
    const double want = std::sqrt(M_PI) * std::erfc(std::sqrt(x));
    EXPECT_LE(std::abs(g.real() - want), 8 * kEps * (1.0 + x) * want) << x;
    EXPECT_EQ(g.imag(), 0.0) << x;
  }
}

TEST(UpperGamma, ClosedFormsAndSpecialArguments) {
  for (cplx z : {cplx{0.5, 0.1}, cplx{-2.0, 3.0}, cplx{3.0, -1.0}, cplx{10.0, 2.0}}) {
    const cplx e = std::exp(-z);
    EXPECT_LE(std::abs(gm::upper_gamma(1.0, z) - e), 4 * kEps * std::abs(e)) << z;
    EXPECT_LE(std::abs(gm::upper_gamma(2.0, z) - (1.0 + z) * e), 8 * kEps * std::abs((1.0 + z) * e)) << z;
  }
  // z = 0.
  EXPECT_EQ(gm::upper_gamma(3.0, {0.0, 0.0}), cplx(2.0, 0.0));
  EXPECT_EQ(gm::upper_gamma(0.5, {0.0, 0.0}), cplx(std::tgamma(0.5), 0.0));
  for (double s : {0.0, -0.5, -3.0}) EXPECT_EQ(gm::upper_gamma(s, {0.0, 0.0}), cplx(kInf, 0.0)) << s;
  // E1 on the two sides of the cut; far out the continued fraction gives -pi exactly.
  EXPECT_EQ(gm::upper_gamma(0.0, {-5.0, 0.0}).imag(), -M_PI);
  EXPECT_EQ(gm::upper_gamma(0.0, {-5.0, -0.0}).imag(), M_PI);
  EXPECT_EQ(gm::upper_gamma(0.0, {-50.0, 0.0}).imag(), -M_PI);
  // Gamma(10, -8) = 9! e^8 sum_{k<10} (-8)^k / k!: the recurrence cancels,
  // the power series is taken.
  long double sum = 0.0L, term = 1.0L;
  for (int k = 0; k < 10; ++k) {
    sum += term;
    term *= -8.0L / (k + 1);
  }
  const double want = static_cast<double>(362880.0L * std::exp(8.0L) * sum);
  EXPECT_NEAR(gm::upper_gamma(10.0, {-8.0, 0.0}).real(), want, 4e-15 * std::fabs(want));
  // The three routes of a large negative degree: power series, continued
  // fraction, downward recurrence from E1 (mpmath values).
  struct Case {
    cplx z, want;
  };
  for (const Case& c : {Case{{-5.0, 0.0}, {1.0645199659210299e-13, -1.2912943649318157e-18}},
                        Case{{5.0, 0.0}, {2.803144607482151e-18, 0.0}}, Case{{3.0, 0.0}, {6.172036929369628e-13, 0.0}}}) {
    EXPECT_LE(relative_error(gm::upper_gamma(-20.0, c.z), c.want), 1e-14) << c.z;
  }
  EXPECT_LE(relative_error(gm::upper_gamma(10.0, {0.5, 0.0}), {362879.9999379595, 0.0}), 1e-15);
}

TEST(UpperGamma, HalfPowerIsThePrincipalPower) {
  for (cplx z : {cplx{2.0, 1.0}, cplx{-3.0, 0.5}, cplx{-3.0, -0.5}, cplx{1e-3, -2e-3}, cplx{-4.0, 0.0}}) {
    for (double s : {-7.5, -2.0, -0.5, 0.0, 0.5, 3.0, 6.5}) {
      const cplx want = std::exp(s * std::log(z));
      EXPECT_LE(std::abs(gm::half_power(z, s) - want), 64 * kEps * std::abs(want)) << z << " " << s;
    }
  }
  EXPECT_EQ(gm::half_power({-4.0, -0.0}, 0.5), cplx(0.0, -2.0));
}

namespace {

// The scaled value computed directly: (Gamma(l, z) [- 2 Gamma(l)]) / z^l.
cplx scaled(double l, cplx z, bool flip) {
  cplx g = gm::upper_gamma(l, z);
  if (flip) g -= 2.0 * std::tgamma(l);
  return g / gm::half_power(z, l);
}

gm::ScaledGammaLadder ladder(double degree, cplx z, double threshold, bool flip = false) {
  gm::ScaledGammaLadder l;
  l.degree = degree;
  l.z = z;
  l.threshold = threshold;
  l.exp_minus_z = std::exp(-z);
  l.flip = flip;
  return l;
}

}  // namespace

TEST(ScaledGammaLadder, FollowsTheDirectValues) {
  struct Case {
    double degree;
    cplx z;
    bool flip;
  };
  for (const Case& c : {Case{3.0, {5.0, 0.0}, false}, Case{20.0, {5.0, 1.0}, false}, Case{2.5, {0.7, -0.3}, true},
                        Case{-0.5, {12.0, 4.0}, false}, Case{10.5, {-6.0, 2.0}, true}, Case{0.0, {30.0, -10.0}, false},
                        Case{7.5, {2.0, 2.0}, false}}) {
    auto l = ladder(c.degree, c.z, std::abs(c.z), c.flip);
    for (int k = 0; k < 40; ++k) {
      const double deg = c.degree - k;
      const cplx got = l.next_lower();
      const cplx want = scaled(deg, c.z, c.flip);
      if (!std::isfinite(std::abs(want))) continue;
      EXPECT_LE(std::abs(got - want), 1e-12 * std::abs(want)) << "degree " << deg << " z " << c.z;
    }
  }
}

TEST(ScaledGammaLadder, BuildsUpwardAndCaches) {
  // Degree 3, threshold 5: seeds at -4, builds up to 3 and keeps -4 ... 2.
  auto l = ladder(3.0, {5.0, 0.0}, 5.0);
  l.next_lower();
  EXPECT_EQ(l.cache.size, 7u);
  cplx last;
  for (int k = 0; k < 7; ++k) last = l.next_lower();
  EXPECT_TRUE(l.cache.empty());
  EXPECT_EQ(l.degree, -5.0);
  // Degree -5 is past the threshold: downward from g(-4).
  EXPECT_EQ(l.next_lower(), (cplx{5.0, 0.0} * last - l.exp_minus_z) / -5.0);
  // Degree 20 with threshold 5: run_down seeds at 20 itself.
  auto high = ladder(20.0, {3.0, 4.0}, 5.0);
  EXPECT_EQ(high.next_lower(), high.seed(20.0));
  // Degree 2 with threshold 1: the seed itself.
  auto two = ladder(2.0, {0.4, 0.1}, 1.0);
  EXPECT_EQ(two.next_lower(), two.seed(2.0));
  // z = 0: -1/l below zero, +inf from zero up.
  auto zero = ladder(1.0, {0.0, 0.0}, 0.0);
  EXPECT_EQ(zero.next_lower(), cplx(kInf, 0.0));
  EXPECT_EQ(zero.next_lower(), cplx(kInf, 0.0));
  EXPECT_EQ(zero.next_lower(), cplx(1.0, 0.0));
  EXPECT_EQ(zero.next_lower(), cplx(0.5, 0.0));
}
