// Pairwise size reduction (Lagrange-Gauss steps against each other row) and,
// in three dimensions, the four steps against the sums and differences of the
// two other rows, repeated until a pass changes nothing (at most 64 passes).
#include "core/lattice/reduce_basis.hpp"

#include <cmath>

namespace quorix_core::lattice::geometry::reduce_basis {

namespace {

inline constexpr int kMaxPasses = 64;
inline constexpr double kMargin = 0.99999999;

double dot(const Vector3& a, const Vector3& b) noexcept { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

IntMatrix identity() noexcept { return {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}; }

bool within(const IntMatrix& a) noexcept {
  for (const auto& row : a)
    for (std::int64_t x : row)
      if (x > kMaxEntry || x < -kMaxEntry) return false;
  return true;
}

}  // namespace

Basis Basis::of(const Matrix3& basis, std::uint64_t d) noexcept {
  Basis b;
  for (std::uint64_t i = 0; i < d; ++i)
    for (std::uint64_t j = 0; j < d; ++j) b.rows[i][j] = basis[i][j];
  b.m = identity();
  b.w = identity();
  return b;
}

Outcome Basis::shorten(std::size_t t, std::initializer_list<Step> steps) noexcept {
  for (const Step& s : steps)
    if (s.coefficient > kMaxEntry || s.coefficient < -kMaxEntry) return Outcome::Refused;
  Vector3 candidate = rows[t];
  for (const Step& s : steps) {
    const double c = static_cast<double>(s.coefficient);
    for (std::size_t k = 0; k < 3; ++k) candidate[k] = candidate[k] + c * rows[s.row][k];
  }
  if (dot(candidate, candidate) >= kMargin * dot(rows[t], rows[t])) return Outcome::Unchanged;
  // Row operation E = I + c e_t e_j^T on m; w = m^-T changes by E^-T.
  for (const Step& s : steps) {
    for (std::size_t k = 0; k < 3; ++k) m[t][k] += s.coefficient * m[s.row][k];
    for (std::size_t k = 0; k < 3; ++k) w[s.row][k] -= s.coefficient * w[t][k];
  }
  if (!within(m) || !within(w)) return Outcome::Refused;
  rows[t] = candidate;
  return Outcome::Applied;
}

std::optional<std::pair<IntMatrix, IntMatrix>> reduce(const Matrix3& basis, std::uint64_t d) noexcept {
  Basis b = Basis::of(basis, d);
  constexpr std::int64_t kSigns[4][2] = {{1, 1}, {1, -1}, {-1, 1}, {-1, -1}};
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    bool changed = false;
    for (std::size_t t = 0; t < d; ++t) {
      for (std::size_t j = 0; j < d; ++j) {
        if (j == t) continue;
        const double mu = std::round(dot(b.rows[t], b.rows[j]) / dot(b.rows[j], b.rows[j]));
        // Tested before any conversion to an integer.
        if (!(std::fabs(mu) <= static_cast<double>(kMaxEntry))) return std::nullopt;
        if (mu == 0.0) continue;
        const Outcome o = b.shorten(t, {{j, -static_cast<std::int64_t>(mu)}});
        if (o == Outcome::Refused) return std::nullopt;
        changed = changed || o == Outcome::Applied;
      }
      if (d == 3) {
        const std::size_t u = (t + 1) % 3, v = (t + 2) % 3;
        for (const auto& s : kSigns) {
          const Outcome o = b.shorten(t, {{u, s[0]}, {v, s[1]}});
          if (o == Outcome::Refused) return std::nullopt;
          changed = changed || o == Outcome::Applied;
        }
      }
    }
    if (!changed) break;
  }
  if (b.m == identity()) return std::nullopt;
  return std::pair{b.m, b.w};
}

}  // namespace quorix_core::lattice::geometry::reduce_basis
