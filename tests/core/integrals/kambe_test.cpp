#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <vector>

#include "core/special/integrals/kambe.hpp"
#include "core/special/integrals/kambe_tables.hpp"
#include "integrals/reference_data.hpp"

namespace kb = quorix_core::special::integrals::kambe;
using cplx = std::complex<double>;
using quorix_test::relative_error;

namespace {

constexpr double kEps = std::numeric_limits<double>::epsilon();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Q = exp(1/(2 eta^2) - z^2 eta^2 / 2).
cplx boundary(cplx z, cplx eta) { return std::exp(1.0 / (2.0 * eta * eta) - z * z * eta * eta / 2.0); }

const std::vector<cplx> kZ = {{1.0, 0.0}, {0.5, 0.0}, {2.0, 0.0}, {3.5, 0.0}, {0.2, 0.1}, {1.5, -0.7}, {3.0, 2.0},
                              {-0.8, 0.3}, {0.05, 0.0}, {6.0, -1.0}, {0.3, 0.9}, {1.0, 1.2}};
const std::vector<cplx> kEta = {{1.0, 0.0}, {0.4, 0.0}, {0.2, 0.0}, {2.0, 0.0},  {1.0, 0.4},
                                {0.6, -0.2}, {0.12, 0.0}, {0.3, 0.25}, {0.2, 0.3}, {0.25, -0.25}};

}  // namespace

TEST(Kambe, AgreesWithQuadratureWithinItsBound) {
  const auto rows = quorix_test::read_table("kambe_reference.txt");
  ASSERT_GT(rows.size(), 1000u);
  // Above the base orders the upward recurrence is taken unconditionally;
  // for small splits it loses digits, which the bound reports (the lattice
  // sums use the prepared tables there).
  quorix_test::ErrorStats stable_small, stable_large, moderate, growing, honest;
  int failures = 0;
  for (const auto& r : rows) {
    const auto n = static_cast<std::int32_t>(r[0]);
    const cplx z{r[1], r[2]}, eta{r[3], r[4]}, ref{r[5], r[6]};
    const kb::BoundedKambe b = kb::kambe_with_bound(n, z, eta);
    EXPECT_EQ(kb::kambe(n, z, eta), b.value);
    const double err = relative_error(b.value, ref);
    const double growth = b.bound / std::abs(ref);
    const bool stable = growth <= 10.0;
    (stable ? (std::abs(n) <= 14 ? stable_small : stable_large) : growth <= 1e3 ? moderate : growing).add(err);
    // The bound is a scale of the rounding error: error ~ eps * bound.
    const double in_bounds = std::abs(b.value - ref) / (kEps * b.bound);
    honest.add(in_bounds);
    if ((in_bounds > 256.0 || (stable && err > 1e-13)) && ++failures <= 20) {
      ADD_FAILURE() << "n=" << n << " z=" << z << " eta=" << eta << " got " << b.value << " want " << ref << " rel "
                    << err << " bound/|I| " << b.bound / std::abs(ref);
    }
  }
  EXPECT_EQ(failures, 0);
  std::printf("kambe vs mpmath.quad of the definition, relative error:\n");
  stable_small.print("bound <= 10 |I|, |n| <= 14");
  stable_large.print("bound <= 10 |I|, |n| in {25, 40}");
  moderate.print("10 |I| < bound <= 1e3 |I|");
  growing.print("bound > 1e3 |I| (upward, small split)");
  honest.print("|error| / (eps * bound)");
}

