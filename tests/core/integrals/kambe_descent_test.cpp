// Kambe integrals along paths of steepest descent, and the choice of the
// first certified value: values against two-path mpmath references where the
// series and the recurrences cancel (small splits far from the real axis,
// deep orders, a large z eta), every bound against the references over the
// whole domain, the graph's corner cases (Stokes lines, coalescing saddles, a
// start on a saddle), exact mirror images, and the overflow proof.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <tuple>

#include "core/numerics/complex.hpp"
#include "core/special/integrals/kambe.hpp"
#include "core/special/integrals/kambe_descent.hpp"
#include "core/special/integrals/kambe_overflow.hpp"
#include "reference_data.hpp"

namespace kb = quorix_core::special::integrals::kambe;
using cplx = std::complex<double>;
using quorix_test::relative_error;

namespace {

constexpr double kUnit = 0x1p-52;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool finite(cplx a) { return quorix_core::numerics::is_finite(a); }

// At most half of the digits lost, as the chooser decides it.
bool certified(const kb::BoundedKambe& b) {
  return finite(b.value) && std::isfinite(b.bound) && std::abs(b.value) * (1e-8 / kUnit) >= b.bound;
}

// The descent's value where its bound relative to the value (finite also
// where the absolute one overflows) certifies it.
struct Descent {
  kb::BoundedKambe b;
  double relative;
  bool certified() const { return finite(b.value) && relative <= 1e-8 / kUnit; }
};
Descent descent(std::int32_t n, cplx z, cplx eta) {
  Descent d;
  d.b = kb::kambe_descent(n, z, eta, &d.relative);
  return d;
}

// The bound of kambe_with_bound as the chooser weighs it.
double spread_bound(const kb::BoundedKambe& b, std::int32_t n, cplx z, cplx eta) {
  const cplx v = 1.0 / (2.0 * eta * eta), w = 0.5 * z * z * eta * eta;
  const auto n1 = [](cplx a) { return std::fabs(a.real()) + std::fabs(a.imag()); };
  return b.bound * (1.0 + std::fabs(static_cast<double>(n)) + n1(v) + n1(w) + n1(z));
}

bool same_bits(cplx a, cplx b) {
  const auto part = [](double x, double y) {
    return std::isnan(x) ? std::isnan(y) : x == y && std::signbit(x) == std::signbit(y);
  };
  return part(a.real(), b.real()) && part(a.imag(), b.imag());
}

}  // namespace

// The reproducers with their neighbours, a seeded sample of small splits far
// from the real axis at orders -260 to -10, and one of large |z eta|: every
// value within 1e-10, the descent's own within what its bound says.
TEST(KambeDescent, AgreesWithTwoPathReferences) {
  const auto rows = quorix_test::read_table("kambe_saddle_reference.txt", "../data");
  ASSERT_GT(rows.size(), 250u);
  quorix_test::ErrorStats chosen, descent_error, honesty;
  int failures = 0;
  for (const auto& r : rows) {
    const auto n = static_cast<std::int32_t>(r[0]);
    const cplx z{r[1], r[2]}, eta{r[3], r[4]}, ref{r[5], r[6]};
    const cplx got = kb::kambe_or_path(n, z, eta);
    const Descent d = descent(n, z, eta);
    chosen.add(relative_error(got, ref));
    descent_error.add(relative_error(d.b.value, ref));
    const double in_bound = relative_error(d.b.value, ref) / (kUnit * d.relative);
    honesty.add(in_bound);
    if ((relative_error(got, ref) > 1e-10 || !d.certified() || !(in_bound <= 1.0)) && ++failures <= 20) {
      ADD_FAILURE() << "n=" << n << " z=" << z << " eta=" << eta << ": " << got << " descent " << d.b.value
                    << " bound/|I| " << d.relative << " want " << ref;
    }
  }
  EXPECT_EQ(failures, 0);
  std::printf("Kambe integrals against two-path references, relative error:\n");
  chosen.print("chosen value");
  descent_error.print("descent");
  honesty.print("descent error / (u bound)");
}

