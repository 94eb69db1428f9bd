// Cylindrical expansions over lattices in the xy plane: the matrix against
// the image sum of single expansions in a lossy medium, split independence,
// tangents against central differences, the dot-product test, saved states
// and the refusals of the lattice and the split.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "core/cw/lattice_expansion.hpp"
#include "core/threads/threads.hpp"
#include "test_support.hpp"

namespace {

using quorix_core::basis::Position;
using quorix_core::cw::Mode;
using quorix_core::cw::expansion::CwBasis;
using quorix_core::cw::expansion::expansion;
using quorix_core::cw::expansion::lattice_expansion;
using quorix_core::cw::expansion::LatticeExpansionResidual;
using quorix_core::cw::expansion::Matrix;
using quorix_core::cw::expansion::Wavenumbers;
using quorix_core::lattice::cell::BlochLattice;
using quorix_test::error_text;
using quorix_test::ThreadBudget;
using cplx = std::complex<double>;

// Orders -mmax..mmax, both polarizations, two axial wavenumbers, at every position.
CwBasis rods(std::vector<Position> positions, std::int32_t mmax) {
  // Modes are stored position-major, then kz 0.3 before -0.2, then order, with polarization
  // innermost. Each position contributes 2 × (2 mmax + 1) × 2 modes.
  CwBasis b;
  b.positions = std::move(positions);
  for (std::uint64_t p = 0; p < b.positions.size(); ++p)
    for (const double kz : {0.3, -0.2})
      for (std::int32_t m = -mmax; m <= mmax; ++m)
        for (std::uint8_t pol : {0, 1}) b.modes.push_back({p, Mode{kz, m, pol}});
  return b;
}

// The largest entry modulus gives the scale for the relative tolerances.
double max_abs(const Matrix& m) { return m.cwiseAbs().maxCoeff(); }

struct Case {
  // The rows of a are the lattice vectors: one vector of length 1 for a line, or two 2-vectors for
  // a plane.
  std::vector<std::vector<double>> a;
  std::vector<double> kpar;
  Wavenumbers ks;
};

// Every wavenumber has a positive imaginary part, which gives the lossy medium that the image-sum
// comparison relies on.
const std::vector<Case> kCases = {
    {{{1.3}}, {0.4}, {cplx{1, 0.5}, cplx{1.2, 0.6}}},
    {{{1.2, 0.1}, {0.3, 1.1}}, {0.3, -0.5}, {cplx{1, 0.5}, cplx{1, 0.5}}},
};

// Images of the sources at s + R in the plane (a 1D lattice lies along x),
// with the Bloch phase exp(i kpar . R).
Matrix image_sum(const CwBasis& d, const CwBasis& s, const Case& c, double radius) {
  // The matrix has destination modes as rows and source modes as columns.
  Matrix total = Matrix::Zero(static_cast<Eigen::Index>(d.modes.size()), static_cast<Eigen::Index>(s.modes.size()));
  const bool two = c.a.size() == 2;
  // The index range grows with radius, and the hypot check below trims the square of indices to a
  // disk.
  const int n = static_cast<int>(radius / 0.9) + 1;
  for (int i = -n; i <= n; ++i) {
    for (int j = two ? -n : 0; j <= (two ? n : 0); ++j) {
      // R = i a0 + j a1. For a line, j stays 0 and R has no y part.
      std::array<double, 2> r{i * c.a[0][0], two ? i * c.a[0][1] + j * c.a[1][1] : 0.0};
      if (two) r[0] += j * c.a[1][0];
      if (std::hypot(r[0], r[1]) > radius) continue;
      const double phase = c.kpar[0] * r[0] + (two ? c.kpar[1] * r[1] : 0.0);
      CwBasis img = *s.clone();
      for (auto& p : img.positions) {
        p[0] += r[0];
        p[1] += r[1];
      }
      // At R = 0, the rods shared by d and s coincide exactly, which the singular expansion maps
      // to zero entries instead of refusing.
      const auto e = expansion(*d.clone(), std::move(img), c.ks, true);
      total += std::exp(cplx{0, phase}) * e->first;
    }
  }
  return total;
}

TEST(CwLatticeExpansion, EqualsImageSumInLossyMedium) {
  const CwBasis d = rods({{0.1, 0.2, 0.3}, {0.4, -0.3, 0.5}}, 1);
  const CwBasis s = rods({{0.1, 0.2, 0.3}, {-0.2, 0.1, -0.4}}, 2);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.a.size());
    const auto lattice = BlochLattice::make(c.a, c.kpar);
    const auto e = lattice_expansion(*d.clone(), *s.clone(), c.ks, *lattice, cplx{});
    ASSERT_TRUE(e) << error_text(e);
    // The line lattice sums over a longer radius than the plane.
    const Matrix direct = image_sum(d, s, c, c.a.size() == 1 ? 90.0 : 70.0);
    EXPECT_LT(max_abs(e->first - direct), 1e-9 * max_abs(direct));
    // The same matrix must come out for every eta tried here, within 1e-10 of the eta-zero result.
    for (const cplx eta : {cplx{0.8, 0}, cplx{1.6, 0}}) {
      const auto f = lattice_expansion(*d.clone(), *s.clone(), c.ks, *lattice, eta);
      ASSERT_TRUE(f) << error_text(f);
      EXPECT_LT(max_abs(e->first - f->first), 1e-10 * max_abs(e->first));
    }
  }
}

