// Reduction of a wavevector into the first Brillouin zone of a 2D or 3D
// reciprocal lattice. Each pass subtracts the nearest multiple of every basis
// vector in turn (Babai-style rounding, exact for a reduced basis up to the
// neighbouring cells), then takes the shortest of the 3^d neighbours. Passes
// repeat until one changes nothing.
#include <cmath>

#include "core/lattice/geometry.hpp"

namespace quorix_core::lattice::geometry {

namespace {

inline constexpr const char* kWavevector = "require finite two- or three-dimensional wavevector";
inline constexpr const char* kNotMinimal = "lattice vectors are not of minimal length";
inline constexpr const char* kReductionOverflow = "wavevector reduction overflow";

double dot(const Vector3& a, const Vector3& b) noexcept { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

bool finite(const Vector3& v) noexcept { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

// A 2D basis is reduced when neither b_0 + b_1 nor b_0 - b_1 is shorter than
// either vector, up to a relative margin.
bool minimal(const Matrix3& b) noexcept {
  const double n0 = dot(b[0], b[0]);
  const double n1 = dot(b[1], b[1]);
  const double e = std::fmax(1e-13 * std::fmax(n0, n1), 1e-14);
  const Vector3 sum = {b[0][0] + b[1][0], b[0][1] + b[1][1], 0.0};
  const Vector3 difference = {b[0][0] - b[1][0], b[0][1] - b[1][1], 0.0};
  const double s = dot(sum, sum);
  const double t = dot(difference, difference);
  return !(s < n0 - e || s < n1 - e || t < n0 - e || t < n1 - e);
}

}  // namespace

Result<Vector3> first_brillouin(Vector3& k, const Matrix3& b, std::uint64_t d, std::uint64_t n) {
  if (auto valid = reciprocal(b, d); !valid) return std::move(valid).error();
  if (d < 2 || d > 3) return Error::invalid_input(kWavevector);
  for (std::uint64_t i = 0; i < d; ++i)
    if (!std::isfinite(k[i])) return Error::invalid_input(kWavevector);

  Matrix3 rows = b;
  if (d == 2) {
    k[2] = 0.0;
    rows = {{{b[0][0], b[0][1], 0.0}, {b[1][0], b[1][1], 0.0}, {0.0, 0.0, 0.0}}};
    if (!minimal(rows)) return Error::invalid_input(kNotMinimal);
  }
  const Vector3 norms = {dot(rows[0], rows[0]), dot(rows[1], rows[1]), dot(rows[2], rows[2])};
  QX_TRY_ASSIGN(const std::vector<std::int64_t> offsets, cube(d, 1, false));

  Vector3 v = k;
  for (std::uint64_t pass = 0;; ++pass) {
    const Vector3 start = v;
    for (std::uint64_t i = 0; i < d; ++i) {
      const double q = std::rint(dot(v, rows[i]) / norms[i]);
      for (std::size_t c = 0; c < 3; ++c) v[c] = v[c] - q * rows[i][c];
    }
    // Ties keep the earlier candidate, the base first.
    const Vector3 base = v;
    Vector3 best = base;
    double best_norm = dot(best, best);
    for (std::size_t at = 0; at < offsets.size(); at += d) {
      Vector3 candidate = base;
      for (std::size_t s = 0; s < d; ++s) {
        const double p = static_cast<double>(offsets[at + s]);
        for (std::size_t c = 0; c < 3; ++c) candidate[c] = candidate[c] + p * rows[s][c];
      }
      const double norm = dot(candidate, candidate);
      if (best_norm > norm) {
        best = candidate;
        best_norm = norm;
      }
    }
    v = best;
    // Finite but extreme input (|k||b| beyond the double range) turns the
    // passes into NaN, which would never meet the stop test.
    if (!finite(v)) return Error::invalid_input(kReductionOverflow);
    if (v == start || pass == n) break;
  }
  k = v;
  return v;
}

}  // namespace quorix_core::lattice::geometry
