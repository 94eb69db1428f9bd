// What the lattice sums of several orders m of one spherical degree l share
// when they have the same lattice, shift, wavenumber and split: per lattice
// point the image, the Kambe factor and the Bloch phase (real half), per
// reciprocal vector its geometry, phase and plane integrals (reciprocal half).
// None of it depends on m. The owner lends the cache to one sum at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/error.hpp"
#include "core/lattice/inputs.hpp"
#include "core/lattice/reciprocal_term.hpp"
#include "core/lattice/reduced.hpp"

namespace quorix_core::lattice {

namespace real {
template <std::size_t N>
struct RealEntry {
  inputs::Vec3<N> image;
  numerics::jet::Jet<N> kambe;  // times 2^exponent
  numerics::jet::Jet<N> phase;
  std::int64_t exponent = 0;
};
// Points kept per degree.
inline constexpr std::size_t kRealEntries = 1024;
}  // namespace real

namespace ewald {

template <std::size_t N>
struct ReciprocalEntry {
  reduced::PlaneCache plane;
  reciprocal::TermGeometry<N> geometry;
  numerics::jet::Jet<N> phase;
};

// One list with its in-use flag; taking a list that is in use is a broken
// invariant (the owner lends the cache to one summand at a time).
template <class Entry>
class CacheHalf {
 public:
  std::vector<Entry>& take() {
    if (in_use_) internal_error("spherical cache half taken twice");
    in_use_ = true;
    return entries_;
  }
  void release() noexcept { in_use_ = false; }

  // The list, released when the lease ends.
  struct Lease {
    CacheHalf& half;
    std::vector<Entry>& entries;
    ~Lease() { half.release(); }
  };
  Lease lease() { return Lease{*this, take()}; }
  std::size_t size() const noexcept { return entries_.size(); }

 private:
  bool in_use_ = false;
  std::vector<Entry> entries_;
};

template <std::size_t N>
struct SphericalCache {
  CacheHalf<real::RealEntry<N>> real;
  CacheHalf<ReciprocalEntry<N>> reciprocal;
};

}  // namespace ewald
}  // namespace quorix_core::lattice
