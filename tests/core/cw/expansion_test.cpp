// Cylindrical expansion matrices: entries against single translations,
// Graf's addition theorem, the table of distinct couplings, tangents against
// central differences, the dot-product test of the cotangents, saved states
// and thread-count independence.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <cstring>
#include <optional>
#include <random>
#include <vector>

#include "core/cw/expansion.hpp"
#include "core/threads/threads.hpp"
#include "test_support.hpp"

namespace {

using quorix_core::basis::Position;
using quorix_core::cw::Mode;
using quorix_core::cw::cartesian::cartesian_translation;
using quorix_core::cw::expansion::axial_groups;
using quorix_core::cw::expansion::CwBasis;
using quorix_core::cw::expansion::expansion;
using quorix_core::cw::expansion::ExpansionResidual;
using quorix_core::cw::expansion::Matrix;
using quorix_core::cw::expansion::Wavenumbers;
using quorix_test::error_text;
using quorix_test::ThreadBudget;
using cplx = std::complex<double>;

// Orders -mmax..mmax for each kz and polarization at every position.
CwBasis rods(std::vector<Position> positions, std::vector<double> kzs, int mmax, std::vector<std::uint8_t> pols) {
  // Modes are stored position-major, then by axial wavenumber in the order given, then by order m,
  // with polarization innermost. For example, with two kz values, mmax 1 and pols {0, 1}, each kz
  // block holds 3 orders × 2 polarizations = 6 modes, so mode 6 is position 0, second kz, m = -1,
  // first polarization.
  CwBasis b;
  b.positions = std::move(positions);
  for (std::uint64_t p = 0; p < b.positions.size(); ++p) {
    for (const double kz : kzs) {
      for (int m = -mmax; m <= mmax; ++m) {
        // Each mode carries the index of its position in b.positions rather than a copy of the
        // coordinates.
        for (const std::uint8_t pol : pols) b.modes.push_back({p, Mode{kz, m, pol}});
      }
    }
  }
  return b;
}

// A small chiral fixture: two kz, both polarizations, three source rods and
// two destination rods, one destination on a source's axis line (equal x, y).
struct Fixture {
  // There are 2 positions × 2 kz × 5 orders × 2 polarizations = 40 destination modes. The first
  // position shares x and y with the second source rod.
  CwBasis destination = rods({{0.3, -0.2, 0.1}, {2.1, 1.4, -0.5}}, {0.4, -0.3}, 2, {0, 1});
  // There are 3 × 2 × 5 × 2 = 60 source modes, with polarizations listed as {1, 0}, so within each
  // order the polarization comes in the opposite order to the destination.
  CwBasis source = rods({{-1.0, 0.5, 0.7}, {0.3, -0.2, 1.1}, {1.2, -2.0, 0.0}}, {0.4, -0.3}, 2, {1, 0});
  // There is one wavenumber per polarization, indexed by a mode's pol. The two values differ,
  // which is what makes the medium chiral here, and both have nonzero imaginary parts.
  Wavenumbers ks{cplx{1.3, 0.05}, cplx{1.7, 0.02}};
};

// The largest entry modulus gives the scale for the relative tolerances below.
double max_abs(const Matrix& m) { return m.cwiseAbs().maxCoeff(); }

TEST(CwExpansion, EntriesAreSingleTranslations) {
  for (const bool singular : {false, true}) {
    Fixture f;
    // The singular case needs this move, because outgoing waves between two rods on one axis line
    // are refused (see ZeroEntriesAndFailures).
    if (singular) f.destination.positions[0] = {0.3, 0.9, 0.1};  // off the source's axis
    // The result pairs the matrix (first) with the residual that the derivative maps use (second).
    const auto e = expansion(*f.destination.clone(), *f.source.clone(), f.ks, singular);
    ASSERT_TRUE(e) << error_text(e);
    const Matrix& m = e->first;
    for (std::size_t i = 0; i < f.destination.modes.size(); ++i) {
      for (std::size_t j = 0; j < f.source.modes.size(); ++j) {
        const auto& [p, d] = f.destination.modes[i];
        const auto& [q, s] = f.source.modes[j];
        const Position& a = f.destination.positions[p];
        const Position& b = f.source.positions[q];
        // The translation runs from source to destination, and the wavenumber is chosen by the
        // source mode's polarization. Comparing with same_bits requires every matrix entry to be
        // computed exactly as this single translation, not merely close to it.
        const auto t = cartesian_translation(d, s, {a[0] - b[0], a[1] - b[1], a[2] - b[2]}, singular, f.ks[s.pol]);
        ASSERT_TRUE(t);
        EXPECT_TRUE(quorix_test::same_bits(m(i, j), t->value)) << i << ", " << j;
      }
    }
  }
}

// R(a + b) = R(a) R(b) and S(a + b) = R(a) S(b) for rho_a < rho_b, through an
// intermediate basis of one kz and all orders |m| <= 40.
TEST(CwExpansion, GrafAdditionTheorem) {
  // One kz and polarization 0 only, with equal wavenumbers, keep the check to a single scalar
  // addition theorem.
  const double kz = 0.35;
  const Wavenumbers ks{cplx{1.4, 0.0}, cplx{1.4, 0.0}};
  const CwBasis target = rods({{0.1, 0.25, 0.3}}, {kz}, 4, {0});
  // Orders up to |m| = 40 in the middle basis let the truncated sum over intermediate orders reach
  // the 1e-12 tolerance. The target lies about 0.34 from the middle in the xy plane, and the
  // source about 2.0, so rho_a < rho_b holds.
  const CwBasis middle = rods({{-0.2, 0.1, -0.4}}, {kz}, 40, {0});
  const CwBasis source = rods({{-1.9, 1.2, 0.2}}, {kz}, 4, {0});
  for (const bool singular : {false, true}) {
    const auto direct = expansion(*target.clone(), *source.clone(), ks, singular);
    // The first leg is regular in both identities, so it is never built as singular.
    const auto first = expansion(*target.clone(), *middle.clone(), ks, false);
    const auto second = expansion(*middle.clone(), *source.clone(), ks, singular);
    ASSERT_TRUE(direct && first && second);
    const Matrix composed = first->first * second->first;
    EXPECT_LT(max_abs(composed - direct->first), 1e-12 * max_abs(direct->first)) << "singular " << singular;
  }
}

TEST(CwExpansion, DistinctCouplings) {
  const Wavenumbers achiral{cplx{1.2, 0.0}, cplx{1.2, 0.0}};
  // Both polarizations share couplings in an achiral medium, not in a chiral one.
  const CwBasis one = rods({{0, 0, 0}, {1, 0, 0}}, {0.2}, 1, {0, 1});
  // prepare builds only the residual, with its coupling table, and does not return the matrix.
  const auto a = ExpansionResidual::prepare(*one.clone(), *one.clone(), achiral, false);
  ASSERT_TRUE(a);
  // One has 2 positions, so there are 4 position pairs, and with mmax 1 the order differences run
  // from -2 to 2.
  EXPECT_EQ(a->couplings.distinct.size(), 4u * 5u);  // 4 position pairs x order differences -2..2
  // One has 2 positions × 3 orders × 2 polarizations = 12 modes, and each source mode couples to
  // the 2 × 3 = 6 destination modes of its own polarization.
  EXPECT_EQ(a->couplings.indices.size(), 12u * 6u);  // each source meets the 6 destinations of its polarization
  const auto c = ExpansionResidual::prepare(*one.clone(), *one.clone(), {cplx{1.2, 0}, cplx{1.5, 0}}, false);
  // With distinct wavenumbers, each polarization needs its own table, which doubles the 20
  // couplings.
  EXPECT_EQ(c->couplings.distinct.size(), 2u * 4u * 5u);
  // kz -0.0 and +0.0 couple, but as two keys.
  CwBasis zeros;
  zeros.positions = {{0, 0, 0}, {1, 0, 0}};
  zeros.modes = {{0, Mode{-0.0, 0, 0}}, {1, Mode{0.0, 0, 0}}};
  // Negative zero and positive zero compare equal, so the two modes couple across both positions.
  const auto z = expansion(*zeros.clone(), *zeros.clone(), achiral, false);
  ASSERT_TRUE(z);
  EXPECT_EQ(z->second.couplings.indices.size(), 4u);
  EXPECT_EQ(z->second.couplings.distinct.size(), 4u);
  // The off-diagonal entries come out equal even though the kz keys differ in sign.
  EXPECT_EQ(z->first(0, 1), z->first(1, 0));
  const std::vector<double> groups = axial_groups(zeros.modes, zeros.modes);
  ASSERT_EQ(groups.size(), 1u);
  // The single merged group keeps negative zero as its label, the kz of the first mode.
  EXPECT_TRUE(std::signbit(groups[0]));
  // No coupled pair: an all-zero matrix.
  const CwBasis other = rods({{0, 0, 0}}, {0.5}, 1, {0});
  // Both bases have a rod at the origin, yet the singular build succeeds: with kz 0.2 against 0.5
  // no pair couples, so the common axis is never reached.
  const auto none = expansion(*one.clone(), *other.clone(), achiral, true);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->second.couplings.distinct.empty());
  EXPECT_EQ(max_abs(none->first), 0.0);
}

