// Transmittance and reflectance of illumination columns: the amplitudes of
// the plane modes of each transverse group are summed coherently into
// tangential fields, the Poynting flux along the port axis is formed per
// group and summed over the (incoherent) groups.
#pragma once

#include <span>
#include <vector>

#include "core/saved/state.hpp"
#include "core/smatrix/tr/ports.hpp"

namespace quorix_core::smatrix::tr {

// 2 x columns, column-major: row 0 transmittance, row 1 reflectance.
using PowerMatrix = Eigen::MatrixXd;

struct TrForward {
  PowerMatrix powers;
  std::vector<double> incident_flux;
  Matrix transmitted;
  Matrix reflected;
  std::vector<PortFields> boundaries;
};

struct TrGradient {
  SMatrix matrices;
  Matrix incident;
  std::vector<std::array<double, 2>> q;
  std::array<cplx, 4> ks{};
  std::array<cplx, 2> zs{};
};

struct TrResidual {
  StoredBlock transmission;
  StoredBlock reflection;
  Matrix incident;
  TrPorts ports;
  TrForward forward;
  bool fixed_q = false;

  // Tangent of the power matrix; dks in ks order, dzs, dq one pair per group.
  Result<PowerMatrix> pushforward(const SMatrix& ds, const Matrix& da, const std::array<cplx, 4>& dks,
                                  const std::array<cplx, 2>& dzs,
                                  const std::vector<std::array<double, 2>>& dq) const;
  Result<TrGradient> pullback(const PowerMatrix& g) const;

  static Result<std::uint64_t> state_size(std::uint64_t n, std::uint64_t columns, std::uint64_t groups);
  Result<quorix_core::saved::Bytes> save_state() const;
  static Result<TrResidual> from_state(quorix_core::saved::ByteView bytes);
};

// Tangential fields (Ea, Eb, Ha, Hb) and the coherent field sums (incident,
// transmitted, reflected) of one group.
using Fields = std::array<cplx, 4>;
using GroupSums = std::array<Fields, 3>;

// The field sums of every group for illumination column j, modes in order.
void field_sums(const TrPorts& ports, std::span<const PortFields> boundaries, View incident, View transmitted,
                View reflected, std::uint64_t j, std::span<GroupSums> sums);

// transmission = S(d, d), reflection = S(1 - d, d) for the ports' direction d.
Result<TrForward> evaluate(View transmission, View reflection, const Matrix& incident, const TrPorts& ports);
Result<TrResidual> tr(View transmission, View reflection, Matrix incident, TrPorts ports, bool fixed_q);
// The first test of `tr` and `tr_value`, on the dimensions alone: n >= 1
// modes, n x n blocks and an n-row incident of at least one column.
Status check_shapes(View transmission, View reflection, std::uint64_t incident_rows, std::uint64_t incident_cols,
                    const TrPorts& ports);
Result<PowerMatrix> tr_value(View transmission, View reflection, const Matrix& incident, const TrPorts& ports);
// The powers of `tr_value` written to `powers` (2 x columns, column-major),
// read from the caller's incident view; small problems allocate nothing.
Status tr_value_into(View transmission, View reflection, View incident, const TrPorts& ports, double* powers);

}  // namespace quorix_core::smatrix::tr
