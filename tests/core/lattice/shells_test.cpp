// The compensated shell accumulator and the cancellation tests.
#include <gtest/gtest.h>

#include <cmath>

#include "core/lattice/accuracy.hpp"
#include "core/lattice/shells.hpp"
#include "integrals/reference_data.hpp"
#include "test_support.hpp"

namespace {

using namespace quorix_core::lattice;
using accuracy::Rounding;
using geometry::visit_cube::Point;
using quorix_core::Result;
using quorix_core::numerics::jet::Jet;
using quorix_test::error_text;
using shells::Shells;
using cplx = std::complex<double>;

// exp(-alpha |R|^2) at the lattice point with coordinates n, and its
// derivative along alpha as a width-1 jet.
struct Gaussian {
  // Rows of a are the lattice vectors. Only the first d rows enter the point, so rows beyond d may
  // hold anything.
  Matrix3 a;
  std::uint64_t d;
  double alpha;
  int calls = 0;
  // Builds R = sum n_i a_i, then returns exp(-alpha |R|^2) together with its alpha derivative
  // -|R|^2 exp(-alpha |R|^2). The Rounding argument is left untouched, and calls counts every
  // point visited.
  Result<Jet<1>> operator()(const Point& n, Rounding<1>&) {
    ++calls;
    double r2 = 0.0;
    for (std::size_t c = 0; c < 3; ++c) {
      double x = 0.0;
      for (std::uint64_t i = 0; i < d; ++i) x += static_cast<double>(n[i]) * a[i][c];
      r2 += x * x;
    }
    const double e = std::exp(-alpha * r2);
    return Jet<1>{{e, 0.0}, {cplx(-r2 * e, 0.0)}};
  }
};

// Each reference row holds the dimension in row[0], the nine matrix entries row-major in
// row[1..9], alpha in row[10] and the expected sum in row[11]. Every row is summed both with and
// without compensation.
TEST(LatticeShellSums, GaussianSumsAgainstMpmath) {
  const auto rows = quorix_test::read_table("gaussian_reference.txt", "lattice");
  ASSERT_EQ(rows.size(), 6u);
  for (const auto& row : rows) {
    Gaussian g{{}, static_cast<std::uint64_t>(row[0]), row[10]};
    // k / 3 picks the row and k % 3 the column, so for example k = 5 fills a[1][2] from row[6].
    for (int k = 0; k < 9; ++k) g.a[k / 3][k % 3] = row[1 + k];
    for (bool compensated : {false, true}) {
      // Allows up to 32 shells, yet every reference Gaussian is expected to converge within 20
      // shells.
      const auto s = Shells<1>::sum(g.d, {32, 0}, g, false, compensated);
      ASSERT_TRUE(s) << error_text(s);
      EXPECT_NEAR(s->total.value.real(), row[11], 1e-14 * row[11]) << g.d;
      EXPECT_LE(s->count, 20);
      // the derivative along alpha: finite differences of the reference are
      // not stored; check it against the same sum at alpha +- h
      if (compensated) {
        // Only the compensated accumulator records a rounding bound; the plain one leaves bound[0]
        // at 0.
        EXPECT_GT(s->bound[0], 0.0);
      } else {
        EXPECT_EQ(s->bound[0], 0.0);
      }
    }
    // A central difference with h = 1e-6 has a truncation error of order h^2, so its result should
    // agree with the accumulated derivative to within 1e-8.
    const double h = 1e-6;
    Gaussian plus = g, minus = g;
    plus.alpha += h;
    minus.alpha -= h;
    const double dfd = ((*Shells<1>::sum(g.d, {32, 0}, plus, false, true)).total.value.real() -
                        (*Shells<1>::sum(g.d, {32, 0}, minus, false, true)).total.value.real()) /
                       (2 * h);
    EXPECT_NEAR((*Shells<1>::sum(g.d, {32, 0}, g, false, true)).total.derivatives[0].real(), dfd, 1e-8);
  }
}

// Terms given per point by a callable.
template <class F>
struct Terms {
  // Adapts a plain callable to the visitor signature, ignoring the Rounding argument.
  F f;
  Result<Jet<0>> operator()(const Point& p, Rounding<0>&) { return f(p); }
};
// The deduction guide lets Terms{lambda} deduce F without naming the lambda type.
template <class F>
Terms(F) -> Terms<F>;

TEST(LatticeShellSums, CountsAndLimits) {
  Terms zero{[](const Point&) -> Result<Jet<0>> { return Jet<0>{}; }};
  const auto two = *Shells<0>::sum(2, {32, 0}, zero, false, true);
  // With every term zero the sum stops after two shells. A nonzero second field, such as 5 two
  // lines below, makes it run that many shells instead.
  EXPECT_EQ(two.count, 2);
  EXPECT_EQ(two.total.value, cplx(0.0, 0.0));
  EXPECT_EQ((*Shells<0>::sum(2, {32, 5}, zero, false, true)).count, 5);

  int visits = 0;
  Terms counting{[&](const Point&) -> Result<Jet<0>> {
    ++visits;
    return Jet<0>{};
  }};
  auto fresh = Shells<0>::fresh(0, false);
  // A limit of 0 ends the extension before any point is visited, so it reports not converged.
  EXPECT_FALSE(*fresh.extend(2, 0, counting, false, 1.0));
  EXPECT_EQ(visits, 0);
  // Even with the at-limit acceptance enabled, a limit of 0 gives no shell to accept and yields
  // the convergence error.
  EXPECT_EQ(error_text(Shells<0>::sum(2, {0, 0}, counting, true, false)),
            "Ewald sum did not converge within the shell limit");

  // converged accumulators answer at once
  auto done = *Shells<0>::sum(2, {32, 0}, counting, false, false);
  const int before = visits;
  EXPECT_TRUE(*done.extend(2, 32, counting, true, 1.0));
  EXPECT_EQ(visits, before);
  // a fixed scale of 0 still counts shells of size exactly 0
  auto again = Shells<0>::fresh(0, false);
  EXPECT_TRUE(*again.extend(1, 32, counting, true, 0.0));
  EXPECT_EQ(again.count, 2);

  // Dimension 4 reaches the cube enumeration and is refused there.
  EXPECT_EQ(error_text(Shells<0>::sum(4, {32, 0}, zero, false, false)),
            "cube requires dimension 1, 2 or 3 and nonnegative size");
  auto negative = Shells<0>::fresh(0, false);
  // A negative count makes the next shell size negative, which the cube enumeration refuses with
  // the same message.
  negative.count = -1;
  EXPECT_EQ(error_text(negative.extend(1, 3, zero, false, 1.0)), "cube requires dimension 1, 2 or 3 and nonnegative size");
}

TEST(LatticeShellSums, AtTheLimit) {
  // sizes that never fall (+1 and -1 alternating in each shell) but shell
  // sums of zero: accepted at the limit only when allowed
  Terms alternating{[](const Point& p) -> Result<Jet<0>> {
    // In 1D, shell n > 0 is the points -n and n, which give -1 and +1. Each such shell therefore
    // sums to 0 while its terms keep modulus 1, and shell 0 contributes 1.
    return Jet<0>::constant(p[0] == 0 ? 1.0 : (p[0] > 0 ? 1.0 : -1.0));
  }};
  const auto accepted = Shells<0>::sum(1, {6, 0}, alternating, true, true);
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(accepted->at_limit);
  EXPECT_EQ(accepted->count, 6);
  EXPECT_EQ(error_text(Shells<0>::sum(1, {6, 0}, alternating, false, true)),
            "Ewald sum did not converge within the shell limit");
  // shell sums that do not vanish are refused at the limit, allowed or not
  Terms growing{[](const Point& p) -> Result<Jet<0>> { return Jet<0>::constant(std::fabs(static_cast<double>(p[0]))); }};
  EXPECT_EQ(error_text(Shells<0>::sum(1, {3, 0}, growing, true, false)),
            "Ewald sum did not converge within the shell limit");
}

TEST(LatticeShellSums, CompensationKeepsTheSmallTerm) {
  // 1e16, 1, -1e16 as the first three points of shell 1 in 2D
  const auto run = [](bool compensated) {
    // The first three points of the 2D shell 1 are (-1,-1), (-1,0) and (-1,1). Plain addition
    // gives 1e16 + 1 = 1e16 and then 0; compensated addition recovers the lost 1.
    Terms one_shell{[](const Point& p) -> Result<Jet<0>> {
      if (p[0] == -1 && p[1] == -1) return Jet<0>::constant(1e16);
      if (p[0] == -1 && p[1] == 0) return Jet<0>::constant(1.0);
      if (p[0] == -1 && p[1] == 1) return Jet<0>::constant(-1e16);
      return Jet<0>{};
    }};
    auto s = Shells<0>::fresh(100, compensated);
    EXPECT_FALSE(*s.extend(2, 2, one_shell, false, 1.0));
    return s;
  };
  const auto with = run(true);
  EXPECT_EQ(with.total.value, cplx(1.0, 0.0));
  // With compensation, the bound is 8 times the sum of the term moduli of that shell.
  EXPECT_EQ(with.bound[0], 8.0 * (2e16 + 1.0));
  const auto without = run(false);
  EXPECT_EQ(without.total.value, cplx(0.0, 0.0));
  EXPECT_EQ(without.bound[0], 0.0);
}

TEST(LatticeShellSums, NonFiniteTermsAndVisitorErrors) {
  struct NanDerivative {
    // The value is finite but a derivative is NaN, and that alone is enough to refuse the sum.
    Result<Jet<1>> operator()(const Point&, Rounding<1>&) { return Jet<1>{{1.0, 0.0}, {cplx(NAN, 0.0)}}; }
  } nan;
  EXPECT_EQ(error_text(Shells<1>::sum(2, {32, 0}, nan, false, true)),
            "non-finite Ewald summand; change the split parameter or reduce the order");
  // the visitor may add its own rounding; its error ends the sum
  struct Bounded {
    int calls = 0;
    // Each call adds 0.5 to the bound. The fourth call fails, at the third point of shell 1, after
    // shell 0's single point.
    Result<Jet<0>> operator()(const Point&, Rounding<0>& bound) {
      bound[0] += 0.5;
      if (++calls == 4) return quorix_core::Error::invalid_input("stop here");
      return Jet<0>{};
    }
  } bounded;
  auto s = Shells<0>::fresh(10, false);
  EXPECT_EQ(error_text(s.extend(2, 10, bounded, false, 1.0)), "stop here");
  // Four calls at 0.5 each give 2.0, so the rounding added by the failing call is kept as well.
  EXPECT_EQ(s.bound[0], 2.0);
  EXPECT_EQ(s.count, 1);  // the failing shell is not counted
}

TEST(LatticeShellSums, LargestModulus) {
  // The moduli are 5, 6 and sqrt(2), so the largest is 6.
  Jet<2> j{{3.0, 4.0}, {cplx(0.0, -6.0), cplx(1.0, 1.0)}};
  EXPECT_EQ(shells::largest_modulus(j), 6.0);
  Jet<1> big{{1e200, 1e200}, {cplx(1.0, 0.0)}};
  // Squaring 1e200 would overflow; the result must match hypot to within 1e185.
  EXPECT_NEAR(shells::largest_modulus(big), std::hypot(1e200, 1e200), 1e185);
  EXPECT_EQ(shells::largest_modulus(Jet<0>::constant({-5.0, 0.0})), 5.0);
}

// ---- cancellation ------------------------------------------------------------

TEST(LatticeAccuracy, LossTextAndMessages) {
  // Each loss is printed as one significant digit in e-notation, and NaN is spelled out.
  EXPECT_EQ(accuracy::loss_text(0.00213), "2e-3");
  EXPECT_EQ(accuracy::loss_text(0.5), "5e-1");
  EXPECT_EQ(accuracy::loss_text(12.0), "1e1");
  EXPECT_EQ(accuracy::loss_text(2.0), "2e0");
  EXPECT_EQ(accuracy::loss_text(NAN), "NaN");
  EXPECT_EQ(accuracy::too_small(false, 0.00213).display(),
            "Ewald split too small: its cancelling parts lose about 2e-3 of max(|S|, 1); use a larger split "
            "(eta = 0 selects one)");
  EXPECT_EQ(accuracy::too_small(true, 0.5).display(),
            "Ewald split too small: its cancelling parts lose about 5e-1 of |dS| + max(|S|, 1) s in a derivative; "
            "use a larger split (eta = 0 selects one)");
  EXPECT_EQ(accuracy::too_small(true, 0.5).tag(), quorix_core::ErrorTag::NotConverged);
}

// Builds an accumulator with a chosen total and value rounding mass, leaving the other fields
// default.
Shells<1> part_with(double mass, cplx total = 0.0) {
  Shells<1> s;
  s.total = Jet<1>::constant(total);
  s.bound[0] = mass;
  return s;
}

TEST(LatticeAccuracy, Cancellation) {
  accuracy::LossChecks<1> checks;
  checks.scales[0] = 1.0;
  const std::array<cplx, 1> no_factor{};
  // nothing at all: every mass 0, tests pass
  const auto none = accuracy::cancellation<1>({}, Jet<1>{}, Jet<1>{}, no_factor, checks, 0.0);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->bounds, (std::array<double, 2>{0.0, 0.0}));