TEST(CwExpansion, ZeroEntriesAndFailures) {
  const Wavenumbers ks{cplx{1.2, 0.0}, cplx{1.2, 0.0}};
  const CwBasis b = rods({{0, 0, 0}, {0, 0, 1}}, {0.2}, 1, {0});
  // Outgoing between coinciding positions: zero; on a common axis: singular.
  const auto self = expansion(rods({{0, 0, 0}}, {0.2}, 1, {0}), rods({{0, 0, 0}}, {0.2}, 1, {0}), ks, true);
  ASSERT_TRUE(self);
  EXPECT_EQ(max_abs(self->first), 0.0);
  // Two rods on the z axis at different heights are on a common axis without coinciding.
  EXPECT_EQ(error_text(expansion(*b.clone(), *b.clone(), ks, true)), "outgoing cylindrical waves are singular at zero");
  struct Case {
    Wavenumbers ks;
    const char* text;
  };
  // The cases in turn: a zero wavenumber, a NaN wavenumber, a value whose square underflows below
  // the smallest double, and wavenumbers equal to the basis kz 0.2.
  for (const Case& c : {Case{{cplx{0, 0}, cplx{1, 0}}, "medium wavenumbers must be finite and nonzero"},
                        Case{{cplx{1, 0}, cplx{NAN, 0}}, "medium wavenumbers must be finite and nonzero"},
                        Case{{cplx{1e-170, 0}, cplx{1, 0}}, "medium wavenumber squared underflows to zero"},
                        Case{{cplx{0.2, 0}, cplx{0.2, 0}}, "cylindrical cutoff requires a limiting formulation"}}) {
    EXPECT_EQ(error_text(expansion(*b.clone(), *b.clone(), c.ks, false)), c.text);
  }
  CwBasis bad = *b.clone();
  // Mode 1 now points at position 2, while b has only positions 0 and 1.
  bad.modes[1].first = 2;
  EXPECT_EQ(error_text(expansion(*b.clone(), std::move(bad), ks, false)), "basis position index outside positions");
}