TEST(CwLatticeExpansion, TangentsAndCotangents) {
  const CwBasis d = rods({{0.1, 0.2, 0.3}, {0.4, -0.3, 0.5}}, 1);
  const CwBasis s = rods({{0.3, -0.2, 0.1}, {-0.2, 0.1, -0.4}}, 1);
  std::mt19937 rng(7);
  std::normal_distribution<double> g;
  for (const Case& c : kCases) {
    const std::size_t dim = c.a.size();
    SCOPED_TRACE(dim);
    std::vector<Position> dd(2), ds(2);
    for (auto& p : dd) p = {g(rng), g(rng), g(rng)};
    for (auto& p : ds) p = {g(rng), g(rng), g(rng)};
    const Wavenumbers dk{cplx{g(rng), g(rng)}, cplx{g(rng), g(rng)}};
    // da holds the lattice tangent row-major, dim × dim.
    std::vector<double> dkpar(dim), da(dim * dim), dz{g(rng), g(rng)};  // axial groups -0.2, 0.3
    for (auto& x : dkpar) x = g(rng);
    // Lattice tangents are scaled down so that the ±h steps change the lattice only slightly.
    for (auto& x : da) x = 0.2 * g(rng);
    const cplx eta{0.9, 0};
    auto at = [&](double x) {
      CwBasis a = *d.clone(), b = *s.clone();
      for (std::size_t p = 0; p < 2; ++p)
        for (int i = 0; i < 3; ++i) {
          a.positions[p][i] += x * dd[p][i];
          b.positions[p][i] += x * ds[p][i];
        }
      for (CwBasis* basis : {&a, &b})
        for (auto& m : basis->modes) m.second.kz += x * (m.second.kz < 0 ? dz[0] : dz[1]);
      auto rows = c.a;
      auto kp = c.kpar;
      for (std::size_t r = 0; r < dim; ++r) {
        kp[r] += x * dkpar[r];
        // The lattice vectors and kpar move along their tangents, and the lattice is rebuilt from
        // them at every step.
        for (std::size_t q = 0; q < dim; ++q) rows[r][q] += x * da[r * dim + q];
      }
      return lattice_expansion(std::move(a), std::move(b), {c.ks[0] + x * dk[0], c.ks[1] + x * dk[1]},
                               *BlochLattice::make(rows, kp), eta)
          ->first;
    };
    // The tolerance below, 1e-6, is looser than the 1e-7 used for single expansions.
    const double h = 1e-5;
    const Matrix fd = (at(h) - at(-h)) / (2 * h);
    const auto e = lattice_expansion(*d.clone(), *s.clone(), c.ks, *BlochLattice::make(c.a, c.kpar), eta);
    ASSERT_TRUE(e) << error_text(e);
    const LatticeExpansionResidual& r = e->second;
    const auto t = r.pushforward_impl(dd, ds, dk, dkpar, da, std::span<const double>(dz));
    ASSERT_TRUE(t) << error_text(t);
    EXPECT_LT(max_abs(*t - fd), 1e-6 * max_abs(fd));
    // No axial tangent is an all-zero one.
    const std::vector<double> zero(2);
    // Exact matrix equality is required, not a tolerance.
    EXPECT_TRUE(*r.pushforward_impl(dd, ds, dk, dkpar, da, std::nullopt) ==
                *r.pushforward_impl(dd, ds, dk, dkpar, da, std::span<const double>(zero)));

    Matrix w(t->rows(), t->cols());
    for (Eigen::Index j = 0; j < w.cols(); ++j)
      for (Eigen::Index i = 0; i < w.rows(); ++i) w(i, j) = {g(rng), g(rng)};
    const auto back = r.pullback_axial(w);
    ASSERT_TRUE(back) << error_text(back);
    const auto& [gr, axial] = *back;
    const double lhs = (w.conjugate().cwiseProduct(*t)).sum().real();
    double rhs = 0.0;
    for (std::size_t p = 0; p < 2; ++p)
      for (int a = 0; a < 3; ++a) rhs += gr.destination_positions[p][a] * dd[p][a] + gr.source_positions[p][a] * ds[p][a];
    for (int p = 0; p < 2; ++p) rhs += (std::conj(gr.ks[p]) * dk[p]).real();
    for (std::size_t q = 0; q < dim; ++q) {
      rhs += gr.kpar[q] * dkpar[q];
      // gr.lattice(q, u) pairs with da[q * dim + u], the same row-major layout used to perturb the
      // rows in at.
      for (std::size_t u = 0; u < dim; ++u) rhs += gr.lattice(q, u) * da[q * dim + u];
    }
    rhs += axial[0] * dz[0] + axial[1] * dz[1];
    // The axial cotangents are added in the order of dz: group -0.2, then group 0.3.
    EXPECT_NEAR(lhs, rhs, 1e-10 * std::abs(lhs));
  }
}

