// Spherical expansions over Bloch lattices: harmonic groups; the matrix
// against the image sum of single expansions in a lossy medium; independence
// of the Ewald split; tangents against central differences and the
// dot-product test of the pullback; thread-count independence.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "core/sw/expansion/lattice.hpp"
#include "core/threads/threads.hpp"
#include "sw/particles.hpp"
#include "test_support.hpp"

namespace {

using quorix_core::basis::Position;
using quorix_core::lattice::cell::BlochLattice;
using quorix_core::sw::Mode;
using quorix_core::sw::expansion::expansion;
using quorix_core::sw::expansion::lattice_expansion;
using quorix_core::sw::expansion::Matrix;
using quorix_core::sw::expansion::SwBasis;
using quorix_core::sw::expansion::Wavenumbers;
using quorix_core::sw::plan::HarmonicGroup;
using quorix_core::sw::plan::TranslationPlan;
using quorix_test::error_text;
using quorix_test::ThreadBudget;
using cplx = std::complex<double>;

using quorix_test::max_abs;
using quorix_test::particles;

TEST(SwLatticeExpansion, HarmonicGroups) {
  // Each group is flattened to (degree, first order, last order) so whole lists compare with one
  // EXPECT.
  auto flat = [](const std::vector<HarmonicGroup>& g) {
    std::vector<std::array<std::int32_t, 3>> v;
    for (const auto& x : g) v.push_back({x.degree, x.first_order, x.last_order});
    return v;
  };
  using V = std::vector<std::array<std::int32_t, 3>>;
  // 9 harmonics cover degrees 0 to 2. Asking for 8 parts splits degree 1 into [-1, 0] and [1, 1],
  // and degree 2 into [-2, -1], [0, 1] and [2, 2].
  EXPECT_EQ(flat(TranslationPlan::harmonic_groups(9, 2, 8)),
            (V{{0, 0, 0}, {1, -1, 0}, {1, 1, 1}, {2, -2, -1}, {2, 0, 1}, {2, 2, 2}}));
  for (std::uint64_t parts : {1, 2, 3}) {
    // With 1 to 3 parts every degree stays a single group spanning all its orders.
    EXPECT_EQ(flat(TranslationPlan::harmonic_groups(9, 2, parts)), (V{{0, 0, 0}, {1, -1, 1}, {2, -2, 2}}));
  }
  EXPECT_EQ(flat(TranslationPlan::harmonic_groups(1, 0, 4)), (V{{0, 0, 0}}));
  // Asking for more parts than harmonics cannot split further than one harmonic per group, so
  // there are 9 groups.
  EXPECT_EQ(TranslationPlan::harmonic_groups(9, 2, 100).size(), 9u);  // one harmonic each
}

// sum over lattice points R (|R| <= radius) of exp(i kpar . R) times the
// single outgoing expansion towards the source images s + R.
Matrix image_sum(const SwBasis& d, const SwBasis& s, const Wavenumbers& ks, bool helicity,
                 const std::vector<std::vector<double>>& a, const std::vector<double>& kpar, double radius) {
  // The reference sum is built one image at a time from expansion(), so it shares no code path
  // with the lattice evaluation.
  Matrix total = Matrix::Zero(static_cast<Eigen::Index>(d.modes.size()), static_cast<Eigen::Index>(s.modes.size()));
  const std::size_t dim = a.size();
  // Indices run over [-n, n] with n = floor(radius / 0.9) + 1; for example, radius 90 gives n =
  // 101, beyond the 70 steps of 1.3 needed to reach 90 in one dimension. Points beyond the radius
  // are skipped below.
  const int n = static_cast<int>(radius / 0.9) + 1;
  // In one dimension the inner loop runs only j = 0.
  const int n2 = dim == 2 ? n : 0;
  for (int i = -n; i <= n; ++i) {
    for (int j = -n2; j <= n2; ++j) {
      std::array<double, 3> r{};
      // A one-dimensional lattice of spherical waves lies along z.
      double phase = 0.0;
      if (dim == 1) {
        r[2] = i * a[0][0];
        // The Bloch phase is kpar . R, with R along z in one dimension.
        phase = kpar[0] * r[2];
      } else {
        for (int c = 0; c < 2; ++c) r[c] = i * a[0][c] + j * a[1][c];
        phase = kpar[0] * r[0] + kpar[1] * r[1];
      }
      // Truncation by distance keeps the sum spherical. This converges only because the lossy
      // wavenumbers make outgoing waves decay exponentially with distance.
      if (std::hypot(r[0], r[1], r[2]) > radius) continue;
      SwBasis img = *s.clone();
      for (auto& p : img.positions)
        for (int c = 0; c < 3; ++c) p[c] += r[c];
      // The R = 0 image of a coinciding pair has zero displacement, so this outgoing expansion
      // contributes an exactly zero block there.
      const auto e = expansion(*d.clone(), std::move(img), ks, helicity, true);
      total += std::exp(cplx{0, phase}) * e->first;
    }
  }
  return total;
}

// One lattice configuration: a holds the lattice vectors as rows (one or two), and kpar is the
// Bloch wavevector with one entry per lattice dimension.
struct Case {
  std::vector<std::vector<double>> a;
  std::vector<double> kpar;
  bool helicity;
};

// Each lattice dimension is tested once in the helicity and once in the parity basis.
const std::vector<Case> kCases = {
    {{{1.3}}, {0.4}, true},
    {{{1.3}}, {-0.2}, false},
    {{{1.2, 0.1}, {0.3, 1.1}}, {0.3, -0.5}, true},
    {{{1.2, 0.1}, {0.3, 1.1}}, {0.1, 0.2}, false},
};

Wavenumbers lossy(bool helicity) {
  // Positive imaginary parts make the direct image sum converge. Parity gets equal values because
  // it requires them.
  return helicity ? Wavenumbers{cplx{1, 0.5}, cplx{1.2, 0.6}} : Wavenumbers{cplx{1, 0.5}, cplx{1, 0.5}};
}

TEST(SwLatticeExpansion, EqualsImageSumInLossyMedium) {
  const SwBasis d = particles({{0.1, 0.2, 0.3}, {0.4, -0.3, 0.5}}, 1);
  // Source 0 coincides with destination 0, so the zero-displacement term must agree between the
  // lattice evaluation and the image sum.
  const SwBasis s = particles({{0.1, 0.2, 0.3}, {-0.2, 0.1, -0.4}}, 2);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.a.size());
    SCOPED_TRACE(c.helicity);
    const auto lattice = BlochLattice::make(c.a, c.kpar);
    ASSERT_TRUE(lattice);
    const Wavenumbers ks = lossy(c.helicity);
    const auto e = lattice_expansion(*d.clone(), *s.clone(), ks, c.helicity, *lattice, cplx{});
    ASSERT_TRUE(e) << error_text(e);
    // Radii of 90 (1D) and 70 (2D) make the truncated tail negligible against the 1e-9 tolerance.
    const Matrix direct = image_sum(d, s, ks, c.helicity, c.a, c.kpar, c.a.size() == 1 ? 90.0 : 70.0);
    EXPECT_LT(max_abs(e->first - direct), 1e-9 * max_abs(direct));
    // Split independence.
    for (const cplx eta : {cplx{0.8, 0}, cplx{1.6, 0}}) {
      const auto f = lattice_expansion(*d.clone(), *s.clone(), ks, c.helicity, *lattice, eta);
      ASSERT_TRUE(f) << error_text(f);
      EXPECT_LT(max_abs(e->first - f->first), 1e-10 * max_abs(e->first));
    }
  }
}