// Directional derivative of the matrix along positions, ks and axial
// wavenumbers, by central differences of whole expansions.
Matrix central_difference(const Fixture& f, bool singular, const std::vector<Position>& dd,
                          const std::vector<Position>& ds, const Wavenumbers& dk, const std::vector<double>& dkz,
                          const std::vector<double>& groups) {
  // The step is one order smaller than in the shared helper. The symmetric difference cancels the
  // first-order error, leaving an O(h²) error.
  const double h = 1e-6;
  auto at = [&](double s) {
    CwBasis d = *f.destination.clone(), src = *f.source.clone();
    for (std::size_t p = 0; p < d.positions.size(); ++p)
      for (int a = 0; a < 3; ++a) d.positions[p][a] += s * dd[p][a];
    for (std::size_t p = 0; p < src.positions.size(); ++p)
      for (int a = 0; a < 3; ++a) src.positions[p][a] += s * ds[p][a];
    auto shift = [&](CwBasis& b) {
      // Each kz moves by the tangent of its axial group, so equal kz values at different rods move
      // together. dkz is indexed by each group's place in groups.
      for (auto& [p, m] : b.modes) m.kz += s * dkz[quorix_core::cw::expansion::axial_group(groups, m.kz)];
    };
    shift(d);
    shift(src);
    // Both wavenumbers move along their own complex tangent.
    const Wavenumbers ks{f.ks[0] + s * dk[0], f.ks[1] + s * dk[1]};
    return expansion(std::move(d), std::move(src), ks, singular)->first;
  };
  return (at(h) - at(-h)) / (2 * h);
}

