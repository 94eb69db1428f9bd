/*
 * Builds WaveSet values from a validated basis and its two wavenumbers, and evaluates one mode at
 * one point through a SampleCache. For spherical bases, construction groups modes by position and,
 * when the wavenumbers differ, by polarization. It records whether each group gets a whole
 * solid-harmonic table and whether its degrees allow one batched Hankel call. Sampling reuses the
 * cached scaled geometry, radial values per group and degree, evaluated tables and last raw parts.
 * None of the cache keys include the point itself, so a cache must be reset before it samples
 * another point.
 */
#include "core/fields/waveset.hpp"

#include <algorithm>
#include <cmath>
#include <new>

#include "core/numerics/complex.hpp"
#include "core/special/bessel/radial.hpp"

namespace quorix_core::fields {

namespace {

namespace harmonics = special::harmonics;
using harmonics::Carry;

// The statement of bad_alloc as the OutOfMemory error of `count` entries.
template <class F>
auto allocating(std::uint64_t count, std::uint64_t size, F&& f) -> decltype(f()) {
  // Turns a bad_alloc thrown inside f into Error::out_of_memory(count, size), returned as a
  // Result.
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return Error::out_of_memory(count, size);
  }
}

// Solid data slots per (l, m): value, gradient and Hessian; values form
// value and gradient.
template <std::size_t N>
constexpr std::size_t kSolidBlock = N == 0 ? 4 : 13;

template <std::size_t N>
void store_solid(cplx* out, const harmonics::SolidHarmonic& h) noexcept {
  out[0] = h.value;
  for (int i = 0; i < 3; ++i) out[1 + i] = h.gradient[i];
  if constexpr (N != 0) {
    for (int i = 0; i < 9; ++i) out[4 + i] = h.hessian[i];
  }
}

}  // namespace

// ---- construction ------------------------------------------------------------

Result<WaveSet> WaveSet::create(basis::MultipoleBasis basis, std::array<cplx, 2> ks, bool helicity, bool singular) {
  // The basis validates itself first, so of_valid_basis checks only the wavenumbers.
  QX_TRY(std::visit([](const auto& b) { return b.validate(); }, basis));
  return of_valid_basis(std::move(basis), ks, helicity, singular);
}

