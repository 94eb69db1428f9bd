#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/special/wigner/three_j.hpp"

namespace qw = quorix_core::special::wigner;

namespace {

struct ThreeJCase {
  int j1, j2, j3, m1, m2, m3;
  double value;
};

const std::vector<ThreeJCase> kReference = {
#include "../data/wigner3j_reference.inc"
};

// Exactly vanishing symbols (accidental zeros of the Racah sum and zeros by
// equal columns, j up to 257) and the symbols next to them in their rows.
const std::vector<ThreeJCase> kZeros = {
#include "../../../data/wigner3j_zero_reference.inc"
};

}  // namespace

TEST(Wigner3j, MatchesExactSymbols) {
  double worst = 0.0;
  for (const auto& c : kReference) {
    const double got = qw::wigner3j(c.j1, c.j2, c.j3, c.m1, c.m2, c.m3);
    // The scale of a row is about 1 / sqrt(2 j3 + 1); accidental zeros come out
    // as rounding noise on that scale.
    const double scale = 1.0 / std::sqrt(2.0 * c.j3 + 1.0);
    const double err = std::fabs(got - c.value) / (std::fabs(c.value) + 1e-3 * scale);
    worst = std::fmax(worst, err);
    EXPECT_LE(err, 1e-12) << c.j1 << " " << c.j2 << " " << c.j3 << " " << c.m1 << " " << c.m2 << " " << c.m3
                          << " got " << got << " want " << c.value;
  }
  RecordProperty("worst_relative_error", std::to_string(worst));
}

// The closed forms are exp(S / 2) with S a sum of log-factorials of size up to
// ~1e3, so a relative rounding of ~1e-13 is inherent at large degrees.
TEST(Wigner3j, ClosedFormsAndExactZeros) {
  EXPECT_EQ(qw::wigner3j(0, 0, 0, 0, 0, 0), 1.0);
  EXPECT_NEAR(qw::wigner3j(1, 1, 0, 0, 0, 0), -1.0 / std::sqrt(3.0), 1e-16);
  EXPECT_EQ(qw::wigner3j(1, 1, 1, 0, 0, 0), 0.0);
  for (int j : {2, 4}) EXPECT_EQ(qw::wigner3j(2, 3, j, 0, 0, 0), 0.0) << j;
  for (int j : {1, 3, 5}) EXPECT_NE(qw::wigner3j(2, 3, j, 0, 0, 0), 0.0) << j;
  // (j j 0; m -m 0) = (-1)^(j - m) / sqrt(2j + 1)
  for (int j : {0, 3, 17, 60}) {
    for (int m = -j; m <= j; m += (j > 5 ? 7 : 1)) {
      const double want = (((j - m) % 2) ? -1.0 : 1.0) / std::sqrt(2.0 * j + 1.0);
      EXPECT_NEAR(qw::wigner3j(j, j, 0, m, -m, 0), want, 1e-13 * std::fabs(want)) << j << " " << m;
    }
  }
}

TEST(Wigner3j, SelectionRulesGiveZero) {
  const int big = std::numeric_limits<int>::max(), small = std::numeric_limits<int>::min();
  const int cases[][6] = {
      {-1, 1, 1, 0, 0, 0},  {1, -1, 1, 0, 0, 0},  {1, 1, -1, 0, 0, 0}, {3, 1, 1, 0, 0, 0},
      {1, 1, 3, 0, 0, 0},   {1, 1, 1, 2, -2, 0},  {1, 1, 1, 0, 2, -2}, {1, 2, 1, 0, 2, -2},
      {1, 1, 1, 1, 0, 0},   {1, 1, 1, small, 0, 0}, {1, 1, 1, 0, 0, small}, {2, 2, 2, 0, 1, big},
  };
  for (const auto& c : cases) EXPECT_EQ(qw::wigner3j(c[0], c[1], c[2], c[3], c[4], c[5]), 0.0) << c[0] << c[1] << c[2];
}