TEST(CwExpansion, TangentsAndCotangents) {
  // The fixed seed makes every random tangent and cotangent draw repeat from run to run.
  std::mt19937 rng(7);
  std::normal_distribution<double> g;
  // There is one tangent per rod: 2 destination positions and 3 source positions.
  std::vector<Position> dd(2), ds(3);
  for (auto& p : dd) p = {g(rng), g(rng), g(rng)};
  for (auto& p : ds) p = {g(rng), g(rng), g(rng)};
  const Wavenumbers dk{cplx{g(rng), g(rng)}, cplx{g(rng), g(rng)}};
  // There is one axial tangent for each of the two groups, from kz 0.4 and -0.3.
  const std::vector<double> dkz{g(rng), g(rng)};
  for (const bool singular : {false, true}) {
    SCOPED_TRACE(singular ? "singular" : "regular");
    Fixture f;  // regular: one destination on a source's axis line
    if (singular) f.destination.positions[0] = {0.3, 0.9, 0.1};
    const auto e = expansion(*f.destination.clone(), *f.source.clone(), f.ks, singular);
    ASSERT_TRUE(e);
    const ExpansionResidual& r = e->second;
    const std::vector<double> groups = axial_groups(r.destination.modes, r.source.modes);
    // The fixture's kz values 0.4 and -0.3 give exactly two groups.
    ASSERT_EQ(groups.size(), 2u);
    const auto t = r.pushforward_impl(dd, ds, dk, dkz);
    ASSERT_TRUE(t) << error_text(t);
    const Matrix fd = central_difference(f, singular, dd, ds, dk, dkz, groups);
    EXPECT_LT(max_abs(*t - fd), 1e-7 * max_abs(fd));
    // Without an axial tangent: the same as a zero one.
    const auto plain = r.pushforward_impl(dd, ds, dk, std::nullopt);
    const std::vector<double> no_axial(2, 0.0);
    EXPECT_EQ(*plain, *r.pushforward_impl(dd, ds, dk, no_axial));
    // A common shift of every position moves nothing.
    const std::vector<Position> sd(2, Position{0.3, -1.0, 2.0}), ss(3, Position{0.3, -1.0, 2.0});
    // Moving every rod by the same vector leaves every translation unchanged, and with zero
    // wavenumber tangents the tangent matrix must be exactly zero, not merely small.
    EXPECT_EQ(max_abs(*r.pushforward_impl(sd, ss, {}, std::nullopt)), 0.0);
    // Dot-product test: Re <W, J v> = <J^T W, v>.
    Matrix w = Matrix::Zero(t->rows(), t->cols());
    for (Eigen::Index j = 0; j < w.cols(); ++j)
      for (Eigen::Index i = 0; i < w.rows(); ++i) w(i, j) = {g(rng), g(rng)};
    // This returns the input cotangents together with one axial cotangent per group, in the same
    // order as dkz.
    const auto back = r.pullback_axial(w);
    ASSERT_TRUE(back);
    const auto& [grad, axial] = *back;
    // Re sum(conj(w) ⊙ J v) is the left side of the dot-product test.
    const double lhs = (w.conjugate().cwiseProduct(*t)).sum().real();
    double rhs = 0.0;
    // The right side pairs every input cotangent with its tangent: positions, then complex
    // wavenumbers through Re(conj(g) dk), then the axial groups.
    for (std::size_t p = 0; p < 2; ++p)
      for (int a = 0; a < 3; ++a) rhs += grad.destination_positions[p][a] * dd[p][a];
    for (std::size_t p = 0; p < 3; ++p)
      for (int a = 0; a < 3; ++a) rhs += grad.source_positions[p][a] * ds[p][a];
    for (int p = 0; p < 2; ++p) rhs += (std::conj(grad.ks[p]) * dk[p]).real();
    for (std::size_t i = 0; i < 2; ++i) rhs += axial[i] * dkz[i];
    EXPECT_NEAR(lhs, rhs, 1e-12 * std::abs(lhs));
    const auto plain_back = r.pullback(w);
    // Leaving out the axial part must not change the position cotangents at all.
    EXPECT_EQ(plain_back->destination_positions, grad.destination_positions);
    // Each coupling moves its two positions equal and opposite.
    Position sum{};
    for (const auto& p : grad.destination_positions)
      for (int a = 0; a < 3; ++a) sum[a] += p[a];
    for (const auto& p : grad.source_positions)
      for (int a = 0; a < 3; ++a) sum[a] += p[a];
    // The tolerance is scaled by |lhs|, because the cotangents scale with w.
    for (int a = 0; a < 3; ++a) EXPECT_NEAR(sum[a], 0.0, 1e-12 * std::abs(lhs));
  }
}

