// Outgoing vector spherical waves repeated along z with period a, expanded in
// outgoing vector cylindrical waves about the array's axis (Poisson
// summation over the chain): the cylindrical mode (kz, m, p_cw) of the array
// of spherical mode (l, m, p_sw) has the amplitude
//   D = (-1)^(l - m) C / (4 a k),
// C the cylindrical-to-spherical coefficient of the pair at kz. A
// cylindrical mode off the axis picks it up through the regular Cartesian
// translation from the axis: entry = T(r_cw - r_sw) D.
#pragma once

#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/basis/basis.hpp"
#include "core/basis/gradient.hpp"
#include "core/cw/to_sw.hpp"
#include "core/numerics/memory.hpp"
#include "core/result.hpp"
#include "core/saved/reader.hpp"
#include "core/saved/writer.hpp"

namespace quorix_core::sw::periodic_to_cw {

using cplx = std::complex<double>;
using Matrix = numerics::memory::Matrix;
using Wavenumbers = std::array<cplx, 2>;
using SwBasis = basis::Basis<Mode>;
using CwBasis = basis::Basis<cw::Mode>;

// Value, d/dx, d/dy, d/dz of the displacement r_cw - r_sw, d/dk, d/dkz.
using Entry = std::array<cplx, 6>;

// The validated amplitude on the common axis, on the principal sine of the
// element-wise kernels; the period may have either sign.
Result<cplx> periodic_to_cw(const cw::Mode& cw_mode, const Mode& sw_mode, bool helicity, cplx k, double a);

// One entry at the displacement d = r_cw - r_sw, and with its derivatives, on
// the passive sine of the matrices. Inputs are taken as validated.
Result<cplx> periodic_entry(const cw::Mode& cw_mode, const Mode& sw_mode, const std::array<double, 3>& d,
                            bool helicity, cplx k, double a);
Result<Entry> periodic_entry_derivatives(const cw::Mode& cw_mode, const Mode& sw_mode,
                                         const std::array<double, 3>& d, bool helicity, cplx k, double a);

// A period the matrix accepts: a positive normal finite double (1 / (4a)
// must stay finite).
inline bool valid_period(double a) noexcept { return std::isnormal(a) && a > 0.0; }

// Cotangents of the periodic conversion's inputs.
struct PeriodicToCwGradient {
  basis::ExpansionGradient positions;  // destination = cylindrical, source = spherical
  std::vector<double> kz;               // per cylindrical mode
  double period = 0.0;

  static Result<PeriodicToCwGradient> zeros(std::uint64_t p_cw, std::uint64_t p_sw, std::uint64_t n_cw);
  void add(const PeriodicToCwGradient& other) noexcept;
};

struct PeriodicToCwResidual {
  CwBasis destination;
  SwBasis source;
  Wavenumbers ks{};
  double period = 1.0;
  bool helicity = false;

  Result<Matrix> pushforward(std::span<const basis::Position> cw_tangents, std::span<const basis::Position> sw_tangents,
                             double period_tangent, const Wavenumbers& ks_tangent,
                             std::span<const double> kz_tangents) const;
  Result<PeriodicToCwGradient> pullback(const Matrix& cotangent) const;

  static Result<std::uint64_t> state_size(std::uint64_t n_cw, std::uint64_t p_cw, std::uint64_t n_sw,
                                          std::uint64_t p_sw);
  Result<saved::Bytes> save_state() const;
  static Result<PeriodicToCwResidual> from_state(saved::ByteView bytes);

  // Entry (i, j) with its derivatives.
  Result<Entry> entry(std::uint64_t i, std::uint64_t j) const;
};

// The n_cw x n_sw matrix expanding the chains of the spherical source modes
// in the cylindrical destination basis, and its residual.
Result<std::pair<Matrix, PeriodicToCwResidual>> periodic_to_cw_matrix(CwBasis destination, SwBasis source,
                                                                      const Wavenumbers& ks, double a, bool helicity);

}  // namespace quorix_core::sw::periodic_to_cw
