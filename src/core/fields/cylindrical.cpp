// The cylindrical modes of a wave set: M and N waves from the scalar
// harmonics W_n = Z_n(k_rho rho) e^(i n phi) e^(i kz z), n = m - 1, m, m + 1,
//   M = ((i / 2)(W_(m-1) + W_(m+1)), (W_(m+1) - W_(m-1)) / 2, 0)
//   N = ((i kz / 2k)(W_(m-1) - W_(m+1)), -(kz / 2k)(W_(m-1) + W_(m+1)), (k_rho / k) W_m).
// Near the axis (regular waves, |k_rho rho| < 0.5) the harmonics come from
// their Cartesian series, finite on the axis; elsewhere from one radial
// function of order m and the recurrences Z_(m -+ 1) = m Z / u +- Z'.
// Derivatives ride on jets: x, y, z of the point, k, and kz (width 5).
#include <cmath>
#include <cstring>

#include "core/cw/cartesian.hpp"
#include "core/fields/waveset.hpp"
#include "core/special/bessel/radial.hpp"

namespace quorix_core::fields {

namespace {

using numerics::jet::Jet;

constexpr const char* kLabel = "require finite kz, |m| <= 128 and polarization 0 or 1";
constexpr const char* kInputs = "require a finite nonzero wavenumber and finite field position";
constexpr const char* kCutoff = "cylindrical cutoff requires a limiting formulation";
constexpr const char* kOnAxis = "outgoing cylindrical wave is singular on the axis";
constexpr double kSeriesRadius = 0.5;

std::uint64_t bits(double v) noexcept {
  std::uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

}  // namespace

template <std::size_t N>
Status WaveSet::cylindrical(std::size_t mode_index, const Point& point, SampleCache<N>& cache, cplx* out) const {
  using J = Jet<N>;
  const auto& b = std::get<1>(basis_);
  const auto& [p, mode] = b.modes[mode_index];
  const std::size_t w = chiral() ? mode.pol : 0;
  const cplx k = ks_[w];
  if (!(cache.cylindrical_valid_ && cache.cylindrical_position_ == p && cache.cylindrical_w_ == w &&
        cache.cylindrical_m_ == mode.m && cache.cylindrical_kz_ == bits(mode.kz))) {
    if (!std::isfinite(mode.kz) || mode.m < -128 || mode.m > 128 || mode.pol > 1) return Error::invalid_input(kLabel);
    const basis::Position& origin = b.positions[p];
    const Point d{point[0] - origin[0], point[1] - origin[1], point[2] - origin[2]};
    if (!std::isfinite(k.real()) || !std::isfinite(k.imag()) || !std::isfinite(d[0]) || !std::isfinite(d[1]) ||
        !std::isfinite(d[2]) || (k.real() == 0.0 && k.imag() == 0.0)) {
      return Error::invalid_input(kInputs);
    }
    auto direction = [](cplx v, std::size_t i) {
      if constexpr (N > 0) {
        if (i < N) return J::variable(v, i);
      }
      return J::constant(v);
    };
    const std::array<J, 3> dj{direction({d[0], 0.0}, 0), direction({d[1], 0.0}, 1), direction({d[2], 0.0}, 2)};
    const J kj = direction(k, 3);
    const J kzj = direction({mode.kz, 0.0}, 4);
    const J k_rho = cw::transverse(kj, kzj);
    if (k_rho.value.real() == 0.0 && k_rho.value.imag() == 0.0) return Error::invalid_input(kCutoff);
    const double rho = std::hypot(d[0], d[1]);
    const std::int32_t m = mode.m;
    J lower, middle, upper;  // W_(m-1), W_m, W_(m+1)
    const double krho = std::hypot(k_rho.value.real() * rho, k_rho.value.imag() * rho);
    if (!singular_ && krho < kSeriesRadius) {
      lower = cw::cartesian::regular_harmonic<N>(m - 1, k_rho, dj, kzj);
      middle = cw::cartesian::regular_harmonic<N>(m, k_rho, dj, kzj);
      upper = cw::cartesian::regular_harmonic<N>(m + 1, k_rho, dj, kzj);
    } else {
      if (rho == 0.0) return Error::non_finite(kOnAxis);
      const J rj = (dj[0] * dj[0] + dj[1] * dj[1]).sqrt();
      const J u = k_rho * rj;
      QX_TRY_ASSIGN(const auto z, special::bessel::cylindrical_radial(m, singular_, u.value));
      const J Z = u.chain(z.value, z.first);
      const J Zp = u.chain(z.first, z.second);
      const J e = (dj[0] + dj[1] * cplx{0.0, 1.0}) / rj;
      const J E = (kzj * dj[2] * cplx{0.0, 1.0}).exp() * e.powi(m);
      const J A = Z * cplx{static_cast<double>(m), 0.0} / u;
      lower = (Zp + A) * E / e;
      middle = Z * E;
      upper = (A - Zp) * E * e;
    }
    const J S = lower + upper;
    const J D = lower - upper;
    const J half_kz = kzj / (kj * cplx{2.0, 0.0});
    cache.wave_m_ = {S * cplx{0.0, 0.5}, (upper - lower) * cplx{0.5, 0.0}, J::zero()};
    cache.wave_n_ = {half_kz * D * cplx{0.0, 1.0}, -(half_kz * S), k_rho / kj * middle};
    cache.cylindrical_valid_ = true;
    cache.cylindrical_position_ = p;
    cache.cylindrical_w_ = w;
    cache.cylindrical_m_ = mode.m;
    cache.cylindrical_kz_ = bits(mode.kz);
  }
  for (int c = 0; c < 3; ++c) {
    J v;
    if (helicity_) {
      const double sign = 2.0 * mode.pol - 1.0;
      v = (cache.wave_n_[c] + cache.wave_m_[c] * cplx{sign, 0.0}) * cplx{kHelicityWeight, 0.0};
    } else {
      v = mode.pol == 0 ? cache.wave_m_[c] : cache.wave_n_[c];
    }
    out[c] = v.value;
    if constexpr (N >= 4) {
      for (int dd = 0; dd < 3; ++dd) out[3 + 3 * c + dd] = v.derivatives[dd];
      out[12 + c] = v.derivatives[3];
    }
    if constexpr (N == 5) out[15 + c] = v.derivatives[4];
    if constexpr (N == 4) out[15 + c] = cplx{};
  }
  return {};
}

template Status WaveSet::cylindrical<0>(std::size_t, const Point&, SampleCache<0>&, cplx*) const;
template Status WaveSet::cylindrical<4>(std::size_t, const Point&, SampleCache<4>&, cplx*) const;
template Status WaveSet::cylindrical<5>(std::size_t, const Point&, SampleCache<5>&, cplx*) const;

}  // namespace quorix_core::fields
