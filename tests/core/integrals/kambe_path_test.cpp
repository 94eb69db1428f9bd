// The path quadrature of the Kambe integrals at small complex splits: the
// values it gives where its cost is cut short (items left uncut, node terms
// in parallel blocks, refusals decided by a bound), and the bound that skips
// it where the value leaves the double range.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>

#include "core/numerics/complex.hpp"
#include "core/special/integrals/kambe.hpp"
#include "core/special/integrals/kambe_path.hpp"
#include "test_support.hpp"

namespace kb = quorix_core::special::integrals::kambe;
using cplx = std::complex<double>;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool same_bits(cplx a, cplx b) {
  const auto part = [](double x, double y) {
    return std::isnan(x) ? std::isnan(y) : x == y && std::signbit(x) == std::signbit(y);
  };
  return part(a.real(), b.real()) && part(a.imag(), b.imag());
}

}  // namespace

// Values of the quadrature that cuts every panel and evaluates every node.
TEST(KambePath, ShortcutsKeepTheValuesOfThePlainQuadrature) {
  struct Case {
    std::int32_t n;
    double z;
    cplx eta, value;
  };
  const Case cases[] = {
      // Re 1/(2 eta^2) = -2940: the radial leg starts far below the peak and is left uncut there.
      {-3, 0x1.2666666666666p+1, {0x1.2944cd1237153p-8, 0x1.2407e453bc49fp-7},
       {0x1.82cdd256c05eap-3, 0x1.f351e7a7c6928p+0}},
      {0, 0x1.2666666666666p+1, {0x1.2944cd1237153p-8, 0x1.2407e453bc49fp-7},
       {-0x1.73c7ba67f8015p-2, -0x1.a019f92a99875p-2}},
      {4, 0x1.2666666666666p+1, {0x1.2944cd1237153p-8, 0x1.2407e453bc49fp-7},
       {0x1.0a0ad1f732c1ep-3, -0x1.ccf35a7ab166cp-5}},
      // Re 1/(2 eta^2) = 428 of |.| = 13900: every node counts, in several blocks.
      {-5, 0x1.b333333333333p+0, {0x1.1a4b4115a66e3p-8, 0x1.11bb4480409cfp-8},
       {-0x1.61bb3aab9b2e7p+630, 0x1.865eaf3d6fcc9p+631}},
      {2, 0x1.b333333333333p+0, {0x1.1a4b4115a66e3p-8, 0x1.11bb4480409cfp-8},
       {0x1.e7032ecc99e74p+578, 0x1.e2531ca4eb784p+579}},
      // Re 1/(2 eta^2) = 52 of |.| = 70300: 100790 panels cut in parallel subtrees, 1.6e6 nodes.
      {-5, 0x1.09786c33c290ap+1, {0x1.ee68701d4b9d1p-10, 0x1.ee0a926b1b71ap-10},
       {-0x1.0b57412816e5ap+92, -0x1.90644267fc7d6p+91}},
      // |1/(2 eta^2)| = 185000 near the diagonal: the subtrees pass the panel limit, the series' value stays.
      {2, 0x1.4cccccccccccdp+0, {0x1.30d18d27ef712p-10, 0x1.30a761eaa2669p-10},
       {0x1.ecd7c060f25dep+99, -0x1.51ba35c670183p+99}},
      // Re 1/(2 eta^2) = 4127: far beyond the double range, the series' NaN stays.
      {-6, 0x1.3333333333333p+0, {0x1.390b6ee329596p-7, 0x1.8358207556937p-9}, {kNaN, kNaN}},
      {3, 0x1.3333333333333p+0, {0x1.390b6ee329596p-7, 0x1.8358207556937p-9}, {kNaN, kNaN}},
      // |1/(2 eta^2)| = 347000: the radial leg alone needs more panels than allowed.
      {1, 0x1.ccccccccccccdp-1, {0x1.c7f39a55ab25fp-12, 0x1.2531b37c4d057p-10}, {kNaN, kNaN}},
      // |1/(2 eta^2)| = 150700: so do the items left uncut, by their lower bound.
      {-3, 0x1.c935e5c8f99e3p+1, {0x1.f76e11009db14p-11, -0x1.95cb47967722bp-10}, {kNaN, kNaN}},
      // |1/(2 eta^2)| = 133500: 191671 panels, 188918 of them uncut, within the limit by their upper bound.
      {-1, 0x1.bff21a2ba6a33p+1, {0x1.10b6b5941c81dp-10, -0x1.abcd283f1aa02p-10},
       {-0x1.30521d1fbbedap-2, -0x1.31ab83a9a4d61p-1}},
  };
  // Serially and with the cut's subtrees and the node terms spread over
  // pools of several sizes.
  for (const std::uint64_t threads : {1, 3, 8}) {
    quorix_test::ThreadBudget budget(threads);
    for (const Case& c : cases) {
      const cplx got = kb::kambe_or_path(c.n, {c.z, 0.0}, c.eta);
      EXPECT_TRUE(same_bits(got, c.value))
          << threads << " threads, " << c.n << " " << c.z << " " << c.eta << ": " << got << " vs " << c.value;
    }
    // The case past the panel limit refuses the path.
    const Case& past = cases[6];
    ASSERT_EQ(past.n, 2);
    EXPECT_TRUE(std::isnan(kb::kambe_path(past.n, {past.z, 0.0}, past.eta).value.real()));
  }
}

// Where the bound says the value overflows, the quadrature finds no finite
// value; the bound decides at Re 1/(2 eta^2) well below its own range of use.
TEST(KambePath, OverflowBoundHoldsOnlyWhereTheQuadratureOverflows) {
  int decided = 0, open_but_huge = 0;
  for (const double re_v : {700.0, 760.0, 900.0, 1500.0}) {
    // (2.6 and pi: the path turns past the imaginary axis, by -theta.)
    for (const double theta : {0.0, 0.4, 0.65, 2.6, 3.141592653589793}) {
      const cplx eta = std::polar(std::sqrt(std::cos(2.0 * theta) / (2.0 * re_v)), theta);
      for (const double z : {0.3, 3.0, 25.0}) {
        for (const std::int32_t n : {-12, -3, 4, 20}) {
          const bool overflows = kb::kambe_path_overflows(n, {z, 0.0}, eta);
          const kb::BoundedKambe q = kb::kambe_path(n, {z, 0.0}, eta);
          if (overflows) {
            ++decided;
            EXPECT_FALSE(quorix_core::numerics::is_finite(q.value)) << n << " " << z << " " << eta << ": " << q.value;
          } else if (quorix_core::numerics::is_finite(q.value) && std::abs(q.value) > 1e250) {
            ++open_but_huge;
          }
        }
      }
    }
  }
  EXPECT_GT(decided, 40);
  EXPECT_TRUE(kb::kambe_path_overflows(-3, {3.0, 0.0}, {std::sqrt(1.0 / 1800.0), 0.0}));
  // Near the edge the quadrature still runs and finds the large finite values.
  EXPECT_GT(open_but_huge, 0);
  // Outside its domain the bound claims nothing.
  EXPECT_FALSE(kb::kambe_path_overflows(0, {0.0, 0.0}, {0.01, 0.0}));
  EXPECT_FALSE(kb::kambe_path_overflows(0, {1.0, 0.0}, {kNaN, 0.0}));
}