// Over the whole domain (seeded: orders -260 to 260, |eta| from 10^-3.5 to
// 10^0.5 at every argument, z real of both signs, complex and imaginary):
// every method's bound holds where it certifies its value, the chooser
// returns no value that misses the reference by more than 1e-8, and a NaN
// only where no method certifies (none of the sample). A bound is a scale
// of the error: the series and recurrences' spread bound within a factor 16
// (2 at most seen), the descent's outright.
TEST(KambeDescent, BoundsHoldOverTheDomain) {
  const auto rows = quorix_test::read_table("kambe_domain_reference.txt", "../data");
  ASSERT_GT(rows.size(), 1000u);
  quorix_test::ErrorStats chosen, series_honesty, descent_honesty;
  int failures = 0, refused = 0, by_descent = 0;
  for (const auto& r : rows) {
    const auto n = static_cast<std::int32_t>(r[0]);
    const cplx z{r[1], r[2]}, eta{r[3], r[4]}, ref{r[5], r[6]};
    const kb::BoundedKambe s = kb::kambe_with_bound(n, z, eta);
    const Descent d = descent(n, z, eta);
    const kb::BoundedKambe spread{s.value, spread_bound(s, n, z, eta)};
    bool bad = false;
    if (certified(spread)) {
      const double in_bound = std::abs(s.value - ref) / (kUnit * spread.bound);
      series_honesty.add(in_bound);
      bad = bad || !(in_bound <= 16.0);
    } else if (d.certified()) {
      ++by_descent;
    }
    if (d.certified()) {
      const double in_bound = relative_error(d.b.value, ref) / (kUnit * d.relative);
      descent_honesty.add(in_bound);
      bad = bad || !(in_bound <= 1.0);
    }
    const cplx got = kb::kambe_or_path(n, z, eta);
    if (std::isnan(got.real())) {
      ++refused;
      bad = true;
    } else {
      chosen.add(relative_error(got, ref));
      bad = bad || !(relative_error(got, ref) <= 1e-8);
    }
    if (bad && ++failures <= 20) {
      ADD_FAILURE() << "n=" << n << " z=" << z << " eta=" << eta << ": chosen " << got << " series " << s.value
                    << " (bound/|I| " << spread.bound / std::abs(ref) << ") descent " << d.b.value << " (bound/|I| "
                    << d.relative << ") want " << ref;
    }
  }
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(refused, 0);
  EXPECT_GT(by_descent, 100);
  std::printf("Kambe integrals over the domain, %zu points, %d by descent:\n", rows.size(), by_descent);
  chosen.print("chosen value, relative error");
  series_honesty.print("series/recurrence error / (u spread bound)");
  descent_honesty.print("descent error / (u bound)");
}

