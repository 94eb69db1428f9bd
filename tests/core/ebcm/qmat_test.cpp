/*
 * Tests qmat, which takes destination and source mode lists, a sampled surface, wavenumbers and
 * zs, and returns a matrix together with a residual whose pushforward, pullback and saved state
 * are also exercised here. Helpers build full mode lists up to a degree and a sampled prolate
 * spheroid, and shared constants fix the wavenumbers and zs. The tests check the order in which
 * input validation reports its first error, and that the thread budget changes no bit of the
 * results or of the error text. They also check that derivative inputs are validated for size and
 * finiteness, and that the residual state round-trips exactly.
 */
#include "core/ebcm/qmat.hpp"

#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace {

using namespace quorix_core::ebcm;
using quorix_test::error_text;

// Shared text for every surface-side validation failure; the cases below expect this one message
// whichever surface rule is broken, and also when a bad mode comes along with it.
constexpr const char* kInvalid =
    "require nonempty modes, finite matching surface samples, positive radii and polar angles in [0, pi]";

// Lists every mode of degree 1 to lmax, each order m from -l to l, with both values 1 and 0 of the
// third field, so modes(1) has 6 entries, modes(3) has 30 and modes(4) has 48.
std::vector<Mode> modes(std::uint32_t lmax) {
  std::vector<Mode> out;
  for (std::uint32_t l = 1; l <= lmax; ++l) {
    for (int m = -static_cast<int>(l); m <= static_cast<int>(l); ++m) {
      out.push_back({l, m, 1});
      out.push_back({l, m, 0});
    }
  }
  return out;
}

// A prolate spheroid sampled at n midpoints with the slope of r(theta).
Surface spheroid(int n) {
  Surface s;
  for (int i = 0; i < n; ++i) {
    // Midpoint rule over [0, pi]: sample i sits at pi(i + 0.5)/n, so no sample lands on a pole and
    // every weight is pi/n.
    const double t = std::numbers::pi * (i + 0.5) / n;
    const double sn = std::sin(t), cs = std::cos(t);
    // r = 1/sqrt(sin^2 + cos^2/1.69) gives r = 1 at the equator and approaches sqrt(1.69) = 1.3
    // toward the poles.
    const double r = 1.0 / std::sqrt(sn * sn + cs * cs / 1.69);
    s.theta.push_back(t);
    s.weight.push_back(std::numbers::pi / n);
    s.radius.push_back(r);
    // dr/dtheta of the radius above, written through r^3; it is zero at the equator, where cos is
    // zero.
    s.slope.push_back(-r * r * r * sn * cs * (1.0 - 1.0 / 1.69));
  }
  return s;
}

// Two pairs of complex wavenumbers, four values in all, which is why derivative tests pass four
// wavenumber tangent entries.
const Wavenumbers kKs{std::array<cplx, 2>{cplx{2.1, 0.1}, cplx{2.4, 0.1}}, std::array<cplx, 2>{cplx{1.5, 0.0}, cplx{1.5, 0.0}}};
const std::array<cplx, 2> kZs{cplx{0.6, -0.02}, cplx{1.0, 0.0}};

// Each case edits a fresh spheroid(6) surface or the destination modes and compares the first
// error qmat reports; a null message means the edited input must still be accepted.
TEST(EbcmQmat, ValidationRunsInOrder) {
  struct Case {
    const char* what;
    void (*edit)(Surface&, std::vector<Mode>&);
    const char* message;
  };
  // The fourth case breaks both the surface and a mode yet expects the surface message, so surface
  // checks run before mode checks; a subnormal radius counts as positive, and 3.1415926535897936
  // is the next double above the stored pi, so the [0, pi] bound is tested with no slack.
  const Case cases[] = {
      {"short slope column", [](Surface& s, std::vector<Mode>&) { s.slope.pop_back(); }, kInvalid},
      {"theta above pi", [](Surface& s, std::vector<Mode>&) { s.theta[1] = 3.1415926535897936; }, kInvalid},
      {"subnormal radius", [](Surface& s, std::vector<Mode>&) { s.radius[1] = 5e-324; }, nullptr},
      {"nan slope and bad mode", [](Surface& s, std::vector<Mode>& m) { s.slope[2] = NAN, m[0].l = 0; }, kInvalid},
      {"degree 0", [](Surface&, std::vector<Mode>& m) { m[0].l = 0; }, "invalid spherical mode"},
      {"order above degree", [](Surface&, std::vector<Mode>& m) { m[1].m = 2; }, "invalid spherical mode"},
  };
  for (const Case& c : cases) {
    Surface s = spheroid(6);
    std::vector<Mode> dest = modes(1);
    c.edit(s, dest);
    // Arguments six and seven are the singular and radial_area_factor flags, as read back in
    // StateRoundTripIsExact.
    auto r = qmat(dest, modes(1), s, kKs, kZs, false, true);
    if (c.message == nullptr) {
      EXPECT_TRUE(r) << c.what << ": " << error_text(r);
    } else {
      EXPECT_EQ(error_text(r), c.message) << c.what;
    }
  }
}

