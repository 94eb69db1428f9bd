#include "core/coeffs/scaled_radial.hpp"

#include <cmath>
#include <complex>
#include <cstdint>

#include <gtest/gtest.h>

#include "core/special/bessel/radial.hpp"

namespace {

namespace scaled = quorix_core::coeffs::scaled;
namespace bessel = quorix_core::special::bessel;
using cplx = std::complex<double>;

double rel(cplx a, cplx b) { return std::abs(a - b) / std::abs(b); }

// The scaled triple times 2^e against the plain one, where that is in range.
void expect_matches(const scaled::ScaledTriple& s, const bessel::RadialTriple& t, double tol, const char* what,
                    int order, cplx z) {
  const cplx v = scaled::scale2(s.triple.value, s.exponent), d1 = scaled::scale2(s.triple.first, s.exponent),
             d2 = scaled::scale2(s.triple.second, s.exponent);
  const double scale = std::max(std::abs(t.value), std::abs(t.first) * std::abs(z) / (order + 1.0));
  EXPECT_LE(std::abs(v - t.value), tol * scale) << what << " value, order " << order << " z " << z;
  EXPECT_LE(rel(d1, t.first), tol) << what << " f', order " << order << " z " << z;
  EXPECT_LE(std::abs(d2 - t.second), tol * std::max(std::abs(t.second), std::abs(t.first) + std::abs(t.value)))
      << what << " f'', order " << order << " z " << z;
}

const cplx kArguments[] = {{0.3, 0.0}, {1.7, 0.2}, {12.0, 0.0}, {45.0, 3.0}, {20.0, 30.0}, {0.05, 0.01},
                           {90.0, 0.5}, {2.0, 15.0}, {0.0, 4.0}};

TEST(ScaledRadial, SphericalMatchesPlainInRange) {
  for (std::uint32_t l : {0u, 1u, 7u, 40u, 90u, 128u}) {
    for (cplx z : kArguments) {
      auto j = bessel::spherical_radial(l, false, z), h = bessel::spherical_radial(l, true, z);
      if (!j || !h || std::abs(j->value) < 1e-250 || std::abs(h->value) > 1e250) continue;
      const auto s = scaled::spherical(l, z);
      ASSERT_TRUE(s);
      expect_matches(s->regular, *j, 1e-12, "j", static_cast<int>(l), z);
      expect_matches(s->outgoing, *h, 1e-12, "h", static_cast<int>(l), z);
    }
  }
}

TEST(ScaledRadial, CylindricalMatchesPlainInRange) {
  for (std::int32_t m : {0, 1, -3, 12, -40, 90, 128}) {
    for (cplx z : kArguments) {
      auto j = bessel::cylindrical_radial(m, false, z), h = bessel::cylindrical_radial(m, true, z);
      if (!j || !h || std::abs(j->value) < 1e-250 || std::abs(h->value) > 1e250) continue;
      const auto s = scaled::cylindrical(m, z);
      ASSERT_TRUE(s);
      expect_matches(s->regular, *j, 1e-12, "J", m, z);
      expect_matches(s->outgoing, *h, 1e-12, "H", m, z);
    }
  }
}

// Beyond the range: the Wronskians hold with the exponents added, and the
// exponents are where the magnitudes say (|h_128(0.01)| ~ 1e511, |J_0(20 +
// 710i)| ~ e^710 / sqrt(2 pi 710)).
TEST(ScaledRadial, WronskiansBeyondTheRange) {
  const auto s = scaled::spherical(128, {0.01, 0.0});
  ASSERT_TRUE(s);
  EXPECT_NEAR((s->outgoing.exponent + std::log2(std::abs(s->outgoing.triple.value))) / std::log2(10.0), 511.0, 1.0);
  const cplx z{20.0, 710.0};
  const auto c = scaled::cylindrical(0, z);
  ASSERT_TRUE(c);
  EXPECT_NEAR(c->regular.exponent + std::log2(std::abs(c->regular.triple.value)),
              710.0 / std::log(2.0) - 0.5 * std::log2(2.0 * M_PI * std::abs(z)), 0.01);
  // J H' - J' H = 2i / (pi z): the exponents cancel
  const int e = c->regular.exponent + c->outgoing.exponent;
  const cplx w = scaled::scale2(c->regular.triple.value * c->outgoing.triple.first -
                                    c->regular.triple.first * c->outgoing.triple.value,
                                e);
  EXPECT_LE(rel(w, cplx(0.0, 2.0 / M_PI) / z), 1e-13);
}

// At the tiny arguments of a near-lossless layer at its cutoff (|z| from
// 1e-125 to 1e-161, the plain H1_m past the range and f'' ~ f n^2/z^2 past it
// too): J_m against its leading term (z/2)^n/n! and J'/J ~ n/z, J''/J' ~
// (n - 1)/z (DLMF 10.2.2), and the Wronskian with the exponents added.
// (H_0'' ~ 1/z^2 leaves the range below |z| ~ 2^-512, where the plain
// triple serves m = 0.)
TEST(ScaledRadial, CylindricalAtTinyArguments) {
  const cplx args[] = {{7e-126, 7e-126}, {0.0, 3e-150}, {2e-161, 1e-161}};
  for (std::int32_t m : {1, 3, -8, 60, 128}) {
    const int n = std::abs(m);
    for (cplx z : args) {
      const auto s = scaled::cylindrical(m, z);
      ASSERT_TRUE(s) << "m " << m << " z " << z;
      const bessel::RadialTriple& j = s->regular.triple;
      // J_m = (-1)^m J_n: the leading term carries the sign of m's parity
      const double sign = (m < 0 && n % 2) ? -1.0 : 1.0;
      const cplx log_lead = double(n) * std::log(0.5 * z) - std::lgamma(n + 1.0);
      const cplx lead = sign * std::exp(s->regular.exponent * std::log(2.0) - log_lead);
      EXPECT_LE(std::abs(j.value * lead - 1.0), 1e-10) << "J, m " << m << " z " << z;
      if (n > 1) {
        EXPECT_LE(rel(j.first / j.value, double(n) / z), 1e-12) << "J'/J, m " << m << " z " << z;
        EXPECT_LE(rel(j.second / j.first, double(n - 1) / z), 1e-12) << "J''/J', m " << m << " z " << z;
      }
      const int e = s->regular.exponent + s->outgoing.exponent;
      const cplx w = scaled::scale2(j.value * s->outgoing.triple.first - j.first * s->outgoing.triple.value, e);
      EXPECT_LE(rel(w * z, cplx(0.0, 2.0 / M_PI)), 1e-13) << "Wronskian, m " << m << " z " << z;
    }
  }
}

// C_(m+step)/C_m against the plain values where they are in range (orders of
// both signs, arguments small, oblique, imaginary and large), and past the
// range against the leading terms J_(n+1)/J_n ~ z/(2n + 2), H_(n-1)/H_n ~
// z/(2n - 2) at z = 1e-8, where J_128 underflows and H_128 overflows.
TEST(ScaledRadial, NeighbourRatios) {
  const cplx args[] = {{1e-6, 0.0}, {2e-3, 1e-3}, {0.0, 3e-4}, {0.4, 0.0}, {1.7, 0.2}, {12.0, 0.0}, {45.0, 3.0}};
  for (bool singular : {false, true}) {
    for (std::int32_t m : {0, 1, -1, 2, -3, 8, -20}) {
      for (int step : {1, -1}) {
        for (cplx z : args) {
          auto f = bessel::cylindrical_radial(m, singular, z), g = bessel::cylindrical_radial(m + step, singular, z);
          ASSERT_TRUE(f && g);
          if (std::abs(f->value) < 1e-250 || std::abs(g->value) < 1e-250 || std::abs(f->value) > 1e250 ||
              std::abs(g->value) > 1e250)
            continue;
          const auto r = scaled::neighbour_ratio(singular, m, step, z);
          ASSERT_TRUE(r);
          EXPECT_LE(rel(*r, g->value / f->value), 2e-14) << singular << " m " << m << " step " << step << " z " << z;
        }
      }
    }
  }
  const cplx z{1e-8, 0.0};
  EXPECT_LE(rel(*scaled::neighbour_ratio(false, 128, 1, z), z / 258.0), 1e-15);
  EXPECT_LE(rel(*scaled::neighbour_ratio(false, -128, -1, z), -z / 258.0), 1e-15);
  EXPECT_LE(rel(*scaled::neighbour_ratio(true, 128, -1, z), z / 254.0), 1e-15);
  EXPECT_LE(rel(*scaled::neighbour_ratio(true, -128, 1, z), -z / 254.0), 1e-15);
  EXPECT_FALSE(scaled::neighbour_ratio(true, 1, -1, cplx(0.0)));
}

}  // namespace
