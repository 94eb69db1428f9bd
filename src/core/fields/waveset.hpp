// Wave sets: a validated multipole basis with its medium wavenumbers, ready
// to sample the vector wave of any mode at any point with first derivatives.
//
// Spherical modes are grouped by position and wavenumber index (group
// 2 position + w, w = 0 in an achiral medium, else the polarization). A
// group gets a table of solid harmonics when its distinct degrees add up to
// at least 2 (lmax + 1)^2 and its position's modes stand in one run (a
// table evaluation is kept for one position at a time), and a degree range
// when its degrees have no gap larger than 2 (outgoing radial functions of
// the whole range then come from one run of Hankel functions).
//
// Sampling goes through a per-point SampleCache: radial values per (group,
// degree), solid-harmonic evaluations, the spherical parts of the last
// (position, w, l, m) and the cylindrical wave pair of the last
// (position, w, m, kz), so the modes of a basis at one point share all they
// can and both polarizations of a label cost one evaluation.
//
// Three forms, by jet width N: N = 0 values (entries 0..2), N = 4 point and
// wavenumber derivatives (0..14), N = 5 also the axial wavenumber (0..17).
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/basis/basis.hpp"
#include "core/fields/terms.hpp"
#include "core/numerics/jet.hpp"
#include "core/result.hpp"
#include "core/special/harmonics.hpp"

namespace quorix_core::fields {

// Values 0..2, point derivatives 3 + 3c + d, dk 12 + c, dkz 15 + c.
using WaveSample = std::array<cplx, 18>;

template <std::size_t N>
class SampleCache;

class WaveSet {
 public:
  static Result<WaveSet> create(basis::MultipoleBasis basis, std::array<cplx, 2> ks, bool helicity, bool singular);
  static Result<WaveSet> of_valid_basis(basis::MultipoleBasis basis, std::array<cplx, 2> ks, bool helicity,
                                        bool singular);

  // The wave of mode `mode` (an index below mode_count()) at `point`; the
  // cache belongs to this point and this wave set.
  template <std::size_t N>
  Result<WaveSample> wave(std::size_t mode, const Point& point, SampleCache<N>& cache) const;
  // The same written into out: entries 0..2 (N = 0), 0..14 with 15..17 zero
  // (N = 4) or 0..17 (N = 5); the loops of fields and operators use it.
  template <std::size_t N>
  Status sample(std::size_t mode, const Point& point, SampleCache<N>& cache, cplx* out) const;

  const basis::MultipoleBasis& basis() const noexcept { return basis_; }
  bool cylindrical() const noexcept { return basis_.index() == 1; }
  std::size_t mode_count() const noexcept;
  std::size_t position_count() const noexcept;
  std::uint64_t position_index(std::size_t mode) const noexcept;
  std::uint8_t polarization(std::size_t mode) const noexcept;
  const std::array<cplx, 2>& ks() const noexcept { return ks_; }
  bool helicity() const noexcept { return helicity_; }
  bool singular() const noexcept { return singular_; }
  bool chiral() const noexcept { return ks_[0] != ks_[1]; }
  std::size_t radial_stride() const noexcept { return radial_stride_; }
  // Degree bound of group g's solid table, if it has one.
  std::optional<std::int32_t> table_degree(std::size_t group) const noexcept;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> degree_range(std::size_t group) const noexcept {
    return degree_ranges_[group];
  }

 private:
  template <std::size_t N>
  Status spherical(std::size_t mode, const Point& point, SampleCache<N>& cache, cplx* out) const;
  template <std::size_t N>
  Status cylindrical(std::size_t mode, const Point& point, SampleCache<N>& cache, cplx* out) const;

  basis::MultipoleBasis basis_;
  std::vector<cplx> normalizations_;
  std::vector<std::optional<special::harmonics::SolidTable>> solid_tables_;
  std::vector<std::optional<std::pair<std::uint32_t, std::uint32_t>>> degree_ranges_;
  std::array<cplx, 2> ks_{};
  std::size_t radial_stride_ = 0;
  bool helicity_ = false;
  bool singular_ = false;
};

// The memo of one caller for one point at a time. reset() empties it for the
// next point, clearing only the radial slots that were used.
template <std::size_t N>
class SampleCache {
 public:
  using J = numerics::jet::Jet<N>;
  using Vector = std::array<J, 3>;

  static Result<SampleCache> create(const WaveSet& waves);
  void reset() noexcept;

 private:
  friend class WaveSet;

  struct SolidEvaluation {
    bool present = false;
    std::uint64_t position = 0;
    std::vector<cplx> data;  // 13 (or 4 in the values form) per (l, m)
  };

  bool spherical_valid_ = false;
  std::uint64_t spherical_position_ = 0;
  std::size_t spherical_w_ = 0;
  std::int32_t spherical_l_ = 0, spherical_m_ = 0;
  SphericalParts parts_{};

  // The scaled offset of the last (position, w): the same for every degree.
  bool geometry_valid_ = false;
  std::uint64_t geometry_position_ = 0;
  std::size_t geometry_w_ = 0;
  Point scaled_{};
  double scale_ = 0.0, squared_ = 0.0, radius_ = 0.0;
  cplx scaled_k_{};

  bool cylindrical_valid_ = false;
  std::uint64_t cylindrical_position_ = 0;
  std::size_t cylindrical_w_ = 0;
  std::int32_t cylindrical_m_ = 0;
  std::uint64_t cylindrical_kz_ = 0;
  Vector wave_m_{}, wave_n_{};

  std::vector<cplx> radial_;
  std::vector<std::uint8_t> radial_filled_;
  std::vector<std::size_t> radial_used_;
  std::array<SolidEvaluation, 2> solid_{};
};

extern template class SampleCache<0>;
extern template class SampleCache<4>;
extern template class SampleCache<5>;
extern template Result<WaveSample> WaveSet::wave<0>(std::size_t, const Point&, SampleCache<0>&) const;
extern template Result<WaveSample> WaveSet::wave<4>(std::size_t, const Point&, SampleCache<4>&) const;
extern template Result<WaveSample> WaveSet::wave<5>(std::size_t, const Point&, SampleCache<5>&) const;
extern template Status WaveSet::sample<0>(std::size_t, const Point&, SampleCache<0>&, cplx*) const;
extern template Status WaveSet::sample<4>(std::size_t, const Point&, SampleCache<4>&, cplx*) const;
extern template Status WaveSet::sample<5>(std::size_t, const Point&, SampleCache<5>&, cplx*) const;

}  // namespace quorix_core::fields
