// Spherical expansion matrices: grouping, blocks, plan sharing and batches;
// entries against single Cartesian translations; the group property across
// three positions; tangents against central differences and the dot-product
// test; saved states; thread-count independence across several batches.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <cstring>
#include <numbers>
#include <optional>
#include <random>
#include <vector>

#include "core/sw/cartesian.hpp"
#include "core/sw/expansion/expansion.hpp"
#include "core/sw/polar/translation.hpp"
#include "core/threads/threads.hpp"
#include "sw/particles.hpp"
#include "test_support.hpp"

namespace {

using quorix_core::basis::Position;
using quorix_core::sw::Mode;
using quorix_core::sw::expansion::Block;
using quorix_core::sw::expansion::expansion;
using quorix_core::sw::expansion::ExpansionResidual;
using quorix_core::sw::expansion::Matrix;
using quorix_core::sw::expansion::SwBasis;
using quorix_core::sw::expansion::Wavenumbers;
using quorix_test::error_text;
using quorix_test::ThreadBudget;
using cplx = std::complex<double>;

using quorix_test::max_abs;
using quorix_test::particles;

// The input lists positions 2, 0, 2, 1, so groups() must reorder by position index rather than
// keep first-appearance order. It iterates keys in ascending order (0, 1, 2) and keeps, per group,
// the input row indices and the modes in input order.
TEST(SwExpansionBlocks, GroupsFollowPositionIndices) {
  const std::vector<std::pair<std::uint64_t, Mode>> modes = {
      {2, Mode{1, 0, 0}}, {0, Mode{1, 1, 0}}, {2, Mode{2, 0, 1}}, {1, Mode{1, -1, 1}}};
  const auto g = quorix_core::sw::groups(modes);
  ASSERT_EQ(g.size(), 3u);
  auto it = g.begin();
  EXPECT_EQ(it->first, 0u);
  EXPECT_EQ((++it)->first, 1u);
  EXPECT_EQ((++it)->first, 2u);
  // Rows are indices into the input list: position 2 owns entries 0 and 2, so its rows are {0, 2}
  // and its modes follow that same order.
  EXPECT_EQ(it->second.rows, (std::vector<std::uint64_t>{0, 2}));
  EXPECT_EQ(it->second.modes, (std::vector<Mode>{{1, 0, 0}, {2, 0, 1}}));
}

TEST(SwExpansionBlocks, BlockOrderAndSharedPlans) {
  // Destination groups at positions 0 and 3, source groups at 1 and 2; a
  // position without modes has no group.
  SwBasis d = particles({{0, 0, 0}, {9, 9, 9}, {5, 5, 5}, {1, 2, 3}}, 1);
  // Dropping every mode of positions 1 and 2 leaves the positions themselves in place, so group
  // keys stay as position indices (0 and 3) rather than being renumbered.
  std::erase_if(d.modes, [](const auto& m) { return m.first == 1 || m.first == 2; });
  const SwBasis s = [] {
    SwBasis b = particles({{7, 7, 7}, {0.5, 0, 0}, {0, -1, 0}}, 1);
    std::erase_if(b.modes, [](const auto& m) { return m.first == 0; });
    return b;
  }();
  // Blocks come out destination-major: each destination group is paired with each source group in
  // ascending source order. The fourth flag selects the normalised coefficients that
  // NormalizedPlans compares against.
  const auto blocks = quorix_core::sw::expansion::blocks(d, s, true, false);
  ASSERT_TRUE(blocks);
  ASSERT_EQ(blocks->size(), 4u);
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> order = {{0, 1}, {0, 2}, {3, 1}, {3, 2}};
  for (std::size_t i = 0; i < 4; ++i) {
    const Block& b = (*blocks)[i];
    EXPECT_EQ(std::pair(b.destination_position, b.source_position), order[i]);
    // Every block here pairs the same destination mode list with the same source mode list, so all
    // four must hold the very same plan pointer, not merely equal plans.
    EXPECT_EQ(b.plan, (*blocks)[0].plan);  // identical mode lists: one plan
  }
  // Displacement is destination minus source. Block 2 is (3, 1): {1, 2, 3} - {0.5, 0, 0} = {0.5,
  // 2, 3}.
  EXPECT_EQ((*blocks)[2].displacement, (Position{0.5, 2.0, 3.0}));
  // A different mode list gets its own plan.
  SwBasis mixed = particles({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}, 1);
  // Position 1 loses its m == 1 modes, so its mode list differs from those at positions 0 and 2.
  std::erase_if(mixed.modes, [](const auto& m) { return m.first == 1 && m.second.m == 1; });
  // With three groups on each side there are 9 blocks, and block index = 3 * destination + source.
  const auto nine = quorix_core::sw::expansion::blocks(mixed, mixed, false, false);
  ASSERT_EQ(nine->size(), 9u);
  // Blocks 0 (0,0), 2 (0,2) and 8 (2,2) pair two full lists, so they share one plan.
  EXPECT_EQ((*nine)[0].plan, (*nine)[2].plan);
  EXPECT_EQ((*nine)[0].plan, (*nine)[8].plan);
  // Block 1 (0,1) has a reduced source list and block 3 (1,0) a reduced destination list. Both
  // differ from the full pair and from each other, so plans are keyed by the ordered pair of mode
  // lists.
  EXPECT_NE((*nine)[0].plan, (*nine)[1].plan);
  EXPECT_NE((*nine)[1].plan, (*nine)[3].plan);
}

// Plain and normalised plans share the same term order. Each normalised coefficient must equal the
// plain one divided by a per-harmonic factor n, checked up to degree 2.
TEST(SwExpansionBlocks, NormalizedPlans) {
  const SwBasis b = particles({{0, 0, 0}}, 1);
  const auto plain = quorix_core::sw::expansion::blocks(b, b, false, false);
  const auto table = quorix_core::sw::expansion::blocks(b, b, false, true);
  const auto& p = plain->front().plan->terms;
  const auto& t = table->front().plan->terms;
  ASSERT_EQ(p.size(), t.size());
  for (std::size_t i = 0; i < p.size(); ++i) {
    const int h = p[i].h;
    // h is the flat index deg * (deg + 1) + q, so deg = floor(sqrt(h)) and q = h - deg * (deg +
    // 1); for example, h = 5 gives deg = 2 and q = -1.
    const int deg = static_cast<int>(std::sqrt(static_cast<double>(h)));
    const int q = h - deg * (deg + 1);
    double n = std::sqrt((2.0 * deg + 1) / (4 * std::numbers::pi));
    // The factor is sqrt((2l+1)/4pi) times sqrt((l-q)!/(l+q)!). For degree 1 this is sqrt(0!/2!) =
    // sqrt(0.5) at q = 1 and sqrt(2) at q = -1, while q = 0 and degree 0 leave it at 1.
    if (deg == 1 && std::abs(q) == 1) n *= q == 1 ? std::sqrt(0.5) : std::sqrt(2.0);
    // tgamma(3 - q) = (2 - q)! and tgamma(3 + q) = (2 + q)!, covering every order of degree 2 with
    // the same formula.
    if (deg == 2) n *= std::sqrt(std::tgamma(3.0 - q) / std::tgamma(3.0 + q));
    EXPECT_NEAR(std::abs(t[i].coefficient - p[i].coefficient / n), 0.0, 1e-14 * std::abs(t[i].coefficient)) << h;
  }
}

TEST(SwExpansionBlocks, Batches) {
  // Only the row and column counts matter to batch_end, so the blocks are built with sized index
  // lists and no plans.
  auto sized = [](std::vector<std::pair<std::size_t, std::size_t>> shapes) {
    std::vector<Block> out;
    for (const auto& [r, c] : shapes) {
      Block b;
      b.rows.resize(r);
      b.columns.resize(c);
      out.push_back(std::move(b));
    }
    return out;
  };
  using quorix_core::sw::expansion::batch_end;
  // Each of the first two blocks has 512 * 1024 = 2^19 entries, so together they reach exactly
  // 2^20.
  const auto exact = sized({{512, 1024}, {512, 1024}, {1, 1}});  // 2^20 in total, then one more
  // batch_end(blocks, start) returns one past the last block of the batch that begins at start.
  // Reaching 2^20 exactly still fits, so the 1x1 block opens the next batch.
  EXPECT_EQ(batch_end(exact, 0), 2u);
  EXPECT_EQ(batch_end(exact, 2), 3u);
  // 2048 * 1024 = 2^21 exceeds the limit on its own.
  const auto big = sized({{1, 1}, {2048, 1024}, {1, 1}});  // a block above the limit stands alone
  // The 1x1 block before it is closed off alone rather than merged with the oversized block.
  EXPECT_EQ(batch_end(big, 0), 1u);
  // The oversized block still forms a batch of its own instead of being rejected.
  EXPECT_EQ(batch_end(big, 1), 2u);
  EXPECT_EQ(batch_end(big, 2), 3u);
}

// Three particles, two of them at coinciding points (different indices), in
// a chiral medium: every entry is the single Cartesian translation of its
// pair, and outgoing blocks at zero displacement are exactly zero.
TEST(SwExpansion, EntriesAreSingleTranslations) {
  // Destination position 0 coincides with source position 2, and destination position 1 with
  // source position 0. This gives zero displacements in the outgoing case and coinciding regular
  // translations.
  const SwBasis d = particles({{0.2, -0.1, 0.4}, {1.0, 0.5, -0.3}}, 2);
  const SwBasis s = particles({{1.0, 0.5, -0.3}, {-0.7, 0.2, 0.1}, {0.2, -0.1, 0.4}}, 2);
  for (const bool helicity : {true, false}) {
    // Helicity gets unequal wavenumbers (a chiral medium). Parity must use equal ones, since
    // Failures shows it rejects unequal values.
    const Wavenumbers ks = helicity ? Wavenumbers{cplx{1.2, 0.05}, cplx{1.6, 0.0}} : Wavenumbers{cplx{1.4, 0.1}, cplx{1.4, 0.1}};
    for (const bool singular : {false, true}) {
      SCOPED_TRACE(std::string(helicity ? "helicity" : "parity") + (singular ? " singular" : " regular"));
      // expansion takes both bases by value and returns the matrix (first) with its derivative
      // residual (second). Rows follow d.modes and columns follow s.modes.
      const auto e = expansion(*d.clone(), *s.clone(), ks, helicity, singular);
      ASSERT_TRUE(e) << error_text(e);
      const Matrix& m = e->first;
      const double scale = max_abs(m);
      for (std::size_t i = 0; i < d.modes.size(); ++i) {
        for (std::size_t j = 0; j < s.modes.size(); ++j) {
          const auto& [p, dm] = d.modes[i];
          const auto& [q, sm] = s.modes[j];
          const Position& a = d.positions[p];
          const Position& b = s.positions[q];
          const std::array<double, 3> r{a[0] - b[0], a[1] - b[1], a[2] - b[2]};
          // For outgoing waves at zero displacement the entry must be exactly zero, not just
          // small.
          if (singular && r == std::array<double, 3>{0, 0, 0}) {
            EXPECT_EQ(m(i, j), cplx{}) << i << ", " << j;
            continue;
          }
          // Each column uses the wavenumber of its source mode's polarization. Entry 0 of the
          // Cartesian result is the value being compared.
          const auto t = quorix_core::sw::cartesian::cartesian_translation(dm, sm, r, helicity, singular, ks[sm.pol]);
          ASSERT_TRUE(t);
          EXPECT_LT(std::abs(m(i, j) - (*t)[0]), 1e-13 * scale) << i << ", " << j;
          // And through the polar kernel at (k |r|, theta, phi).
          const double len = std::hypot(r[0], r[1], r[2]);
          // The polar angles are undefined at r = 0, so coinciding regular pairs are checked only
          // against the Cartesian translation.
          if (len == 0.0) continue;
          const auto polar = quorix_core::sw::polar::PolarTranslation::prepare(dm, sm, helicity, singular);
          // The polar kernel takes the complex argument k |r| together with theta = acos(z / |r|)
          // and phi = atan2(y, x).
          const auto v = polar->value({ks[sm.pol] * len, std::acos(r[2] / len), std::atan2(r[1], r[0])});
          ASSERT_TRUE(v) << error_text(v);
          EXPECT_LT(std::abs(m(i, j) - *v), 1e-12 * scale) << i << ", " << j;
        }
      }
    }
  }
}

// R(t - s) = R(t - m) R(m - s), and S(t - s) = R(t - m) S(m - s) when
// |t - m| < |m - s|, through an intermediate basis up to degree 24.
TEST(SwExpansion, GroupPropertyAcrossThreePositions) {
  const SwBasis target = particles({{0.15, -0.1, 0.2}, {0.05, 0.2, -0.1}}, 3);
  // The target points lie within about 0.27 of the middle point, while the source lies about 1.19
  // away (sqrt(1.42)). This satisfies |t - m| < |m - s|, and degree 24 keeps the truncated inner
  // sum small.
  const SwBasis middle = particles({{0.0, 0.0, 0.0}}, 24);
  const SwBasis source = particles({{-0.6, -0.9, 0.5}}, 3);
  for (const bool helicity : {true, false}) {
    const Wavenumbers ks = helicity ? Wavenumbers{cplx{2.0, 0.0}, cplx{1.5, 0.3}} : Wavenumbers{cplx{1.5, 0.3}, cplx{1.5, 0.3}};
    for (const bool singular : {false, true}) {
      const auto direct = expansion(*target.clone(), *source.clone(), ks, helicity, singular);
      // The first leg is always regular; only the second leg carries the singular flag, matching
      // R(t - m) S(m - s).
      const auto first = expansion(*target.clone(), *middle.clone(), ks, helicity, false);
      const auto second = expansion(*middle.clone(), *source.clone(), ks, helicity, singular);
      ASSERT_TRUE(direct && first && second);
      // The product sums over all middle-basis modes, which is the truncated inner sum of the
      // group property.
      const Matrix composed = first->first * second->first;
      // The truncated inner sum converges more slowly for outgoing waves.
      EXPECT_LT(max_abs(composed - direct->first), (singular ? 1e-9 : 1e-12) * max_abs(direct->first))
          << helicity << singular;
    }
  }
}

TEST(SwExpansion, Failures) {
  const SwBasis b = particles({{0, 0, 0}, {0, 0, 1}}, 1);
  // Parity is rejected with unequal wavenumbers before anything is evaluated.
  EXPECT_EQ(error_text(expansion(*b.clone(), *b.clone(), {cplx{1, 0}, cplx{2, 0}}, false, false)),
            "parity polarization requires equal wavenumbers (an achiral medium)");
  // Finiteness is checked in the helicity basis as well, where unequal wavenumbers are allowed.
  EXPECT_EQ(error_text(expansion(*b.clone(), *b.clone(), {cplx{1, 0}, cplx{NAN, 0}}, true, false)),
            "medium wavenumbers must be finite");
  SwBasis bad = *b.clone();
  // Degree 0 is rejected as a spherical mode.
  bad.modes[0].second.l = 0;
  EXPECT_EQ(error_text(expansion(*b.clone(), std::move(bad), {cplx{1, 0}, cplx{1, 0}}, true, false)),
            "invalid spherical mode");
  // 1 + 0i and 1 - 0i are equal; a zero wavenumber passes preparation.
  EXPECT_TRUE(expansion(*b.clone(), *b.clone(), {cplx{1, 0.0}, cplx{1, -0.0}}, false, true));
  // prepare accepts a zero wavenumber; the failure only surfaces once a derivative has to be
  // evaluated.
  const auto zero = ExpansionResidual::prepare(*b.clone(), *b.clone(), {cplx{0, 0}, cplx{0, 0}}, false, true);
  ASSERT_TRUE(zero);
  const std::vector<Position> t(2, Position{1, 0, 0});
  // The tangent must be evaluated at k = 0, where outgoing waves cannot be evaluated, so
  // pushforward reports the singularity.
  EXPECT_EQ(error_text(zero->pushforward(t, std::vector<Position>(2), {})),
            "outgoing spherical waves are singular at zero");
  // The source tangent has one position for a two-position basis, so sizes no longer match.
  EXPECT_EQ(error_text(zero->pushforward(t, std::vector<Position>(1), {})),
            "expansion tangents must be finite and match inputs");
  // Two positions of 6 modes each give a valid 12x12 cotangent. The NaN is rejected even though
  // the zero-displacement block it sits in is never evaluated.
  Matrix w = Matrix::Zero(12, 12);
  w(3, 3) = {NAN, 0};  // inside a block that would be skipped
  EXPECT_EQ(error_text(zero->pullback(w)), "invalid expansion cotangent");
  // A cotangent one column short is rejected with the same message.
  EXPECT_EQ(error_text(zero->pullback(Matrix::Zero(12, 11))), "invalid expansion cotangent");
  // A zero cotangent evaluates nothing (the zero wavenumber would fail).
  const auto g = zero->pullback(Matrix::Zero(12, 12));
  ASSERT_TRUE(g) << error_text(g);
  // The gradient is exactly zero, so pullback did not touch the zero-wavenumber evaluation that
  // would otherwise fail.
  EXPECT_EQ(g->ks[0], cplx{});
}

// Central difference of the matrix along all position and wavenumber directions at once. It has
// O(h^2) truncation error, with h = 1e-6 against the 1e-7 tolerance used below. The result of
// expansion is dereferenced unchecked, so both shifted points must be valid inputs.
Matrix central_difference(const SwBasis& d, const SwBasis& s, const Wavenumbers& ks, bool helicity, bool singular,
                          const std::vector<Position>& dd, const std::vector<Position>& ds, const Wavenumbers& dk) {
  const double h = 1e-6;
  auto at = [&](double x) {
    SwBasis a = *d.clone(), b = *s.clone();
    for (std::size_t p = 0; p < a.positions.size(); ++p)
      for (int i = 0; i < 3; ++i) a.positions[p][i] += x * dd[p][i];
    for (std::size_t p = 0; p < b.positions.size(); ++p)
      for (int i = 0; i < 3; ++i) b.positions[p][i] += x * ds[p][i];
    // Both wavenumbers move along dk; in parity dk has equal entries, so the shifted ks stay equal
    // and stay accepted.
    return expansion(std::move(a), std::move(b), {ks[0] + x * dk[0], ks[1] + x * dk[1]}, helicity, singular)->first;
  };
  return (at(h) - at(-h)) / (2 * h);
}

TEST(SwExpansion, TangentsAndCotangents) {
  const SwBasis d = particles({{0.2, -0.1, 0.4}, {1.0, 0.5, -0.3}}, 2);
  // A fixed seed keeps the random directions, and so the tolerances, reproducible.
  std::mt19937 rng(3);
  std::normal_distribution<double> g;
  std::vector<Position> dd(2), ds(2);
  for (auto& p : dd) p = {g(rng), g(rng), g(rng)};
  for (auto& p : ds) p = {g(rng), g(rng), g(rng)};
  for (const bool helicity : {true, false}) {
    const Wavenumbers ks = helicity ? Wavenumbers{cplx{1.2, 0.05}, cplx{1.6, 0.0}} : Wavenumbers{cplx{1.4, 0.1}, cplx{1.4, 0.1}};
    // Parity uses one shared dk for both entries to keep the perturbed wavenumbers equal.
    const Wavenumbers dk = helicity ? Wavenumbers{cplx{g(rng), g(rng)}, cplx{g(rng), g(rng)}} : Wavenumbers{cplx{0.3, -0.4}, cplx{0.3, -0.4}};
    for (const bool singular : {false, true}) {
      SCOPED_TRACE(std::string(helicity ? "helicity" : "parity") + (singular ? " singular" : " regular"));
      // Regular waves allow coinciding positions, which a difference of
      // outgoing ones would meet at its singularity.
      const SwBasis s = particles({{singular ? 1.4 : 1.0, 0.5, -0.3}, {-0.7, 0.2, 0.1}}, 2);
      const auto e = expansion(*d.clone(), *s.clone(), ks, helicity, singular);
      ASSERT_TRUE(e);
      const ExpansionResidual& r = e->second;
      const auto t = r.pushforward(dd, ds, dk);
      ASSERT_TRUE(t) << error_text(t);
      const Matrix fd = central_difference(d, s, ks, helicity, singular, dd, ds, dk);
      EXPECT_LT(max_abs(*t - fd), 1e-7 * max_abs(fd));
      const std::vector<Position> shift(2, Position{0.5, -0.2, 0.9});
      // Moving every position by the same vector leaves all displacements unchanged, so with no
      // wavenumber tangent the pushforward must be exactly zero.
      EXPECT_EQ(max_abs(*r.pushforward(shift, shift, {})), 0.0);
      Matrix w(t->rows(), t->cols());
      for (Eigen::Index j = 0; j < w.cols(); ++j)
        for (Eigen::Index i = 0; i < w.rows(); ++i) w(i, j) = {g(rng), g(rng)};
      const auto back = r.pullback(w);
      ASSERT_TRUE(back);
      // Dot-product test: Re <w, J u> must equal the pullback paired with the tangent u. Positions
      // pair as real dot products, while wavenumbers pair as Re(conj(gk) * dk).
      const double lhs = (w.conjugate().cwiseProduct(*t)).sum().real();
      double rhs = 0.0;
      for (std::size_t p = 0; p < 2; ++p) {
        for (int a = 0; a < 3; ++a) rhs += back->destination_positions[p][a] * dd[p][a] + back->source_positions[p][a] * ds[p][a];
      }
      for (int p = 0; p < 2; ++p) rhs += (std::conj(back->ks[p]) * dk[p]).real();
      EXPECT_NEAR(lhs, rhs, 1e-12 * std::abs(lhs));
    }
  }
}

TEST(SwExpansion, SavedState) {
  // Arguments are destination modes, destination positions, source modes and source positions.
  // Each basis takes 17 bytes per mode, 24 per position and 16 more. The last 34 bytes are the two
  // complex wavenumbers (32) plus the singular and helicity bytes used below: here 115 + 125 + 34
  // = 274.
  EXPECT_EQ(*ExpansionResidual::state_size(3, 2, 5, 1), (17 * 3 + 24 * 2 + 16) + (17 * 5 + 24 + 16) + 34u);
  // A mode count of ~0 / 16 would overflow the size arithmetic, so state_size reports an error
  // instead of a wrapped size.
  EXPECT_EQ(error_text(ExpansionResidual::state_size(~0ull / 16, 1, 1, 1)), "invalid native derivative state");
  const SwBasis d = particles({{0.2, -0.1, 0.4}, {1.0, 0.5, -0.3}}, 2);
  const SwBasis s = particles({{1.0, 0.5, -0.3}}, 1);
  const auto e = expansion(*d.clone(), *s.clone(), {cplx{1.2, 0.05}, cplx{1.6, 0.0}}, true, true);
  ASSERT_TRUE(e);
  const auto bytes = e->second.save_state();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), *ExpansionResidual::state_size(d.modes.size(), 2, s.modes.size(), 1));
  const auto back = ExpansionResidual::from_state(*bytes);
  ASSERT_TRUE(back) << error_text(back);
  // Restoring and saving again must reproduce the bytes exactly, so the format has no slack or
  // padding that could vary.
  EXPECT_EQ(*back->save_state(), *bytes);
  const std::vector<Position> dd(2, Position{0.1, 0.2, 0.3}), ds(1, Position{-0.3, 0.0, 0.1});
  // The restored residual must give a bit-identical tangent, not merely a close one.
  EXPECT_TRUE(*back->pushforward(dd, ds, {cplx{1, 0}, cplx{0, 1}}) == *e->second.pushforward(dd, ds, {cplx{1, 0}, cplx{0, 1}}));

  // The offsets count back from the end: the helicity byte is last, the singular byte before it,
  // and the two 16-byte complex wavenumbers precede both.
  const std::size_t helicity_at = bytes->size() - 1, singular_at = helicity_at - 1, ks_at = singular_at - 32;
  auto corrupt = [&](auto&& change) {
    auto b = *bytes;
    change(b);
    return error_text(ExpansionResidual::from_state(b));
  };
  // Any change of length is rejected, whether one byte is added or removed.
  EXPECT_EQ(corrupt([](auto& b) { b.push_back(0); }), "invalid native derivative state");
  EXPECT_EQ(corrupt([](auto& b) { b.pop_back(); }), "invalid native derivative state");
  // Flag bytes accept only 0 or 1.
  EXPECT_EQ(corrupt([&](auto& b) { b[helicity_at] = 2; }), "invalid native derivative state");
  EXPECT_EQ(corrupt([&](auto& b) { b[singular_at] = 2; }), "invalid native derivative state");
  EXPECT_EQ(corrupt([](auto& b) { b[7] = 0x01; }), "invalid native derivative state");  // mode count
  EXPECT_EQ(corrupt([&](auto& b) {
              const double nan = NAN;
              // This overwrites the real part of ks[0]; restoring runs the same finiteness check
              // as a direct call.
              std::memcpy(b.data() + ks_at, &nan, 8);
            }),
            "medium wavenumbers must be finite");
  // Parity with the unequal ks of a helicity state.
  EXPECT_EQ(corrupt([&](auto& b) { b[helicity_at] = 0; }),
            "parity polarization requires equal wavenumbers (an achiral medium)");
  EXPECT_EQ(corrupt([](auto& b) { b[8 + 8] = 0; }), "invalid spherical mode");  // l of the first mode
}