  // A value mass of 1e13 reports a loss of about 2e-3 under the checks with scale 1.
  const Shells<1> heavy = part_with(1e13);
  const Shells<1>* one[] = {&heavy};
  EXPECT_EQ(error_text(accuracy::cancellation<1>(one, Jet<1>{}, Jet<1>{}, no_factor, checks, 0.0)),
            "Ewald split too small: its cancelling parts lose about 2e-3 of max(|S|, 1); use a larger split "
            "(eta = 0 selects one)");
  const Shells<1> light = part_with(4.5e12);
  const Shells<1>* passes[] = {&light};
  const Jet<1> unit = Jet<1>::constant(1.0);
  accuracy::LossChecks<1> value_only;
  ASSERT_TRUE(accuracy::cancellation<1>(passes, Jet<1>{}, unit, no_factor, value_only, 0.0));
  // The same part that passes with a last argument of 0 is refused when that argument is 1e-3.
  EXPECT_FALSE(accuracy::cancellation<1>(passes, Jet<1>{}, unit, no_factor, value_only, 1e-3));

  // the value mass reaches the derivative through |w| (one fma), and |total| counts
  const Shells<1> with_total = part_with(1e10, {3.0, -4.0});
  const Shells<1>* parts[] = {&with_total};
  const std::array<cplx, 1> factor = {cplx(0.0, 2.0)};
  const Jet<1> extra = Jet<1>::constant({0.5, 0.5});
  const auto masses = *accuracy::cancellation<1>(parts, extra, Jet<1>{{1e6, 0}, {cplx(1e6, 0)}}, factor, checks, 0.0);
  const double u = 8.0 * 1.0 + 1e10 + 7.0;
  EXPECT_EQ(masses[0], u);
  // The value mass u is carried into the derivative through |factor| = |2i| = 2, computed as
  // fma(2, u, 0).
  EXPECT_EQ(masses[1], std::fma(2.0, u, 0.0));

