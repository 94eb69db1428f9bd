// The S-matrix (order 2, helicity modes) of a planar boundary between two
// possibly chiral media for one real transverse wave vector q, by matching
// the tangential fields of the port modes: with P0, P1 the port matrices of
// the lower and upper medium, A = [P1 c0, P1 c1, -P0 c2, -P0 c3] and
// B = [P0 c0, P0 c1, -P1 c2, -P1 c3], A (a_top, b_bot) = B (a_bot, b_top) and
// S4 = A^-1 B; block (i, j) is rows 2i, 2i+1 and columns 2j, 2j+1 of S4.
#pragma once

#include <array>
#include <optional>
#include <utility>

#include "core/smatrix/mod.hpp"
#include "core/smatrix/port.hpp"

namespace quorix_core::smatrix::interface {

using Matrix4 = std::array<cplx, 16>;  // column-major 4 x 4

struct InterfaceResidual {
  bool differentiable = false;
  Matrix4 inverse{};  // A^-1 (zero when not differentiable)
  std::array<cplx, 4> ks{};
  std::array<cplx, 2> zs{};
  std::array<double, 2> q{};
  std::uint64_t axis = 2;
  bool fixed_q = false;
  Matrix4 s4{};

  Result<SMatrix> pushforward(const std::array<cplx, 4>& dks, const std::array<cplx, 2>& dzs,
                              const std::array<double, 2>& dq) const;
  struct Cotangent {
    std::array<cplx, 4> ks;
    std::array<cplx, 2> zs;
    std::array<double, 2> q;
  };
  Result<Cotangent> pullback(const SMatrix& c) const;
  // The same from the cotangent as one column-major 4 x 4 matrix and the port
  // jets of the lower and upper medium (`port_jets` with this q and axis).
  Result<Cotangent> pullback_from_ports(const Matrix4& c, const PortMatrix<5>& p0, const PortMatrix<5>& p1) const;

  static constexpr std::uint64_t kStateSize = 634;
  void write_state(quorix_core::saved::Writer& out) const;
  Result<quorix_core::saved::Bytes> save_state() const;
  static Result<InterfaceResidual> read_state(quorix_core::saved::Reader& in);
  static Result<InterfaceResidual> from_state(quorix_core::saved::ByteView bytes);
};

// InvalidInput unless q is finite, every wavenumber and impedance is finite
// and nonzero and the axis is Cartesian.
Status check_inputs(const std::array<cplx, 4>& ks, const std::array<cplx, 2>& zs, const std::array<double, 2>& q,
                    std::uint64_t axis);

// The interface from the port matrices of its lower and upper medium (for
// checked inputs): callers that stack many interfaces compute each medium's
// port matrix once.
Result<InterfaceResidual> from_ports(const std::array<cplx, 4>& ks, const std::array<cplx, 2>& zs,
                                     const std::array<double, 2>& q, std::uint64_t axis, bool fixed_q,
                                     const PortMatrix<0>& p0, const PortMatrix<0>& p1);

// The interface between two achiral media (equal wavenumbers in each) with
// normal z, for checked inputs: it needs no port matrices. Nothing where the
// general route decides (identical media, a chiral medium, wavenumbers beyond
// 1e+-150, a vanishing determinant).
std::optional<InterfaceResidual> achiral_normal_z(const std::array<cplx, 4>& ks, const std::array<cplx, 2>& zs,
                                                 const std::array<double, 2>& q, bool fixed_q);

// One achiral medium (wavenumber k, impedance z) at transverse wave vector q:
// its axial wavenumber (as the port matrices take it) and the parity scalars
// e = z kz / k, h = kz / (k z). Nothing beyond the range the closed form takes.
struct AchiralMedium {
  cplx kz, e, h;
};
std::optional<AchiralMedium> achiral_medium(cplx k, cplx z, const std::array<double, 2>& q);

// The same from both media prepared once for this q (callers stacking many
// interfaces share each medium between the interfaces below and above it),
// written into `out`; false (and `out` partly written) where the general route
// decides.
bool achiral_normal_z(const std::array<cplx, 4>& ks, const std::array<cplx, 2>& zs, const std::array<double, 2>& q,
                      bool fixed_q, const AchiralMedium& lower, const AchiralMedium& upper, InterfaceResidual& out);

Result<std::pair<SMatrix, InterfaceResidual>> interface(const std::array<cplx, 4>& ks, const std::array<cplx, 2>& zs,
                                                        const std::array<double, 2>& q, std::uint64_t axis,
                                                        bool fixed_q);

}  // namespace quorix_core::smatrix::interface
