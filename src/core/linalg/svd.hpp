// Singular values of a complex matrix with their derivatives: A = U S V^H
// (thin), dσ_i = Re(u_i^H dA v_i), cA = U diag(cσ) V^H. Zero and repeated
// singular values are not differentiable; cotangents that do not depend on
// the ambiguous directions are still accepted.
#pragma once

#include <cstdint>
#include <vector>

#include "core/linalg/matrix.hpp"
#include "core/saved/reader.hpp"
#include "core/saved/writer.hpp"

namespace quorix_core::linalg {

struct SvdvalsResidual {
  std::vector<double> values;  // σ_0 >= ... >= σ_{k-1} >= 0
  Matrix u;
  Matrix v;

  Result<std::vector<double>> pushforward(const Matrix& da) const;
  Result<Matrix> pullback(const std::vector<double>& cs) const;

  static Result<std::uint64_t> state_size(std::uint64_t m, std::uint64_t n);
  Result<saved::Bytes> save_state() const;
  static Result<SvdvalsResidual> from_state(saved::ByteView bytes);
};

Result<SvdvalsResidual> svdvals(const Matrix& a);

}  // namespace quorix_core::linalg
