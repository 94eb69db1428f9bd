// The star product: the S-matrix of a lower structure L below an upper one U.
// With M = I - L01 U10, X = M^-1 [L00 | L01 U11] and Y = [U10 X1 | U10 X2 + U11]
// (the up- and down-going amplitudes at the shared interface):
//   S00 = U00 X1, S01 = U01 + U00 X2, S10 = L10 + L11 Y1, S11 = L11 Y2.
#pragma once

#include <utility>

#include "core/smatrix/mod.hpp"
#include "core/smatrix/solve.hpp"

namespace quorix_core::smatrix::compose {

struct AddResidual {
  Matrix l01, l11, u00, u10;
  solve::InternalSolve solve;  // X, n x 2n, and the LU factor of M
  Matrix y;                    // n x 2n

  std::uint64_t order() const noexcept { return static_cast<std::uint64_t>(y.rows()); }

  Result<SMatrix> pushforward(const SMatrix& dl, const SMatrix& du) const;
  // Cotangents of (L, U).
  Result<std::pair<SMatrix, SMatrix>> pullback(const SMatrix& c) const;

  static Result<std::uint64_t> state_size(std::uint64_t n);
  void write_state(quorix_core::saved::Writer& out) const;
  Result<quorix_core::saved::Bytes> save_state() const;
  static Result<AddResidual> from_state(quorix_core::saved::ByteView bytes);
  static Result<AddResidual> read_state(quorix_core::saved::Reader& in, std::uint64_t n);
};

Result<std::pair<SMatrix, AddResidual>> add(SMatrix l, SMatrix u);

// Order 2 in fixed-size blocks (planar stacks: one channel, two helicities):
// the same product and residual without general products or heap blocks on
// the way.
using Block2 = Eigen::Matrix<cplx, 2, 2>;
using SMatrix2 = std::array<Block2, 4>;
using Panel2 = Eigen::Matrix<cplx, 2, 4>;

// The residual of an order-2 product in fixed-size storage (no heap blocks:
// planar stacks keep one per layer and channel). `residual` gives the general
// form for the derivatives and the saved state; `from_residual` takes one
// back (LU kind only, as the order-2 product makes).
struct AddRecord2 {
  Block2 l01, l11, u00, u10;
  Panel2 x, y;
  Block2 factors;                   // P A' = L U of A' = R M C
  std::array<std::uint8_t, 2> perm{};
  bool scaled = false;              // R, C below, else identities
  std::array<double, 2> row_scales{}, column_scales{};

  AddResidual residual() const;
  // The general residual's derivatives in fixed-size blocks (Singular when
  // the internal solve gives non-finite values).
  Result<SMatrix2> pushforward(const SMatrix2& dl, const SMatrix2& du) const;
  Result<std::pair<SMatrix2, SMatrix2>> pullback(const SMatrix2& c) const;  // cotangents of (L, U)
  // Z with M Z = b, or M^H Z = b when adjoint, by the kept factor.
  Panel2 solve(const Panel2& b, bool adjoint) const;
  static Result<AddRecord2> from_residual(const AddResidual& r);
};

// L ★ U with the record written into `rec` (callers keep records in place).
// An M singular to rounding (solve::singular_to_rounding) is refused with
// Singular, or with NotConverged and `rounding_refusal` when one is given.
Result<SMatrix2> add_fixed(const SMatrix2& l, const SMatrix2& u, AddRecord2& rec,
                           const char* rounding_refusal = nullptr);

// c += a b, threaded by the product rule (one worker per 65536 multiply-adds).
void accumulate_product(Matrix& c, View a, View b);

}  // namespace quorix_core::smatrix::compose