// The tangent along every input at once against a central difference.
TEST(SwLatticeExpansion, TangentsAndCotangents) {
  const SwBasis d = particles({{0.1, 0.2, 0.3}, {0.4, -0.3, 0.5}}, 1);
  const SwBasis s = particles({{0.3, -0.2, 0.1}, {-0.2, 0.1, -0.4}}, 1);
  std::mt19937 rng(5);
  std::normal_distribution<double> g;
  for (const Case& c : kCases) {
    const std::size_t dim = c.a.size();
    SCOPED_TRACE(dim);
    SCOPED_TRACE(c.helicity);
    const Wavenumbers ks = lossy(c.helicity);
    std::vector<Position> dd(2), ds(2);
    for (auto& p : dd) p = {g(rng), g(rng), g(rng)};
    for (auto& p : ds) p = {g(rng), g(rng), g(rng)};
    // Parity again takes one shared dk so the perturbed wavenumbers stay equal.
    const Wavenumbers dk = c.helicity ? Wavenumbers{cplx{g(rng), g(rng)}, cplx{g(rng), g(rng)}}
                                      : Wavenumbers{cplx{0.3, -0.4}, cplx{0.3, -0.4}};
    std::vector<double> dkpar(dim), da(dim * dim);
    for (auto& x : dkpar) x = g(rng);
    // The lattice tangent is flattened row-major as da[r * dim + q] and scaled down by 0.2 to keep
    // the perturbed lattice well shaped.
    for (auto& x : da) x = 0.2 * g(rng);
    const cplx eta{0.9, 0};
    // Every input moves at once: positions, both wavenumbers, kpar and the lattice vectors, with
    // the lattice rebuilt for each x.
    auto at = [&](double x) {
      SwBasis a = *d.clone(), b = *s.clone();
      for (std::size_t p = 0; p < 2; ++p)
        for (int i = 0; i < 3; ++i) {
          a.positions[p][i] += x * dd[p][i];
          b.positions[p][i] += x * ds[p][i];
        }
      auto rows = c.a;
      auto kp = c.kpar;
      for (std::size_t r = 0; r < dim; ++r) {
        kp[r] += x * dkpar[r];
        for (std::size_t q = 0; q < dim; ++q) rows[r][q] += x * da[r * dim + q];
      }
      return lattice_expansion(std::move(a), std::move(b), {ks[0] + x * dk[0], ks[1] + x * dk[1]}, c.helicity,
                               *BlochLattice::make(rows, kp), eta)
          ->first;
    };
    // The larger step h = 1e-5 and the looser 1e-6 tolerance reflect the lattice sum being noisier
    // under small shifts than a single expansion.
    const double h = 1e-5;
    const Matrix fd = (at(h) - at(-h)) / (2 * h);
    const auto e = lattice_expansion(*d.clone(), *s.clone(), ks, c.helicity, *BlochLattice::make(c.a, c.kpar), eta);
    ASSERT_TRUE(e) << error_text(e);
    const auto t = e->second.pushforward(dd, ds, dk, dkpar, da);
    ASSERT_TRUE(t) << error_text(t);
    EXPECT_LT(max_abs(*t - fd), 1e-6 * max_abs(fd));

    Matrix w(t->rows(), t->cols());
    for (Eigen::Index j = 0; j < w.cols(); ++j)
      for (Eigen::Index i = 0; i < w.rows(); ++i) w(i, j) = {g(rng), g(rng)};
    const auto back = e->second.pullback(w);
    ASSERT_TRUE(back) << error_text(back);
    // The kpar cotangent has one entry per lattice dimension.
    ASSERT_EQ(back->kpar.size(), dim);
    const double lhs = (w.conjugate().cwiseProduct(*t)).sum().real();
    double rhs = 0.0;
    for (std::size_t p = 0; p < 2; ++p)
      for (int a = 0; a < 3; ++a) rhs += back->destination_positions[p][a] * dd[p][a] + back->source_positions[p][a] * ds[p][a];
    for (int p = 0; p < 2; ++p) rhs += (std::conj(back->ks[p]) * dk[p]).real();
    for (std::size_t r = 0; r < dim; ++r) {
      rhs += back->kpar[r] * dkpar[r];
      // The lattice cotangent is a dim x dim matrix paired entry by entry with the row-major da.
      for (std::size_t q = 0; q < dim; ++q) rhs += back->lattice(r, q) * da[r * dim + q];
    }
    EXPECT_NEAR(lhs, rhs, 1e-10 * std::abs(lhs));
  }
}

