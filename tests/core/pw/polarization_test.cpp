/*
 * Checks pol::polarization in the parity and helicity bases, its Jacobians from
 * polarization_derivative and polarization_from_inputs, and pol::field_value. Expected vectors on
 * the cardinal axes are compared to within 1e-16. Derivatives are compared against fourth-order
 * and central finite differences. Errors are matched exactly for inputs that fail in more than one
 * way.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <vector>

#include "core/pw/polarization.hpp"
#include "test_support.hpp"

namespace pol = quorix_core::pw::polarization;
using cplx = std::complex<double>;
using pol::Vector3;
using quorix_test::error_text;

namespace {

// 1/sqrt 2 to double precision, used for the helicity vectors.
constexpr double kR = 0.7071067811865476;
const cplx I{0.0, 1.0};

void expect_near(const Vector3& a, const Vector3& b, double tol) {
  for (int c = 0; c < 3; ++c) EXPECT_LE(std::abs(a[c] - b[c]), tol) << "component " << c << ": " << a[c] << " vs " << b[c];
}

// Returns the polarization and records a failure if it reports an error.
Vector3 value(const Vector3& k, std::uint8_t p, bool helicity) {
  auto r = pol::polarization(k, p, helicity);
  EXPECT_TRUE(r) << error_text(r);
  return *r;
}

// 4th-order central difference of the polarization along wave-vector component j.
Vector3 difference(const Vector3& k, int j, std::uint8_t p, bool helicity) {
  // The stencil is (-f(2h) + 8 f(h) - 8 f(-h) + f(-2h)) / 12h with h = 1e-3; the step is real and
  // added to one complex component.
  const double h = 1e-3;
  auto at = [&](double s) {
    Vector3 q = k;
    q[j] += s * h;
    return value(q, p, helicity);
  };
  const Vector3 a = at(2), b = at(1), c = at(-1), d = at(-2);
  Vector3 out;
  for (int i = 0; i < 3; ++i) out[i] = (-a[i] + 8.0 * b[i] - 8.0 * c[i] + d[i]) / (12.0 * h);
  return out;
}

}  // namespace

TEST(PlanePolarization, AxisAndCardinalVectors) {
  struct Case {
    Vector3 k;
    std::uint8_t p;
    bool helicity;
    Vector3 expected;
  };
  // On +z the helicity vectors equal (p1 ± p0) / sqrt 2 of the parity vectors p1 = (-1, 0, 0) and
  // p0 = (0, -i, 0): plus for polarization 1, minus for polarization 0.
  const std::vector<Case> cases = {
      {{0, 0, 1}, 0, false, {0, -I, 0}},
      {{0, 0, 1}, 1, false, {-1, 0, 0}},
      {{0, 0, 1}, 1, true, {-kR, -kR * I, 0}},
      {{0, 0, 1}, 0, true, {-kR, kR * I, 0}},
      {{0, 0, -1}, 1, false, {1, 0, 0}},
      {{0, 0, -1}, 0, false, {0, -I, 0}},
      {{1, 0, 0}, 0, false, {0, -I, 0}},
      {{1, 0, 0}, 1, false, {0, 0, 1}},
      {{0, 0, I}, 1, false, {-1, 0, 0}},
      {{0, 1, 0}, 0, false, {I, 0, 0}},
  };
  for (const Case& c : cases) expect_near(value(c.k, c.p, c.helicity), c.expected, 1e-16);
}

TEST(PlanePolarization, ErrorsInTestOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    Vector3 k;
    std::uint8_t p;
    const char* message;
  };
  // Order of checks: polarization value, finiteness, null transverse vector, then algebraic norm;
  // (1, i, 0) has zero norm too, yet reports the transverse error, and (1, 0, i) has norm 1 + i^2
  // = 0.
  const std::vector<Case> cases = {
      {{1, I, 0}, 0, "undefined polarization for a null transverse vector"},
      {{1, I, 1}, 1, "undefined polarization for a null transverse vector"},
      {{1, 0, I}, 1, "wavevector must have nonzero algebraic norm"},
      {{0, 0, 0}, 0, "wavevector must have nonzero algebraic norm"},
      {{nan, 0, 1}, 1, "wavevector must be finite"},
      {{nan, 0, 1}, 2, "polarization must be 0 or 1"},
      {{0, 0, 1}, 2, "polarization must be 0 or 1"},
  };
  for (const Case& c : cases) {
    for (bool helicity : {false, true}) {
      EXPECT_EQ(error_text(pol::polarization(c.k, c.p, helicity)), c.message);
      // The derivative entry point must fail the same way in both bases.
      EXPECT_EQ(error_text(pol::polarization_derivative(c.k, c.p, helicity)), c.message);
    }
  }
}

TEST(PlanePolarization, ScaledComponentsGiveTheSameDirection) {
  const Vector3 k{cplx(0.3, 0.1), cplx(-0.7, 0.2), cplx(0.5, -0.05)};
  // Scales where squaring the components would overflow or underflow; the direction must not
  // change, and the wavenumber must scale by s.
  for (double s : {1e200, 1e-200, 1e150, 1e-151}) {
    const Vector3 ks{k[0] * s, k[1] * s, k[2] * s};
    for (std::uint8_t p : {0, 1}) {
      for (bool h : {false, true}) expect_near(value(ks, p, h), value(k, p, h), 1e-15);
    }
    auto f = pol::wavenumbers(ks);
    ASSERT_TRUE(f);
    EXPECT_LT(std::abs(f->k / s - pol::wavenumbers(k)->k), 1e-15);
  }
}

TEST(PlanePolarization, DerivativeMatchesFiniteDifferences) {
  const std::vector<Vector3> ks = {{cplx(0.3, 0.1), cplx(-0.7, 0.2), cplx(0.5, -0.05)},
                                   {cplx(1.2, 0), cplx(0.4, 0), cplx(-0.9, 0)},
                                   {cplx(0.0, 0.3), cplx(0.8, 0.0), cplx(1.5, 0.2)}};
  for (const Vector3& k : ks) {
    for (std::uint8_t p : {0, 1}) {
      for (bool h : {false, true}) {
        auto d = pol::polarization_derivative(k, p, h);
        ASSERT_TRUE(d) << error_text(d);
        const Vector3 v = value(k, p, h);
        // The value part of each jet must match the plain polarization.
        for (int c = 0; c < 3; ++c) EXPECT_LT(std::abs((*d)[c].value - v[c]), 1e-15);
        for (int j = 0; j < 3; ++j) {
          const Vector3 fd = difference(k, j, p, h);
          // A real step in k_j must match derivatives[j] within 1e-9, which covers the stencil's
          // h^4 error.
          for (int c = 0; c < 3; ++c) EXPECT_LT(std::abs((*d)[c].derivatives[j] - fd[c]), 1e-9) << j << c;
        }
      }
    }
  }
}

TEST(PlanePolarization, AxisDerivativeFailsAndInputsThatStayOnTheAxisDoNot) {
  const char* axis = "plane-wave direction derivative is undefined on the polarization axis; fix the wavevectors";
  for (bool h : {false, true}) {
    for (std::uint8_t p : {0, 1}) EXPECT_EQ(error_text(pol::polarization_derivative({0, 0, 1}, p, h)), axis);
  }
  using J1 = quorix_core::numerics::jet::Jet<1>;
  // Only z varies, so k stays on the axis; from_inputs succeeds with zero derivatives and the
  // helicity value of polarization 1.
  pol::JetVector<1> k{J1::constant(0), J1::constant(0), J1::variable(1, 0)};
  auto still = pol::polarization_from_inputs<1>(k, 1);
  ASSERT_TRUE(still) << error_text(still);
  expect_near({(*still)[0].value, (*still)[1].value, (*still)[2].value}, {-kR, -kR * I, 0}, 1e-16);
  for (const auto& c : *still) EXPECT_EQ(c.derivatives[0], cplx(0));
  // A derivative in k_x moves k off the axis, so the call must fail.
  k[0].derivatives[0] = 1.0;
  EXPECT_EQ(error_text(pol::polarization_from_inputs<1>(k, 1)), axis);
}

TEST(PlanePolarization, InputChainRuleOfSixDirections) {
  using J6 = quorix_core::numerics::jet::Jet<6>;
  const Vector3 k0{cplx(0.3, 0.1), cplx(-0.7, 0.2), cplx(0.5, -0.05)};
  // Input direction i moves k along t_i.
  const std::array<Vector3, 6> t = {Vector3{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {I, 0.5, 0}, {0.2, -I, 1.0}, {0, 0, 0}};
  pol::JetVector<6> k;
  for (int c = 0; c < 3; ++c) {
    k[c] = J6::constant(k0[c]);
    for (int i = 0; i < 6; ++i) k[c].derivatives[i] = t[i][c];
  }
  for (std::uint8_t p : {0, 1}) {
    auto r = pol::polarization_from_inputs<6>(k, p);
    ASSERT_TRUE(r) << error_text(r);
    for (int i = 0; i < 6; ++i) {
      const double h = 1e-4;
      Vector3 a = k0, b = k0;
      for (int c = 0; c < 3; ++c) {
        a[c] += h * t[i][c];
        b[c] -= h * t[i][c];
      }
      // A central difference of the helicity polarization along t_i with h = 1e-4 must match
      // derivative i.
      const Vector3 pa = value(a, p, true), pb = value(b, p, true);
      for (int c = 0; c < 3; ++c) EXPECT_LT(std::abs((*r)[c].derivatives[i] - (pa[c] - pb[c]) / (2 * h)), 1e-7);
    }
  }
}

TEST(PlaneField, ValueAndOverflowCorners) {
  const Vector3 a{1, I, 0.5};
  const Vector3 k{cplx(1, 0), cplx(0, 0), cplx(0, 0)};
  // k.r = 0.3, so each component of a is multiplied by exp(0.3 i).
  auto v = pol::field_value(a, k, {cplx(0.3, 0), 0, 0});
  ASSERT_TRUE(v);
  expect_near(*v, {std::exp(0.3 * I), I * std::exp(0.3 * I), 0.5 * std::exp(0.3 * I)}, 1e-16);
  // i k.r with k.r = +1e308 i * 10 overflows: exp(-inf) is zero.
  auto decay = pol::field_value(a, {cplx(0, 1e308), 0, 0}, {cplx(10, 0), 0, 0});
  ASSERT_TRUE(decay) << error_text(decay);
  for (const cplx& c : *decay) EXPECT_EQ(c, cplx(0));
  // The opposite sign makes i k.r = +inf, which must be refused rather than returned.
  EXPECT_EQ(error_text(pol::field_value(a, {cplx(0, -1e308), 0, 0}, {cplx(10, 0), 0, 0})),
            "non-finite plane-wave field");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A NaN imaginary part in the y position is refused.
  EXPECT_EQ(error_text(pol::field_value(a, k, {0, cplx(0, nan), 0})), "field position must be finite");
}
