// Saved state of a sphere T-matrix residual:
//
//   lmax (u64) | b (u64) | k0 (f64) | b radii (f64) | lmax Mie residuals
//
// The Mie residuals (coeffs/mie/saved.hpp, 184 + 1048 b bytes each) follow in
// degree order and must each declare b interfaces. Radii and k0 are stored bit
// for bit and not compared with the size parameters of the Mie states.
#include "core/coeffs/mie/saved.hpp"
#include "core/tmatrix/sphere/sphere.hpp"

namespace quorix_core::tmatrix::sphere {

Result<std::uint64_t> SphereResidual::state_size(std::uint64_t lmax, std::uint64_t boundaries) {
  if (lmax < 1 || lmax > 128) return saved::invalid();
  QX_TRY_ASSIGN(const std::uint64_t mie, coeffs::mie::saved::state_size(boundaries));
  return saved::StateSize().add(lmax, mie).add(boundaries, 8).add(24).total();
}

void SphereResidual::write_state(saved::Writer& w) const {
  w.usize(degrees.size());
  w.usize(radii.size());
  w.f64(k0);
  for (double r : radii) w.f64(r);
  for (const MieResidual& d : degrees) d.write_state(w);
}

Result<saved::Bytes> SphereResidual::save_state() const {
  QX_TRY_ASSIGN(const std::uint64_t size, state_size(degrees.size(), radii.size()));
  QX_TRY_ASSIGN(saved::Writer w, saved::Writer::with_capacity(size));
  write_state(w);
  return std::move(w).finish();
}

Result<SphereResidual> SphereResidual::read_state(saved::Reader& r) {
  const std::uint64_t available = r.remaining();
  if (available < 16) return saved::invalid();
  QX_TRY_ASSIGN(const std::uint64_t lmax, r.usize());
  QX_TRY_ASSIGN(const std::uint64_t b, r.usize());
  QX_TRY_ASSIGN(const std::uint64_t size, state_size(lmax, b));
  if (available < size) return saved::invalid();
  SphereResidual out;
  QX_TRY_ASSIGN(out.k0, r.f64());
  out.radii.reserve(b);
  for (std::uint64_t i = 0; i < b; ++i) {
    QX_TRY_ASSIGN(const double radius, r.f64());
    out.radii.push_back(radius);
  }
  out.degrees.reserve(lmax);
  for (std::uint64_t l = 0; l < lmax; ++l) {
    QX_TRY_ASSIGN(MieResidual degree, MieResidual::read_state(r));
    if (degree.sizes.size() != b) return saved::invalid();
    out.degrees.push_back(std::move(degree));
  }
  return out;
}

Result<SphereResidual> SphereResidual::from_state(saved::ByteView bytes) {
  saved::Reader r(bytes);
  QX_TRY_ASSIGN(SphereResidual out, read_state(r));
  QX_TRY(std::move(r).finish());
  return out;
}

}  // namespace quorix_core::tmatrix::sphere