// Equal wavenumbers share one derivative pass, yet each polarization follows
// its own wavenumber tangent and cotangent.
TEST(SwLatticeExpansion, EqualWavenumbersKeepPolarizationsApart) {
  const SwBasis d = particles({{0.1, 0.2, 0.3}, {0.4, -0.3, 0.5}}, 1);
  const auto lattice = *BlochLattice::make({{1.3}}, {0.4});
  // Equal wavenumbers in the helicity basis let both polarizations share one derivative pass.
  const Wavenumbers ks{cplx{1, 0.3}, cplx{1, 0.3}};
  const auto e = lattice_expansion(*d.clone(), *d.clone(), ks, true, lattice, {});
  ASSERT_TRUE(e) << error_text(e);
  const auto& r = e->second;
  const std::vector<Position> none(2);
  const std::vector<double> dkpar{0.0}, da{0.0};
  const cplx a{0.3, -0.1}, b{-0.2, 0.5};
  // In this tangent only the wavenumbers move, polarization 0 along a and polarization 1 along b.
  const Matrix mixed = *r.pushforward(none, none, {a, b}, dkpar, da);
  const Matrix first = *r.pushforward(none, none, {a, a}, dkpar, da);
  const Matrix second = *r.pushforward(none, none, {b, b}, dkpar, da);
  for (std::size_t j = 0; j < d.modes.size(); ++j) {
    const auto c = static_cast<Eigen::Index>(j);
    // Each column must match exactly the run in which both wavenumbers move along its own
    // polarization's tangent, so the shared pass does not leak one dk into the other polarization.
    EXPECT_TRUE(mixed.col(c) == (d.modes[j].second.pol == 0 ? first : second).col(c)) << j;
  }
  // The periodic lists: one entry per harmonic, identical for identical tangents.
  const auto& plan = *r.blocks[1].plan;
  quorix_core::lattice::SumTangent t;
  t.dk = a;
  t.dr = {0.1, -0.2, 0.3};
  // The two identical SumTangent entries must yield identical per-harmonic lists.
  const auto lists = plan.pushforward_periodic(3, ks, lattice, r.blocks[1].displacement, {}, {t, t});
  ASSERT_TRUE(lists) << error_text(lists);
  std::size_t n = 0;
  for (const auto& l : *lists) {
    EXPECT_EQ(l[0], l[1]);
    n += l[0].size();
  }
  // Summed over all lists, each tangent has one entry per harmonic: (max_degree + 1)^2.
  EXPECT_EQ(n, static_cast<std::size_t>((plan.max_degree + 1) * (plan.max_degree + 1)));
  // A cotangent without polarization-1 columns leaves ks[1] exactly zero.
  Matrix w = e->first;
  for (std::size_t j = 0; j < d.modes.size(); ++j)
    if (d.modes[j].second.pol == 1) w.col(static_cast<Eigen::Index>(j)).setZero();
  const auto g = r.pullback(w);
  ASSERT_TRUE(g) << error_text(g);
  EXPECT_EQ(g->ks[1], cplx{});
  EXPECT_NE(g->ks[0], cplx{});
}