TEST(CwExpansion, CotangentSelection) {
  // Achiral medium: polarization-1 entries reach only the second wavenumber.
  const Wavenumbers ks{cplx{1.2, 0.0}, cplx{1.2, 0.0}};
  // This gives 2 positions × 2 kz × 3 orders × 2 polarizations = 24 modes, for both destination
  // and source.
  const CwBasis b = rods({{0, 0, 0}, {1, 0.5, 0}}, {0.2, 0.6}, 1, {0, 1});
  const auto e = expansion(*b.clone(), *b.clone(), ks, false);
  ASSERT_TRUE(e);
  const ExpansionResidual& r = e->second;
  Matrix w = Matrix::Zero(e->first.rows(), e->first.cols());
  for (std::size_t j = 0; j < b.modes.size(); ++j) {
    // Only columns of polarization-1 sources carry cotangent. Every other column is zero.
    if (b.modes[j].second.pol == 1) w.col(static_cast<Eigen::Index>(j)).setConstant(cplx{0.5, -1.0});
  }
  const auto g = r.pullback(w);
  ASSERT_TRUE(g);
  // The two wavenumbers are equal, but entries pick their wavenumber by the source polarization,
  // so no gradient reaches the first one.
  EXPECT_EQ(g->ks[0], cplx{});
  EXPECT_NE(g->ks[1], cplx{});
  // A cotangent on uncoupled entries only (different kz): zero gradient.
  Matrix u = Matrix::Zero(w.rows(), w.cols());
  u(0, 3 * 2) = {1.0, 2.0};  // destination kz 0.2 against source kz 0.6
  // Mode 6 is position 0, kz 0.6, m = -1, polarization 0 (see rods), so entry (0, 6) pairs unequal
  // kz values.
  ASSERT_NE(b.modes[0].second.kz, b.modes[6].second.kz);
  const auto z = r.pullback(u);
  EXPECT_EQ(z->ks[0], cplx{});
  EXPECT_EQ(z->ks[1], cplx{});
  // Entries that never couple contribute nothing to any position cotangent.
  for (const auto& p : z->destination_positions) EXPECT_EQ(p, (Position{0, 0, 0}));
  // Failures of the maps.
  Matrix nan = w;
  nan(1, 1) = {NAN, 0.0};
  EXPECT_EQ(error_text(r.pullback(nan)), "invalid cylindrical expansion cotangent");
  // A cotangent one column short of the matrix shape is refused with the same message as a NaN
  // entry.
  EXPECT_EQ(error_text(r.pullback(Matrix::Zero(w.rows(), w.cols() - 1))), "invalid cylindrical expansion cotangent");
  const std::vector<Position> d2(2), d1(1);
  // There are two destination tangents, as required, but only one source tangent for the two
  // source positions.
  EXPECT_EQ(error_text(r.pushforward_impl(d2, d1, {}, std::nullopt)),
            "expansion tangents must be finite and match inputs");
  // The axial tangent must hold exactly two finite values, one per group. Too few, too many, and a
  // NaN are each refused.
  for (const std::vector<double>& axial : {std::vector<double>{1.0}, std::vector<double>{1.0, 2.0, 3.0},
                                           std::vector<double>{1.0, NAN}}) {
    EXPECT_EQ(error_text(r.pushforward_impl(d2, d2, {}, axial)),
              "axial tangents must be finite and match shared labels");
  }
}

