// Eigenvalues and unit right eigenvectors of a complex matrix with their
// derivatives.
//
// The decomposition works on A / s (s the largest entry modulus): complex
// Schur form A = Q T Q^H (LAPACK zgees, no reordering), eigenvalues in the
// Schur diagonal's order, eigenvectors Q X with X from back substitution in T
// (ztrevc3). Each eigenvector is normalised to
// unit length with its largest component (the last one on exact ties) real
// and positive, which fixes its phase.
//
// With T = V^-1 dA V: dλ_j = T_jj and dV = V F - V diag(phase/norm fix), F_ji =
// T_ji / (λ_i - λ_j) (Magnus, Econometric Theory 1, 1985). Cotangents pair
// through <c, d> = sum conj(c_i) d_i; cA = V^-H G V^H with G built from the
// projected eigenvector cotangent (the adjoint of the same formulas).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/linalg/lu.hpp"
#include "core/saved/reader.hpp"
#include "core/saved/writer.hpp"

namespace quorix_core::linalg {

// Values within this relative resolution count as repeated, tied or equal.
inline constexpr double kResolution = 0x1p-46;

// The library decomposition of an already scaled matrix: eigenvalues in Schur
// order and (unnormalised) eigenvectors; NotConverged "eigendecomposition:
// NoConvergence" when the Schur iteration fails.
struct Eigensystem {
  std::vector<cplx> values;
  Matrix vectors;
};
Result<Eigensystem> eigen(const Matrix& a);

class EigResidual {
 public:
  std::vector<cplx> values;
  Matrix vectors;
  std::vector<std::uint64_t> pivots;
  double scale = 1.0;

  EigResidual() : factor_(std::make_unique<Factor>()) {}

  Result<std::pair<std::vector<cplx>, Matrix>> pushforward(const Matrix& da) const;
  Result<std::vector<cplx>> pushforward_values(const Matrix& da) const;
  Result<Matrix> pullback(const std::vector<cplx>& cl, Matrix cv) const;
  Result<Matrix> pullback_values(const std::vector<cplx>& cl) const;
  Result<Matrix> eigenbasis_tangent(const Matrix& da) const;
  bool tied_pivot(std::uint64_t j) const;
  // The LU of V, computed once on first need. A factor or the Singular
  // outcome is kept; any other failure (OutOfMemory) is returned without
  // being kept, so a later call tries again.
  Result<const Lu*> vectors_lu() const;

  static Result<std::uint64_t> state_size(std::uint64_t n);
  Result<saved::Bytes> save_state() const;
  static Result<EigResidual> from_state(saved::ByteView bytes);

  std::uint64_t order() const { return values.size(); }
  // Fills the factor outcome of a restored residual.
  void set_vectors_lu(std::optional<Lu> lu);

 private:
  struct Factor {
    std::mutex mutex;
    bool known = false;
    std::optional<Lu> lu;  // absent when known: V is singular
  };
  std::unique_ptr<Factor> factor_;
};

Result<EigResidual> eig(const Matrix& a);
// The shape part of eig's input check (nonempty and square), from the
// dimensions alone.
Status check_eig_shape(std::uint64_t rows, std::uint64_t cols);
// eig, then sorted stably by (Re, Im) in IEEE total order.
Result<EigResidual> eigvals(const Matrix& a);

// Key of a double in IEEE total order (-NaN < -inf < ... < -0 < +0 < ... < +NaN).
inline std::int64_t total_order_key(double x) {
  std::int64_t b;
  static_assert(sizeof b == sizeof x);
  __builtin_memcpy(&b, &x, sizeof b);
  return b < 0 ? b ^ INT64_MAX : b;
}

}  // namespace quorix_core::linalg