// Where the saddles lie on one level of Im psi (real zeta and nu: a descent
// from one runs into the other), where the two classes coalesce (nu = +-zeta,
// exactly and nearly), where U0 is itself a saddle, and where shifted paths
// cancel (integer nu) or add (half-integer nu) on the chain.
TEST(KambeDescent, StokesLinesCoalescingSaddlesAndShiftedPaths) {
  struct Case {
    std::int32_t n;
    cplx z, eta, value;
    double tolerance;
  };
  const Case cases[] = {
      // U0 = 0 on the cubic saddle nu = zeta = 1; and the quadratic ones at +-2.09i (nu = -1/2).
      {1, {1.0, 0.0}, {1.0, 0.0}, {0.76943114244, 0.0}, 1e-10},
      {-2, {1.0, 0.0}, {1.0, 0.0}, {0.28866304585, 0.0}, 1e-10},
      {-4, {1.0, 0.0}, {1.0, 0.0}, {0.19047451825, 0.0}, 1e-10},
      // Real zeta and nu: the descent along the real axis runs into the other saddle.
      {224, {-7.595127961822929, 0.0}, {-2.428195773247906, -0.7713943389338108},
       {3.240588114399973e22, 3.0565028439643923e22}, 1e-12},
      {6, {-1.839211021406779, 0.0}, {0.5444110463416933, -0.3493488574126427},
       {0.3907759852025704, 0.01874503799464082}, 1e-12},
      {10, {-2.5296835420527963, 0.0}, {0.29576537392902047, 0.4287892771288875},
       {0.06371318579768342, -0.00013398256999519286}, 1e-12},
      // nu = 10 with the descent from U0 ending one period up: the shifted high saddles cancel.
      {19, {1.9035133790126222, 1.937890528124649}, {-1.527996716679523, 2.030309025812548},
       {3.07158614643701e-4, 2.59627671901205e-4}, 1e-12},
      // A step whose return onto the level of Im psi would jump across the plane.
      {86, {-0.60058510373754448, 0.0}, {2.9587808125671105, -0.15319058346514963},
       {1.0516226032368642e84, 0.0}, 1e-12},
  };
  for (const Case& c : cases) {
    const Descent d = descent(c.n, c.z, c.eta);
    EXPECT_TRUE(d.certified()) << c.n << " " << c.z << " " << c.eta;
    EXPECT_LE(relative_error(d.b.value, c.value), c.tolerance) << c.n << " " << c.z << " " << c.eta << ": " << d.b.value;
  }
  // Nearly coalescing: nu/zeta = 1 + 1e-k, the descent against the series and recurrence.
  for (const double gap : {1e-12, 1e-8, 1e-4, 1e-2, 1e-1}) {
    for (const std::int32_t n : {1, 3, -3, -5}) {
      const double nu = 0.5 * (n + 1.0);
      const cplx z{std::fabs(nu) * (1.0 + gap), 0.0};
      for (const cplx eta : {cplx{1.0, 0.0}, std::polar(0.7, 0.9), std::polar(1.3, -2.0)}) {
        const kb::BoundedKambe s = kb::kambe_with_bound(n, z, eta);
        const Descent d = descent(n, z, eta);
        ASSERT_TRUE(d.certified()) << n << " " << z << " " << eta;
        if (certified({s.value, spread_bound(s, n, z, eta)})) {
          EXPECT_LE(std::abs(d.b.value - s.value), kUnit * (d.b.bound + spread_bound(s, n, z, eta)))
              << n << " " << z << " " << eta << ": " << d.b.value << " vs " << s.value;
        }
      }
    }
  }
}

// I_n(conj z, conj eta) = conj I_n(z, eta) to the bit, and the value of -z
// that of z.
TEST(KambeDescent, MirrorImagesAndSignOfZ) {
  for (const cplx z : {cplx{1.7, 0.4}, cplx{-0.3, 2.0}, cplx{6.0, 0.0}, cplx{0.0, -15.0}}) {
    for (const cplx eta : {std::polar(0.004, 2.0), std::polar(0.05, -1.2), std::polar(2.5, 2.9)}) {
      for (const std::int32_t n : {-201, -12, -1, 0, 7, 120}) {
        const cplx a = kb::kambe_descent(n, z, eta).value;
        const cplx b = kb::kambe_descent(n, std::conj(z), std::conj(eta)).value;
        EXPECT_TRUE(same_bits(b, std::conj(a))) << n << " " << z << " " << eta << ": " << a << " " << b;
        // (-z has the same zeta unless Re z = 0, where the signs of zero pick zeta.)
        if (z.real() != 0.0) {
          EXPECT_TRUE(same_bits(kb::kambe_descent(n, -z, eta).value, a)) << n << " " << z << " " << eta;
        }
      }
    }
  }
}

// Where a bound of the path proves |I| beyond the double range, the descent
// finds no finite value either and the chosen one is not finite.
TEST(KambeDescent, OverflowProofHoldsOnlyWhereTheValueOverflows) {
  int decided = 0;
  for (const double re_v : {700.0, 760.0, 900.0, 1500.0}) {
    for (const double theta : {0.0, 0.4, 0.65, 2.6, 3.141592653589793}) {
      const cplx eta = std::polar(std::sqrt(std::cos(2.0 * theta) / (2.0 * re_v)), theta);
      for (const double z : {0.3, 3.0, 25.0}) {
        for (const std::int32_t n : {-12, -3, 4, 20}) {
          if (!kb::kambe_overflows(n, {z, 0.0}, eta)) continue;
          ++decided;
          EXPECT_FALSE(finite(kb::kambe_descent(n, {z, 0.0}, eta).value)) << n << " " << z << " " << eta;
          EXPECT_FALSE(finite(kb::kambe_or_path(n, {z, 0.0}, eta))) << n << " " << z << " " << eta;
        }
      }
    }
  }
  EXPECT_GT(decided, 40);
  EXPECT_TRUE(kb::kambe_overflows(-3, {3.0, 0.0}, {std::sqrt(1.0 / 1800.0), 0.0}));
  // Outside its domain the proof claims nothing.
  EXPECT_FALSE(kb::kambe_overflows(0, {0.0, 0.0}, {0.01, 0.0}));
  EXPECT_FALSE(kb::kambe_overflows(0, {1.0, 0.0}, {kNaN, 0.0}));
  // The descent refuses what it cannot take: z = 0, eta = 0, non-finite arguments.
  for (const auto& [z, eta] : {std::pair{cplx{0.0, 0.0}, cplx{0.1, 0.0}}, std::pair{cplx{1.0, 0.0}, cplx{0.0, 0.0}},
                               std::pair{cplx{kNaN, 0.0}, cplx{0.1, 0.0}}}) {
    const kb::BoundedKambe d = kb::kambe_descent(-3, z, eta);
    EXPECT_TRUE(std::isnan(d.value.real()));
    EXPECT_TRUE(std::isinf(d.bound));
  }
}