TEST(CwLatticeExpansion, Refusals) {
  const CwBasis d = rods({{0, 0, 0}}, 1);
  const auto line = *BlochLattice::make({{1.0}}, {0.0});
  // A three-dimensional lattice is refused, which this test expects to fail with the degree or
  // dimension message.
  const auto cube = *BlochLattice::make({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {0, 0, 0});
  const Wavenumbers ks{cplx{1, 0.1}, cplx{1, 0.1}};
  // Also without any coupled pair (kz differ): the state would not read back.
  const CwBasis other = [&] {
    CwBasis b = *d.clone();
    // Every kz moves to 0.7, which matches none of d's kz values.
    for (auto& m : b.modes) m.second.kz = 0.7;
    return b;
  }();
  for (const CwBasis* s : {&d, &other}) {
    EXPECT_EQ(error_text(lattice_expansion(*d.clone(), *s->clone(), ks, cube, {})),
              "invalid lattice wave degree or dimension");
    EXPECT_EQ(error_text(lattice_expansion(*d.clone(), *s->clone(), ks, line, cplx{INFINITY, 0})),
              "lattice wavenumber must be finite and nonzero; shift and eta must be finite");
  }
  // A medium wavenumber equal to the basis kz 0.3 falls under the lattice wavenumber check.
  EXPECT_EQ(error_text(lattice_expansion(*d.clone(), *d.clone(), {cplx{0.3, 0}, cplx{0.3, 0}}, line, {})),
            "lattice wavenumber must be finite and nonzero; shift and eta must be finite");  // kz = k
  EXPECT_EQ(error_text(lattice_expansion(*d.clone(), *d.clone(), {cplx{}, cplx{1, 0}}, line, {})),
            "medium wavenumbers must be finite and nonzero");
  const auto e = lattice_expansion(*d.clone(), *d.clone(), ks, line, {});
  ASSERT_TRUE(e);
  const std::vector<Position> p(1);
  // kpar tangent of length 2 against a one-dimensional lattice.
  EXPECT_EQ(error_text(e->second.pushforward_impl(p, p, {}, std::vector<double>(2), std::vector<double>(1),
                                                  std::nullopt)),
            "lattice tangent must be finite and match the lattice dimension");
  // Three axial tangents against the two shared kz values.
  EXPECT_EQ(error_text(e->second.pushforward_impl(p, p, {}, std::vector<double>(1), std::vector<double>(1),
                                                  std::vector<double>(3))),
            "axial tangent must be finite and match the shared wavenumbers");
  // d has 1 × 2 × 3 × 2 = 12 modes, so a matrix with 11 columns does not fit.
  EXPECT_EQ(error_text(e->second.pullback(Matrix::Zero(12, 11))), "invalid periodic expansion cotangent");
}

TEST(CwLatticeExpansion, SavedState) {
  EXPECT_EQ(*LatticeExpansionResidual::state_size(1, 1, 1, 1), 644u);
  const CwBasis d = rods({{0.1, 0.2, 0.3}, {0.4, -0.3, 0.5}}, 1);
  const auto lattice = *BlochLattice::make({{1.2, 0.1}, {0.3, 1.1}}, {0.3, -0.5});
  // There are different wavenumbers per polarization, a two-dimensional lattice and a nonzero eta,
  // so the state holds every field that the edits below reach.
  const auto e = lattice_expansion(*d.clone(), *d.clone(), {cplx{1, 0.2}, cplx{1.1, 0.2}}, lattice, cplx{0.9, 0});
  ASSERT_TRUE(e);
  const auto bytes = e->second.save_state();
  ASSERT_TRUE(bytes);
  const auto back = LatticeExpansionResidual::from_state(*bytes);
  ASSERT_TRUE(back) << error_text(back);
  EXPECT_EQ(*back->save_state(), *bytes);
  // The matrix itself serves as the cotangent.
  const Matrix w = e->first;
  EXPECT_TRUE(back->pullback(w)->lattice == e->second.pullback(w)->lattice);

  const std::string bad = "invalid native derivative state";
  auto corrupt = [&](auto edit) {
    auto b = *bytes;
    edit(b);
    return error_text(LatticeExpansionResidual::from_state(b));
  };
  EXPECT_EQ(corrupt([](auto& b) { b.push_back(0); }), bad);
  EXPECT_EQ(corrupt([](auto& b) { b.pop_back(); }), bad);
  // The edits below are made relative to the start of the last 522 bytes, at the offsets their
  // comments name.
  const std::size_t tail = bytes->size() - 522;
  EXPECT_EQ(corrupt([&](auto& b) { b[tail + 46] = 0xf8; b[tail + 47] = 0x7f; }), bad);  // eta NaN
  // Zeroing the first 16 bytes of that block is refused with the medium wavenumber message, not
  // the generic one.
  EXPECT_EQ(corrupt([&](auto& b) { std::fill(b.begin() + tail, b.begin() + tail + 16, 0); }),
            "medium wavenumbers must be finite and nonzero");
  EXPECT_EQ(corrupt([&](auto& b) { b[tail + 48] = 3; }), bad);  // dimension 3
}

TEST(CwLatticeExpansion, IdenticalForAnyThreadCount) {
  // This gives 3 positions × 2 kz × 7 orders × 2 polarizations = 84 modes, used as both
  // destination and source.
  const CwBasis d = rods({{0.1, 0.2, 0.3}, {0.4, -0.3, 0.5}, {1, 0.2, -0.1}}, 3);
  const auto lattice = *BlochLattice::make({{1.2, 0.1}, {0.3, 1.1}}, {0.3, -0.5});
  auto run = [&] {
    const auto e = lattice_expansion(*d.clone(), *d.clone(), {cplx{1, 0.2}, cplx{1.3, 0.1}}, lattice, {});
    const std::vector<Position> t(3, Position{0.1, 0.2, 0.3});
    const auto tan = e->second.pushforward_impl(t, std::vector<Position>(3), {cplx{0.1, 0}, cplx{0, 0.2}},
                                                std::vector<double>{0.1, 0.2}, std::vector<double>{0.1, 0, 0, 0.2},
                                                std::nullopt);
    return std::tuple{e->first, *tan, e->second.pullback(e->first)->lattice};
  };
  std::tuple<Matrix, Matrix, Eigen::MatrixXd> one, eight;
  {
    // The braces end each budget before the next run starts.
    ThreadBudget b(1);
    one = run();
  }
  {
    ThreadBudget b(8);
    eight = run();
  }
  // Exact equality is required for the matrix, the tangent and the lattice cotangent.
  EXPECT_TRUE(std::get<0>(one) == std::get<0>(eight));
  EXPECT_TRUE(std::get<1>(one) == std::get<1>(eight));
  EXPECT_TRUE(std::get<2>(one) == std::get<2>(eight));
}

}  // namespace
