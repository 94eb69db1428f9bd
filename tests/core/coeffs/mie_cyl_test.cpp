/*
 * Checks the cylindrical Mie residual. mie_cyl(kz, m, k0, radii, materials) returns a residual
 * holding a 2x2 block and per-boundary records, and pushforward, pullback, save_state and
 * from_state then work from that record. The tests cover argument errors in order, the branch
 * choices of transverse_root and passive_root, symmetries of the block, agreement of the
 * derivatives with central differences and with each other as adjoints, cases where a core or high
 * orders round to zero, and the saved byte layout. The helpers run, moved, unit and tangent_for
 * build the perturbed inputs that the derivative tests share.
 */
#include "core/coeffs/mie_cyl/mie_cyl.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "core/coeffs/mie_cyl/saved.hpp"
#include "test_support.hpp"

namespace {

namespace mc = quorix_core::coeffs::mie_cyl;
using quorix_core::coeffs::material::Material;
using quorix_core::coeffs::small::Mat2;
using cplx = std::complex<double>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const Material kVacuum{{1.0, 0.0}, {1.0, 0.0}, {}};

// radii holds one entry fewer than materials, and in every table entry the last material is the
// outer medium.
struct Cyl {
  const char* name;
  std::vector<double> radii;
  std::vector<Material> materials;
};

// The table mixes lossless, lossy and chiral layers; lossless() decides which unitarity check each
// entry gets.
const Cyl kCylinders[] = {
    {"glass", {1.0}, {{{2.25, 0.0}, {1.0, 0.0}, {}}, kVacuum}},
    {"lossy magnetic in a medium", {0.8}, {{{3.0, 0.4}, {1.5, 0.1}, {}}, {{1.7, 0.0}, {1.1, 0.0}, {}}}},
    {"chiral layered", {0.4, 0.9, 1.5},
     {{{3.0, 0.0}, {1.2, 0.0}, {0.2, 0.0}}, {{2.0, 0.0}, {1.0, 0.0}, {-0.3, 0.0}}, {{1.5, 0.0}, {1.0, 0.0}, {}},
      kVacuum}},
    {"chiral lossy", {0.6, 1.1},
     {{{-2.0, 0.6}, {1.0, 0.0}, {}}, {{2.2, 0.2}, {1.1, 0.05}, {0.15, 0.01}}, kVacuum}},
};

// k0 defaults to 1.3; a failure is reported together with the cylinder's name so the table entry
// can be found.
mc::MieCylResidual run(const Cyl& c, double kz, std::int32_t m, double k0 = 1.3) {
  auto r = mc::mie_cyl(kz, m, k0, c.radii, c.materials);
  if (!r) ADD_FAILURE() << c.name << ": " << r.error().display();
  return std::move(r).value();
}

// The largest entry modulus serves as the scale for the relative tolerances.
double max_abs(const Mat2& m) {
  double s = 0.0;
  for (const cplx& z : m.v) s = std::max(s, std::abs(z));
  return s;
}

// Any nonzero imaginary part in any layer makes the cylinder lossy; -0.0 compares equal to 0.0, so
// it counts as lossless.
bool lossless(const Cyl& c) {
  for (const Material& m : c.materials)
    if (m.epsilon.imag() != 0.0 || m.mu.imag() != 0.0 || m.kappa.imag() != 0.0) return false;
  return true;
}

TEST(MieCyl, ErrorsInOrder) {
  const std::vector<double> one{1.0};
  const std::vector<Material> glass{{{2.25, 0.0}, {1.0, 0.0}, {}}, kVacuum};
  const char* const kArgs = "require finite kz, positive k0 and |m| <= 128";
  const char* const kCutoff = "cylindrical cutoff k_rho=0 is not supported";
  // The first two cases differ only in their radii: an invalid radius wins over a NaN kz, so the
  // radii are checked before the arguments. -128 with a radius of 100 passes, so the order bound
  // is inclusive for both signs, while 129 and the int32 minimum are refused.
  struct Case {
    double kz;
    std::int32_t m;
    double k0;
    std::vector<double> radii;
    std::vector<Material> materials;
    const char* expected;
  } cases[] = {
      {kNaN, 0, 1.0, {0.0}, glass, "radii and size parameters must be finite, positive and strictly increasing"},
      {kNaN, 0, 1.0, one, glass, kArgs},
      {0.0, 0, 0.0, one, glass, kArgs},
      {0.0, 0, -1.0, one, glass, kArgs},
      {0.0, 0, std::numeric_limits<double>::infinity(), one, glass, kArgs},
      {0.0, 129, 1.0, one, glass, kArgs},
      {0.0, std::numeric_limits<std::int32_t>::min(), 1.0, one, glass, kArgs},
      {0.0, -128, 1.0, {100.0}, glass, "<ok>"},
      // |H_128(5)| ~ 1e163 and |J_128(5)| ~ 1e-164: the side determinant only
      // stays in range with its columns scaled
      {0.3, 128, 1.0, {5.0}, glass, "<ok>"},
      // a subnormal k0 passes the argument check; k^2 then underflows to 0
      {0.0, 0, 4.9e-324, one, glass, kCutoff},
      // kz = k of the lossless medium: k_rho = 0
      {1.0, 0, 1.0, one, glass, kCutoff},
      // kappa = n in the core: k_0 = 0 whatever kz
      {0.3, 0, 1.0, one, {{{2.25, 0.0}, {1.0, 0.0}, {1.5, 0.0}}, kVacuum}, kCutoff},
  };
  // The inputs are streamed with a failure because several cases share their radii and materials.
  for (const Case& c : cases) {
    EXPECT_EQ(quorix_test::error_text(mc::mie_cyl(c.kz, c.m, c.k0, c.radii, c.materials)), c.expected)
        << c.kz << " " << c.m << " " << c.k0;
  }
}

// transverse_root is compared bit for bit: the sign of a zero imaginary part in q picks the side
// of the cut, so -4-0i gives -2i, -4+0i gives +2i, and 9-0i keeps a -0 imaginary part.
TEST(MieCyl, TransverseRootKeepsSignedZeros) {
  struct Case {
    cplx q, root;
  } cases[] = {
      {{-4.0, -0.0}, {0.0, -2.0}}, {{-4.0, 0.0}, {0.0, 2.0}}, {{0.0, 8.0}, {2.0, 2.0}},
      {{0.0, -8.0}, {2.0, -2.0}},  {{9.0, 0.0}, {3.0, 0.0}},  {{9.0, -0.0}, {3.0, -0.0}},
  };
  for (const Case& c : cases) EXPECT_TRUE(quorix_test::same_bits(mc::transverse_root(c.q), c.root)) << c.q;
  // (2 + i)^2 = 3 + 4i, so the root must come out as 2 + i within rounding.
  const cplx z = mc::transverse_root({3.0, 4.0});
  EXPECT_NEAR(z.real(), 2.0, 1e-15);
  EXPECT_NEAR(z.imag(), 1.0, 1e-15);
}

// passive_root takes k, the principal root and whether the layer is the embedding, and either
// keeps the root or negates it. For k = -1 + 0.01i the root 0.6 - 0.02i becomes -0.6 + 0.02i in
// both kinds of layer. For a lossless propagating k = -1.2 only the embedding flips.
TEST(MieCyl, PassiveRootDecaysOutsideTheCore) {
  // (k, principal root, embedding, chosen root)
  struct Case {
    cplx k, root;
    bool embedding;
    cplx chosen;
  } cases[] = {
      // Re k < 0 with loss: Im k_rho >= 0 in a shell and in the embedding
      {{-1.0, 0.01}, {0.6, -0.02}, false, {-0.6, 0.02}},
      {{-1.0, 0.01}, {0.6, -0.02}, true, {-0.6, 0.02}},
      // lossless, evanescent (Im q = -0): the decaying root
      {{-0.1, 0.0}, {0.0, -0.9}, false, {-0.0, 0.9}},
      // lossless and propagating: the embedding takes the limit of a small
      // loss (+0 imaginary part), a shell keeps its real root
      {{-1.2, 0.0}, {1.2, -0.0}, true, {-1.2, 0.0}},
      {{-1.2, 0.0}, {1.2, -0.0}, false, {1.2, -0.0}},
      // a -0 loss counts as lossless: its evanescent root decays
      {{1.5, -0.0}, {0.0, -2.0}, true, {-0.0, 2.0}},
      // Re k >= 0 and Im k >= 0, and gain media: the principal root stays
      {{1.5, 0.0}, {0.0, 2.0}, true, {0.0, 2.0}},
      {{1.5, 0.1}, {1.2, 0.125}, true, {1.2, 0.125}},
      {{1.5, -0.1}, {1.2, -0.125}, true, {1.2, -0.125}},
      {{-1.5, -0.1}, {1.2, 0.125}, true, {1.2, 0.125}},
  };
  // Each result is compared bit for bit, so signed zeros in the chosen root are part of the
  // contract.
  for (const Case& c : cases) {
    EXPECT_TRUE(quorix_test::same_bits(mc::passive_root(c.k, c.root, c.embedding), c.chosen))
        << c.k << " " << c.root << " " << c.embedding;
  }
}

// For each cylinder, kz and m, the test checks three things: the two off-diagonal entries are
// equal, (-kz, -m) gives the same block, and S = I + 2T is unitary without loss and contracting
// with it.
TEST(MieCyl, SymmetriesOfTheBlock) {
  for (const Cyl& c : kCylinders) {
    for (double kz : {0.0, 0.4, -0.9}) {
      for (std::int32_t m : {0, 1, -3, 7}) {
        const Mat2 t = run(c, kz, m).block;
        const double scale = max_abs(t);
        const std::string where = std::string(c.name) + " kz=" + std::to_string(kz) + " m=" + std::to_string(m);
        EXPECT_LE(std::abs(t(0, 1) - t(1, 0)), 1e-13 * scale) << where;
        // The mirrored run reverses both kz and the order, and must reproduce every entry within
        // 1e-14 of the block scale.
        const Mat2 mirror = run(c, -kz, -m).block;
        for (int k = 0; k < 4; ++k) EXPECT_LE(std::abs(mirror.v[k] - t.v[k]), 1e-14 * scale) << where;
        // d00, d11 and d01 are the entries of I - S^H S, written out for the 2x2 case.
        const cplx s00 = 1.0 + 2.0 * t(0, 0), s01 = 2.0 * t(0, 1), s10 = 2.0 * t(1, 0), s11 = 1.0 + 2.0 * t(1, 1);
        const double d00 = 1.0 - std::norm(s00) - std::norm(s10);
        const double d11 = 1.0 - std::norm(s01) - std::norm(s11);
        const cplx d01 = -(std::conj(s00) * s01 + std::conj(s10) * s11);
        if (lossless(c)) {
          EXPECT_LE(std::max({std::abs(d00), std::abs(d11), std::abs(d01)}), 1e-13) << where;
        } else {
          // A 2x2 Hermitian matrix is positive semidefinite when its trace and determinant are
          // both nonnegative, which is checked with a small slack.
          EXPECT_GE(d00 + d11, -1e-14) << where;
          EXPECT_GE(d00 * d11 - std::norm(d01), -1e-14) << where;
        }
      }
    }
  }
  // achiral at normal incidence: both helicities alike
  const Mat2 t = run(kCylinders[1], 0.0, 2).block;
  EXPECT_LE(std::abs(t(0, 0) - t(1, 1)), 1e-14 * max_abs(t));
}

TEST(MieCyl, DualAndInvisibleLayers) {
  // epsilon equals mu in every layer, including the vacuum, so the off-diagonal entries must
  // vanish relative to the block at both kz values.
  const Cyl dual{"dual", {0.5, 1.2}, {{{2.0, 0.1}, {2.0, 0.1}, {0.3, 0.0}}, {{1.5, 0.0}, {1.5, 0.0}, {-0.2, 0.0}}, kVacuum}};
  for (double kz : {0.0, 0.7}) {
    const Mat2 t = run(dual, kz, 2).block;
    EXPECT_LE(std::abs(t(0, 1)), 1e-15 * max_abs(t));
    EXPECT_LE(std::abs(t(1, 0)), 1e-15 * max_abs(t));
  }
  const Material core{{2.0, 0.1}, {1.2, 0.0}, {0.15, 0.01}};
  const Material shell{{1.5, 0.0}, {1.0, 0.0}, {-0.1, 0.0}};
  const Cyl plain{"plain", {0.5, 1.1}, {core, shell, kVacuum}};
  // split repeats the shell with an extra interface at 0.8, which must leave the block unchanged.
  const Cyl split{"split", {0.5, 0.8, 1.1}, {core, shell, shell, kVacuum}};
  const Mat2 a = run(plain, 0.3, 1).block, b = run(split, 0.3, 1).block;
  for (int k = 0; k < 4; ++k) EXPECT_LE(std::abs(a.v[k] - b.v[k]), 1e-14 * max_abs(a));
}

// ---- derivatives ------------------------------------------------------------------

struct Tangent {
  std::vector<double> radii;
  std::vector<Material> materials;
  // kz and k0 default to zero, so unit() leaves them out of every direction it does not select.
  double kz = 0.0, k0 = 0.0;
};

// Every component is nonzero and differs per layer, so a gradient sent to the wrong layer or field
// shows up; the k0 tangent is negative.
Tangent tangent_for(const Cyl& c) {
  Tangent t;
  for (std::size_t i = 0; i < c.radii.size(); ++i) t.radii.push_back(0.2 + 0.1 * i);
  for (std::size_t j = 0; j < c.materials.size(); ++j) {
    const double u = 0.1 * (j + 1);
    t.materials.push_back({{0.2 + u, -0.3}, {-0.1, 0.4 - u}, {0.05, 0.1 * u}});
  }
  t.kz = 0.7;
  t.k0 = -0.4;
  return t;
}

// All inputs move by h times the tangent, including kz and k0, and the block of the moved cylinder
// is returned.
Mat2 moved(const Cyl& c, const Tangent& t, double kz, std::int32_t m, double k0, double h) {
  Cyl out = c;
  for (std::size_t i = 0; i < c.radii.size(); ++i) out.radii[i] += h * t.radii[i];
  for (std::size_t j = 0; j < c.materials.size(); ++j) {
    out.materials[j].epsilon += h * t.materials[j].epsilon;
    out.materials[j].mu += h * t.materials[j].mu;
    out.materials[j].kappa += h * t.materials[j].kappa;
  }
  return run(out, kz + h * t.kz, m, k0 + h * t.k0).block;
}

// One input direction alone: 0 kz, 1 k0, 2 .. 1 + n radii, then eps, mu, kappa per layer.
Tangent unit(const Cyl& c, std::size_t which, cplx value) {
  // Every other component is zero, because the vectors are value-initialised and kz and k0 default
  // to zero.
  Tangent t{std::vector<double>(c.radii.size()), std::vector<Material>(c.materials.size())};
  const std::size_t n = c.radii.size();
  if (which == 0) {
    t.kz = value.real();
  } else if (which == 1) {
    t.k0 = value.real();
  } else if (which < 2 + n) {
    t.radii[which - 2] = value.real();
  } else {
    const std::size_t q = which - 2 - n;
    Material& m = t.materials[q / 3];
    // q / 3 picks the layer and q % 3 the field. For one radius (n = 1), which = 5 gives q = 2,
    // the kappa of layer 0.
    q % 3 == 0 ? m.epsilon = value : q % 3 == 1 ? m.mu = value : m.kappa = value;
  }
  return t;
}

// Complex material parts are probed along 1 and i, while kz, k0 and the radii only along 1. The
// glass entry, for example, has 2 + 1 + 3 * 2 = 9 directions. The tolerance mixes a part scaled by
// the block with a part relative to the difference quotient.
TEST(MieCylPushforward, MatchesCentralDifferencesInEveryDirection) {
  const double h = 1e-6, kz = 0.45, k0 = 1.3;
  const std::int32_t m = 2;
  for (const Cyl& c : kCylinders) {
    const mc::MieCylResidual r = run(c, kz, m, k0);
    const std::size_t n = c.radii.size();
    for (std::size_t which = 0; which < 2 + n + 3 * c.materials.size(); ++which) {
      for (cplx dir : {cplx(1.0, 0.0), cplx(0.0, 1.0)}) {
        // Directions below 2 + n are real inputs, so the imaginary probe is skipped.
        if (which < 2 + n && dir.imag() != 0.0) continue;
        const Tangent t = unit(c, which, dir);
        const auto d = r.pushforward(t.radii, t.materials, t.kz, t.k0);
        ASSERT_TRUE(d) << d.error().display();
        const Mat2 plus = moved(c, t, kz, m, k0, h), minus = moved(c, t, kz, m, k0, -h);
        for (int k = 0; k < 4; ++k) {
          const cplx fd = (plus.v[k] - minus.v[k]) / (2 * h);
          EXPECT_LE(std::abs(d->v[k] - fd), 1e-7 * max_abs(r.block) + 1e-6 * std::abs(fd))
              << c.name << " direction " << which << " " << dir << " entry " << k;
        }
      }
    }
  }
}

// The test checks that Re<cot, J t> equals <J* cot, t>. Real inputs pair by plain products and
// complex ones by Re(conj(g) t), matching the sums below. The values kz = -0.35, m = -3 and k0 =
// 0.9 differ from the other tests.
TEST(MieCylPullback, IsTheAdjointOfThePushforward) {
  const Mat2 cot{{cplx(0.3, -1.1), cplx(-0.7, 0.2), cplx(0.5, 0.9), cplx(1.3, -0.4)}};
  for (const Cyl& c : kCylinders) {
    const mc::MieCylResidual r = run(c, -0.35, -3, 0.9);
    const Tangent t = tangent_for(c);
    const Mat2 d = r.pushforward(t.radii, t.materials, t.kz, t.k0).value();
    const auto g = r.pullback(cot).value();
    double lhs = 0.0;
    for (int k = 0; k < 4; ++k) lhs += (std::conj(cot.v[k]) * d.v[k]).real();
    double rhs = g.kz * t.kz + g.k0 * t.k0;
    for (std::size_t i = 0; i < t.radii.size(); ++i) rhs += g.layers.radii[i] * t.radii[i];
    for (std::size_t j = 0; j < t.materials.size(); ++j) {
      rhs += (std::conj(g.layers.epsilon[j]) * t.materials[j].epsilon).real();
      rhs += (std::conj(g.layers.mu[j]) * t.materials[j].mu).real();
      rhs += (std::conj(g.layers.kappa[j]) * t.materials[j].kappa).real();
    }
    EXPECT_NEAR(lhs, rhs, 1e-12 * std::max(1.0, std::abs(lhs))) << c.name;
  }
}

TEST(MieCylDerivatives, ZerosAndChecks) {
  // kCylinders[2] has n = 3 radii and 4 materials, so tangents of n and n + 1 entries match it.
  const Cyl& c = kCylinders[2];
  const mc::MieCylResidual r = run(c, 0.2, 1);
  const std::size_t n = c.radii.size();
  // Zero tangents must give an exactly zero result, not just a small one.
  const Mat2 zero = r.pushforward(std::vector<double>(n), std::vector<Material>(n + 1), 0.0, 0.0).value();
  for (const cplx& z : zero.v) EXPECT_EQ(z, cplx(0.0));
  const char* const kLayers = "layer tangents must be finite and match the recorded inputs";
  // A radius count one short and a material count one short both get the layer message, while a
  // NaN kz gets the wavenumber message.
  EXPECT_EQ(quorix_test::error_text(r.pushforward(std::vector<double>(n - 1), std::vector<Material>(n + 1), 0, 0)), kLayers);
  EXPECT_EQ(quorix_test::error_text(r.pushforward(std::vector<double>(n), std::vector<Material>(n), 0, 0)), kLayers);
  EXPECT_EQ(quorix_test::error_text(r.pushforward(std::vector<double>(n), std::vector<Material>(n + 1), kNaN, 0)),
            "wavenumber tangents must be finite");
  Mat2 inf{};
  inf(0, 1) = {std::numeric_limits<double>::infinity(), 0.0};
  EXPECT_EQ(quorix_test::error_text(r.pullback(inf)), "cotangent must be finite");
  // A zero cotangent must give an exactly zero gradient.
  const auto g = r.pullback(Mat2{}).value();
  EXPECT_EQ(g.layers.radii, std::vector<double>(n));
  EXPECT_EQ(g.kz, 0.0);
}

// A tiny core in a thick absorbing shell at high order: the core has no effect
// above double precision, and the block is the shell's alone.
TEST(MieCylIsolatedCore, ShellAloneWithZeroCoreDerivativesAndState) {
  const Material core{{2.25, 0.0}, {1.0, 0.0}, {}}, shell{{-8.96, 1.2}, {1.0, 0.0}, {}};  // (0.2 + 3i)^2
  const Cyl coated{"isolated core", {0.01, 120.0}, {core, shell, kVacuum}};
  const Cyl alone{"shell alone", {120.0}, {shell, kVacuum}};
  // Both runs use kz = 0.3, m = 125 and k0 = 1.0, and their blocks must agree bit for bit.
  const mc::MieCylResidual r = run(coated, 0.3, 125, 1.0), s = run(alone, 0.3, 125, 1.0);
  for (int k = 0; k < 4; ++k) EXPECT_TRUE(quorix_test::same_bits(r.block.v[k], s.block.v[k]));
  // the dropped interface keeps its wavenumbers, with zero triples, matrices and P
  EXPECT_EQ(r.boundaries[0].outer.kr[0], s.boundaries[0].inner.kr[0]);
  // x is the radius times kr, so the core's record holds 0.01 times the shell's wavenumber.
  EXPECT_EQ(r.boundaries[0].outer.x[0], 0.01 * s.boundaries[0].inner.kr[0]);
  for (const cplx& z : r.boundaries[0].before.v) EXPECT_EQ(z, cplx(0.0));
  for (const cplx& z : r.boundaries[0].transfer.v) EXPECT_EQ(z, cplx(0.0));
  EXPECT_EQ(r.boundaries[0].outer.regular[0].value, cplx(0.0));
  // The remaining interface is not marked innermost even though the core has no effect.
  EXPECT_FALSE(r.boundaries[1].inner.innermost);

  const Tangent t = tangent_for(coated);
  const Mat2 d = r.pushforward(t.radii, t.materials, t.kz, t.k0).value();
  // The shell-alone tangent takes the shell radius and the shell and vacuum materials from the
  // coated tangent, so both pushforwards follow the same direction.
  const Tangent ts{{t.radii[1]}, {t.materials[1], t.materials[2]}, t.kz, t.k0};
  const Mat2 ds = s.pushforward(ts.radii, ts.materials, ts.kz, ts.k0).value();
  const Mat2 cot{{cplx(0.3, -1.1), cplx(-0.7, 0.2), cplx(0.5, 0.9), cplx(1.3, -0.4)}};
  const auto g = r.pullback(cot).value();
  const auto gs = s.pullback(cot).value();
  for (int k = 0; k < 4; ++k) EXPECT_LE(std::abs(d.v[k] - ds.v[k]), 1e-13 * max_abs(ds));
  // The core's gradient must be exactly zero in all four fields.
  EXPECT_EQ(g.layers.radii[0], 0.0);
  EXPECT_EQ(g.layers.epsilon[0], cplx(0.0));
  EXPECT_EQ(g.layers.mu[0], cplx(0.0));
  EXPECT_EQ(g.layers.kappa[0], cplx(0.0));
  EXPECT_NEAR(g.layers.radii[1], gs.layers.radii[0], 1e-13 * std::abs(gs.layers.radii[0]));
  EXPECT_LE(std::abs(g.layers.epsilon[1] - gs.layers.epsilon[0]), 1e-13 * std::abs(gs.layers.epsilon[0]));
  EXPECT_NEAR(g.kz, gs.kz, 1e-13 * std::abs(gs.kz));

  // The state of the two-radius residual must have the size state_size(2) reports, and restoring
  // it must give the same bytes and bit-identical derivatives.
  const auto bytes = r.save_state().value();
  EXPECT_EQ(bytes.size(), mc::saved::state_size(2).value());
  const auto back = mc::MieCylResidual::from_state(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->save_state().value(), bytes);
  const Mat2 d1 = back->pushforward(t.radii, t.materials, t.kz, t.k0).value();
  const auto g1 = back->pullback(cot).value();
  for (int k = 0; k < 4; ++k) EXPECT_TRUE(quorix_test::same_bits(d1.v[k], d.v[k]));
  EXPECT_EQ(g1.layers.radii, g.layers.radii);
  EXPECT_EQ(g1.layers.epsilon, g.layers.epsilon);
}

TEST(MieCylThinShell, HighOrdersRoundToZeroAsTheirNeighbours) {
  // the medium's J and H about 2^1650 apart: between the shared and the split
  // medium scales the last transfer overflowed (orders 99 ... 106 at kz = 0,
  // 97 ... 105 at kz = 0.3 were refused); the block is zero as around them
  const Cyl thin{"thin shell", {0.0166, 0.3285}, {{{2.25, 0.0}, {1.0, 0.0}, {}}, {{4.0, 0.0}, {1.0, 0.0}, {}}, kVacuum}};
  const Tangent t = tangent_for(thin);
  // For each kz, the run covers orders two beyond each end of the listed range. Block and
  // pushforward must be exactly zero at every order, and the state round trip is checked only
  // inside the range.
  for (const auto& [kz, first, last] : {std::tuple{0.0, 99, 106}, std::tuple{0.3, 97, 105}}) {
    for (std::int32_t m = first - 2; m <= last + 2; ++m) {
      const mc::MieCylResidual r = run(thin, kz, m, 0.7);
      EXPECT_EQ(max_abs(r.block), 0.0) << kz << " " << m;
      // the neighbours' transfers near 2^1023 overflowed the tangent (NaN)
      EXPECT_EQ(max_abs(r.pushforward(t.radii, t.materials, t.kz, t.k0).value()), 0.0) << kz << " " << m;
      if (m < first || m > last) continue;
      const auto back = mc::MieCylResidual::from_state(r.save_state().value());
      ASSERT_TRUE(back);
      EXPECT_EQ(back->save_state().value(), r.save_state().value());
    }
  }
}

// ---- saved state -------------------------------------------------------------------

TEST(MieCylState, SizesRoundTripAndFaults) {
  // Saved sizes for one and three radii are fixed byte counts; state_size refuses 0 and 2^62.
  const mc::MieCylResidual one = run(kCylinders[0], 0.3, -2);
  const mc::MieCylResidual three = run(kCylinders[2], 0.3, 5);
  EXPECT_EQ(one.save_state()->size(), 1416u);
  EXPECT_EQ(three.save_state()->size(), 4024u);
  EXPECT_EQ(quorix_test::error_text(mc::saved::state_size(0)), "invalid cylindrical Mie derivative state");
  EXPECT_EQ(quorix_test::error_text(mc::saved::state_size(std::uint64_t{1} << 62)),
            "invalid cylindrical Mie derivative state");

  const auto bytes = three.save_state().value();
  const auto back = mc::MieCylResidual::from_state(bytes).value();
  EXPECT_EQ(back.save_state().value(), bytes);
  EXPECT_EQ(back.m, 5);
  const Tangent t = tangent_for(kCylinders[2]);
  const Mat2 d0 = three.pushforward(t.radii, t.materials, t.kz, t.k0).value();
  const Mat2 d1 = back.pushforward(t.radii, t.materials, t.kz, t.k0).value();
  for (int k = 0; k < 4; ++k) EXPECT_TRUE(quorix_test::same_bits(d0.v[k], d1.v[k]));

  // with_m writes a 64-bit value in native order over the 8 bytes at offset 8. Since 256 reads
  // back as m = 128 and 0 as -128, the field holds m + 128: 257 would be 129, and 2^31 is also
  // refused.
  auto with_m = [&](std::uint64_t field) {
    auto b = bytes;
    std::memcpy(b.data() + 8, &field, 8);
    return mc::MieCylResidual::from_state(b);
  };
  EXPECT_EQ(with_m(256).value().m, 128);
  EXPECT_EQ(with_m(0).value().m, -128);
  EXPECT_EQ(quorix_test::error_text(with_m(257)), "invalid cylindrical Mie derivative state");
  EXPECT_EQ(quorix_test::error_text(with_m(std::uint64_t{1} << 31)), "invalid cylindrical Mie derivative state");

  auto longer = bytes;
  longer.push_back(7);
  auto shorter = bytes;
  shorter.pop_back();
  // A trailing extra byte or an empty input gets the generic native message, while a short input
  // or 8 zero bytes get the cylindrical one.
  EXPECT_EQ(quorix_test::error_text(mc::MieCylResidual::from_state(longer)), "invalid native derivative state");
  EXPECT_EQ(quorix_test::error_text(mc::MieCylResidual::from_state(shorter)), "invalid cylindrical Mie derivative state");
  EXPECT_EQ(quorix_test::error_text(mc::MieCylResidual::from_state({})), "invalid native derivative state");
  EXPECT_EQ(quorix_test::error_text(mc::MieCylResidual::from_state(std::vector<std::uint8_t>(8, 0))),
            "invalid cylindrical Mie derivative state");
  // read_state consumes exactly one residual and leaves the extra byte in the reader.
  quorix_core::saved::Reader reader(longer);
  EXPECT_TRUE(mc::MieCylResidual::read_state(reader));
  EXPECT_EQ(reader.remaining(), 1u);

  auto nan_state = one.save_state().value();
  // Every 8-byte word from offset 16 on becomes NaN, past the m field at offset 8. from_state
  // still accepts the input and saving reproduces the bytes.
  for (std::size_t at = 16; at + 8 <= nan_state.size(); at += 8) std::memcpy(nan_state.data() + at, &kNaN, 8);
  const auto restored = mc::MieCylResidual::from_state(nan_state);
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->save_state().value(), nan_state);
}

}  // namespace
