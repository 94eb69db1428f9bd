/*
 * Checks the single-element rotation functions: the small d of one angle, the full D with phases
 * in phi and psi, and wigner_d_parts, which exposes d, its theta derivative, the phase and a zero
 * flag. Values are compared with tabulated reference rows and l = 1 closed forms, and the identity
 * at theta = 0 is checked. Further checks cover orthogonality and the one-parameter group law, the
 * m, 0 column against associated Legendre functions, and phase periodicity. The theta derivative
 * is tested as holomorphic through real and imaginary finite differences. Label and angle errors
 * are checked, including which check comes first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <vector>

#include "core/special/wigner/rotation.hpp"

namespace qw = quorix_core::special::wigner;
using cplx = std::complex<double>;
using quorix_core::ErrorTag;

namespace {

// One field per column of the reference rows; the same include file is expanded twice, and the
// macro defined around each include selects which block of rows it yields.
struct SmallDCase {
  int l, m, k;
  cplx theta, value;
};
struct BigDCase {
  int l, m, k;
  cplx phi, theta, psi, value;
};

const std::vector<SmallDCase> kSmallD = {
#define WIGNER_SMALL_D_ROWS
#include "../data/wigner_d_reference.inc"
#undef WIGNER_SMALL_D_ROWS
};
const std::vector<BigDCase> kBigD = {
#define WIGNER_BIG_D_ROWS
#include "../data/wigner_d_reference.inc"
#undef WIGNER_BIG_D_ROWS
};

// On failure it records the failure and returns NaN, so later comparisons fail instead of reading
// an error.
cplx d(int l, int m, int k, cplx theta) {
  const auto r = qw::wigner_small_d(l, m, k, theta);
  EXPECT_TRUE(r.ok()) << l << " " << m << " " << k;
  return r.ok() ? *r : cplx(NAN, NAN);
}

using Matrix = std::vector<std::vector<cplx>>;
// Row m + l, column k + l; for l = 1 the matrix is 3 by 3 and out[0][2] holds d(1, -1, 1).
Matrix d_matrix(int l, cplx theta) {
  Matrix out(2 * l + 1, std::vector<cplx>(2 * l + 1));
  for (int m = -l; m <= l; ++m)
    for (int k = -l; k <= l; ++k) out[m + l][k + l] = d(l, m, k, theta);
  return out;
}

void expect_error(const quorix_core::Error& e, ErrorTag tag, const char* message) {
  EXPECT_EQ(e.tag(), tag);
  EXPECT_EQ(e.message(), message);
}

}  // namespace

TEST(WignerRotation, MatchesSympyRotation) {
  for (const auto& c : kSmallD) {
    // Mixed tolerance: absolute near zero, relative 1e-13 for large values.
    EXPECT_LE(std::abs(d(c.l, c.m, c.k, c.theta) - c.value), 1e-13 * (1.0 + std::abs(c.value)))
        << c.l << " " << c.m << " " << c.k << " at " << c.theta;
  }
  for (const auto& c : kBigD) {
    const auto D = qw::wigner_d(c.l, c.m, c.k, c.phi, c.theta, c.psi);
    ASSERT_TRUE(D.ok());
    EXPECT_LE(std::abs(*D - c.value), 1e-13 * (1.0 + std::abs(c.value))) << c.l << " " << c.m << " " << c.k;
  }
}

TEST(WignerRotation, ClosedFormsAndLabels) {
  const double t = 0.83;
  EXPECT_NEAR(std::abs(d(1, 1, 0, t) - cplx(-std::sin(t) / std::sqrt(2.0))), 0.0, 2.3e-16);
  // Swapping m and k flips the sign here because m - k is odd.
  EXPECT_NEAR(std::abs(d(1, 0, 1, t) - cplx(std::sin(t) / std::sqrt(2.0))), 0.0, 2.3e-16);
  EXPECT_NEAR(std::abs(d(1, 1, 1, t) - cplx((1 + std::cos(t)) / 2)), 0.0, 1e-16);
  EXPECT_NEAR(std::abs(d(1, 1, -1, t) - cplx((1 - std::cos(t)) / 2)), 0.0, 1e-16);
  // At theta = 0 d must be the identity exactly; the order steps 1 + l/5 and 1 + l/4 thin the
  // grid, e.g. step 26 and 33 at l = 128.
  for (int l : {0, 1, 4, 37, 128})
    for (int m = -l; m <= l; m += 1 + l / 5)
      for (int k = -l; k <= l; k += 1 + l / 4) EXPECT_EQ(d(l, m, k, 0.0), cplx(m == k ? 1.0 : 0.0)) << l << m << k;
  // Orders beyond the degree, even INT_MIN, give an exact zero rather than an error.
  EXPECT_EQ(d(2, 3, 0, t), cplx(0.0));
  EXPECT_EQ(d(2, 0, -3, t), cplx(0.0));
  EXPECT_EQ(d(2, std::numeric_limits<int>::min(), 0, t), cplx(0.0));
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  // Degrees are accepted only in [0, 128], so 129 and negative values fail.
  for (int l : {129, -1, std::numeric_limits<int>::min()})
    expect_error(qw::wigner_small_d(l, 0, 0, t).error(), ErrorTag::InvalidInput, qw::kWignerDegreeOrAngle);
  expect_error(qw::wigner_small_d(3, 0, 0, cplx(0.1, nan)).error(), ErrorTag::InvalidInput, qw::kWignerDegreeOrAngle);
  // The angle check of D comes before the degree check.
  expect_error(qw::wigner_d(500, 0, 0, cplx(inf), t, 0.0).error(), ErrorTag::InvalidInput, qw::kWignerAnglesNotFinite);
  expect_error(qw::wigner_d(500, 0, 0, 0.0, t, cplx(0, nan)).error(), ErrorTag::InvalidInput,
               qw::kWignerAnglesNotFinite);
  expect_error(qw::wigner_d(500, 0, 0, 0.0, t, 0.0).error(), ErrorTag::InvalidInput, qw::kWignerDegreeOrAngle);
  // cos(theta/2)^(2l) overflows far off the real axis.
  expect_error(qw::wigner_small_d(128, 128, 128, cplx(0.0, 1500.0)).error(), ErrorTag::SpecialFunction,
               qw::kWignerNonFiniteResult);
  // With m = 1 the phi phase has modulus e^800, far beyond the double range.
  expect_error(qw::wigner_d(1, 1, 0, cplx(0.0, 800.0), 0.5, 0.0).error(), ErrorTag::SpecialFunction,
               qw::kWignerNonFiniteResult);
}

// d(theta) is orthogonal for real theta, and d(t1 + t2) = d(t1) d(t2) also
// for complex angles (one-parameter group).
TEST(WignerRotation, UnitarityAndComposition) {
  for (int l : {1, 2, 7, 30, 128}) {
    // The tolerance grows with the degree, e.g. 1.38e-12 at l = 128.
    const double tol = 1e-14 * (l + 10);
    for (double t : {0.4, 2.2, 3.1}) {
      const Matrix D = d_matrix(l, t);
      for (int a = 0; a <= 2 * l; a += 1 + l / 8)
        for (int b = 0; b <= 2 * l; b += 1 + l / 8) {
          cplx s = 0;
          for (int c = 0; c <= 2 * l; ++c) s += D[a][c] * std::conj(D[b][c]);
          EXPECT_LE(std::abs(s - cplx(a == b ? 1.0 : 0.0)), tol) << l << " " << t << " " << a << " " << b;
        }
    }
    // The complex group-law check runs only up to l = 30.
    if (l > 30) continue;
    // t1 + t2 = -1.2 + 0.3i, so the composed matrix is also off the real axis.
    const cplx t1(0.7, 0.2), t2(-1.9, 0.1);
    const Matrix A = d_matrix(l, t1), B = d_matrix(l, t2), C = d_matrix(l, t1 + t2);
    for (int a = 0; a <= 2 * l; ++a)
      for (int b = 0; b <= 2 * l; ++b) {
        cplx s = 0;
        double size = 0;  // rounding scales with the terms, which exceed 1 off the real axis
        for (int c = 0; c <= 2 * l; ++c) s += A[a][c] * B[c][b], size += std::abs(A[a][c] * B[c][b]);
        EXPECT_LE(std::abs(s - C[a][b]), tol * size) << l << " " << a << " " << b;
      }
  }
}

// d^l_m0(theta) = sqrt((l - m)! / (l + m)!) P_l^m(cos theta) with the
// Condon-Shortley phase (std::assoc_legendre leaves it out).
TEST(WignerRotation, ColumnZeroIsTheLegendreFunction) {
  for (int l = 0; l <= 40; l += 3) {
    for (int m = 0; m <= l; ++m) {
      for (double t : {0.05, 1.0, 2.7}) {
        // The factor (-1)^m adds the Condon-Shortley phase that std::assoc_legendre omits.
        const double p = ((m & 1) ? -1.0 : 1.0) * std::assoc_legendre(l, m, std::cos(t));
        // The factorial ratio is formed through lgamma; for l = 2, m = 1 it is sqrt(1!/3!) =
        // 1/sqrt(6).
        const double want = std::exp(0.5 * (std::lgamma(l - m + 1.0) - std::lgamma(l + m + 1.0))) * p;
        EXPECT_NEAR(d(l, m, 0, t).real(), want, 1e-13) << l << " " << m << " " << t;
        // For real theta the column is real, with an imaginary part of exactly zero.
        EXPECT_EQ(d(l, m, 0, t).imag(), 0.0);
      }
    }
  }
}

TEST(WignerRotation, PhaseIsPeriodicAndDerivativeIsHolomorphic) {
  const cplx phi(0.4, -0.3), theta(1.2, 0.25), psi(-2.0, 0.1);
  const double two_pi = 2 * M_PI;
  for (const auto& [l, m, k] : std::vector<std::array<int, 3>>{{1, 1, 0}, {3, -2, 3}, {9, 4, -7}, {40, 31, 12}}) {
    const cplx D = *qw::wigner_d(l, m, k, phi, theta, psi);
    // Integer m and k make the phases 2 pi periodic in phi and psi.
    EXPECT_LE(std::abs(*qw::wigner_d(l, m, k, phi + two_pi, theta, psi) - D), 1e-13 * std::abs(D));
    EXPECT_LE(std::abs(*qw::wigner_d(l, m, k, phi, theta, psi + two_pi) - D), 1e-13 * std::abs(D));

    const auto parts = qw::wigner_d_parts(l, m, k, phi, theta, psi);
    ASSERT_TRUE(parts.ok());
    EXPECT_FALSE(parts->zero);
    EXPECT_EQ(parts->d, *qw::wigner_small_d(l, m, k, theta));
    // D is the phase times d, up to rounding.
    EXPECT_LE(std::abs(parts->phase * parts->d - D), 1e-15 * std::abs(D));
    // d'(theta) along the real and the imaginary direction (Cauchy-Riemann).
    const double h = 1e-6;
    // Steps along the real axis and the imaginary axis; dividing the second by 2ih gives the same
    // derivative only if d is holomorphic.
    const cplx fd_re = (*qw::wigner_small_d(l, m, k, theta + h) - *qw::wigner_small_d(l, m, k, theta - h)) / (2 * h);
    const cplx fd_im = (*qw::wigner_small_d(l, m, k, theta + cplx(0, h)) -
                        *qw::wigner_small_d(l, m, k, theta - cplx(0, h))) / cplx(0, 2 * h);
    // The tolerance also scales with l, since derivatives grow with the degree.
    const double scale = 1e-7 * (1.0 + std::abs(parts->d_theta));
    EXPECT_LE(std::abs(parts->d_theta - fd_re), scale * l) << l;
    EXPECT_LE(std::abs(parts->d_theta - fd_im), scale * l) << l;
  }
}

// Labels that reach the derivatives unchecked: the degree is rejected before
// any arithmetic, orders of any 32-bit size give zero.
TEST(WignerRotation, DerivativePartsCheckLabelsFirst) {
  const int big = std::numeric_limits<int>::max(), small = std::numeric_limits<int>::min();
  for (int l : {-1, 129, big, small})
    expect_error(qw::wigner_d_parts(l, 0, 0, 0.1, 0.2, 0.3).error(), ErrorTag::InvalidInput, qw::kWignerDegreeOrAngle);
  // Order 6 exceeds degree 5, as do the extreme orders, so the zero flag is set without an error.
  for (const auto& [m, k] : std::vector<std::pair<int, int>>{{small, 0}, {0, small}, {big, 1}, {6, 0}}) {
    const auto p = qw::wigner_d_parts(5, m, k, 0.1, 0.2, 0.3);
    ASSERT_TRUE(p.ok());
    EXPECT_TRUE(p->zero);
  }
  // A NaN theta here reports kWignerAnglesNotFinite, whereas wigner_small_d reports
  // kWignerDegreeOrAngle for the same kind of input.
  expect_error(qw::wigner_d_parts(5, 1, 1, 0.1, cplx(NAN, 0), 0.3).error(), ErrorTag::InvalidInput,
               qw::kWignerAnglesNotFinite);
}