TEST(Kambe, OrdersTo260WherePowersAndExponentialsLeaveTheRange) {
  // Real arguments over orders -260 ... 260, z 0.3 ... 5 and eta 0.01 ... 60
  // whose integral is a normal double, also where eta^n, exp(1/(2 eta^2)),
  // exp(-z^2 eta^2 / 2) or the scaled gamma values g = Gamma(a, w) / w^a are
  // not (references by the gammainc expansion), and either side of each
  // switch between the plain and the extended forms. The rounding of the
  // exponents (about 1 + 1/(2 eta^2) + z^2 eta^2 / 2 + |n| in size) sets the
  // scale of the error.
  quorix_test::ErrorStats grid, switches, scaled;
  int failures = 0;
  for (auto* stats : {&grid, &switches}) {
    const char* name = stats == &grid ? "kambe_extreme_reference.txt" : "kambe_switch_reference.txt";
    const auto rows = quorix_test::read_table(name);
    ASSERT_GT(rows.size(), 25u) << name;
    for (const auto& r : rows) {
      const auto n = static_cast<std::int32_t>(r[0]);
      const double z = r[1], eta = r[2], ref = r[3];
      const kb::BoundedKambe b = kb::kambe_with_bound(n, z, eta);
      EXPECT_EQ(kb::kambe(n, z, eta), b.value);
      const double err = relative_error(b.value, ref);
      const double exponents = 1.0 + 1.0 / (2.0 * eta * eta) + z * z * eta * eta / 2.0 + std::abs(n);
      stats->add(err);
      scaled.add(err / (kEps * exponents));
      if ((!(err <= 4.0 * kEps * exponents) || !(b.bound >= 0.5 * std::abs(ref))) && ++failures <= 20) {
        ADD_FAILURE() << "n=" << n << " z=" << z << " eta=" << eta << " got " << b.value << " bound " << b.bound
                      << " want " << ref << " rel " << err;
      }
    }
  }
  EXPECT_EQ(failures, 0);
  std::printf("kambe at extreme orders and splits vs the gammainc expansion, relative error:\n");
  grid.print("orders to +-260, eta 0.01 ... 60");
  switches.print("either side of each switch");
  scaled.print("error / (eps * (1 + 1/(2 eta^2) + z^2 eta^2/2 + |n|))");
}

TEST(Kambe, UpwardRecurrenceBeyondTheRangeAsMantissaAndExponent) {
  // Small |z| at orders 150 ... 259: I_n passes 2^1024 while the rescaled
  // recurrence and the scaled series keep I_(n-2) and I_n as mantissas with
  // one power of two. Error within its bound; the pair's lower value equals
  // the upper one of the call two orders down; the series agrees; nothing
  // below the upward orders.
  const auto rows = quorix_test::read_table("kambe_beyond_range_reference.txt");
  ASSERT_GT(rows.size(), 40u);
  quorix_test::ErrorStats errors, series;
  for (const auto& r : rows) {
    const auto n = static_cast<std::int32_t>(r[0]);
    const cplx z{r[1], r[2]}, eta{r[3], r[4]}, ref{r[5], r[6]};
    EXPECT_FALSE(std::isfinite(std::abs(kb::kambe(n, z, eta)))) << n << z << eta;
    const auto s = kb::kambe_upward_scaled(n, z, eta);
    ASSERT_TRUE(s.has_value());
    const auto at = [&](cplx m) {
      const int e = static_cast<int>(s->exponent - 1024);
      return cplx{std::ldexp(m.real(), e), std::ldexp(m.imag(), e)};
    };
    const double err = relative_error(at(s->pair.high.value), ref);
    errors.add(err);
    const double bound = std::ldexp(s->pair.high.bound, static_cast<int>(s->exponent - 1024));
    EXPECT_LE(std::abs(at(s->pair.high.value) - ref), 4.0 * kEps * bound) << "n=" << n << " z=" << z << " eta=" << eta;
    EXPECT_LE(s->pair.high.bound, 200.0 * std::abs(s->pair.high.value)) << n << z << eta;
    const auto below = kb::kambe_upward_scaled(n - 2, z, eta);
    ASSERT_TRUE(below.has_value());
    const double shift = std::ldexp(1.0, static_cast<int>(below->exponent - s->exponent));
    EXPECT_LE(relative_error(shift * below->pair.high.value, s->pair.low.value), 1e-14) << n << z << eta;
    // The series gives the same pair, within its own bound.
    const auto t = kb::kambe_series_scaled(n, z, eta);
    ASSERT_TRUE(t.has_value());
    for (const auto& [b, upward] : {std::pair{t->pair.high, s->pair.high}, std::pair{t->pair.low, s->pair.low}}) {
      const cplx v = std::ldexp(1.0, static_cast<int>(t->exponent - s->exponent)) * b.value;
      EXPECT_LE(relative_error(v, upward.value), 1e-13) << "series n=" << n << " z=" << z << " eta=" << eta;
    }
    const cplx series_value = std::ldexp(1.0, static_cast<int>(t->exponent - 1024)) * t->pair.high.value;
    series.add(relative_error(series_value, ref));
  }
  std::printf("kambe past the range (rescaled upward recurrence) vs quadrature:\n");
  errors.print("orders 150 ... 259, |z| 0.05 ... 0.2");
  series.print("the same from the scaled series");
  EXPECT_LE(series.max(), 1e-13);
  for (std::int32_t n : {-4, -3, -2, -1, 0}) {
    EXPECT_FALSE(kb::kambe_upward_scaled(n, 0.1, 1.0).has_value()) << n;
    EXPECT_FALSE(kb::kambe_series_scaled(n, 0.1, 1.0).has_value()) << n;
  }
}