TEST(SwLatticeExpansion, Failures) {
  const SwBasis d = particles({{0, 0, 0}}, 1);
  const auto lattice = *BlochLattice::make({{1.0}}, {0.0});
  EXPECT_EQ(error_text(lattice_expansion(*d.clone(), *d.clone(), {cplx{1, 0}, cplx{2, 0}}, false, lattice, {})),
            "parity polarization requires equal wavenumbers (an achiral medium)");
  // A NaN eta is caught by the lattice check, not by the medium wavenumber check.
  EXPECT_EQ(error_text(lattice_expansion(*d.clone(), *d.clone(), {cplx{1, 0}, cplx{1, 0}}, false, lattice,
                                         cplx{std::nan(""), 0})),
            "lattice wavenumber must be finite and nonzero; shift and eta must be finite");
  const auto e = lattice_expansion(*d.clone(), *d.clone(), {cplx{1, 0.1}, cplx{1, 0.1}}, false, lattice, {});
  ASSERT_TRUE(e) << error_text(e);
  // The self pair has zero displacement but still sums over the other lattice sites, so the matrix
  // is nonzero.
  EXPECT_GT(max_abs(e->first), 0.0);  // coinciding positions still see the other sites
  const std::vector<Position> p(1);
  // A one-dimensional lattice expects one kpar tangent; two entries are rejected.
  EXPECT_EQ(error_text(e->second.pushforward(p, p, {}, std::vector<double>(2), std::vector<double>(1))),
            "lattice tangent must be finite and match the lattice dimension");
  // One position with 6 modes needs a 6x6 cotangent, so 6x5 is rejected.
  EXPECT_EQ(error_text(e->second.pullback(Matrix::Zero(6, 5))), "invalid periodic expansion cotangent");
}

