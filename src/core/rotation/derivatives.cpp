// Angle derivatives of a rotation matrix. With D = exp(-i m' phi) d(theta)
// exp(-i m psi), dD/dphi = -i m' D and dD/dpsi = -i m D; dd/dtheta follows
// from d = <m'| exp(-i theta J_y) |m> as -i <m'| J_y d, that is
//   d'_{m'm} = (c+(m') d_{m'+1,m} - c-(m') d_{m'-1,m}) / 2,
//   c+-(m') = sqrt(l(l + 1) - m'(m' +- 1)).
#include <cmath>

#include "core/rotation/keys.hpp"
#include "core/rotation/rotation.hpp"

namespace quorix_core::rotation {
namespace {

// -i v, exactly.
cplx times_minus_i(cplx v) { return {v.imag(), -v.real()}; }

using detail::magnitude;

}  // namespace

cplx RotationResidual::theta_derivative(std::uint64_t row, std::uint64_t column) const {
  if (row >= destination_orders.size() || column >= source_orders.size()) {
    internal_error("rotation element outside the matrix");
  }
  if (!spherical) return {0.0, 0.0};
  const std::int32_t l = spherical->degrees[row];
  const std::int32_t mp = destination_orders[row];
  const std::int32_t m = source_orders[column];
  const auto found = spherical->tables.find(l);
  if (found == spherical->tables.end() || magnitude(mp) > magnitude(l) || magnitude(m) > magnitude(l)) {
    return {0.0, 0.0};
  }
  const Table& t = found->second;
  const double ll = static_cast<double>(l) * (l + 1);
  const double mpd = mp;
  double up = 0.0;
  if (mp < l) up = std::sqrt(std::fmax(ll - mpd * (mpd + 1), 0.0)) / 2 * t(mp + 1 + l, m + l);
  double down = 0.0;
  if (mp > -l) down = std::sqrt(std::fmax(ll - mpd * (mpd - 1), 0.0)) / 2 * t(mp - 1 + l, m + l);
  return (up - down) * (spherical->destination_phases[row] * spherical->source_phases[column]);
}

Result<numerics::memory::Matrix> RotationResidual::pushforward(const Angles& tangent) const {
  const auto [dphi, dtheta, dpsi] = tangent;
  if (!std::isfinite(dphi) || !std::isfinite(dtheta) || !std::isfinite(dpsi)) {
    return Error::invalid_input(kTangentsNotFinite);
  }
  QX_TRY_ASSIGN(numerics::memory::Matrix out, numerics::memory::zeros(matrix.rows(), matrix.cols()));
  for (const auto& [i, j] : pairs) {
    const double rate = source_orders[j] * dpsi + destination_orders[i] * dphi;
    out(i, j) = dtheta * theta_derivative(i, j) + rate * times_minus_i(matrix(i, j));
  }
  return out;
}

Result<Angles> RotationResidual::pullback(const numerics::memory::Matrix& cotangent) const {
  bool ok = cotangent.rows() == matrix.rows() && cotangent.cols() == matrix.cols();
  for (Eigen::Index k = 0; ok && k < cotangent.size(); ++k) {
    const cplx g = cotangent.data()[k];
    ok = std::isfinite(g.real()) && std::isfinite(g.imag());
  }
  if (!ok) return Error::invalid_input(kInvalidCotangent);
  Angles bar{0.0, 0.0, 0.0};
  for (const auto& [i, j] : pairs) {
    const cplx g = cotangent(i, j);
    const cplx v = matrix(i, j);
    const double s = g.real() * v.imag() - g.imag() * v.real();
    bar[0] += destination_orders[i] * s;
    bar[2] += source_orders[j] * s;
    // Re(conj(g) t) = Re g Re t + Im g Im t.
    const cplx t = theta_derivative(i, j);
    bar[1] += g.real() * t.real() + g.imag() * t.imag();
  }
  return bar;
}

}  // namespace quorix_core::rotation
