// The shell-by-shell accumulator of the Ewald sums. Terms are added in the
// fixed enumeration order of the shells (Knuth's two-sum keeps the rounding
// residue of every addition exactly when compensation is on, folded back
// after each shell), so a sum is the same bits on any thread. A sum has
// converged when two consecutive shells each weigh at most 2e-13 of the scale
// (max(|S|, 1), or a fixed scale) and at least `min_count` shells are done.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include "core/lattice/rounding.hpp"
#include "core/lattice/shell_limits.hpp"
#include "core/lattice/visit_cube.hpp"
#include "core/result.hpp"

namespace quorix_core::lattice::shells {

using numerics::jet::Jet;

inline constexpr double kTolerance = 2e-13;
inline constexpr const char* kNotConverged = "Ewald sum did not converge within the shell limit";
inline constexpr const char* kNonFiniteSummand =
    "non-finite Ewald summand; change the split parameter or reduce the order";

// NotConverged "Ewald sum did not converge within the shell limit".
inline Error not_converged() { return Error::not_converged(kNotConverged); }

// The largest |c| over the components: sqrt of the largest squared modulus,
// or Jet::norm (hypot-based, NaN moduli passed over) when that overflows or
// is NaN.
template <std::size_t N>
double largest_modulus(const Jet<N>& j) noexcept {
  double m = 0.0;
  for (std::size_t c = 0; c <= N; ++c) {
    const auto& z = component(j, c);
    m = std::fmax(m, z.real() * z.real() + z.imag() * z.imag());
  }
  if (!std::isfinite(m)) return j.norm();
  return std::sqrt(m);
}

// Componentwise two-sum: total + term with the exact residue added to
// `compensation`, separately for real and imaginary parts.
template <std::size_t N>
void add_jet_exactly(Jet<N>& total, Jet<N>& compensation, const Jet<N>& term) noexcept {
  const auto two_sum = [](double& s_total, double& s_comp, double t) {
    const double s = s_total + t;
    const double v = s - s_total;
    s_comp += (t - v) + (s_total - (s - v));
    s_total = s;
  };
  for (std::size_t c = 0; c <= N; ++c) {
    auto& S = component(total, c);
    auto& C = component(compensation, c);
    const auto& T = component(term, c);
    double sr = S.real(), si = S.imag(), cr = C.real(), ci = C.imag();
    two_sum(sr, cr, T.real());
    two_sum(si, ci, T.imag());
    S = {sr, si};
    C = {cr, ci};
  }
}

// The shell limit and the shells that must be completed before convergence.
struct Limits {
  std::int32_t limit = 0;
  std::int32_t min_count = 0;
};

template <std::size_t N>
struct Shells {
  Jet<N> total{};
  Jet<N> compensation{};
  double previous_size = std::numeric_limits<double>::infinity();
  double last_size = std::numeric_limits<double>::infinity();
  double previous_modulus = std::numeric_limits<double>::infinity();
  double last_modulus = std::numeric_limits<double>::infinity();
  accuracy::Rounding<N> bound{};
  accuracy::Rounding<N> sizes{};  // lines only: the sum of the terms' 1-norms, per component
  std::int32_t count = 0;
  std::int32_t min_count = 0;
  bool compensated = false;
  bool at_limit = false;

  static Shells fresh(std::int32_t min_count, bool compensated) noexcept {
    Shells s;
    s.min_count = min_count;
    s.compensated = compensated;
    return s;
  }

  // Two-sum into total; 8 |T_c|_1 into the bound of every component.
  void add_compensated(const Jet<N>& term) noexcept {
    add_jet_exactly(total, compensation, term);
    for (std::size_t c = 0; c <= N; ++c) bound[c] += 8.0 * one_norm(component(term, c));
  }

  // Adds shells count, count + 1, ... up to `limit` (exclusive) until the sum
  // converges. `visit(point, bound) -> Result<Jet<N>>` gives the term of a
  // point and may add its own rounding to the accumulator's bound. Returns
  // whether it converged; a visitor error or a non-finite term ends the call
  // (the terms already added stay, `count` is not advanced).
  template <class Visitor>
  Result<bool> extend(std::uint64_t d, std::int32_t limit, Visitor& visit, bool fixed_scale, double scale) {
    const auto tolerance = [&] { return kTolerance * (fixed_scale ? scale : std::fmax(total.norm(), 1.0)); };
    double tol = tolerance();
    int streak = !(tol >= last_size) ? 0 : !(tol >= previous_size) ? 1 : 2;
    if (streak == 2 && count >= min_count) return true;
    if (d < 1 || d > 3) {
      if (count >= limit) return false;
      return Error::invalid_input(geometry::kCubeSize);
    }
    for (;;) {
      if (count >= limit) return false;
      if (count < 0) return Error::invalid_input(geometry::kCubeSize);
      Jet<N> shell_sum{};
      double shell_size = 0.0;
      auto step = [&](const geometry::visit_cube::Point& point) -> Status {
        QX_TRY_ASSIGN(const Jet<N> term, visit(point, bound));
        if (!term.finite()) return Error::non_finite(kNonFiniteSummand);
        if (compensated) {
          add_compensated(term);
        } else {
          total += term;
        }
        shell_sum += term;
        shell_size += largest_modulus(term);
        if (d == 1) sizes += accuracy::Rounding<N>::relative(term, 1.0);
        return {};
      };
      geometry::visit_cube::Point point{};
      QX_TRY(geometry::visit_cube::append(point, d, 0, count, true, false, step));
      if (compensated) {
        const Jet<N> residue = compensation;
        compensation = Jet<N>{};
        add_jet_exactly(total, compensation, residue);
      }
      ++count;
      previous_size = last_size;
      last_size = shell_size;
      previous_modulus = last_modulus;
      last_modulus = largest_modulus(shell_sum);
      tol = tolerance();
      if (tol >= shell_size) {
        ++streak;
        if (streak >= 2 && count >= min_count) return true;
      } else {
        streak = 0;
      }
    }
  }

  // A fresh accumulator summed up to its limit. At the limit the sum is still
  // accepted (with `at_limit` set) when allowed and the sums of the last two
  // shells are negligible although their sizes are not.
  template <class Visitor>
  static Result<Shells> sum(std::uint64_t d, Limits limits, Visitor& visit, bool allow_at_limit, bool compensated) {
    Shells s = fresh(limits.min_count, compensated);
    QX_TRY_ASSIGN(const bool converged,
                  s.extend(d, limits.limit, visit, false, std::numeric_limits<double>::infinity()));
    if (converged) return s;
    const double tol = kTolerance * std::fmax(s.total.norm(), 1.0);
    if (allow_at_limit && tol >= s.previous_modulus && tol >= s.last_modulus) {
      s.at_limit = true;
      return s;
    }
    return not_converged();
  }
};

}  // namespace quorix_core::lattice::shells
