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

SwBasis particles(std::vector<Position> positions, std::uint32_t lmax) {
  SwBasis b;
  b.positions = std::move(positions);
  const auto modes = *quorix_core::sw::modes(lmax);
  for (std::uint64_t p = 0; p < b.positions.size(); ++p) {
    for (const Mode& m : modes) b.modes.push_back({p, m});
  }
  return b;
}

double max_abs(const Matrix& m) { return m.cwiseAbs().maxCoeff(); }

TEST(SwLatticeExpansion, HarmonicGroups) {
  auto flat = [](const std::vector<HarmonicGroup>& g) {
    std::vector<std::array<std::int32_t, 3>> v;
    for (const auto& x : g) v.push_back({x.degree, x.first_order, x.last_order});
    return v;
  };
  using V = std::vector<std::array<std::int32_t, 3>>;
  EXPECT_EQ(flat(TranslationPlan::harmonic_groups(9, 2, 8)),
            (V{{0, 0, 0}, {1, -1, 0}, {1, 1, 1}, {2, -2, -1}, {2, 0, 1}, {2, 2, 2}}));
  for (std::uint64_t parts : {1, 2, 3}) {
    EXPECT_EQ(flat(TranslationPlan::harmonic_groups(9, 2, parts)), (V{{0, 0, 0}, {1, -1, 1}, {2, -2, 2}}));
  }
  EXPECT_EQ(flat(TranslationPlan::harmonic_groups(1, 0, 4)), (V{{0, 0, 0}}));
  EXPECT_EQ(TranslationPlan::harmonic_groups(9, 2, 100).size(), 9u);  // one harmonic each
}

// sum over lattice points R (|R| <= radius) of exp(i kpar . R) times the
// single outgoing expansion towards the source images s + R.
Matrix image_sum(const SwBasis& d, const SwBasis& s, const Wavenumbers& ks, bool helicity,
                 const std::vector<std::vector<double>>& a, const std::vector<double>& kpar, double radius) {
  Matrix total = Matrix::Zero(static_cast<Eigen::Index>(d.modes.size()), static_cast<Eigen::Index>(s.modes.size()));
  const std::size_t dim = a.size();
  const int n = static_cast<int>(radius / 0.9) + 1;
  const int n2 = dim == 2 ? n : 0;
  for (int i = -n; i <= n; ++i) {
    for (int j = -n2; j <= n2; ++j) {
      std::array<double, 3> r{};
      // A one-dimensional lattice of spherical waves lies along z.
      double phase = 0.0;
      if (dim == 1) {
        r[2] = i * a[0][0];
        phase = kpar[0] * r[2];
      } else {
        for (int c = 0; c < 2; ++c) r[c] = i * a[0][c] + j * a[1][c];
        phase = kpar[0] * r[0] + kpar[1] * r[1];
      }
      if (std::hypot(r[0], r[1], r[2]) > radius) continue;
      SwBasis img = *s.clone();
      for (auto& p : img.positions)
        for (int c = 0; c < 3; ++c) p[c] += r[c];
      const auto e = expansion(*d.clone(), std::move(img), ks, helicity, true);
      total += std::exp(cplx{0, phase}) * e->first;
    }
  }
  return total;
}

struct Case {
  std::vector<std::vector<double>> a;
  std::vector<double> kpar;
  bool helicity;
};

const std::vector<Case> kCases = {
    {{{1.3}}, {0.4}, true},
    {{{1.3}}, {-0.2}, false},
    {{{1.2, 0.1}, {0.3, 1.1}}, {0.3, -0.5}, true},
    {{{1.2, 0.1}, {0.3, 1.1}}, {0.1, 0.2}, false},
};

Wavenumbers lossy(bool helicity) {
  return helicity ? Wavenumbers{cplx{1, 0.5}, cplx{1.2, 0.6}} : Wavenumbers{cplx{1, 0.5}, cplx{1, 0.5}};
}

