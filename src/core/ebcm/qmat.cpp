/*
 * Builds the extended-boundary-condition Q matrix by storing the inputs in a QmatResidual,
 * validating them, building a destination and a source wave set and evaluating both at every
 * surface sample in parallel. A second parallel stage then sums each column over the samples and
 * applies the polarisation factor. The residual's validate, wave_sets and rows_by_order are also
 * used by the derivative and saved-state code, which rebuild the same wave sets from the stored
 * inputs. evaluate_waves resets the per-sample cache it is given before filling either the values
 * form or the derivative form.
 */
#include "core/ebcm/qmat.hpp"

#include <cmath>
#include <numbers>

#include "core/ebcm/geometry.hpp"
#include "core/ebcm/samples.hpp"
#include "core/numerics/parallel/parallel.hpp"

namespace quorix_core::ebcm {

namespace {

constexpr const char* kInvalidSurface =
    "require nonempty modes, finite matching surface samples, positive radii and polar angles in [0, pi]";

bool finite(const cplx& z) noexcept { return std::isfinite(z.real()) && std::isfinite(z.imag()); }

// The pair handed to a wave set of row `row`: each polarisation present uses
// its own wavenumber, a missing one borrows the other's.
std::array<cplx, 2> wavenumber_pair(const std::vector<Mode>& modes, const std::array<cplx, 2>& row) {
  bool has[2] = {false, false};
  // Masking with 1 keeps the index at 0 or 1.
  for (const Mode& m : modes) has[m.pol & 1] = true;
  return {has[0] ? row[0] : row[1], has[1] ? row[1] : row[0]};
}

Result<fields::WaveSet> wave_set(const std::vector<Mode>& modes, bool negate, const std::array<cplx, 2>& row,
                                 bool singular) {
  basis::Basis<Mode> b;
  QX_TRY(numerics::memory::reserve(b.modes, modes.size()));
  // Every mode sits at position 0. Destination orders are negated so that the wave of order -m_i
  // is the one paired with a source mode of order m_i.
  for (const Mode& m : modes) b.modes.push_back({0, Mode{m.l, negate ? -m.m : m.m, m.pol}});
  b.positions.push_back({0.0, 0.0, 0.0});
  return fields::WaveSet::create(basis::MultipoleBasis(std::move(b)), wavenumber_pair(modes, row), true, singular);
}

}  // namespace

// The surface must be nonempty, with all four columns of equal length, polar angles in [0, pi],
// finite positive radii, and finite weights and slopes. Weights may be zero or negative.
Status QmatResidual::validate() const {
  const Surface& s = surface;
  const std::size_t n = s.theta.size();
  bool ok = n >= 1 && !destination.empty() && !source.empty() && s.weight.size() == n && s.radius.size() == n &&
            s.slope.size() == n;
  // A NaN angle fails both comparisons and is rejected.
  for (std::size_t i = 0; ok && i < n; ++i) ok = s.theta[i] >= 0.0 && s.theta[i] <= std::numbers::pi;
  for (std::size_t i = 0; ok && i < n; ++i) ok = std::isfinite(s.radius[i]) && s.radius[i] > 0.0;
  for (std::size_t i = 0; ok && i < n; ++i) ok = std::isfinite(s.weight[i]);
  for (std::size_t i = 0; ok && i < n; ++i) ok = std::isfinite(s.slope[i]);
  for (const auto& row : ks) {
    for (const cplx& k : row) ok = ok && finite(k);
  }
  for (const cplx& z : zs) ok = ok && finite(z);
  if (!ok) return Error::invalid_input(kInvalidSurface);
  for (const auto* list : {&destination, &source}) {
    for (const Mode& m : *list) {
      // Modes are checked only once the surface and constants have passed.
      if (!sw::is_valid(m)) return Error::invalid_input("invalid spherical mode");
    }
  }
  return {};
}

Result<std::pair<fields::WaveSet, fields::WaveSet>> QmatResidual::wave_sets() const {
  QX_TRY_ASSIGN(fields::WaveSet d, wave_set(destination, true, ks[0], false));
  QX_TRY_ASSIGN(fields::WaveSet s, wave_set(source, false, ks[1], singular));
  return std::pair{std::move(d), std::move(s)};
}

std::vector<std::vector<std::uint32_t>> QmatResidual::rows_by_order() const {
  std::vector<std::vector<std::uint32_t>> rows(2 * sw::kMaxDegree + 1);
  for (std::size_t i = 0; i < destination.size(); ++i) {
    // Indices are pushed in increasing i, so each order's list is ascending.
    rows[detail::order_slot(destination[i].m)].push_back(static_cast<std::uint32_t>(i));
  }
  return rows;
}

Status evaluate_waves(const fields::WaveSet& waves, std::size_t count, const fields::Point& point,
                      fields::SampleCache<0>& cache, cplx* out) {
  // One cache is reused for many points, so it is reset before each point.
  cache.reset();
  for (std::size_t i = 0; i < count; ++i) QX_TRY(waves.sample<0>(i, point, cache, out + 3 * i));
  return {};
}

Status evaluate_waves(const fields::WaveSet& waves, std::size_t count, const fields::Point& point,
                      fields::SampleCache<4>& cache, cplx* out) {
  cache.reset();
  fields::WaveSample w;
  for (std::size_t i = 0; i < count; ++i) {
    QX_TRY(waves.sample<4>(i, point, cache, w.data()));
    std::copy_n(w.data(), 15, out + 15 * i);
  }
  return {};
}

Result<Qmat> qmat(std::vector<Mode> destination, std::vector<Mode> source, Surface surface, const Wavenumbers& ks,
                  const std::array<cplx, 2>& zs, bool singular, bool radial_area_factor) {
  Qmat out;
  QmatResidual& r = out.residual;
  r.destination = std::move(destination);
  r.source = std::move(source);
  r.surface = std::move(surface);
  r.ks = ks;
  r.zs = zs;
  r.singular = singular;
  r.radial_area_factor = radial_area_factor;
  QX_TRY(r.validate());
  QX_TRY_ASSIGN(auto sets, r.wave_sets());
  const fields::WaveSet& dw = sets.first;
  const fields::WaveSet& sw = sets.second;
  const std::uint64_t nd = r.destination.size();
  // Destination waves are stored grouped by order (the rows of one order in
  // ascending row order), so a column reads one contiguous run per sample.
  const auto rows = r.rows_by_order();
  // start[o] is the first packed slot of order o, and slot[i] is row i's packed slot. For example,
  // orders [1, 0, 1] give row 1 slot 0 and rows 0 and 2 slots 1 and 2, with start of order 1 equal
  // to 1.
  std::vector<std::uint64_t> start(rows.size()), slot(nd);
  for (std::size_t o = 0, next = 0; o < rows.size(); ++o) {
    start[o] = next;
    for (std::uint32_t i : rows[o]) slot[i] = next++;
  }
  QX_TRY_ASSIGN(detail::SampleStore store,
                detail::SampleStore::evaluate<0>(r, dw, sw, 3, [&](std::uint64_t, const detail::Geometry& g, cplx* a,
                                                                    cplx* b, auto& dc, auto& sc) -> Status {
                  QX_TRY_ASSIGN(std::vector<cplx> waves, numerics::memory::allocate<cplx>(3 * nd));
                  QX_TRY(evaluate_waves(dw, nd, g.point, dc, waves.data()));
                  // (a x b) . n = (n x a) . b: keep w (n x a) per destination mode.
                  const auto& n = g.normal;
                  // Because the normal's y component is zero, n x a reduces to (-n2 a1, n2 a0 - n0
                  // a2, n0 a1). Each value is pre-scaled by the sample weight.
                  for (std::uint64_t i = 0; i < nd; ++i) {
                    const cplx* u = waves.data() + 3 * i;
                    cplx* v = a + 3 * slot[i];
                    v[0] = g.weight * (-n[2] * u[1]);
                    v[1] = g.weight * (n[2] * u[0] - n[0] * u[2]);
                    v[2] = g.weight * (n[0] * u[1]);
                  }
                  // Source waves go straight into the sample's source slice.
                  return evaluate_waves(sw, r.source.size(), g.point, sc, b);
                }));

  const auto f = detail::factors(r.zs);
  QX_TRY_ASSIGN(out.matrix, numerics::memory::zeroed(nd, r.source.size()));
  cplx* q = out.matrix.data();
  QX_TRY(numerics::parallel::try_map(r.source.size(), true, [&](std::uint64_t j) -> Result<bool> {
    const Mode& mj = r.source[j];
    const std::size_t o = detail::order_slot(mj.m);
    const auto& list = rows[o];
    cplx* column = q + j * nd;
    for (std::uint64_t s = 0; s < store.count; ++s) {
      const cplx* b = store.source(s, j);
      const cplx* v = store.destination(s, start[o]);
      // The k-th row of the list sits in packed slot start[o] + k, so v + 3k belongs to row
      // list[k].
      for (std::size_t k = 0; k < list.size(); ++k) column[list[k]] += detail::dot3(v + 3 * k, b);
    }
    // F does not depend on the sample, so it is applied once after the sum.
    for (std::uint32_t i : list) column[i] *= f[2 * r.destination[i].pol + mj.pol];
    return true;
  }));
  const cplx* end = q + nd * r.source.size();
  for (const cplx* p = q; p != end; ++p) {
    if (!finite(*p)) return Error::non_finite("non-finite EBCM integral");
  }
  return out;
}

}  // namespace quorix_core::ebcm
