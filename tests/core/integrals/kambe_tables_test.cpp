/*
 * Tests the prepared tables for the Kambe integrals. SmallSplitKambe is built from a split eta and
 * holds coefficients v^m/m!; its get serves a pair of orders either from closed forms or from the
 * series, choosing by a tolerance. EvenKambe caches even orders downward from 0 and -2, and bounds
 * the rounding of weighted sums of those cached values. Each result is checked against a reference
 * table, quadrature values, base_pair, kambe_series_with or kambe_with_bound, and the orders
 * EvenKambe does not serve must throw.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <vector>

#include "core/error.hpp"
#include "core/special/integrals/kambe.hpp"
#include "core/special/integrals/kambe_tables.hpp"
#include "integrals/reference_data.hpp"

namespace kb = quorix_core::special::integrals::kambe;
using cplx = std::complex<double>;
using quorix_test::relative_error;

namespace {

// Machine epsilon, 2^-52; every tolerance below is a multiple of it.
constexpr double kEps = std::numeric_limits<double>::epsilon();

}  // namespace

TEST(SmallSplitKambe, CoefficientsAreCorrectlyRounded) {
  EXPECT_EQ(kb::SmallSplitKambe({0.01, 0.0}).coefficients().size(), 3201u);  // |v| = 5000
  EXPECT_EQ(kb::SmallSplitKambe({2.0, 0.0}).coefficients().size(), 201u);   // |v| = 1/8
  EXPECT_EQ(kb::SmallSplitKambe({0.1, 0.0}).coefficients().size(), 350u);   // |v| = 50, K = 349

  const auto rows = quorix_test::read_table("kambe_coefficients_reference.txt");
  ASSERT_GT(rows.size(), 300u);
  double worst = 0.0;
  // Rows sharing a split reuse one table, and a new eta rebuilds it, so the first row builds one
  // unless its split is -1.
  cplx eta{-1.0, 0.0};
  std::optional<kb::SmallSplitKambe> table;
  for (const auto& r : rows) {
    const cplx e{r[0], r[1]};
    if (e != eta) table.emplace(eta = e);
    const auto m = static_cast<std::size_t>(r[2]);
    // The dereference needs a table, which the first row has just emplaced; column 2 is the index
    // m.
    const cplx want{r[3], r[4]}, got = table->coefficients()[m];
    // About one unit in the last place of each part.
    const double err = std::max(std::fabs(got.real() - want.real()), std::fabs(got.imag() - want.imag())) /
                       std::abs(want);
    worst = std::max(worst, err);
    EXPECT_LE(err, kEps) << "eta=" << eta << " m=" << m << " got " << got << " want " << want;
  }
  std::printf("split coefficients v^m/m!, worst part error / |c_m|: %.2e\n", worst);
}

TEST(SmallSplitKambe, PairsAgreeWithQuadrature) {
  // The small splits of the reference set, all orders the closed forms serve.
  const auto rows = quorix_test::read_table("kambe_reference.txt");
  quorix_test::ErrorStats errors;
  for (const auto& r : rows) {
    const auto n = static_cast<std::int32_t>(r[0]);
    const cplx z{r[1], r[2]}, eta{r[3], r[4]}, ref{r[5], r[6]};
    // Only splits up to 0.5 and orders n from -3 to 38 are kept, so that n + 2 stays at most 40.
    if (std::abs(eta) > 0.5 || n < -3 || n + 2 > 40) continue;
    const kb::SmallSplitKambe table(eta);
    // Tolerance 0 is the tight case, which switches to the series whenever the closed pair's bound
    // is too large.
    const kb::KambePair p = table.get({n, n + 2}, z, 0.0);
    const double err = relative_error(p.low.value, ref);
    errors.add(err);
    EXPECT_LE(std::abs(p.low.value - ref), 256 * kEps * p.low.bound) << n << " z=" << z << " eta=" << eta;
    EXPECT_LE(err, 1e-12) << n << " z=" << z << " eta=" << eta << " bound/|I| " << p.low.bound / std::abs(ref);
    // The pair's second order is the value for n + 2.
    const kb::KambePair q = table.get({n + 2, n + 4}, z, 0.0);
    // The two values are compared only when the call for n + 2 reports the smaller bound; it is
    // then the sharper reference.
    if (q.low.bound < p.high.bound) {
      EXPECT_LE(std::abs(p.high.value - q.low.value), 256 * kEps * (p.high.bound + q.low.bound)) << n;
    }
  }
  std::printf("prepared small-split pairs vs quadrature:\n");
  errors.print("|eta| <= 0.5, n >= -3");
}

TEST(SmallSplitKambe, ClosedFormsAndTheirBaseOrders) {
  const kb::SmallSplitKambe table({0.3, 0.05});
  const cplx z{1.2, -0.3};
  const double scale = 40.0;
  // For even orders the base pair is (-2, 0), and closed returns exactly these values.
  const kb::KambePair even = kb::base_pair(false, z, table.eta());
  EXPECT_EQ(table.closed(-2, z, scale).value, even.low.value);
  EXPECT_EQ(table.closed(0, z, scale).value, even.high.value);
  const kb::KambePair odd = kb::kambe_series_with(std::pair<std::int32_t, std::int32_t>{-3, -1},
                                                  table.coefficients(), z, table.eta());
  EXPECT_EQ(table.closed(-3, z, scale).value, odd.low.value);
  EXPECT_EQ(table.closed(-1, z, scale).value, odd.high.value);
  // closed scales the series bound by the given factor, here 40.
  EXPECT_EQ(table.closed(-1, z, scale).bound, odd.high.bound * scale);
  for (std::int32_t n : {-3, -2, -1, 0, 1, 2, 5, 8}) {
    const kb::BoundedKambe c = table.closed(n, z, scale);
    const kb::BoundedKambe k = kb::kambe_with_bound(n, z, table.eta());
    EXPECT_LE(std::abs(c.value - k.value), 128 * kEps * (c.bound + k.bound)) << n;
  }
  // A real positive split has no excess.
  EXPECT_EQ(kb::SmallSplitKambe({0.2, 0.0}).excess(), 0.0);
}

TEST(SmallSplitKambe, KeepsAFiniteClosedPairWithinTolerance) {
  const kb::SmallSplitKambe table({0.2, 0.0});
  const cplx z{1.0, 0.0};
  const kb::KambePair closed{table.closed(4, z, 32.5), table.closed(6, z, 32.5)};
  // Upward from the closed forms grows the bound far past 64 |I|; a loose
  // tolerance keeps the closed pair, a tight one switches to the series.
  ASSERT_GT(closed.low.bound, 64 * std::abs(closed.low.value));
  // A tolerance of twice the closed bound admits the closed pair unchanged.
  const kb::KambePair loose = table.get({4, 6}, z, 2.0 * closed.low.bound);
  EXPECT_EQ(loose.low.value, closed.low.value);
  EXPECT_EQ(loose.high.value, closed.high.value);
  const kb::KambePair tight = table.get({4, 6}, z, 0.0);
  EXPECT_LT(tight.low.bound, closed.low.bound);
}

TEST(EvenKambe, CachesDownwardAndBoundsWeightedSums) {
  const cplx z{0.8, 0.3}, eta{0.9, 0.1};
  // The cache starts with two entries, orders 0 and -2; entry k holds order -2k.
  kb::EvenKambe even(z, eta);
  const kb::EvenTerms t = kb::even_terms(z, eta);
  ASSERT_EQ(even.values().size(), 2u);
  EXPECT_EQ(even.get(0), even.values()[0]);
  EXPECT_EQ(even.get(-2), even.values()[1]);
  // Reaching -6 fills in -4 on the way, giving four entries; the later get(-4) and get(2) leave
  // that count unchanged.
  const cplx i6 = even.get(-6);
  EXPECT_EQ(even.values().size(), 4u);
  const cplx i4 = even.values()[2];
  EXPECT_EQ(even.get(-4), i4);
  EXPECT_EQ(even.values().size(), 4u);
  EXPECT_LE(relative_error(i6, kb::kambe(-6, z, eta)), 1e-13);
  EXPECT_LE(relative_error(even.get(2), kb::kambe(2, z, eta)), 1e-13);
  EXPECT_EQ(even.values().size(), 4u);
  // The downward recurrence loses digits towards low orders; the bound of
  // the single-weight sum tells how many.
  for (std::int32_t n = -2; n >= -40; n -= 2) {
    const cplx got = even.get(n);
    // A weight vector of length -n/2 + 1 with only its last weight set selects order n alone. For
    // example, n = -4 gives length 3 with weight on entry 2, which is order -4. The first bound
    // then covers that single value's rounding.
    std::vector<cplx> unit(static_cast<std::size_t>(-n / 2 + 1), cplx{0.0, 0.0});
    unit.back() = 1.0;
    const kb::BoundedKambe want = kb::kambe_with_bound(n, z, eta);
    EXPECT_LE(std::abs(got - want.value), 64 * kEps * (even.sum_bounds(unit).first + want.bound)) << n;
    if (n >= -8) {
      EXPECT_LE(relative_error(got, want.value), 1e-13) << n;
    }
  }

  const double c = kb::kC;
  // A lone weight on order 0 yields base times |Re| + |Im| of 1/zeta. A lone weight on order -2
  // yields base itself. The second member is |Re| + |Im| of the weighted value.
  const double base = c * (std::abs(t.t1) + std::abs(t.t2));
  const auto one = even.sum_bounds(std::vector<cplx>{{1.0, 0.0}});
  const cplx inv_zeta = 1.0 / t.zeta;
  EXPECT_NEAR(one.first, base * (std::fabs(inv_zeta.real()) + std::fabs(inv_zeta.imag())), 1e-15 * one.first);
  EXPECT_EQ(one.second, std::fabs(even.values()[0].real()) + std::fabs(even.values()[0].imag()));
  const auto second = even.sum_bounds(std::vector<cplx>{{0.0, 0.0}, {1.0, 0.0}});
  EXPECT_NEAR(second.first, base, 1e-15 * base);

  // The bound covers the rounding of a weighted sum of the cached values.
  std::vector<cplx> w;
  cplx sum{0.0, 0.0}, reference{0.0, 0.0};
  // Twenty-one weights cover orders 0 down to -40, and the reference sum is built from the series.
  for (int k = 0; k < 21; ++k) {
    w.emplace_back(std::cos(1.3 * k), std::sin(0.7 * k));
    sum += w[k] * even.get(-2 * k);
    reference += w[k] * kb::kambe_series_with(-2 * k, std::nullopt, z, eta).value;
  }
  const auto bounds = even.sum_bounds(w);
  EXPECT_GT(bounds.second, 0.0);
  EXPECT_LE(std::abs(sum - reference), 64 * kEps * bounds.first);
}

TEST(EvenKambe, RefusesOrdersItDoesNotServe) {
  kb::EvenKambe even({1.0, 0.0}, {1.0, 0.0});
  // Orders above 0 and odd orders both throw, and neither call grows the cache.
  EXPECT_THROW(even.get(4), quorix_core::InternalError);
  EXPECT_THROW(even.get(1), quorix_core::InternalError);
  EXPECT_THROW(even.get(-3), quorix_core::InternalError);
  EXPECT_EQ(even.values().size(), 2u);
}
