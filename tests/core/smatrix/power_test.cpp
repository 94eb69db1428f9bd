#include <gtest/gtest.h>

#include <cmath>

#include "core/smatrix/interface.hpp"
#include "core/smatrix/tr/power.hpp"
#include "test_support.hpp"

namespace {

using namespace quorix_core::smatrix;
using quorix_test::error_text;
using tr::TrPorts;

constexpr const char* kShape =
    "require matching finite square S blocks, illumination columns, port media and valid plane modes";

// One group, both helicities; medium 0 above (index n0), medium 1 below (n1).
TrPorts two_media(double n0, double n1, std::array<double, 2> q = {0.0, 0.0}, std::uint64_t axis = 2,
                  std::uint64_t direction = 0, bool helicity = true) {
  TrPorts p;
  p.q = {q};
  p.modes = {{0, 0}, {0, 1}};
  p.ks = {{{n0, n0}, {n1, n1}}};
  p.zs = {1.0 / n0, 1.0 / n1};
  p.axis = axis;
  p.direction = direction;
  p.helicity = helicity;
  return p;
}

Matrix column(cplx a, cplx b) {
  Matrix m(2, 1);
  m << a, b;
  return m;
}

View view(const Matrix& m) {
  return {m.data(), static_cast<std::uint64_t>(m.rows()), static_cast<std::uint64_t>(m.cols()), 1,
          static_cast<std::int64_t>(m.rows())};
}

TEST(SmatrixPowerPorts, ValidationFailsInCheckingOrder) {
  struct Case {
    const char* name;
    void (*spoil)(TrPorts&);
    const char* message;
  };
  const Case cases[] = {
      {"axis 3", [](TrPorts& p) { p.axis = 3; }, kShape},
      {"direction 2", [](TrPorts& p) { p.direction = 2; }, kShape},
      {"group index = groups", [](TrPorts& p) { p.modes[1].group = 1; }, kShape},
      {"polarisation 2", [](TrPorts& p) { p.modes[1].polarization = 2; }, kShape},
      {"NaN q", [](TrPorts& p) { p.q[0][1] = NAN; }, kShape},
      {"zero wavenumber", [](TrPorts& p) { p.ks[1][0] = 0.0; }, kShape},
      {"zero impedance", [](TrPorts& p) { p.zs[0] = 0.0; }, kShape},
      {"chiral parity", [](TrPorts& p) { p.helicity = false; p.ks[1] = {1.0, 1.000001}; }, 
       "parity power requires achiral port media"},
      {"signed zero groups",
       [](TrPorts& p) { p.q = {{0.5, 0.0}, {0.5, -0.0}}; p.modes = {{0, 1}, {0, 1}}; },
       "transverse groups must be distinct; place coherent modes in the same group"},
      {"repeated mode", [](TrPorts& p) { p.modes = {{0, 1}, {0, 1}}; }, "plane modes must be distinct"},
  };
  for (const Case& c : cases) {
    TrPorts p = two_media(1.5, 1.0);
    c.spoil(p);
    const auto r = p.validate();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(error_text(r), c.message) << c.name;
  }
  TrPorts chiral = two_media(1.5, 1.0);
  chiral.ks[1] = {1.0, 1.000001};
  EXPECT_TRUE(chiral.validate().ok());
}

TEST(SmatrixPowerPorts, ParityFieldsCombineHelicityFields) {
  const auto h = tr::port_fields(two_media(1.5, 1.0, {0.3, -0.2}, 1), 0).value();
  const auto p = tr::port_fields(two_media(1.5, 1.0, {0.3, -0.2}, 1, 0, false), 0).value();
  constexpr double s = 0.7071067811865476;
  for (std::size_t m = 0; m < 2; ++m)
    for (std::size_t sense = 0; sense < 2; ++sense)
      for (std::size_t c = 0; c < 4; ++c) {
        const cplx h0 = h[tr::field_index(m, sense, 0) + c], h1 = h[tr::field_index(m, sense, 1) + c];
        EXPECT_EQ(p[tr::field_index(m, sense, 0) + c], (h1 - h0) * s);
        EXPECT_EQ(p[tr::field_index(m, sense, 1) + c], (h0 + h1) * s);
      }
}

// Interface n = 1 below, 1.5 above; the interface lists the medium below
// first, the ports list it second (ks = [ks_top, ks_bottom]).
TEST(SmatrixPower, LosslessInterfaceConservesPower) {
  for (std::uint64_t axis = 0; axis < 3; ++axis)
    for (double angle : {0.0, 0.4, 1.2})
      for (std::uint64_t d = 0; d < 2; ++d) {
        const double q = (d == 0 ? 1.0 : 1.5) * std::sin(angle);
        const auto [s, res] =
            interface::interface({1.0, 1.0, 1.5, 1.5}, {1.0, 1.0 / 1.5}, {q, 0.0}, axis, false).value();
        const TrPorts ports = two_media(1.5, 1.0, {q, 0.0}, axis, d);
        const Matrix inc = column({0.3, -0.7}, {1.1, 0.2});
        const auto pw = tr::tr_value(view(s[3 * d]), view(s[2 - d]), inc, ports).value();
        EXPECT_NEAR(pw(0, 0) + pw(1, 0), 1.0, 1e-13) << axis << " " << angle << " " << d;
        if (q > 1.0) {
          EXPECT_NEAR(pw(0, 0), 0.0, 1e-15);  // total internal reflection from above
        } else {
          EXPECT_GT(pw(0, 0), 0.5);
        }
        EXPECT_GT(pw(1, 0), 0.0);
        if (angle == 0.0) EXPECT_NEAR(pw(1, 0), 0.04, 1e-14);
      }
}

TEST(SmatrixPower, IdentityTransmitsEverythingBothWays) {
  const Matrix one = Matrix::Identity(2, 2), zero = Matrix::Zero(2, 2);
  Matrix inc(2, 2);
  inc << cplx(0.2, 1.0), 0.0, cplx(-0.5, 0.1), 3.0;
  for (std::uint64_t d = 0; d < 2; ++d) {
    const TrPorts ports = two_media(1.2, 1.2, {0.4, 0.5}, 2, d);
    const auto r = tr::tr(view(one), view(zero), inc, ports, false).value();
    for (Eigen::Index j = 0; j < 2; ++j) {
      EXPECT_NEAR(r.forward.powers(0, j), 1.0, 1e-15);
      EXPECT_EQ(r.forward.powers(1, j), 0.0);
      EXPECT_GT(r.forward.incident_flux[j], 0.0);
    }
  }
}

TEST(SmatrixPower, GroupsAddFluxesWithoutInterference) {
  // Mode 0 fully transmitted, mode 1 fully reflected: coherent in one group
  // the reflection interferes with nothing (different senses), and in two
  // groups the powers are the flux-weighted means.
  Matrix t = Matrix::Zero(2, 2), r = Matrix::Zero(2, 2);
  t(0, 0) = 1.0;
  r(1, 1) = 1.0;
  TrPorts two = two_media(1.0, 1.0);
  two.q = {{0.0, 0.0}, {0.3, 0.0}};
  two.modes = {{0, 0}, {1, 0}};
  const Matrix inc = column(1.0, 1.0);
  const auto pw = tr::tr_value(view(t), view(r), inc, two).value();
  const auto f = tr::port_fields(two, 0).value(), g = tr::port_fields(two, 1).value();
  auto flux = [](const tr::PortFields& x, std::size_t i) {
    return 0.5 * (x[i] * std::conj(x[i + 3]) - x[i + 1] * std::conj(x[i + 2])).real();
  };
  const double f0 = flux(f, tr::field_index(1, 0, 0)), f1 = flux(g, tr::field_index(1, 0, 0));
  EXPECT_NEAR(pw(0, 0), f0 / (f0 + f1), 1e-15);
  EXPECT_NEAR(pw(1, 0), f1 / (f0 + f1), 1e-15);
}

TEST(SmatrixPower, EvaluationErrors) {
  const Matrix one = Matrix::Identity(2, 2), zero = Matrix::Zero(2, 2);
  const TrPorts ports = two_media(1.0, 1.0);
  EXPECT_EQ(error_text(tr::tr_value(view(one), view(zero), column(0.0, 0.0), ports)),
            "transmittance requires positive finite incident power flux");
  Matrix nan = zero;
  nan(1, 1) = NAN;  // meets only a zero amplitude, still refused
  EXPECT_EQ(error_text(tr::tr_value(view(one), view(nan), column(1.0, 0.0), ports)), kShape);
  EXPECT_EQ(error_text(tr::tr_value(view(one), view(zero), Matrix(2, 0), ports)), kShape);
  EXPECT_EQ(error_text(tr::tr_value(view(one), view(zero), Matrix::Ones(3, 1), ports)), kShape);
}

}  // namespace