TEST(Wigner3j, RowsAgreeWithSingleSymbols) {
  const int rows[][4] = {{2, 3, 0, 0}, {5, 5, 0, 0}, {7, 3, -2, 1}, {40, 37, 11, -30}, {60, 60, 0, 0},
                         {90, 20, -45, 3}, {0, 6, 0, 4}, {6, 0, -5, 0}, {25, 25, 25, -25}};
  for (const auto& r : rows) {
    const qw::Wigner3jRow row(r[0], r[1], r[2], r[3]);
    const int m3 = -r[2] - r[3];
    const int jmin = std::max(std::abs(r[0] - r[1]), std::abs(m3));
    ASSERT_EQ(row.first(), jmin);
    ASSERT_EQ(static_cast<int>(row.values().size()), r[0] + r[1] - jmin + 1);
    for (int j = jmin - 2; j <= r[0] + r[1] + 2; ++j) {
      const double single = qw::wigner3j(r[0], r[1], j, r[2], r[3], m3);
      EXPECT_NEAR(row.value(j), single, 1e-14 * (1.0 + std::fabs(single))) << r[0] << " " << r[1] << " j=" << j;
    }
  }
  const qw::Wigner3jRow a(2, 3, 0, 0);
  EXPECT_EQ(a.first(), 1);
  EXPECT_EQ(a.values().size(), 5u);
  const qw::Wigner3jRow empty(1, 1, 2, 0);
  EXPECT_EQ(empty.first(), 0);
  EXPECT_TRUE(empty.values().empty());
  for (int j : {-3, 0, 1, 2, 1000}) EXPECT_EQ(empty.value(j), 0.0);
  EXPECT_TRUE(qw::Wigner3jRow(-1, 2, 0, 0).values().empty());
  EXPECT_TRUE(qw::Wigner3jRow(2, 2, 0, std::numeric_limits<int>::min()).values().empty());
  const qw::Wigner3jRow single(4, 0, -3, 0);
  ASSERT_EQ(single.values().size(), 1u);
  EXPECT_EQ(single.values()[0], qw::detail::lowest(4, 0, -3, 0, 4));
}

// sum over m1 of (2j + 1) (j1 j2 j; m1 m2 m3) (j1 j2 j'; m1 m2 m3) = delta(j, j')
// at fixed m3 = -m1 - m2: exercises every row of one order sum, both sides of
// the meeting index.
TEST(Wigner3j, Orthogonality) {
  for (const auto& [j1, j2, m3] : std::vector<std::array<int, 3>>{{3, 2, 1}, {12, 9, -4}, {45, 38, 7}, {80, 80, 0}}) {
    std::vector<qw::Wigner3jRow> rows;
    for (int m1 = -j1; m1 <= j1; ++m1) {
      const int m2 = -m3 - m1;
      if (std::abs(m2) <= j2) rows.emplace_back(j1, j2, m1, m2);
    }
    const int jmin = std::max(std::abs(j1 - j2), std::abs(m3));
    for (int j = jmin; j <= j1 + j2; j += 3) {
      for (int jp = j; jp <= std::min(j + 4, j1 + j2); ++jp) {
        double s = 0.0;
        for (const auto& row : rows) s += row.value(j) * row.value(jp);
        EXPECT_NEAR((2.0 * j + 1.0) * s, j == jp ? 1.0 : 0.0, 1e-12) << j1 << " " << j2 << " " << j << " " << jp;
      }
    }
  }
}

