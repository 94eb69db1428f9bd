/*
 * Checks the helicity metrics of a square T-matrix whose rows and columns carry helicity labels 0
 * or 1, with one wavenumber per label: kind 0 is circular dichroism, kind 1 the cross-label share
 * of scattering, kind 2 chirality. Each metric call returns a value and a residual. The residual's
 * pushforward, pullback and saved state are checked against central differences, a dot-product
 * identity and byte-level round trips. Every test rebuilds its inputs from sample or from small
 * literal matrices.
 */
#include "core/tmatrix/metric/metric.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace {

namespace tm = quorix_core::tmatrix::metric;
using tm::Matrix;
using cplx = std::complex<double>;

// One message covers every shape and number check, so a case can only show that validation
// rejected it. An empty matrix with kind 0 gets this message, not the absorption one, so these
// checks run first.
const char* const kValidation =
    "require a finite square helicity matrix, matching polarizations and positive real wavenumbers";
// Labels index the wavenumber pair, so a row or column labelled 1 uses ks[1]. Two of each label
// keeps the groups equal in size, as chirality requires.
const std::vector<std::uint8_t> kLabels{1, 0, 1, 0};

// Fixed 4 x 4 matrix in which scale multiplies every entry; the scale-invariance checks use it
// with 1e300 and 1e-300.
Matrix sample(double scale = 1.0) {
  Matrix t(4, 4);
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) t(i, j) = scale * cplx(std::sin(1.0 + i + 3.7 * j), 0.4 * std::cos(2.0 * i - j));
  // absorption dominates the self-terms, so cd has a nonzero denominator
  for (int k = 0; k < 4; ++k) t(k, k) = scale * cplx(-0.45 - 0.05 * k, 0.1);
  return t;
}

// Unwraps the result, so it is only called on inputs that succeed.
double value(const Matrix& t, std::uint8_t kind, tm::Wavenumbers ks = {1.3, 1.7}) {
  return tm::metric(t, kLabels, ks, kind).value().value;
}

TEST(HelicityMetric, ValidationAndMeasureErrors) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Matrix with_nan = sample();
  with_nan(2, 1) = {0.0, nan};
  struct Case {
    Matrix t;
    std::vector<std::uint8_t> labels;
    tm::Wavenumbers ks;
    std::uint8_t kind;
    const char* expected;
  } cases[] = {
      {Matrix(0, 0), {}, {1, 1}, 0, kValidation},
      {sample(), {1, 0, 2, 0}, {1, 1}, 1, kValidation},
      {sample().leftCols(3), kLabels, {1, 1}, 1, kValidation},
      {sample(), {1, 0, 1}, {1, 1}, 1, kValidation},
      {with_nan, kLabels, {1, 1}, 1, kValidation},
      {sample(), kLabels, {1, 0}, 1, kValidation},
      {sample(), kLabels, {1, -1}, 1, kValidation},
      {sample(), kLabels, {-0.0, 1}, 1, kValidation},
      {sample(), kLabels, {1, std::numeric_limits<double>::infinity()}, 1, kValidation},
      {Matrix::Zero(4, 4), kLabels, {1, 1}, 0, "circular dichroism requires nonzero total absorption"},
      {Matrix::Zero(4, 4), kLabels, {1, 1}, 1, "normalized metric requires nonzero scattering"},
      {Matrix::Zero(4, 4), kLabels, {1, 1}, 2, "normalized metric requires nonzero scattering"},
      {sample(), {0, 0, 0, 0}, {1, 1}, 2, "chirality requires equally sized nonempty helicity groups"},
      {sample().topLeftCorner(3, 3), {0, 0, 1}, {1, 1}, 2, "chirality requires equally sized nonempty helicity groups"},
  };
  // Each case breaks one rule: an empty matrix, a label of 2, a 4 x 3 matrix, three labels for
  // four columns, a NaN entry, then zero, negative, negative-zero and infinite wavenumbers. The
  // zero matrix then fails each kind's own denominator, and chirality needs equal nonempty label
  // groups, which 4 vs 0 and then 2 vs 1 are not.
  for (const Case& c : cases) EXPECT_EQ(quorix_test::error_text(tm::metric(c.t, c.labels, c.ks, c.kind)), c.expected);
  // 5e-324 is the smallest positive double, so it passes the positive rule; kind 1's value is
  // cross over total, with no wavenumber in it.
  EXPECT_TRUE(tm::metric(sample(), kLabels, {1.0, 5e-324}, 1).ok());
}

