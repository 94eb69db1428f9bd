#include "core/smatrix/tr/power.hpp"

#include <cmath>

#include "core/linalg/product.hpp"

namespace quorix_core::smatrix::tr {
namespace {

// 1/2 Re(Ea conj(Hb) - Eb conj(Ha)): time-averaged Poynting flux along +axis.
double flux(const Fields& x) {
  return 0.5 * (x[0] * std::conj(x[3]) - x[1] * std::conj(x[2])).real();
}

bool all_finite(const Matrix& m) {
  for (Eigen::Index i = 0; i < m.size(); ++i)
    if (!std::isfinite(m.data()[i].real()) || !std::isfinite(m.data()[i].imag())) return false;
  return true;
}

}  // namespace

void field_sums(const TrPorts& ports, const std::vector<PortFields>& boundaries, const Matrix& incident,
                const Matrix& transmitted, const Matrix& reflected, Eigen::Index j, std::vector<GroupSums>& sums) {
  for (auto& g : sums) g = {};
  const std::size_t d = ports.direction;
  for (std::size_t i = 0; i < ports.modes.size(); ++i) {
    const Mode m = ports.modes[i];
    const PortFields& F = boundaries[m.group];
    const auto r = static_cast<Eigen::Index>(i);
    const cplx a = incident(r, j), t = transmitted(r, j), b = reflected(r, j);
    const std::size_t inc = field_index(1 - d, d, m.polarization), out = field_index(d, d, m.polarization),
                      ref = field_index(1 - d, 1 - d, m.polarization);
    auto& sum = sums[m.group];
    for (std::size_t c = 0; c < 4; ++c) {
      sum[0][c] += a * F[inc + c];
      sum[1][c] += t * F[out + c];
      sum[2][c] += b * F[ref + c];
    }
  }
}

Result<TrForward> evaluate(View transmission, View reflection, const Matrix& incident, const TrPorts& ports) {
  const std::uint64_t n = ports.modes.size();
  const bool shapes = n >= 1 && static_cast<std::uint64_t>(incident.rows()) == n && incident.cols() >= 1 &&
                      transmission.rows == n && transmission.cols == n && reflection.rows == n &&
                      reflection.cols == n;
  if (!shapes || !all_finite(incident) || any_nonfinite(transmission) || any_nonfinite(reflection))
    return Error::invalid_input(kShapeMessage);
  QX_TRY(ports.validate());
  TrForward f;
  const std::uint64_t groups = ports.q.size();
  f.boundaries.reserve(groups);
  for (std::uint64_t g = 0; g < groups; ++g) {
    QX_TRY_ASSIGN(PortFields b, port_fields(ports, g));
    f.boundaries.push_back(b);
  }
  const View a{incident.data(), n, static_cast<std::uint64_t>(incident.cols()), 1,
               static_cast<std::int64_t>(n)};
  f.transmitted = linalg::product_views(transmission, a);
  f.reflected = linalg::product_views(reflection, a);
  const Eigen::Index columns = incident.cols();
  f.powers = PowerMatrix::Zero(2, columns);
  f.incident_flux.assign(static_cast<std::size_t>(columns), 0.0);
  const std::size_t d = ports.direction;
  const double s = d == 0 ? 1.0 : -1.0;
  std::vector<GroupSums> sums(groups);
  for (Eigen::Index j = 0; j < columns; ++j) {
    field_sums(ports, f.boundaries, incident, f.transmitted, f.reflected, j, sums);
    double phi_inc = 0.0, phi_t = 0.0, phi_r = 0.0;
    for (const auto& [I, T, R] : sums) {
      Fields ir;
      for (std::size_t c = 0; c < 4; ++c) ir[c] = I[c] + R[c];
      // Net flux in the incident medium minus the reflected wave's own flux:
      // the interference of incident and reflected waves stays in.
      phi_inc += s * (flux(ir) - flux(R));
      phi_t += s * flux(T);
      phi_r += -s * flux(R);
    }
    f.incident_flux[j] = phi_inc;
    if (!(phi_inc > 0.0 && phi_inc < INFINITY))
      return Error::invalid_input("transmittance requires positive finite incident power flux");
    f.powers(0, j) = phi_t / phi_inc;
    f.powers(1, j) = phi_r / phi_inc;
  }
  if (!f.powers.allFinite()) return Error::non_finite("non-finite transmission or reflection");
  return f;
}

Result<TrResidual> tr(View transmission, View reflection, Matrix incident, TrPorts ports, bool fixed_q) {
  QX_TRY_ASSIGN(TrForward f, evaluate(transmission, reflection, incident, ports));
  TrResidual r;
  r.transmission = StoredBlock::copy_view(transmission);
  r.reflection = StoredBlock::copy_view(reflection);
  r.incident = std::move(incident);
  r.ports = std::move(ports);
  r.forward = std::move(f);
  r.fixed_q = fixed_q;
  return r;
}

Result<PowerMatrix> tr_value(View transmission, View reflection, const Matrix& incident, const TrPorts& ports) {
  QX_TRY_ASSIGN(TrForward f, evaluate(transmission, reflection, incident, ports));
  return std::move(f.powers);
}

}  // namespace quorix_core::smatrix::tr