TEST(SwLatticeExpansion, EqualsImageSumInLossyMedium) {
  const SwBasis d = particles({{0.1, 0.2, 0.3}, {0.4, -0.3, 0.5}}, 1);
  const SwBasis s = particles({{0.1, 0.2, 0.3}, {-0.2, 0.1, -0.4}}, 2);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.a.size());
    SCOPED_TRACE(c.helicity);
    const auto lattice = BlochLattice::make(c.a, c.kpar);
    ASSERT_TRUE(lattice);
    const Wavenumbers ks = lossy(c.helicity);
    const auto e = lattice_expansion(*d.clone(), *s.clone(), ks, c.helicity, *lattice, cplx{});
    ASSERT_TRUE(e) << error_text(e);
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
    const Wavenumbers dk = c.helicity ? Wavenumbers{cplx{g(rng), g(rng)}, cplx{g(rng), g(rng)}}
                                      : Wavenumbers{cplx{0.3, -0.4}, cplx{0.3, -0.4}};
    std::vector<double> dkpar(dim), da(dim * dim);
    for (auto& x : dkpar) x = g(rng);
    for (auto& x : da) x = 0.2 * g(rng);
    const cplx eta{0.9, 0};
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
    ASSERT_EQ(back->kpar.size(), dim);
    const double lhs = (w.conjugate().cwiseProduct(*t)).sum().real();
    double rhs = 0.0;
    for (std::size_t p = 0; p < 2; ++p)
      for (int a = 0; a < 3; ++a) rhs += back->destination_positions[p][a] * dd[p][a] + back->source_positions[p][a] * ds[p][a];
    for (int p = 0; p < 2; ++p) rhs += (std::conj(back->ks[p]) * dk[p]).real();
    for (std::size_t r = 0; r < dim; ++r) {
      rhs += back->kpar[r] * dkpar[r];
      for (std::size_t q = 0; q < dim; ++q) rhs += back->lattice(r, q) * da[r * dim + q];
    }
    EXPECT_NEAR(lhs, rhs, 1e-10 * std::abs(lhs));
  }
}

TEST(SwLatticeExpansion, Failures) {
  const SwBasis d = particles({{0, 0, 0}}, 1);
  const auto lattice = *BlochLattice::make({{1.0}}, {0.0});
  EXPECT_EQ(error_text(lattice_expansion(*d.clone(), *d.clone(), {cplx{1, 0}, cplx{2, 0}}, false, lattice, {})),
            "parity polarization requires equal wavenumbers (an achiral medium)");
  EXPECT_EQ(error_text(lattice_expansion(*d.clone(), *d.clone(), {cplx{1, 0}, cplx{1, 0}}, false, lattice,
                                         cplx{std::nan(""), 0})),
            "lattice wavenumber must be finite and nonzero; shift and eta must be finite");
  const auto e = lattice_expansion(*d.clone(), *d.clone(), {cplx{1, 0.1}, cplx{1, 0.1}}, false, lattice, {});
  ASSERT_TRUE(e) << error_text(e);
  EXPECT_GT(max_abs(e->first), 0.0);  // coinciding positions still see the other sites
  const std::vector<Position> p(1);
  EXPECT_EQ(error_text(e->second.pushforward(p, p, {}, std::vector<double>(2), std::vector<double>(1))),
            "lattice tangent must be finite and match the lattice dimension");
  EXPECT_EQ(error_text(e->second.pullback(Matrix::Zero(6, 5))), "invalid periodic expansion cotangent");
}

TEST(SwLatticeExpansion, IdenticalForAnyThreadCount) {
  const SwBasis d = particles({{0.1, 0.2, 0.3}, {0.4, -0.3, 0.5}}, 2);
  const auto lattice = *BlochLattice::make({{1.2, 0.1}, {0.3, 1.1}}, {0.3, -0.5});
  const Wavenumbers ks{cplx{1, 0.2}, cplx{1.3, 0.1}};
  const std::vector<Position> dp{{0.1, 0.2, 0.3}, {-0.3, 0.2, 0.1}};
  auto run = [&] {
    const auto e = lattice_expansion(*d.clone(), *d.clone(), ks, true, lattice, {});
    const auto t = e->second.pushforward(dp, std::vector<Position>(2), {cplx{0.1, 0}, cplx{0, 0.2}},
                                         std::vector<double>{0.1, 0.2}, std::vector<double>{0.1, 0, 0, 0.2});
    const auto g = e->second.pullback(e->first);
    return std::tuple{e->first, *t, g->ks[0], g->lattice};
  };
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

}  // namespace