TEST(HelicityMetric, ValuesFromTheDefinitions) {
  const Matrix t = sample();
  const tm::Wavenumbers ks{1.3, 1.7};
  // Rebuilds cd from its definition. For each column j, the alpha of j's label loses Re T_jj /
  // k_j^2 plus the column's |T_ij|^2 / k_i^2. total and cross sum every |T_ij|^2, and the
  // cross-label ones, for db.
  double alpha[2] = {0, 0}, total = 0, cross = 0;
  for (int j = 0; j < 4; ++j) {
    double a = t(j, j).real() / (ks[kLabels[j]] * ks[kLabels[j]]);
    for (int i = 0; i < 4; ++i) {
      a += std::norm(t(i, j)) / (ks[kLabels[i]] * ks[kLabels[i]]);
      total += std::norm(t(i, j));
      if (kLabels[i] != kLabels[j]) cross += std::norm(t(i, j));
    }
    alpha[kLabels[j]] -= a;
  }
  // cd is the normalized difference (alpha1 - alpha0) / (alpha0 + alpha1).
  EXPECT_NEAR(value(t, 0), (alpha[1] - alpha[0]) / (alpha[0] + alpha[1]), 1e-14);
  EXPECT_NEAR(value(t, 1), cross / total, 1e-15);
  // db and chi do not see a common factor, even one of 1e300
  EXPECT_NEAR(value(sample(1e300), 1), value(t, 1), 1e-15);
  EXPECT_NEAR(value(sample(1e300), 2), value(t, 2), 1e-15);
  EXPECT_NEAR(value(sample(1e-300), 2), value(t, 2), 1e-15);
  // no entries between labels: db = 0
  Matrix diagonal = Matrix::Zero(4, 4);
  diagonal.diagonal() << 1.0, 2.0, 3.0, 4.0;
  // EXPECT_EQ demands exactly 0.0, so the numerator must be zero, not a small rounded value.
  EXPECT_EQ(value(diagonal, 1), 0.0);
}

TEST(HelicityMetric, GradientsAgainstCentralDifferences) {
  const Matrix t = sample();
  const tm::Wavenumbers ks{1.3, 1.7};
  Matrix dt(4, 4);
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) dt(i, j) = {std::cos(0.3 * i + j), std::sin(1.1 * i - 0.2 * j)};
  const tm::Wavenumbers dks{0.3, -0.2};
  // The central difference moves T and both wavenumbers together along (dt, dks), so fd
  // approximates the same directional derivative that pushforward returns.
  const double h = 1e-6;
  for (std::uint8_t kind : {0, 1, 2}) {
    const tm::Metric m = tm::metric(t, kLabels, ks, kind).value();
    const double pushed = m.residual.pushforward(dt, dks).value();
    const Matrix tp = t + cplx(h) * dt, tmn = t - cplx(h) * dt;
    const double fd = (tm::metric(tp, kLabels, {ks[0] + h * dks[0], ks[1] + h * dks[1]}, kind).value().value -
                       tm::metric(tmn, kLabels, {ks[0] - h * dks[0], ks[1] - h * dks[1]}, kind).value().value) /
                      (2 * h);
    EXPECT_NEAR(pushed, fd, 1e-8) << int(kind);
    // pullback: a times the gradient, and the dot product with the pushforward
    const auto [g, gk] = m.residual.pullback(2.0).value();
    double dot = gk[0] * dks[0] + gk[1] * dks[1];
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 4; ++i) dot += (std::conj(g(i, j)) * dt(i, j)).real();
    EXPECT_NEAR(dot, 2.0 * pushed, 1e-13) << int(kind);
    // dT = 0 with dks = (1, 0): gk[0] for cd, 0 otherwise
    const double k0_only = m.residual.pushforward(Matrix::Zero(4, 4), {1.0, 0.0}).value();
    // With dT = 0 and dks = (1, 0), the pushforward is exactly the stored gk[0]. Kinds 1 and 2
    // show no wavenumber slope, so for them it is 0.
    EXPECT_EQ(k0_only, m.residual.gk[0]);
    if (kind != 0) { EXPECT_EQ(k0_only, 0.0); }
  }
  const tm::Metric m = tm::metric(t, kLabels, ks, 1).value();
  // Checks three rejections: a 3 x 4 tangent against a 4 x 4 record, a NaN wavenumber tangent, and
  // an infinite cotangent.
  EXPECT_EQ(quorix_test::error_text(m.residual.pushforward(Matrix::Zero(3, 4), {0, 0})),
            "metric tangents must be finite and match the recorded inputs");
  EXPECT_EQ(quorix_test::error_text(m.residual.pushforward(dt, {std::nan(""), 0})),
            "metric tangents must be finite and match the recorded inputs");
  EXPECT_EQ(quorix_test::error_text(m.residual.pullback(std::numeric_limits<double>::infinity())),
            "metric cotangent must be finite");
}