TEST(SwLatticeExpansion, IdenticalForAnyThreadCount) {
  const SwBasis d = particles({{0.1, 0.2, 0.3}, {0.4, -0.3, 0.5}}, 2);
  const auto lattice = *BlochLattice::make({{1.2, 0.1}, {0.3, 1.1}}, {0.3, -0.5});
  const Wavenumbers ks{cplx{1, 0.2}, cplx{1.3, 0.1}};
  const std::vector<Position> dp{{0.1, 0.2, 0.3}, {-0.3, 0.2, 0.1}};
  // The lattice, basis and tangents are fixed, so only the thread budget differs between runs.
  auto run = [&] {
    const auto e = lattice_expansion(*d.clone(), *d.clone(), ks, true, lattice, {});
    const auto t = e->second.pushforward(dp, std::vector<Position>(2), {cplx{0.1, 0}, cplx{0, 0.2}},
                                         std::vector<double>{0.1, 0.2}, std::vector<double>{0.1, 0, 0, 0.2});
    // The matrix itself serves as the cotangent, which also exercises the lattice gradient.
    const auto g = e->second.pullback(e->first);
    return std::tuple{e->first, *t, g->ks[0], g->lattice};
  };
  // The results are declared outside the budget scopes so they outlive each ThreadBudget.
  std::tuple<Matrix, Matrix, cplx, Eigen::MatrixXd> one, eight;
  {
    ThreadBudget b(1);
    one = run();
  }
  {
    ThreadBudget b(8);
    eight = run();
  }
  EXPECT_TRUE(std::get<0>(one) == std::get<0>(eight));
  EXPECT_TRUE(std::get<1>(one) == std::get<1>(eight));
  EXPECT_EQ(std::get<2>(one), std::get<2>(eight));
  EXPECT_TRUE(std::get<3>(one) == std::get<3>(eight));
}

// The tabulated sums of every position pair and channel, as the lattice
// evaluation of the plans yields them (before division by the normalisation).
std::vector<cplx> tabulate(const SwBasis& d, const SwBasis& s, const Wavenumbers& ks, std::uint64_t channels,
                           const BlochLattice& lattice, cplx eta) {
  // The table is flat, indexed ((destination position * ps + source position) * channels + c) * h
  // + k. For example, pair (1, 2) with ps = 3 and two channels puts channel 1 at offset 11h.
  const auto h = static_cast<std::uint64_t>(quorix_core::sw::expansion::table_harmonics(d, s));
  const std::uint64_t ps = s.positions.size();
  std::vector<cplx> table(channels * d.positions.size() * ps * h);
  const auto blocks = quorix_core::sw::expansion::blocks(d, s, true, false);
  for (const auto& b : *blocks) {
    // Table form assumes every block spans the same h harmonics, so every plan's (max_degree +
    // 1)^2 must equal h.
    EXPECT_EQ(static_cast<std::uint64_t>((b.plan->max_degree + 1) * (b.plan->max_degree + 1)), h);
    for (std::uint64_t c = 0; c < channels; ++c) {
      const auto lists = *b.plan->evaluate_periodic(1, ks[c], lattice, b.displacement, eta);
      std::uint64_t at = ((b.destination_position * ps + b.source_position) * channels + c) * h;
      // Lists are concatenated in order, filling h consecutive slots per pair and channel.
      for (const auto& l : lists)
        for (const cplx& v : l) table[at++] = v;
    }
  }
  return table;
}