Result<WaveSet> WaveSet::of_valid_basis(basis::MultipoleBasis basis, std::array<cplx, 2> ks, bool helicity,
                                        bool singular) {
  QX_TRY(basis::validate_wavenumbers(ks, helicity, false));
  WaveSet w;
  w.ks_ = ks;
  w.helicity_ = helicity;
  w.singular_ = singular;
  // Variant index 1 is sampled by the cylindrical path, so it gets none of the spherical tables.
  if (basis.index() == 1) {
    w.basis_ = std::move(basis);
    return w;
  }
  const auto& b = std::get<0>(basis);
  const std::size_t positions = b.positions.size();
  // Equal wavenumbers put both polarizations of position p in group 2p. Different wavenumbers send
  // pol 1 to 2p + 1, matching the index w used in sampling.
  const bool chiral = ks[0] != ks[1];
  QX_TRY(allocating(2 * positions + b.modes.size(), 16, [&]() -> Status {
    std::vector<std::vector<std::pair<std::int32_t, std::int32_t>>> groups(2 * positions);
    std::vector<std::uint64_t> runs(positions, 0);
    std::uint32_t lmax_all = 0;
    for (std::size_t j = 0; j < b.modes.size(); ++j) {
      const auto& [p, mode] = b.modes[j];
      // runs[p] counts the separate stretches of position p in mode order. A table is kept only
      // for a position with a single stretch, because a cache holds one evaluated table per w and
      // rebuilds it whenever the position changes.
      if (j == 0 || b.modes[j - 1].first != p) ++runs[p];
      groups[2 * p + (chiral ? mode.pol : 0)].emplace_back(static_cast<std::int32_t>(mode.l), mode.m);
      lmax_all = std::max(lmax_all, mode.l);
    }
    w.solid_tables_.resize(groups.size());
    w.degree_ranges_.resize(groups.size());
    for (std::size_t g = 0; g < groups.size(); ++g) {
      auto& pairs = groups[g];
      if (pairs.empty()) continue;
      // Duplicate (l, m) pairs collapse here, so the degree sums and gaps count each harmonic
      // once.
      std::sort(pairs.begin(), pairs.end());
      pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
      const std::int32_t lmax = pairs.back().first;
      std::uint64_t sum = 0;
      for (const auto& pr : pairs) sum += static_cast<std::uint64_t>(pr.first);
      const auto bound = static_cast<std::uint64_t>(lmax + 1);
      // Example: all modes with l = 1..3 sum to 3 + 10 + 21 = 34, which is at least 2 * 4^2 = 32,
      // so the group gets a table. l = 1..2 sums to 13, below 18, so those harmonics are evaluated
      // per mode.
      if (sum >= 2 * bound * bound && runs[g / 2] == 1) w.solid_tables_[g].emplace(lmax);
      bool ranged = true;
      // A group's degrees count as a range when consecutive distinct degrees differ by at most 2.
      // Sampling then fills lmin..lmax from one Hankel call.
      for (std::size_t i = 1; i < pairs.size(); ++i) {
        if (pairs[i].first - pairs[i - 1].first > 2) {
          ranged = false;
          break;
        }
      }
      if (ranged) {
        w.degree_ranges_[g] = std::pair{static_cast<std::uint32_t>(pairs.front().first), static_cast<std::uint32_t>(lmax)};
      }
    }
    w.normalizations_.reserve(b.modes.size());
    for (const auto& [p, mode] : b.modes) {
      w.normalizations_.push_back(normalization(static_cast<std::int32_t>(mode.l), mode.m));
    }
    // Each group has slots for degrees 0..lmax_all + 2, because a mode of degree l reads R_l,
    // R_(l+1) and R_(l+2).
    w.radial_stride_ = static_cast<std::size_t>(lmax_all) + 3;
    return {};
  }));
  // The basis is moved in only after the lambda, which reads the modes through b, a reference into
  // it.
  w.basis_ = std::move(basis);
  return w;
}

std::size_t WaveSet::mode_count() const noexcept {
  return std::visit([](const auto& b) { return b.modes.size(); }, basis_);
}

std::size_t WaveSet::position_count() const noexcept {
  return std::visit([](const auto& b) { return b.positions.size(); }, basis_);
}

std::uint64_t WaveSet::position_index(std::size_t mode) const noexcept {
  return std::visit([&](const auto& b) { return b.modes[mode].first; }, basis_);
}

std::uint8_t WaveSet::polarization(std::size_t mode) const noexcept {
  return std::visit([&](const auto& b) { return b.modes[mode].second.pol; }, basis_);
}

std::optional<std::int32_t> WaveSet::table_degree(std::size_t group) const noexcept {
  if (group >= solid_tables_.size() || !solid_tables_[group]) return std::nullopt;
  return solid_tables_[group]->degree();
}

// ---- cache -------------------------------------------------------------------

template <std::size_t N>
Result<SampleCache<N>> SampleCache<N>::create(const WaveSet& waves) {
  // There is one slot per group and degree. Example: 2 positions with lmax_all = 5 give a stride
  // of 8 and 32 slots.
  const std::uint64_t slots = 2 * static_cast<std::uint64_t>(waves.position_count()) * waves.radial_stride();
  return allocating(slots, 16, [&]() -> Result<SampleCache<N>> {
    SampleCache<N> c;
    c.radial_.resize(slots);
    c.radial_filled_.assign(slots, 0);
    // radial_used_ lists the filled slots, so reset() clears only those.
    c.radial_used_.reserve(std::min<std::uint64_t>(slots, 64));
    return c;
  });
}

// Invalidates the geometry, the parts and both evaluated tables while keeping their storage
// allocated.
template <std::size_t N>
void SampleCache<N>::reset() noexcept {
  spherical_valid_ = false;
  cylindrical_valid_ = false;
  geometry_valid_ = false;
  for (std::size_t s : radial_used_) radial_filled_[s] = 0;
  radial_used_.clear();
  solid_[0].present = false;
  solid_[1].present = false;
}

// Only N = 0, 4 and 5 exist; N = 0 samples values only, the others samples derivatives too.
template class SampleCache<0>;
template class SampleCache<4>;
template class SampleCache<5>;