TEST(CwExpansion, SavedState) {
  EXPECT_EQ(*ExpansionResidual::state_size(1, 1, 1, 1), 155u);
  // A count near 2^64 / 8 is refused instead of letting the size overflow.
  EXPECT_EQ(error_text(ExpansionResidual::state_size(~0ull / 8, 1, 1, 1)), "invalid native derivative state");
  Fixture f;
  // The destination is moved off the source's axis, because a singular build is refused on a
  // common axis line.
  f.destination.positions[0] = {0.3, 0.9, 0.1};
  const auto e = expansion(*f.destination.clone(), *f.source.clone(), f.ks, true);
  ASSERT_TRUE(e);
  const auto bytes = e->second.save_state();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), *ExpansionResidual::state_size(f.destination.modes.size(), 2, f.source.modes.size(), 3));
  const auto back = ExpansionResidual::from_state(*bytes);
  ASSERT_TRUE(back) << error_text(back);
  // Reading the state back and saving it again reproduces the bytes exactly.
  EXPECT_EQ(*back->save_state(), *bytes);
  Matrix w = Matrix::Constant(e->first.rows(), e->first.cols(), cplx{0.3, 0.7});
  EXPECT_EQ(back->pullback(w)->source_positions, e->second.pullback(w)->source_positions);

  // The singular flag is the last byte, and the two complex wavenumbers (32 bytes) sit just before
  // it.
  const std::size_t singular_at = bytes->size() - 1;
  const std::size_t ks_at = singular_at - 32;
  auto corrupt = [&](auto&& change) {
    auto b = *bytes;
    change(b);
    return error_text(ExpansionResidual::from_state(b));
  };
  EXPECT_EQ(corrupt([](auto& b) { b.push_back(0); }), "invalid native derivative state");
  EXPECT_EQ(corrupt([](auto& b) { b.pop_back(); }), "invalid native derivative state");
  // The flag accepts only 0 and 1.
  EXPECT_EQ(corrupt([&](auto& b) { b[singular_at] = 2; }), "invalid native derivative state");
  EXPECT_EQ(corrupt([](auto& b) { b[7] = 0x10; }), "invalid native derivative state");  // mode count
  EXPECT_EQ(corrupt([](auto& b) { b.clear(); }), "invalid native derivative state");
  // Zeroing the first 16 bytes of the wavenumber block makes a zero wavenumber, which is caught by
  // the same check as in expansion.
  EXPECT_EQ(corrupt([&](auto& b) { std::memset(b.data() + ks_at, 0, 16); }),
            "medium wavenumbers must be finite and nonzero");
  EXPECT_EQ(corrupt([](auto& b) { b[8 + 16] = 200, b[8 + 17] = b[8 + 18] = b[8 + 19] = 0; }),  // first order
            "require finite kz, |m| <= 128 and polarization 0 or 1");
}

TEST(CwExpansion, IdenticalForAnyThreadCount) {
  // Well over 64 distinct couplings.
  const Wavenumbers ks{cplx{1.3, 0.1}, cplx{1.6, 0.0}};
  std::vector<Position> pos;
  // Twelve rods spaced along x and z, with y cycling over three values, are enough to exceed the
  // 64-coupling count asserted below.
  for (int i = 0; i < 12; ++i) pos.push_back({1.7 * i, 0.9 * (i % 3), 0.2 * i});
  // This gives 12 positions × 2 kz × 7 orders × 2 polarizations = 336 modes.
  const CwBasis b = rods(pos, {0.3, -0.1}, 3, {0, 1});
  Matrix w = Matrix::Constant(static_cast<Eigen::Index>(b.modes.size()), static_cast<Eigen::Index>(b.modes.size()),
                              cplx{0.2, -0.4});
  std::vector<Position> dp(pos.size(), Position{0.1, -0.2, 0.3});
  auto run = [&](std::uint64_t n) {
    // The budget object lives for the whole of one run call, so the expansion, the tangent and the
    // cotangent all run under the same thread limit.
    ThreadBudget budget(n);
    auto e = expansion(*b.clone(), *b.clone(), ks, true);
    EXPECT_TRUE(e);
    EXPECT_GE(e->second.couplings.distinct.size(), 64u);
    auto t = e->second.pushforward_impl(dp, std::vector<Position>(pos.size()), {cplx{0.1, 0}, cplx{0, 0.2}},
                                        std::nullopt);
    auto g = e->second.pullback_axial(w);
    return std::tuple{e->first, *t, g->first.destination_positions, g->first.ks, g->second};
  };
  const auto one = run(1);
  const auto eight = run(8);
  // Exact equality, with no tolerance, is required between the one-thread and eight-thread
  // results.
  EXPECT_TRUE(std::get<0>(one) == std::get<0>(eight));
  EXPECT_TRUE(std::get<1>(one) == std::get<1>(eight));
  EXPECT_EQ(std::get<2>(one), std::get<2>(eight));
  EXPECT_EQ(std::get<3>(one), std::get<3>(eight));
  EXPECT_EQ(std::get<4>(one), std::get<4>(eight));
}

}  // namespace
