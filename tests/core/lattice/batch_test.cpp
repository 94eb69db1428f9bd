// The lattice-sum batch: shapes, the pullback as the adjoint of the
// pushforward, a zero cotangent hiding a failing element, thread independence.
#include <gtest/gtest.h>

#include <random>

#include "core/lattice/batch.hpp"
#include "core/lattice/ewald.hpp"
#include "core/lattice/gradient.hpp"
#include "core/threads/threads.hpp"

namespace {

using namespace quorix_core::lattice;
using batch::PartRecord;
using batch::SumResidual;
using cplx = std::complex<double>;

// A two-dimensional skewed basis with its third row left empty and Bloch vector (0.4, -0.9, 0);
// from_array is assumed to succeed here.
cell::BlochLattice lattice2() {
  return *cell::BlochLattice::from_array({{{1.0, 0.1, 0}, {0.35, 0.9, 0}, {}}}, {0.4, -0.9, 0}, 2);
}

// Every k value shares the single lattice, shift, split value and part record, so the length of k
// sets the batch size, as the three- and twenty-element lists below show.
SumResidual batch_of(std::vector<cplx> k, Part part, cplx eta = {0.8, 0.0}) {
  std::vector<Mode> modes = {{WaveKind::Spherical, 2, 1}};
  auto r = SumResidual::make(modes, std::move(k), {lattice2()}, {{0.2, 0.3, 0.25}}, {eta}, {PartRecord{part, 0}});
  EXPECT_TRUE(r);
  return std::move(*r);
}

// Two lattices against one shift, split value and part record is a length mismatch; in the second
// case the zero split value is what gets reported, and a fully empty batch is valid with size zero
// and still accepts a pushforward.
TEST(LatticeBatch, Construction) {
  const auto bad = SumResidual::make({{WaveKind::Spherical, 0, 0}}, {}, {lattice2(), lattice2()}, {{}}, {{}},
                                     {PartRecord{}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), batch::kLengths);
  const auto zero = SumResidual::make({{WaveKind::Spherical, 0, 0}}, {cplx{2.0}}, {lattice2()}, {{}},
                                      {cplx{0.5}, cplx{}}, {PartRecord{Part::Real, 0}});
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), kExplicitSplit);
  const auto empty = SumResidual::make({}, {}, {}, {}, {}, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 0u);
  EXPECT_TRUE(empty->pushforward({SumTangent{}}));
}

// Checks the adjoint identity <c, J t> = <J^T c, t> on random tangents and cotangents for each
// part, treating each complex number as a pair of reals.
TEST(LatticeBatch, PullbackIsTheAdjointOfPushforward) {
  std::mt19937_64 gen(3);
  std::normal_distribution<double> g;
  for (const Part part : {Part::Whole, Part::Real, Part::Reciprocal}) {
    const SumResidual r = batch_of({cplx{2.0, 0.1}, cplx{2.5, 0.0}, cplx{3.1, 0.2}}, part);
    std::vector<SumTangent> t(3);
    std::vector<cplx> c(3);
    for (std::size_t i = 0; i < 3; ++i) {
      t[i].dk = {g(gen), g(gen)};
      t[i].deta = {g(gen), g(gen)};
      for (std::size_t j = 0; j < 3; ++j) t[i].dr[j] = g(gen);
      // Only the first two Bloch and lattice components are drawn, matching the two-dimensional
      // lattice; the third entries keep their defaults.
      for (std::size_t j = 0; j < 2; ++j) {
        t[i].dkpar[j] = g(gen);
        for (std::size_t e = 0; e < 2; ++e) t[i].da[j][e] = g(gen);
      }
      c[i] = {g(gen), g(gen)};
    }
    const auto pushed = r.pushforward(t);
    const auto pulled = r.pullback(c);
    ASSERT_TRUE(pushed && pulled);
    double lhs = 0.0, rhs = 0.0;
    for (std::size_t i = 0; i < 3; ++i) {
      lhs += c[i].real() * (*pushed)[i].real() + c[i].imag() * (*pushed)[i].imag();
      const auto& p = (*pulled)[i];
      rhs += p.dk.real() * t[i].dk.real() + p.dk.imag() * t[i].dk.imag();
      rhs += p.deta.real() * t[i].deta.real() + p.deta.imag() * t[i].deta.imag();
      for (std::size_t j = 0; j < 3; ++j) {
        rhs += p.dr[j] * t[i].dr[j] + p.dkpar[j] * t[i].dkpar[j];
        for (std::size_t e = 0; e < 3; ++e) rhs += p.da[j][e] * t[i].da[j][e];
      }
    }
    // The tolerance is relative to the left side but never tighter than 1e-12 absolute.
    EXPECT_NEAR(lhs, rhs, 1e-12 * std::max(std::abs(lhs), 1.0));
  }
}

TEST(LatticeBatch, ZeroCotangentAndThreads) {
  std::vector<cplx> k(20, cplx{2.3, 0.05});
  // Element 7 has k = 0 and element 12 a k with negative imaginary part.
  k[7] = {};
  k[12] = {-1.0, -1.0};
  const SumResidual r = batch_of(k, Part::Whole);
  for (const int threads : {1, 8}) {
    quorix_core::threads::set_num_threads(static_cast<std::uint64_t>(threads));
    const auto v = r.values();
    ASSERT_FALSE(v);
    // The same error is reported under one and eight threads, so the outcome does not depend on
    // how the work is split.
    EXPECT_EQ(v.error().message(), kNonFiniteRequest);
    std::vector<cplx> c(20, cplx{1.0, 0.5});
    // A zero cotangent at element 7 keeps it from failing, so the error now comes from element 12;
    // zeroing that one too lets the pullback succeed.
    c[7] = {};
    const auto p = r.pullback(c);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), kGainMedium);
    c[12] = {};
    EXPECT_TRUE(r.pullback(c));
  }
  // The thread count is global, so the default is restored for later tests.
  quorix_core::threads::set_num_threads(std::nullopt);
}

}  // namespace