// Exchanging the first two columns and reversing all orders each multiply the
// symbol by (-1)^(j1 + j2 + j).
TEST(Wigner3j, ColumnExchangeAndOrderReversal) {
  const int cases[][6] = {{3, 5, 4, 2, -1, -1}, {30, 17, 21, -11, 4, 7}, {70, 65, 99, 20, -31, 11}};
  for (const auto& c : cases) {
    const double v = qw::wigner3j(c[0], c[1], c[2], c[3], c[4], c[5]);
    const double sign = ((c[0] + c[1] + c[2]) % 2) ? -1.0 : 1.0;
    EXPECT_NEAR(qw::wigner3j(c[1], c[0], c[2], c[4], c[3], c[5]), sign * v, 1e-13 * std::fabs(v));
    EXPECT_NEAR(qw::wigner3j(c[0], c[1], c[2], -c[3], -c[4], -c[5]), sign * v, 1e-13 * std::fabs(v));
  }
}

// A symbol whose recurrence step cancels exactly is 0, from a single symbol,
// from its row and in every column order and order reversal; the symbols
// next to it keep their values. (8 3 6; 3 -1 -2) and (2 3 2; -1 2 -1) used
// to come back as 1.1e-17 and -4.3e-17.
TEST(Wigner3j, VanishingSymbolsAreExactlyZero) {
  int zeros = 0;
  for (const auto& c : kZeros) {
    const qw::Wigner3jRow row(c.j1, c.j2, c.m1, c.m2);
    const double single = qw::wigner3j(c.j1, c.j2, c.j3, c.m1, c.m2, c.m3);
    if (c.value != 0.0) {
      EXPECT_NEAR(single, c.value, 1e-11 * std::fabs(c.value)) << c.j1 << " " << c.j2 << " " << c.j3;
      EXPECT_NEAR(row.value(c.j3), c.value, 1e-11 * std::fabs(c.value)) << c.j1 << " " << c.j2 << " " << c.j3;
      continue;
    }
    ++zeros;
    EXPECT_EQ(single, 0.0) << c.j1 << " " << c.j2 << " " << c.j3 << " " << c.m1 << " " << c.m2;
    EXPECT_EQ(row.value(c.j3), 0.0) << c.j1 << " " << c.j2 << " " << c.j3 << " " << c.m1 << " " << c.m2;
    const int j[3] = {c.j1, c.j2, c.j3}, m[3] = {c.m1, c.m2, c.m3};
    const int orders[6][3] = {{0, 1, 2}, {1, 2, 0}, {2, 0, 1}, {1, 0, 2}, {0, 2, 1}, {2, 1, 0}};
    for (const auto& o : orders) {
      for (int s : {1, -1}) {
        EXPECT_EQ(qw::wigner3j(j[o[0]], j[o[1]], j[o[2]], s * m[o[0]], s * m[o[1]], s * m[o[2]]), 0.0)
            << j[o[0]] << " " << j[o[1]] << " " << j[o[2]] << " " << s * m[o[0]] << " " << s * m[o[1]];
        EXPECT_EQ(qw::Wigner3jRow(j[o[0]], j[o[1]], s * m[o[0]], s * m[o[1]]).value(j[o[2]]), 0.0);
      }
    }
  }
  EXPECT_GE(zeros, 70);
}

// Rows and single symbols report the same zeros over every row with
// j1, j2 <= 12 (each vanishing symbol there checked against exact Racah
// sums by scripts/special/check_wigner_zeros.py).
TEST(Wigner3j, RowsAndSymbolsAgreeOnZeros) {
  int zeros = 0;
  for (int j1 = 0; j1 <= 12; ++j1)
    for (int j2 = 0; j2 <= 12; ++j2)
      for (int m1 = -j1; m1 <= j1; ++m1)
        for (int m2 = -j2; m2 <= j2; ++m2) {
          const qw::Wigner3jRow row(j1, j2, m1, m2);
          for (int j = row.first(); j <= j1 + j2; ++j) {
            const bool single = qw::wigner3j(j1, j2, j, m1, m2, -m1 - m2) == 0.0;
            zeros += single;
            ASSERT_EQ(row.value(j) == 0.0, single) << j1 << " " << j2 << " " << j << " " << m1 << " " << m2;
          }
        }
  EXPECT_GT(zeros, 0);
}
