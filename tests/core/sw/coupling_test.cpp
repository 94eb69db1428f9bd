// Coupling coefficients of spherical translations.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/special/factorial.hpp"
#include "core/sw/coupling.hpp"

namespace {

namespace qc = quorix_core::sw::coupling;
using quorix_core::sw::Mode;
using quorix_core::special::wigner::Wigner3jRow;
using cplx = std::complex<double>;

std::vector<int> degrees(const std::vector<qc::SeriesTerm>& s) {
  std::vector<int> out;
  for (const auto& t : s) out.push_back(t.p);
  return out;
}

qc::Coupling both(int l1, int m1, int l2, int m2) { return qc::Coupling(l1, m1, l2, m2, Wigner3jRow(l1, l2, 0, 0), true, true); }

TEST(SwCoupling, SeriesDegreesAndDroppedZeros) {
  struct Case {
    int l1, m1, l2, m2;
    std::vector<int> a, b;
  };
  const std::vector<Case> cases{
      {1, 0, 1, 0, {2, 0}, {}},  // B's only candidate p = 1 has (1 1 1; 0 0 0) = 0
      {1, 1, 1, -1, {2}, {}},    // q = 2: B's grid p = 1 lies below |q|
      {3, 0, 5, 0, {8, 4, 2}, {}},          // A at p = 6: 3*4 + 5*6 - 6*7 = 0; B needs an order
      {3, 1, 5, 1, {8, 4, 2}, {7, 5, 3}},
      {3, 2, 5, -4, {8}, {7}},              // |q| = 6, p = 6 dropped again
      {3, -1, 5, 2, {8, 4}, {7, 5, 3}},
      {2, 1, 2, 1, {4, 2, 0}, {3, 1}},
      {8, 3, 3, 1, {11, 9, 7, 5}, {10, 8}},  // B at p = 6: (8 3 6; 3 -1 -2) = 0, an accidental zero
      {2, -1, 3, -2, {5, 3, 1}, {4}},        // B at p = 2: (2 3 2; -1 2 -1) = 0
  };
  for (const Case& c : cases) {
    const auto got = both(c.l1, c.m1, c.l2, c.m2);
    EXPECT_EQ(degrees(got.a), c.a) << c.l1 << " " << c.m1 << " " << c.l2 << " " << c.m2;
    EXPECT_EQ(degrees(got.b), c.b) << c.l1 << " " << c.m1 << " " << c.l2 << " " << c.m2;
  }
  // (1 0 1 0): both A coefficients are exactly 1 up to rounding: i^2 5 (2/15)(-2)(3/4) and (1/3)(4)(3/4).
  const auto c = both(1, 0, 1, 0);
  EXPECT_NEAR(std::abs(c.a[0].coefficient() - 1.0), 0.0, 1e-15);
  EXPECT_NEAR(std::abs(c.a[1].coefficient() - 1.0), 0.0, 1e-15);
}

// c = reduced sqrt((p-q)!/(p+q)!); a term is kept while its reduced
// coefficient is nonzero, also where c underflows (from (p+q)! ~ 1e325 on).
TEST(SwCoupling, ReducedCoefficientsKeepUnderflowedTerms) {
  struct Case {
    int l1, m1, l2, m2;
    bool in_range;
  };
  for (const Case& c : std::vector<Case>{{3, 1, 5, -2, true}, {44, 44, 44, -44, true}, {45, 45, 45, -45, false},
                                         {128, 128, 128, -128, false}, {45, -45, 45, 45, true}}) {
    const auto got = both(c.l1, c.m1, c.l2, c.m2);
    ASSERT_FALSE(got.a.empty()) << c.l1;
    EXPECT_EQ(got.a.front().p, c.l1 + c.l2);
    EXPECT_EQ(qc::in_range(got.a.front().coefficient()), c.in_range) << c.l1;
    for (const auto& t : got.a) {
      const double ratio = quorix_core::special::factorial_ratio_sqrt(t.p, c.m1 - c.m2);
      ASSERT_GT(std::abs(t.reduced()), 0.0);
      EXPECT_EQ(t.in_range(), qc::in_range(t.coefficient())) << t.p;
      if (c.in_range && std::isfinite(ratio)) {
        EXPECT_NEAR(std::abs(t.reduced() * ratio - t.coefficient()) / std::abs(t.coefficient()), 0.0, 1e-14);
      }
    }
  }
}

TEST(SwCoupling, RequestedSeriesOnly) {
  const Wigner3jRow row(2, 3, 0, 0);
  const qc::Coupling none(2, 1, 3, 0, row, false, false);
  EXPECT_TRUE(none.a.empty() && none.b.empty());
  const qc::Coupling a_only(2, 1, 3, 0, row, true, false);
  const auto full = both(2, 1, 3, 0);
  EXPECT_TRUE(a_only.b.empty());
  ASSERT_EQ(a_only.a.size(), full.a.size());
  for (std::size_t i = 0; i < full.a.size(); ++i) EXPECT_EQ(a_only.a[i].coefficient(), full.a[i].coefficient());
}

// A mode translated by nothing is itself: its degree-0 A coefficient is 1
// for every order, which pins the prefactor's sign (-1)^m1 against the
// alternating (l l 0; m -m 0).
TEST(SwCoupling, DegreeZeroSelfCouplingIsOne) {
  for (std::uint32_t l = 1; l <= 6; ++l) {
    for (int m = -static_cast<int>(l); m <= static_cast<int>(l); ++m) {
      for (bool helicity : {false, true}) {
        const Mode mode{l, m, 0};
        const auto terms = qc::terms(mode, mode, helicity);
        ASSERT_FALSE(terms.empty());
        int found = 0;
        for (const auto& t : terms) {
          if (t.p == 0) {
            ++found;
            EXPECT_NEAR(std::abs(t.coefficient - 1.0), 0.0, 1e-14) << l << " " << m;
          }
        }
        EXPECT_EQ(found, 1);
      }
    }
  }
}

TEST(SwCoupling, TermsByBasisAndPolarization) {
  const auto c = both(2, 1, 3, -1);  // source (2, 1), destination (3, -1)
  ASSERT_FALSE(c.a.empty());
  ASSERT_FALSE(c.b.empty());
  auto check = [&](const Mode& dst, const Mode& src, bool helicity, bool with_a, double b_factor) {
    const auto t = qc::terms(dst, src, helicity);
    std::vector<cplx> want;
    if (with_a)
      for (const auto& s : c.a) want.push_back(s.coefficient());
    if (b_factor != 0.0)
      for (const auto& s : c.b) want.push_back(b_factor * s.coefficient());
    ASSERT_EQ(t.size(), want.size());
    for (std::size_t i = 0; i < t.size(); ++i) {
      EXPECT_EQ(t[i].coefficient, want[i]);
      EXPECT_EQ(t[i].q, 2);  // source order minus destination order
    }
  };
  check({3, -1, 1}, {2, 1, 0}, true, false, 0.0);   // different helicities: nothing
  check({3, -1, 0}, {2, 1, 0}, true, true, -1.0);   // helicity 0: A - B
  check({3, -1, 1}, {2, 1, 1}, true, true, 1.0);    // helicity 1: A + B
  check({3, -1, 1}, {2, 1, 0}, false, false, 1.0);  // parity, different: B unscaled
  check({3, -1, 0}, {2, 1, 0}, false, true, 0.0);   // parity, equal: A
}

}  // namespace
