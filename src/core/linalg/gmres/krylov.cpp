/*
 * Implements the per-column GMRES state. create copies b in as the first residual. start
 * normalizes the residual into v_0 and zeroes the Hessenberg matrix and g = beta e_1. Each step
 * orthogonalizes the caller's A v_j, rotates the new Hessenberg column, and appends v_{j+1}.
 * update back-substitutes the rotated triangle and adds V y to the solution. hessenberg,
 * rotations, rotated_rhs and columns pass from start through step to update, so update must close
 * the same cycle with the same m.
 */
#include "core/linalg/gmres/krylov.hpp"

#include <cmath>
#include <string>

#include "core/numerics/complex.hpp"
#include "core/numerics/format.hpp"
#include "core/numerics/reserve.hpp"

namespace quorix_core::linalg::gmres {
namespace {

// Convergence is given up after this many Arnoldi steps in total.
constexpr std::uint64_t kIterationLimit = 16;

// <u, w> = sum conj(u_i) w_i
cplx inner(const std::vector<cplx>& u, const std::vector<cplx>& w) {
  // u is conjugated, so the result is the projection coefficient of w onto u. The loop runs over
  // u.size(), so both vectors must have the same length.
  cplx s{};
  for (std::size_t i = 0; i < u.size(); ++i) s += numerics::mul(std::conj(u[i]), w[i]);
  return s;
}

}  // namespace

double norm2(const std::vector<cplx>& v) {
  double s = 0.0;
  // The sum of squares is never formed. For example, entries 3 and 4i give hypot(0, 3) = 3, then
  // hypot(3, 4) = 5.
  for (const cplx& z : v) s = std::hypot(s, std::hypot(z.real(), z.imag()));
  return s;
}

Status GmresOptions::validate() const {
  // NaN is already excluded by isfinite, so the negated comparisons only reject negative values.
  // Because both tolerances are nonnegative, a nonzero sum means at least one is positive; for
  // example rtol 0 with atol 1e-8 passes.
  const bool ok = std::isfinite(rtol) && std::isfinite(atol) && !(rtol < 0.0) && !(atol < 0.0) &&
                  rtol + atol != 0.0 && restart != 0 && max_iterations != 0;
  if (ok) return {};
  return Error::invalid_input(
      "GMRES needs finite nonnegative tolerances, a positive tolerance, restart and iteration limit");
}

Result<Krylov> Krylov::create(const std::vector<cplx>& b, double tolerance) {
  Krylov k;
  QX_TRY_ASSIGN(k.solution, numerics::memory::allocate<cplx>(b.size()));
  QX_TRY(numerics::memory::reserve(k.residual, b.size()));
  k.residual.assign(b.begin(), b.end());
  k.rhs_norm = k.residual_norm = norm2(b);
  k.tolerance = tolerance >= 0.0 ? tolerance : 0.0;
  return k;
}

Result<double> Krylov::start(std::uint64_t m) {
  std::uint64_t entries = 0;
  // The Hessenberg matrix takes m (m + 1) entries, and an overflowing product is reported before
  // anything is reserved.
  if (__builtin_mul_overflow(m, m + 1, &entries)) return Error::out_of_memory(~std::uint64_t{0}, 16);
  QX_TRY(numerics::memory::reserve(basis, m + 1));
  QX_TRY(numerics::memory::reserve(hessenberg, entries));
  QX_TRY(numerics::memory::reserve(rotations, m));
  QX_TRY(numerics::memory::reserve(rotated_rhs, m + 1));
  basis.resize(1);
  std::vector<cplx>& v0 = basis[0];
  QX_TRY(numerics::memory::reserve(v0, residual.size()));
  v0.resize(residual.size());
  // This divides by the stored residual_norm, which the caller must have refreshed from the
  // current residual and which must be nonzero.
  for (std::size_t i = 0; i < residual.size(); ++i) v0[i] = residual[i] / residual_norm;
  hessenberg.assign(entries, cplx{});
  rotations.clear();
  rotated_rhs.assign(m + 1, cplx{});
  rotated_rhs[0] = residual_norm;
  columns = 0;
  return residual_norm;
}

Result<bool> Krylov::step(std::vector<cplx>& w, std::uint64_t j, std::uint64_t m, std::uint64_t limit) {
  if (j >= m || j >= basis.size() || w.size() != residual.size()) internal_error("GMRES step out of order");
  // Column j occupies h[0..m]. Entries only accumulate, which relies on start having zeroed them.
  cplx* h = hessenberg.data() + j * (m + 1);
  // The second Gram-Schmidt pass adds its coefficients to those of the first, so h holds the total
  // projection. Each subtraction works on the already reduced w.
  for (int pass = 0; pass < 2; ++pass) {
    for (std::uint64_t i = 0; i <= j; ++i) {
      const std::vector<cplx>& v = basis[i];
      const cplx mu = inner(v, w);
      h[i] += mu;
      for (std::size_t e = 0; e < w.size(); ++e) w[e] -= numerics::mul(mu, v[e]);
    }
  }
  const double eta = norm2(w);
  h[j + 1] = eta;
  // Applying the earlier rotations in order puts column j in the same rotated coordinates as the
  // columns before it.
  for (std::uint64_t i = 0; i < j; ++i) {
    const auto [c, s] = rotations[i];
    const cplx hi = h[i], hn = h[i + 1];
    h[i] = c * hi + numerics::mul(s, hn);
    h[i + 1] = c * hn - numerics::mul(std::conj(s), hi);
  }
  // With phi = a/|a|, nu = sqrt(|a|^2 + |b|^2), c = |a|/nu and s = phi conj(b)/nu, the rotation
  // maps (a, b) to (phi nu, 0). For example a = 3 and b = 4 give nu 5, c 0.6, s 0.8 and h[j] = 5.
  const cplx a = h[j], bb = h[j + 1];
  const double abs_a = std::abs(a);
  const double nu = std::hypot(abs_a, std::abs(bb));
  if (nu == 0.0 || !std::isfinite(nu)) return Error::not_converged("GMRES Arnoldi breakdown before convergence");
  const cplx phi = abs_a == 0.0 ? cplx{1.0, 0.0} : a / abs_a;
  h[j] = phi * nu;
  h[j + 1] = cplx{};
  const double c = abs_a / nu;
  const cplx s = numerics::mul(phi, std::conj(bb)) / nu;
  rotations.push_back({c, s});
  // Continuing that example with g = (5, 0), the rotation gives g = (3, -4). |g_{j+1}| = 4 is then
  // the cycle's residual estimate.
  rotated_rhs[j + 1] = -numerics::mul(std::conj(s), rotated_rhs[j]);
  rotated_rhs[j] = c * rotated_rhs[j];
  columns = j + 1;
  iterations += 1;
  // The cycle ends without a new basis vector when the step total reaches the limit, when eta is 0
  // (dividing by it is impossible), or when the estimate is within tolerance.
  if (iterations == limit || eta == 0.0 || std::abs(rotated_rhs[j + 1]) <= tolerance) return false;
  std::vector<cplx> next;
  QX_TRY(numerics::memory::reserve(next, w.size()));
  // v_{j+1} = w / eta goes into a fresh vector, so the caller may reuse w.
  for (const cplx& z : w) next.push_back(z / eta);
  basis.push_back(std::move(next));
  return true;
}

void Krylov::update(std::uint64_t m) {
  const std::uint64_t k = columns;
  // Back substitution runs upward through the rotated upper triangle. y_ii overwrites g_ii, so the
  // later rotated_rhs[l] read above already hold y_l.
  for (std::uint64_t ii = k; ii-- > 0;) {
    cplx t = rotated_rhs[ii];
    for (std::uint64_t l = ii + 1; l < k; ++l) t -= numerics::mul(hessenberg[ii + l * (m + 1)], rotated_rhs[l]);
    const cplx d = hessenberg[ii + ii * (m + 1)];
    // t / d is computed as t conj(d) / |d|^2. step left d = phi nu with nu > 0.
    const cplx y = numerics::mul(t, std::conj(d)) / (d.real() * d.real() + d.imag() * d.imag());
    rotated_rhs[ii] = y;
    const std::vector<cplx>& v = basis[ii];
    for (std::size_t e = 0; e < solution.size(); ++e) solution[e] += numerics::mul(y, v[e]);
  }
}

// True when the freshly measured residual is within tolerance. Once iterations reach
// kIterationLimit, or the norm is not finite, it returns an error instead; otherwise it returns
// false.
Result<bool> Krylov::converged() {
  residual_norm = norm2(residual);
  if (std::isfinite(residual_norm) && residual_norm <= tolerance) return true;
  if (!std::isfinite(residual_norm) || iterations >= kIterationLimit) {
    return Error::not_converged("GMRES did not converge after " + std::to_string(iterations) +
                                " iterations: residual " + numerics::scientific(residual_norm) + ", tolerance " +
                                numerics::scientific(tolerance));
  }
  return false;
}

}  // namespace quorix_core::linalg::gmres
