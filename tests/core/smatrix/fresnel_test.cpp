/*
 * Tests interface::fresnel, which takes wavenumbers and axial components for two helicities in
 * each of two media plus two impedances, and returns the S matrix of the boundary with a
 * FresnelResidual for derivatives and a byte state. The checks cover closed forms at achiral
 * normal incidence, flux-scaled unitarity for a lossless chiral boundary, identical and singular
 * media, derivatives against central differences with an adjoint pullback, and the state round
 * trip.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/smatrix/fresnel.hpp"
#include "smatrix/smatrix_support.hpp"
#include "test_support.hpp"

namespace {

using namespace quorix_core::smatrix;
using interface::fresnel;
using interface::FresnelResidual;
using interface::Pairs;
using quorix_test::error_text;
using quorix_test::smatrix::axial;
using quorix_test::smatrix::max_difference;
using quorix_test::smatrix::pairing;
using quorix_test::smatrix::random_smatrix;

// Chiral lossless media at an oblique real transverse wavenumber q.
struct Media {
  // ks[i][p] and kzs[i][p] belong to medium i and helicity p, zs[i] to medium i.
  Pairs ks, kzs;
  std::array<cplx, 2> zs;
};

Media chiral(double q, cplx z0 = 1.0, cplx z1 = 0.8) {
  // Each medium gets two different helicity wavenumbers, which makes it chiral; each kz is then
  // derived from k and q by axial.
  Media m{{{{1.0, 1.2}, {1.5, 1.7}}}, {}, {z0, z1}};
  for (int i = 0; i < 2; ++i)
    for (int p = 0; p < 2; ++p) m.kzs[i][p] = axial(m.ks[i][p], q);
  return m;
}

TEST(Fresnel, NormalIncidenceAndFluxConservation) {
  // Achiral normal incidence: no helicity is kept in reflection, T = 2 z1 / (z1 + z0).
  const Pairs ks{{{1.0, 1.0}, {1.5, 1.5}}};
  // With z0 = 1 and z1 = 0.6 the direct entry is 2 x 0.6 / 1.6 = 0.75, and reflection sits only in
  // the helicity-crossing entry (1,0), 0.4 / 1.6 = 0.25.
  auto f = fresnel(ks, ks, {1.0, 0.6});
  ASSERT_TRUE(f);
  const SMatrix& s = f->first;
  EXPECT_NEAR(std::abs(s[0](0, 0) - 2.0 * 0.6 / 1.6), 0.0, 1e-15);
  EXPECT_NEAR(std::abs(s[0](1, 0)), 0.0, 1e-15);
  EXPECT_NEAR(std::abs(s[2](0, 0)), 0.0, 1e-15);
  EXPECT_NEAR(std::abs(s[2](1, 0)), 0.4 / 1.6, 1e-15);

  // A unit mode carries the flux kz / (2 k Z): scaled by its square root the
  // 4 x 4 matrix of a lossless chiral boundary is unitary.
  const Media m = chiral(0.7);
  auto g = fresnel(m.ks, m.kzs, m.zs);
  ASSERT_TRUE(g);
  std::array<std::array<double, 2>, 2> root_flux;
  for (int i = 0; i < 2; ++i)
    for (int p = 0; p < 2; ++p) root_flux[i][p] = std::sqrt(std::real(m.kzs[i][p] / (m.ks[i][p] * m.zs[i])));
  const Matrix scaled = quorix_test::smatrix::flux_scaled(g->first, root_flux);
  EXPECT_LT((scaled.adjoint() * scaled - Matrix::Identity(4, 4)).cwiseAbs().maxCoeff(), 1e-14);
}

TEST(Fresnel, IdenticalMediaAndSingularCases) {
  const Media m = chiral(0.4);
  const Pairs same_k{{m.ks[0], m.ks[0]}}, same_kz{{m.kzs[0], m.kzs[0]}};
  auto id = fresnel(same_k, same_kz, {1.3, 1.3});
  ASSERT_TRUE(id);
  EXPECT_LT(max_difference(id->first, identity(2)), 1e-15);

  // Grazing channel in identical media: exactly the identity, no derivatives.
  Pairs grazing_kz = same_kz;
  // Zeroing kz of the first helicity in both media makes that channel grazing: the forward result
  // is still exactly the identity, but both derivative directions are refused.
  grazing_kz[0][0] = grazing_kz[1][0] = 0.0;
  auto g = fresnel(same_k, grazing_kz, {1.3, 1.3});
  ASSERT_TRUE(g);
  EXPECT_EQ(max_difference(g->first, identity(2)), 0.0);
  const char* grazing = "Fresnel derivative is undefined for this grazing-channel limit";
  EXPECT_EQ(error_text(g->second.pushforward(same_k, same_kz, {1.0, 1.0})), grazing);
  EXPECT_EQ(error_text(g->second.pullback(random_smatrix(2, 1))), grazing);

  // Zero impedances with the grazing channel leave the system singular.
  EXPECT_EQ(error_text(fresnel(same_k, grazing_kz, {0.0, 0.0})), "singular linear system");
  // z0 = -z1 with c1 c2 = 0 (achiral normal incidence): D = 0.
  const Pairs ks{{{1.0, 1.0}, {1.5, 1.5}}};
  EXPECT_EQ(error_text(fresnel(ks, ks, {1.0, -1.0})), "singular linear system");
  // A zero wavenumber leaves the result finite.
  Pairs zero_k = m.ks;
  zero_k[1][0] = 0.0;
  EXPECT_TRUE(fresnel(zero_k, m.kzs, m.zs));
  Pairs nan_k = m.ks;
  nan_k[0][1] = cplx(0.0, std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(error_text(fresnel(nan_k, m.kzs, m.zs)), "Fresnel inputs must be finite");
}

TEST(Fresnel, DerivativesMatchDifferencesAndPullbackIsAdjoint) {
  Media m = chiral(0.9, cplx(1.0, 0.1), cplx(0.7, -0.05));
  // Complex impedances and an absorbing helicity leave the lossless case, so the derivative is
  // checked for complex-valued inputs.
  m.ks[1][1] = cplx(1.7, 0.2);  // an absorbing helicity
  auto f = fresnel(m.ks, m.kzs, m.zs);
  ASSERT_TRUE(f);
  const Pairs dks{{{cplx(0.1, 0.2), cplx(-0.3, 0.1)}, {cplx(0.2, -0.1), cplx(0.05, 0.3)}}};
  const Pairs dkzs{{{cplx(-0.2, 0.1), cplx(0.4, 0.0)}, {cplx(0.1, 0.1), cplx(-0.3, -0.2)}}};
  const std::array<cplx, 2> dzs{cplx(0.2, -0.3), cplx(0.1, 0.4)};
  auto ds = f->second.pushforward(dks, dkzs, dzs);
  ASSERT_TRUE(ds);
  auto at = [&](double t) {
    Pairs k = m.ks, kz = m.kzs;
    for (int i = 0; i < 2; ++i)
      for (int p = 0; p < 2; ++p) {
        k[i][p] += t * dks[i][p];
        kz[i][p] += t * dkzs[i][p];
      }
    return fresnel(k, kz, {m.zs[0] + t * dzs[0], m.zs[1] + t * dzs[1]})->first;
  };
  const double h = 1e-6;
  // One central difference moves all ten inputs along their tangents at once.
  EXPECT_LT(max_difference(*ds, quorix_test::smatrix::combine(at(h), 0.5 / h, at(-h), -0.5 / h)), 1e-8);

  const SMatrix c = random_smatrix(2, 17, 1.0);
  auto g = f->second.pullback(c);
  ASSERT_TRUE(g);
  // The gradient order is the four ks, the four kzs, then the two impedances; lhs is Re sum
  // conj(g_d) dx_d.
  const std::array<cplx, 10> dx{dks[0][0], dks[0][1], dks[1][0], dks[1][1], dkzs[0][0],
                                dkzs[0][1], dkzs[1][0], dkzs[1][1], dzs[0],    dzs[1]};
  double lhs = 0.0;
  for (int d = 0; d < 10; ++d) lhs += std::real(std::conj((*g)[d]) * dx[d]);
  EXPECT_NEAR(lhs, pairing(c, *ds), 1e-13);

  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Tangents are checked for finiteness, cotangents for 2 x 2 shape and then for finite, valid
  // blocks.
  EXPECT_EQ(error_text(f->second.pushforward(dks, dkzs, {cplx(nan, 0), 0.0})), "Fresnel tangents must be finite");
  EXPECT_EQ(error_text(f->second.pullback(random_smatrix(3, 1))), "Fresnel cotangent blocks must be 2 by 2");
  SMatrix bad = random_smatrix(2, 1);
  bad[3](1, 0) = nan;
  EXPECT_EQ(error_text(f->second.pullback(bad)), "S matrices require four finite, equally sized nonempty square blocks");
}

TEST(Fresnel, StateRoundTripsAndRejectsMalformedBytes) {
  const Media m = chiral(0.3);
  auto f = fresnel(m.ks, m.kzs, m.zs);
  ASSERT_TRUE(f);
  const auto bytes = *f->second.save_state();
  // The state of this residual is 160 bytes, and restoring it must give the same bytes and an
  // exactly equal pullback.
  ASSERT_EQ(bytes.size(), 160u);
  auto back = FresnelResidual::from_state(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back->save_state(), bytes);
  const SMatrix c = random_smatrix(2, 3);
  EXPECT_EQ(*back->pullback(c), *f->second.pullback(c));
  auto longer = bytes;
  longer.push_back(0);
  std::vector<std::uint8_t> shorter(bytes.begin(), bytes.end() - 1);
  auto inf = bytes;
  // Rewrites the eight bytes from offset 64 to 71; from_state must reject this like a wrong
  // length.
  inf[70] = 0x00;
  inf[71] = 0x7f;
  for (int i = 64; i < 70; ++i) inf[i] = 0;
  inf[70] = 0xf0;
  for (const auto* bad : {&longer, &shorter, &inf})
    EXPECT_EQ(error_text(FresnelResidual::from_state(*bad)), "invalid native derivative state");
}

}  // namespace
