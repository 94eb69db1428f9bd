/*
 * Tests Krylov, a single right-hand-side GMRES state that the caller drives by hand, with
 * GmresOptions validation and shortest scientific formatting. The protocol is shown in drive.
 * converged() decides whether to stop, and start(m) opens a cycle and returns the residual norm.
 * step() takes A times basis[j] and reports whether the cycle continues. update(m) forms the
 * solution, after which the caller stores the true residual b - A x before the next converged().
 * The tests also check that rotated_rhs tracks the least-squares residual, the edge cases of a
 * zero right-hand side, the identity and breakdown, and the error after sixteen iterations.
 */
#include "core/linalg/gmres/krylov.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "core/numerics/format.hpp"
#include "linalg/linalg_support.hpp"
#include "test_support.hpp"

namespace {

using namespace quorix_core::linalg::gmres;
using quorix_test::error_text;
using quorix_test::linalg::Matrix;
using quorix_test::linalg::random_matrix;

// A naive dense product; w starts at zero and accumulates each row.
std::vector<cplx> times(const Matrix& a, const std::vector<cplx>& v) {
  std::vector<cplx> w(v.size());
  for (Eigen::Index i = 0; i < a.rows(); ++i)
    for (Eigen::Index j = 0; j < a.cols(); ++j) w[i] += a(i, j) * v[j];
  return w;
}

std::vector<cplx> residual_of(const Matrix& a, const std::vector<cplx>& b, const std::vector<cplx>& x) {
  std::vector<cplx> r = times(a, x);
  for (std::size_t i = 0; i < r.size(); ++i) r[i] = b[i] - r[i];
  return r;
}

// The full calling protocol; returns the final status.
quorix_core::Result<bool> drive(Krylov& k, const Matrix& a, const std::vector<cplx>& b, std::uint64_t m,
                                std::uint64_t limit) {
  // converged() ends the loop with its error or with true; false opens another restart cycle of at
  // most m steps.
  for (;;) {
    auto done = k.converged();
    if (!done || *done) return done;
    (void)k.start(m);
    for (std::uint64_t j = 0; j < m; ++j) {
      std::vector<cplx> w = times(a, k.basis[j]);
      auto more = k.step(w, j, m, limit);
      if (!more) return std::move(more).error();
      // false from step ends the cycle early (converged or at the limit) before all m columns are
      // built.
      if (!*more) break;
    }
    k.update(m);
    // The residual comes from b - A x rather than from the rotations, so converged() sees the true
    // residual after each restart.
    k.residual = residual_of(a, b, k.solution);
  }
}

TEST(LinalgGmres, SolvesADenseSystem) {
  const std::uint64_t n = 20;
  Matrix a = random_matrix(n, n, 1) * 0.1;
  // The shifted diagonal keeps A close to 2I, so restarts of 5 steps still reach 1e-10 relative.
  a += Matrix::Identity(n, n) * 2.0;  // well conditioned, converges quickly
  const Matrix bm = random_matrix(n, 1, 2);
  const std::vector<cplx> b(bm.data(), bm.data() + n);
  auto k = Krylov::create(b, 1e-10 * norm2(b));
  ASSERT_TRUE(k);
  auto result = drive(*k, a, b, 5, 1000);
  ASSERT_TRUE(result) << error_text(result);
  const Eigen::VectorXcd exact = a.partialPivLu().solve(Eigen::VectorXcd(bm));
  for (std::uint64_t i = 0; i < n; ++i) EXPECT_LT(std::abs(k->solution[i] - exact[i]), 1e-9);
  EXPECT_LE(k->residual_norm, k->tolerance);
}

TEST(LinalgGmres, RotatedRightHandSideTracksTheResidual) {
  const std::uint64_t n = 12, m = 8;
  Matrix a = random_matrix(n, n, 3) + Matrix::Identity(n, n) * 3.0;
  const Matrix bm = random_matrix(n, 1, 4);
  const std::vector<cplx> b(bm.data(), bm.data() + n);
  auto k = Krylov::create(b, 0.0);
  ASSERT_TRUE(k);
  ASSERT_FALSE(*k->converged());
  // The initial solution is zero, so the first cycle starts from the residual b and start returns
  // norm2(b) exactly.
  EXPECT_EQ(*k->start(m), norm2(b));
  for (std::uint64_t j = 0; j < m; ++j) {
    std::vector<cplx> w = times(a, k->basis[j]);
    ASSERT_TRUE(*k->step(w, j, m, 100));
    // The residual of the least-squares solution after j + 1 columns.
    Krylov probe = *k;
    probe.update(m);
    const double true_norm = norm2(residual_of(a, b, probe.solution));
    // |rotated_rhs[j + 1]| must equal the norm of the true least-squares residual after j + 1
    // steps.
    EXPECT_NEAR(std::abs(k->rotated_rhs[j + 1]), true_norm, 1e-12 * norm2(b)) << j;
  }
}

TEST(LinalgGmres, EdgeCases) {
  // b = 0: converged at once, x = 0.
  auto zero = Krylov::create(std::vector<cplx>(4), 0.0);
  EXPECT_TRUE(*zero->converged());
  EXPECT_EQ(zero->solution, std::vector<cplx>(4));

  // A = I: one step ends the cycle and x = b.
  const std::vector<cplx> b{{1, 2}, {-3, 0.5}, {0, 1}};
  const Matrix eye = Matrix::Identity(3, 3);
  auto k = Krylov::create(b, 1e-8);
  ASSERT_FALSE(*k->converged());
  (void)k->start(3);
  std::vector<cplx> w = times(eye, k->basis[0]);
  // basis[0] is b / |b| and A v = v, so one step solves exactly and the cycle ends at once.
  EXPECT_FALSE(*k->step(w, 0, 3, 100));
  k->update(3);
  for (std::size_t i = 0; i < b.size(); ++i) EXPECT_LT(std::abs(k->solution[i] - b[i]), 1e-15);
  // converged() checks the residual the caller stores, so it must be set after update.
  k->residual = residual_of(eye, b, k->solution);
  EXPECT_TRUE(*k->converged());

  // A b = 0 for b != 0: breakdown.
  auto nil = Krylov::create(b, 1e-8);
  (void)nil->start(3);
  std::vector<cplx> w0(3);
  // A zero w leaves no new direction while the residual is still nonzero.
  EXPECT_EQ(error_text(nil->step(w0, 0, 3, 100)), "GMRES Arnoldi breakdown before convergence");

  // Negative and NaN tolerances count as zero.
  EXPECT_EQ(Krylov::create(b, -1.0)->tolerance, 0.0);
  EXPECT_EQ(Krylov::create(b, std::numeric_limits<double>::quiet_NaN())->tolerance, 0.0);
}

TEST(LinalgGmres, GivesUpAfterSixteenIterations) {
  const std::uint64_t n = 40;
  const Matrix a = random_matrix(n, n, 5);  // far from converging in 16 steps
  const Matrix bm = random_matrix(n, 1, 6);
  const std::vector<cplx> b(bm.data(), bm.data() + n);
  auto k = Krylov::create(b, 1e-14);
  (void)k->converged();
  (void)k->start(20);
  for (std::uint64_t j = 0; j < 15; ++j) {
    std::vector<cplx> w = times(a, k->basis[j]);
    ASSERT_TRUE(*k->step(w, j, 20, 100));
  }
  k->update(20);
  k->residual = residual_of(a, b, k->solution);
  Krylov after15 = *k;
  // The copy is checked at 15 iterations so that k itself can take the 16th step.
  EXPECT_FALSE(*after15.converged());  // 15 iterations: keep going
  (void)k->start(20);
  std::vector<cplx> w = times(a, k->basis[0]);
  ASSERT_TRUE(*k->step(w, 0, 20, 100));
  k->update(20);
  k->residual = residual_of(a, b, k->solution);
  // The 16th step, in a new cycle, makes converged() return a NotConverged error with the residual
  // and the tolerance in the message.
  auto r = k->converged();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "GMRES did not converge after 16 iterations: residual " +
                                     quorix_core::numerics::scientific(k->residual_norm) + ", tolerance 1e-14");
  EXPECT_EQ(r.error().tag(), quorix_core::ErrorTag::NotConverged);
  // The iteration limit ends a cycle early.
  auto limited = Krylov::create(b, 0.0);
  (void)limited->start(10);
  std::vector<cplx> w1 = times(a, limited->basis[0]);
  // A limit of 1 ends the cycle after its first step, although m = 10.
  EXPECT_FALSE(*limited->step(w1, 0, 10, 1));
}