TEST(Kambe, RescaledUpwardRecurrenceEqualsThePlainOneInRange) {
  // Where no rescaling happens the steps are the plain ones (same bits);
  // past the first rescaling only the source terms round differently.
  for (cplx z : {cplx{0.3, 0.0}, cplx{1.0, 0.2}, cplx{0.15, -0.05}}) {
    for (cplx eta : {cplx{1.0, 0.0}, cplx{0.8, 0.2}}) {
      for (std::int32_t n : {1, 2, 3, 40, 41, 120, 121, 150}) {
        const kb::BoundedKambe plain = kb::kambe_upward(n, z, eta, kb::base_pair(n & 1, z, eta), 1.0);
        if (!std::isfinite(std::abs(plain.value)) || !std::isfinite(plain.bound)) continue;
        const auto s = kb::kambe_upward_scaled(n, z, eta);
        ASSERT_TRUE(s.has_value());
        const int e = static_cast<int>(s->exponent);
        const cplx v{std::ldexp(s->pair.high.value.real(), e), std::ldexp(s->pair.high.value.imag(), e)};
        if (s->exponent == 0) {
          EXPECT_EQ(v, plain.value) << n << z << eta;
          EXPECT_EQ(s->pair.high.bound, plain.bound) << n << z << eta;
        } else {
          EXPECT_LE(std::abs(v - plain.value), 4.0 * kEps * plain.bound) << n << z << eta;
        }
      }
    }
  }
}

TEST(Kambe, ContinuesTheSeriesAcrossTheCutWhenZetaEtaPointsLeft) {
  // Re(zeta eta) < 0: the gamma series of odd orders needs the logarithmic
  // branch of Gamma(a, w), a <= 0, continued along the path (even orders the
  // half-integer branch). Every route reaches the series: the base pair of
  // odd orders, the upward and downward recurrences from it, and the tables.
  const auto rows = quorix_test::read_table("kambe_left_reference.txt");
  ASSERT_GT(rows.size(), 150u);
  quorix_test::ErrorStats errors;
  int failures = 0;
  for (const auto& r : rows) {
    const auto n = static_cast<std::int32_t>(r[0]);
    const cplx z{r[1], r[2]}, eta{r[3], r[4]}, ref{r[5], r[6]};
    const kb::BoundedKambe b = kb::kambe_with_bound(n, z, eta);
    const double err = relative_error(b.value, ref);
    errors.add(err);
    if ((err > 1e-13 || std::abs(b.value - ref) > 256.0 * kEps * b.bound) && ++failures <= 20) {
      ADD_FAILURE() << "n=" << n << " z=" << z << " eta=" << eta << " got " << b.value << " want " << ref;
    }
    if (n >= -3) {
      const kb::SmallSplitKambe table(eta);
      const kb::BoundedKambe t = table.closed(n, z, 1.0);
      EXPECT_LE(relative_error(t.value, ref), 1e-13) << "table n=" << n << " z=" << z << " eta=" << eta;
    }
  }
  EXPECT_EQ(failures, 0);
  std::printf("kambe with Re(zeta eta) < 0 vs quadrature:\n");
  errors.print("all orders");
}