// Runs the same work under thread budgets of 1 and 8 and requires bit-identical matrices and
// pushforwards, equal pullback gradients and the same error text.
TEST(EbcmQmat, ThreadCountDoesNotChangeResultsOrErrors) {
  const Surface s = spheroid(37);
  std::vector<cplx> q[2], d[2];
  QmatGradient g[2];
  std::string err[2];
  for (int t = 0; t < 2; ++t) {
    quorix_test::ThreadBudget budget(t == 0 ? 1 : 8);
    auto r = qmat(modes(4), modes(3), s, kKs, kZs, true, false);
    ASSERT_TRUE(r) << error_text(r);
    // Entry count of the matrix, 48 * 30 = 1440 for modes(4) and modes(3), used as the length of
    // both flattened copies and the cotangent.
    const std::uint64_t size = r->matrix.rows() * r->matrix.cols();
    q[t].assign(r->matrix.data(), r->matrix.data() + size);
    std::vector<double> dr(37, 0.3), ds(37, -0.2);
    // Tangents of 0.3 for every radius and -0.2 for every slope across the 37 samples, then four
    // wavenumber entries and two z entries.
    auto pf = r->residual.pushforward(dr, ds, {cplx{1, 0}, cplx{0, 1}, cplx{1, 1}, cplx{0.5, 0}}, {cplx{0, 1}, 1.0});
    ASSERT_TRUE(pf) << error_text(pf);
    d[t].assign(pf->data(), pf->data() + size);
    std::vector<cplx> cot(size);
    // A deterministic, nonzero cotangent, so every matrix entry contributes to the pullback.
    for (std::uint64_t k = 0; k < size; ++k) cot[k] = {std::sin(1.0 + k), std::cos(3.0 * k)};
    auto pb = r->residual.pullback(cot);
    ASSERT_TRUE(pb) << error_text(pb);
    g[t] = *pb;
    // Tiny radii make outgoing waves overflow at several samples: the lowest one's error wins.
    Surface bad = s;
    // Listing 30 before 5 means keeping whichever error is written first would not match keeping
    // the lowest sample's error.
    for (int i : {30, 5, 17}) bad.radius[i] = 1e-300;
    err[t] = error_text(qmat(modes(12), modes(12), bad, kKs, kZs, true, false));
  }
  for (std::size_t k = 0; k < q[0].size(); ++k) {
    ASSERT_TRUE(quorix_test::same_bits(q[0][k], q[1][k])) << k;
    ASSERT_TRUE(quorix_test::same_bits(d[0][k], d[1][k])) << k;
  }
  EXPECT_EQ(g[0].radii, g[1].radii);
  EXPECT_EQ(g[0].slopes, g[1].slopes);
  EXPECT_EQ(g[0].ks, g[1].ks);
  EXPECT_EQ(g[0].zs, g[1].zs);
  // The bad surface must really fail, so the equal texts compared next cannot both be the success
  // text.
  EXPECT_NE(err[0], "<ok>");
  EXPECT_EQ(err[0], err[1]);
}

TEST(EbcmQmat, DerivativeInputsAreChecked) {
  // With spheroid(3) and 6 destination and 6 source modes, the matrix has 36 entries, the
  // cotangent length used below.
  auto r = qmat(modes(1), modes(1), spheroid(3), kKs, kZs, true, true);
  ASSERT_TRUE(r);
  const QmatResidual& res = r->residual;
  const std::vector<double> ok(3, 0.0), short_(2, 0.0), nan{0.0, NAN, 0.0};
  const std::array<cplx, 4> k{};
  const std::array<cplx, 2> z{};
  EXPECT_EQ(error_text(res.pushforward(short_, ok, k, z)), "invalid EBCM tangents");
  EXPECT_EQ(error_text(res.pushforward(ok, nan, k, z)), "invalid EBCM tangents");
  // A z tangent with an infinite imaginary part is rejected with the same text as short or NaN
  // radius and slope tangents.
  EXPECT_EQ(error_text(res.pushforward(ok, ok, k, {cplx{0, INFINITY}, 0.0})), "invalid EBCM tangents");
  std::vector<cplx> cot(36);
  // One entry short of the 36 needed.
  EXPECT_EQ(error_text(res.pullback(std::span<const cplx>(cot).first(35))), "invalid EBCM cotangent");
  cot[7] = {0.0, NAN};
  EXPECT_EQ(error_text(res.pullback(cot)), "invalid EBCM cotangent");
}

TEST(EbcmQmat, StateRoundTripIsExact) {
  // 16 destination modes from modes(2) and two hand-written source modes, one of degree 3.
  auto r = qmat(modes(2), {{3, -1, 0}, {1, 1, 1}}, spheroid(5), kKs, kZs, true, false);
  ASSERT_TRUE(r);
  auto bytes = r->residual.save_state();
  ASSERT_TRUE(bytes);
  // 122 fixed bytes plus 9 bytes for each of the 18 modes (16 destination and 2 source) and 32
  // bytes for each of the 5 surface samples.
  EXPECT_EQ(bytes->size(), 122u + 9u * (16 + 2) + 32u * 5);
  auto back = QmatResidual::from_state(*bytes);
  ASSERT_TRUE(back) << error_text(back);
  EXPECT_EQ(back->destination, r->residual.destination);
  EXPECT_EQ(back->source, r->residual.source);
  EXPECT_EQ(back->surface, r->residual.surface);
  EXPECT_EQ(back->ks, r->residual.ks);
  EXPECT_EQ(back->zs, r->residual.zs);
  EXPECT_EQ(back->singular, true);
  EXPECT_EQ(back->radial_area_factor, false);
  // A mode count of ~0/16 makes the size arithmetic overflow, which must be reported as an invalid
  // state instead of yielding a wrapped size.
  EXPECT_EQ(error_text(QmatResidual::state_size(~0ull / 16, 1, 1)), "invalid native derivative state");
}

}  // namespace
