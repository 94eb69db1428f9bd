// Wave sets: spherical wave terms, grouping decisions, the derivative entries
// of the four- and five-direction forms against central differences, the
// sample cache, fields and operators against each other, saved states and
// thread-count independence.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <optional>
#include <complex>
#include <vector>

#include "core/fields/sampled.hpp"
#include "core/fields/terms.hpp"
#include "core/fields/waveset.hpp"
#include "test_support.hpp"

namespace {

namespace fields = quorix_core::fields;
using cplx = std::complex<double>;
using fields::Point;
using fields::WaveSample;
using fields::WaveSet;
using quorix_core::basis::Basis;
using quorix_core::basis::MultipoleBasis;
using SwBasis = Basis<quorix_core::sw::Mode>;
using CwBasis = Basis<quorix_core::cw::Mode>;

// Lists every mode at each position, grouped by position: degrees 1 to lmax, all orders, both
// polarizations.
SwBasis full_sw_basis(std::uint32_t lmax, std::vector<quorix_core::basis::Position> positions) {
  SwBasis b;
  b.positions = positions;
  for (std::uint64_t p = 0; p < positions.size(); ++p)
    for (std::uint32_t l = 1; l <= lmax; ++l)
      for (int m = -static_cast<int>(l); m <= static_cast<int>(l); ++m)
        for (std::uint8_t pol = 0; pol < 2; ++pol) b.modes.push_back({p, {l, m, pol}});
  return b;
}

// Two fixed positions; for each, every kz in kzs, m from -mmax to mmax and both polarizations.
CwBasis cw_basis(std::vector<double> kzs, int mmax) {
  CwBasis b;
  b.positions = {{0.1, -0.2, 0.3}, {-0.5, 0.4, 0.0}};
  for (std::uint64_t p = 0; p < 2; ++p)
    for (double kz : kzs)
      for (int m = -mmax; m <= mmax; ++m)
        for (std::uint8_t pol = 0; pol < 2; ++pol) b.modes.push_back({p, {kz, m, pol}});
  return b;
}

// Builds a WaveSet, recording the error text in the test output if creation fails.
WaveSet make(MultipoleBasis b, std::array<cplx, 2> ks, bool helicity, bool singular) {
  auto w = WaveSet::create(std::move(b), ks, helicity, singular);
  EXPECT_TRUE(w) << quorix_test::error_text(w);
  return std::move(w).value();
}

// Evaluates mode j at x with the N form and a fresh cache, so results never depend on earlier
// samples; N = 0 gives values only, 4 adds x, y, z and k derivatives, 5 adds kz. Entries 0-2 are
// the field, 3 + 3c + d its derivative along axis d, 12-14 along k and 15-17 along kz, as
// check_derivatives reads them.
template <std::size_t N>
WaveSample sample(const WaveSet& w, std::size_t j, const Point& x) {
  auto cache = fields::SampleCache<N>::create(w).value();
  auto s = w.wave<N>(j, x, cache);
  EXPECT_TRUE(s) << quorix_test::error_text(s);
  return s ? *s : WaveSample{};
}

// Relative error, with the scale floored at 1e-300 so a zero scale cannot divide by zero.
double rel(cplx a, cplx b, double scale) { return std::abs(a - b) / std::max(scale, 1e-300); }

TEST(FieldTerms, NormalizationRadialAndErrors) {
  // normalization(1, 0) is purely imaginary.
  EXPECT_NEAR(fields::normalization(1, 0).imag(), 0.3454941494713355, 1e-16);
  EXPECT_EQ(fields::normalization(1, 0).real(), 0.0);
  // At r = 0, degree 0 gives exactly 1.
  EXPECT_EQ(*fields::scaled_radial(0, false, {2.0, 0.5}, 0.0), cplx(1.0, 0.0));
  // k^l / (2l + 1)!! at the origin
  const cplx k{1.5, 0.25};
  // For l = 3, (2l + 1)!! = 7 * 5 * 3 = 105.
  EXPECT_LT(std::abs(*fields::scaled_radial(3, false, k, 0.0) - k * k * k / 105.0), 1e-16);
  // the series and the Bessel kernel agree across |k r| = 0.5
  for (std::uint32_t l : {1u, 4u, 9u}) {
    // |k r| just below and just above 0.5 falls on either side of the switch between series and
    // Bessel kernel; the two values must agree to within 1e-6 relatively.
    const cplx a = *fields::scaled_radial(l, false, {1.0, 0.0}, 0.4999999);
    const cplx b = *fields::scaled_radial(l, false, {1.0, 0.0}, 0.5000001);
    EXPECT_LT(std::abs(a - b) / std::abs(a), 1e-6) << l;
  }
  // Outgoing radial functions at r = 0 fail with the shared kSingularAtOrigin message.
  EXPECT_EQ(quorix_test::error_text(fields::scaled_radial(2, true, k, 0.0)),
            quorix_test::error_text(quorix_core::Result<int>(quorix_core::Error::invalid_input(fields::kSingularAtOrigin))));
  auto origin = fields::spherical_wave({1, 0, 1}, {1.0, 0.0}, {0, 0, 0}, false, true);
  ASSERT_FALSE(origin);
  EXPECT_EQ(origin.error().message(), "outgoing spherical waves are singular at zero");
  auto l0 = fields::spherical_wave({0, 0, 1}, {1.0, 0.0}, {0.1, 0, 0}, false, false);
  ASSERT_FALSE(l0);
  EXPECT_EQ(l0.error().message(), "invalid spherical mode");
  // A wavenumber of 1e-200 is rejected with this message.
  auto bad = fields::spherical_wave({1, 0, 1}, {1e-200, 0.0}, {0.1, 0, 0}, false, false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "require a finite nonzero wavenumber and finite position");
  // Regular at the origin: M vanishes, N of l = 1 does not.
  auto m0 = *fields::spherical_wave({1, 1, 0}, {2.0, 0.0}, {0, 0, 0}, false, false);
  auto n0 = *fields::spherical_wave({1, 1, 1}, {2.0, 0.0}, {0, 0, 0}, false, false);
  for (int c = 0; c < 3; ++c) EXPECT_EQ(std::abs(m0[c]), 0.0);
  EXPECT_GT(std::abs(n0[0]), 0.1);
}

TEST(FieldTerms, ScalingInvariance) {
  const Point p{0.3, -0.7, 1.1};
  const cplx k{1.3, 0.2};
  for (bool singular : {false, true}) {
    // Halving k and doubling the position keeps k r fixed, so values are equal. Spatial
    // derivatives (entries 3-11) of a are twice those of b, since d/dx scales with k. The k
    // derivatives (12-14) are half, since d/dk scales with r.
    const auto a = *fields::spherical_wave({5, -2, 1}, k, p, true, singular);
    const auto b = *fields::spherical_wave({5, -2, 1}, k / 2.0, {2 * p[0], 2 * p[1], 2 * p[2]}, true, singular);
    double scale = 0;
    for (const cplx& v : a) scale = std::max(scale, std::abs(v));
    for (int i = 0; i < 3; ++i) EXPECT_LT(std::abs(a[i] - b[i]), 1e-13 * scale);
    for (int i = 3; i < 12; ++i) EXPECT_LT(std::abs(a[i] - 2.0 * b[i]), 1e-13 * scale);
    for (int i = 12; i < 15; ++i) EXPECT_LT(std::abs(a[i] - 0.5 * b[i]), 1e-13 * scale);
  }
}

TEST(WaveSet, GroupsTablesAndRanges) {
  // A one-position basis with only m = 0, polarization 0 modes of the given degrees.
  auto degrees = [](std::vector<std::uint32_t> ls) {
    SwBasis b;
    b.positions = {{0, 0, 0}};
    for (auto l : ls) b.modes.push_back({0, {l, 0, 0}});
    return make(MultipoleBasis(b), {1.0, 1.0}, false, true);
  };
  using Range = std::pair<std::uint32_t, std::uint32_t>;
  // Degrees {5, 1, 3} give the range 1 to 5 whatever their order; {1, 4} gives none.
  EXPECT_EQ(degrees({5, 1, 3}).degree_range(0), Range(1, 5));
  EXPECT_FALSE(degrees({1, 4}).degree_range(0));
  EXPECT_EQ(degrees({7}).degree_range(0), Range(7, 7));
  // A full basis up to degree 2 gets no table; up to degree 3 it gets degree 3.
  EXPECT_FALSE(make(MultipoleBasis(full_sw_basis(2, {{0, 0, 0}})), {1.0, 1.0}, false, false).table_degree(0));
  EXPECT_EQ(make(MultipoleBasis(full_sw_basis(3, {{0, 0, 0}})), {1.0, 1.0}, false, false).table_degree(0), 3);
  // Same labels split into two runs: no table.
  SwBasis split = full_sw_basis(3, {{0, 0, 0}, {1, 0, 0}});
  // Swapping mode 3 with the last one breaks the contiguous run of labels.
  std::swap(split.modes[3], split.modes[split.modes.size() - 1]);
  const WaveSet s = make(MultipoleBasis(split), {1.0, 1.0}, false, false);
  EXPECT_FALSE(s.table_degree(0));
  EXPECT_FALSE(s.table_degree(1));  // odd groups are empty in an achiral medium
  // With helicity polarization and unequal wavenumbers, groups 0 and 1 are both filled and both
  // get tables.
  const WaveSet chiral = make(MultipoleBasis(full_sw_basis(3, {{0, 0, 0}})), {1.0, 1.5}, true, false);
  EXPECT_EQ(chiral.table_degree(0), 3);
  EXPECT_EQ(chiral.table_degree(1), 3);
  // Parity polarization with unequal wavenumbers is refused at creation.
  auto parity = WaveSet::create(MultipoleBasis(full_sw_basis(1, {{0, 0, 0}})), {1.0, 1.5}, false, false);
  ASSERT_FALSE(parity);
  EXPECT_EQ(parity.error().message(), "parity polarization requires equal wavenumbers (an achiral medium)");
}

// Central differences of the values along x, y, z and k (and kz for a
// cylindrical basis) against the derivative entries of the jet forms.
template <std::size_t N>
void check_derivatives(MultipoleBasis b, std::array<cplx, 2> ks, bool helicity, bool singular,
                       std::vector<Point> points, double tol) {
  const WaveSet w = make(b, ks, helicity, singular);
  // Central differences with h = 1e-6 leave errors near h^2 = 1e-12, far below the 1e-7 tolerance
  // relative to scale.
  const double h = 1e-6;
  for (const Point& x : points) {
    for (std::size_t j = 0; j < w.mode_count(); ++j) {
      const WaveSample s = sample<N>(w, j, x);
      const WaveSample v = sample<0>(w, j, x);
      // Waves that vanish with all their derivatives (|m| > 1 on the axis)
      // are measured against the size of the differences' rounding.
      double scale = 1e-6;
      for (const cplx& e : s) scale = std::max(scale, std::abs(e));
      // The jet form's values must equal the plain values bit for bit.
      for (int c = 0; c < 3; ++c) EXPECT_EQ(s[c], v[c]);
      for (int d = 0; d < 3; ++d) {
        Point xp = x, xm = x;
        xp[d] += h;
        xm[d] -= h;
        const WaveSample a = sample<0>(w, j, xp), bb = sample<0>(w, j, xm);
        // Entry 3 + 3c + d holds the derivative of component c along axis d.
        for (int c = 0; c < 3; ++c)
          EXPECT_LT(rel(s[3 + 3 * c + d], (a[c] - bb[c]) / (2 * h), scale), tol) << j << " d" << d << " c" << c;
      }
      // k: both wavenumbers move together, so each mode sees its own k move.
      const WaveSet wp = make(b, {ks[0] + h, ks[1] + h}, helicity, singular);
      const WaveSet wm = make(b, {ks[0] - h, ks[1] - h}, helicity, singular);
      const WaveSample a = sample<0>(wp, j, x), bb = sample<0>(wm, j, x);
      for (int c = 0; c < 3; ++c) EXPECT_LT(rel(s[12 + c], (a[c] - bb[c]) / (2 * h), scale), tol) << j << " k";
      if constexpr (N == 5) {
        // Rebuilds the set with only mode j's kz moved by dz.
        auto shifted = [&](double dz) {
          MultipoleBasis t = b;
          std::get<1>(t).modes[j].second.kz += dz;
          return sample<0>(make(t, ks, helicity, singular), j, x);
        };
        const WaveSample zp = shifted(h), zm = shifted(-h);
        for (int c = 0; c < 3; ++c) EXPECT_LT(rel(s[15 + c], (zp[c] - zm[c]) / (2 * h), scale), tol) << j << " kz";
      } else {
        // The four-direction form leaves the kz entries zero.
        for (int c = 15; c < 18; ++c) EXPECT_EQ(s[c], cplx{});
      }
    }
  }
}

TEST(WaveSet, SphericalDerivativesAgainstDifferences) {
  // Points off the axis, on the z axis through the origin position, and close to the origin.
  const std::vector<Point> pts{{0.4, -0.3, 0.9}, {0.0, 0.0, 0.7}, {0.01, 0.02, -0.03}};
  check_derivatives<4>(MultipoleBasis(full_sw_basis(3, {{0, 0, 0}})), {{{1.2, 0.1}, {1.2, 0.1}}}, false, false, pts,
                       1e-7);
  // Helicity with outgoing waves around two positions off the origin, sampled away from both.
  check_derivatives<4>(MultipoleBasis(full_sw_basis(2, {{0.1, 0, 0}, {0, 0.2, -0.1}})), {{{1.2, 0.1}, {0.8, 0.2}}},
                       true, true, {{0.4, -0.3, 0.9}, {2.0, 1.0, -3.0}}, 1e-7);
}

TEST(WaveSet, CylindricalDerivativesAgainstDifferences) {
  // Near the axis (series), on it, and far from it (radial functions).
  const std::vector<Point> pts{{0.1, -0.2, 0.5}, {0.15, -0.25, 0.9}, {2.0, 1.5, -0.4}};
  check_derivatives<4>(MultipoleBasis(cw_basis({0.3, -0.6}, 2)), {{{1.1, 0.1}, {1.1, 0.1}}}, false, false, pts, 1e-7);
  check_derivatives<5>(MultipoleBasis(cw_basis({0.3, -0.6}, 2)), {{{1.1, 0.1}, {0.9, 0.2}}}, true, false, pts, 1e-7);
  // Outgoing waves skip the first point, which shares x and y with the first basis position and so
  // lies on its axis.
  check_derivatives<5>(MultipoleBasis(cw_basis({0.3}, 2)), {{{1.1, 0.1}, {1.1, 0.1}}}, false, true,
                       {{0.15, -0.25, 0.9}, {2.0, 1.5, -0.4}}, 1e-7);
}

TEST(WaveSet, CylindricalAxisAndErrors) {
  CwBasis b;
  b.positions = {{0, 0, 0}};
  for (int m = -2; m <= 2; ++m) b.modes.push_back({0, {0.4, m, 0}});
  const WaveSet w = make(MultipoleBasis(b), {1.0, 1.0}, false, false);
  const Point axis{0, 0, 0.3};
  // Only |m| = 1 waves are nonzero on the axis.
  for (std::size_t j = 0; j < 5; ++j) {
    const WaveSample s = sample<0>(w, j, axis);
    const int m = static_cast<int>(j) - 2;
    const double norm = std::abs(s[0]) + std::abs(s[1]) + std::abs(s[2]);
    if (std::abs(m) == 1) EXPECT_GT(norm, 0.1);
    else EXPECT_EQ(norm, 0.0) << m;
  }
  // The same modes as outgoing waves fail on the axis.
  const WaveSet out = make(MultipoleBasis(b), {1.0, 1.0}, false, true);
  auto cache = fields::SampleCache<0>::create(out).value();
  auto on_axis = out.wave<0>(0, axis, cache);
  ASSERT_FALSE(on_axis);
  EXPECT_EQ(on_axis.error().message(), "outgoing cylindrical wave is singular on the axis");
  // kz = 1.0 equals the wavenumber 1.0, the cutoff case refused below.
  b.modes = {{0, {1.0, 0, 0}}};
  const WaveSet cut = make(MultipoleBasis(b), {1.0, 1.0}, false, false);
  auto cache2 = fields::SampleCache<0>::create(cut).value();
  auto cutoff = cut.wave<0>(0, {1, 0, 0}, cache2);
  ASSERT_FALSE(cutoff);
  EXPECT_EQ(cutoff.error().message(), "cylindrical cutoff requires a limiting formulation");
}

TEST(WaveSet, CacheOrderDoesNotMatter) {
  for (int kind = 0; kind < 2; ++kind) {
    const MultipoleBasis b = kind == 0 ? MultipoleBasis(full_sw_basis(4, {{0, 0, 0}, {0.3, 0, 0}}))
                                       : MultipoleBasis(cw_basis({0.2, 0.5}, 3));
    for (bool singular : {false, true}) {
      const WaveSet w = make(b, {{{1.0, 0.05}, {1.3, 0.0}}}, true, singular);
      const Point x{0.7, -0.4, 0.2};
      auto cache = fields::SampleCache<4>::create(w).value();
      // Walks the modes backward through one shared cache and compares each sample bit for bit
      // with one from a fresh cache.
      for (std::size_t j = w.mode_count(); j-- > 0;) {
        const WaveSample shared = *w.wave<4>(j, x, cache);
        const WaveSample fresh = sample<4>(w, j, x);
        for (int e = 0; e < 18; ++e) EXPECT_TRUE(quorix_test::same_bits(shared[e], fresh[e])) << j << " " << e;
      }
    }
  }
}

TEST(SampledFields, OperatorFieldStatesAndThreads) {
  std::vector<Point> pts;
  for (int i = 0; i < 37; ++i) pts.push_back({0.1 * i - 1.5, 0.05 * i, 1.0 - 0.03 * i});
  for (int kind = 0; kind < 2; ++kind) {
    const MultipoleBasis b = kind == 0 ? MultipoleBasis(full_sw_basis(3, {{0, 0, 0}, {0.3, 0.1, 0}}))
                                       : MultipoleBasis(cw_basis({0.2}, 2));
    const std::size_t M = std::visit([](const auto& x) { return x.modes.size(); }, b);
    std::vector<cplx> c;
    for (std::size_t j = 0; j < M; ++j) c.push_back({std::cos(1.0 + j), std::sin(0.3 * j)});
    std::optional<fields::FieldRecord> ref;
    std::optional<fields::Matrix> op_ref;
    // The first pass stores reference results; the 8-thread pass must match them bit for bit.
    for (std::uint64_t threads : {1u, 8u}) {
      quorix_test::ThreadBudget budget(threads);
      auto f = fields::field_record(b, c, pts, {{{1.0, 0.1}, {1.0, 0.1}}}, false, true);
      ASSERT_TRUE(f) << quorix_test::error_text(f);
      auto op = fields::operator_record(b, pts, {{{1.0, 0.1}, {1.0, 0.1}}}, false, true);
      ASSERT_TRUE(op);
      if (!ref) {
        ref.emplace(std::move(*f));
        op_ref = op->values;
        continue;
      }
      for (std::size_t i = 0; i < pts.size(); ++i)
        for (int e = 0; e < 3; ++e) EXPECT_TRUE(quorix_test::same_bits(f->values[i][e], ref->values[i][e]));
      EXPECT_TRUE(op->values == *op_ref);
    }
    // The operator times the coefficients must reproduce the field values.
    for (std::size_t i = 0; i < pts.size(); ++i) {
      for (int e = 0; e < 3; ++e) {
        cplx sum{};
        for (std::size_t j = 0; j < M; ++j) sum += (*op_ref)(3 * i + e, j) * c[j];
        EXPECT_LT(std::abs(sum - ref->values[i][e]), 1e-12 * (1 + std::abs(sum)));
      }
    }
    // saved states round trip byte for byte
    const auto bytes = *ref->residual.save_state();
    // A field state is the operator state for the same basis and points plus 16 bytes per mode,
    // one complex coefficient each.
    EXPECT_EQ(bytes.size(), *fields::OperatorResidual::state_size(M, 2, pts.size(), kind == 1) + 16 * M);
    const auto back = fields::FieldResidual::from_state(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back->save_state(), bytes);
    auto shorter = bytes;
    shorter.pop_back();
    EXPECT_EQ(fields::FieldResidual::from_state(shorter).error().message(), "invalid native derivative state");
    // A field state is refused by the operator reader.
    EXPECT_EQ(fields::OperatorResidual::from_state(bytes).error().message(), "invalid native derivative state");
  }
}

TEST(SampledFields, StateSizesAndMessages) {
  SwBasis one;
  one.positions = {{0, 0, 0}};
  one.modes = {{0, {1, 0, 0}}};
  auto f = fields::field_record(MultipoleBasis(one), {cplx{1, 0}}, {{1, 0, 0}}, {{1.0, 1.0}}, false, false);
  ASSERT_TRUE(f);
  auto bytes = *f->residual.save_state();
  // 140 = the 124-byte operator state + 16 bytes for the one coefficient; the cylindrical flag in
  // state_size adds 4 bytes.
  EXPECT_EQ(bytes.size(), 140u);
  EXPECT_EQ(*fields::OperatorResidual::state_size(1, 1, 1, false), 124u);
  EXPECT_EQ(*fields::OperatorResidual::state_size(1, 1, 1, true), 128u);
  // 2^62 modes overflow the size computation, so state_size returns an error.
  EXPECT_FALSE(fields::OperatorResidual::state_size(1ull << 62, 0, 0, false));
  auto nan = bytes;
  const double q = std::nan("");
  // A NaN written at byte 124, just past the 124-byte operator part, fails the coefficient check.
  std::memcpy(nan.data() + 124, &q, 8);
  EXPECT_EQ(fields::FieldResidual::from_state(nan).error().message(), "require one finite field coefficient per mode");
  auto inf = bytes;
  const double i = INFINITY;
  // Infinity written at byte 100 fails the point check.
  std::memcpy(inf.data() + 100, &i, 8);
  EXPECT_EQ(fields::FieldResidual::from_state(inf).error().message(), "field points must be finite");
  auto kind = bytes;
  // Byte 8 set to 2 is outside the values the reader accepts.
  kind[8] = 2;
  EXPECT_EQ(fields::FieldResidual::from_state(kind).error().message(), "invalid native derivative state");
  auto hel = bytes;
  // Setting the byte at offset 98 to 2 is likewise refused as an invalid state.
  hel[8 + 1 + 57 + 32] = 2;
  EXPECT_EQ(fields::FieldResidual::from_state(hel).error().message(), "invalid native derivative state");
  // Building a record applies the same point and coefficient checks as loading a state, with
  // identical texts.
  auto bad = fields::field_record(MultipoleBasis(one), {cplx{1, 0}}, {{1, NAN, 0}}, {{1.0, 1.0}}, false, false);
  EXPECT_EQ(bad.error().message(), "field points must be finite");
  auto coeff = fields::field_record(MultipoleBasis(one), {}, {{1, 0, 0}}, {{1.0, 1.0}}, false, false);
  EXPECT_EQ(coeff.error().message(), "require one finite field coefficient per mode");
}

}  // namespace