  // derivative test with a zero denominator: positive mass -> infinite loss,
  // zero mass and zero estimate -> NaN; both fail
  accuracy::LossChecks<1> zero_scale;
  zero_scale.value = false;
  zero_scale.scales[0] = 0.0;
  // Only bound[1], the derivative mass, is set, so the value test, which zero_scale disables, has
  // nothing to see.
  Shells<1> d_heavy;
  d_heavy.bound[1] = 1.0;
  const Shells<1>* dparts[] = {&d_heavy};
  EXPECT_EQ(error_text(accuracy::cancellation<1>(dparts, Jet<1>{}, Jet<1>{}, no_factor, zero_scale, 0.0)),
            "Ewald split too small: its cancelling parts lose about inf of |dS| + max(|S|, 1) s in a derivative; "
            "use a larger split (eta = 0 selects one)");
  EXPECT_EQ(error_text(accuracy::cancellation<1>({}, Jet<1>{}, Jet<1>{}, no_factor, zero_scale, 0.0)),
            "Ewald split too small: its cancelling parts lose about NaN of |dS| + max(|S|, 1) s in a derivative; "
            "use a larger split (eta = 0 selects one)");
}

TEST(LatticeAccuracy, RoundingTimesAndRelative) {
  const Rounding<1> zero{};
  const Jet<1> inf{{INFINITY, 0.0}, {cplx(NAN, 0.0)}};
  // Zero bounds times an infinite or NaN jet stay zero rather than becoming NaN.
  EXPECT_EQ(Rounding<1>::times(zero, inf).bounds, (std::array<double, 2>{0.0, 0.0}));
  const Jet<1> x{{1.0, -2.0}, {cplx(-3.0, 0.0)}};
  // The largest modulus of x is 3 (|1-2i| is about 2.24), so 8 times 3 gives 24 for both entries.
  EXPECT_EQ(Rounding<1>::relative(x, 8.0).bounds, (std::array<double, 2>{24.0, 24.0}));
  Rounding<1> b;
  b[0] = 2.0;
  b[1] = 5.0;
  // Both entries use the largest modulus 3 of x. The value entry is 2 times 3, and the derivative
  // entry is 5 times 3 plus 2 times 3.
  EXPECT_EQ(Rounding<1>::times(b, x).bounds, (std::array<double, 2>{6.0, 5.0 * 3.0 + 2.0 * 3.0}));
}

}  // namespace
