/*
 * Tests the chirality kernels. mean_exp is checked against a reference table. chirality_density
 * gives three complex forms per mode from wavenumbers k and normal components q over an interval,
 * and oriented_chirality builds the same forms from helicity vectors of full wavevectors along a
 * chosen axis. Each kernel returns its forms and a residual whose pushforward and pullback are
 * checked by check_derivatives. Other tests cover refused inputs, overflow, saved-state round
 * trips and corruptions, and bit-identical results across thread counts and mode counts.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <random>
#include <vector>

#include "core/pw/polarization.hpp"
#include "core/smatrix/chirality/chirality.hpp"
#include "test_support.hpp"

namespace {

using namespace quorix_core::smatrix::chirality;
using quorix_test::error_text;
using quorix_test::same_bits;
using quorix_test::same_double;
using cd = std::complex<double>;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// One reference case: the interval ends z0 and z1, the exponent coefficient ar + i ai, and the
// expected mean mr + i mi.
struct MeanCase {
  double z0, z1, ar, ai, mr, mi;
};
const MeanCase kMeans[] = {
#include "smatrix/chirality_reference.inc"
};

// Relative error; it is not finite when want is zero, so the references must be nonzero.
double rel(cd got, cd want) { return std::abs(got - want) / std::abs(want); }

TEST(ChiralityMean, MatchesQuadratureOnBothBranches) {
  // Includes z0 = z1, z0 > z1, |z1 - z0| ~ 1e-3 and |p| within 1e-9 of the
  // switch between the series and the closed form.
  for (const MeanCase& c : kMeans) {
    const cd m = mean_exp({c.z0, c.z1}, {c.ar, c.ai});
    EXPECT_LE(rel(m, {c.mr, c.mi}), 1e-13) << c.z0 << " " << c.z1 << " " << c.ar << " " << c.ai;
  }
  // For z0 = z1 the mean of exp(a z) is just exp(a z0) = exp(1.5 i). It must match bit for bit or
  // within 1e-16.
  EXPECT_TRUE(same_bits(mean_exp({0.5, 0.5}, {0.0, 3.0}), std::exp(cd{0.0, 1.5})) ||
              rel(mean_exp({0.5, 0.5}, {0.0, 3.0}), std::exp(cd{0.0, 1.5})) < 1e-16);
}

// Draws the real part and then the imaginary part from U(lo, hi) for each entry.
std::vector<cd> random_complex(std::mt19937_64& rng, std::size_t n, double lo, double hi) {
  std::uniform_real_distribution<double> u(lo, hi);
  std::vector<cd> v(n);
  for (cd& x : v) x = {u(rng), u(rng)};
  return v;
}

TEST(ChiralityDensity, CoefficientsFollowTheFormulasAndPhysics) {
  std::mt19937_64 rng(7);
  const auto ks = random_complex(rng, 5, 0.3, 2.0);
  const auto qs = random_complex(rng, 5, -1.5, 1.5);
  // The intervals are degenerate, narrow (width 1e-3) and reversed (z0 > z1).
  for (Interval z : {Interval{0.4, 0.4}, Interval{0.2, 0.201}, Interval{1.3, -0.6}}) {
    auto r = chirality_density(ks, qs, z);
    ASSERT_TRUE(r) << error_text(r);
    for (std::size_t i = 0; i < ks.size(); ++i) {
      const double k2 = std::norm(ks[i]);
      // Per mode i the values are f·mean(-2 Im q), f·mean(2 Im q) and g·mean(2i Re q), stored at
      // 3i, 3i + 1 and 3i + 2.
      const double f = 2 * (ks[i].real() * ks[i].real() + qs[i].imag() * qs[i].imag()) / k2;
      const double g = 4 * (ks[i].real() * ks[i].real() - qs[i].real() * qs[i].real()) / k2;
      const cd m1 = mean_exp(z, {-2 * qs[i].imag(), 0}), m2 = mean_exp(z, {2 * qs[i].imag(), 0});
      const cd m3 = mean_exp(z, {0, 2 * qs[i].real()});
      EXPECT_LE(rel(r->first.values[3 * i], f * m1), 1e-14);
      EXPECT_LE(rel(r->first.values[3 * i + 1], f * m2), 1e-14);
      EXPECT_LE(rel(r->first.values[3 * i + 2], g * m3), 1e-14);
    }
  }
  // Lossless propagating mode k = 1.3, q = 0.5 and evanescent q = 0.7i.
  auto r = chirality_density({1.3, 1.3}, {0.5, {0.0, 0.7}}, {0.0, 2.0});
  ASSERT_TRUE(r);
  const auto& v = r->first.values;
  EXPECT_NEAR(std::abs(v[0] - 2.0), 0, 1e-15);
  EXPECT_NEAR(std::abs(v[1] - 2.0), 0, 1e-15);
  EXPECT_LE(rel(v[2], 4 * (1.69 - 0.25) / 1.69 * mean_exp({0.0, 2.0}, {0, 1.0})), 1e-15);
  EXPECT_LE(rel(v[3], 2 * (1.69 + 0.49) / 1.69 * mean_exp({0.0, 2.0}, {-1.4, 0})), 1e-14);
  EXPECT_LE(rel(v[5], cd{4.0, 0.0}), 1e-15);
}

TEST(ChiralityDensity, RefusesBadInputsAndOverflow) {
  const std::string bad = kDensityInputs;
  struct Case {
    std::vector<cd> ks, qs;
    Interval z;
  };
  // Refused inputs in order: no modes, a length mismatch, a zero k, a negative-zero k, a NaN in k,
  // an infinite q and an infinite interval end.
  const Case cases[] = {
      {{}, {}, {0, 1}},
      {{1.0, 1.0}, {0.1, 0.2, 0.3}, {0, 1}},
      {{1.0, 0.0}, {0.1, 0.2}, {0, 1}},
      {{cd{-0.0, 0.0}}, {0.1}, {0, 1}},
      {{cd{1.0, kNan}}, {0.1}, {0, 1}},
      {{1.0}, {cd{kInf, 0}}, {0, 1}},
      {{1.0}, {0.1}, {0, kInf}},
  };
  for (const Case& c : cases) EXPECT_EQ(error_text(chirality_density(c.ks, c.qs, c.z)), bad);
  // Tiny but nonzero k and q are accepted.
  EXPECT_TRUE(chirality_density({cd{0.0, 1e-300}}, {cd{0.0, 1e-301}}, {0, 1}));
  // q = 400i over an interval of length 2 needs exp(±800), which overflows a double.
  EXPECT_EQ(error_text(chirality_density({1.0}, {cd{0.0, 400.0}}, {0.0, 2.0})), kOverflow);
}

// Pushforward against central differences, pullback against pushforward.
template <class Eval, class Push, class Pull>
void check_derivatives(Eval&& eval, Push&& push, Pull&& pull, std::size_t n_inputs, std::mt19937_64& rng) {
  // Draws a normal random direction in the flattened real inputs; eval returns the forms at inputs
  // + h·dir.
  std::normal_distribution<double> g;
  std::vector<double> dir(n_inputs);
  for (double& d : dir) d = g(rng);
  const double h = 1e-6;
  const Forms plus = eval(dir, h), minus = eval(dir, -h);
  auto t = push(dir);
  ASSERT_TRUE(t) << error_text(t);
  for (std::size_t j = 0; j < plus.values.size(); ++j) {
    const cd fd = (plus.values[j] - minus.values[j]) / (2 * h);
    // The tolerance 1e-7 (1 + |fd|) allows the O(h^2) error of central differences with h = 1e-6.
    EXPECT_NEAR(std::abs(t->values[j] - fd), 0.0, 1e-7 * (1 + std::abs(fd))) << j;
  }
  // A random cotangent with three rows per column, matching the forms. pull returns the real
  // pairing of its gradient with dir, and this must equal the pairing of c with the pushforward.
  Forms c{random_complex(rng, plus.values.size(), -1, 1), 3, plus.cols};
  double lhs = 0;
  for (std::size_t j = 0; j < c.values.size(); ++j) lhs += std::real(std::conj(c.values[j]) * t->values[j]);
  const double rhs = pull(c, dir);
  EXPECT_NEAR(lhs, rhs, 1e-12 * (1 + std::abs(lhs)));
}

TEST(ChiralityDensity, DerivativesAgreeWithDifferencesAndEachOther) {
  std::mt19937_64 rng(11);
  const std::size_t n = 4;
  const auto ks = random_complex(rng, n, 0.4, 2.0);
  const auto qs = random_complex(rng, n, -1.0, 1.0);
  for (Interval z : {Interval{0.3, 0.3}, Interval{0.3, 0.3005}, Interval{1.2, -0.4}}) {
    auto r = chirality_density(ks, qs, z);
    ASSERT_TRUE(r);
    const ChiralityDensityResidual& res = r->second;
    // dir: Re/Im of dk (2n), Re/Im of dq (2n), dz0, dz1.
    auto split = [&](const std::vector<double>& d, std::vector<cd>& dk, std::vector<cd>& dq, Interval& dz) {
      dk.resize(n);
      dq.resize(n);
      for (std::size_t i = 0; i < n; ++i) {
        dk[i] = {d[2 * i], d[2 * i + 1]};
        dq[i] = {d[2 * n + 2 * i], d[2 * n + 2 * i + 1]};
      }
      dz = {d[4 * n], d[4 * n + 1]};
    };
    auto eval = [&](const std::vector<double>& d, double h) {
      std::vector<cd> dk, dq, k2(ks), q2(qs);
      Interval dz;
      split(d, dk, dq, dz);
      for (std::size_t i = 0; i < n; ++i) {
        k2[i] += h * dk[i];
        q2[i] += h * dq[i];
      }
      return chirality_density(k2, q2, {z[0] + h * dz[0], z[1] + h * dz[1]})->first;
    };
    auto push = [&](const std::vector<double>& d) {
      std::vector<cd> dk, dq;
      Interval dz;
      split(d, dk, dq, dz);
      return res.pushforward(dk, dq, dz);
    };
    auto pull = [&](const Forms& c, const std::vector<double>& d) {
      std::vector<cd> dk, dq;
      Interval dz;
      split(d, dk, dq, dz);
      auto g = res.pullback(c);
      EXPECT_TRUE(g);
      double s = g->interval[0] * dz[0] + g->interval[1] * dz[1];
      for (std::size_t i = 0; i < n; ++i)
        s += std::real(std::conj(g->ks[i]) * dk[i]) + std::real(std::conj(g->normal[i]) * dq[i]);
      return s;
    };
    check_derivatives(eval, push, pull, 4 * n + 2, rng);
  }
}

TEST(ChiralityDensity, DerivativeErrors) {
  auto r = chirality_density({1.0, 1.2}, {0.3, 0.4}, {0, 1});
  ASSERT_TRUE(r);
  const auto& res = r->second;
  // Zero tangents must give exact zeros.
  auto zero = res.pushforward({0.0, 0.0}, {0.0, 0.0}, {0, 0});
  ASSERT_TRUE(zero);
  for (cd v : zero->values) EXPECT_EQ(v, cd{});
  // Tangents are refused for a length mismatch, a NaN or an infinity. Cotangents are refused for
  // the wrong shape (2 rows, 3 columns) or a NaN.
  EXPECT_EQ(error_text(res.pushforward({0.0, 0.0, 0.0}, {0.0, 0.0}, {0, 0})), kTangents);
  EXPECT_EQ(error_text(res.pushforward({0.0, 0.0}, {0.0, kNan}, {0, 0})), kTangents);
  EXPECT_EQ(error_text(res.pushforward({0.0, 0.0}, {0.0, 0.0}, {0, kInf})), kTangents);
  EXPECT_EQ(error_text(res.pullback(Forms{std::vector<cd>(6), 2, 3})), kCotangent);
  EXPECT_EQ(error_text(res.pullback(Forms{std::vector<cd>(6, cd{kNan, 0}), 3, 2})), kCotangent);
}

TEST(ChiralityDensity, SavedStates) {
  auto r = chirality_density({cd{1.0, 0.1}, 1.2}, {0.3, cd{0.4, 0.2}}, {0.1, 0.9});
  ASSERT_TRUE(r);
  auto bytes = r->second.save_state();
  ASSERT_TRUE(bytes);
  // 32 bytes per mode plus 24 fixed, so one mode takes 56.
  ASSERT_EQ(bytes->size(), 32u * 2 + 24);
  auto back = ChiralityDensityResidual::from_state(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ks, r->second.ks);
  EXPECT_EQ(back->normal, r->second.normal);
  EXPECT_EQ(back->interval, r->second.interval);
  auto one = chirality_density({1.0}, {0.2}, {0, 1});
  EXPECT_EQ(one->second.save_state()->size(), 56u);

  const std::string bad = "invalid native derivative state";
  // The corruptions are a trailing byte, a missing byte, a zero mode count in the first 8 bytes, a
  // NaN at offset 8 + 64 just after the two 32-byte modes, and a 7-byte stream.
  auto longer = *bytes, shorter = *bytes, zero_n = *bytes, nan_z0 = *bytes;
  longer.push_back(0);
  shorter.pop_back();
  std::fill(zero_n.begin(), zero_n.begin() + 8, 0);
  const double nan = kNan;
  std::memcpy(nan_z0.data() + 8 + 64, &nan, 8);
  for (const auto& b : {longer, shorter, zero_n, nan_z0, std::vector<std::uint8_t>(7)})
    EXPECT_EQ(error_text(ChiralityDensityResidual::from_state(b)), bad);

  // A zero wavenumber is not checked on reading; its tangents overflow.
  auto zero_k = *bytes;
  // Bytes 8 to 24 hold the first mode's k. A zero k is read back without complaint, and the
  // overflow appears only in pushforward.
  std::fill(zero_k.begin() + 8, zero_k.begin() + 24, 0);
  auto z = ChiralityDensityResidual::from_state(zero_k);
  ASSERT_TRUE(z);
  EXPECT_EQ(error_text(z->pushforward({0.0, 0.0}, {0.0, 0.0}, {0, 0})), kOverflow);
}

// Oriented chirality.

std::array<cd, 3> wavevector(double t0, double t1, cd q, std::uint64_t axis, bool mirror) {
  // Puts q, or -q when mirror, on the axis, and t0 and t1 on the next two axes cyclically: axis 1
  // gives (t1, q, t0).
  std::array<cd, 3> k;
  k[axis] = mirror ? -q : q;
  k[(axis + 1) % 3] = t0;
  k[(axis + 2) % 3] = t1;
  return k;
}

TEST(OrientedChirality, FormsFromHelicityVectorsOnEveryAxis) {
  using quorix_core::pw::polarization::polarization_jet;
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> u(-1, 1);
  const std::size_t n = 6;
  std::vector<RealPair> t(n);
  std::vector<cd> q(n);
  std::vector<std::uint8_t> p(n);
  for (std::size_t i = 0; i < n; ++i) {
    t[i] = {u(rng), u(rng)};
    q[i] = {u(rng), 0.3 * u(rng)};
    p[i] = i % 2;
  }
  const Interval z{0.2, 1.1};
  for (std::uint64_t axis = 0; axis < 3; ++axis) {
    auto r = oriented_chirality(t, q, p, axis, z);
    ASSERT_TRUE(r) << error_text(r);
    for (std::size_t i = 0; i < n; ++i) {
      auto e = *polarization_jet(wavevector(t[i][0], t[i][1], q[i], axis, false), p[i], true);
      auto f = *polarization_jet(wavevector(t[i][0], t[i][1], q[i], axis, true), p[i], true);
      cd ee = 0, ff = 0, ef = 0;
      for (int j = 0; j < 3; ++j) {
        ee += std::norm(e[j]);
        ff += std::norm(f[j]);
        ef += e[j] * std::conj(f[j]);
      }
      // s is +1 for polarization 1 and -1 for 0. f is the helicity vector of the mirrored
      // wavevector, and the cross form uses e · conj(f).
      const double s = 2.0 * p[i] - 1;
      const cd want[3] = {2 * s * ee * mean_exp(z, {-2 * q[i].imag(), 0}),
                          2 * s * ff * mean_exp(z, {2 * q[i].imag(), 0}),
                          4 * s * ef * mean_exp(z, {0, 2 * q[i].real()})};
      for (int j = 0; j < 3; ++j) EXPECT_LE(rel(r->first.values[3 * i + j], want[j]), 1e-14) << axis << i << j;
    }
  }
  // Real propagating wavevector: unit helicity vectors, forms 0 and 1 are 2s.
  auto r = oriented_chirality({{0.3, -0.4}, {0.3, -0.4}}, {0.5, 0.5}, {1, 0}, 1, {0.0, 3.0});
  ASSERT_TRUE(r);
  for (int j = 0; j < 2; ++j) {
    EXPECT_NEAR(std::abs(r->first.values[j] - 2.0), 0, 1e-14);
    EXPECT_NEAR(std::abs(r->first.values[3 + j] + 2.0), 0, 1e-14);
  }
}

TEST(OrientedChirality, NormalIncidence) {
  const cd q{0.8, 0.3};
  const Interval z{0.0, 1.5};
  auto r = oriented_chirality({{0.0, 0.0}, {0.0, 0.0}}, {q, q}, {1, 0}, 0, z);
  ASSERT_TRUE(r);
  // Im q = 0.3 gives exponents ∓0.6, and equality is required exactly, with the cross form exactly
  // zero.
  const cd m1 = mean_exp(z, {-0.6, 0}), m2 = mean_exp(z, {0.6, 0});
  const auto& v = r->first.values;
  // Flipping the polarization flips the sign.
  EXPECT_TRUE(v[0] == 2.0 * m1 && v[1] == 2.0 * m2 && v[2] == cd{});
  EXPECT_TRUE(v[3] == -2.0 * m1 && v[4] == -2.0 * m2 && v[5] == cd{});
  // Transverse tangents contribute nothing; Re q neither.
  auto dt = r->second.pushforward({{1.0, 2.0}, {3.0, 4.0}}, {0.0, 0.0}, {0, 0});
  ASSERT_TRUE(dt);
  for (cd x : dt->values) EXPECT_EQ(x, cd{});
  auto g = r->second.pullback(Forms{std::vector<cd>(6, cd{1.0, 0.5}), 3, 2});
  ASSERT_TRUE(g);
  for (const RealPair& c : g->transverse) EXPECT_TRUE(c[0] == 0 && c[1] == 0);
  EXPECT_EQ(g->normal[0].real(), 0.0);

  // A zero wavevector is refused by the kernel, and also by a residual built directly from it, in
  // both pushforward and pullback.
  auto zero = oriented_chirality({{0.0, 0.0}}, {0.0}, {1}, 2, z);
  EXPECT_EQ(error_text(zero), kZeroWavevector);
  OrientedChiralityResidual res{{{0.0, 0.0}}, {0.0}, {1}, 2, z};
  EXPECT_EQ(error_text(res.pushforward({{0.0, 0.0}}, {0.0}, {0, 0})), kZeroWavevector);
  EXPECT_EQ(error_text(res.pullback(Forms{std::vector<cd>(3), 3, 1})), kZeroWavevector);
}

TEST(OrientedChirality, RefusesBadInputs) {
  const std::string bad = kOrientedInputs;
  struct Case {
    std::vector<RealPair> t;
    std::vector<cd> q;
    std::vector<std::uint8_t> p;
    std::uint64_t axis;
    Interval z;
  };
  // Refused inputs in order: no modes, axis 3, polarization 2, length mismatches, a NaN transverse
  // component, an infinite q and an infinite interval end.
  const Case cases[] = {
      {{}, {}, {}, 2, {0, 1}},
      {{{0.1, 0.2}}, {0.3}, {1}, 3, {0, 1}},
      {{{0.1, 0.2}}, {0.3}, {2}, 2, {0, 1}},
      {{{0.1, 0.2}, {0.1, 0.2}}, {0.3}, {1, 1}, 2, {0, 1}},
      {{{0.1, 0.2}}, {0.3}, {}, 2, {0, 1}},
      {{{kNan, 0.2}}, {0.3}, {1}, 2, {0, 1}},
      {{{0.1, 0.2}}, {cd{0.3, kInf}}, {1}, 2, {0, 1}},
      {{{0.1, 0.2}}, {0.3}, {1}, 2, {-kInf, 1}},
  };
  for (const Case& c : cases) EXPECT_EQ(error_text(oriented_chirality(c.t, c.q, c.p, c.axis, c.z)), bad);
  // k.k = 0: the polarization error comes through unchanged.
  EXPECT_EQ(error_text(oriented_chirality({{1.0, 0.0}}, {cd{0.0, 1.0}}, {1}, 2, {0, 1})),
            quorix_core::pw::polarization::kZeroNorm);
  EXPECT_EQ(error_text(oriented_chirality({{0.1, 0.2}}, {cd{0.0, 400.0}}, {1}, 2, {0.0, 2.0})), kOverflow);
}

TEST(OrientedChirality, DerivativesAgreeWithDifferencesAndEachOther) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(-1, 1);
  const std::size_t n = 4;
  std::vector<RealPair> t(n);
  std::vector<cd> q(n);
  std::vector<std::uint8_t> p(n);
  for (std::size_t i = 0; i < n; ++i) {
    t[i] = {u(rng), u(rng)};
    q[i] = {u(rng), 0.4 * u(rng)};
    p[i] = (i / 2) % 2;
  }
  // split zeroes this mode's transverse tangent, so the perturbed evaluations keep it at normal
  // incidence.
  t[3] = {0.0, 0.0};  // normal incidence
  for (std::uint64_t axis = 0; axis < 3; ++axis) {
    // Axis 1 uses a degenerate interval and the other axes a reversed one.
    const Interval z = axis == 1 ? Interval{0.5, 0.5} : Interval{1.0, -0.3};
    auto r = oriented_chirality(t, q, p, axis, z);
    ASSERT_TRUE(r);
    auto split = [&](const std::vector<double>& d, std::vector<RealPair>& dt, std::vector<cd>& dq, Interval& dz) {
      dt.resize(n);
      dq.resize(n);
      for (std::size_t i = 0; i < n; ++i) {
        dt[i] = {i == 3 ? 0.0 : d[2 * i], i == 3 ? 0.0 : d[2 * i + 1]};
        dq[i] = {d[2 * n + 2 * i], d[2 * n + 2 * i + 1]};
      }
      dz = {d[4 * n], d[4 * n + 1]};
    };
    auto eval = [&](const std::vector<double>& d, double h) {
      std::vector<RealPair> dt, t2(t);
      std::vector<cd> dq, q2(q);
      Interval dz;
      split(d, dt, dq, dz);
      for (std::size_t i = 0; i < n; ++i) {
        t2[i] = {t[i][0] + h * dt[i][0], t[i][1] + h * dt[i][1]};
        q2[i] += h * dq[i];
      }
      return oriented_chirality(t2, q2, p, axis, {z[0] + h * dz[0], z[1] + h * dz[1]})->first;
    };
    auto push = [&](const std::vector<double>& d) {
      std::vector<RealPair> dt;
      std::vector<cd> dq;
      Interval dz;
      split(d, dt, dq, dz);
      return r->second.pushforward(dt, dq, dz);
    };
    auto pull = [&](const Forms& c, const std::vector<double>& d) {
      std::vector<RealPair> dt;
      std::vector<cd> dq;
      Interval dz;
      split(d, dt, dq, dz);
      auto g = r->second.pullback(c);
      EXPECT_TRUE(g);
      double s = g->interval[0] * dz[0] + g->interval[1] * dz[1];
      for (std::size_t i = 0; i < n; ++i)
        s += g->transverse[i][0] * dt[i][0] + g->transverse[i][1] * dt[i][1] +
             std::real(std::conj(g->normal[i]) * dq[i]);
      return s;
    };
    check_derivatives(eval, push, pull, 4 * n + 2, rng);
  }
}

TEST(OrientedChirality, SavedStates) {
  auto r = oriented_chirality({{0.1, 0.2}, {0.0, -0.3}}, {cd{0.5, 0.1}, 0.7}, {0, 1}, 1, {0.2, -0.4});
  ASSERT_TRUE(r);
  auto bytes = r->second.save_state();
  ASSERT_TRUE(bytes);
  // 33 bytes per mode plus 32 fixed (one mode takes 65). The axis is at byte 8, and the
  // polarization bytes start at 16 + 64.
  ASSERT_EQ(bytes->size(), 33u * 2 + 32);
  EXPECT_EQ((*bytes)[16 + 64], 0);  // polarizations follow the normal components
  EXPECT_EQ((*bytes)[16 + 65], 1);
  auto back = OrientedChiralityResidual::from_state(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->transverse, r->second.transverse);
  EXPECT_EQ(back->normal, r->second.normal);
  EXPECT_EQ(back->polarizations, r->second.polarizations);
  EXPECT_EQ(back->axis, 1u);
  EXPECT_EQ(back->interval, r->second.interval);
  EXPECT_EQ(oriented_chirality({{0.1, 0.2}}, {0.3}, {1}, 0, {0, 1})->second.save_state()->size(), 65u);

  const std::string bad = "invalid native derivative state";
  auto axis3 = *bytes, pol2 = *bytes, longer = *bytes, zero_n = *bytes;
  // The corruptions are axis 3, polarization 2, a trailing byte, a zero mode count and a 15-byte
  // stream.
  axis3[8] = 3;
  pol2[16 + 65] = 2;
  longer.push_back(0);
  std::fill(zero_n.begin(), zero_n.begin() + 8, 0);
  const std::vector<std::uint8_t> short15(bytes->begin(), bytes->begin() + 15);
  for (const auto& b : {axis3, pol2, longer, zero_n, short15})
    EXPECT_EQ(error_text(OrientedChiralityResidual::from_state(b)), bad);
}

// Results must be bitwise equal with 1 and 8 threads. A run on the first n - 1 modes must also
// reproduce the first n - 1 forms of the full run bit for bit.
TEST(Chirality, ThreadCountAndModeCountInvariance) {
  const std::size_t n = 1024;
  std::mt19937_64 rng(9);
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<cd> ks(n), qs(n);
  std::vector<RealPair> t(n);
  std::vector<std::uint8_t> p(n);
  for (std::size_t i = 0; i < n; ++i) {
    ks[i] = {1.0 + 0.5 * u(rng), 0.1 * u(rng)};
    qs[i] = {u(rng), 0.2 * u(rng)};
    t[i] = {u(rng), u(rng)};
    p[i] = i % 2;
  }
  const Forms c{std::vector<cd>(3 * n, cd{0.3, -0.7}), 3, n};
  struct Run {
    std::vector<cd> density, oriented, dk, dq;
    std::vector<RealPair> dt;
    Interval zd, zo;
  };
  // Every run takes prefixes of the same inputs and cotangent, so only the thread count or the
  // mode count changes.
  auto run = [&](std::size_t m) {
    std::vector<cd> k(ks.begin(), ks.begin() + m), q(qs.begin(), qs.begin() + m);
    std::vector<RealPair> tt(t.begin(), t.begin() + m);
    std::vector<std::uint8_t> pp(p.begin(), p.begin() + m);
    Forms cm{std::vector<cd>(c.values.begin(), c.values.begin() + 3 * m), 3, m};
    auto d = chirality_density(k, q, {0.1, 0.8});
    auto o = oriented_chirality(tt, q, pp, 2, {0.1, 0.8});
    auto gd = d->second.pullback(cm);
    auto go = o->second.pullback(cm);
    return Run{d->first.values, o->first.values, gd->ks, go->normal, go->transverse, gd->interval, go->interval};
  };
  Run one, many, fewer;
  {
    quorix_test::ThreadBudget b(1);
    one = run(n);
  }
  {
    quorix_test::ThreadBudget b(8);
    many = run(n);
    fewer = run(n - 1);
  }
  auto same = [](const std::vector<cd>& a, const std::vector<cd>& b, std::size_t m) {
    for (std::size_t i = 0; i < m; ++i)
      if (!same_bits(a[i], b[i])) return false;
    return true;
  };
  EXPECT_TRUE(same(one.density, many.density, 3 * n) && same(one.oriented, many.oriented, 3 * n));
  EXPECT_TRUE(same(one.dk, many.dk, n) && same(one.dq, many.dq, n) && one.dt == many.dt);
  EXPECT_TRUE(same_double(one.zd[0], many.zd[0]) && same_double(one.zo[1], many.zo[1]));
  EXPECT_TRUE(same(fewer.density, many.density, 3 * (n - 1)) && same(fewer.oriented, many.oriented, 3 * (n - 1)));
}

}  // namespace
