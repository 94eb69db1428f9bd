// Periodic stacks. The transfer matrix T of one period maps the amplitudes
// entering period k, (a_k up at its bottom, b_(k+1) down at its top), to the
// same pair of period k + 1:
//   T = [[S00, S01], [S11^-1 (-S10 S00), S11^-1 (I - S10 S01)]].
// The Bloch modes of the infinite stack are T's eigenpairs: a multiplier λ
// belongs to the wavenumber k = -i ln(λ) / p (principal logarithm).
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/linalg/eig.hpp"
#include "core/linalg/solve.hpp"
#include "core/smatrix/mod.hpp"

namespace quorix_core::smatrix::periodic {

// Cotangents pair with tangents as Re sum conj(g) d.
struct PeriodicResidual {
  Matrix upper_row;  // [S00 | S01], n x 2n
  Matrix s10;
  linalg::SolveResidual s11_solve;  // S11 X = [-S10 S00 | I - S10 S01]

  std::uint64_t order() const { return static_cast<std::uint64_t>(upper_row.rows()); }

  Result<Matrix> pushforward(const SMatrix& ds) const;
  // (gS00, gS01, gS10, gS11).
  Result<SMatrix> pullback(const Matrix& g) const;

  static Result<std::uint64_t> state_size(std::uint64_t n);
  Result<quorix_core::saved::Bytes> save_state() const;
  static Result<PeriodicResidual> from_state(quorix_core::saved::ByteView bytes);
};

Result<std::pair<Matrix, PeriodicResidual>> periodic(SMatrix s);

struct BandsResidual {
  PeriodicResidual transfer;
  linalg::EigResidual eigensystem;  // multipliers in Schur order, unsorted
  std::vector<cplx> wavenumbers;
  double period = 1.0;

  std::uint64_t order() const { return transfer.order(); }

  // (dk, dV).
  Result<std::pair<std::vector<cplx>, Matrix>> pushforward(const SMatrix& ds, double dperiod) const;
  // ((gS00, gS01, gS10, gS11), gp).
  Result<std::pair<SMatrix, double>> pullback(const std::vector<cplx>& gk, Matrix gv) const;

  static Result<std::uint64_t> state_size(std::uint64_t n);
  Result<quorix_core::saved::Bytes> save_state() const;
  static Result<BandsResidual> from_state(quorix_core::saved::ByteView bytes);
};

Result<BandsResidual> bands(SMatrix s, double period);

// k = -i ln(λ) / p, formed as the full product (0 - i)(ln|λ| + i arg λ) / p so
// that λ = 0 or a non-finite λ gives a NaN real part and λ = 1 gives -0i.
cplx bloch_wavenumber(cplx lambda, double period);

}  // namespace quorix_core::smatrix::periodic
