/*
 * Checks the spherical Mie residual the same way. mie(l, sizes, materials) returns a residual with
 * a 2x2 block and per-boundary records, which pushforward, pullback and save_state/from_state use
 * without rerunning the solve. The tests cover error order, reciprocity, helicity and unitarity of
 * the block, invisible equal-material interfaces, and the agreement of recurrence_pair with
 * spherical_radial inside its region. Derivatives are compared with central differences and with
 * each other as adjoints. Zero and overflowing cases are checked, as are the byte sizes and faults
 * of the saved state.
 */
#include "core/coeffs/mie/mie.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "core/coeffs/mie/recurrence.hpp"
#include "core/coeffs/mie/saved.hpp"
#include "core/special/bessel/radial.hpp"
#include "test_support.hpp"

namespace {

namespace mie = quorix_core::coeffs::mie;
using quorix_core::coeffs::material::Material;
using quorix_core::coeffs::small::Mat2;
using cplx = std::complex<double>;

// sizes holds one entry fewer than materials; the last material is the outer medium.
struct Sphere {
  const char* name;
  std::vector<double> sizes;
  std::vector<Material> materials;
};

const Material kVacuum{{1.0, 0.0}, {1.0, 0.0}, {0.0, 0.0}};

// Lossless unless named lossy; chiral ones name it.
const Sphere kSpheres[] = {
    {"glass", {2.0}, {{{2.4025, 0.0}, {1.0, 0.0}, {}}, kVacuum}},
    {"lossy", {3.0}, {{{1.7689, 0.02}, {1.0, 0.0}, {}}, kVacuum}},
    {"magnetic in water", {1.5}, {{{4.0, 0.0}, {2.5, 0.0}, {}}, {{1.7689, 0.0}, {1.0, 0.0}, {}}}},
    {"chiral core", {0.7}, {{{2.25, 0.0}, {1.0, 0.0}, {0.3, 0.0}}, kVacuum}},
    {"chiral layered", {0.5, 1.2, 4.0},
     {{{3.0, 0.0}, {1.2, 0.0}, {0.2, 0.0}}, {{2.0, 0.0}, {1.0, 0.0}, {-0.4, 0.0}}, {{1.5, 0.0}, {1.0, 0.0}, {}}, kVacuum}},
    {"chiral lossy in chiral medium", {0.8, 2.5},
     {{{-3.0, 0.5}, {1.0, 0.0}, {}}, {{2.2, 0.3}, {1.1, 0.05}, {0.1, 0.02}}, {{1.3, 0.0}, {1.0, 0.0}, {0.05, 0.0}}}},
};

// A failure is reported with the sphere's name so the table entry can be found.
mie::MieResidual run(std::uint32_t l, const Sphere& s) {
  auto r = mie::mie(l, s.sizes, s.materials);
  if (!r) ADD_FAILURE() << s.name << ": " << r.error().display();
  return std::move(r).value();
}

// The largest entry modulus serves as the scale for the relative tolerances.
double max_abs(const Mat2& m) {
  double s = 0.0;
  for (const cplx& z : m.v) s = std::max(s, std::abs(z));
  return s;
}

// Besides having no imaginary parts, the sphere counts as lossless only when the outer medium has
// zero kappa, so the unitarity check is limited to achiral outer media.
bool lossless(const Sphere& s) {
  for (const Material& m : s.materials)
    if (m.epsilon.imag() != 0.0 || m.mu.imag() != 0.0 || m.kappa.imag() != 0.0) return false;
  return s.materials.back().kappa == cplx(0.0);
}

// With no materials, l = 0 and l = 129 still get the degree message, so l is checked before the
// material count.
TEST(Mie, ErrorsInOrder) {
  const std::vector<double> one{1.0};
  const std::vector<Material> glass{{{2.25, 0.0}, {1.0, 0.0}, {}}, kVacuum};
  const std::vector<Material> none;
  struct Case {
    std::uint32_t l;
    std::vector<double> sizes;
    std::vector<Material> materials;
    const char* expected;
  } cases[] = {
      {0, one, none, "require 1 <= l <= 128"},
      {129, one, none, "require 1 <= l <= 128"},
      {1, one, none, "require one more material than radii"},
      {1, {0.0}, glass, "radii and size parameters must be finite, positive and strictly increasing"},
      // kappa = n makes (n - kappa) x = 0, where h_l is singular
      {1, one, {{{2.25, 0.0}, {1.0, 0.0}, {1.5, 0.0}}, kVacuum}, "outgoing spherical waves are singular at zero"},
      // h_128(1.5) h_128(1) overflows, but the core holds no outgoing waves
      {128, one, glass, "<ok>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quorix_test::error_text(mie::mie(c.l, c.sizes, c.materials)), c.expected) << c.l;
  }
  // h_128(0.05) itself overflows; in scaled form the block comes out as the
  // zero it rounds to (|M| ~ 1e-700).
  const auto tiny = mie::mie(128, std::vector<double>{0.05}, glass);
  ASSERT_TRUE(tiny);
  // Every entry must be exactly zero in modulus, not just small.
  for (const auto& z : tiny->block.v) EXPECT_EQ(std::abs(z), 0.0);
}

// Reciprocity is required only when the outer kappa is zero. The diagonal entries must match only
// when every layer is achiral.
TEST(Mie, SymmetriesOfTheBlock) {
  for (std::uint32_t l : {1u, 3u, 12u}) {
    for (const Sphere& s : kSpheres) {
      const Mat2 m = run(l, s).block;
      const double scale = max_abs(m);
      // reciprocity (in an achiral medium, where both helicities share k)
      if (s.materials.back().kappa == cplx(0.0)) {
        EXPECT_LE(std::abs(m(0, 1) - m(1, 0)), 1e-13 * scale) << s.name << " l=" << l;
      }
      bool achiral = true;
      for (const Material& mat : s.materials) achiral = achiral && mat.kappa == cplx(0.0);
      if (achiral) {
        EXPECT_LE(std::abs(m(0, 0) - m(1, 1)), 1e-13 * scale) << s.name;
      }
      // S = I + 2M is unitary without losses and contracts with them.
      const cplx s00 = 1.0 + 2.0 * m(0, 0), s01 = 2.0 * m(0, 1), s10 = 2.0 * m(1, 0), s11 = 1.0 + 2.0 * m(1, 1);
      const double d00 = 1.0 - std::norm(s00) - std::norm(s10);
      const double d11 = 1.0 - std::norm(s01) - std::norm(s11);
      const cplx d01 = -(std::conj(s00) * s01 + std::conj(s10) * s11);
      if (lossless(s)) {
        EXPECT_LE(std::max({std::abs(d00), std::abs(d11), std::abs(d01)}), 1e-13) << s.name << " l=" << l;
      } else {
        // I - S^H S positive semidefinite: trace and determinant
        EXPECT_GE(d00 + d11, -1e-14) << s.name;
        // A 2x2 Hermitian matrix is positive semidefinite when its trace and determinant are both
        // nonnegative.
        EXPECT_GE(d00 * d11 - std::norm(d01), -1e-14) << s.name;
      }
    }
  }
}

// Splitting the core at 0.4 or the shell at 1.3 into two equal layers must leave the block
// unchanged at degrees 1 and 5.
TEST(Mie, InterfaceBetweenEqualMaterialsIsInvisible) {
  const Material core{{2.0, 0.1}, {1.2, 0.0}, {0.15, 0.01}};
  const Material shell{{1.5, 0.0}, {1.0, 0.0}, {-0.1, 0.0}};
  const Sphere plain{"plain", {0.9, 2.0}, {core, shell, kVacuum}};
  const Sphere split_core{"split core", {0.4, 0.9, 2.0}, {core, core, shell, kVacuum}};
  const Sphere split_shell{"split shell", {0.9, 1.3, 2.0}, {core, shell, shell, kVacuum}};
  for (std::uint32_t l : {1u, 5u}) {
    const Mat2 m = run(l, plain).block;
    for (const Sphere* s : {&split_core, &split_shell}) {
      const Mat2 split = run(l, *s).block;
      for (int k = 0; k < 4; ++k) EXPECT_LE(std::abs(split.v[k] - m.v[k]), 1e-14 * max_abs(m)) << s->name;
    }
  }
}

TEST(Mie, DualMaterialsKeepHelicity) {
  // eps = mu everywhere: no coupling between the helicities.
  const Sphere s{"dual", {0.6, 1.8},
                 {{{2.0, 0.1}, {2.0, 0.1}, {0.3, 0.0}}, {{1.5, 0.0}, {1.5, 0.0}, {-0.2, 0.0}}, kVacuum}};
  for (std::uint32_t l : {1u, 4u}) {
    const Mat2 m = run(l, s).block;
    EXPECT_LE(std::abs(m(0, 1)), 1e-15 * max_abs(m));
    EXPECT_LE(std::abs(m(1, 0)), 1e-15 * max_abs(m));
  }
}

// recurrence_pair returns the j and h triples (value, first, second) only inside its region. Every
// triple it returns is compared with spherical_radial over a grid of moduli, phases and degrees.
TEST(MieRecurrence, AgreesWithTheRadialFunctionsInsideItsRegion) {
  using quorix_core::special::bessel::spherical_radial;
  double worst = 0.0;
  int used = 0;
  for (double r : {0.5, 0.9, 2.0, 7.5, 16.0, 29.0, 40.0}) {
    for (double phase : {0.0, 0.02, 0.3, 1.2, -0.02}) {
      const cplx z = std::polar(r, phase);
      for (std::uint32_t l : {1u, 2u, 7u, 20u, 45u, 90u, 128u}) {
        const auto fast = mie::recurrence_pair(l, z);
        if (!fast) continue;
        ++used;
        const auto j = spherical_radial(l, false, z).value(), h = spherical_radial(l, true, z).value();
        const cplx got[6] = {fast->first.value, fast->first.first, fast->first.second,
                             fast->second.value, fast->second.first, fast->second.second};
        const cplx want[6] = {j.value, j.first, j.second, h.value, h.first, h.second};
        for (int k = 0; k < 6; ++k) {
          // j near its zeros against the size of h there
          const double scale = k < 3 ? std::max(std::abs(want[k]), std::abs(want[k + 3])) : std::abs(want[k]);
          worst = std::max(worst, std::abs(got[k] - want[k]) / scale);
        }
      }
    }
  }
  // The grid has 7 * 5 * 7 = 245 points, and more than 150 of them must fall inside the region.
  EXPECT_GT(used, 150);
  EXPECT_LT(worst, 2e-13);
  // outside the region the general functions are used
  for (const auto& [l, z] : {std::pair{1u, cplx(0.49, 0.0)}, std::pair{1u, cplx(40.5, 0.0)},
                             std::pair{5u, cplx(3.0, -1.1)}, std::pair{5u, cplx(3.0, 20.5)},
                             std::pair{129u, cplx(3.0, 0.0)}, std::pair{128u, cplx(0.6, 0.0)}}) {
    // The points just past the small and large moduli, off-axis points and l = 129 all lie
    // outside, as does l = 128 at 0.6.
    EXPECT_FALSE(mie::recurrence_pair(l, z)) << l << " " << z;
  }
}

// ---- derivatives ----------------------------------------------------------------

struct Tangent {
  std::vector<double> sizes;
  std::vector<Material> materials;
};

// A deterministic tangent with every component nonzero.
Tangent tangent_for(const Sphere& s) {
  Tangent t;
  for (std::size_t i = 0; i < s.sizes.size(); ++i) t.sizes.push_back(0.3 + 0.1 * i);
  for (std::size_t j = 0; j < s.materials.size(); ++j) {
    const double u = 0.1 * (j + 1);
    t.materials.push_back({{0.2 + u, -0.3}, {-0.1, 0.4 - u}, {0.05, 0.1 * u}});
  }
  return t;
}

// Unlike the cylindrical helper, this returns the moved sphere, and the caller runs it.
Sphere moved(const Sphere& s, const Tangent& t, double h) {
  Sphere out = s;
  for (std::size_t i = 0; i < s.sizes.size(); ++i) out.sizes[i] += h * t.sizes[i];
  for (std::size_t j = 0; j < s.materials.size(); ++j) {
    out.materials[j].epsilon += h * t.materials[j].epsilon;
    out.materials[j].mu += h * t.materials[j].mu;
    out.materials[j].kappa += h * t.materials[j].kappa;
  }
  return out;
}

// One component of the tangent alone: sizes (index < b) or a material part.
Tangent unit(const Sphere& s, std::size_t which, cplx value) {
  Tangent t{std::vector<double>(s.sizes.size()), std::vector<Material>(s.materials.size())};
  const std::size_t b = s.sizes.size();
  if (which < b) {
    t.sizes[which] = value.real();
  } else {
    // With b = 1, which = 4 gives layer (4 - 1) / 3 = 1 and remainder 0, so the epsilon of layer
    // 1.
    const std::size_t j = (which - b) / 3;
    Material& m = t.materials[j];
    (which - b) % 3 == 0 ? m.epsilon = value : (which - b) % 3 == 1 ? m.mu = value : m.kappa = value;
  }
  return t;
}

// Every size is probed along 1 only and every material part along both 1 and i, at degree 2.
TEST(MiePushforward, MatchesCentralDifferencesInEveryDirection) {
  const double h = 1e-6;
  for (const Sphere& s : kSpheres) {
    const std::uint32_t l = 2;
    const mie::MieResidual r = run(l, s);
    const std::size_t count = s.sizes.size() + 3 * s.materials.size();
    for (std::size_t which = 0; which < count; ++which) {
      for (cplx direction : {cplx(1.0, 0.0), cplx(0.0, 1.0)}) {
        if (which < s.sizes.size() && direction.imag() != 0.0) continue;
        const Tangent t = unit(s, which, direction);
        const auto d = r.pushforward(t.sizes, t.materials);
        ASSERT_TRUE(d) << d.error().display();
        const Mat2 plus = run(l, moved(s, t, h)).block, minus = run(l, moved(s, t, -h)).block;
        for (int k = 0; k < 4; ++k) {
          const cplx fd = (plus.v[k] - minus.v[k]) / (2 * h);
          EXPECT_LE(std::abs(d->v[k] - fd), 1e-7 * max_abs(r.block) + 1e-6 * std::abs(fd))
              << s.name << " component " << which << " direction " << direction << " entry " << k;
        }
      }
    }
  }
}

// The test checks that Re<cot, J t> equals the pairing of the pulled-back gradient with t, with
// real sizes multiplied and complex parts paired by Re(conj(g) t).
TEST(MiePullback, IsTheAdjointOfThePushforward) {
  const Mat2 cotangent{{cplx(0.3, -1.1), cplx(-0.7, 0.2), cplx(0.5, 0.9), cplx(1.3, -0.4)}};
  for (const Sphere& s : kSpheres) {
    const mie::MieResidual r = run(3, s);
    const Tangent t = tangent_for(s);
    const Mat2 d = r.pushforward(t.sizes, t.materials).value();
    const auto g = r.pullback(cotangent);
    ASSERT_TRUE(g);
    double lhs = 0.0;
    for (int k = 0; k < 4; ++k) lhs += (std::conj(cotangent.v[k]) * d.v[k]).real();
    double rhs = 0.0;
    for (std::size_t i = 0; i < t.sizes.size(); ++i) rhs += g->sizes[i] * t.sizes[i];
    for (std::size_t j = 0; j < t.materials.size(); ++j) {
      rhs += (std::conj(g->epsilon[j]) * t.materials[j].epsilon).real();
      rhs += (std::conj(g->mu[j]) * t.materials[j].mu).real();
      rhs += (std::conj(g->kappa[j]) * t.materials[j].kappa).real();
    }
    EXPECT_NEAR(lhs, rhs, 1e-12 * std::max(1.0, std::abs(lhs))) << s.name;
  }
}

TEST(MieDerivatives, ZeroInZeroOutAndChecks) {
  // kSpheres[4] has three sizes and four materials.
  const Sphere& s = kSpheres[4];
  const mie::MieResidual r = run(2, s);
  const std::size_t b = s.sizes.size();
  const auto d = r.pushforward(std::vector<double>(b), std::vector<Material>(b + 1));
  for (const cplx& z : d->v) EXPECT_EQ(z, cplx(0.0));
  const auto g = r.pullback(Mat2{});
  EXPECT_EQ(g->sizes, std::vector<double>(b));
  EXPECT_EQ(g->epsilon, std::vector<cplx>(b + 1));
  EXPECT_EQ(g->kappa, std::vector<cplx>(b + 1));

  const char* const kTangents = "layer tangents must be finite and match the recorded inputs";
  // Wrong counts, a NaN kappa tangent and an infinite size tangent all get the same layer message.
  EXPECT_EQ(quorix_test::error_text(r.pushforward(std::vector<double>(b - 1), std::vector<Material>(b + 1))), kTangents);
  EXPECT_EQ(quorix_test::error_text(r.pushforward(std::vector<double>(b), std::vector<Material>(b))), kTangents);
  std::vector<Material> bad(b + 1);
  bad[1].kappa = {0.0, std::numeric_limits<double>::quiet_NaN()};
  EXPECT_EQ(quorix_test::error_text(r.pushforward(std::vector<double>(b), bad)), kTangents);
  std::vector<double> inf_size(b);
  inf_size[0] = std::numeric_limits<double>::infinity();
  EXPECT_EQ(quorix_test::error_text(r.pushforward(inf_size, std::vector<Material>(b + 1))), kTangents);
  Mat2 inf{};
  inf(1, 0) = {0.0, -std::numeric_limits<double>::infinity()};
  // An infinite cotangent gets its own message, which differs in wording from the cylindrical one.
  EXPECT_EQ(quorix_test::error_text(r.pullback(inf)), "cotangents must be finite");
}

TEST(MieDerivatives, FiniteWhereTheCoreOutgoingValuesOverflow) {
  // Degree 128 on this sphere is accepted (see ErrorsInOrder), and its tangent and gradient must
  // still be finite in every entry.
  const Sphere s{"high degree", {1.0}, {{{2.25, 0.0}, {1.0, 0.0}, {}}, kVacuum}};
  const mie::MieResidual r = run(128, s);
  const Tangent t = tangent_for(s);
  const Mat2 d = r.pushforward(t.sizes, t.materials).value();
  for (const cplx& z : d.v) EXPECT_TRUE(std::isfinite(z.real()) && std::isfinite(z.imag()));
  const auto g = r.pullback(Mat2{{cplx(1.0), cplx(0.5), cplx(0.0, 1.0), cplx(-1.0)}}).value();
  EXPECT_TRUE(std::isfinite(g.sizes[0]));
  for (const cplx& z : g.epsilon) EXPECT_TRUE(std::isfinite(z.real()) && std::isfinite(z.imag()));
}

// A tiny core in a thick absorbing shell at high degree: the core has no effect
// above double precision, and the block is the shell's alone.
TEST(MieIsolatedCore, ShellAloneWithZeroCoreDerivativesAndState) {
  const Material core{{2.25, 0.0}, {1.0, 0.0}, {}}, shell{{-8.96, 1.2}, {1.0, 0.0}, {}};  // (0.2 + 3i)^2
  const Sphere coated{"isolated core", {0.01, 120.0}, {core, shell, kVacuum}};
  const Sphere alone{"shell alone", {120.0}, {shell, kVacuum}};
  const mie::MieResidual r = run(125, coated), s = run(125, alone);
  for (int k = 0; k < 4; ++k) EXPECT_TRUE(quorix_test::same_bits(r.block.v[k], s.block.v[k]));
  // the dropped interface keeps its arguments, with zero values, matrix and P
  EXPECT_EQ(r.boundaries[0].arguments[2], coated.materials[1].index() * 0.01);
  for (const cplx& z : r.boundaries[0].before.v) EXPECT_EQ(z, cplx(0.0));
  for (const cplx& z : r.boundaries[0].matrix.v) EXPECT_EQ(z, cplx(0.0));

  const Tangent t = tangent_for(coated);
  const Mat2 d = r.pushforward(t.sizes, t.materials).value();
  const Tangent ts{{t.sizes[1]}, {t.materials[1], t.materials[2]}};
  const Mat2 ds = s.pushforward(ts.sizes, ts.materials).value();
  const Mat2 cot{{cplx(0.3, -1.1), cplx(-0.7, 0.2), cplx(0.5, 0.9), cplx(1.3, -0.4)}};
  const auto g = r.pullback(cot).value();
  const auto gs = s.pullback(cot).value();
  for (int k = 0; k < 4; ++k) EXPECT_LE(std::abs(d.v[k] - ds.v[k]), 1e-13 * max_abs(ds));
  // The core's gradient must be exactly zero in all four fields.
  EXPECT_EQ(g.sizes[0], 0.0);
  EXPECT_EQ(g.epsilon[0], cplx(0.0));
  EXPECT_EQ(g.mu[0], cplx(0.0));
  EXPECT_EQ(g.kappa[0], cplx(0.0));
  EXPECT_NEAR(g.sizes[1], gs.sizes[0], 1e-13 * std::abs(gs.sizes[0]));
  EXPECT_LE(std::abs(g.epsilon[1] - gs.epsilon[0]), 1e-13 * std::abs(gs.epsilon[0]));

  // The two-size state must match state_size(2), restore to the same bytes, and give bit-identical
  // derivatives.
  const auto bytes = r.save_state().value();
  EXPECT_EQ(bytes.size(), mie::saved::state_size(2).value());
  const auto back = mie::MieResidual::from_state(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->save_state().value(), bytes);
  const Mat2 d1 = back->pushforward(t.sizes, t.materials).value();
  const auto g1 = back->pullback(cot).value();
  for (int k = 0; k < 4; ++k) EXPECT_TRUE(quorix_test::same_bits(d1.v[k], d.v[k]));
  EXPECT_EQ(g1.sizes, g.sizes);
  EXPECT_EQ(g1.epsilon, g.epsilon);
}

// ---- saved state ------------------------------------------------------------------

TEST(MieState, SizesRoundTripAndTruncation) {
  const mie::MieResidual one = run(2, kSpheres[3]);
  const mie::MieResidual three = run(2, kSpheres[4]);
  // One size saves 1232 bytes and three sizes save 3328; state_size(1) gives the same one-size
  // count.
  EXPECT_EQ(one.save_state()->size(), 1232u);
  EXPECT_EQ(three.save_state()->size(), 3328u);
  EXPECT_EQ(mie::saved::state_size(1).value(), 1232u);
  EXPECT_EQ(quorix_test::error_text(mie::saved::state_size(0)), "invalid Mie derivative state");
  EXPECT_EQ(quorix_test::error_text(mie::saved::state_size(std::uint64_t{1} << 61)), "invalid Mie derivative state");

  const auto bytes = three.save_state().value();
  const auto back = mie::MieResidual::from_state(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->save_state().value(), bytes);
  const Tangent t = tangent_for(kSpheres[4]);
  const Mat2 d0 = three.pushforward(t.sizes, t.materials).value();
  const Mat2 d1 = back->pushforward(t.sizes, t.materials).value();
  for (int k = 0; k < 4; ++k) EXPECT_TRUE(quorix_test::same_bits(d0.v[k], d1.v[k]));

  auto longer = bytes;
  longer.push_back(0);
  auto shorter = bytes;
  shorter.pop_back();
  const std::vector<std::uint8_t> empty, zeros(8, 0);
  std::vector<std::uint8_t> huge(8 + 176, 0);
  huge[7] = 0x80;  // b = 2^63: 1048 b overflows
  // A trailing byte or an empty input gets the native message; a short input, 8 zero bytes or an
  // overflowing count get the Mie message.
  EXPECT_EQ(quorix_test::error_text(mie::MieResidual::from_state(longer)), "invalid native derivative state");
  EXPECT_EQ(quorix_test::error_text(mie::MieResidual::from_state(shorter)), "invalid Mie derivative state");
  EXPECT_EQ(quorix_test::error_text(mie::MieResidual::from_state(empty)), "invalid native derivative state");
  EXPECT_EQ(quorix_test::error_text(mie::MieResidual::from_state(zeros)), "invalid Mie derivative state");
  EXPECT_EQ(quorix_test::error_text(mie::MieResidual::from_state(huge)), "invalid Mie derivative state");

  // read_state leaves the reader after the residual
  quorix_core::saved::Reader reader(longer);
  EXPECT_TRUE(mie::MieResidual::read_state(reader));
  EXPECT_EQ(reader.remaining(), 1u);
}

TEST(MieState, StoredValuesAreNotValidated) {
  auto bytes = run(1, kSpheres[0]).save_state().value();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Every word from offset 8 on becomes NaN. Unlike the cylindrical state, there is no m field to
  // skip, and from_state still accepts the input and reproduces the bytes.
  for (std::size_t at = 8; at + 8 <= bytes.size(); at += 8) std::memcpy(bytes.data() + at, &nan, 8);
  const auto back = mie::MieResidual::from_state(bytes);
  ASSERT_TRUE(back);
  EXPECT_TRUE(std::isnan(back->sizes[0]));
  EXPECT_EQ(back->save_state().value(), bytes);
}

}  // namespace
