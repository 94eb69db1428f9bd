/*
 * Checks the layer helpers through their visible results. validate_layers gets a table of sizes
 * and materials, and its error text is compared with one of three messages or "<ok>", which also
 * fixes which check wins when several fail. Material's index and impedance are checked against
 * principal complex roots and against n Z = mu, and its pushforward is checked against central
 * differences. LayerGradient::zeros is checked for one more layer than radii.
 */
#include "core/coeffs/material.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "core/numerics/complex.hpp"
#include "test_support.hpp"

namespace {

using quorix_core::coeffs::material::LayerGradient;
using quorix_core::coeffs::material::Material;
using quorix_core::coeffs::material::validate_layers;
using cplx = std::complex<double>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Expected texts are compared verbatim, so they must match the messages produced by
// validate_layers character for character.
const char* const kCount = "require one more material than radii";
const char* const kSizes = "radii and size parameters must be finite, positive and strictly increasing";
const char* const kMaterials = "require finite materials with nonzero epsilon and mu";

// kGlass carries a small loss (Im epsilon = 0.01); both materials have a zero third member.
const Material kGlass{{2.25, 0.01}, {1.0, 0.0}, {0.0, 0.0}};
const Material kVacuum{{1.0, 0.0}, {1.0, 0.0}, {0.0, 0.0}};

// The table order shows the count is checked first, then the sizes, then the materials: a case
// that breaks several rules expects the text of the earliest check.
TEST(ValidateLayers, ChecksInOrderWithTheirTexts) {
  struct Case {
    std::vector<double> sizes;
    std::vector<Material> materials;
    // A null expected text stands for an accepted input and is compared as "<ok>" below.
    const char* expected;
  } cases[] = {
      {{}, {kVacuum}, kCount},
      {{}, {}, kCount},
      {{1.0}, {kGlass}, kCount},
      {{1.0, 2.0}, {kGlass, kVacuum}, kCount},
      {{-1.0, kNaN}, {kGlass}, kCount},  // the count is checked before the values
      {{1.0, 1.0}, {kGlass, kGlass, kVacuum}, kSizes},
      {{2.0, 1.0}, {kGlass, kGlass, kVacuum}, kSizes},
      {{0.0}, {kGlass, kVacuum}, kSizes},
      {{-0.0}, {kGlass, kVacuum}, kSizes},
      {{-1.0}, {kGlass, kVacuum}, kSizes},
      {{kInf}, {kGlass, kVacuum}, kSizes},
      {{1.0, kNaN}, {kGlass, kGlass, kVacuum}, kSizes},
      {{kNaN}, {{{kNaN, 0.0}, {1.0, 0.0}, {}}, kVacuum}, kSizes},  // sizes before materials
      {{1.0}, {{{1e-200, 0.0}, {1.0, 0.0}, {}}, kVacuum}, kMaterials},  // |eps|^2 underflows
      {{1.0}, {kGlass, {{1.0, 0.0}, {0.0, 0.0}, {}}}, kMaterials},
      {{1.0}, {kGlass, {{1.0, 0.0}, {1.0, 0.0}, {kNaN, 0.0}}}, kMaterials},
      {{1.0}, {kGlass, {{1.0, kInf}, {1.0, 0.0}, {}}}, kMaterials},
      {{1.0}, {kGlass, kVacuum}, nullptr},
      {{1e-300, 1.0, 1e300}, {kGlass, {{1.0, 0.0}, {1.0, 0.0}, {0.5, 0.0}}, kGlass, kVacuum}, nullptr},
  };
  for (const Case& c : cases) {
    const auto status = validate_layers(c.sizes, c.materials);
    // error_text renders a success as "<ok>", so a null expected maps to that string.
    EXPECT_EQ(quorix_test::error_text(status), c.expected ? c.expected : "<ok>");
  }
}

// Central differences with h = 1e-6 have an error of order h^2, about 1e-12 relative, well inside
// the 1e-8 bound on the index and impedance derivatives.
TEST(MaterialPushforward, MatchesDifferencesOfIndexAndImpedance) {
  const Material m{{-2.0, 0.4}, {1.3, -0.2}, {0.1, 0.0}};
  const Material t{{0.3, -0.7}, {0.2, 0.5}, {0.25, -1.0}};
  const double h = 1e-6;
  // shifted(s) moves epsilon, mu and kappa together along t, so the difference quotients below
  // approximate the directional derivative of index() and impedance().
  auto shifted = [&](double s) {
    return Material{m.epsilon + s * t.epsilon, m.mu + s * t.mu, m.kappa + s * t.kappa};
  };
  const auto d = m.pushforward(t);
  const cplx dn = (shifted(h).index() - shifted(-h).index()) / (2 * h);
  const cplx dz = (shifted(h).impedance() - shifted(-h).impedance()) / (2 * h);
  EXPECT_LT(std::abs(d.index - dn), 1e-8 * std::abs(dn));
  EXPECT_LT(std::abs(d.impedance - dz), 1e-8 * std::abs(dz));
  EXPECT_EQ(d.kappa, t.kappa);

  // With only kappa in the tangent, the test expects index and impedance not to move and kappa to
  // pass through unchanged.
  const auto zero = m.pushforward({{}, {}, {0.5, 2.0}});
  EXPECT_EQ(zero.index, cplx(0.0));
  EXPECT_EQ(zero.impedance, cplx(0.0));
  EXPECT_EQ(zero.kappa, cplx(0.5, 2.0));
}

TEST(MaterialDerived, PrincipalRoots) {
  // eps mu = -4 - 0i: the principal root on the lower side of the cut.
  const Material m{{-4.0, -0.0}, {1.0, 0.0}, {}};
  // The -0.0 imaginary part puts eps mu on the lower side of the negative real axis, so the
  // expected root is -2i, compared bit for bit including the sign of its zero.
  EXPECT_TRUE(quorix_test::same_bits(m.index(), cplx(0.0, -2.0)));
  // Here n = 2 and n Z = mu = 1, so the impedance is exactly 0.5.
  EXPECT_EQ(Material({{4.0, 0.0}, {1.0, 0.0}, {}}).impedance(), cplx(0.5, 0.0));
}

// n Z = mu, with n = +-sqrt(eps mu) exactly: the index of a passive medium is
// sqrt(eps) sqrt(mu), which is minus the principal root where arg eps + arg mu
// > pi (a metal with magnetic loss, a negative-index medium); gain media take
// whichever sign pairs with Z.
TEST(MaterialDerived, IndexPairsWithTheImpedance) {
  // Negative values and both signed zeros put the 8^4 = 4096 materials on each side of every
  // branch cut, covering passive, gain and lossless cases.
  const double parts[] = {-16.0, -2.0, -0.0, 0.0, 0.05, 0.4, 1.3, 2.25};
  int negated = 0;
  for (double er : parts)
    for (double ei : parts)
      for (double mr : parts)
        for (double mi : parts) {
          const Material m{{er, ei}, {mr, mi}, {}};
          // Materials with a zero epsilon or mu are skipped, because their index relation is not
          // tested.
          if (std::abs(m.epsilon) == 0.0 || std::abs(m.mu) == 0.0) continue;
          const cplx principal = quorix_core::numerics::complex_sqrt(quorix_core::numerics::mul(m.epsilon, m.mu));
          const cplx n = m.index();
          // flipped means index() is not the principal root; the next check then requires it to be
          // exactly its negation.
          const bool flipped = !quorix_test::same_bits(n, principal);
          EXPECT_TRUE(!flipped || quorix_test::same_bits(n, -principal)) << m.epsilon << m.mu;
          EXPECT_LT(std::abs(n * m.impedance() - m.mu), 1e-15 * std::abs(m.mu)) << m.epsilon << m.mu;
          // signbit is false for +0, so a lossless part counts as passive here.
          if (!std::signbit(ei) && !std::signbit(mi)) {  // passive
            EXPECT_LE(std::abs(n - std::sqrt(m.epsilon) * std::sqrt(m.mu)), 1e-15 * std::abs(n)) << m.epsilon << m.mu;
            negated += flipped;
          }
        }
  // At least ten passive materials must take the negated root, so the sign-flip branch is really
  // exercised.
  EXPECT_GT(negated, 10);
  const Material nonmagnetic{{-16.0, 0.4}, {1.0, 0.0}, {}};
  // With mu = 1 the index must equal sqrt(epsilon) bit for bit.
  EXPECT_TRUE(quorix_test::same_bits(nonmagnetic.index(), quorix_core::numerics::complex_sqrt(nonmagnetic.epsilon)));
  // the tangent follows the chosen root
  const Material m{{-16.0, 0.4}, {2.0, 0.5}, {}};
  const Material t{{0.3, -0.7}, {0.2, 0.5}, {}};
  const double h = 1e-6;
  const Material up{m.epsilon + h * t.epsilon, m.mu + h * t.mu, {}}, down{m.epsilon - h * t.epsilon, m.mu - h * t.mu, {}};
  const cplx dn = (up.index() - down.index()) / (2 * h);
  EXPECT_LT(std::abs(m.pushforward(t).index - dn), 1e-8 * std::abs(dn));
}

TEST(LayerGradient, ZerosHaveOneMoreLayerThanRadii) {
  // zeros(1) holds one radius and two layers, with every entry zero.
  const LayerGradient g = LayerGradient::zeros(1);
  EXPECT_EQ(g.radii, std::vector<double>{0.0});
  EXPECT_EQ(g.epsilon, std::vector<cplx>(2));
  EXPECT_EQ(g.mu, std::vector<cplx>(2));
  EXPECT_EQ(g.kappa, std::vector<cplx>(2));
}

}  // namespace
