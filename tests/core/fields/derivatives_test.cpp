// Derivatives of sampled fields and operators: pushforwards against central
// differences of the values, pullbacks by the dot-product identity, the
// operator's tangent against the field's, translation invariance, error
// texts and thread-count independence.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "core/fields/sampled.hpp"
#include "test_support.hpp"

namespace {

namespace fields = quorix_core::fields;
using cplx = std::complex<double>;
using fields::Field;
using fields::Point;
using quorix_core::basis::Basis;
using quorix_core::basis::MultipoleBasis;
using quorix_core::basis::Position;

// One test setting: a basis, the two wavenumbers, and flags for helicity polarization and outgoing
// (singular) waves.
struct Case {
  MultipoleBasis basis;
  std::array<cplx, 2> ks;
  bool helicity, singular;
};

// Two positions, degrees 1 to 3 and both polarizations give 2 * 15 * 2 = 60 modes; unequal
// wavenumbers go with helicity polarization.
Case spherical_case(bool singular) {
  Basis<quorix_core::sw::Mode> b;
  b.positions = {{0, 0, 0}, {0.4, -0.2, 0.3}};
  for (std::uint64_t p = 0; p < 2; ++p)
    for (std::uint32_t l = 1; l <= 3; ++l)
      for (int m = -static_cast<int>(l); m <= static_cast<int>(l); ++m)
        for (std::uint8_t pol = 0; pol < 2; ++pol) b.modes.push_back({p, {l, m, pol}});
  return {MultipoleBasis(b), {cplx{1.1, 0.05}, cplx{1.4, 0.1}}, true, singular};
}

// Two positions, two kz values, m from -2 to 2 and both polarizations give 40 modes; equal
// wavenumbers go with parity polarization.
Case cylindrical_case(bool singular) {
  Basis<quorix_core::cw::Mode> b;
  b.positions = {{0, 0, 0}, {0.4, -0.2, 0.3}};
  for (std::uint64_t p = 0; p < 2; ++p)
    for (double kz : {0.3, -0.5})
      for (int m = -2; m <= 2; ++m)
        for (std::uint8_t pol = 0; pol < 2; ++pol) b.modes.push_back({p, {kz, m, pol}});
  return {MultipoleBasis(b), {cplx{1.2, 0.1}, cplx{1.2, 0.1}}, false, singular};
}

std::size_t modes(const MultipoleBasis& b) {
  return std::visit([](const auto& x) { return x.modes.size(); }, b);
}

// A direction in input space: coefficient, point, position and wavenumber moves, plus per-mode kz
// moves used only for cylindrical bases.
struct Tangent {
  std::vector<cplx> dc;
  std::vector<Point> dx;
  std::vector<Position> dq;
  std::array<cplx, 2> dk;
  std::vector<double> dkz;
};

// Recomputes the sampled field with every input moved by h times its tangent, for the finite
// differences in check_case; kz only moves when the basis holds cylindrical modes.
std::vector<Field> values(const Case& c, const std::vector<cplx>& coef, const std::vector<Point>& pts, const Tangent& t,
                          double h) {
  MultipoleBasis b = c.basis;
  std::visit(
      [&](auto& x) {
        for (std::size_t q = 0; q < x.positions.size(); ++q)
          for (int d = 0; d < 3; ++d) x.positions[q][d] += h * t.dq[q][d];
        if constexpr (std::is_same_v<std::decay_t<decltype(x)>, Basis<quorix_core::cw::Mode>>) {
          for (std::size_t j = 0; j < x.modes.size(); ++j) x.modes[j].second.kz += h * t.dkz[j];
        }
      },
      b);
  std::vector<cplx> cc = coef;
  for (std::size_t j = 0; j < cc.size(); ++j) cc[j] += h * t.dc[j];
  std::vector<Point> pp = pts;
  for (std::size_t i = 0; i < pp.size(); ++i)
    for (int d = 0; d < 3; ++d) pp[i][d] += h * t.dx[i][d];
  auto r = fields::field_record(b, cc, pp, {c.ks[0] + h * t.dk[0], c.ks[1] + h * t.dk[1]}, c.helicity, c.singular);
  EXPECT_TRUE(r) << quorix_test::error_text(r);
  return r->values;
}

void check_case(const Case& c) {
  std::mt19937_64 gen(11);
  std::normal_distribution<double> nd;
  const std::size_t M = modes(c.basis);
  // Variant index 1 is the cylindrical basis, the same alternative std::get<1> reads elsewhere.
  const bool cyl = c.basis.index() == 1;
  std::vector<Point> pts;
  for (int i = 0; i < 5; ++i) pts.push_back({1.5 * nd(gen), 1.5 * nd(gen), 1.5 * nd(gen)});
  std::vector<cplx> coef(M);
  for (auto& z : coef) z = {nd(gen), nd(gen)};
  Tangent t;
  t.dc.resize(M);
  for (auto& z : t.dc) z = {nd(gen), nd(gen)};
  for (std::size_t i = 0; i < pts.size(); ++i) t.dx.push_back({nd(gen), nd(gen), nd(gen)});
  for (int q = 0; q < 2; ++q) t.dq.push_back({nd(gen), nd(gen), nd(gen)});
  t.dk = {cplx{nd(gen), nd(gen)}, cplx{nd(gen), nd(gen)}};
  if (c.ks[0] == c.ks[1]) t.dk[1] = t.dk[0];  // a parity basis moves both together
  // dkz stays empty for spherical bases, so the loop below fills nothing and no axial terms enter
  // the sums.
  if (cyl) t.dkz.assign(M, 0.0);
  for (auto& v : t.dkz) v = nd(gen);

  auto record = fields::field_record(c.basis, coef, pts, c.ks, c.helicity, c.singular);
  ASSERT_TRUE(record);
  const fields::FieldResidual& r = record->residual;
  auto pushed = cyl ? r.pushforward_axial(t.dc, t.dx, t.dq, t.dk, t.dkz) : r.pushforward(t.dc, t.dx, t.dq, t.dk);
  ASSERT_TRUE(pushed) << quorix_test::error_text(pushed);
  // fourth-order central differences
  const double h = 1e-3;
  const auto p1 = values(c, coef, pts, t, h), m1 = values(c, coef, pts, t, -h);
  const auto p2 = values(c, coef, pts, t, 2 * h), m2 = values(c, coef, pts, t, -2 * h);
  for (std::size_t i = 0; i < pts.size(); ++i) {
    for (int e = 0; e < 3; ++e) {
      // (8(f(h) - f(-h)) - (f(2h) - f(-2h))) / 12h has error of order h^4, about 1e-12 at h =
      // 1e-3, well inside the 1e-7 bound.
      const cplx fd = (8.0 * (p1[i][e] - m1[i][e]) - (p2[i][e] - m2[i][e])) / (12 * h);
      EXPECT_LT(std::abs(fd - (*pushed)[i][e]), 1e-7 * (1 + std::abs(fd))) << i << " " << e;
    }
  }
  // dot-product identity
  std::vector<Field> g(pts.size());
  for (auto& f : g)
    for (auto& z : f) z = {nd(gen), nd(gen)};
  double lhs = 0;
  for (std::size_t i = 0; i < pts.size(); ++i)
    for (int e = 0; e < 3; ++e) lhs += std::real(std::conj(g[i][e]) * (*pushed)[i][e]);
  fields::FieldGradient grad;
  std::vector<double> axial;
  if (cyl) {
    auto a = r.pullback_axial(g);
    ASSERT_TRUE(a);
    grad = a->gradient;
    axial = a->axial;
  } else {
    // Spherical cases also check that the axial pullback is refused.
    grad = *r.pullback(g);
    auto refused = r.pullback_axial(g);
    EXPECT_EQ(refused.error().message(), "axial field derivatives require a cylindrical basis");
  }
  double rhs = 0;
  for (std::size_t j = 0; j < M; ++j) rhs += std::real(std::conj(grad.coefficients[j]) * t.dc[j]);
  for (std::size_t i = 0; i < pts.size(); ++i)
    for (int d = 0; d < 3; ++d) rhs += grad.points[i][d] * t.dx[i][d];
  for (int q = 0; q < 2; ++q)
    for (int d = 0; d < 3; ++d) rhs += grad.positions[q][d] * t.dq[q][d];
  for (int s = 0; s < 2; ++s) rhs += std::real(std::conj(grad.wavenumbers[s]) * t.dk[s]);
  for (std::size_t j = 0; j < axial.size(); ++j) rhs += axial[j] * t.dkz[j];
  EXPECT_NEAR(lhs, rhs, 1e-11 * (std::abs(lhs) + 1));
  // translation invariance of the cotangents
  for (int d = 0; d < 3; ++d) {
    // Moving every point and every position by the same vector leaves the field unchanged, so on
    // each axis the point and position gradients must sum to zero relative to their total size.
    double sum = 0, scale = 0;
    for (const auto& p : grad.points) sum += p[d], scale += std::abs(p[d]);
    for (const auto& p : grad.positions) sum += p[d], scale += std::abs(p[d]);
    EXPECT_LT(std::abs(sum), 1e-12 * scale);
  }

  // operator: tangent @ c + operator @ dc == field tangent; its pullback adjoint
  auto op = fields::operator_record(c.basis, pts, c.ks, c.helicity, c.singular);
  ASSERT_TRUE(op);
  auto dA = cyl ? op->residual.pushforward_axial(t.dx, t.dq, t.dk, t.dkz) : op->residual.pushforward(t.dx, t.dq, t.dk);
  ASSERT_TRUE(dA);
  for (std::size_t i = 0; i < pts.size(); ++i) {
    for (int e = 0; e < 3; ++e) {
      cplx sum{};
      // Product rule: the field is the operator times the coefficients, so dA c + A dc must equal
      // the field pushforward.
      for (std::size_t j = 0; j < M; ++j) sum += (*dA)(3 * i + e, j) * coef[j] + op->values(3 * i + e, j) * t.dc[j];
      EXPECT_LT(std::abs(sum - (*pushed)[i][e]), 1e-11 * (1 + std::abs(sum)));
    }
  }
  fields::Matrix G(3 * pts.size(), M);
  for (Eigen::Index a = 0; a < G.rows(); ++a)
    for (Eigen::Index b = 0; b < G.cols(); ++b) G(a, b) = {nd(gen), nd(gen)};
  // Re<G, dA>, the left side of the operator's dot-product identity, checked against its gradient
  // below.
  const double olhs = (G.conjugate().cwiseProduct(*dA)).sum().real();
  quorix_core::Result<fields::AxialGradient> og =
      cyl ? op->residual.pullback_axial(G)
          : quorix_core::Result<fields::AxialGradient>(fields::AxialGradient{*op->residual.pullback(G), {}});
  ASSERT_TRUE(og);
  // The operator does not depend on coefficients, so its gradient carries none.
  EXPECT_TRUE(og->gradient.coefficients.empty());
  double orhs = 0;
  for (std::size_t i = 0; i < pts.size(); ++i)
    for (int d = 0; d < 3; ++d) orhs += og->gradient.points[i][d] * t.dx[i][d];
  for (int q = 0; q < 2; ++q)
    for (int d = 0; d < 3; ++d) orhs += og->gradient.positions[q][d] * t.dq[q][d];
  for (int s = 0; s < 2; ++s) orhs += std::real(std::conj(og->gradient.wavenumbers[s]) * t.dk[s]);
  for (std::size_t j = 0; j < og->axial.size(); ++j) orhs += og->axial[j] * t.dkz[j];
  EXPECT_NEAR(olhs, orhs, 1e-11 * (std::abs(olhs) + 1));
}

TEST(FieldDerivatives, SphericalAgainstDifferencesAndAdjoint) {
  check_case(spherical_case(false));
  check_case(spherical_case(true));
}

TEST(FieldDerivatives, CylindricalAgainstDifferencesAndAdjoint) {
  check_case(cylindrical_case(false));
  check_case(cylindrical_case(true));
}

TEST(FieldDerivatives, PolarizationOwnsItsWavenumberTangent) {
  const Case c = cylindrical_case(false);  // ks[0] == ks[1]
  std::vector<Point> pts{{0.7, 0.2, -0.1}, {1.5, -0.4, 0.3}};
  auto op = fields::operator_record(c.basis, pts, c.ks, c.helicity, c.singular);
  const std::vector<Position> dq(2, Position{});
  // Only the first wavenumber moves, by 1; points and positions stay fixed.
  auto dA = op->residual.pushforward({std::vector<Point>(2)}, dq, {cplx{1, 0}, cplx{}});
  ASSERT_TRUE(dA);
  const auto& modes = std::get<1>(c.basis).modes;
  for (std::size_t j = 0; j < modes.size(); ++j) {
    // Polarization-1 columns must not change, so each polarization takes its tangent from its own
    // wavenumber even when the two wavenumbers are equal.
    if (modes[j].second.pol == 1) {
      EXPECT_EQ(dA->col(j).norm(), 0.0) << j;
    }
  }
  // equal point and position moves with fixed wavenumbers change nothing
  std::vector<Point> same(2, Point{0.3, -0.2, 0.5});
  const std::vector<Position> shift(2, Position{0.3, -0.2, 0.5});
  auto moved = op->residual.pushforward(same, shift, {});
  // Shifting points and positions alike keeps every relative offset, so the operator's tangent
  // must be zero up to rounding.
  EXPECT_LT(moved->norm(), 1e-13 * op->values.norm());
}

TEST(FieldDerivatives, ErrorsAndThreadCounts) {
  const Case c = spherical_case(true);
  const std::size_t M = modes(c.basis);
  // Point counts include none and one; each count runs at 1 and 8 threads, and the two gradients
  // must be equal.
  for (std::size_t P : {0u, 1u, 64u, 65u, 301u}) {
    std::vector<Point> pts;
    for (std::size_t i = 0; i < P; ++i) pts.push_back({std::sin(1.0 * i) + 2, std::cos(0.3 * i), 0.01 * i});
    std::vector<cplx> coef(M, cplx{0.5, -0.25});
    std::vector<Field> g(P);
    for (std::size_t i = 0; i < P; ++i) g[i] = {cplx(i, 1), cplx(1, -1.0 * i), cplx(0.5, 0.25)};
    std::vector<fields::FieldGradient> out;
    for (std::uint64_t threads : {1u, 8u}) {
      quorix_test::ThreadBudget budget(threads);
      auto r = fields::field_record(c.basis, coef, pts, c.ks, c.helicity, c.singular);
      ASSERT_TRUE(r);
      auto grad = r->residual.pullback(g);
      ASSERT_TRUE(grad);
      out.push_back(*grad);
    }
    EXPECT_EQ(out[0].points, out[1].points);
    EXPECT_EQ(out[0].positions, out[1].positions);
    EXPECT_EQ(out[0].coefficients, out[1].coefficients);
    EXPECT_EQ(out[0].wavenumbers, out[1].wavenumbers);
  }
  std::vector<Point> pts{{1, 2, 3}};
  auto r = fields::field_record(c.basis, std::vector<cplx>(M, 1.0), pts, c.ks, c.helicity, c.singular);
  const std::vector<Position> dq(2, Position{});
  // M + 1 coefficient tangents for M modes.
  EXPECT_EQ(r->residual.pushforward(std::vector<cplx>(M + 1), pts, dq, {}).error().message(),
            "invalid field coefficient tangent");
  // Two point tangents for a single point.
  EXPECT_EQ(r->residual.pushforward(std::vector<cplx>(M), std::vector<Point>(2), dq, {}).error().message(),
            "invalid field geometry tangent");
  EXPECT_EQ(r->residual.pushforward_axial(std::vector<cplx>(M), pts, dq, {}, std::vector<double>(M)).error().message(),
            "axial field derivatives require a cylindrical basis");
  EXPECT_EQ(r->residual.pullback(std::vector<Field>(2)).error().message(), "invalid field cotangent");
  std::vector<Field> nan(1);
  nan[0][1] = cplx(0, NAN);
  EXPECT_EQ(r->residual.pullback_axial(nan).error().message(), "invalid field cotangent");
  auto op = fields::operator_record(c.basis, pts, c.ks, c.helicity, c.singular);
  // Three rows fit the one point, but there are M + 1 columns.
  EXPECT_EQ(op->residual.pullback(fields::Matrix::Zero(3, M + 1)).error().message(),
            "invalid field operator cotangent");
  EXPECT_EQ(op->residual.pullback_axial(fields::Matrix::Zero(3, M)).error().message(),
            "axial field derivatives require a cylindrical basis");
  const Case cc = cylindrical_case(false);
  auto cr = fields::field_record(cc.basis, std::vector<cplx>(modes(cc.basis), 1.0), pts, cc.ks, false, false);
  // Three kz tangents where one per mode is needed.
  EXPECT_EQ(cr->residual.pushforward_axial(std::vector<cplx>(modes(cc.basis)), pts, dq, {}, std::vector<double>(3))
                .error()
                .message(),
            "invalid field axial tangent");
}

}  // namespace
