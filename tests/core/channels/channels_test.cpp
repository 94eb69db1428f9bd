/*
 * Tests the channel layer, whose results come back as expected-style values that error_text turns
 * into the failure message or "<ok>". The tests cover input validation, the spherical and
 * cylindrical channel factories (kz branch, normal incidence, thresholds) and the agreement of jet
 * and value forms. They also cover the periodic mode-to-plane-wave kernels, saved residual state,
 * and ChannelGradient::add. Most checks compare exact message text or exact bits through
 * same_bits.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "core/channels/arrays.hpp"
#include "core/channels/cylindrical.hpp"
#include "core/channels/kernels.hpp"
#include "core/channels/spherical.hpp"
#include "test_support.hpp"

namespace {

namespace qc = quorix_core::channels;
using cplx = std::complex<double>;
using quorix_core::numerics::jet::Jet;
using quorix_test::error_text;
using quorix_test::same_bits;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Every validate_channels failure except the chirality one reports this same text, so each case
// below matches it exactly.
constexpr const char* kInvalid =
    "channels require finite transverse vectors, polarizations 0/1, nonzero wavenumbers and positive unit-cell "
    "measure";
// Returned by the jet form at normal incidence when the fixed_q flag is false.
constexpr const char* kNormal =
    "normal-incidence azimuth is undefined; hold the transverse wavevector fixed (fixed_q) to differentiate at "
    "normal incidence";
constexpr qc::Direction kUp = qc::Direction::Up, kDown = qc::Direction::Down;

// The last two cases both have unequal wavenumbers with the parity flag off. The one with
// polarization 2 still reports kInvalid, so the finiteness, polarization and measure checks run
// before the achiral check.
TEST(ChannelValidation, FirstFailingTestDecides) {
  // Fields are in the argument order of validate_channels; message is the expected error_text,
  // "<ok>" for success.
  struct Case {
    qc::Wavenumbers ks;
    std::vector<qc::Pair> q;
    std::vector<std::uint8_t> pols;
    double measure;
    bool helicity;
    const char* message;
  };
  const qc::Wavenumbers one{cplx{1, 0}, cplx{1, 0}};
  // Rows 3 and 4 show that a second wavenumber 1 - 0i counts as achiral and that the smallest
  // positive subnormal measure is accepted. An empty q list and a polarization list longer than q
  // are both rejected.
  const std::vector<Case> cases = {
      {one, {{0.1, 0.2}}, {0}, 1.0, false, "<ok>"},
      {{cplx{1, 0}, cplx{2, 0}}, {{0.1, 0.2}}, {0}, 1.0, true, "<ok>"},
      {{cplx{1, 0}, cplx{1, -0.0}}, {{0.1, 0.2}}, {0}, 1.0, false, "<ok>"},
      {one, {{0.1, 0.2}}, {0}, 5e-324, false, "<ok>"},
      {one, {}, {}, 1.0, true, kInvalid},
      {one, {{0.1, 0.2}}, {0, 1}, 1.0, true, kInvalid},
      {one, {{kNaN, 0.2}}, {0}, 1.0, true, kInvalid},
      {one, {{0.1, 0.2}}, {2}, 1.0, true, kInvalid},
      {{cplx{0, 0}, cplx{1, 0}}, {{0.1, 0.2}}, {0}, 1.0, true, kInvalid},
      {{cplx{1, 0}, cplx{kInf, 0}}, {{0.1, 0.2}}, {0}, 1.0, true, kInvalid},
      {one, {{0.1, 0.2}}, {0}, 0.0, true, kInvalid},
      {one, {{0.1, 0.2}}, {0}, -1.0, true, kInvalid},
      {one, {{0.1, 0.2}}, {0}, kNaN, true, kInvalid},
      {one, {{0.1, 0.2}}, {0}, kInf, true, kInvalid},
      {{cplx{1, 0}, cplx{2, 0}}, {{0.1, 0.2}}, {0}, 1.0, false, "parity channels require an achiral medium"},
      {{cplx{1, 0}, cplx{2, 0}}, {{0.1, 0.2}}, {2}, 1.0, false, kInvalid},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_text(qc::validate_channels(c.ks, c.q, c.pols, c.measure, c.helicity)), c.message);
  }
}

TEST(SphericalChannel, BranchesAndNormalIncidence) {
  using C = qc::SphericalChannel<cplx>;
  // evanescent in a lossless medium: kz = +i sqrt(q^2 - k^2)
  const C ev = C::create(kDown, false, {1, 0}, 1.5, 0.5, 1.0).value();
  EXPECT_EQ(ev.kz.real(), 0.0);
  EXPECT_NEAR(ev.kz.imag(), std::sqrt(1.5), 1e-15);
  // For a downward channel s is the negated kz, bit for bit.
  EXPECT_TRUE(same_bits(ev.s, -ev.kz));
  // lossy: Im kz > 0 for every channel
  for (double qx : {0.0, 0.5, 3.0, 30.0}) {
    // With k = 2 + 0.3i the imaginary part stays positive from q = 0 out to the far evanescent qx
    // = 30.
    EXPECT_GT(C::create(kUp, false, {2, 0.3}, qx, -0.2, 1.0)->kz.imag(), 0.0);
  }
  // normal incidence: phi = 0, cos theta = +-1
  for (auto [d, cos] : {std::pair{kUp, 1.0}, std::pair{kDown, -1.0}}) {
    const C n = C::create(d, false, {2, 0.1}, 0.0, 0.0, 1.0).value();
    EXPECT_TRUE(same_bits(n.sin_theta, cplx{0, 0}));
    EXPECT_TRUE(same_bits(n.azimuth, cplx{1, 0}));
    // cos theta is only near +-1 within 1e-16 because k is complex; sin theta and the azimuth are
    // exact.
    EXPECT_NEAR(std::abs(n.cos_theta - cos), 0.0, 1e-16);
  }
  // only k^2 enters the values; the jet derivative along k changes sign
  const C minus = C::create(kUp, false, {-2, -0.1}, 0.3, 0.4, 1.0).value();
  const C plus = C::create(kUp, false, {2, 0.1}, 0.3, 0.4, 1.0).value();
  // Negating k leaves kz, khat and cos theta identical to the last bit.
  EXPECT_TRUE(same_bits(minus.kz, plus.kz) && same_bits(minus.khat, plus.khat) && same_bits(minus.cos_theta, plus.cos_theta));
  using J = qc::SphericalChannel<Jet<7>>;
  const J jm = J::create(kUp, false, {-2, -0.1}, 0.3, 0.4, 1.0).value();
  const J jp = J::create(kUp, false, {2, 0.1}, 0.3, 0.4, 1.0).value();
  // Only derivative slot 3 of the seven is compared.
  EXPECT_TRUE(same_bits(jm.kz.derivatives[3], -jp.kz.derivatives[3]));
  // the jet form needs a held wavevector at normal incidence; the threshold test comes first
  EXPECT_EQ(error_text(J::create(kUp, false, {2, 0}, 0.0, 0.0, 1.0)), kNormal);
  // With fixed_q set, the same normal-incidence channel is built, with sin theta zero and azimuth
  // exactly 1.
  const J held = J::create(kUp, true, {2, 0}, 0.0, 0.0, 1.0).value();
  EXPECT_TRUE(held.sin_theta.is_zero() && held.azimuth.value == cplx(1, 0));
  // q = (1, 0) and k = 1 give kz = 0, which is rejected for the jet form.
  EXPECT_EQ(error_text(J::create(kUp, false, {1, 0}, 1.0, 0.0, 1.0)), "plane-wave channel is at a diffraction threshold");
  // k = i gives k^2 = -1, so kz^2 = -1 and kz = i: nonzero, hence no threshold at q = 0.
  EXPECT_EQ(error_text(C::create(kDown, false, {0, 1}, 0.0, 0.0, 1.0)), "<ok>");  // kz = i
}

// The jet form carries exactly the values of the value form.
TEST(ChannelEntries, JetValuesEqualValues) {
  const quorix_core::basis::Position at{0.3, -0.2, 0.7};
  for (bool helicity : {true, false}) {
    for (auto d : {kUp, kDown}) {
      const auto v = qc::SphericalChannel<cplx>::create(d, false, {2.5, 0.2}, 0.7, -1.9, 0.8).value();
      const auto j = qc::SphericalChannel<Jet<7>>::create(d, false, {2.5, 0.2}, 0.7, -1.9, 0.8).value();
      // Degrees 1 to 6 with every m and both polarizations: 48 modes, 96 entries per direction and
      // flag, each pair compared in both halves.
      for (std::uint32_t l = 1; l <= 6; ++l) {
        for (std::int32_t m = -static_cast<std::int32_t>(l); m <= static_cast<std::int32_t>(l); ++m) {
          for (std::uint8_t p : {0, 1}) {
            const auto [e, r] = v.entry({l, m, p}, 1, at, helicity);
            const auto [je, jr] = j.entry({l, m, p}, 1, at, helicity);
            EXPECT_TRUE(same_bits(e, je.value) && same_bits(r, jr.value)) << l << " " << m;
          }
        }
      }
    }
  }
  const auto v = qc::CylindricalChannel<cplx>::create(kDown, false, {2.5, 0.2}, 0.4, -1.9, 0.8).value();
  const auto j = qc::CylindricalChannel<Jet<6>>::create(kDown, false, {2.5, 0.2}, 0.4, -1.9, 0.8).value();
  for (std::int32_t m = -6; m <= 6; ++m) {
    const auto [e, r] = v.entry({0.4, m, 1}, 1, at);
    const auto [je, jr] = j.entry({0.4, m, 1}, 1, at);
    EXPECT_TRUE(same_bits(e, je.value) && same_bits(r, jr.value)) << m;
  }
}

TEST(ChannelEntries, HelicityMismatchAndNormalIncidenceOrders) {
  const quorix_core::basis::Position origin{0, 0, 0};
  // q = 0: normal incidence in the value form.
  const auto n = qc::SphericalChannel<cplx>::create(kUp, false, {2, 0}, 0.0, 0.0, 1.0).value();
  for (bool helicity : {true, false}) {
    for (std::int32_t m : {-2, 0, 2}) {
      const auto [e, r] = n.entry({2, m, 1}, 1, origin, helicity);
      // At normal incidence each of m = -2, 0, 2 gives exactly zero in both halves, under either
      // flag.
      EXPECT_TRUE(e == cplx(0, 0) && r == cplx(0, 0));
    }
  }
  const auto c = qc::SphericalChannel<cplx>::create(kUp, false, {2, 0}, 0.5, 0.3, 1.0).value();
  // Off normal incidence, with helicity on, a polarization-0 mode against polarization 1 yields
  // zero, positive zero in both halves as same_bits demands.
  const auto [e, r] = c.entry({3, 1, 0}, 1, origin, true);
  EXPECT_TRUE(same_bits(e, cplx(0, 0)) && same_bits(r, cplx(0, 0)));
}

TEST(CylindricalChannel, CutoffsAxialMatchAndOrderZero) {
  using C = qc::CylindricalChannel<cplx>;
  const char* threshold = "cylindrical plane channel is at a cutoff or diffraction threshold";
  // kz = 1.5 equals k, so the transverse part vanishes.
  EXPECT_EQ(error_text(C::create(kUp, false, {1.5, 0}, 1.5, 0.3, 1.0)), threshold);  // kz^2 = k^2
  // k = 1, kz = 0, kx = -1 give ky^2 = 1 - 0 - 1 = 0.
  EXPECT_EQ(error_text(C::create(kUp, false, {1.0, 0}, 0.0, -1.0, 1.0)), threshold);  // ky = 0
  const C ch = C::create(kDown, false, {2, 0.1}, 0.4, 0.7, 0.9).value();
  const quorix_core::basis::Position at{0.2, -0.3, 0.5};
  // One ulp above the channel's axial 0.4 still couples, while a relative offset of 1e-12 gives
  // zero. The axial match tolerance lies between those two.
  const double kz_next = std::nextafter(0.4, 1.0);
  EXPECT_NE(ch.entry({kz_next, 1, 0}, 0, at).first, cplx(0, 0));
  EXPECT_EQ(ch.entry({0.4 * (1 + 1e-12), 1, 0}, 0, at).first, cplx(0, 0));
  // A polarization-1 mode against channel polarization 0 gives zero.
  EXPECT_EQ(ch.entry({0.4, 1, 1}, 0, at).first, cplx(0, 0));
  const auto [e, r] = ch.entry({0.4, 0, 0}, 0, at);
  // For m = 0 and polarization 0 the first half is the plane-wave phase exp(i(kx x + s y + kz z))
  // with kx = 0.7, kz = 0.4. The second half is 2 / (phase ky 0.9), where 0.9 is the last create
  // argument.
  const cplx phase = std::exp(cplx(0, 1) * (0.7 * at[0] + ch.s * at[1] + 0.4 * at[2]));
  EXPECT_LT(std::abs(e - phase), 1e-15);
  EXPECT_LT(std::abs(r - 2.0 / (phase * ch.ky * 0.9)), 1e-15 * std::abs(r));
  // Downward cylindrical channels store s as the negated ky, as spherical ones do with kz.
  EXPECT_TRUE(same_bits(ch.s, -ch.ky));
}

TEST(ChannelKernels, PeriodicSphericalToPlaneWave) {
  const quorix_core::sw::Mode mode{2, 1, 1};
  const qc::WaveVector up{cplx(0.3, 0), cplx(-0.4, 0), cplx(1.2, 0)};
  // Arguments are the mode, wavevector, polarization, a flag and the area.
  const auto a = qc::sw_periodic_to_pw(mode, up, 1, true, 2.0);
  ASSERT_TRUE(a.ok());
  // Only the magnitude of the area matters: -2.0 gives the same bits as 2.0.
  EXPECT_TRUE(same_bits(*a, *qc::sw_periodic_to_pw(mode, up, 1, true, -2.0)));
  // Polarization 0 against the polarization-1 mode gives exactly zero.
  EXPECT_EQ(*qc::sw_periodic_to_pw(mode, up, 0, true, 2.0), cplx(0, 0));
  // the radiate coefficient of the channel array at the origin
  auto arrays = qc::spherical_channels({{{0, mode}}, {{0, 0, 0}}}, {cplx(1.3, 0), cplx(1.3, 0)}, {{0.3, -0.4}}, {1},
                                       true, 2.0, false);
  ASSERT_TRUE(arrays.ok());
  const cplx down_value = *qc::sw_periodic_to_pw(mode, {up[0], up[1], -up[2]}, 1, true, 2.0);
  EXPECT_LT(std::abs(*a - arrays->values(2, 0)), 1e-15 * std::abs(*a));
  EXPECT_LT(std::abs(down_value - arrays->values(3, 0)), 1e-15 * std::abs(down_value));
  const char* real = "real transverse wavevector, finite axial component, polarization 0/1 and nonzero area required";
  EXPECT_EQ(error_text(qc::sw_periodic_to_pw(mode, up, 1, true, 0.0)), real);
  // A complex transverse component is rejected even when its imaginary part is only 1e-3.
  EXPECT_EQ(error_text(qc::sw_periodic_to_pw(mode, {cplx(0.3, 1e-3), up[1], up[2]}, 1, true, 1.0)), real);
  // l = 0 is not a valid spherical mode.
  EXPECT_EQ(error_text(qc::sw_periodic_to_pw({0, 0, 0}, up, 1, true, 1.0)), "invalid spherical mode");
  const char* threshold = "plane-wave channel is at a diffraction threshold";
  EXPECT_EQ(error_text(qc::sw_periodic_to_pw(mode, {cplx(0), cplx(0), cplx(0)}, 1, false, 1.0)), threshold);
  // kz = 1e-9 is still treated as a threshold, so the test is not for exact zero alone.
  EXPECT_EQ(error_text(qc::sw_periodic_to_pw(mode, {cplx(1), cplx(0), cplx(1e-9)}, 1, false, 1.0)), threshold);
}

TEST(ChannelKernels, PeriodicCylindricalToPlaneWave) {
  const quorix_core::cw::Mode mode{0.5, 2, 1};
  // ky may be complex (0.9 + 0.2i); kx and kz must be real.
  const qc::WaveVector k{cplx(0.3, 0), cplx(0.9, 0.2), cplx(0.5, 0)};
  const auto a = qc::cw_periodic_to_pw(mode, k, 1, 1.5);
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE(same_bits(*a, *qc::cw_periodic_to_pw(mode, k, 1, -1.5)));
  // kappa = sqrt(kx^2 + ky^2) with kx^2 = 0.09; the kernel is 2 ((ky - i kx) / kappa)^m / (ky
  // period) with m = 2 and period 1.5.
  const cplx kappa = std::sqrt(cplx(0.09) + k[1] * k[1]);
  const cplx expected = 2.0 * std::pow((k[1] - cplx(0, 0.3)) / kappa, 2) / (k[1] * 1.5);
  EXPECT_LT(std::abs(*a - expected), 1e-14 * std::abs(expected));
  const qc::WaveVector flat{cplx(0.3, 0), cplx(0, 0), cplx(0.5, 0)};
  EXPECT_EQ(error_text(qc::cw_periodic_to_pw(mode, flat, 1, 1.0)), "plane channel is at a diffraction threshold");
  // With ky = 0 a polarization-0 request returns zero instead of the threshold error, so the
  // polarization match is decided first.
  EXPECT_EQ(*qc::cw_periodic_to_pw(mode, flat, 0, 1.0), cplx(0, 0));
  // A mode axial value 1e-10 away from kz = 0.5 does not couple.
  EXPECT_EQ(*qc::cw_periodic_to_pw({0.5000000001, 2, 1}, k, 1, 1.0), cplx(0, 0));
  const char* real = "finite vector with real kx/kz, polarization 0/1 and nonzero period required";
  EXPECT_EQ(error_text(qc::cw_periodic_to_pw(mode, {cplx(0.3, 0.1), k[1], k[2]}, 1, 1.0)), real);
  EXPECT_EQ(error_text(qc::cw_periodic_to_pw(mode, k, 1, 0.0)), real);
  // A NaN mode axial value fails the mode check before any other.
  EXPECT_EQ(error_text(qc::cw_periodic_to_pw({kNaN, 0, 0}, k, 1, 1.0)),
            "require finite kz, |m| <= 128 and polarization 0 or 1");
}

TEST(ChannelState, StoredValuesAreCheckedAgain) {
  // a cylindrical state keeps no helicity: unequal wavenumbers read back fine
  auto cyl = qc::cylindrical_channels({{{0, {0.2, 1, 0}}}, {{0, 0, 0}}}, {cplx(2, 0), cplx(3, 0)}, {{0.2, 0.5}},
                                      {0}, true, 1.0, false);
  ASSERT_TRUE(cyl.ok());
  const auto bytes = cyl->residual.save_state().value();
  // One basis entry, one q and one polarization give exactly state_size(1, 1, 1) bytes.
  EXPECT_EQ(bytes.size(), *qc::CylindricalChannelsResidual::state_size(1, 1, 1));
  EXPECT_TRUE(qc::CylindricalChannelsResidual::from_state(bytes).ok());
  // the measure is the 8 bytes before the flags byte
  for (double measure : {-1.0, 0.0, kInf, kNaN}) {
    auto changed = bytes;
    // Writes each bad measure over offset size - 9, the 8 bytes before the final byte.
    std::memcpy(changed.data() + changed.size() - 9, &measure, 8);
    EXPECT_EQ(error_text(qc::CylindricalChannelsResidual::from_state(changed)), kInvalid);
  }
  auto sph = qc::spherical_channels({{{0, {1, 0, 0}}}, {{0, 0, 0}}}, {cplx(2, 0), cplx(2, 0)}, {{0.0, 0.0}}, {0},
                                    false, 1.0, false);
  ASSERT_TRUE(sph.ok());
  auto state = sph->residual.save_state().value();
  const auto back = qc::SphericalChannelsResidual::from_state(state).value();
  EXPECT_EQ(back.basis, sph->residual.basis);
  EXPECT_EQ(back.channels.q, sph->residual.channels.q);
  EXPECT_FALSE(back.helicity);
  // The last byte is overwritten with 4, a value from_state rejects.
  state[state.size() - 1] = 4;
  EXPECT_EQ(error_text(qc::SphericalChannelsResidual::from_state(state)), "invalid native derivative state");
  // A count of 2^62 makes the size computation fail instead of wrapping.
  EXPECT_EQ(error_text(qc::SphericalChannelsResidual::state_size(std::uint64_t{1} << 62, 0, 0)),
            "invalid native derivative state");
}

TEST(ChannelGradient, AddSumsCommonRows) {
  qc::ChannelGradient a{{{1, 2, 3}, {4, 5, 6}}, {{1, 1}}, {cplx(1, 1), cplx(0, 2)}, 0.5};
  qc::ChannelGradient b{{{1, 1, 1}}, {{2, 3}, {9, 9}}, {cplx(1, 0), cplx(0, 1)}, 1.0};
  // Positions are summed up to the common row count and a keeps its extra row. The q rows are cut
  // to the common count, {1,1} + {2,3} = {3,4}, dropping b's {9,9}. Wavenumbers and measures add,
  // 0.5 + 1.0 = 1.5.
  a.add(std::move(b));
  EXPECT_EQ(a.positions, (std::vector<quorix_core::basis::Position>{{2, 3, 4}, {4, 5, 6}}));
  EXPECT_EQ(a.q, (std::vector<qc::Pair>{{3, 4}}));
  EXPECT_EQ(a.ks[0], cplx(2, 1));
  EXPECT_EQ(a.ks[1], cplx(0, 3));
  EXPECT_EQ(a.measure, 1.5);
}

}  // namespace
