// Tangents and cotangents of the Q matrix in the sample radii and slopes, the
// wavenumbers and the impedance factors. With P = r (sin t, 0, cos t),
// dP/dr = (sin t, 0, cos t), dn/dr = (sin t, 0, cos t), dn/ds = (-cos t, 0,
// sin t) and dw/dr = weight sin t with the radial area factor (else 0).
#include <cmath>

#include "core/ebcm/geometry.hpp"
#include "core/ebcm/qmat.hpp"
#include "core/ebcm/samples.hpp"
#include "core/numerics/parallel/parallel.hpp"

namespace quorix_core::ebcm {

namespace {

bool finite(const cplx& z) noexcept { return std::isfinite(z.real()) && std::isfinite(z.imag()); }

// Entries of the derivative form (15 per mode): values 0..2, d/dx_k of
// component c at 3 + 3 c + k, d/dk of component c at 12 + c.
inline cplx along_radius(const cplx* w, int c, double sin, double cos) noexcept {
  // The radial direction at azimuth 0 is (sin t, 0, cos t), so only the x and z derivatives enter.
  // For example, at t = pi/2 this is just the x derivative.
  return w[3 + 3 * c] * sin + w[3 + 3 * c + 2] * cos;
}

// One sample's share of the gradient. Radius and slope belong to that sample alone, while ks and
// zs are summed over all samples afterwards.
struct Partial {
  double radius = 0.0, slope = 0.0;
  std::array<cplx, 4> ks{};
  std::array<cplx, 2> zs{};
};

}  // namespace

// Each sample's waves are reduced to a value and a tangent per mode. Each column then sums the
// product rule over weight, factor and cross-dot in ascending sample order.
Result<numerics::memory::ZeroedMatrix> QmatResidual::pushforward(std::span<const double> radii,
                                                                  std::span<const double> slopes,
                                                                  const std::array<cplx, 4>& ks_tangent,
                                                                  const std::array<cplx, 2>& zs_tangent) const {
  const std::uint64_t n = surface.theta.size();
  bool ok = radii.size() == n && slopes.size() == n;
  for (std::uint64_t s = 0; ok && s < n; ++s) ok = std::isfinite(radii[s]);
  for (std::uint64_t s = 0; ok && s < n; ++s) ok = std::isfinite(slopes[s]);
  for (const cplx& k : ks_tangent) ok = ok && finite(k);
  for (const cplx& z : zs_tangent) ok = ok && finite(z);
  if (!ok) return Error::invalid_input("invalid EBCM tangents");

  QX_TRY_ASSIGN(auto sets, wave_sets());
  const fields::WaveSet& dw = sets.first;
  const fields::WaveSet& sw = sets.second;
  const std::uint64_t nd = destination.size(), ns = source.size();
  // Per mode: the value (3) and its tangent (3).
  auto directional = [&](const std::vector<Mode>& modes, const cplx* full, cplx* out, const detail::Geometry& g,
                         double dr, std::uint64_t row) {
    for (std::size_t i = 0; i < modes.size(); ++i) {
      const cplx* w = full + 15 * i;
      // Index 2 row + pol follows the QmatGradient ks layout: row 0 is the destination and row 1
      // the source.
      const cplx dk = ks_tangent[2 * row + modes[i].pol];
      for (int c = 0; c < 3; ++c) {
        out[6 * i + c] = w[c];
        // By the chain rule the point moves along the radial direction by dr, and the wavenumber
        // moves by dk.
        out[6 * i + 3 + c] = along_radius(w, c, g.sin, g.cos) * dr + w[12 + c] * dk;
      }
    }
  };
  QX_TRY_ASSIGN(detail::SampleStore store,
                detail::SampleStore::evaluate<4>(
                    *this, dw, sw, 6,
                    [&](std::uint64_t s, const detail::Geometry& g, cplx* a, cplx* b, auto& dc, auto& sc) -> Status {
                      // Each sample gets its own scratch buffer, because samples run in parallel.
                      QX_TRY_ASSIGN(std::vector<cplx> full, numerics::memory::allocate<cplx>(15 * (nd + ns)));
                      QX_TRY(evaluate_waves(dw, nd, g.point, dc, full.data()));
                      QX_TRY(evaluate_waves(sw, ns, g.point, sc, full.data() + 15 * nd));
                      directional(destination, full.data(), a, g, radii[s], 0);
                      directional(source, full.data() + 15 * nd, b, g, radii[s], 1);
                      return {};
                    }));

  const auto rows = rows_by_order();
  const auto f = detail::factors(zs);
  const auto df = detail::factors(zs_tangent);
  QX_TRY_ASSIGN(numerics::memory::ZeroedMatrix out, numerics::memory::zeroed(nd, ns));
  cplx* q = out.data();
  // Columns run in parallel, and each one writes only its own nd entries.
  QX_TRY(numerics::parallel::try_map(ns, true, [&](std::uint64_t j) -> Result<bool> {
    const Mode& mj = source[j];
    const auto& list = rows[detail::order_slot(mj.m)];
    cplx* column = q + j * nd;
    for (std::uint64_t s = 0; s < n; ++s) {
      const detail::Geometry& g = store.geometry[s];
      const double dr = radii[s], ds = slopes[s];
      // Only with the radial area factor does the weight depend on r: weight sin r becomes weight
      // sin dr.
      const double dw = radial_area_factor ? surface.weight[s] * g.sin * dr : 0.0;
      // This is the tangent of n = (r sin - s cos, 0, r cos + s sin) for dr and ds.
      const std::array<double, 3> dn{g.sin * dr - g.cos * ds, 0.0, g.cos * dr + g.sin * ds};
      const cplx* b = store.source(s, j);
      // Only rows whose order equals the column's order are nonzero, so the other rows are
      // skipped.
      for (std::uint32_t i : list) {
        const cplx* a = store.destination(s, i);
        const std::size_t t = 2 * destination[i].pol + mj.pol;
        const cplx c = detail::cross_dot(a, b, g.normal);
        const cplx dc = detail::cross_dot(a + 3, b, g.normal) + detail::cross_dot(a, b + 3, g.normal) +
                        detail::cross_dot(a, b, dn);
        // The product rule applies to w F c: the weight's tangent, the factor's tangent, then the
        // cross-dot's tangent.
        column[i] += dw * f[t] * c + g.weight * df[t] * c + g.weight * f[t] * dc;
      }
    }
    return true;
  }));
  // The sum is checked for finiteness after all columns finish, because finite inputs can still
  // overflow.
  const cplx* end = q + nd * ns;
  for (const cplx* p = q; p != end; ++p) {
    if (!finite(*p)) return Error::non_finite("non-finite EBCM tangent");
  }
  return out;
}

Result<QmatGradient> QmatResidual::pullback(std::span<const cplx> cotangent) const {
  const std::uint64_t nd = destination.size(), ns = source.size(), n = surface.theta.size();
  // The cotangent is column-major with nd rows and ns columns, so entry (i, j) sits at i + j nd.
  bool ok = cotangent.size() == nd * ns;
  for (std::size_t k = 0; ok && k < cotangent.size(); ++k) ok = finite(cotangent[k]);
  if (!ok) return Error::invalid_input("invalid EBCM cotangent");

  const auto rows = rows_by_order();
  const auto f = detail::factors(zs);
  QX_TRY_ASSIGN(auto sets, wave_sets());
  const fields::WaveSet& dw = sets.first;
  const fields::WaveSet& sw = sets.second;

  // Samples run in parallel, each with its own caches and buffers. The per-sample partials are
  // combined afterwards.
  QX_TRY_ASSIGN(std::vector<Partial> parts, numerics::parallel::try_map(n, true, [&](std::uint64_t s) -> Result<Partial> {
    const detail::Geometry g = detail::sample_geometry(surface, s, radial_area_factor);
    QX_TRY_ASSIGN(auto dc, fields::SampleCache<4>::create(dw));
    QX_TRY_ASSIGN(auto sc, fields::SampleCache<4>::create(sw));
    // Per mode: value (3), d/dr (3), d/dk (3).
    QX_TRY_ASSIGN(std::vector<cplx> full, numerics::memory::allocate<cplx>(15 * (nd + ns)));
    // Each mode is packed as its value, its radial derivative and its wavenumber derivative, three
    // entries each.
    QX_TRY_ASSIGN(std::vector<cplx> w9, numerics::memory::allocate<cplx>(9 * (nd + ns)));
    QX_TRY(evaluate_waves(dw, nd, g.point, dc, full.data()));
    QX_TRY(evaluate_waves(sw, ns, g.point, sc, full.data() + 15 * nd));
    for (std::uint64_t i = 0; i < nd + ns; ++i) {
      const cplx* w = full.data() + 15 * i;
      for (int c = 0; c < 3; ++c) {
        w9[9 * i + c] = w[c];
        w9[9 * i + 3 + c] = along_radius(w, c, g.sin, g.cos);
        w9[9 * i + 6 + c] = w[12 + c];
      }
    }
    // These are dn/dr and dn/ds. The trailing underscore keeps the name apart from the source
    // count ns.
    const std::array<double, 3> nr{g.sin, 0.0, g.cos}, ns_{-g.cos, 0.0, g.sin};
    // This is the derivative of the weight per unit radius, and it is zero without the radial area
    // factor.
    const double dwr = radial_area_factor ? surface.weight[s] * g.sin : 0.0;
    Partial p;
    for (std::uint64_t j = 0; j < ns; ++j) {
      const Mode& mj = source[j];
      const cplx* b = w9.data() + 9 * (nd + j);
      for (std::uint32_t i : rows[detail::order_slot(mj.m)]) {
        const cplx gij = cotangent[i + j * nd];
        // Zero cotangent entries add nothing and are skipped.
        if (gij.real() == 0.0 && gij.imag() == 0.0) continue;
        const cplx* a = w9.data() + 9 * i;
        const std::uint8_t pi = destination[i].pol, pj = mj.pol;
        const cplx fij = f[2 * pi + pj];
        const cplx c = detail::cross_dot(a, b, g.normal);
        const cplx dcr = detail::cross_dot(a + 3, b, g.normal) + detail::cross_dot(a, b + 3, g.normal) +
                         detail::cross_dot(a, b, nr);
        const cplx dcs = detail::cross_dot(a, b, ns_);
        const cplx cg = std::conj(gij);
        // Radius and slope are real, so their gradient is Re(conj(g) times the derivative).
        p.radius += (cg * (g.weight * fij * dcr + dwr * fij * c)).real();
        p.slope += (cg * (g.weight * fij * dcs)).real();
        // The wavenumbers are complex, so their gradient is g times conj(derivative). The
        // destination's pi goes to slot pi and the source's pj to slot 2 + pj.
        p.ks[pi] += gij * std::conj(g.weight * fij * detail::cross_dot(a + 6, b, g.normal));
        p.ks[2 + pj] += gij * std::conj(g.weight * fij * detail::cross_dot(a, b + 6, g.normal));
        // F = (2 pj - 1) z0 + (2 pi - 1) z1 is linear. For example, pi = 0 and pj = 1 give F = z0
        // - z1, with dF/dz0 = 1 and dF/dz1 = -1.
        p.zs[0] += gij * std::conj(g.weight * (2.0 * pj - 1.0) * c);
        p.zs[1] += gij * std::conj(g.weight * (2.0 * pi - 1.0) * c);
      }
    }
    return p;
  }));

  QmatGradient out;
  QX_TRY_ASSIGN(out.radii, numerics::memory::allocate<double>(n));
  QX_TRY_ASSIGN(out.slopes, numerics::memory::allocate<double>(n));
  // The partials are summed in ascending sample order, so the result does not depend on the thread
  // count.
  for (std::uint64_t s = 0; s < n; ++s) {
    out.radii[s] = parts[s].radius;
    out.slopes[s] = parts[s].slope;
    for (int k = 0; k < 4; ++k) out.ks[k] += parts[s].ks[k];
    for (int k = 0; k < 2; ++k) out.zs[k] += parts[s].zs[k];
  }
  return out;
}

}  // namespace quorix_core::ebcm