// ---- sampling ----------------------------------------------------------------

template <std::size_t N>
Status WaveSet::sample(std::size_t mode, const Point& point, SampleCache<N>& cache, cplx* out) const {
  if (basis_.index() == 1) return cylindrical<N>(mode, point, cache, out);
  return spherical<N>(mode, point, cache, out);
}

template <std::size_t N>
Result<WaveSample> WaveSet::wave(std::size_t mode, const Point& point, SampleCache<N>& cache) const {
  WaveSample out{};
  QX_TRY(sample<N>(mode, point, cache, out.data()));
  return out;
}

template <std::size_t N>
Status WaveSet::spherical(std::size_t mode_index, const Point& point, SampleCache<N>& cache, cplx* out) const {
  constexpr bool kFull = N != 0;
  const auto& b = std::get<0>(basis_);
  const auto& [p, mode] = b.modes[mode_index];
  // w selects the wavenumber: the polarization for chiral sets, otherwise 0.
  const std::size_t w = chiral() ? mode.pol : 0;
  const cplx k = ks_[w];
  const auto l = static_cast<std::int32_t>(mode.l);
  // The raw parts depend only on position, w, l and m. Consecutive modes that differ only in
  // polarization therefore redo just combine.
  if (!(cache.spherical_valid_ && cache.spherical_position_ == p && cache.spherical_w_ == w &&
        cache.spherical_l_ == l && cache.spherical_m_ == mode.m)) {
    if (!(cache.geometry_valid_ && cache.geometry_position_ == p && cache.geometry_w_ == w)) {
      const basis::Position& origin = b.positions[p];
      const Point d{point[0] - origin[0], point[1] - origin[1], point[2] - origin[2]};
      if (k.real() * k.real() + k.imag() * k.imag() == 0.0 || !std::isfinite(d[0]) || !std::isfinite(d[1]) ||
          !std::isfinite(d[2])) {
        return Error::invalid_input(kWaveInputs);
      }
      // Scale length: the largest offset component (outgoing waves off their
      // origin), else at least 1 / max(|Re k|, |Im k|).
      const double J = std::fmax(std::fabs(d[0]), std::fmax(std::fabs(d[1]), std::fabs(d[2])));
      // Example with k = 1. An offset of (3, 0, 0) gives H = 3 and a scaled offset of (1, 0, 0)
      // for either kind of wave. A regular wave at offset (0.2, 0, 0) gets H = max(1, 0.2) = 1.
      const double H =
          (singular_ && J != 0.0) ? J : std::fmax(1.0 / std::fmax(std::fabs(k.real()), std::fabs(k.imag())), J);
      cache.scaled_ = {d[0] / H, d[1] / H, d[2] / H};
      const Point& ds = cache.scaled_;
      cache.squared_ = ds[0] * ds[0] + ds[1] * ds[1] + ds[2] * ds[2];
      cache.radius_ = std::sqrt(cache.squared_);
      cache.scaled_k_ = {k.real() * H, k.imag() * H};
      cache.scale_ = H;
      cache.geometry_valid_ = true;
      cache.geometry_position_ = p;
      cache.geometry_w_ = w;
    }
    const Point& ds = cache.scaled_;
    const double K = cache.squared_, r = cache.radius_, H = cache.scale_;
    const cplx kd = cache.scaled_k_;
    const std::size_t g = 2 * p + w;
    const std::size_t base = g * radial_stride_;
    constexpr std::uint32_t kExtra = kFull ? 2 : 1;
    auto fill = [&](std::size_t slot, cplx v) {
      cache.radial_[slot] = v;
      cache.radial_filled_[slot] = 1;
      cache.radial_used_.push_back(slot);
    };
    // Outgoing ranged groups fill degrees lmin..lmax + kExtra from one call, once per point,
    // because a filled lmin slot marks that work as done. When z is zero or non-finite, this step
    // is skipped and the per-degree loop below handles every degree.
    if (singular_ && degree_ranges_[g]) {
      const auto [lmin, lmax] = *degree_ranges_[g];
      const cplx z{kd.real() * r, kd.imag() * r};
      if (!cache.radial_filled_[base + lmin] && std::isfinite(z.real()) && std::isfinite(z.imag()) &&
          (z.real() != 0.0 || z.imag() != 0.0)) {
        QX_TRY_ASSIGN(const auto hs, special::bessel::spherical_hankels(lmin, lmax + kExtra, z));
        for (std::uint32_t n = lmin; n <= lmax + kExtra; ++n) {
          const cplx h = hs[n - lmin];
          if (!std::isfinite(h.real()) || !std::isfinite(h.imag())) {
            return Error::special_function("non-finite Bessel result");
          }
          const double rn = std::pow(r, static_cast<double>(n));
          if (!cache.radial_filled_[base + n]) fill(base + n, cplx{h.real() / rn, h.imag() / rn});
        }
      }
    }
    std::array<cplx, 3> radial{};
    // kExtra is 2 when derivatives are needed and 1 for values only. With kExtra = 1, radial[2]
    // stays zero, and spherical_parts<false> never reads it.
    for (std::uint32_t n = 0; n <= kExtra; ++n) {
      const std::size_t slot = base + mode.l + n;
      if (!cache.radial_filled_[slot]) {
        QX_TRY_ASSIGN(const cplx v, scaled_radial(mode.l + n, singular_, kd, r));
        fill(slot, v);
      }
      radial[n] = cache.radial_[slot];
    }
    SolidData solid{};
    // Tabled groups evaluate every harmonic up to the table degree once per position and w, then
    // copy one block. The index l(l + 1) + m puts l = 2, m = -1 at 5.
    if (const auto& table = solid_tables_[g]) {
      auto& eval = cache.solid_[w];
      if (!eval.present || eval.position != p) {
        const auto bound = static_cast<std::size_t>(table->degree()) + 1;
        const std::size_t size = bound * bound * kSolidBlock<N>;
        QX_TRY(allocating(size, 16, [&]() -> Status {
          eval.data.resize(size);
          return {};
        }));
        cplx* data = eval.data.data();
        auto store = [&](std::size_t index, std::int32_t, const harmonics::SolidHarmonic& h) {
          store_solid<N>(data + index * kSolidBlock<N>, h);
        };
        if constexpr (kFull) {
          table->template visit<Carry::Hessian>(ds, store);
        } else {
          table->template visit<Carry::Gradient>(ds, store);
        }
        eval.present = true;
        eval.position = p;
      }
      const std::size_t index = static_cast<std::size_t>(l) * static_cast<std::size_t>(l + 1) + mode.m;
      std::copy_n(eval.data.data() + index * kSolidBlock<N>, kSolidBlock<N>, solid.begin());
    } else if constexpr (kFull) {
      store_solid<N>(solid.data(), harmonics::solid<Carry::Hessian>(l, mode.m, ds));
    } else {
      store_solid<N>(solid.data(), harmonics::solid<Carry::Gradient>(l, mode.m, ds));
    }
    spherical_parts<kFull>(l, ds, solid, radial, kd, K, H, cache.parts_);
    cache.spherical_valid_ = true;
    cache.spherical_position_ = p;
    cache.spherical_w_ = w;
    cache.spherical_l_ = l;
    cache.spherical_m_ = mode.m;
  }
  const auto [s, t] = polarization_weights(mode.pol, helicity_);
  combine(cache.parts_, normalizations_[mode_index], s, t, out, kFull ? 15 : 3);
  // For full samples, the three entries after the spherical terms are set to zero.
  if constexpr (kFull) std::fill_n(out + 15, 3, cplx{});
  return {};
}

template Result<WaveSample> WaveSet::wave<0>(std::size_t, const Point&, SampleCache<0>&) const;
template Result<WaveSample> WaveSet::wave<4>(std::size_t, const Point&, SampleCache<4>&) const;
template Result<WaveSample> WaveSet::wave<5>(std::size_t, const Point&, SampleCache<5>&) const;
template Status WaveSet::sample<0>(std::size_t, const Point&, SampleCache<0>&, cplx*) const;
template Status WaveSet::sample<4>(std::size_t, const Point&, SampleCache<4>&, cplx*) const;
template Status WaveSet::sample<5>(std::size_t, const Point&, SampleCache<5>&, cplx*) const;

}  // namespace quorix_core::fields