TEST(SwLatticeExpansion, FromTableReproducesTheComputedMatrix) {
  using quorix_core::sw::expansion::lattice_expansion_from_table;
  const SwBasis d = particles({{0.1, 0.2, 0.3}, {0.4, -0.3, 0.5}}, 1);
  const SwBasis s = particles({{0.1, 0.2, 0.3}, {-0.2, 0.1, -0.4}, {0.3, 0.3, 0.3}}, 2);
  const auto lattice = *BlochLattice::make({{1.2, 0.1}, {0.3, 1.1}}, {0.3, -0.5});
  for (const bool helicity : {true, false}) {
    SCOPED_TRACE(helicity);
    const Wavenumbers ks = lossy(helicity);
    // Helicity tabulates one channel per wavenumber; parity needs only one.
    const std::uint64_t channels = helicity ? 2 : 1;
    const auto table = tabulate(d, s, ks, channels, lattice, {});
    const auto e = lattice_expansion_from_table(*d.clone(), *s.clone(), helicity, channels, table);
    ASSERT_TRUE(e) << error_text(e);
    const auto direct = lattice_expansion(*d.clone(), *s.clone(), ks, helicity, lattice, {});
    EXPECT_LT(max_abs(e->first - direct->first), 1e-13 * max_abs(direct->first));
    const auto& r = e->second;
    // The matrix depends linearly on the table, so pushing the table itself forward reproduces the
    // matrix exactly.
    EXPECT_TRUE(*r.pushforward(table) == e->first);

    // Adjoint: Re <w, A u> = Re <A^H w, u>.
    std::mt19937 rng(11);
    std::normal_distribution<double> g;
    std::vector<cplx> u(table.size());
    for (auto& x : u) x = {g(rng), g(rng)};
    Matrix w(e->first.rows(), e->first.cols());
    for (Eigen::Index j = 0; j < w.cols(); ++j)
      for (Eigen::Index i = 0; i < w.rows(); ++i) w(i, j) = {g(rng), g(rng)};
    const Matrix au = *r.pushforward(u);
    // The table cotangent has the table's length, so the adjoint pairing sums conj(aw) * u over
    // every table slot.
    const auto aw = *r.pullback(w);
    cplx rhs{};
    for (std::size_t i = 0; i < u.size(); ++i) rhs += std::conj(aw[i]) * u[i];
    const double lhs = (w.conjugate().cwiseProduct(au)).sum().real();
    EXPECT_NEAR(lhs, rhs.real(), 1e-12 * std::abs(lhs));

    if (helicity) {
      // Channel 1 feeds only the columns of helicity-1 sources.
      auto moved = table;
      const std::uint64_t h = r.harmonics;
      // Two destination and three source positions give 6 pairs, and (t * 2 + 1) * h is the start
      // of channel 1 for pair t.
      for (std::uint64_t t = 0; t < 6; ++t)
        for (std::uint64_t k = 0; k < h; ++k) moved[(t * 2 + 1) * h + k] *= 2.0;
      const Matrix m = *r.apply_table(moved);
      for (std::size_t j = 0; j < s.modes.size(); ++j) {
        const auto col = static_cast<Eigen::Index>(j);
        const bool one = s.modes[j].second.pol == 1;
        // Only columns whose source mode has polarization 1 may change; every other column stays
        // bit-identical.
        EXPECT_EQ((m.col(col) == e->first.col(col)), !one) << j;
      }
    }
  }
}