// Enough blocks for three batches of 2^20 entries; matrix, tangent and
// cotangent are bit-identical for 1 and 8 threads.
TEST(SwExpansion, IdenticalForAnyThreadCount) {
  std::vector<Position> pos;
  // 100 positions on a 10 x 10 grid in x and y, with z cycling over 7 values, so no two positions
  // coincide.
  for (int i = 0; i < 100; ++i) pos.push_back({1.1 * (i % 10), 1.3 * (i / 10), 0.1 * (i % 7)});
  const SwBasis b = particles(pos, 2);
  const Wavenumbers ks{cplx{1.2, 0.05}, cplx{1.6, 0.0}};
  const std::vector<Position> dp(pos.size(), Position{0.1, -0.2, 0.3}), zero(pos.size());
  const Matrix w = Matrix::Constant(static_cast<Eigen::Index>(b.modes.size()),
                                    static_cast<Eigen::Index>(b.modes.size()), cplx{0.2, -0.4});
  // The ThreadBudget lives inside the lambda, so each run uses exactly its thread count and the
  // budget ends when run returns.
  auto run = [&](std::uint64_t n) {
    ThreadBudget budget(n);
    auto e = expansion(*b.clone(), *b.clone(), ks, true, true);
    EXPECT_TRUE(e);
    auto t = e->second.pushforward(dp, zero, {cplx{0.1, 0}, cplx{0, 0.2}});
    auto g = e->second.pullback(w);
    // t and g are dereferenced unchecked; the test relies on both succeeding.
    return std::tuple{e->first, *t, g->destination_positions, g->source_positions, g->ks};
  };
  // Batches hold at most 2^20 entries, so more than 2^21 entries forces at least three batches.
  ASSERT_GT(b.modes.size() * b.modes.size(), 2u << 20);
  const auto one = run(1);
  const auto eight = run(8);
  // Matrices are compared with ==, requiring bit-identical results; batching and summation order
  // must not depend on the thread count.
  EXPECT_TRUE(std::get<0>(one) == std::get<0>(eight));
  EXPECT_TRUE(std::get<1>(one) == std::get<1>(eight));
  EXPECT_EQ(std::get<2>(one), std::get<2>(eight));
  EXPECT_EQ(std::get<3>(one), std::get<3>(eight));
  EXPECT_EQ(std::get<4>(one), std::get<4>(eight));
}

}  // namespace
