// Per-sample storage of the Q-matrix stages: the geometry of every sample and
// `width` complex numbers per destination and source mode, filled in
// parallel over the samples (each sample writes only its own slice) and read
// by the column stages.
#pragma once

#include <cstdint>
#include <vector>

#include "core/ebcm/geometry.hpp"
#include "core/numerics/parallel/parallel.hpp"
#include "core/numerics/reserve.hpp"

namespace quorix_core::ebcm::detail {

struct SampleStore {
  std::uint64_t count = 0, destinations = 0, sources = 0, width = 0;
  std::vector<Geometry> geometry;
  std::vector<cplx> values;

  const cplx* destination(std::uint64_t s, std::uint64_t i) const noexcept {
    return values.data() + (s * (destinations + sources) + i) * width;
  }
  const cplx* source(std::uint64_t s, std::uint64_t j) const noexcept {
    return values.data() + (s * (destinations + sources) + destinations + j) * width;
  }

  // fill(s, geometry, destination slice, source slice, destination cache,
  // source cache) for every sample; caches of jet width N, one pair per sample.
  template <std::size_t N, class Fill>
  static Result<SampleStore> evaluate(const QmatResidual& r, const fields::WaveSet& d, const fields::WaveSet& src,
                                      std::uint64_t width, Fill&& fill) {
    SampleStore st;
    st.count = r.surface.theta.size();
    st.destinations = r.destination.size();
    st.sources = r.source.size();
    st.width = width;
    std::uint64_t per = 0, total = 0;
    if (__builtin_add_overflow(st.destinations, st.sources, &per) || __builtin_mul_overflow(per, width, &per) ||
        __builtin_mul_overflow(per, st.count, &total)) {
      return Error::out_of_memory_message("cannot allocate more than 18446744073709551615 bytes");
    }
    QX_TRY_ASSIGN(st.values, numerics::memory::allocate<cplx>(total));
    QX_TRY_ASSIGN(st.geometry, numerics::parallel::try_map(st.count, true, [&](std::uint64_t s) -> Result<Geometry> {
      const Geometry g = sample_geometry(r.surface, s, r.radial_area_factor);
      QX_TRY_ASSIGN(auto dc, fields::SampleCache<N>::create(d));
      QX_TRY_ASSIGN(auto sc, fields::SampleCache<N>::create(src));
      cplx* slice = st.values.data() + s * per;
      QX_TRY(fill(s, g, slice, slice + st.destinations * width, dc, sc));
      return g;
    }));
    return st;
  }
};

}  // namespace quorix_core::ebcm::detail