TEST(SwLatticeExpansion, FromTableFailures) {
  using quorix_core::sw::expansion::lattice_expansion_from_table;
  const SwBasis d = particles({{0, 0, 0}}, 1);
  // One pair, one channel and 9 harmonics make a table of 9 values for this basis.
  const std::vector<cplx> table(9, cplx{0.5, 0.1});
  const std::string channels = "lattice table needs one or two channels; parity needs one";
  // Parity with two channels, and helicity with 0 or 3 channels, fail with the same message.
  EXPECT_EQ(error_text(lattice_expansion_from_table(*d.clone(), *d.clone(), false, 2, table)), channels);
  EXPECT_EQ(error_text(lattice_expansion_from_table(*d.clone(), *d.clone(), true, 0, table)), channels);
  EXPECT_EQ(error_text(lattice_expansion_from_table(*d.clone(), *d.clone(), true, 3, table)), channels);
  const std::string values = "lattice table requires matching finite harmonic values";
  EXPECT_EQ(error_text(lattice_expansion_from_table(*d.clone(), *d.clone(), true, 1,
                                                    std::span<const cplx>(table).first(8))),
            values);
  auto nan = table;
  nan[4] = {0, std::nan("")};
  EXPECT_EQ(error_text(lattice_expansion_from_table(*d.clone(), *d.clone(), true, 1, nan)), values);
  // The entries are finite, yet summing them overflows, which is reported separately from
  // non-finite input.
  EXPECT_EQ(error_text(lattice_expansion_from_table(*d.clone(), *d.clone(), true, 1,
                                                    std::vector<cplx>(9, cplx{1.7e308, 1.7e308}))),
            "lattice table sum overflows");
  const auto e = lattice_expansion_from_table(*d.clone(), *d.clone(), true, 1, table);
  ASSERT_TRUE(e);
  EXPECT_EQ(error_text(e->second.pushforward(std::span<const cplx>(table).first(8))),
            "lattice table tangent must be finite and match the table");
  const SwBasis s = particles({{0, 0, 0}, {1, 1, 1}}, 1);
  // Two source positions double the table to 18 values.
  const auto f = lattice_expansion_from_table(*d.clone(), *s.clone(), true, 1, std::vector<cplx>(18));
  ASSERT_TRUE(f);
  // The matrix is 6x12 (one destination position, two source positions), so the transposed 12x6
  // shape is rejected.
  EXPECT_EQ(error_text(f->second.pullback(Matrix::Zero(12, 6))), "invalid lattice table cotangent");
}

