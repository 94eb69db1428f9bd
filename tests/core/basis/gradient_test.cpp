/*
 * Unit tests for expansion gradients: zero-initialised plain and lattice gradients, accumulation
 * of lattice cotangent blocks, validation of expansion tangents, and how pair_tangent combines a
 * wavenumber tangent with a displacement tangent.
 */
#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <vector>

#include "core/basis/gradient.hpp"
#include "test_support.hpp"

namespace {

namespace qb = quorix_core::basis;
using cplx = std::complex<double>;
using quorix_test::error_text;
using quorix_test::same_bits;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr const char* kMessage = "expansion tangents must be finite and match inputs";

TEST(ExpansionGradient, ZerosAndLatticeAccumulation) {
  // Zero counts give empty position lists and zero wavenumbers. A count of 2^62 destination
  // positions fails with an allocation error instead of allocating.
  const auto empty = qb::ExpansionGradient::zeros(0, 0);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->destination_positions.empty());
  EXPECT_TRUE(empty->source_positions.empty());
  EXPECT_EQ(empty->ks[0], cplx{});
  EXPECT_EQ(empty->ks[1], cplx{});

  const auto g = qb::ExpansionGradient::zeros(2, 3);
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g->destination_positions, (std::vector<qb::Position>(2, {0, 0, 0})));
  EXPECT_EQ(g->source_positions.size(), 3u);
  EXPECT_EQ(error_text(qb::ExpansionGradient::zeros(std::uint64_t{1} << 62, 0)),
            "cannot allocate more than 18446744073709551615 bytes");

  // The third argument sets the lattice dimension. With dimension 2, only the leading 2×2 block of
  // the 3×3 cotangent and its first two kpar entries are added, so lattice(1,0) takes row 1,
  // column 0, which is 4.
  auto lat = std::move(qb::LatticeExpansionGradient::zeros(1, 1, 2)).value();
  ASSERT_EQ(lat.kpar.size(), 2u);
  ASSERT_EQ(lat.lattice.rows(), 2);
  ASSERT_EQ(lat.lattice.cols(), 2);
  EXPECT_EQ(lat.lattice.norm(), 0.0);
  const qb::LatticeCotangent part{{1, 2, 3}, {{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}}};
  lat.add_lattice(part);
  EXPECT_EQ(lat.kpar, (std::vector<double>{1, 2}));
  EXPECT_EQ(lat.lattice(0, 0), 1);
  EXPECT_EQ(lat.lattice(0, 1), 2);
  EXPECT_EQ(lat.lattice(1, 0), 4);
  EXPECT_EQ(lat.lattice(1, 1), 5);
  lat.add_lattice(part);  // blocks accumulate
  EXPECT_EQ(lat.kpar, (std::vector<double>{2, 4}));
  EXPECT_EQ(lat.lattice(1, 0), 8);

  // With dimension 3 the whole block is added, so lattice(2,1) is 8 and kpar[2] is 3.
  auto three = std::move(qb::LatticeExpansionGradient::zeros(0, 0, 3)).value();
  three.add_lattice(part);
  EXPECT_EQ(three.lattice(2, 1), 8);
  EXPECT_EQ(three.kpar[2], 3);
}

TEST(ExpansionGradient, TangentValidation) {
  using P = std::vector<qb::Position>;
  const P two{{1, 2, 3}, {-1, 0, 0.5}};
  const P one{{0, 0, 0}};
  const std::array<cplx, 2> ks{cplx{1, 0}, cplx{0, -1}};
  struct Case {
    const char* name;
    P destination, source;
    std::array<cplx, 2> ks;
    bool ok;
  };
  // The call expects two destinations and one source. A wrong count, or any non-finite coordinate
  // or wavenumber part, fails with the one message.
  const Case cases[] = {
      {"valid", two, one, ks, true},
      {"one destination too few", one, one, ks, false},
      {"one source too many", two, two, ks, false},
      {"NaN in a source tangent", two, P{{0, kNaN, 0}}, ks, false},
      {"infinite destination z", P{{1, 2, 3}, {0, 0, -kInf}}, one, ks, false},
      {"infinite imaginary part of the second wavenumber", two, one, {cplx{1, 0}, cplx{0, kInf}}, false},
      {"NaN real part of the first wavenumber", two, one, {cplx{kNaN, 0}, cplx{0, 0}}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_text(qb::validate_expansion_tangent(c.destination, c.source, c.ks, 2, 1)),
              c.ok ? "<ok>" : kMessage)
        << c.name;
  }
}

TEST(ExpansionGradient, PairTangent) {
  const std::vector<qb::Position> dest{{0.5, -1.0, 2.0}, {1.0, 1.0, 1.0}};
  const std::vector<qb::Position> src{{0.25, 0.0, -1.0}, {1.0, 1.0, 1.0}};
  const std::array<cplx, 2> kt{cplx{0.3, -0.2}, cplx{-1.5, 0.75}};
  const cplx c{2.0, 1.0};
  const std::array<cplx, 3> g{cplx{1.0, 2.0}, cplx{-0.5, 0.25}, cplx{3.0, -1.0}};
  // Displacement tangent (0.25, -1, 3) against wavenumber 1.
  const cplx t = qb::pair_tangent(dest, src, kt, {0, 0, 1}, c, g);
  // Traced: c·kt[1] = (2+i)(-1.5+0.75i) = -3.75 + 0i, plus the displacement tangent dest[0] -
  // src[0] = (0.25, -1, 3) dotted with g.
  const cplx ct{2.0 * -1.5 - 1.0 * 0.75, 2.0 * 0.75 + 1.0 * -1.5};
  const cplx s = 0.25 * g[0] + (-1.0) * g[1] + 3.0 * g[2];
  EXPECT_TRUE(same_bits(t, ct + s)) << t;
  // Equal position tangents give c t exactly.
  EXPECT_TRUE(same_bits(qb::pair_tangent(dest, src, kt, {1, 1, 0}, c, g), {2.0 * 0.3 + 0.2, 2.0 * -0.2 + 0.3}));
  // An index outside the lists is a broken invariant of the caller.
  EXPECT_THROW(qb::pair_tangent(dest, src, kt, {2, 0, 0}, c, g), quorix_core::InternalError);
  // A wavenumber index of 2 likewise exceeds the two-entry kt list.
  EXPECT_THROW(qb::pair_tangent(dest, src, kt, {0, 0, 2}, c, g), quorix_core::InternalError);
}

}  // namespace
