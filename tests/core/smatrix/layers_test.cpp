/*
 * Tests layer_stack, which returns one S matrix with 2 x 2 blocks per transverse channel, plus a
 * LayerStackResidual for pushforward, pullback and byte state. Its inputs are a list of media
 * (wavenumber pairs and impedances), the interior thicknesses, a set of channels q and a normal
 * axis. The checks begin with stacks that must equal interface results, then cover flux
 * conservation, input errors and evanescent phases, and derivatives by central differences and
 * adjoint pairing. The state is round-tripped, corrupted, and also loaded from kOldStateHex with
 * its expected derivatives in kOldPushforward and kOldPullback. Results must be bitwise equal for
 * one and eight threads and must match transfer-matrix reference powers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/smatrix/layers.hpp"
#include "smatrix/smatrix_support.hpp"
#include "test_support.hpp"

#include "smatrix/layers_earlier_state.inc"
#include "smatrix/layers_reference.inc"

namespace {

using namespace quorix_core::smatrix;
using layers::KPair;
using layers::layer_stack;
using layers::LayerStackResidual;
using layers::QPair;
using quorix_test::error_text;
using quorix_test::smatrix::combine;
using quorix_test::smatrix::joined;
using quorix_test::smatrix::max_difference;
using quorix_test::smatrix::pairing;
using quorix_test::smatrix::random_smatrix;

// Lossless chiral ports, interior layers of which one absorbs.
const std::vector<KPair> kKs{{cplx(1.0), cplx(1.1)}, {cplx(1.6), cplx(1.8)}, {cplx(2.0, 0.3), cplx(2.1, 0.3)},
                             {cplx(1.3), cplx(1.3)}, {cplx(1.2), cplx(1.25)}};
// One impedance per medium. kThickness has one entry per interior medium, 5 - 2 = 3.
const std::vector<cplx> kZs{cplx(1.0), cplx(0.7), cplx(0.6, 0.05), cplx(0.9), cplx(0.85)};
const std::vector<double> kThickness{0.7, 0.4, 1.1};

cplx axial(cplx k, QPair q) { return quorix_test::smatrix::axial(k, q[0], q[1]); }

TEST(LayerStack, TwoMediaAndZeroThicknessGiveInterfaces) {
  const std::vector<QPair> q{{0.3, 0.2}, {0.5, -0.1}};
  // With no interior layers, the stack must reproduce interface bit for bit in each channel and
  // record no layer steps.
  auto two = layer_stack({kKs[0], kKs[1]}, {kZs[0], kZs[1]}, q, {}, 2, false);
  ASSERT_TRUE(two);
  for (std::size_t c = 0; c < q.size(); ++c) {
    auto i = interface::interface({kKs[0][0], kKs[0][1], kKs[1][0], kKs[1][1]}, {kZs[0], kZs[1]}, q[c], 2, false);
    EXPECT_EQ(max_difference(two->first[c], i->first), 0.0);
    EXPECT_TRUE(two->second.channels[c].steps.empty());
  }
  // A layer of zero thickness (signed zero included) leaves the interface of its neighbours.
  for (double d : {0.0, -0.0}) {
    auto three = layer_stack({kKs[0], kKs[2], kKs[1]}, {kZs[0], kZs[2], kZs[1]}, q, {d}, 2, false);
    ASSERT_TRUE(three);
    for (std::size_t c = 0; c < q.size(); ++c) EXPECT_LT(max_difference(three->first[c], two->first[c]), 1e-14);
  }
  // Equal channels give equal S-matrices.
  auto same = layer_stack(kKs, kZs, {{0.4, 0.1}, {0.4, 0.1}}, kThickness, 0, false);
  ASSERT_TRUE(same);
  EXPECT_EQ(max_difference(same->first[0], same->first[1]), 0.0);
}

TEST(LayerStack, LosslessStackConservesFlux) {
  // All media lossless: the flux-scaled 4 x 4 matrix is unitary; with the
  // absorbing layer the outgoing flux is smaller.
  std::vector<KPair> ks = kKs;
  // Replacing the third medium with real values makes every medium lossless.
  ks[2] = {cplx(2.0), cplx(2.1)};
  std::vector<cplx> zs = kZs;
  zs[2] = cplx(0.6);
  const QPair q{0.5, 0.4};
  for (std::uint64_t axis : {0, 2}) {
    auto s = layer_stack(ks, zs, {q}, kThickness, axis, false);
    ASSERT_TRUE(s);
    std::array<std::array<double, 2>, 2> root_flux;
    for (int medium = 0; medium < 2; ++medium)
      for (int p = 0; p < 2; ++p) {
        // Only the outer media set the flux scaling: index 0 for one side and the last index for
        // the other.
        const std::size_t i = medium == 0 ? 0 : ks.size() - 1;
        root_flux[medium][p] = std::sqrt(std::real(axial(ks[i][p], q) / (ks[i][p] * zs[i])));
      }
    const Matrix u = quorix_test::smatrix::flux_scaled(s->first[0], root_flux);
    EXPECT_LT((u.adjoint() * u - Matrix::Identity(4, 4)).cwiseAbs().maxCoeff(), 1e-13) << axis;
  }
}

TEST(LayerStack, InputErrorsAndEvanescentPhases) {
  const char* text =
      "layers require at least two media, matching impedances, nonempty transverse channels and nonnegative interior "
      "thicknesses";
  // Each call breaks one rule: a single medium, two impedances for three media, no channels, a
  // thickness of -1e-300, and an infinite thickness.
  EXPECT_EQ(error_text(layer_stack({kKs[0]}, {kZs[0]}, {{0.0, 0.0}}, {}, 2, false)), text);
  EXPECT_EQ(error_text(layer_stack({kKs[0], kKs[1], kKs[2]}, {kZs[0], kZs[1]}, {{0.0, 0.0}}, {0.1}, 2, false)), text);
  EXPECT_EQ(error_text(layer_stack({kKs[0], kKs[1]}, {kZs[0], kZs[1]}, {}, {}, 2, false)), text);
  EXPECT_EQ(error_text(layer_stack({kKs[0], kKs[1], kKs[2]}, {kZs[0], kZs[1], kZs[2]}, {{0.0, 0.0}}, {-1e-300}, 2,
                                   false)),
            text);
  EXPECT_EQ(error_text(layer_stack({kKs[0], kKs[1], kKs[2]}, {kZs[0], kZs[1], kZs[2]}, {{0.0, 0.0}},
                                   {std::numeric_limits<double>::infinity()}, 2, false)),
            text);
  // A bad axis gets past layer_stack's own checks and fails with interface's message.
  EXPECT_EQ(error_text(layer_stack(kKs, kZs, {{0.1, 0.1}}, kThickness, 3, false)),
            "interface requires finite transverse components, nonzero finite wavenumbers/impedances, and a Cartesian "
            "normal");

  // Real layer wavenumber below |q|: kz = i sqrt(q^2 - k^2), |phi| = exp(-d sqrt(q^2 - k^2)).
  auto s = layer_stack({kKs[1], {cplx(0.5), cplx(0.5)}, kKs[1]}, {kZs[0], kZs[1], kZs[0]}, {{0.9, 0.0}}, {1.5}, 2,
                       false);
  ASSERT_TRUE(s);
  const auto& step = s->second.channels[0].steps[0];
  // For these numbers sqrt(0.81 - 0.25) ≈ 0.748, so |phi| ≈ exp(-1.122) ≈ 0.326.
  EXPECT_NEAR(std::abs(step.phase[0]), std::exp(-1.5 * std::sqrt(0.81 - 0.25)), 1e-15);
  // k = -1 + 0.1i at q = 0: the negated principal root, |phi| <= 1.
  auto n = layer_stack({kKs[1], {cplx(-1.0, 0.1), cplx(1.0)}, kKs[1]}, {kZs[0], kZs[1], kZs[0]}, {{0.0, 0.0}}, {2.0},
                       2, false);
  ASSERT_TRUE(n);
  // With kz = -1 + 0.1i the imaginary part is 0.1. Over d = 2, a phase of the form exp(i kz d) has
  // magnitude exp(-0.2) ≈ 0.82.
  EXPECT_GE(n->second.channels[0].steps[0].kz[0].imag(), 0.0);
  EXPECT_LE(std::abs(n->second.channels[0].steps[0].phase[0]), 1.0);
}

// Tangents mirror the stack inputs: a k pair and an impedance per medium, a q per channel, and a
// thickness per interior medium.
struct Tangents {
  std::vector<KPair> ks;
  std::vector<cplx> zs;
  std::vector<QPair> q;
  std::vector<double> thickness;
};

// Builds deterministic tangents that vary with the medium index i, the channel c and the layer j.
// For 5 media the thickness tangents are 0.5, 0.1 and -0.3.
Tangents tangents(std::size_t media, std::size_t channels) {
  Tangents t;
  for (std::size_t i = 0; i < media; ++i) {
    t.ks.push_back({cplx(0.1 * i, -0.2), cplx(0.05, 0.1 * i)});
    t.zs.push_back(cplx(0.1, -0.05 * i));
  }
  for (std::size_t c = 0; c < channels; ++c) t.q.push_back({0.3, -0.2 + 0.1 * c});
  for (std::size_t j = 0; j + 2 < media; ++j) t.thickness.push_back(0.5 - 0.4 * j);
  return t;
}

TEST(LayerStack, DerivativesMatchDifferencesAndPullbackIsAdjoint) {
  // Absorbing media keep the axial roots off their branch cuts under complex steps.
  std::vector<KPair> ks = kKs;
  // Adds 0.05i and 0.04i to the two wavenumbers of every medium.
  for (KPair& k : ks) k = {k[0] + cplx(0, 0.05), k[1] + cplx(0, 0.04)};
  const std::vector<QPair> q{{0.3, 0.2}, {0.6, -0.3}};
  const Tangents t = tangents(ks.size(), q.size());
  for (bool fixed : {false, true}) {
    auto s = layer_stack(ks, kZs, q, kThickness, 1, fixed);
    ASSERT_TRUE(s);
    auto ds = s->second.pushforward(t.ks, t.zs, t.q, t.thickness);
    ASSERT_TRUE(ds);
    auto at = [&](double h) {
      std::vector<KPair> k = ks;
      std::vector<cplx> z = kZs;
      std::vector<QPair> qq = q;
      std::vector<double> d = kThickness;
      for (std::size_t i = 0; i < k.size(); ++i) {
        k[i][0] += h * t.ks[i][0];
        k[i][1] += h * t.ks[i][1];
        z[i] += h * t.zs[i];
      }
      // When q is fixed, the differences also hold q still, to match a pushforward that ignores
      // the q tangent.
      if (!fixed)
        for (std::size_t c = 0; c < q.size(); ++c) qq[c] = {q[c][0] + h * t.q[c][0], q[c][1] + h * t.q[c][1]};
      for (std::size_t j = 0; j < d.size(); ++j) d[j] += h * t.thickness[j];
      return layer_stack(k, z, qq, d, 1, fixed)->first;
    };
    const double h = 1e-6;
    const auto plus = at(h), minus = at(-h);
    for (std::size_t c = 0; c < q.size(); ++c)
      EXPECT_LT(max_difference((*ds)[c], combine(plus[c], 0.5 / h, minus[c], -0.5 / h)), 1e-8) << fixed << c;

    // One random cotangent per channel.
    std::vector<SMatrix> cot{random_smatrix(2, 70, 1.0), random_smatrix(2, 80, 1.0)};
    auto g = s->second.pullback(cot);
    ASSERT_TRUE(g);
    double lhs = 0.0, rhs = 0.0;
    for (std::size_t i = 0; i < ks.size(); ++i) {
      lhs += std::real(std::conj(g->ks[i][0]) * t.ks[i][0] + std::conj(g->ks[i][1]) * t.ks[i][1]);
      lhs += std::real(std::conj(g->zs[i]) * t.zs[i]);
    }
    for (std::size_t c = 0; c < q.size(); ++c) {
      lhs += g->q[c][0] * t.q[c][0] + g->q[c][1] * t.q[c][1];
      rhs += pairing(cot[c], (*ds)[c]);
      // A held q must get exactly zero cotangent in every channel.
      if (fixed) { EXPECT_EQ(g->q[c], (QPair{0.0, 0.0})); }
    }
    for (std::size_t j = 0; j < kThickness.size(); ++j) lhs += g->thickness[j] * t.thickness[j];
    // The pairing of pullback with tangents must equal the pairing of cotangents with the
    // pushforward, to an absolute 1e-12.
    EXPECT_NEAR(lhs, rhs, 1e-12) << fixed;
  }
}

TEST(LayerStack, DerivativeErrors) {
  auto s = layer_stack(kKs, kZs, {{0.3, 0.2}}, kThickness, 2, false);
  ASSERT_TRUE(s);
  Tangents t = tangents(kKs.size(), 1);
  // A NaN impedance tangent and a thickness tangent list one entry short both give the same
  // message.
  t.zs[1] = cplx(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(error_text(s->second.pushforward(t.ks, t.zs, t.q, t.thickness)), "invalid layer-stack tangents");
  t = tangents(kKs.size(), 1);
  t.thickness.pop_back();
  EXPECT_EQ(error_text(s->second.pushforward(t.ks, t.zs, t.q, t.thickness)), "invalid layer-stack tangents");
  // Two cotangents for a one-channel stack are refused, and so is a block of width 3.
  EXPECT_EQ(error_text(s->second.pullback({random_smatrix(2, 1), random_smatrix(2, 2)})),
            "invalid compact layer-stack cotangent");
  SMatrix wide = random_smatrix(2, 1);
  wide[1] = Matrix::Zero(2, 3);
  EXPECT_EQ(error_text(s->second.pullback({wide})), "invalid compact layer-stack cotangent");
  // A layer medium at its threshold (k = 1 with q = (1, 0)) is refused; a
  // top half-space there has values but no derivatives.
  EXPECT_EQ(error_text(layer_stack({kKs[1], {cplx(1.0), cplx(1.2)}, kKs[3]}, {kZs[0], kZs[1], kZs[3]}, {{1.0, 0.0}},
                                   {0.5}, 2, false)),
            layers::kLightLine);
  // Here the threshold medium is the top half-space. Values come back, but derivatives report the
  // interface threshold text.
  auto th = layer_stack({kKs[1], kKs[3], {cplx(1.0), cplx(1.2)}}, {kZs[0], kZs[1], kZs[3]}, {{1.0, 0.0}}, {0.5}, 2,
                        false);
  ASSERT_TRUE(th);
  const Tangents t3 = tangents(3, 1);
  const char* threshold = "interface derivative is undefined at an exact diffraction threshold";
  EXPECT_EQ(error_text(th->second.pushforward(t3.ks, t3.zs, t3.q, t3.thickness)), threshold);
  EXPECT_EQ(error_text(th->second.pullback({random_smatrix(2, 1)})), threshold);
}

TEST(LayerStack, StateRoundTripsAndRejectsMalformedBytes) {
  // For 2 media and 3 channels the sum has a fixed 17, 64 = 2 * 32 per media, 16 bytes and 634
  // bytes per channel, and no per-layer term.
  EXPECT_EQ(*LayerStackResidual::state_size(2, 3), 17u + 64 + 16 * 3 + 634 * 3);
  // 32 * 5, 16 * 2 and 8 * 3 scale with 5 media, 2 channels and 3 interior thicknesses. Each
  // channel adds 634 plus 1539 for each of the 3 layers.
  EXPECT_EQ(*LayerStackResidual::state_size(5, 2), 17u + 32 * 5 + 16 * 2 + 8 * 3 + 2 * (634 + 1539 * 3));
  EXPECT_EQ(error_text(LayerStackResidual::state_size(1, 3)), "invalid native derivative state");
  EXPECT_EQ(error_text(LayerStackResidual::state_size(3, 0)), "invalid native derivative state");
  EXPECT_EQ(error_text(LayerStackResidual::state_size(std::uint64_t{1} << 62, 4)), "invalid native derivative state");
  // This stack is saved with q held fixed, so the fixed-q setting is part of the round trip.
  auto s = layer_stack(kKs, kZs, {{0.3, 0.2}, {0.1, 0.5}}, kThickness, 2, true);
  ASSERT_TRUE(s);
  const auto bytes = *s->second.save_state();
  ASSERT_EQ(bytes.size(), *LayerStackResidual::state_size(5, 2));
  auto back = LayerStackResidual::from_state(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back->save_state(), bytes);
  const Tangents t = tangents(kKs.size(), 2);
  const auto a = *s->second.pushforward(t.ks, t.zs, t.q, t.thickness);
  const auto b = *back->pushforward(t.ks, t.zs, t.q, t.thickness);
  // The reloaded residual must give a bitwise equal pushforward in both channels.
  for (int c = 0; c < 2; ++c) EXPECT_TRUE(quorix_test::smatrix::same_bits(a[c], b[c]));

  auto flag = bytes;
  flag[16] = 2;
  auto longer = bytes;
  longer.push_back(0);
  std::vector<std::uint8_t> shorter(bytes.begin(), bytes.end() - 1);
  // A NaN in the first kept block of the first step of channel 0.
  const std::size_t step0 = 17 + 32 * 5 + 16 * 2 + 8 * 3 + 634;
  auto kept = bytes;
  // Bytes 7 and 6 of the double 64 bytes into that step get 0x7f and 0xf8, a quiet NaN in
  // little-endian order.
  kept[step0 + 64 + 7] = 0x7f;
  kept[step0 + 64 + 6] = 0xf8;
  auto thick = bytes;
  thick[17 + 32 * 5 + 16 * 2 + 7] |= 0x80;  // a negative thickness
  for (const auto* bad : {&flag, &longer, &shorter, &kept, &thick})
    EXPECT_EQ(error_text(LayerStackResidual::from_state(*bad)), "invalid native derivative state");
}

TEST(LayerStack, EarlierStateLoadsAndGivesTheSameDerivatives) {
  std::vector<std::uint8_t> bytes;
  // Reads two hex digits per byte in base 16 until the terminating zero.
  for (const char* p = kOldStateHex; *p != 0; p += 2) bytes.push_back(std::stoi(std::string(p, 2), nullptr, 16));
  auto back = LayerStackResidual::from_state(bytes);
  ASSERT_TRUE(back);
  // Loading and saving must give back the same bytes.
  EXPECT_EQ(*back->save_state(), bytes);
  // The tangents give one k pair and one impedance for each of the three media; the call below
  // adds one q and one thickness.
  const std::vector<KPair> dks{{cplx(0.0, -0.2), cplx(0.05, 0.0)}, {cplx(0.1, -0.2), cplx(0.05, 0.1)},
                              {cplx(0.2, -0.2), cplx(0.05, 0.2)}};
  const std::vector<cplx> dzs{cplx(0.1, 0.0), cplx(0.1, -0.05), cplx(0.1, -0.1)};
  const auto d = *back->pushforward(dks, dzs, {{0.3, -0.2}}, {0.5});
  std::vector<double> got;
  for (const Matrix& b : d[0])
    for (int c = 0; c < 2; ++c)
      for (int r = 0; r < 2; ++r) got.insert(got.end(), {b(r, c).real(), b(r, c).imag()});
  // The same answers up to rounding: the order-2 products are now evaluated in fixed-size blocks.
  auto relative = [](const std::vector<double>& a, const double* b) {
    // Largest absolute error divided by the largest reference magnitude.
    double diff = 0.0, scale = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
      diff = std::max(diff, std::abs(a[i] - b[i]));
      scale = std::max(scale, std::abs(b[i]));
    }
    return diff / scale;
  };
  ASSERT_EQ(got.size(), std::size(kOldPushforward));
  EXPECT_LT(relative(got, kOldPushforward), 1e-14);
  SMatrix cot;
  int k = 0;
  for (Matrix& b : cot) {
    b = Matrix(2, 2);
    for (int c = 0; c < 2; ++c)
      for (int r = 0; r < 2; ++r, ++k) b(r, c) = cplx(0.1 * (k % 5) - 0.2, 0.05 * k - 0.3);
  }
  const auto g = *back->pullback({cot});
  got.clear();
  // The pullback is flattened as k pairs, then impedances, then q, then the single thickness, to
  // match kOldPullback.
  for (const KPair& p : g.ks) got.insert(got.end(), {p[0].real(), p[0].imag(), p[1].real(), p[1].imag()});
  for (const cplx& z : g.zs) got.insert(got.end(), {z.real(), z.imag()});
  got.insert(got.end(), {g.q[0][0], g.q[0][1], g.thickness[0]});
  ASSERT_EQ(got.size(), std::size(kOldPullback));
  EXPECT_LT(relative(got, kOldPullback), 1e-14);
}

TEST(LayerStack, SameBitsWithOneAndEightThreads) {
  std::vector<QPair> q;
  // 65 channels with q varying linearly in c, so every channel differs.
  for (int c = 0; c < 65; ++c) q.push_back({0.01 * c, 0.3 - 0.005 * c});
  const Tangents t = tangents(kKs.size(), q.size());
  std::vector<SMatrix> cot;
  for (int c = 0; c < 65; ++c) cot.push_back(random_smatrix(2, 100 + c));
  auto run = [&](std::uint64_t threads) {
    // ThreadBudget limits the thread count for the scope of run. Values, pushforward and pullback
    // must be bitwise the same for 1 and 8 threads.
    quorix_test::ThreadBudget budget(threads);
    auto s = layer_stack(kKs, kZs, q, kThickness, 2, false);
    return std::tuple{s->first, *s->second.pushforward(t.ks, t.zs, t.q, t.thickness), *s->second.pullback(cot)};
  };
  const auto [s1, t1, g1] = run(1);
  const auto [s8, t8, g8] = run(8);
  for (int c = 0; c < 65; ++c) {
    EXPECT_TRUE(quorix_test::smatrix::same_bits(s1[c], s8[c]));
    EXPECT_TRUE(quorix_test::smatrix::same_bits(t1[c], t8[c]));
  }
  // memcmp compares the complex cotangents byte by byte, so even the signs of zeros must agree.
  EXPECT_EQ(std::memcmp(g1.ks.data(), g8.ks.data(), g1.ks.size() * sizeof(KPair)), 0);
  EXPECT_EQ(std::memcmp(g1.zs.data(), g8.zs.data(), g1.zs.size() * sizeof(cplx)), 0);
  EXPECT_EQ(g1.q, g8.q);
  EXPECT_EQ(g1.thickness, g8.thickness);
}

TEST(LayerStack, PowersMatchTransferMatrices) {
  // Achiral media: k = 2 pi n at vacuum wavelength 1, relative impedance 1 / n.
  const double k0 = 2.0 * M_PI;
  for (const LayersReference& ref : kLayersReference) {
    std::vector<KPair> ks;
    std::vector<cplx> zs;
    for (const cplx& n : ref.n) {
      ks.push_back({k0 * n, k0 * n});
      zs.push_back(1.0 / n);
    }
    std::vector<double> d;
    for (double x : ref.d) d.push_back(x);
    // A q of k0 n0 sin(th0) along x gives the incidence angle th0 in the first medium.
    const QPair q{k0 * ref.n[0].real() * std::sin(ref.th0), 0.0};
    auto s = layer_stack(ks, zs, {q}, d, 2, false);
    ASSERT_TRUE(s);
    const SMatrix& m = s->first[0];
    // Flux per unit mode is Re(kz / (k Z)). Index 0 of the pair is used; both wavenumbers of a
    // medium are equal here.
    auto flux = [&](std::size_t medium) { return std::real(axial(ks[medium][0], q) / (ks[medium][0] * zs[medium])); };
    const double f0 = flux(0), f1 = flux(ks.size() - 1);
    for (int in = 0; in < 2; ++in) {
      double r = 0.0, t = 0.0, t_down = 0.0;
      for (int out = 0; out < 2; ++out) {
        // Reflected power sums |m[2]|^2 over both outputs. Transmission weights |m[0]|^2 by the
        // flux ratio f1 / f0, and the reverse direction weights |m[3]|^2 by f0 / f1.
        r += std::norm(m[2](out, in));
        t += std::norm(m[0](out, in)) * f1 / f0;
        t_down += std::norm(m[3](out, in)) * f0 / f1;
      }
      // For one helicity input, the expected totals are the averages of the s and p reference
      // powers.
      EXPECT_NEAR(r, 0.5 * (ref.Rs + ref.Rp), 1e-13) << ref.th0;
      EXPECT_NEAR(t, 0.5 * (ref.Ts + ref.Tp), 1e-13) << ref.th0;
      if (f1 > 0.0) { EXPECT_NEAR(t_down, t, 1e-13) << ref.th0; }  // no flux leaves through an evanescent port
      // Helicity-resolved reflection: {|rs - rp|^2 / 4, |rs + rp|^2 / 4}.
      const double a = std::norm(ref.rs - ref.rp) / 4.0, b = std::norm(ref.rs + ref.rp) / 4.0;
      const double p0 = std::norm(m[2](0, in)), p1 = std::norm(m[2](1, in));
      EXPECT_NEAR(std::min(p0, p1), std::min(a, b), 1e-13) << ref.th0;
      EXPECT_NEAR(std::max(p0, p1), std::max(a, b), 1e-13) << ref.th0;
    }
  }
}

}  // namespace