TEST(SwLatticeExpansion, SavedStates) {
  using quorix_core::sw::expansion::LatticeExpansionFromTableResidual;
  using quorix_core::sw::expansion::LatticeExpansionResidual;
  const std::string bad = "invalid native derivative state";
  SwBasis three;
  three.positions = {{0.1, 0.2, 0.3}};
  // One position with the three orders of degree 1, all of polarization 1.
  for (std::int32_t m = -1; m <= 1; ++m) three.modes.push_back({0, Mode{1, m, 1}});
  const auto lattice = *BlochLattice::make({{1.2, 0.1}, {0.3, 1.1}}, {0.3, -0.5});
  const Wavenumbers ks{cplx{1, 0.2}, cplx{1.3, 0.1}};
  const auto e = lattice_expansion(*three.clone(), *three.clone(), ks, true, lattice, cplx{0.9, 0});
  ASSERT_TRUE(e) << error_text(e);
  const auto bytes = *e->second.save_state();
  // The lattice state has a fixed size of 705 bytes for this basis and a two-dimensional lattice.
  EXPECT_EQ(bytes.size(), 705u);
  const auto back = LatticeExpansionResidual::from_state(bytes);
  ASSERT_TRUE(back) << error_text(back);
  EXPECT_EQ(*back->save_state(), bytes);
  const std::vector<Position> dp{{0.1, -0.2, 0.3}}, zero(1);
  const std::vector<double> dkpar{0.1, 0.2}, da{0.1, 0, 0.3, 0.2};
  EXPECT_TRUE(*back->pushforward(dp, zero, {cplx{0.1, 0}, cplx{0, 0.2}}, dkpar, da) ==
              *e->second.pushforward(dp, zero, {cplx{0.1, 0}, cplx{0, 0.2}}, dkpar, da));
  const auto g0 = *e->second.pullback(e->first);
  const auto g1 = *back->pullback(e->first);
  EXPECT_TRUE(g0.lattice == g1.lattice && g0.kpar == g1.kpar && g0.ks == g1.ks);

  // The edits below count from 523 bytes before the end, where the trailing fields covered here
  // sit.
  const std::size_t tail = bytes.size() - 523;
  auto corrupt = [&](auto edit) {
    auto b = bytes;
    edit(b);
    return error_text(LatticeExpansionResidual::from_state(b));
  };
  EXPECT_EQ(corrupt([](auto& b) { b.push_back(0); }), bad);
  EXPECT_EQ(corrupt([](auto& b) { b.pop_back(); }), bad);
  EXPECT_EQ(corrupt([&](auto& b) { b[tail + 48] = 2; }), bad);  // helicity byte
  EXPECT_EQ(corrupt([&](auto& b) { b[tail + 38] = 0xf0; b[tail + 39] = 0x7f; }), bad);  // eta infinite
  EXPECT_EQ(corrupt([&](auto& b) { b[tail + 6] = 0xf0; b[tail + 7] = 0x7f; }), "medium wavenumbers must be finite");
  // error_text gives "<ok>" on success: zeroing the first 16 tail bytes (k0) is still a restorable
  // state.
  EXPECT_EQ(corrupt([&](auto& b) { std::fill(b.begin() + tail, b.begin() + tail + 16, 0); }), "<ok>");  // zero k0
  // An out-of-range value in this byte is reported as bad geometry rather than with the generic
  // message.
  EXPECT_EQ(corrupt([&](auto& b) { b[tail + 49] = 4; }), "invalid saved lattice geometry");

  // The table form.
  const auto t = quorix_core::sw::expansion::lattice_expansion_from_table(*three.clone(), *three.clone(), true, 2,
                                                                          std::vector<cplx>(18, cplx{0.3, 0.1}));
  ASSERT_TRUE(t) << error_text(t);
  const auto tb = *t->second.save_state();
  // The table residual takes 215 bytes here, with its trailing fields in the last 33.
  EXPECT_EQ(tb.size(), 215u);
  const auto tback = LatticeExpansionFromTableResidual::from_state(tb);
  ASSERT_TRUE(tback) << error_text(tback);
  EXPECT_EQ(*tback->save_state(), tb);
  const std::vector<cplx> u(18, cplx{0.2, -0.7});
  EXPECT_TRUE(*tback->pushforward(u) == *t->second.pushforward(u));
  auto tcorrupt = [&](std::size_t at, std::uint8_t v) {
    auto b = tb;
    b[at] = v;
    return error_text(LatticeExpansionFromTableResidual::from_state(b));
  };
  const std::size_t ttail = tb.size() - 33;
  // Restoring re-checks the channel rule, so a parity flag with two channels is rejected.
  EXPECT_EQ(tcorrupt(ttail, 0), bad);        // two channels in the parity basis
  EXPECT_EQ(tcorrupt(ttail + 17, 3), bad);   // three channels
  // Every edit in this block fails with the same generic state message, whichever field it breaks.
  EXPECT_EQ(tcorrupt(ttail + 25, 8), bad);   // H one less
  EXPECT_EQ(tcorrupt(ttail + 1, 2), bad);    // stored destination position count
  EXPECT_EQ(tcorrupt(ttail, 2), bad);        // helicity byte
}

}  // namespace