// Where the series and recurrences claimed every digit of a wrong value: the
// odd series across the cut stopped before the jumps of the logarithmic
// branch; a coefficient v^m/m! underflowed while its term still counted; a
// seed across the cut divided by a subnormal z^s; beyond |z| = 64 the bounds
// fall short. Each is now right or without a bound, and the chosen value
// right; at z = 0 the closed form in Gamma(a) - Gamma(a, -v) serves where
// the series and recurrence cancel; below the subnormals the value is 0.
TEST(KambeDescent, ValuesWhoseBoundsFellShort) {
  struct Case {
    std::int32_t n;
    cplx z, eta, value;
  };
  const Case cases[] = {
      {19, {1.9035133790126222, 1.937890528124649}, {-1.527996716679523, 2.030309025812548},
       {3.07158614643701e-4, 2.596276719012045e-4}},
      {60, {0.0, -121.20843965934282}, {-24.199012841886177, -45.157906252627875}, {0.0, 3.0513697449002863e-14}},
      {-244, {-7.1087201650817473, 0.0}, {-2.2739994050908847, 1.8728389000790382}, {8.158273430184527e-32, 0.0}},
      {-155, {0.0, 449.69964920249527}, {-0.00059719786821681978, -0.092466426775054719},
       {-5.787452899017662e-246, 1.2805606221109223e-245}},
      {255, {0.0, -328.67669677940665}, {0.1083573345780192, -0.10706537355710644},
       {9.879025380087568e-207, 5.3339972205971285e-192}},
      // z = 0, |v| = 4.6e7 at arg eta ~ -0.9: Gamma(39.5) 2^38.5 and a correction e^(Re v) far below it.
      {-80, {0.0, 0.0}, {std::ldexp(0x1.d2b504f5be93cp0, -15), -std::ldexp(0x1.89a013ccf13a2p0, -14)},
       {0.0, -1.265655978756774e57}},
  };
  for (const Case& c : cases) {
    const kb::BoundedKambe s = kb::kambe_with_bound(c.n, c.z, c.eta);
    const double claimed = spread_bound(s, c.n, c.z, c.eta) * kUnit / std::abs(c.value);
    // The series and recurrences: right within their bound, or no claim
    // (beyond |z| = 64 the chooser does not take their claim alone).
    if (std::abs(c.z) <= 64.0) {
      EXPECT_TRUE(!(claimed <= 1e-8) || relative_error(s.value, c.value) <= 16.0 * claimed)
          << c.n << " " << c.z << " " << c.eta << ": " << s.value << " bound/|I| " << claimed;
    }
    EXPECT_LE(relative_error(kb::kambe_or_path(c.n, c.z, c.eta), c.value), 1e-10) << c.n << " " << c.z << " " << c.eta;
  }
  // e^(-Re w) with Re w ~ 1e7 and no saddle within the range: 0.
  for (const auto& [n, z, eta] : {std::tuple{212, cplx{727.5922306671865, 0.0}, cplx{29.419744345823794, 12.985864952278066}},
                                  std::tuple{-110, cplx{0.0, 911.3809163670946}, cplx{-2.9868013773205604, -30.935215494721092}}}) {
    EXPECT_EQ(std::abs(kb::kambe_or_path(n, z, eta)), 0.0) << n << " " << z << " " << eta;
  }
}
