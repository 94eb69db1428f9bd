// Rotation matrices of spherical and cylindrical bases and the one-element
// cylindrical rotation.
#include <cmath>
#include <new>

#include "core/rotation/keys.hpp"
#include "core/rotation/rotation.hpp"

namespace quorix_core::rotation {
namespace {

// exp(-i m x) as the complex exponential of (0, -m x).
cplx phase(std::int32_t m, double x) { return std::exp(cplx(0.0, -static_cast<double>(m) * x)); }

// Records the order m of each mode in basis order and the index pairs from detail::couple. The
// builders write only those pairs, and every other entry stays zero.
template <class Mode>
RotationResidual orders_and_pairs(const basis::Basis<Mode>& destination, const basis::Basis<Mode>& source) {
  RotationResidual r;
  r.destination_orders.reserve(destination.modes.size());
  for (const auto& [position, mode] : destination.modes) r.destination_orders.push_back(mode.m);
  r.source_orders.reserve(source.modes.size());
  for (const auto& [position, mode] : source.modes) r.source_orders.push_back(mode.m);
  r.pairs = detail::couple<Mode>(destination.modes, source.modes);
  return r;
}

}  // namespace

Result<RotationResidual> sw_rotation(const basis::Basis<sw::Mode>& destination, const basis::Basis<sw::Mode>& source,
                                     const Angles& angles) {
  // Both bases are validated before the angles are checked.
  QX_TRY(destination.validate());
  QX_TRY(source.validate());
  const auto [phi, theta, psi] = angles;
  if (!std::isfinite(phi) || !std::isfinite(theta) || !std::isfinite(psi)) {
    return Error::invalid_input(kAnglesNotFinite);
  }
  try {
    Spherical sph;
    for (const auto& [position, mode] : destination.modes) {
      const auto l = static_cast<std::int32_t>(mode.l);
      // One Wigner table is built per distinct degree l, all at the same theta.
      if (!sph.tables.contains(l)) sph.tables.emplace(l, wigner_table(l, theta));
    }
    RotationResidual r = orders_and_pairs(destination, source);
    sph.degrees.reserve(destination.modes.size());
    sph.destination_phases.reserve(destination.modes.size());
    for (const auto& [position, mode] : destination.modes) {
      sph.degrees.push_back(static_cast<std::int32_t>(mode.l));
      sph.destination_phases.push_back(phase(mode.m, phi));
    }
    sph.source_phases.reserve(source.modes.size());
    for (const auto& [position, mode] : source.modes) sph.source_phases.push_back(phase(mode.m, psi));

    QX_TRY_ASSIGN(r.matrix, numerics::memory::zeros(destination.modes.size(), source.modes.size()));
    for (const auto& [i, j] : r.pairs) {
      const std::int32_t l = sph.degrees[i];
      const Table& d = sph.tables.at(l);
      // The table is indexed by m + l, so m = -l maps to index 0. For l = 2, m' = -1 and m = 1 the
      // entry is d(1, 3).
      const double value = d(r.destination_orders[i] + l, r.source_orders[j] + l);
      // Each entry is exp(-i m' phi) d_{m'm}(theta) exp(-i m psi).
      r.matrix(i, j) = value * (sph.destination_phases[i] * sph.source_phases[j]);
    }
    r.spherical = std::move(sph);
    return r;
  } catch (const std::bad_alloc&) {
    return Error::out_of_memory_message("cannot allocate the rotation tables");
  }
}

Result<RotationResidual> cw_rotation(const basis::Basis<cw::Mode>& destination, const basis::Basis<cw::Mode>& source,
                                     const Angles& angles) {
  QX_TRY(destination.validate());
  QX_TRY(source.validate());
  const auto [phi, theta, psi] = angles;
  // A cylindrical basis rotates only about z, so theta must be exactly 0, and phi and psi combine
  // into one angle.
  if (!std::isfinite(phi) || !std::isfinite(psi) || theta != 0.0) return Error::invalid_input(kCylindricalAngles);
  try {
    RotationResidual r = orders_and_pairs(destination, source);
    QX_TRY_ASSIGN(r.matrix, numerics::memory::zeros(destination.modes.size(), source.modes.size()));
    const double sum = phi + psi;
    // Each coupled entry is exp(-i m (phi + psi)), using the destination order.
    for (const auto& [i, j] : r.pairs) r.matrix(i, j) = phase(r.destination_orders[i], sum);
    return r;
  } catch (const std::bad_alloc&) {
    return Error::out_of_memory_message("cannot allocate the rotation pairs");
  }
}

Result<cplx> cw_rotate(std::int64_t mu, std::uint64_t pol, std::int64_t m, std::uint64_t qol, double kz, double qz,
                       double phi) {
  if (pol > 1 || qol > 1) return Error::invalid_input(kPolarization);
  constexpr std::uint64_t kMaxOrder = 128;
  // Orders are limited to magnitude 128.
  const bool orders_ok = detail::magnitude(m) <= kMaxOrder && detail::magnitude(mu) <= kMaxOrder;
  if (!orders_ok || !std::isfinite(kz) || !std::isfinite(qz) || !std::isfinite(phi)) {
    return Error::invalid_input(kElementArguments);
  }
  // Only matching kz (compared exactly), order and polarization couple; every other element is
  // zero.
  if (kz != qz || mu != m || pol != qol) return cplx(0.0, 0.0);
  const double x = static_cast<double>(-m) * phi;
  // exp(-i m phi) from cosine and sine; for m = 1 and phi = pi/2 it is close to (0, -1).
  return cplx(std::cos(x), std::sin(x));
}

}  // namespace quorix_core::rotation