TEST(HelicityMetric, DeferredChiralityGradient) {
  // 2 x 2 identity, labels [0, 1]: equal singular values in both pairs of blocks
  const Matrix id = Matrix::Identity(2, 2);
  const std::vector<std::uint8_t> labels{0, 1};
  // At zero contrast, metric still succeeds. The residual then records a deferred error instead of
  // a gradient.
  const tm::Metric m = tm::metric(id, labels, {1, 1}, 2).value();
  EXPECT_EQ(m.value, 0.0);
  ASSERT_TRUE(m.residual.deferred.has_value());
  // A zero tangent and a zero cotangent still give zeros; only a nonzero direction raises the
  // deferred error.
  EXPECT_EQ(m.residual.pushforward(Matrix::Zero(2, 2), {0, 0}).value(), 0.0);
  const auto zero = m.residual.pullback(0.0).value();
  EXPECT_TRUE(zero.first.isZero(0.0));
  const char* const kZero = "chirality is not differentiable at zero contrast";
  EXPECT_EQ(quorix_test::error_text(m.residual.pushforward(Matrix::Identity(2, 2), {0, 0})), kZero);
  EXPECT_EQ(quorix_test::error_text(m.residual.pullback(1.0)), kZero);
  // the deferred error survives the saved state
  const auto bytes = m.residual.save_state().value();
  // Byte 8 holds the residual status, 1 for deferred. Restoring and saving again must give the
  // same bytes.
  ASSERT_EQ(bytes.size(), 89u);
  EXPECT_EQ(bytes[8], 1);
  const tm::MetricResidual back = tm::MetricResidual::from_state(bytes).value();
  EXPECT_EQ(quorix_test::error_text(back.pullback(1.0)), kZero);
  EXPECT_EQ(back.save_state().value(), bytes);
}

TEST(HelicityMetric, SavedState) {
  const char* const kNative = "invalid native derivative state";
  // state_size takes the matrix order n and rejects 0, 2^30 and 2^32.
  EXPECT_EQ(tm::MetricResidual::state_size(2).value(), 89u);
  EXPECT_EQ(quorix_test::error_text(tm::MetricResidual::state_size(0)), kNative);
  EXPECT_EQ(quorix_test::error_text(tm::MetricResidual::state_size(1ull << 32)), kNative);
  EXPECT_EQ(quorix_test::error_text(tm::MetricResidual::state_size(1ull << 30)), kNative);

  const std::vector<std::uint8_t> labels{0, 1};
  Matrix t(2, 2);
  t << cplx(-0.3, 0.1), cplx(0.1, 0.05), cplx(0.02, -0.1), cplx(-0.2, 0.2);
  // Uses kind 0, so the round trip also covers gk, the wavenumber part of the gradient.
  const tm::Metric m = tm::metric(t, labels, {1.1, 0.9}, 0).value();
  const auto bytes = m.residual.save_state().value();
  ASSERT_EQ(bytes.size(), 89u);
  const tm::MetricResidual back = tm::MetricResidual::from_state(bytes).value();
  EXPECT_EQ(back.save_state().value(), bytes);
  EXPECT_EQ(back.gk, m.residual.gk);
  EXPECT_TRUE(back.gradient == m.residual.gradient);

  // Copies the saved bytes, overwrites one byte and returns from_state's message.
  auto patched = [&](std::size_t offset, std::uint8_t v) {
    auto b = bytes;
    b[offset] = v;
    return quorix_test::error_text(tm::MetricResidual::from_state(b));
  };
  EXPECT_EQ(patched(8, 5), kNative);  // status 5
  EXPECT_EQ(patched(0, 3), kNative);  // n = 3 for the bytes of n = 2
  // Offset 0 holds n, so n = 0 is rejected like n = 3. Offset 8 holds the status, and 5 is not an
  // accepted code.
  EXPECT_EQ(patched(0, 0), kNative);
  auto deferred = bytes;
  deferred[8] = 1;  // status 1 with a nonzero stored number
  // A deferred record must carry zero in its stored number, so the kind 0 bytes relabelled as
  // deferred are refused.
  EXPECT_EQ(quorix_test::error_text(tm::MetricResidual::from_state(deferred)), kNative);
  // Clears the stored number at offset 25 and every byte after it.
  std::fill(deferred.begin() + 25, deferred.end(), 0);
  deferred[25 + 7] = 0x80;  // -0.0 counts as zero
  EXPECT_TRUE(tm::MetricResidual::from_state(deferred).ok());
  auto shorter = bytes;
  shorter.pop_back();
  // A record one byte short and a 7-byte buffer are both refused.
  EXPECT_EQ(quorix_test::error_text(tm::MetricResidual::from_state(shorter)), kNative);
  EXPECT_EQ(quorix_test::error_text(tm::MetricResidual::from_state(std::vector<std::uint8_t>(7))), kNative);
}

}  // namespace
