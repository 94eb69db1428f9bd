// Multiple scattering in a cluster described in one basis of N modes: the
// block-diagonal local matrix T (one square T-matrix per particle), the
// coupling matrix C, one LU factor of I - T C reused for every solve, the
// interacting matrix X of (I - T C) X = T and illuminations
// (I - T C) x = T a, with their tangents and cotangents.
//
// Cotangents are adjoints for the pairing Re tr(A^H B). With E = I + C X
// (interacting matrix) or E = a + C x (illumination), and
// Y = (I - T C)^-H G:  dX = (I - T C)^-1 (dT E + T dC X [+ T da]),
//   T_bar_k = Y_k E_k^H,  C_bar = T^H Y X^H,  a_bar = T^H Y.
#pragma once

#include <cstdint>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include "core/linalg/lu.hpp"
#include "core/linalg/matrix.hpp"
#include "core/saved/reader.hpp"
#include "core/saved/writer.hpp"

namespace quorix_core::cluster::interaction {

using linalg::cplx;
using linalg::Matrix;
using Blocks = std::vector<Matrix>;

// T as K >= 1 finite square blocks on the diagonal; never stored densely.
struct LocalMatrix {
  Blocks blocks;

  static Result<LocalMatrix> from_dense(Matrix matrix);
  static Result<LocalMatrix> from_blocks(Blocks blocks);

  // T X (or T^H X) as a new N x m matrix.
  static Result<Matrix> apply(const Blocks& blocks, const Matrix& x, bool adjoint);
  // out_k = B_k X_k (or B_k^H X_k) for every block rows k of out.
  static void apply_blocks_into(const Blocks& blocks, Matrix& out, const Matrix& x, bool adjoint);
  // The diagonal blocks Y_k E_k^H of Y E^H.
  static Blocks block_gradients(const Blocks& blocks, const Matrix& y, const Matrix& e);
};

// N = the sum of the block orders.
std::uint64_t order(const Blocks& blocks);

struct IlluminateResidual;

// T, C and the LU factor of I - T C. Immutable after factorize.
struct InteractionFactor {
  LocalMatrix local;
  Matrix coupling;
  linalg::Lu lu;

  static Result<InteractionFactor> factorize(LocalMatrix local, Matrix coupling);

  std::uint64_t dimension() const { return lu.order(); }

  // Incident columns or their cotangents: N rows, at least one column, finite.
  static Status validate(const Blocks& blocks, const Matrix& m);
  Status validate_tangents(const Blocks& local_tangents, const Matrix& coupling_tangent) const;
  // (I - T C)^-1 B in B's storage; Singular for a non-finite solution.
  Result<Matrix> solve_system(Matrix b) const;
  // T^H (I - T C)^-H g.
  Result<Matrix> pullback_incident(const Matrix& g) const;

  static Result<IlluminateResidual> record(std::shared_ptr<const InteractionFactor> factor, Matrix incident);

  void write_state(saved::Writer& out) const;
  static Result<InteractionFactor> read_body(saved::Reader& in, const std::vector<std::uint64_t>& sizes,
                                             std::uint64_t n);
};

// The interacting matrix X with the factor it was solved with.
struct InteractionResidual {
  InteractionFactor factor;
  Matrix interacting;

  Result<Matrix> pushforward_blocks(const Blocks& local_tangents, const Matrix& coupling_tangent) const;
  // (T_bar_1 ... T_bar_K, C_bar).
  Result<std::pair<Blocks, Matrix>> pullback_blocks(const Matrix& cotangent) const;
  // (dense T_bar = Y E^H, C_bar).
  Result<std::pair<Matrix, Matrix>> pullback(const Matrix& cotangent) const;

  static Result<std::uint64_t> state_size(const std::vector<std::uint64_t>& sizes);
  void write_state(saved::Writer& out) const;
  static Result<InteractionResidual> read_state(saved::Reader& in);
  Result<saved::Bytes> save_state() const;
  static Result<InteractionResidual> from_state(saved::ByteView bytes);
};

Result<InteractionResidual> solve_interacting(LocalMatrix local, Matrix coupling);
// The shape tests of from_dense and factorize on the dimensions alone, in
// their order and with their messages: a nonempty square local matrix, then
// a coupling matrix of its order.
Status check_dense_shapes(std::uint64_t local_rows, std::uint64_t local_cols, std::uint64_t coupling_rows,
                          std::uint64_t coupling_cols);
Result<InteractionResidual> interaction_blocks(Blocks blocks, Matrix coupling);

// One illumination x = (I - T C)^-1 T a on a shared factor.
struct IlluminateResidual {
  Matrix exciting;   // E = a + C x
  Matrix scattered;  // x
  std::shared_ptr<const InteractionFactor> factor;

  Result<Matrix> pushforward(const Blocks& local_tangents, const Matrix& coupling_tangent,
                             const Matrix& incident_tangent) const;
  // (T_bar_1 ... T_bar_K, C_bar, a_bar).
  Result<std::tuple<Blocks, Matrix, Matrix>> pullback(const Matrix& cotangent) const;

  static Result<std::uint64_t> state_size(const std::vector<std::uint64_t>& sizes, std::uint64_t columns);
  Result<saved::Bytes> save_state() const;
  static Result<IlluminateResidual> from_state(saved::ByteView bytes);
};

namespace state {

// InvalidInput "invalid cluster derivative state".
Error invalid();
// (N, S = sum of squared orders).
Result<std::pair<std::uint64_t, std::uint64_t>> dimensions(const std::vector<std::uint64_t>& sizes);
Result<std::vector<std::uint64_t>> read_sizes(saved::Reader& in);
Result<std::uint64_t> factor_size(std::uint64_t k, std::uint64_t n, std::uint64_t s);
// Entries column by column, not tested for finiteness.
Result<Matrix> read_matrix(saved::Reader& in, std::uint64_t rows, std::uint64_t cols);

}  // namespace state

}  // namespace quorix_core::cluster::interaction