TEST(Kambe, ValuesAtUnitArguments) {
  struct Case {
    std::int32_t n;
    double want;
  };
  for (const Case& c : {Case{-2, 0.28866304585}, Case{0, 0.52086243590}, Case{2, 1.2321993901}, Case{-1, 0.37730501289},
                        Case{1, 0.76943114244}, Case{-4, 0.19047451825}}) {
    const cplx v = kb::kambe(c.n, {1.0, 0.0}, {1.0, 0.0});
    EXPECT_NEAR(v.real(), c.want, 1e-10) << c.n;
    EXPECT_EQ(v.imag(), 0.0) << c.n;
  }
}

TEST(Kambe, ThreeTermRecurrenceAndSymmetry) {
  // z^2 I_(n+2) = (n+1) I_n - I_(n-2) + eta^(n+1) Q, relative to the terms.
  double worst = 0.0;
  for (cplx z : kZ) {
    for (cplx eta : kEta) {
      const cplx q = boundary(z, eta);
      for (std::int32_t n = -40; n <= 40; ++n) {
        const cplx hi = kb::kambe(n + 2, z, eta), mid = kb::kambe(n, z, eta), lo = kb::kambe(n - 2, z, eta);
        const cplx src = std::pow(eta, n + 1) * q;
        const cplx terms[] = {z * z * hi, double(n + 1) * mid, lo, src};
        double scale = 0.0;
        for (cplx t : terms) scale = std::max(scale, std::abs(t));
        if (!std::isfinite(scale) || scale > 1e250) continue;
        // The worst-conditioned of the three orders sets the scale of the
        // rounding: use the bounds. Values from different methods (series
        // above the base orders where the recurrence would lose digits)
        // also carry the conditioning |x| of Q = e^x, which the bounds leave
        // out; so does the source term computed here.
        const double x = std::abs(1.0 / (2.0 * eta * eta) - z * z * eta * eta / 2.0);
        const double bound = (kb::kambe_with_bound(n + 2, z, eta).bound * std::abs(z * z) +
                              kb::kambe_with_bound(n, z, eta).bound * std::abs(n + 1.0) +
                              kb::kambe_with_bound(n - 2, z, eta).bound + std::abs(src)) +
                             x * (std::abs(terms[0]) + std::abs(terms[1]) + std::abs(terms[2]) + std::abs(src)) / 32.0;
        const double residual = std::abs(terms[0] - terms[1] + terms[2] - terms[3]);
        worst = std::max(worst, residual / scale);
        EXPECT_LE(residual, 32 * kEps * bound) << "n=" << n << " z=" << z << " eta=" << eta;
        // The integrand depends on z^2 only.
        if (z.real() != 0.0) {
          EXPECT_EQ(kb::kambe(n, -z, eta), mid) << n << " " << z;
        }
      }
    }
  }
  std::printf("recurrence identity, worst residual / largest term: %.2e\n", worst);
}

