// One shell of the direct lattice sum, every jet width, against an
// independent mpmath evaluation and against central differences.
#include <gtest/gtest.h>

#include <cmath>

#include "core/lattice/direct.hpp"
#include "integrals/reference_data.hpp"
#include "test_support.hpp"

namespace {

using namespace quorix_core::lattice;
using inputs::Inputs;
using quorix_core::Result;
using quorix_core::numerics::jet::Jet;
using quorix_test::error_text;
using cplx = std::complex<double>;

struct Case {
  Mode mode;
  std::uint64_t d;
  Matrix3 a;
  Vector3 kpar;
  Vector3 r;
  cplx k;
};

cell::BlochLattice lattice_of(const Case& c) { return *cell::BlochLattice::from_array(c.a, c.kpar, c.d); }

template <std::size_t N>
Result<Jet<N>> shell(const Case& c, std::int64_t i) {
  const auto in = Inputs<N>::make(lattice_of(c), c.r, c.k, c.mode.kind);
  return direct::direct_shell<N>(c.mode, in, i, c.a[0][0]);
}

// Sum of shells lo..hi at width N (value only).
template <std::size_t N>
cplx shells_value(const Case& c, std::int64_t lo, std::int64_t hi) {
  cplx s{};
  for (std::int64_t i = lo; i <= hi; ++i) {
    const auto v = shell<N>(c, i);
    EXPECT_TRUE(v) << error_text(v);
    if (v) s += v->value;
  }
  return s;
}

TEST(LatticeDirect, AgainstMpmath) {
  const auto rows = quorix_test::read_table("direct_reference.txt", "lattice");
  ASSERT_EQ(rows.size(), 33u);
  double worst = 0.0;
  for (const auto& row : rows) {
    Case c;
    c.mode = {row[0] == 0.0 ? WaveKind::Spherical : WaveKind::Cylindrical, static_cast<std::int32_t>(row[1]),
              static_cast<std::int32_t>(row[2])};
    c.d = static_cast<std::uint64_t>(row[3]);
    for (int k = 0; k < 9; ++k) c.a[k / 3][k % 3] = row[4 + k];
    c.kpar = {row[13], row[14], row[15]};
    c.r = {row[16], row[17], row[18]};
    c.k = {row[19], row[20]};
    const bool half_cell = row[21] == 2.0;
    const auto lo = static_cast<std::int64_t>(row[22]), hi = static_cast<std::int64_t>(row[23]);
    const cplx expected(row[24], row[25]);
    const auto error = [&](cplx v) { return std::abs(v - expected) / std::fmax(std::abs(expected), 1e-300); };
    const double e0 = error(shells_value<0>(c, lo, hi));
    EXPECT_LT(e0, 1e-12) << row[0] << " l " << row[1] << " d " << c.d << " shells " << lo << ".." << hi;
    worst = std::fmax(worst, e0);
    if (half_cell) {
      EXPECT_EQ(error_text(shell<1>(c, lo)),
                "direct half-cell shell grouping changes discontinuously; use the Ewald sum for adjoints");
      continue;
    }
    EXPECT_LT(error(shells_value<1>(c, lo, hi)), 1e-12);
    const double ej = c.d == 1 ? error(shells_value<6>(c, lo, hi))
                      : c.d == 2 ? error(shells_value<10>(c, lo, hi))
                                 : error(shells_value<16>(c, lo, hi));
    EXPECT_LT(ej, 1e-12);
  }
  std::printf("direct shells: worst relative error %.2e\n", worst);
}

// Every derivative of a width 4 + d + d^2 shell against central differences
// of the value instance: a complex k step (the sum is analytic in k), real
// steps along the shift, the Bloch vector and the lattice entries.
template <std::size_t N>
void check_gradient(const Case& c, std::int64_t i) {
  const auto jet = shell<N>(c, i);
  ASSERT_TRUE(jet) << error_text(jet);
  const auto one = shell<1>(c, i);
  ASSERT_TRUE(one);
  const double h = 1e-6;
  const auto value = [&](const Case& x) { return shell<0>(x, i)->value; };
  double scale = std::abs(jet->value);
  for (const auto& d : jet->derivatives) scale = std::fmax(scale, std::abs(d));
  const auto expect_close = [&](cplx got, cplx fd, const char* what, std::size_t dir) {
    EXPECT_LT(std::abs(got - fd), 1e-7 * scale) << what << " " << dir << " d " << c.d << " got " << got << " fd " << fd;
  };
  Case plus = c, minus = c;
  plus.k += h;
  minus.k -= h;
  expect_close(jet->derivatives[0], (value(plus) - value(minus)) / (2 * h), "k", 0);
  expect_close(one->derivatives[0], jet->derivatives[0], "k width 1", 0);
  EXPECT_EQ(one->value, jet->value);
  for (std::size_t j = 0; j < 3; ++j) {
    plus = c, minus = c;
    plus.r[j] += h;
    minus.r[j] -= h;
    expect_close(jet->derivatives[1 + j], (value(plus) - value(minus)) / (2 * h), "r", j);
  }
  for (std::size_t j = 0; j < c.d; ++j) {
    plus = c, minus = c;
    plus.kpar[j] += h;
    minus.kpar[j] -= h;
    expect_close(jet->derivatives[4 + j], (value(plus) - value(minus)) / (2 * h), "kpar", j);
  }
  for (std::size_t b = 0; b < c.d; ++b) {
    for (std::size_t e = 0; e < c.d; ++e) {
      plus = c, minus = c;
      plus.a[b][e] += h;
      minus.a[b][e] -= h;
      const std::size_t dir = 4 + c.d + b * c.d + e;
      expect_close(jet->derivatives[dir], (value(plus) - value(minus)) / (2 * h), "a", dir);
    }
  }
  // the unpacked gradient pushed along one tangent of every input at once
  SumTangent t;
  t.dk = {0.3, -0.2};
  t.dr = {0.5, -0.25, 0.75};
  plus = c, minus = c;
  plus.k += h * t.dk;
  minus.k -= h * t.dk;
  for (std::size_t j = 0; j < 3; ++j) plus.r[j] += h * t.dr[j], minus.r[j] -= h * t.dr[j];
  for (std::size_t b = 0; b < c.d; ++b) {
    t.dkpar[b] = 0.1 * (b + 1);
    plus.kpar[b] += h * t.dkpar[b], minus.kpar[b] -= h * t.dkpar[b];
    for (std::size_t e = 0; e < c.d; ++e) {
      t.da[b][e] = 0.2 - 0.15 * (b + 2 * e);
      plus.a[b][e] += h * t.da[b][e], minus.a[b][e] -= h * t.da[b][e];
    }
  }
  expect_close(Derivatives::pushforward(inputs::unpack(*jet, c.d), t), (value(plus) - value(minus)) / (2 * h),
               "pushforward", 0);
}

TEST(LatticeDirect, JetsAgainstCentralDifferences) {
  const cplx k(1.3, 0.5);
  const Case cases[] = {
      {{WaveKind::Spherical, 2, 1}, 1, {{{1.1, 0, 0}}}, {0.4, 0, 0}, {0.3, -0.2, 0.35}, k},
      {{WaveKind::Spherical, 3, -2}, 2, {{{1.0, 0.1, 0}, {0.3, 0.9, 0}}}, {0.4, -0.7, 0}, {0.2, 0.15, 0.4}, k},
      {{WaveKind::Spherical, 2, 2}, 3, {{{1.0, 0, 0.1}, {0.2, 1.0, 0}, {0, 0.1, 1.1}}}, {0.3, -0.2, 0.1},
       {0.2, 0.3, -0.1}, k},
      {{WaveKind::Cylindrical, 3, 0}, 1, {{{1.2, 0, 0}}}, {0.5, 0, 0}, {0.3, 0.25, 0}, k},
      {{WaveKind::Cylindrical, -2, 0}, 2, {{{1.0, 0.2, 0}, {-0.1, 1.1, 0}}}, {0.2, 0.6, 0}, {0.35, -0.15, 0}, k},
      {{WaveKind::Cylindrical, 0, 0}, 2, {{{1.0, 0.0, 0}, {0.0, 1.0, 0}}}, {0.2, 0.1, 0}, {0.25, 0.5, 0}, k},
  };
  for (const Case& c : cases) {
    for (std::int64_t i : {0, 1, 2}) {
      if (c.d == 1) check_gradient<6>(c, i);
      if (c.d == 2) check_gradient<10>(c, i);
      if (c.d == 3) check_gradient<16>(c, i);
    }
  }
}

TEST(LatticeDirect, SkippedPointsAndGroupings) {
  const Case square{{WaveKind::Spherical, 1, 1}, 2, {{{1, 0, 0}, {0, 1, 0}}}, {0.1, 0.2, 0}, {0, 0, 0}, 1.0};
  // shell 0 with a zero shift is exactly zero, in every width
  EXPECT_EQ(shell<0>(square, 0)->value, cplx(0.0, 0.0));
  EXPECT_TRUE(shell<10>(square, 0)->is_zero());
  // a shift onto a lattice point of shell 1: that point adds nothing, the others do
  Case onto = square;
  onto.r = {-1.0, 0.0, 0.0};  // R = (1, 0) is -r
  Case near = onto;
  near.r[1] = 1e-9;
  EXPECT_TRUE(shell<0>(onto, 1));
  EXPECT_TRUE(std::isfinite(std::abs(shell<0>(onto, 1)->value)));
  EXPECT_GT(std::abs(shell<0>(near, 1)->value), 1e6);  // the near-singular term is there when off the point

  // a one-dimensional lattice, shift 3a/2 on the line: ordinary shells {-i, i}
  Case line{{WaveKind::Spherical, 1, 0}, 1, {{{1.5, 0, 0}}}, {0.3, 0, 0}, {0, 0, 2.25}, {1.3, 0.5}};
  EXPECT_TRUE(shell<6>(line, 1));
  // half a pitch with an off-line component: ordinary shells, jets allowed
  line.r = {1e-300, 0, 0.75};
  EXPECT_TRUE(shell<6>(line, 1));
  line.r = {0, 0, 0.75};
  EXPECT_EQ(error_text(shell<16 - 10>(line, 1)),
            "direct half-cell shell grouping changes discontinuously; use the Ewald sum for adjoints");
  EXPECT_TRUE(shell<0>(line, 1));

  EXPECT_EQ(error_text(shell<0>(square, -1)), "cube requires dimension 1, 2 or 3 and nonnegative size");
  const Case negative{{WaveKind::Spherical, -1, 0}, 2, {{{1, 0, 0}, {0, 1, 0}}}, {}, {0.1, 0.2, 0.3}, 1.0};
  EXPECT_EQ(error_text(shell<10>(negative, 1)), "invalid degree");
  // a failing radial function ends the shell with its own error
  const Case huge{{WaveKind::Cylindrical, 20, 0}, 1, {{{1, 0, 0}}}, {}, {1e-300, 0, 0}, 1.0};
  EXPECT_FALSE(shell<0>(huge, 0));
}

}  // namespace
