// The reciprocal-space term of one vector: every branch, its jets against
// central differences of the value instance, the closed and general forms of
// the cylindrical line, the plane cache, the small-split passes and the
// sheet codes.
#include <gtest/gtest.h>

#include <cmath>

#include "core/lattice/reciprocal_term.hpp"
#include "integrals/reference_data.hpp"
#include "test_support.hpp"

namespace {

using namespace quorix_core::lattice;
using namespace quorix_core::lattice::reciprocal;
using quorix_core::Result;
using quorix_core::numerics::jet::Jet;
using quorix_test::error_text;
using quorix_test::same_bits;

// The raw inputs of one term; derivative directions 0 k, 1-3 q, 4-6 r, 7 V.
struct Inputs8 {
  cplx k;
  std::array<double, 3> q;
  std::array<double, 3> r;
  double volume;
};

template <std::size_t N>
Jet<N> seeded(cplx v, std::size_t dir) {
  Jet<N> j = Jet<N>::constant(v);
  if constexpr (N > 0) {
    if (dir < N) j.derivatives[dir] = 1.0;
  }
  return j;
}

template <std::size_t N>
Result<Jet<N>> term(const Mode& mode, std::uint64_t d, const Inputs8& in, cplx eta, const SheetReference& sheet,
                    accuracy::Rounding<N>& rounding, reduced::PlaneCache* cache = nullptr,
                    accuracy::Rounding<N>* mass = nullptr) {
  const Jet<N> k = seeded<N>(in.k, 0);
  TermGeometry<N> point;
  inputs::Vec3<N> r;
  for (std::size_t c = 0; c < 3; ++c) {
    point.q[c] = seeded<N>(in.q[c], 1 + c);
    r[c] = seeded<N>(in.r[c], 4 + c);
  }
  point.w = Jet<N>::sum_squares(point.q) / (k * k);
  point.m = (point.w - Jet<N>::constant(1.0)) / (2.0 * eta * eta);
  if (point.m.value.imag() == 0.0) point.m.value = {point.m.value.real(), -0.0};
  return reciprocal_term<N>(mode, d, k, point, r, eta, sheet, seeded<N>(in.volume, 7), rounding, cache, nullptr,
                            mass);
}

cplx value(const Mode& mode, std::uint64_t d, const Inputs8& in, cplx eta, const SheetReference& sheet) {
  accuracy::Rounding<0> rounding;
  return term<0>(mode, d, in, eta, sheet, rounding)->value;
}

struct Case {
  const char* name;
  Mode mode;
  std::uint64_t d;
  Inputs8 in;
  cplx eta;
};

const Case kCases[] = {
    {"sph 3D", {WaveKind::Spherical, 2, 1}, 3, {{1.3, 0.2}, {0.4, -0.9, 0.7}, {0, 0, 0}, 1.2}, {0.6, 0.0}},
    {"sph 3D l=0", {WaveKind::Spherical, 0, 0}, 3, {{1.3, 0.2}, {0.4, -0.9, 0.7}, {0, 0, 0}, 1.2}, {0.6, 0.0}},
    {"sph 2D", {WaveKind::Spherical, 3, -1}, 2, {{1.3, 0.2}, {0.4, -0.9, 0}, {0, 0, 0.35}, 1.1}, {0.6, 0.0}},
    {"sph 2D far", {WaveKind::Spherical, 2, 2}, 2, {{1.3, 0.2}, {0.4, -0.9, 0}, {0, 0, 3.5}, 1.1}, {0.6, 0.0}},
    {"sph 2D flat", {WaveKind::Spherical, 3, 1}, 2, {{1.3, 0.2}, {2.1, 1.4, 0}, {0, 0, 0}, 1.1}, {0.6, 0.0}},
    {"sph 1D", {WaveKind::Spherical, 3, 1}, 1, {{1.3, 0.2}, {0, 0, 0.8}, {0.3, -0.25, 0}, 1.4}, {0.6, 0.0}},
    {"sph 1D far", {WaveKind::Spherical, 2, 0}, 1, {{1.3, 0.2}, {0, 0, 2.8}, {2.3, -1.25, 0}, 1.4}, {0.6, 0.0}},
    {"cyl 2D", {WaveKind::Cylindrical, -2, 0}, 2, {{1.3, 0.2}, {0.4, -0.9, 0}, {0, 0, 0}, 1.1}, {0.6, 0.0}},
    {"cyl 1D", {WaveKind::Cylindrical, 3, 0}, 1, {{1.3, 0.2}, {0.8, 0, 0}, {0, 0.3, 0}, 1.4}, {0.6, 0.0}},
    {"cyl 1D far", {WaveKind::Cylindrical, -2, 0}, 1, {{1.3, 0.2}, {3.1, 0, 0}, {0, 2.7, 0}, 1.4}, {0.6, 0.0}},
};

// Every seeded direction of width N (the first min(N, 8) of k, q, r, V).
template <std::size_t N>
void check_jets(const Case& c) {
  const SheetReference sheet = SheetReference::make(c.in.k, c.eta);
  accuracy::Rounding<N> rounding;
  const auto jet = term<N>(c.mode, c.d, c.in, c.eta, sheet, rounding);
  ASSERT_TRUE(jet) << c.name;
  const cplx v0 = value(c.mode, c.d, c.in, c.eta, sheet);
  EXPECT_LT(std::abs(jet->value - v0), 1e-13 * std::abs(v0)) << c.name;
  double scale = std::abs(jet->value);
  for (const auto& x : jet->derivatives) scale = std::fmax(scale, std::abs(x));
  const double h = 1e-6;
  for (std::size_t dir = 0; dir < std::min<std::size_t>(N, 8); ++dir) {
    Inputs8 plus = c.in, minus = c.in;
    if (dir == 0) plus.k += h, minus.k -= h;
    if (dir >= 1 && dir <= 3) plus.q[dir - 1] += h, minus.q[dir - 1] -= h;
    if (dir >= 4 && dir <= 6) plus.r[dir - 4] += h, minus.r[dir - 4] -= h;
    if (dir == 7) plus.volume += h, minus.volume -= h;
    const cplx fd = (value(c.mode, c.d, plus, c.eta, sheet) - value(c.mode, c.d, minus, c.eta, sheet)) / (2 * h);
    EXPECT_LT(std::abs(jet->derivatives[dir] - fd), 1e-7 * scale) << c.name << " width " << N << " direction " << dir;
  }
}

TEST(LatticeReciprocalTerm, JetsAgainstCentralDifferences) {
  for (const Case& c : kCases) {
    check_jets<1>(c);
    check_jets<6>(c);
    check_jets<10>(c);
    check_jets<16>(c);
  }
}

TEST(LatticeReciprocalTerm, CylindricalLineClosedAndGeneralFormsAgree) {
  // r_y = 0: the value instance sums gamma values by recurrence, the jets run
  // the general series; both directions of the recurrence (|z| <= 4 and beyond)
  for (std::int32_t m : {0, 1, -2, 3, 6, -7}) {
    for (double qx : {0.8, 2.9, 6.5}) {
      const Inputs8 in{{1.3, 0.2}, {qx, 0, 0}, {0, 0, 0}, 1.4};
      const cplx eta(0.6, 0.0);
      const SheetReference sheet = SheetReference::make(in.k, eta);
      const Mode mode{WaveKind::Cylindrical, m, 0};
      accuracy::Rounding<1> r1;
      const cplx closed = value(mode, 1, in, eta, sheet);
      const cplx general = term<1>(mode, 1, in, eta, sheet, r1)->value;
      EXPECT_LT(std::abs(closed - general), 1e-12 * std::abs(general)) << m << " " << qx;
    }
  }
}

TEST(LatticeReciprocalTerm, SeriesTermsReportTheMassOfTheirPieces) {
  // The mass leaves the term's bits alone and bounds its size; at a large
  // split the pieces of a high order dwarf the term they sum to. The terms
  // with an exponential kernel (cylindrical 2D, spherical 3D) have no pieces.
  const auto check = [](const Case& c, cplx eta) {
    const SheetReference sheet = SheetReference::make(c.in.k, eta);
    accuracy::Rounding<0> r0, mass0;
    const cplx plain = term<0>(c.mode, c.d, c.in, eta, sheet, r0)->value;
    const cplx with = term<0>(c.mode, c.d, c.in, eta, sheet, r0, nullptr, &mass0)->value;
    EXPECT_TRUE(same_bits(plain, with)) << c.name;
    accuracy::Rounding<6> r6, mass6;
    const Jet<6> jet = *term<6>(c.mode, c.d, c.in, eta, sheet, r6, nullptr, &mass6);
    EXPECT_TRUE((jet - *term<6>(c.mode, c.d, c.in, eta, sheet, r6)).is_zero()) << c.name;
    if (c.d == 3 || (c.d == 2 && c.mode.kind == WaveKind::Cylindrical)) {
      EXPECT_TRUE(mass0.is_zero() && mass6.is_zero()) << c.name;
      return 0.0;
    }
    EXPECT_GE(mass0[0], 8.0 * std::abs(plain)) << c.name;
    for (std::size_t i = 0; i <= 6; ++i) EXPECT_GE(mass6[i], 8.0 * std::abs(component(jet, i))) << c.name << i;
    return mass0[0] / std::abs(plain);
  };
  for (const Case& c : kCases) check(c, c.eta);
  const Case on_axis{"cyl 1D m=12", {WaveKind::Cylindrical, 12, 0}, 1, {{2.8, 0.0}, {60.0, 0, 0}, {0, 0, 0}, 1.0},
                     {20.0, 0.0}};
  const Case sph_axis{"sph 1D l=12", {WaveKind::Spherical, 12, 0}, 1, {{2.3, 0.0}, {0, 0, 60.0}, {0, 0, 0}, 1.0},
                      {20.0, 0.0}};
  const Case off_plane{"sph 2D l=12", {WaveKind::Spherical, 12, -3}, 2,
                      {{2.3, 0.0}, {0.4, -0.9, 0}, {0, 0, 0.25}, 1.0}, {20.0, 0.0}};
  EXPECT_GT(check(on_axis, on_axis.eta), 1e3);
  EXPECT_GT(check(sph_axis, sph_axis.eta), 1e3);
  EXPECT_GT(check(off_plane, off_plane.eta), 1e3);
}

TEST(LatticeReciprocalTerm, PlaneCacheIsBitIdentical) {
  const Inputs8 in{{1.3, 0.2}, {0.4, -0.9, 0}, {0, 0, 0}, 1.1};
  const cplx eta(0.6, 0.0);
  const SheetReference sheet = SheetReference::make(in.k, eta);
  reduced::PlaneCache cache;
  for (std::int32_t m : {0, 2, -2}) {
    const Mode mode{WaveKind::Spherical, 4, m};
    accuracy::Rounding<0> r0;
    const cplx plain = term<0>(mode, 2, in, eta, sheet, r0)->value;
    const cplx cached = term<0>(mode, 2, in, eta, sheet, r0, &cache)->value;
    EXPECT_TRUE(same_bits(plain, cached)) << m;
    accuracy::Rounding<10> r10;
    EXPECT_TRUE((*term<10>(mode, 2, in, eta, sheet, r10) - *term<10>(mode, 2, in, eta, sheet, r10, &cache)).is_zero());
  }
  EXPECT_FALSE(cache.values.empty());
}

TEST(LatticeReciprocalTerm, SmallSplitPassesAgree) {
  // a small split makes |V| large: the odd orders come from the even-order
  // table or from single Kambe integrals; both give the term
  const cplx eta(0.12, 0.0);
  for (const Case& c : kCases) {
    if (c.d == 3 || (c.d == 2 && c.mode.kind == WaveKind::Cylindrical)) continue;
    Inputs8 in = c.in;
    for (double& x : in.r) x *= 40.0;
    SheetReference sheet = SheetReference::make(in.k, eta);
    ASSERT_TRUE(sheet.small_split);
    const cplx weighed = value(c.mode, c.d, in, eta, sheet);
    sheet.small_split = false;
    const cplx single_pass = value(c.mode, c.d, in, eta, sheet);
    EXPECT_LT(std::abs(weighed - single_pass), 1e-9 * std::fmax(std::abs(single_pass), 1e-300)) << c.name;
  }
}

TEST(LatticeReciprocalTerm, ClosedFormsAndZeros) {
  const cplx eta(0.6, 0.0), k(1.3, 0.2);
  const SheetReference sheet = SheetReference::make(k, eta);
  // l = 0 in 3D: 2 pi i K(z) / (sqrt(4 pi) V k^3 eta^2)
  const Inputs8 in{k, {0.4, -0.9, 0.7}, {0, 0, 0}, 1.2};
  const double q2 = 0.16 + 0.81 + 0.49;
  const cplx z = (q2 / (k * k) - 1.0) / (2.0 * eta * eta);
  const cplx kernel = std::exp(-z) / (-z);
  const cplx expected = cplx(0, 2 * M_PI) * kernel / (std::sqrt(4 * M_PI) * 1.2 * k * k * k * eta * eta);
  EXPECT_LT(std::abs(value({WaveKind::Spherical, 0, 0}, 3, in, eta, sheet) - expected), 1e-14 * std::abs(expected));
  // q = 0: zero for l > 0 (3D) and m != 0 (2D cylindrical, 2D spherical)
  const Inputs8 origin{k, {0, 0, 0}, {0, 0, 0.3}, 1.2};
  EXPECT_EQ(value({WaveKind::Spherical, 2, 1}, 3, origin, eta, sheet), cplx(0.0, 0.0));
  EXPECT_EQ(value({WaveKind::Cylindrical, 2, 0}, 2, origin, eta, sheet), cplx(0.0, 0.0));
  EXPECT_EQ(std::abs(value({WaveKind::Spherical, 2, 1}, 2, origin, eta, sheet)), 0.0);
  // 2D spherical in the plane with l - |m| odd: zero value, but not zero derivative along r_z
  const Inputs8 flat{k, {0.4, -0.9, 0}, {0, 0, 0}, 1.1};
  EXPECT_EQ(std::abs(value({WaveKind::Spherical, 3, 0}, 2, flat, eta, sheet)), 0.0);
  accuracy::Rounding<10> r10;
  EXPECT_GT(std::abs(term<10>({WaveKind::Spherical, 3, 0}, 2, flat, eta, sheet, r10)->derivatives[6]), 0.0);
  // 1D spherical on the line with m != 0: exactly zero, rounding untouched
  accuracy::Rounding<0> r0;
  const Inputs8 line{k, {0, 0, 0.8}, {0, 0, 0.2}, 1.4};
  EXPECT_EQ(term<0>({WaveKind::Spherical, 3, 1}, 1, line, eta, sheet, r0)->value, cplx(0.0, 0.0));
  EXPECT_EQ(r0[0], 0.0);
  // off the line, the Kambe path of even orders reports a bound
  const Inputs8 off{k, {0, 0, 0.8}, {2.3, -1.25, 0}, 1.4};
  (void)term<0>({WaveKind::Spherical, 2, 0}, 1, off, eta, sheet, r0);
  EXPECT_GT(r0[0], 0.0);

  for (const auto& [kind, d] : {std::pair{WaveKind::Cylindrical, 3ull}, {WaveKind::Spherical, 0ull},
                                {WaveKind::Spherical, 4ull}, {WaveKind::Cylindrical, 0ull}}) {
    accuracy::Rounding<0> r;
    EXPECT_EQ(error_text(term<0>({kind, 1, 0}, d, in, eta, sheet, r)), "invalid lattice dimension");
  }
}

TEST(LatticeReciprocalTerm, PlaneTermAgainstMpmath) {
  const auto rows = quorix_test::read_table("plane_term_reference.txt", "lattice");
  ASSERT_EQ(rows.size(), 14u);
  double worst = 0.0;
  for (const auto& row : rows) {
    const Mode mode{WaveKind::Spherical, static_cast<std::int32_t>(row[0]), static_cast<std::int32_t>(row[1])};
    const Inputs8 in{{row[2], row[3]}, {row[4], row[5], 0.0}, {0.0, 0.0, 0.0}, row[6]};
    const cplx eta(row[7], 0.0);
    const cplx expected(row[8], row[9]);
    const SheetReference sheet = SheetReference::make(in.k, eta);
    const double e = std::abs(value(mode, 2, in, eta, sheet) - expected) / std::abs(expected);
    worst = std::fmax(worst, e);
    EXPECT_LT(e, 1e-13) << row[0] << " " << row[1];
    accuracy::Rounding<10> r10;
    EXPECT_LT(std::abs(term<10>(mode, 2, in, eta, sheet, r10)->value - expected), 1e-13 * std::abs(expected));
  }
  std::printf("2D spherical term in the plane: worst relative error %.2e\n", worst);
}

TEST(LatticeReciprocalTerm, SheetCodes) {
  // a propagating order of a real k: code 1 with angle -pi - theta, bounded or not
  const SheetReference bounded = SheetReference::make(1.0, 0.5);
  ASSERT_TRUE(bounded.bounded);
  auto s = sheet_of({0.3, 0.0}, bounded);
  EXPECT_EQ(s.kind, reduced::Sheet::Kind::Angle);
  EXPECT_EQ(s.angle, -M_PI - bounded.theta);
  // bounded and Re D <= 0: code 0
  EXPECT_EQ(sheet_of({-0.3, 0.0}, bounded).kind, reduced::Sheet::Kind::Lower);
  EXPECT_EQ(sheet_of({NAN, 0.0}, bounded).kind, reduced::Sheet::Kind::Lower);
  // not bounded: an evanescent order gets code 1 with angle -theta
  SheetReference open = bounded;
  open.bounded = false;
  s = sheet_of({-0.3, 0.0}, open);
  EXPECT_EQ(s.kind, reduced::Sheet::Kind::Angle);
  EXPECT_EQ(s.angle, -open.theta);
  // arg (k eta)^2 beyond pi/2 - 0.5 is not bounded
  EXPECT_FALSE(SheetReference::make({1.0, 1.0}, 0.5).bounded);
  EXPECT_NEAR(bounded.tan_squared, std::pow(std::tan(0.5), 2), 1e-16);
  EXPECT_TRUE(SheetReference::make(1.0, 0.1).small_split);
  EXPECT_FALSE(SheetReference::make(1.0, 0.5).small_split);
}

}  // namespace