TEST(Kambe, DerivativesAgreeWithCentralDifferences) {
  // dI/dz = -z I_(n+2); dI/deta = -eta^n Q (minus the integrand at eta).
  const double h = 1e-5;
  for (cplx z : {cplx{1.0, 0.0}, cplx{0.7, 0.3}, cplx{2.5, -0.4}}) {
    for (cplx eta : {cplx{1.0, 0.0}, cplx{0.5, 0.1}, cplx{1.5, -0.2}}) {
      for (std::int32_t n : {-12, -5, -4, -3, -2, -1, 0, 1, 2, 7}) {
        // Truncation h^2 and cancellation eps |I| / h of the differences.
        const double scale = std::abs(kb::kambe(n, z, eta));
        const cplx dz = -z * kb::kambe(n + 2, z, eta);
        const cplx fz = (kb::kambe(n, z + h, eta) - kb::kambe(n, z - h, eta)) / (2 * h);
        EXPECT_LE(std::abs(fz - dz), 1e-7 * std::max(std::abs(dz), scale)) << n << z << eta;
        const cplx de = -std::pow(eta, n) * boundary(z, eta);
        const cplx fe = (kb::kambe(n, z, eta + h) - kb::kambe(n, z, eta - h)) / (2 * h);
        EXPECT_LE(std::abs(fe - de), 1e-7 * std::max(std::abs(de), scale)) << n << z << eta;
      }
    }
  }
}

TEST(Kambe, SeriesAndRecurrencesAgreeWithinTheirBounds) {
  for (cplx z : kZ) {
    for (cplx eta : kEta) {
      for (std::int32_t n = -30; n <= 30; ++n) {
        const kb::BoundedKambe series = kb::kambe_series_with(n, std::nullopt, z, eta);
        kb::BoundedKambe recurrence;
        const bool odd = (n & 1) != 0;
        if (n >= (odd ? 1 : 2)) {
          recurrence = kb::kambe_upward(n, z, eta, kb::base_pair(odd, z, eta), 1.0);
        } else if (n <= (odd ? -5 : -4)) {
          recurrence = kb::kambe_downward(n, z, eta, kb::base_pair(odd, z, eta));
        } else {
          const kb::KambePair base = kb::base_pair(odd, z, eta);
          recurrence = (n == (odd ? -3 : -2)) ? base.low : base.high;
        }
        if (!std::isfinite(series.bound) || !std::isfinite(recurrence.bound)) continue;
        EXPECT_LE(std::abs(series.value - recurrence.value), 128 * kEps * (series.bound + recurrence.bound))
            << "n=" << n << " z=" << z << " eta=" << eta;
      }
    }
  }
}

TEST(Kambe, SpecialArguments) {
  for (std::int32_t n : {-7, -2, 0, 5}) EXPECT_EQ(kb::kambe(n, {1.0, 0.0}, {0.0, 0.0}), cplx(kInf, 0.0)) << n;
  for (std::int32_t n : {-1, 0, 3}) EXPECT_EQ(kb::kambe(n, {0.0, 0.0}, {1.0, 0.0}), cplx(kInf, 0.0)) << n;
  // I_-2(0, eta) = sqrt(pi/2) erfi(1 / (eta sqrt 2)) (mpmath values).
  EXPECT_LE(relative_error(kb::kambe(-2, {0.0, 0.0}, {1.0, 0.0}), {1.1949576619102276, 0.0}), 4 * kEps);
  EXPECT_LE(relative_error(kb::kambe(-2, {0.0, 0.0}, {0.5, 0.0}), {4.728907785610419, 0.0}), 4 * kEps);
  // Lower orders at z = 0 are finite: I_-4(0, eta) = eta^-1 Q - I_-2 from the recurrence.
  const cplx i4 = kb::kambe(-4, {0.0, 0.0}, {1.0, 0.0});
  EXPECT_LE(relative_error(i4, {std::exp(0.5) - 1.1949576619102276, 0.0}), 16 * kEps);
  // The pair series returns its orders in the order asked.
  const kb::KambePair p = kb::kambe_series_with(std::pair<std::int32_t, std::int32_t>{-3, -1}, std::nullopt,
                                                {1.0, 0.0}, {1.0, 0.0});
  EXPECT_NEAR(p.low.value.real(), 0.230568857562457, 1e-14);
  EXPECT_NEAR(p.high.value.real(), 0.37730501289, 1e-10);
}