TEST(LinalgGmres, OptionsValidation) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    GmresOptions options;
    bool ok;
  };
  // Valid means both tolerances are finite and nonnegative (-0.0 counts), at least one is
  // positive, and restart and max_iterations are at least 1.
  const Case cases[] = {
      {{1e-10, 0.0, 30, 300}, true}, {{0.0, 1e-3, 1, 1}, true},   {{-0.0, 1e-3, 1, 1}, true},
      {{0.0, 0.0, 30, 300}, false},  {{-1e-3, 1.0, 30, 300}, false}, {{inf, 0.0, 30, 300}, false},
      {{1e-3, std::numeric_limits<double>::quiet_NaN(), 30, 300}, false},
      {{1e-3, 0.0, 0, 300}, false},  {{1e-3, 0.0, 30, 0}, false},
  };
  for (const Case& c : cases) {
    const auto s = c.options.validate();
    EXPECT_EQ(s.ok(), c.ok) << c.options.rtol << " " << c.options.atol;
    if (!c.ok) {
      EXPECT_EQ(s.error().display(),
                "GMRES needs finite nonnegative tolerances, a positive tolerance, restart and iteration limit");
    }
  }
}

TEST(NumericsFormat, ShortestScientific) {
  const std::pair<double, const char*> cases[] = {
      {1.5e-7, "1.5e-7"}, {3.0, "3e0"},        {0.0, "0e0"},   {-2.5e300, "-2.5e300"}, {0.1, "1e-1"},
      {1e22, "1e22"},     {5e-324, "5e-324"}, {123456.0, "1.23456e5"}, {0.30000000000000004, "3.0000000000000004e-1"},
  };
  // The mantissa has the fewest digits that still round-trip, with a bare exponent: 3.0 gives
  // "3e0" and 0.1 gives "1e-1".
  for (const auto& [x, text] : cases) EXPECT_EQ(quorix_core::numerics::scientific(x), text);
}

}  // namespace
